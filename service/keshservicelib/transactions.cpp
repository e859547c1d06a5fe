// Host transactions: begin, commit and rollback made blocking over the
// waitable transaction reply. One new reply per host call; the calling thread
// blocks in its Wait until the host answers on a thread of its own. No lock of
// their own: Commit and object creation call them under the service lock, the
// start-up thread without it.
#include "framework/kytrace.h"
#include "service/keshcommonlib/keshcallbackbase.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::BeginTransaction(PI::ITransaction** ppTransaction)
{
    constexpr const char* function = "KESH::CKESHService::BeginTransaction";
    CKyCompPtr<PI::ITransactionManager> manager = TransactionManagerFor(function);
    if (!manager)
    {
        if (ppTransaction != nullptr)
            *ppTransaction = nullptr;
        return KY_R_NO_INIT;
    }
    CKyCompPtr<CKESHTransactionReply> transactionCallback(new CKESHTransactionReply());
    KYRESULT rc = manager->BeginTransaction(transactionCallback);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "m_TransactionManager->BeginTransaction(transactionCallback)", rc, function);
        return rc;
    }
    rc = transactionCallback->Wait(ppTransaction);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transactionCallback->Wait(transaction)", rc, function);
        return rc;
    }
    // A begin that reports success must deliver the transaction it began.
    if (*ppTransaction == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "nullptr != transaction", "KY_R_UNEXPECTED");
        return KY_R_UNEXPECTED;
    }
    return KY_R_OK;
}

// A commit call the host refuses is rolled back here; a commit it accepts and
// then answers with a failure is not (the host has ended the transaction).
KYRESULT CKESHService::CommitTransaction(PI::ITransaction* transaction)
{
    constexpr const char* function = "KESH::CKESHService::CommitTransaction";
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
    CKyCompPtr<PI::ITransactionManager> manager = TransactionManagerFor(function);
    if (!manager)
        return KY_R_NO_INIT;
    CKyCompPtr<CKESHTransactionReply> transactionCallback(new CKESHTransactionReply());
    KYRESULT rc = manager->CommitTransaction(transaction, transactionCallback);
    if (rc < 0)
    {
        if (KyTraceAt(KyTrace::ServiceEngine, 2))
        {
            const CKyErrorFormatter error(rc, __FILE__, function);
            KY_TRACE(KyTrace::ServiceEngine, 2, "%1: CommitTransaction failed with %2", function, error);
        }
        const KYRESULT rollback = RollbackTransaction(transaction);
        if (rollback < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "RollbackTransaction(transaction)", rollback,
                                 function);
            return rollback;
        }
        return rc;
    }
    rc = transactionCallback->Wait();
    if (rc < 0)
    {
        if (KyTraceAt(KyTrace::ServiceEngine, 2))
        {
            const CKyErrorFormatter error(rc, __FILE__, function);
            KY_TRACE(KyTrace::ServiceEngine, 2, "%1: Commit callback returned %2", function, error);
        }
        return rc;
    }
    return KY_R_OK;
}

KYRESULT CKESHService::RollbackTransaction(PI::ITransaction* transaction)
{
    constexpr const char* function = "KESH::CKESHService::RollbackTransaction";
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
    CKyCompPtr<PI::ITransactionManager> manager = TransactionManagerFor(function);
    if (!manager)
        return KY_R_NO_INIT;
    CKyCompPtr<CKESHTransactionReply> transactionCallback(new CKESHTransactionReply());
    KYRESULT rc = manager->RollbackTransaction(transaction, transactionCallback);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "m_TransactionManager->RollbackTransaction(transaction, transactionCallback)",
                             rc, function);
        return rc;
    }
    rc = transactionCallback->Wait();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transactionCallback->Wait()", rc, function);
        return rc;
    }
    return KY_R_OK;
}

// The work's result comes back unless ending the transaction fails too; then
// that later failure does.
KYRESULT CKESHService::HandleTransaction(PI::ITransaction* transaction, KYRESULT res)
{
    constexpr const char* function = "KESH::CKESHService::HandleTransaction";
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
    if (res >= 0)
    {
        const KYRESULT rc = CommitTransaction(transaction);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "CommitTransaction(transaction)", rc, function);
            return rc;
        }
        return res;
    }
    if (KyTraceAt(KyTrace::ServiceEngine, 3))
    {
        const CKyErrorFormatter error(res, __FILE__, function);
        KY_TRACE(KyTrace::ServiceEngine, 3,
                 "%1: Creating the transaction failed with %2 The transaction will be rolled back", function,
                 error);
    }
    const KYRESULT rc = RollbackTransaction(transaction);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "RollbackTransaction(transaction)", rc, function);
        return rc;
    }
    return res;
}
} // namespace KESH
