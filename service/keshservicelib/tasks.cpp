// Task starts by global id and by name; both end in the scheduler's Start,
// called under the service lock (service lock, then the scheduler's).
#include "framework/kymap.h"
#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"
#include "service/keshservicelib/keshservice.h"

#include <new>

namespace KESH
{
namespace
{
constexpr const char* StartTaskByIdName = "KESH::CKESHService::StartTaskById";
constexpr const char* StartTaskByNameName = "KESH::CKESHService::StartTaskByName";
constexpr const char* ReportGenerationFailedAlarm =
    "ReportingSystemAlarms.ReportGenerationFailed:ReportGenerationFailed";
// The alarm parameter that carries the requested task name.
constexpr int32_t AlarmParameterTaskName = 6;

// Call it only from inside a catch block: the bare throw raises the exception being handled again
// so that its type can be sorted here, and with none in flight it would end the process. Both
// handlers return, so nothing leaves this noexcept function.
KYRESULT ResultOfException() noexcept
{
    try
    {
        throw;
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

// The text a task name value hands on: a text, also one held by reference;
// anything else is no text, which the scheduler refuses.
KYSTR TaskNameText(const CKyVariant& value) noexcept
{
    // The mask drops the by-reference flag, so a plain text and KY_VT_STR | KY_VT_BYREF both pass
    // the first test, and the flag then decides which union member is read. The returned pointer
    // is borrowed from the variant, not a copy, so the variant must outlive its use.
    const KYVARIANT& raw = value.Get();
    if ((raw.vt & KY_VT_TYPEMASK) != KY_VT_STR)
        return nullptr;
    if ((raw.vt & KY_VT_BYREF) != 0)
        return raw.byref != nullptr ? *static_cast<KYSTR*>(raw.byref) : nullptr;
    return raw.strVal;
}
} // namespace

// Resolves the id to a task object first, so an unknown id fails before the scheduler is reached,
// and reads the name from that object because Start takes both. Negative codes are failures and go
// back unchanged; any other code from Start becomes KY_R_OK.
KYRESULT CKESHService::StartTaskById(const KYUUID& taskId)
{
    try
    {
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, StartTaskByIdName);
        // The mutex has to be recursive: StartTaskByName already holds it when it calls this
        // method on the same thread, and a plain mutex would block or fail there.
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (!CheckInitialized(StartTaskByIdName))
            return KY_R_NO_INIT;

        const CKyUUID globalId(taskId);
        CKyCompPtr<PI::IObject> ptrTask;
        KYRESULT rc = GetReportTaskById(globalId, ptrTask.PutOut());
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetReportTaskById(globalId, &ptrTask)", rc,
                                 StartTaskByIdName);
            return rc;
        }
        CKyVariant vtName;
        rc = GetAttribute(ptrTask, OstraAttributes::ReportTask::Name, vtName);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "GetAttribute(ptrTask, OstraAttributes::ReportTask::Name, vtName)", rc,
                                 StartTaskByIdName);
            return rc;
        }

        // The ready flag comes before the scheduler, and the last Deactivate
        // drops it while the flag stays: without one nothing can run.
        if (!m_ptrScheduler)
        {
            KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, StartTaskByIdName, "nullptr != m_ptrScheduler",
                                  "KY_R_NO_INIT");
            return KY_R_NO_INIT;
        }
        // vtName owns the text passed here and lives until the try block ends, so the pointer
        // stays valid throughout the call.
        rc = m_ptrScheduler->Start(globalId, TaskNameText(vtName));
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_ptrScheduler->Start(globalId, vtName)", rc,
                                 StartTaskByIdName);
            return rc;
        }
        return KY_R_OK;
    }
    catch (...)
    {
        return ResultOfException();
    }
}

// Walks the report tasks in array order and hands the id of the first one with an equal name to
// StartTaskById. With tasks A, B, B and a request for B, index 0 is passed over, index 1 is
// started and index 2 is never read.
KYRESULT CKESHService::StartTaskByName(KYSTR taskName)
{
    try
    {
        // Checked before the lock and the ready state, so an empty name gives
        // KY_R_INVALID_ARGUMENTS even when the service is not initialized.
        const CKyString name(taskName);
        if (name.IsEmpty())
        {
            KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, StartTaskByNameName,
                                               "!name.IsEmpty()");
            return KY_R_INVALID_ARGUMENTS;
        }
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (!CheckInitialized(StartTaskByNameName))
            return KY_R_NO_INIT;
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, StartTaskByNameName);

        CKyCompPtr<PI::IObjectArray> ptrTasks;
        KYRESULT rc = GetReportTasks(ptrTasks.PutOut());
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetReportTasks(&ptrTasks)", rc,
                                 StartTaskByNameName);
            return rc;
        }

        // Stays 0 when the call succeeds without an array, which skips the loop and ends like a
        // search without a match.
        uint32_t count = 0;
        if (ptrTasks)
        {
            rc = ptrTasks->Count(&count);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrTasks->Count(&count)", rc,
                                     StartTaskByNameName);
                return rc;
            }
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            CKyCompPtr<PI::IObject> ptrTask;
            rc = ptrTasks->ElementAt(i, ptrTask.PutOut());
            // A success code with a null element gets its own result, as rc holds no error to
            // return. Either case ends the whole search, even if a later task would match.
            if (rc >= 0 && !ptrTask)
            {
                KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, StartTaskByNameName, "ptrTask");
                return KY_R_INVALID_POINTER;
            }
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrTasks->ElementAt(i, &ptrTask)", rc,
                                     StartTaskByNameName);
                return rc;
            }

            CKyVariant vtName;
            rc = GetAttribute(ptrTask, OstraAttributes::ReportTask::Name, vtName);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                     "GetAttribute(ptrTask, OstraAttributes::ReportTask::Name, vtName)", rc,
                                     StartTaskByNameName);
                return rc;
            }
            CKyString taskNameText;
            taskNameText = vtName.Get();
            // Starts as a mismatch; only a comparison that succeeds and sets 0 selects the task. A
            // failed comparison just moves on to the next one, unlike the other failures in this
            // loop.
            int32_t comparison = 1;
            if (KyCompareString(taskNameText.c_str(), name.c_str(), &comparison) < 0 || comparison != 0)
                continue;

            CKyUUID taskId;
            rc = ptrTask->GetUuid(&taskId);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrTask->GetUuid(&taskId)", rc,
                                     StartTaskByNameName);
                return rc;
            }
            // The lock is still held, so no other thread taking it can get in between finding the
            // task and starting it.
            rc = StartTaskById(taskId);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "StartTaskById(taskId)", rc,
                                     StartTaskByNameName);
                return rc;
            }
            return KY_R_OK;
        }

        // Reached only when no name matched; the error returns above raise no alarm. The requested
        // name is stored under key 6 so that the alarm can tell which task was asked for.
        CKyMapIDToVariant parameters;
        parameters.SetAt(AlarmParameterTaskName, CKyVariant(name));
        CKyCompPtr<IKyMapIDToVariant> parameterEnum;
        parameters.CreateEnum(parameterEnum.PutOut());
        CKyString alarmName(ReportGenerationFailedAlarm);
        TriggerAlarm(alarmName.GetHandle(), parameterEnum);
        return KY_R_NOT_EXISTING;
    }
    catch (...)
    {
        return ResultOfException();
    }
}
} // namespace KESH
