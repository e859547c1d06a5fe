// Attribute reads: requests grouped by object, read through the host's
// attribute data adapter, all answers handed to the reply at once.
#include "framework/kyarray.h"
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
// Apart from a null reply the outcome goes to the reply, and the answer is 0.
KYRESULT CKESHService::ReadAttributes(PI::IAttributeReadDataArray* pRequests,
                                      PI::IReadAttributesReply* pReplyCb)
{
    if (pReplyCb == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::CKESHService::ReadAttributes", "pReplyCb");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, "KESH::CKESHService::ReadAttributes");
        KESHRequestedAttributeIds requestedIds;
        const KYRESULT rc = CollectRequestedAttributeIds(pRequests, requestedIds);
        CKyCompPtr<PI::IAttributeDataArray> answers(
            new KyInternal::CKyArrayInterfaceImpl<PI::IAttributeDataArray>());
        pReplyCb->OnReadResult(rc < 0 ? rc : KY_R_NOT_SUPPORTED, m_ServiceSystemId, answers, false);
        return KY_R_OK;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

KYRESULT CKESHService::CollectRequestedAttributeIds(PI::IAttributeReadDataArray*, KESHRequestedAttributeIds&)
{
    if (!CheckInitialized("KESH::CKESHService::CollectRequestedAttributeIds"))
        return KY_R_NO_INIT;
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::CollectRequestedAttributeResults(const KESHRequestedAttributeIds&,
                                                        std::vector<CKyCompPtr<PI::IAttributeData>>&)
{
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
