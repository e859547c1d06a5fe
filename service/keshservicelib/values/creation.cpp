// Creation of objects from attribute maps, and the routing of one value to
// attribute writing or relation writing.
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::CreateObjectsFromIkyArrayIUnknown(IKyArrayIUnknown*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::CreateObjectFromIKyUnknown(PI::ITransaction*, IKyUnknown*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::SetAttributesAndRelations(PI::ITransaction*, PI::ITransactionObject*, uint32_t,
                                                 CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::SetAttributesAndRelations(PI::ITransaction*, PI::ITransactionObject*,
                                                 IKyMapStringToVariant*)
{
    return KY_R_NOT_SUPPORTED;
}

bool CKESHService::SkipAttribute(uint32_t, const CKyVariant&)
{
    return false;
}

KYRESULT CKESHService::GetIsRelation(PI::ITransactionObject*, uint32_t&, bool& isRelation)
{
    isRelation = false;
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
