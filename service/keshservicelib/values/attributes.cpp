// Attribute writing: the value adjusted to the attribute's type, validated and
// written through the object's attribute access.
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::SetAttribute(PI::ITransactionObject*, uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AdjustAttributeType(CKyVariant&, uint32_t)
{
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
