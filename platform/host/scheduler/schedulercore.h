// The working part of one "PIScheduler" instance: its triggers, its thread
// and its queue of firings. The plug-in object owns it through a shared
// pointer that the thread shares, so a thread that outlives its plug-in (one
// that was deactivated or destroyed from inside OnTrigger) still finds it.
//
// Locks, outermost first: the tag table's mutex (CSchedulerHost), the core's
// m_Mutex, the host registry's mutex. No call leaves the stand-in (a getter,
// Register, Unregister, OnTrigger, a Release of a module object) while the
// core's mutex is held.
//
// A trigger's entry moves: added (values not read yet) --read applied-->
// ready --change--> ready with a re-read pending --read applied--> ready;
// RemoveTrigger or Stop drop it from any state. Reads happen outside the
// lock and are applied only when no later change has been asked for, so the
// last read applied always follows the last change.
#pragma once

#include "host/scheduler/recurrence.h"
#include "host/scheduler/schedulerclock.h"
#include "host/scheduler/tagcondition.h"

#include "framework/kycompptr.h"
#include "framework/kyvariant.h"
#include <pi/scheduler.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace HostRuntime
{
class CSchedulerCore : public std::enable_shared_from_this<CSchedulerCore>
{
public:
    struct CStats
    {
        uint32_t RecurrentTriggers = 0;
        uint32_t TagTriggers = 0;
        uint32_t Firings = 0;
        uint32_t Rereads = 0;
        bool ThreadRunning = false;
    };

    // Made through Create so that the listener can hold a weak pointer.
    static std::shared_ptr<CSchedulerCore> Create();
    ~CSchedulerCore();

    KYRESULT Initialize(PI::ITriggerNotify* sink);
    KYRESULT AddTrigger(PI::IRecurrentTrigger* recurrent, PI::ITagTrigger* tag);
    KYRESULT RemoveTrigger(PI::ITrigger* received, bool tag);
    // Stops the thread (joined unless it is the calling thread), unregisters
    // from every trigger and releases the triggers and the sink. Again: nothing.
    void Stop();

    // From the listener: the trigger (its PI::ITrigger face) changed.
    void OnConfigurationChange(PI::ITrigger* identity);
    // From WriteTag, with the tag table's mutex held; lookup answers the
    // last usable value of a tag (null when none).
    template <class Lookup>
    void OnTagWritten(const CTagKey& tag, const KYVARIANT* previous, const KYVARIANT& value, uint32_t quality,
                      const Lookup& lookup);
    // The clock moved (or another clock was chosen).
    void Wake();

    CStats Stats() const;
    std::optional<uint64_t> NextOccurrence(PI::ITrigger* received) const;
    bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

private:
    struct CTagValues
    {
        CTagKey Tag{};
        uint32_t Condition = 0;
        CKyVariant ConditionValue;
        CTagKey ConditionTag{};
    };
    struct CEntry
    {
        bool IsTag = false;
        CKyCompPtr<PI::IRecurrentTrigger> Recurrent;
        CKyCompPtr<PI::ITagTrigger> Tag;
        PI::ITrigger* Received = nullptr; // the pointer OnTrigger passes on
        PI::ITrigger* Identity = nullptr; // its PI::ITrigger face, as listeners are told
        bool Held = true;                 // false once removed
        bool Registered = false;          // the listener is registered on it
        uint64_t Requested = 0;           // changes told so far
        int64_t Applied = -1;             // the change count of the last read applied
        // Recurrent: the rule and its next occurrence.
        CRecurrence Rule;
        std::optional<uint64_t> Next;
        // Tag: the values and the comparison's truth at the last write.
        CTagValues TagValues;
        bool Truth = false;

        bool Ready() const { return Applied >= 0; }
    };
    using CEntryPtr = std::shared_ptr<CEntry>;
    struct CFiring
    {
        CEntryPtr Entry;
        uint32_t Status;
    };
    struct CRead
    {
        CRecurrence Rule;
        CTagValues TagValues;
    };
    enum class EState
    {
        Created,
        Running,
        Stopped
    };

    CSchedulerCore() = default;

    static KYRESULT ReadTrigger(const CEntry& entry, CRead& read);
    // Applies a read taken at change count `requested`; false when the entry
    // is no longer held. Takes the tag table's mutex, then the core's.
    bool ApplyRead(const CEntryPtr& entry, CRead read, uint64_t requested);
    void ApplyLocked(CEntry& entry, CRead read, uint64_t now);
    void EraseLocked(const CEntryPtr& entry);
    void ScheduleLocked(CEntry& entry, std::optional<uint64_t> next);
    void EnqueueLocked(const CEntryPtr& entry, uint32_t status);
    bool IdleLocked() const;
    void Run();
    // Registers the listener on the trigger; false when it refused.
    KYRESULT RegisterListener(const CEntry& entry) const;
    void UnregisterListener(const CEntry& entry) const;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Wake;
    mutable std::condition_variable m_IdleChanged;
    EState m_State = EState::Created;
    CKyCompPtr<PI::ITriggerNotify> m_Sink;
    CKyCompPtr<PI::ITriggerConfigurationChange> m_Listener;
    std::map<PI::ITrigger*, CEntryPtr> m_ByReceived;
    std::map<PI::ITrigger*, CEntryPtr> m_ByIdentity;
    std::multimap<CTagKey, CEntryPtr> m_ByTag;
    std::set<std::pair<uint64_t, CEntry*>> m_Due;
    std::map<CEntry*, CEntryPtr> m_Dirty;
    std::deque<CFiring> m_Queue;
    bool m_Delivering = false;
    bool m_Waiting = false;
    uint64_t m_SeenGeneration = 0;
    CStats m_Stats;
    std::thread m_Thread;
};

// The host registry (schedulerhost.cpp).
namespace SchedulerDetail
{
void RegisterCore(const std::weak_ptr<CSchedulerCore>& core);
std::shared_ptr<ISchedulerClock> CurrentClock();
uint64_t ClockGeneration();
// The tag table's mutex and the last usable value of a tag (call with it held).
std::mutex& TagMutex();
const KYVARIANT* LastUsableValue(const CTagKey& tag);
void RecordFiring(uint32_t status);
// Tells the host's firing observer, if any (never under a scheduler lock).
void NotifyFiring(PI::ITrigger* trigger, uint32_t status, bool delivered);
} // namespace SchedulerDetail

template <class Lookup>
void CSchedulerCore::OnTagWritten(const CTagKey& tag, const KYVARIANT* previous, const KYVARIANT& value,
                                  uint32_t quality, const Lookup& lookup)
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Running)
        return;
    const auto [first, last] = m_ByTag.equal_range(tag);
    for (auto it = first; it != last; ++it)
    {
        CEntry& entry = *it->second;
        if (!entry.Ready())
            continue;
        const CTagValues& values = entry.TagValues;
        if (values.Condition == TagConditionChange)
        {
            if (ValueChanged(previous, value))
                EnqueueLocked(it->second, quality & PI::TriggerStatusQualityMask);
            continue;
        }
        const KYVARIANT* comparand =
            IsZeroTag(values.ConditionTag) ? values.ConditionValue.Ptr() : lookup(values.ConditionTag);
        const bool truth = ConditionHolds(values.Condition, value, comparand);
        if (truth && !entry.Truth)
            EnqueueLocked(it->second, quality & PI::TriggerStatusQualityMask);
        entry.Truth = truth;
    }
}
} // namespace HostRuntime
