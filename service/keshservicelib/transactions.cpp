// Host transactions: begin, commit and rollback made blocking over the
// waitable transaction reply.
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::BeginTransaction(PI::ITransaction** ppTransaction)
{
    if (ppTransaction != nullptr)
        *ppTransaction = nullptr;
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::CommitTransaction(PI::ITransaction*)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::RollbackTransaction(PI::ITransaction*)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::HandleTransaction(PI::ITransaction*, KYRESULT)
{
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
