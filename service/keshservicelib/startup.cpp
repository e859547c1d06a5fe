// Start-up of the service: the host plug-ins on the first activation, then,
// once the object framework has answered, the start-up thread.
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::Initialize()
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::InitializeRuntimeSource()
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::InitializeFileTransferSource()
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::InitializeObjectFramework()
{
    return KY_R_NOT_SUPPORTED;
}
void CKESHService::OnInitialize(KYRESULT, PI::IObjectFramework*)
{
    StartupRunFinished();
}
void CKESHService::DecoupledDbInitialization(CKyCompPtr<PI::IObjectFramework>, uint64_t) {}
KYRESULT CKESHService::CreateOrGetHmiRuntimeObject()
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::CreateDefaultRuntime(PI::ITransaction*)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::CreateProjectPath()
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::CreateReportPath()
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::CreateTemplatePath()
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::InitializeScheduler(uint64_t)
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::CreateDefaultStorageLocation()
{
    return KY_R_NOT_SUPPORTED;
}
KYRESULT CKESHService::CreateDefaultObjects(const std::vector<CKyMapStringToVariant>&)
{
    return KY_R_NOT_SUPPORTED;
}
void CKESHService::StartThreadPool() {}
} // namespace KESH
