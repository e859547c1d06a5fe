// "PIRuntimeSource": answers the host's project settings (hostproject.h) at the
// time of each call. Calls that tests can refuse (CPluginControl):
// "Activate", "Deactivate", "Initialize", "GetLocalSystemId", "GetProject",
// "GetProjectId", "GetProjectPath".
#pragma once

#include "host/hostsupport.h"

#include <pi/runtimesource.h>

namespace HostRuntime
{
class HOSTSUPPORT_API CRuntimeSource final
    : public HostSupport::CHostPluginBase<CRuntimeSource, PI::IRuntimeSource, PI::IID_IRuntimeSource>
{
public:
    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CRuntimeSource>& Instances();

    KYRESULT GetLocalSystemId(uint32_t* systemId) override;
    KYRESULT GetProject(KYSTR* project) override;
    KYRESULT GetProjectId(KYUUID* projectId) override;
    KYRESULT GetProjectPath(KYSTR* projectPath) override;
    KYRESULT Initialize(IKyUnknown* settings) override;
};
} // namespace HostRuntime
