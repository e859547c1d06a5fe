// "PIAlarmSource": logs every accepted raise in the process-wide alarm log and
// answers OnRaise through its reply delivery (a thread of its own unless the
// test chose otherwise). Every instance shares one control. Calls that tests
// can refuse: "Activate", "Deactivate", "Initialize", "Raise" (the detail of a
// recorded Raise is the alarm name).
#pragma once

#include "host/hostsupport.h"

#include <pi/alarmsource.h>

namespace HostRuntime
{
class HOSTSUPPORT_API CAlarmSource final
    : public HostSupport::CHostPluginBase<CAlarmSource, PI::IAlarmSource, PI::IID_IAlarmSource>
{
public:
    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CAlarmSource>& Instances();

    KYRESULT Initialize(IKyUnknown* settings) override;
    // The instance id is destroyed exactly once on every path. A refused raise
    // (injected failure, no name, unreadable attributes) is not logged and the
    // reply is not called; an accepted one is logged and answered once with
    // the control's answer result.
    KYRESULT Raise(KYSREF alarmName, KYSTR instanceId, IKyMapIDToVariant* attributes,
                   PI::IRaiseAlarmReply* reply) override;
};
} // namespace HostRuntime
