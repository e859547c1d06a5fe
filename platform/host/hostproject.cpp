/*
 * Keeps one process-wide copy of the project settings under a mutex; callers exchange whole
 * copies, and a host reset brings back the defaults.
 */
#include "hostproject.h"

#include <mutex>

namespace HostRuntime
{
namespace
{
std::mutex s_Mutex;
CProjectSettings s_Settings;

void ResetProjectSettings()
{
    std::lock_guard lock(s_Mutex);
    s_Settings = CProjectSettings{};
}

const HostResetRegistrar s_Reset(&ResetProjectSettings);
} // namespace

void SetProjectSettings(const CProjectSettings& settings)
{
    std::lock_guard lock(s_Mutex);
    s_Settings = settings;
}

CProjectSettings GetProjectSettings()
{
    std::lock_guard lock(s_Mutex);
    return s_Settings;
}
} // namespace HostRuntime
