// The clock of the scheduler stand-in. Nothing in the scheduler reads the
// wall clock directly: it asks the clock the host chose (CSchedulerHost), the
// real clock by default or a simulated one that only moves when told.
#pragma once

#include "host/hostsupport.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace HostRuntime
{
class HOSTSUPPORT_API ISchedulerClock
{
public:
    virtual ~ISchedulerClock() = default;
    // UTC ticks (100 ns since 1601-01-01).
    virtual uint64_t Now() const = 0;
    // When the scheduler should look again for an occurrence at `due`: a
    // steady-clock time point, or time_point::max() for a clock that tells the
    // scheduler itself when it moves.
    virtual std::chrono::steady_clock::time_point WakeTime(uint64_t due) const = 0;
};

// The system clock. A scheduler waiting for it looks again at least once a
// minute, so a clock that is set forward is noticed.
class HOSTSUPPORT_API CRealSchedulerClock final : public ISchedulerClock
{
public:
    uint64_t Now() const override;
    std::chrono::steady_clock::time_point WakeTime(uint64_t due) const override;
};

// A clock that moves only when Set or Advance is called; every running
// scheduler is woken then. Obtain it from CSchedulerHost::UseSimulatedClock.
class HOSTSUPPORT_API CSimulatedSchedulerClock final : public ISchedulerClock
{
public:
    explicit CSimulatedSchedulerClock(uint64_t now) noexcept : m_Now(now) {}

    uint64_t Now() const override { return m_Now.load(); }
    std::chrono::steady_clock::time_point WakeTime(uint64_t) const override
    {
        return std::chrono::steady_clock::time_point::max();
    }

    // Both may move the clock backwards as well (a clock jump either way).
    void Set(uint64_t now);
    void Advance(int64_t ticks);

private:
    std::atomic<uint64_t> m_Now;
};
} // namespace HostRuntime
