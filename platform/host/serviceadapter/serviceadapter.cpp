/*
 * Counts the accepted StartThreadPool calls of each adapter, after the one control shared by all
 * adapters has had its chance to refuse the call; a host reset puts that control back.
 */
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
    static HostSupport::CPluginControl control("PIServiceAdapter");
    return control;
}

HostSupport::CHostInstanceList<CServiceAdapter>& CServiceAdapter::Instances()
{
    static HostSupport::CHostInstanceList<CServiceAdapter> instances;
    return instances;
}

KYRESULT CServiceAdapter::Create(PI::IServiceAdapter** out) noexcept
{
    return CreateAs(out);
}

KYRESULT CServiceAdapter::StartThreadPool()
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("StartThreadPool");
            if (rc < 0)
                return rc;
            // Reached only when the control let the call through, so a refused call leaves the
            // count alone.
            m_Started++;
            return KYRESULT{0};
        });
}
} // namespace HostRuntime
