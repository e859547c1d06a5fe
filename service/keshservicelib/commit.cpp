// The commit road: the host's transactions applied in one host transaction,
// and the error report handed back.
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::Commit(PI::ITransactionDataArray* pTransactions,
                              PI::IConfigurationReply* pConfigurationCb)
{
    (void)pTransactions;
    if (pConfigurationCb == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::CKESHService::Commit", "pConfigurationCb");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (!CheckInitialized("KESH::CKESHService::Commit"))
            return KY_R_NO_INIT;
        return KY_R_NOT_SUPPORTED;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

KYRESULT CKESHService::CommitTransactionItems(PI::ITransactionItemDataArray*, PI::ITransaction*,
                                              CKESHTransactionErrorData*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::CommitTransactionItem(PI::ITransactionItemData*, PI::ITransaction*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::CreateObjectFromTransactionItem(CKyCompPtr<PI::ITransactionItemData>,
                                                       PI::ITransaction*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::SetAttributeFromTransactionItem(CKyCompPtr<PI::ITransactionItemData>,
                                                       PI::ITransaction*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::DeleteObjectFromTransactionItem(CKyCompPtr<PI::ITransactionItemData>,
                                                       PI::ITransaction*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::DeleteObject(const CKyUUID&, PI::ITransaction*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::CreateTransactionResponse(PI::ITransactionItemData*, KYRESULT,
                                                 CKESHTransactionErrorData*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::FillTransactionItemErrorData(PI::ITransactionItemData*, KYRESULT,
                                                    CKESHTransactionItemErrorData*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::NotifyRuntimeConfiguration(PI::IConfigurationReply*, CKESHTransactionErrorDataArray*,
                                                  KYRESULT)
{
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
