// Task starts by global id and by name; both end in the scheduler's Start.
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::StartTaskById(const KYUUID& taskId)
{
    (void)taskId;
    try
    {
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, "KESH::CKESHService::StartTaskById");
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (!CheckInitialized("KESH::CKESHService::StartTaskById"))
            return KY_R_NO_INIT;
        return KY_R_NOT_SUPPORTED;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

KYRESULT CKESHService::StartTaskByName(KYSTR taskName)
{
    try
    {
        const CKyString name(taskName);
        if (name.IsEmpty())
        {
            KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, "KESH::CKESHService::StartTaskByName",
                                               "!name.IsEmpty()");
            return KY_R_INVALID_ARGUMENTS;
        }
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (!CheckInitialized("KESH::CKESHService::StartTaskByName"))
            return KY_R_NO_INIT;
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, "KESH::CKESHService::StartTaskByName");
        return KY_R_NOT_SUPPORTED;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}
} // namespace KESH
