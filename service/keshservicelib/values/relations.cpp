// Relation writing: the linked objects named by a value, decoded and put into
// the object's link collection.
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::SetRelation(PI::ITransaction*, PI::ITransactionObject*, uint32_t, const CKyVariant&)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::DecodeLinkedObjectIds(const CKyVariant&, std::vector<CKyREF>&, std::vector<CKyUUID>&)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::DecodeStringToLinkedObjectId(const CKyVariant&, std::vector<CKyREF>&,
                                                    std::vector<CKyUUID>&)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::DecodeUnknownToLinkedObjectId(const CKyVariant&, std::vector<CKyREF>&,
                                                     std::vector<CKyUUID>&)
{
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
