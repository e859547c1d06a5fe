/*
 * Forwards the plugin's scheduler interface to a CSchedulerCore, which owns the thread and the
 * triggers. Each interface call first passes Control().Enter, which can refuse it, then has its
 * pointer checked, and only then reaches the core. Both trigger kinds share one core method each
 * for adding and removing, told apart by which pointer is set or by a flag. OnDeactivate and the
 * destructor both end in the core's Stop.
 */
#include "scheduler.h"

#include "schedulercore.h"
#include "schedulertesting.h"

#include "host/hostplugin.h"

namespace HostRuntime
{
namespace
{
void ResetScheduler()
{
    CScheduler::Control().Reset();
    CSchedulerHost::Reset();
}

const HostPluginRegistrar s_Registrar(PI::CN_Scheduler, &CScheduler::Create, &ResetScheduler);

const char* KindOf(bool tag)
{
    return tag ? "tag" : "recurrent";
}
} // namespace

HostSupport::CPluginControl& CScheduler::Control()
{
    // Built on first use, so it is ready whichever static initialiser or caller asks first.
    static HostSupport::CPluginControl control("PIScheduler");
    return control;
}

HostSupport::CHostInstanceList<CScheduler>& CScheduler::Instances()
{
    static HostSupport::CHostInstanceList<CScheduler> instances;
    return instances;
}

CScheduler::CScheduler() : m_Core(CSchedulerCore::Create()) {}

CScheduler::~CScheduler()
{
    // The running thread holds its own reference to the core, so dropping m_Core alone would not
    // end it. After OnDeactivate this call returns at once.
    m_Core->Stop();
}

KYRESULT CScheduler::Initialize(IKyUnknown* /*settings*/, PI::ITriggerNotify* sink)
{
    return HostSupport::Guarded(
        [&]
        {
            KYRESULT rc = Control().Enter("Initialize");
            if (rc < 0)
                return rc;
            if (sink == nullptr)
                return KY_R_INVALID_POINTER;
            // Checked after the sink, so a null sink on an inactive scheduler answers
            // KY_R_INVALID_POINTER.
            if (!IsActive())
                return KY_R_INVALID_OBJECT_STATE;
            rc = m_Core->Initialize(sink);
            // Counts successes only: a second Initialize is refused by the core and leaves the
            // number as it was.
            if (rc >= 0)
                Control().Lifecycle().Initialisations++;
            return rc;
        });
}

KYRESULT CScheduler::AddTrigger(PI::IRecurrentTrigger* trigger)
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("AddTrigger", KindOf(false));
            if (rc < 0)
                return rc;
            if (trigger == nullptr)
                return KY_R_INVALID_POINTER;
            // Exactly one of the two arguments is set; the core takes the trigger's kind from
            // that.
            return m_Core->AddTrigger(trigger, nullptr);
        });
}

KYRESULT CScheduler::AddTrigger(PI::ITagTrigger* trigger)
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("AddTrigger", KindOf(true));
            if (rc < 0)
                return rc;
            if (trigger == nullptr)
                return KY_R_INVALID_POINTER;
            return m_Core->AddTrigger(nullptr, trigger);
        });
}

KYRESULT CScheduler::RemoveTrigger(PI::IRecurrentTrigger* trigger)
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("RemoveTrigger", KindOf(false));
            if (rc < 0)
                return rc;
            if (trigger == nullptr)
                return KY_R_INVALID_POINTER;
            // The pointer reaches the core as a plain PI::ITrigger, so the flag carries the kind
            // that the overload knew.
            return m_Core->RemoveTrigger(trigger, false);
        });
}

KYRESULT CScheduler::RemoveTrigger(PI::ITagTrigger* trigger)
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("RemoveTrigger", KindOf(true));
            if (rc < 0)
                return rc;
            if (trigger == nullptr)
                return KY_R_INVALID_POINTER;
            return m_Core->RemoveTrigger(trigger, true);
        });
}

KYRESULT CScheduler::OnDeactivate()
{
    m_Core->Stop();
    return KY_R_OK;
}

CScheduler::CStats CScheduler::Stats() const
{
    const CSchedulerCore::CStats stats = m_Core->Stats();
    return {stats.RecurrentTriggers, stats.TagTriggers, stats.Firings, stats.Rereads, stats.ThreadRunning};
}

std::optional<uint64_t> CScheduler::NextOccurrence(PI::IRecurrentTrigger* trigger) const
{
    return m_Core->NextOccurrence(trigger);
}

bool CScheduler::WaitIdle(std::chrono::milliseconds timeout) const
{
    // The timeout becomes a fixed deadline here, so wakeups during the wait do not extend it.
    return m_Core->WaitIdle(std::chrono::steady_clock::now() + timeout);
}
} // namespace HostRuntime
