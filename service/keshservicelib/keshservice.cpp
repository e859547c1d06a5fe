#include "service/keshservicelib/keshservice.h"

#include "framework/kycomponent.h"

namespace KESH
{
KYRESULT CKESHService::CreateComponent(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out)
{
    return KyCreateCoClassInstance<CKESHService>(classId, iid, name, out);
}

KYRESULT CKESHService::OnFirstActivation()
{
    return KY_R_OK;
}

KYRESULT CKESHService::OnLastDeactivation()
{
    return KY_R_OK;
}
} // namespace KESH
