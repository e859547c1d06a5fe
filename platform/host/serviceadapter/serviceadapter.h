// The service adapter that the host hands to a service (never created by key).
// It counts StartThreadPool calls. Calls that tests can refuse:
// "StartThreadPool".
#pragma once

#include "host/hostsupport.h"

#include <pi/serviceadapter.h>

namespace HostRuntime
{
class HOSTSUPPORT_API CServiceAdapter final
    : public HostSupport::CHostObjectBase<CServiceAdapter, PI::IServiceAdapter, PI::IID_IServiceAdapter>
{
public:
    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CServiceAdapter>& Instances();
    // A new adapter with one reference.
    static KYRESULT Create(PI::IServiceAdapter** out) noexcept;

    KYRESULT StartThreadPool() override;

    // Accepted StartThreadPool calls of this adapter.
    uint32_t StartThreadPoolCount() const noexcept { return m_Started.load(); }

private:
    friend CHostObjectBase;
    CServiceAdapter() = default;
    ~CServiceAdapter() override = default;

    std::atomic<uint32_t> m_Started{0};
};
} // namespace HostRuntime
