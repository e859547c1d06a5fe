// Observation: an observer subscribed on the HmiRuntime object and given the
// current model.
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::Observe(PI::IObjectNotification* pObserver)
{
    if (pObserver == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::CKESHService::Observe", "pNotificationCb");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (!CheckInitialized("KESH::CKESHService::Observe"))
            return KY_R_NO_INIT;
        return KY_R_NOT_SUPPORTED;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

KYRESULT CKESHService::NotifyCurrentObjectModel(PI::IObjectNotification*)
{
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
