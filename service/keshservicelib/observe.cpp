// Observation: an observer subscribed on the HmiRuntime object and given the
// current model as creations; later changes reach it from the object
// framework itself.
#include "framework/kyarray.h"
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

#include <new>
#include <vector>

namespace KESH
{
namespace
{
// The replay's kinds, in replay order; the reports and their files follow.
struct CReplayQuery
{
    KYRESULT (CKESHService::*Query)(PI::IObjectArray**);
    const char* Call;
};
} // namespace

// The service lock is held from the ready check to the end of the replay, so
// no commit runs between the subscription and the last replayed creation. A
// subscription whose replay failed is ended again after the lock is given up:
// ending it waits for a notification of that observer in progress on the
// framework's thread, and that notification may be waiting for this lock.
KYRESULT CKESHService::Observe(PI::IObjectNotification* pNotificationCb)
{
    constexpr const char* function = "KESH::CKESHService::Observe";
    if (pNotificationCb == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "pNotificationCb");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        CKyCompPtr<PI::IObject> runtime;
        KYRESULT rc = KY_R_OK;
        {
            std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
            if (!CheckInitialized(function))
                return KY_R_NO_INIT;
            KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);

            rc = GetObjectByGlobalId(m_RuntimeId, runtime.PutOut());
            // A lookup that answers success without an object found nothing.
            if (rc >= 0 && !runtime)
                rc = KY_R_NOT_EXISTING;
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetObjectByGlobalId(m_RuntimeId, &runtime)", rc,
                                     function);
                return rc;
            }
            // A refused subscription is answered at once: a replay would let
            // the observer believe it hears the changes that follow.
            rc = runtime->Subscribe(true, nullptr, pNotificationCb);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                     "runtime->Subscribe(true, nullptr, pNotificationCb)", rc, function);
                return rc;
            }
            rc = NotifyCurrentObjectModel(pNotificationCb);
            if (rc >= 0)
                return KY_R_OK;
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "NotifyCurrentObjectModel(pNotificationCb)", rc,
                                 function);
        }
        // The observer was told nothing and is told the failure: it must not
        // hear of changes either. The end's own result changes nothing.
        runtime->Subscribe(false, nullptr, pNotificationCb);
        return rc;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// Every query runs before the first OnCreate, so a failing one leaves the
// observer told nothing at all.
KYRESULT CKESHService::NotifyCurrentObjectModel(PI::IObjectNotification* subscriber)
{
    constexpr const char* function = "KESH::CKESHService::NotifyCurrentObjectModel";
    if (subscriber == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "subscriber");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);

        static constexpr CReplayQuery queries[] = {
            {&CKESHService::GetReportTemplates, "GetReportTemplates(&databaseObjects)"},
            {&CKESHService::GetReportStorageLocations, "GetReportStorageLocations(&databaseObjects)"},
            {&CKESHService::GetReportTriggers, "GetReportTriggers(&databaseObjects)"},
            {&CKESHService::GetReportTasks, "GetReportTasks(&databaseObjects)"},
        };
        std::vector<CKyCompPtr<PI::IObject>> objects;
        for (const CReplayQuery& query : queries)
        {
            CKyCompPtr<PI::IObjectArray> databaseObjects;
            const KYRESULT rc = (this->*query.Query)(databaseObjects.PutOut());
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, query.Call, rc, function);
                return rc;
            }
            AppendObjectsFromArray(objects, databaseObjects.Get());
        }
        {
            CKyCompPtr<PI::IObjectArray> ptrReports;
            CKyCompPtr<PI::IObjectArray> ptrReportFiles;
            const KYRESULT rc = GetReports(ptrReports.PutOut(), ptrReportFiles.PutOut());
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetReports(&ptrReports, &ptrReportFiles)", rc,
                                     function);
                return rc;
            }
            AppendObjectsFromArray(objects, ptrReports.Get());
            AppendObjectsFromArray(objects, ptrReportFiles.Get());
        }

        // As the framework tells a creation: with the object's parent (none
        // when it cannot be had).
        const size_t count = objects.size();
        for (size_t index = 0; index < count; ++index)
        {
            CKyCompPtr<PI::IObject> parent;
            if (objects[index]->GetParent(parent.PutOut()) < 0)
                parent = nullptr;
            subscriber->OnCreate(objects[index], index + 1 < count, parent);
        }
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}
} // namespace KESH
