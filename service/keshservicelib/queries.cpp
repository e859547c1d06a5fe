// Model queries over the current committed model.
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::GetObjectsByTypeName(const CKyString&, PI::IObjectArray**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetObjectByTypeName(const CKyString&, PI::IObject**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetObjectByGlobalId(CKyUUID, PI::IObject**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetRuntime(PI::IObject**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetReportTemplates(PI::IObjectArray**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetReportTemplateById(const CKyUUID&, PI::IObject**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetReportStorageLocations(PI::IObjectArray**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetReportTriggers(PI::IObjectArray**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetReportTasks(PI::IObjectArray**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetReportTaskById(const CKyUUID&, PI::IObject**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetReports(PI::IObjectArray**, PI::IObjectArray**)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::GetObjectOfTypeById(const char*, const char*, const CKyUUID&, uint32_t, PI::IObject**)
{
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
