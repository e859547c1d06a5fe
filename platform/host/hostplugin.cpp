#include "hostplugin.h"

#include "kycore/kyresult.h"

#include <mutex>
#include <utility>

namespace
{
struct CListedPlugin
{
    std::wstring Key;
    VELDPLUGINFACTORY Factory;
};

std::vector<HostResetFunction>& ResetFunctions()
{
    static std::vector<HostResetFunction> functions;
    return functions;
}

// Function-local, so registrars of any translation unit find it built.
std::vector<CListedPlugin>& ListedPlugins()
{
    static std::vector<CListedPlugin> plugins;
    return plugins;
}
std::mutex& ListMutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

HostPluginRegistrar::HostPluginRegistrar(const KYCHAR* key, VELDPLUGINFACTORY factory,
                                         HostResetFunction reset) noexcept
{
    try
    {
        std::lock_guard lock(ListMutex());
        ListedPlugins().push_back({key, factory});
        if (reset)
            ResetFunctions().push_back(reset);
    }
    catch (...)
    {
        // Out of memory while the library loads: the key stays unknown and
        // creating it answers KY_R_CLASS_NOT_AVAILABLE.
    }
}

HostResetRegistrar::HostResetRegistrar(HostResetFunction reset) noexcept
{
    try
    {
        std::lock_guard lock(ListMutex());
        if (reset)
            ResetFunctions().push_back(reset);
    }
    catch (...)
    {
        // Out of memory while the library loads: that state is not reset.
    }
}

void HostRuntimeResetPlugins()
{
    std::vector<HostResetFunction> functions;
    try
    {
        std::lock_guard lock(ListMutex());
        functions = ResetFunctions();
    }
    catch (...)
    {
        return;
    }
    // Called outside the list's lock: a reset may release plug-in instances.
    for (HostResetFunction reset : functions)
    {
        try
        {
            reset();
        }
        catch (...)
        {
            // One failed reset must not keep the others from running.
        }
    }
}

KYRESULT HostRuntimeRegisterPlugins()
{
    std::vector<CListedPlugin> plugins;
    try
    {
        std::lock_guard lock(ListMutex());
        plugins = ListedPlugins();
    }
    catch (...)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    KYRESULT result = 0;
    for (const CListedPlugin& plugin : plugins)
    {
        const KYRESULT rc = VELDRegisterPluginFactory(plugin.Key.c_str(), plugin.Factory);
        if (rc < 0 && result == 0)
            result = rc;
    }
    return result;
}

std::vector<std::wstring> HostRuntimePluginKeys()
{
    std::lock_guard lock(ListMutex());
    std::vector<std::wstring> keys;
    for (const CListedPlugin& plugin : ListedPlugins())
        keys.push_back(plugin.Key);
    return keys;
}
