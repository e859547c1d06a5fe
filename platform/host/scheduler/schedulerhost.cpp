/*
 * Keeps the process-wide state that scheduler cores share: a list of weak core pointers, the
 * current clock, a table of tag values and the firing observer. A clock change goes in first, then
 * the generation counter rises and the live cores are woken to look at the time again. A tag write
 * is stored in the table and, if its quality is usable, handed to the live cores while the table's
 * mutex is still held, so cores see such writes in the order they were stored. Replaced clocks and
 * observers are let go outside the locks.
 */
#include "schedulertesting.h"

#include "schedulercore.h"

#include <cstdio>
#include <map>
#include <vector>

namespace HostRuntime
{
namespace
{
// The registry of the process's schedulers and the clock they read. Never
// destroyed: a detached scheduler thread may still read it at exit.
struct CRegistry
{
    std::mutex Mutex;
    std::vector<std::weak_ptr<CSchedulerCore>> Cores;
    std::shared_ptr<ISchedulerClock> Clock = std::make_shared<CRealSchedulerClock>();
    // Atomic, so ClockGeneration reads it without taking Mutex.
    std::atomic<uint64_t> Generation{0};
};

CRegistry& Registry()
{
    static CRegistry* registry = new CRegistry();
    return *registry;
}

struct CTagRecord
{
    // The last write whatever its quality, as ReadTag reports it.
    CKyVariant Value;
    uint32_t Quality = 0;
    // The last write of usable quality: what comparisons read.
    bool HasUsable = false;
    CKyVariant Usable;
};

struct CTagTable
{
    std::mutex Mutex;
    std::map<CTagKey, CTagRecord> Tags;
};

// Never deleted, like the registry, so a thread still running at exit finds it intact.
CTagTable& Tags()
{
    static CTagTable* table = new CTagTable();
    return *table;
}

struct CFiringObserverSlot
{
    std::mutex Mutex;
    std::shared_ptr<const CSchedulerHost::FiringObserver> Observer;
};

CFiringObserverSlot& FiringObserverSlot()
{
    static CFiringObserverSlot* slot = new CFiringObserverSlot();
    return *slot;
}

HostSupport::CCallRecorder& FiringRecorder()
{
    static HostSupport::CCallRecorder* recorder = new HostSupport::CCallRecorder();
    return *recorder;
}

// Turns the weak pointers into owning ones under the registry's mutex, so callers can work on the
// cores after it is released. The result may hold the last reference to a core, which then dies
// with the vector.
std::vector<std::shared_ptr<CSchedulerCore>> LiveCores()
{
    CRegistry& registry = Registry();
    std::vector<std::shared_ptr<CSchedulerCore>> live;
    std::lock_guard lock(registry.Mutex);
    std::erase_if(registry.Cores, [](const std::weak_ptr<CSchedulerCore>& core) { return core.expired(); });
    live.reserve(registry.Cores.size());
    for (const auto& weak : registry.Cores)
        if (auto core = weak.lock())
            live.push_back(std::move(core));
    return live;
}

void WakeAll()
{
    // Raised before the wake calls, so a woken core that compares generations finds a new number.
    Registry().Generation++;
    for (const auto& core : LiveCores())
        core->Wake();
}

void SetClock(std::shared_ptr<ISchedulerClock> clock)
{
    CRegistry& registry = Registry();
    {
        std::lock_guard lock(registry.Mutex);
        registry.Clock.swap(clock);
    }
    // The old clock goes outside the lock.
    clock.reset();
    // Needs the mutex released first, because LiveCores locks it again and it is not recursive.
    WakeAll();
}
} // namespace

namespace SchedulerDetail
{
void RegisterCore(const std::weak_ptr<CSchedulerCore>& core)
{
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.Mutex);
    // Dropping expired entries here keeps the list from growing as schedulers come and go.
    std::erase_if(registry.Cores, [](const std::weak_ptr<CSchedulerCore>& held) { return held.expired(); });
    registry.Cores.push_back(core);
}

std::shared_ptr<ISchedulerClock> CurrentClock()
{
    CRegistry& registry = Registry();
    std::lock_guard lock(registry.Mutex);
    return registry.Clock;
}

uint64_t ClockGeneration()
{
    return Registry().Generation.load();
}

std::mutex& TagMutex()
{
    return Tags().Mutex;
}

// The pointer leads into the table's own record, so it is good only while the mutex is held; a
// later write replaces the value behind it.
const KYVARIANT* LastUsableValue(const CTagKey& tag)
{
    const CTagTable& table = Tags();
    const auto it = table.Tags.find(tag);
    return it != table.Tags.end() && it->second.HasUsable ? it->second.Usable.Ptr() : nullptr;
}

void NotifyFiring(PI::ITrigger* trigger, uint32_t status, bool delivered)
{
    // A copy of the pointer keeps the observer alive through the call even if it is replaced
    // meanwhile, and lets it call SetFiringObserver without deadlock.
    std::shared_ptr<const CSchedulerHost::FiringObserver> observer;
    {
        CFiringObserverSlot& slot = FiringObserverSlot();
        std::lock_guard lock(slot.Mutex);
        observer = slot.Observer;
    }
    if (observer && *observer)
        (*observer)(trigger, status, delivered);
}

void RecordFiring(uint32_t status)
{
    char detail[32];
    std::snprintf(detail, sizeof detail, "status 0x%02X", status);
    FiringRecorder().Record("OnTrigger", detail);
}
} // namespace SchedulerDetail

uint64_t CRealSchedulerClock::Now() const
{
    // The system clock counts from 1970; the core library's ticks from 1601.
    constexpr uint64_t TicksFrom1601To1970 = 116'444'736'000'000'000ull;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(sinceEpoch);
    // One second after the start of 1970 gives 116,444,736,010,000,000.
    return TicksFrom1601To1970 + static_cast<uint64_t>(ticks.count());
}

std::chrono::steady_clock::time_point CRealSchedulerClock::WakeTime(uint64_t due) const
{
    const uint64_t now = Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    if (due <= now)
        return steadyNow;
    // Longer waits are cut to this cap, so the returned time can come before due and the caller
    // has to compare the clock again.
    constexpr uint64_t MaxWait = 60 * TicksPerSecond;
    const uint64_t wait = std::min(due - now, MaxWait);
    // Ten ticks make a microsecond; the extra one covers the division's remainder. With 25 ticks
    // left the wait is 3 microseconds, not 2, which would end too early.
    return steadyNow + std::chrono::microseconds(wait / 10 + 1);
}

void CSimulatedSchedulerClock::Set(uint64_t now)
{
    m_Now.store(now);
    WakeAll();
}

void CSimulatedSchedulerClock::Advance(int64_t ticks)
{
    // A negative count wraps when cast and the unsigned addition wraps back, so -10 on 100 gives
    // 90.
    m_Now.fetch_add(static_cast<uint64_t>(ticks));
    WakeAll();
}

void CSchedulerHost::UseRealClock()
{
    SetClock(std::make_shared<CRealSchedulerClock>());
}

CSimulatedSchedulerClock& CSchedulerHost::UseSimulatedClock(uint64_t now)
{
    auto clock = std::make_shared<CSimulatedSchedulerClock>(now);
    // The registry owns the clock; the reference must not be used once another clock has been
    // chosen.
    CSimulatedSchedulerClock& result = *clock;
    SetClock(std::move(clock));
    return result;
}

std::shared_ptr<ISchedulerClock> CSchedulerHost::Clock()
{
    return SchedulerDetail::CurrentClock();
}

uint64_t CSchedulerHost::Now()
{
    return SchedulerDetail::CurrentClock()->Now();
}

KYRESULT CSchedulerHost::WriteTag(KYREF tag, const KYVARIANT& value, uint32_t quality)
{
    if (tag == nullptr)
        return KY_R_INVALID_POINTER;
    return HostSupport::Guarded(
        [&]
        {
            CKyVariant copy;
            // Copied before the lock, so a failed copy leaves the table unchanged.
            const KYRESULT rc = KyVariantCopyInd(copy.GetAddress(), &value);
            if (rc < 0)
                return rc;
            const CTagKey key = TagKeyOf(tag);
            // Released after the table's mutex: a core may go with them.
            std::vector<std::shared_ptr<CSchedulerCore>> cores;
            CTagTable& table = Tags();
            std::lock_guard lock(table.Mutex);
            CTagRecord& record = table.Tags[key];
            record.Value = copy;
            record.Quality = quality;
            // A write of unusable quality shows in ReadTag but reaches no trigger. After 5
            // (usable), 7 (unusable) and 9 (usable), the cores are told of a change from 5 to 9.
            if (!IsUsableQuality(quality))
                return KYRESULT{0};
            std::optional<CKyVariant> previous;
            if (record.HasUsable)
                previous.emplace(std::move(record.Usable));
            // Stored before the cores are called, so a condition that looks up this same tag
            // compares with the new value.
            record.Usable = std::move(copy);
            record.HasUsable = true;
            cores = LiveCores();
            auto lookup = [](const CTagKey& other) { return SchedulerDetail::LastUsableValue(other); };
            for (const auto& core : cores)
                core->OnTagWritten(key, previous ? previous->Ptr() : nullptr, record.Usable.Get(), quality,
                                   lookup);
            return KYRESULT{0};
        });
}

bool CSchedulerHost::ReadTag(KYREF tag, CKyVariant& value, uint32_t& quality)
{
    CTagTable& table = Tags();
    std::lock_guard lock(table.Mutex);
    const auto it = table.Tags.find(TagKeyOf(tag));
    if (it == table.Tags.end())
        return false;
    value = it->second.Value;
    quality = it->second.Quality;
    return true;
}

HostSupport::CCallRecorder& CSchedulerHost::Firings()
{
    return FiringRecorder();
}

bool CSchedulerHost::WaitIdle(std::chrono::milliseconds timeout)
{
    // One deadline for all cores: with 500 ms and three cores the whole wait is still about 500
    // ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& core : LiveCores())
        if (!core->WaitIdle(deadline))
            return false;
    return true;
}

void CSchedulerHost::SetFiringObserver(FiringObserver observer)
{
    auto held = observer ? std::make_shared<const FiringObserver>(std::move(observer)) : nullptr;
    CFiringObserverSlot& slot = FiringObserverSlot();
    std::lock_guard lock(slot.Mutex);
    // The old observer ends up in held, declared before the lock and so destroyed after the mutex
    // is released.
    slot.Observer.swap(held);
}

void CSchedulerHost::Reset()
{
    SetFiringObserver({});
    UseRealClock();
    // The values are swapped out and freed after the mutex is released. Registered cores stay
    // registered and keep running.
    std::map<CTagKey, CTagRecord> tags;
    {
        CTagTable& table = Tags();
        std::lock_guard lock(table.Mutex);
        tags.swap(table.Tags);
    }
    FiringRecorder().Reset();
}
} // namespace HostRuntime
