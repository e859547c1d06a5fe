// Registration of the host plug-ins. Each plug-in folder lists its key with a
// static registrar in its own source file:
//
//   static const HostPluginRegistrar s_Registrar(L"PIThreadPool", &CThreadPool::Create);
//
// The registrars run when libhostruntime is loaded and only append to a list;
// HostRuntimeRegisterPlugins hands the list to the foundation library's
// registry. The host program and the test fixture call it once they start
// (calling it again does no harm).
//
// A plug-in with state that outlives its instances (test controls, logs,
// stores) names a reset function as well; HostRuntimeResetPlugins calls every
// one of them, so that each test starts with a fresh host.
#pragma once

#include <veld/veldfoundation.h>

#include <string>
#include <vector>

#define HOSTRUNTIME_API __attribute__((visibility("default")))

using HostResetFunction = void (*)();

class HOSTRUNTIME_API HostPluginRegistrar
{
public:
    HostPluginRegistrar(const KYCHAR* key, VELDPLUGINFACTORY factory,
                        HostResetFunction reset = nullptr) noexcept;
    HostPluginRegistrar(const HostPluginRegistrar&) = delete;
    HostPluginRegistrar& operator=(const HostPluginRegistrar&) = delete;
};

// Registers every listed key with the foundation library; answers the first
// failure of the registry (0 when every key went in).
extern "C" HOSTRUNTIME_API KYRESULT HostRuntimeRegisterPlugins();

// Lists a reset function of state that belongs to no key.
class HOSTRUNTIME_API HostResetRegistrar
{
public:
    explicit HostResetRegistrar(HostResetFunction reset) noexcept;
    HostResetRegistrar(const HostResetRegistrar&) = delete;
    HostResetRegistrar& operator=(const HostResetRegistrar&) = delete;
};

// Calls every listed reset function, in listing order. Only for a host at
// rest: nothing may use a plug-in while it runs.
extern "C" HOSTRUNTIME_API void HostRuntimeResetPlugins();

// The listed keys in the order they were listed.
HOSTRUNTIME_API std::vector<std::wstring> HostRuntimePluginKeys();
