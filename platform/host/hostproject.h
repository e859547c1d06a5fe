// The host's project settings: what the host program (or a test fixture) tells
// its plug-ins about the running project. The runtime source answers them and
// the file transfer source places files below the project folder.
#pragma once

#include "hostplugin.h"

#include <kycore/kycore.h>

#include <string>

namespace HostRuntime
{
struct CProjectSettings
{
    // Local folder of the project, as the runtime source hands it out.
    std::wstring ProjectFolder;
    // The project argument the runtime was started with.
    std::wstring ProjectArgument;
    KYUUID ProjectId{};
    uint32_t LocalSystemId = 0;
};

HOSTRUNTIME_API void SetProjectSettings(const CProjectSettings& settings);
HOSTRUNTIME_API CProjectSettings GetProjectSettings();
} // namespace HostRuntime
