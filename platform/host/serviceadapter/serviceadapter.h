// The service adapter that the host hands to a service (never created by key).
// It counts StartThreadPool calls. Calls that tests can refuse:
// "StartThreadPool".
#pragma once

#include "host/hostsupport.h"

#include <pi/serviceadapter.h>

namespace HostRuntime
{
class HOSTSUPPORT_API CServiceAdapter final : public PI::IServiceAdapter
{
public:
    using InstanceBase = CServiceAdapter;

    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CServiceAdapter>& Instances();
    // A new adapter with one reference.
    static KYRESULT Create(PI::IServiceAdapter** out) noexcept;

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;
    KYRESULT StartThreadPool() override;

    bool TryAddRef() noexcept { return m_RefCount.TryAddRef(); }
    // Accepted StartThreadPool calls of this adapter.
    uint32_t StartThreadPoolCount() const noexcept { return m_Started.load(); }

private:
    CServiceAdapter();
    virtual ~CServiceAdapter();

    HostSupport::CHostRefCount m_RefCount;
    std::atomic<uint32_t> m_Started{0};
};
} // namespace HostRuntime
