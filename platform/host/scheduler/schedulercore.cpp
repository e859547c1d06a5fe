/*
 * Holds the triggers of one scheduler and fires them from a single thread. AddTrigger enters a
 * trigger in lookup maps, registers the listener and reads the trigger's values; ApplyRead turns
 * these into a next due time or a tag condition's starting state. Later changes arrive through the
 * listener and are only marked; Run reads them again, moves due entries to the queue and calls the
 * sink. m_Mutex guards this shared state and is released around calls into triggers and the sink,
 * since these may call back. Methods ending in Locked expect the caller to hold it.
 */
#include "schedulercore.h"

#include "framework/kyhandles.h"

#include <algorithm>
#include <new>

namespace HostRuntime
{
namespace
{
// The listener a scheduler registers on every trigger it holds. It only
// points at the core weakly: a trigger that outlives its scheduler keeps the
// listener alive, not the scheduler.
class CTriggerListener final : public PI::ITriggerConfigurationChange
{
public:
    explicit CTriggerListener(std::weak_ptr<CSchedulerCore> core) : m_Core(std::move(core)) {}

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override
    {
        return m_RefCount.Release([this]() noexcept { delete this; });
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        if (KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, PI::IID_ITriggerConfigurationChange))
        {
            *ppv = static_cast<PI::ITriggerConfigurationChange*>(this);
            AddRef();
            return KY_R_OK;
        }
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }

    KYRESULT OnConfigurationChange(PI::ITrigger* trigger) override
    {
        if (trigger == nullptr)
            return KY_R_INVALID_POINTER;
        // The strong reference keeps the core alive for the length of the call. Once the core is
        // gone, a late notification does nothing and still answers KY_R_OK.
        if (const std::shared_ptr<CSchedulerCore> core = m_Core.lock())
            core->OnConfigurationChange(trigger);
        return KY_R_OK;
    }

private:
    // Private, so the object cannot be deleted from outside or placed on the stack; its life ends
    // in Release.
    ~CTriggerListener() = default;

    HostSupport::CHostRefCount m_RefCount;
    const std::weak_ptr<CSchedulerCore> m_Core;
};

// Reads one getter into a field; the first failure is kept.
template <class T, class Face, class Getter> void ReadField(KYRESULT& rc, Face* face, Getter getter, T& field)
{
    // Lets ReadTrigger chain its calls without testing each one: after a failure the remaining
    // getters are not called, and the first error code comes through unchanged.
    if (rc < 0)
        return;
    // The getter writes to a local, so a failing getter cannot leave a half-written field.
    T value{};
    rc = (face->*getter)(&value);
    if (rc >= 0)
        field = value;
}

// The same chaining as ReadField, for getters that hand out a KYREF: the reference is owned by a
// local and only the key made from it is kept.
KYRESULT ReadRef(KYRESULT rc, PI::ITagTrigger* trigger, KYRESULT (PI::ITagTrigger::*getter)(KYREF*),
                 CTagKey& key)
{
    if (rc < 0)
        return rc;
    CKyREF ref;
    rc = (trigger->*getter)(ref.PutOut());
    if (rc >= 0)
        key = TagKeyOf(ref.Get());
    return rc;
}
} // namespace

std::shared_ptr<CSchedulerCore> CSchedulerCore::Create()
{
    std::shared_ptr<CSchedulerCore> core(new CSchedulerCore());
    // The listener needs a weak_ptr to the core, which can be had only once a shared_ptr owns it.
    // That is why this happens here and not in the constructor.
    core->m_Listener.Attach(new CTriggerListener(core));
    core->m_Listener->AddRef();
    SchedulerDetail::RegisterCore(core);
    return core;
}

CSchedulerCore::~CSchedulerCore()
{
    // Stop leaves the thread joined or detached; a core is only destroyed
    // after that (the thread holds it while it runs).
    if (m_Thread.joinable())
        m_Thread.detach();
}

KYRESULT CSchedulerCore::Initialize(PI::ITriggerNotify* sink)
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Created)
        return KY_R_INVALID_OBJECT_STATE;
    m_Sink = sink;
    // The thread's own shared_ptr keeps the core alive until Run returns, even if the scheduler is
    // destroyed first. Run begins by taking m_Mutex, held here, so it cannot look at m_State
    // before that is Running; otherwise it would leave its loop at once.
    m_Thread = std::thread([self = shared_from_this()] { self->Run(); });
    m_State = EState::Running;
    m_Stats.ThreadRunning = true;
    return KY_R_OK;
}

KYRESULT CSchedulerCore::RegisterListener(const CEntry& entry) const
{
    return entry.IsTag ? entry.Tag->Register(m_Listener) : entry.Recurrent->Register(m_Listener);
}

void CSchedulerCore::UnregisterListener(const CEntry& entry) const
{
    if (entry.IsTag)
        entry.Tag->Unregister(m_Listener);
    else
        entry.Recurrent->Unregister(m_Listener);
}

// Calls into the trigger, so it must run without m_Mutex. The values go into a separate CRead, and
// the entry stays untouched until a complete read is applied.
KYRESULT CSchedulerCore::ReadTrigger(const CEntry& entry, CRead& read)
{
    KYRESULT rc = KY_R_OK;
    if (!entry.IsTag)
    {
        PI::IRecurrentTrigger* trigger = entry.Recurrent.Get();
        CRecurrence& rule = read.Rule;
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetRecurringType, rule.Type);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetStartTime, rule.Start);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetEndTime, rule.End);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetPeriodicity, rule.Periodicity);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetWeekDays, rule.WeekDays);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetDayNumber, rule.DayNumber);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetWeekOfMonth, rule.WeekOfMonth);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetMonth, rule.Month);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetRecurrenceRangeEndMode, rule.RangeEndMode);
        ReadField(rc, trigger, &PI::IRecurrentTrigger::GetOccurrenceCount, rule.OccurrenceCount);
        return rc;
    }
    PI::ITagTrigger* trigger = entry.Tag.Get();
    CTagValues& values = read.TagValues;
    rc = ReadRef(rc, trigger, &PI::ITagTrigger::GetId, values.Tag);
    ReadField(rc, trigger, &PI::ITagTrigger::GetCondition, values.Condition);
    if (rc >= 0)
    {
        KYVARIANT value;
        KyVariantInit(&value);
        rc = trigger->GetConditionValue(&value);
        // On success ConditionValue takes over the variant and whatever it owns; on failure it is
        // cleared here, so it has one owner either way.
        if (rc >= 0)
            values.ConditionValue.Attach(value);
        else
            KyVariantClear(&value);
    }
    rc = ReadRef(rc, trigger, &PI::ITagTrigger::GetConditionTag, values.ConditionTag);
    return rc;
}

KYRESULT CSchedulerCore::AddTrigger(PI::IRecurrentTrigger* recurrent, PI::ITagTrigger* tag)
{
    auto entry = std::make_shared<CEntry>();
    entry->IsTag = tag != nullptr;
    entry->Recurrent = recurrent;
    entry->Tag = tag;
    // Both casts lead to PI::ITrigger, giving the two kinds one key type. RemoveTrigger converts
    // its argument the same way and so finds the same key.
    entry->Received =
        tag != nullptr ? static_cast<PI::ITrigger*>(tag) : static_cast<PI::ITrigger*>(recurrent);
    // Listeners are told with the trigger's PI::ITrigger face; ask for it
    // before the lock, it is the module's code.
    entry->Identity = entry->Received;
    {
        CKyCompPtr<PI::ITrigger> face;
        if (entry->Received->QueryInterface(PI::IID_ITrigger, face.PutOutVoid()) >= 0 && face)
            entry->Identity = face.Get();
    }
    {
        std::lock_guard lock(m_Mutex);
        if (m_State == EState::Created)
            return KY_R_NO_INIT;
        if (m_State == EState::Stopped)
            return KY_R_INVALID_OBJECT_STATE;
        // Either key alone is enough to refuse: the same object may come in through another
        // pointer and still answer the same PI::ITrigger face.
        if (m_ByReceived.contains(entry->Received) || m_ByIdentity.contains(entry->Identity))
            return KY_R_INVALID_ARGUMENTS;
        // Entered before the listener is registered, so that a change reported during registration
        // already finds the entry and a second add of the same trigger is refused.
        m_ByReceived.emplace(entry->Received, entry);
        m_ByIdentity.emplace(entry->Identity, entry);
        (entry->IsTag ? m_Stats.TagTriggers : m_Stats.RecurrentTriggers)++;
    }

    // Whoever clears Registered under the lock unregisters the listener.
    auto dropEntry = [&](KYRESULT rc)
    {
        bool registered = false;
        {
            std::lock_guard lock(m_Mutex);
            // The exchange hands the duty to unregister to exactly one caller, even when
            // RemoveTrigger or Stop runs at the same time. If registering itself failed, the flag
            // is still false and nothing is unregistered.
            registered = std::exchange(entry->Registered, false);
            EraseLocked(entry);
        }
        if (registered)
            UnregisterListener(*entry);
        return rc;
    };

    KYRESULT rc = RegisterListener(*entry);
    if (rc < 0)
        return dropEntry(rc);
    {
        std::unique_lock lock(m_Mutex);
        // RemoveTrigger or Stop may have dropped the entry while the listener was being
        // registered. They saw Registered still false and left the listener alone, so it has to be
        // unregistered here.
        if (!entry->Held)
        {
            lock.unlock();
            UnregisterListener(*entry);
            return KY_R_INVALID_OBJECT_STATE;
        }
        entry->Registered = true;
    }
    CRead read;
    rc = ReadTrigger(*entry, read);
    if (rc < 0)
        return dropEntry(rc);
    // 0 marks the read made by AddTrigger. OnConfigurationChange numbers its requests from above
    // that, so a reread the thread has already applied wins over this older one.
    if (!ApplyRead(entry, std::move(read), 0))
        return KY_R_INVALID_OBJECT_STATE; // removed meanwhile, by Stop or RemoveTrigger
    return KY_R_OK;
}

// Puts a finished read into effect unless the entry is gone or a newer read came first. Takes the
// tag mutex before m_Mutex; code needing both must keep this order, or two threads can block each
// other. Returns false only when the entry is no longer held; a superseded read still counts as
// success.
bool CSchedulerCore::ApplyRead(const CEntryPtr& entry, CRead read, uint64_t requested)
{
    // The starting state of a tag trigger reads the tag table, so the read is
    // applied under its mutex: no write slips between the two.
    std::lock_guard tagLock(SchedulerDetail::TagMutex());
    std::lock_guard lock(m_Mutex);
    if (!entry->Held)
        return false;
    // Reads can finish out of order. If the thread has applied request 1 while AddTrigger was
    // still reading, Applied is 1 and AddTrigger's 0 is discarded, so older values do not
    // overwrite newer ones.
    if (static_cast<int64_t>(requested) > entry->Applied)
    {
        ApplyLocked(*entry, std::move(read), SchedulerDetail::CurrentClock()->Now());
        entry->Applied = static_cast<int64_t>(requested);
    }
    // The new due time may be earlier than the one the thread is sleeping towards, so it has to
    // work out its wait again.
    m_Wake.notify_all();
    m_IdleChanged.notify_all();
    return true;
}

// Starts the entry over from now. A recurrence gets its first occurrence strictly after now, so
// one already past does not fire; a tag trigger only has its present truth noted, and nothing is
// queued here. Needs the tag mutex as well as m_Mutex, and an entry that is still held, since the
// lookup in m_ByReceived throws otherwise.
void CSchedulerCore::ApplyLocked(CEntry& entry, CRead read, uint64_t now)
{
    if (!entry.IsTag)
    {
        entry.Rule = read.Rule;
        ScheduleLocked(entry, HostRuntime::NextOccurrence(entry.Rule, now));
        return;
    }
    const CEntryPtr& held = m_ByReceived.at(entry.Received);
    if (entry.Ready())
    {
        // The index entry is filed under the old tag, so it must be found and removed before
        // TagValues is overwritten. Several triggers may share a tag, hence the search for this
        // very entry within the range.
        const auto [first, last] = m_ByTag.equal_range(entry.TagValues.Tag);
        for (auto it = first; it != last; ++it)
            if (it->second.get() == &entry)
            {
                m_ByTag.erase(it);
                break;
            }
    }
    entry.TagValues = std::move(read.TagValues);
    m_ByTag.emplace(entry.TagValues.Tag, held);
    const CTagValues& values = entry.TagValues;
    const KYVARIANT* value = SchedulerDetail::LastUsableValue(values.Tag);
    // A zero condition tag selects the fixed value read from the trigger; otherwise the comparison
    // is with the last usable value of that other tag.
    const KYVARIANT* comparand = IsZeroTag(values.ConditionTag)
                                     ? values.ConditionValue.Ptr()
                                     : SchedulerDetail::LastUsableValue(values.ConditionTag);
    entry.Truth = value != nullptr && ConditionHolds(values.Condition, *value, comparand);
}

// The one place that changes Next, so that m_Due holds an entry exactly when its Next is set. The
// old pair is erased first because it can be found only by the old time. No value takes the entry
// off the schedule.
void CSchedulerCore::ScheduleLocked(CEntry& entry, std::optional<uint64_t> next)
{
    if (entry.Next)
        m_Due.erase({*entry.Next, &entry});
    entry.Next = next;
    if (next)
        m_Due.emplace(*next, &entry);
}

void CSchedulerCore::EnqueueLocked(const CEntryPtr& entry, uint32_t status)
{
    m_Queue.push_back({entry, status});
    m_Wake.notify_all();
}

// Takes an entry out of every index, the dirty list and the queue, so that no later step of the
// thread can find it. A second call for the same entry does nothing, which keeps the trigger
// counts right when a failed AddTrigger meets a RemoveTrigger.
void CSchedulerCore::EraseLocked(const CEntryPtr& entry)
{
    // The caller holds its own reference, so no trigger is released here.
    if (!entry->Held)
        return;
    entry->Held = false;
    m_ByReceived.erase(entry->Received);
    m_ByIdentity.erase(entry->Identity);
    if (entry->IsTag && entry->Ready())
    {
        const auto [first, last] = m_ByTag.equal_range(entry->TagValues.Tag);
        for (auto it = first; it != last; ++it)
            if (it->second == entry)
            {
                m_ByTag.erase(it);
                break;
            }
    }
    // m_Due stores a bare pointer to the entry, so the pair must go before the entry can be
    // destroyed.
    ScheduleLocked(*entry, std::nullopt);
    m_Dirty.erase(entry.get());
    std::erase_if(m_Queue, [&](const CFiring& firing) { return firing.Entry == entry; });
    (entry->IsTag ? m_Stats.TagTriggers : m_Stats.RecurrentTriggers)--;
    m_IdleChanged.notify_all();
}

KYRESULT CSchedulerCore::RemoveTrigger(PI::ITrigger* received, bool tag)
{
    // Declared outside the locked block, so a last reference to the trigger is released after the
    // mutex is free.
    CEntryPtr entry;
    bool registered = false;
    {
        std::lock_guard lock(m_Mutex);
        if (m_State == EState::Created)
            return KY_R_NO_INIT;
        if (m_State == EState::Stopped)
            return KY_R_INVALID_OBJECT_STATE;
        const auto it = m_ByReceived.find(received);
        // A trigger held as the other kind counts as not held.
        if (it == m_ByReceived.end() || it->second->IsTag != tag)
            return KY_R_NOT_EXISTING;
        entry = it->second;
        registered = std::exchange(entry->Registered, false);
        EraseLocked(entry);
    }
    if (registered)
        UnregisterListener(*entry);
    return KY_R_OK;
}

void CSchedulerCore::Stop()
{
    // These locals take over what the core holds. They are destroyed when Stop returns, after the
    // mutex is released, so the final Release of a trigger or the sink can run its code without
    // blocking on the lock.
    std::thread thread;
    std::map<PI::ITrigger*, CEntryPtr> entries;
    std::vector<CEntryPtr> registered;
    std::deque<CFiring> queue;
    std::map<CEntry*, CEntryPtr> dirty;
    CKyCompPtr<PI::ITriggerNotify> sink;
    {
        std::lock_guard lock(m_Mutex);
        if (m_State == EState::Stopped)
            return;
        m_State = EState::Stopped;
        entries.swap(m_ByReceived);
        for (auto& [received, entry] : entries)
        {
            // Tells an AddTrigger still under way that its entry is gone; it then unregisters its
            // own listener if Registered was not yet set.
            entry->Held = false;
            if (std::exchange(entry->Registered, false))
                registered.push_back(entry);
        }
        m_ByIdentity.clear();
        m_ByTag.clear();
        m_Due.clear();
        dirty.swap(m_Dirty);
        queue.swap(m_Queue);
        sink = std::move(m_Sink);
        thread = std::move(m_Thread);
        m_Stats.RecurrentTriggers = 0;
        m_Stats.TagTriggers = 0;
        m_Wake.notify_all();
        m_IdleChanged.notify_all();
    }
    if (thread.joinable())
    {
        // From inside OnTrigger the thread cannot wait for itself: it leaves
        // its loop once OnTrigger has returned, holding the core until then.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    // Done after the join and without the lock, since Unregister is the trigger's code.
    for (const CEntryPtr& entry : registered)
        UnregisterListener(*entry);
}

// Runs on whichever thread changed the trigger, so it only marks the entry and leaves the reading
// to the scheduler's thread. Three changes before that thread gets there raise Requested to 3 but
// leave one entry in m_Dirty, so a single read covers them all.
void CSchedulerCore::OnConfigurationChange(PI::ITrigger* identity)
{
    std::lock_guard lock(m_Mutex);
    const auto it = m_ByIdentity.find(identity);
    if (m_State != EState::Running || it == m_ByIdentity.end())
        return;
    CEntryPtr& entry = it->second;
    entry->Requested++;
    m_Dirty.emplace(entry.get(), entry);
    m_Wake.notify_all();
}

void CSchedulerCore::Wake()
{
    // Run holds the mutex from its look at the clock until it waits. Taking it here keeps the
    // notification from falling into that gap and being lost.
    std::lock_guard lock(m_Mutex);
    m_Wake.notify_all();
}

// Each round does one kind of work in a fixed order: changed triggers, then queued firings, then
// due times, and it sleeps only when none is left. Rereading first means that a trigger changed
// before its time is judged by its new values. After each piece of work the loop starts again,
// because the state may have changed while the lock was released.
void CSchedulerCore::Run()
{
    std::unique_lock lock(m_Mutex);
    while (m_State == EState::Running)
    {
        if (!m_Dirty.empty())
        {
            CEntryPtr entry = m_Dirty.begin()->second;
            m_Dirty.erase(m_Dirty.begin());
            // Noted before the read: a change arriving during it raises Requested further and
            // marks the entry dirty again, so it gets a read of its own.
            const uint64_t requested = entry->Requested;
            lock.unlock();
            CRead read;
            // A trigger that cannot be read keeps the values it had.
            if (ReadTrigger(*entry, read) >= 0)
                ApplyRead(entry, std::move(read), requested);
            // This may be the last reference if the trigger was removed meanwhile, so it is
            // dropped before the lock is taken again.
            entry.reset();
            lock.lock();
            m_Stats.Rereads++;
            continue;
        }
        if (!m_Queue.empty())
        {
            // A firing has started once it leaves the queue: RemoveTrigger
            // drops the queued ones and does not wait for this one.
            CFiring firing = std::move(m_Queue.front());
            m_Queue.pop_front();
            // A copy of the reference, because Stop may empty m_Sink while OnTrigger is running.
            CKyCompPtr<PI::ITriggerNotify> sink = m_Sink;
            // The firing is no longer in the queue, so this flag is what keeps WaitIdle waiting
            // until the sink has returned.
            m_Delivering = true;
            lock.unlock();
            // An exception leaving the thread's function would end the whole process.
            try
            {
                SchedulerDetail::NotifyFiring(firing.Entry->Received, firing.Status, false);
                sink->OnTrigger(firing.Entry->Received, firing.Status);
                SchedulerDetail::NotifyFiring(firing.Entry->Received, firing.Status, true);
            }
            catch (...)
            {
                // The sink's or the observer's fault; the scheduler goes on.
            }
            const uint32_t status = firing.Status;
            firing = {};
            sink = nullptr;
            // Recorded once the firing's references are gone, so a test that
            // saw the record finds the trigger and the sink released.
            SchedulerDetail::RecordFiring(status);
            lock.lock();
            m_Delivering = false;
            m_Stats.Firings++;
            m_IdleChanged.notify_all();
            continue;
        }

        // Read before the clock. If the clock moves between the two reads, the older generation is
        // the one recorded, and IdleLocked does not report idle on the strength of an outdated
        // time.
        const uint64_t generation = SchedulerDetail::ClockGeneration();
        std::shared_ptr<ISchedulerClock> clock = SchedulerDetail::CurrentClock();
        const uint64_t now = clock->Now();
        bool fired = false;
        // Ends because each rescheduled occurrence lies strictly after now. Example: a daily 08:00
        // trigger is due on day 10 and the clock jumps to 09:00 on day 13; it is queued once and
        // next due at 08:00 on day 14.
        while (!m_Due.empty() && m_Due.begin()->first <= now)
        {
            // m_Due has only the bare pointer; the owning one is fetched before ScheduleLocked
            // erases the pair.
            const CEntryPtr entry = m_ByReceived.at(m_Due.begin()->second->Received);
            // However many occurrences the clock passed, one firing; the next
            // one is the first after now.
            EnqueueLocked(entry, PI::TriggerStatusGood);
            ScheduleLocked(*entry, HostRuntime::NextOccurrence(entry->Rule, now));
            fired = true;
        }
        if (fired)
            continue;

        m_SeenGeneration = generation;
        const auto wake = m_Due.empty() ? std::chrono::steady_clock::time_point::max()
                                        : clock->WakeTime(m_Due.begin()->first);
        // A sleeping thread should not keep alive a clock that has since been replaced.
        clock.reset();
        m_Waiting = true;
        m_IdleChanged.notify_all();
        // With max() there is no deadline and only a notification ends the wait. A wakeup without
        // cause is harmless, since the loop checks everything afresh.
        if (wake == std::chrono::steady_clock::time_point::max())
            m_Wake.wait(lock);
        else
            m_Wake.wait_until(lock, wake);
        m_Waiting = false;
    }
    m_Stats.ThreadRunning = false;
    m_IdleChanged.notify_all();
}

// A scheduler that is not running counts as idle. For a running one m_Waiting alone is not enough:
// it stays true after a notification until the thread has the lock again, so new work and a moved
// clock are checked as well.
bool CSchedulerCore::IdleLocked() const
{
    if (m_State != EState::Running)
        return true;
    return m_Waiting && m_Queue.empty() && !m_Delivering && m_Dirty.empty() &&
           m_SeenGeneration == SchedulerDetail::ClockGeneration();
}

// False means that the deadline passed while there was still work.
bool CSchedulerCore::WaitIdle(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(m_Mutex);
    return m_IdleChanged.wait_until(lock, deadline, [&] { return IdleLocked(); });
}

CSchedulerCore::CStats CSchedulerCore::Stats() const
{
    std::lock_guard lock(m_Mutex);
    return m_Stats;
}

std::optional<uint64_t> CSchedulerCore::NextOccurrence(PI::ITrigger* received) const
{
    std::lock_guard lock(m_Mutex);
    const auto it = m_ByReceived.find(received);
    if (it == m_ByReceived.end() || it->second->IsTag)
        return std::nullopt;
    // Also empty while AddTrigger has entered the trigger but its values have not been applied
    // yet.
    return it->second->Next;
}
} // namespace HostRuntime
