// "PIScheduler": fires recurrent and tag triggers on a thread of its own and
// reports each firing to the sink given to Initialize.
//
// States, and the one call that moves between them:
//   Created  --Initialize-->  Running  --Deactivate-->  Stopped
//   Created  --Deactivate-->  Stopped
// Initialize needs an activated scheduler, a sink, and works once; it starts
// the scheduler's thread. AddTrigger and RemoveTrigger are accepted only while
// Running (Created: KY_R_NO_INIT, Stopped: KY_R_INVALID_OBJECT_STATE).
//
// Rules the module relies on:
// - OnTrigger(trigger, status) runs on the scheduler's thread only, never
//   while the scheduler holds its own lock and never inside AddTrigger; the
//   trigger is the pointer AddTrigger received.
// - AddTrigger registers the scheduler as a PI::ITriggerConfigurationChange
//   listener of the trigger and reads its values; a change makes the
//   scheduler read the trigger again (on its thread) and start over from
//   "now" (a recurrence's firing count back to 0, a tag trigger's starting
//   state taken anew). A change of a trigger it no longer holds is ignored.
//   Adding a trigger it already holds: KY_R_INVALID_ARGUMENTS.
// - RemoveTrigger unregisters the listener and drops the trigger; it never
//   waits for a firing in progress, and no firing of the trigger starts after
//   it returns. A trigger it does not hold: KY_R_NOT_EXISTING.
// - Deactivate stops the thread and joins it without holding the lock;
//   called from inside OnTrigger it cannot join its own thread, which then
//   ends by itself after OnTrigger returns. It unregisters from every
//   trigger and releases the triggers and the sink. Destroying a scheduler
//   that was not deactivated does the same.
// The recurrence rule: recurrence.h; tags, the clock and waits: schedulertesting.h.
// Calls that tests can refuse: "Activate", "Deactivate", "Initialize",
// "AddTrigger" and "RemoveTrigger" (recorded with the detail "recurrent" or
// "tag").
#pragma once

#include "host/hostsupport.h"

#include <pi/scheduler.h>

#include <chrono>
#include <memory>
#include <optional>

namespace HostRuntime
{
class CSchedulerCore;

class HOSTSUPPORT_API CScheduler final
    : public HostSupport::CHostPluginBase<CScheduler, PI::IScheduler, PI::IID_IScheduler>
{
public:
    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CScheduler>& Instances();

    KYRESULT Initialize(IKyUnknown* settings, PI::ITriggerNotify* sink) override;
    KYRESULT AddTrigger(PI::IRecurrentTrigger* trigger) override;
    KYRESULT AddTrigger(PI::ITagTrigger* trigger) override;
    KYRESULT RemoveTrigger(PI::IRecurrentTrigger* trigger) override;
    KYRESULT RemoveTrigger(PI::ITagTrigger* trigger) override;
    KYRESULT OnDeactivate();

    struct CStats
    {
        uint32_t RecurrentTriggers = 0; // held now
        uint32_t TagTriggers = 0;       // held now
        uint32_t Firings = 0;           // OnTrigger calls that returned
        uint32_t Rereads = 0;           // changes read back from a trigger
        bool ThreadRunning = false;
    };
    CStats Stats() const;
    // The next occurrence the scheduler waits for on this trigger; nothing
    // when it is not held or never fires again.
    std::optional<uint64_t> NextOccurrence(PI::IRecurrentTrigger* trigger) const;
    // As CSchedulerHost::WaitIdle, for this instance only.
    bool WaitIdle(std::chrono::milliseconds timeout) const;

    CScheduler();
    ~CScheduler() override;

private:
    const std::shared_ptr<CSchedulerCore> m_Core;
};
} // namespace HostRuntime
