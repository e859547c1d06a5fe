// The host's project settings: what the host program (or a test fixture) tells
// its plug-ins about the running project. The runtime source answers them and
// the file transfer source places files below the project folder.
#pragma once

#include "hostplugin.h"

#include <kycore/kycore.h>

#include <string>

namespace HostRuntime
{
// The database file of a project unless its settings name another.
inline constexpr const wchar_t* DefaultDatabaseFile = L"Reporting.sqlite";

struct CProjectSettings
{
    // Local folder of the project, as the runtime source hands it out.
    std::wstring ProjectFolder;
    // Where the object framework keeps the storage instance
    // "StorageManager_Reporting_Sqlite": a database file, a relative path
    // lying below the project folder. Empty: that store lives in memory only
    // and ends with the process (what most tests want).
    std::wstring DatabaseFile = DefaultDatabaseFile;
    // The project argument the runtime was started with.
    std::wstring ProjectArgument;
    KYUUID ProjectId{};
    uint32_t LocalSystemId = 0;
};

HOSTRUNTIME_API void SetProjectSettings(const CProjectSettings& settings);
HOSTRUNTIME_API CProjectSettings GetProjectSettings();
} // namespace HostRuntime
