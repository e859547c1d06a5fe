#include "serviceadapter.h"

#include "host/hostplugin.h"

namespace HostRuntime
{
namespace
{
void ResetServiceAdapter()
{
    CServiceAdapter::Control().Reset();
}

const HostResetRegistrar s_Reset(&ResetServiceAdapter);
} // namespace

HostSupport::CPluginControl& CServiceAdapter::Control()
{
    static HostSupport::CPluginControl control;
    return control;
}

HostSupport::CHostInstanceList<CServiceAdapter>& CServiceAdapter::Instances()
{
    static HostSupport::CHostInstanceList<CServiceAdapter> instances;
    return instances;
}

KYRESULT CServiceAdapter::Create(PI::IServiceAdapter** out) noexcept
{
    if (!out)
        return KY_R_INVALID_POINTER;
    *out = nullptr;
    return HostSupport::Guarded(
        [&]
        {
            auto* adapter = new CServiceAdapter();
            adapter->AddRef();
            *out = adapter;
            return KYRESULT{0};
        });
}

CServiceAdapter::CServiceAdapter()
{
    Instances().Add(this);
    Control().Lifecycle().Created++;
}

CServiceAdapter::~CServiceAdapter()
{
    Instances().Remove(this);
    Control().Lifecycle().Destroyed++;
}

uint32_t CServiceAdapter::Release()
{
    const uint32_t count = m_RefCount.Release();
    if (count == 0)
        delete this;
    return count;
}

KYRESULT CServiceAdapter::QueryInterface(const KYUUID& iid, void** ppv)
{
    if (!ppv)
        return KY_R_INVALID_POINTER;
    if (KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, PI::IID_IServiceAdapter))
    {
        AddRef();
        *ppv = static_cast<PI::IServiceAdapter*>(this);
        return 0;
    }
    *ppv = nullptr;
    return KY_R_NO_INTERFACE;
}

KYRESULT CServiceAdapter::StartThreadPool()
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("StartThreadPool");
            if (rc < 0)
                return rc;
            m_Started++;
            return KYRESULT{0};
        });
}
} // namespace HostRuntime
