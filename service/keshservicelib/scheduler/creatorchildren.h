// The report creators that are running, so that the report scheduler's
// deactivation can end them: a creator has no time-out, and the thread pool
// waits for its tasks, so one that hangs would otherwise hang the runtime's
// shut-down.
//
// States: Open --TerminateAll--> Closed. While Open, Start runs the spawn
// function under the registry's mutex and records the child it started;
// Closed refuses every Start, so no creator begins after the shut-down began.
// A task removes its child with Finished once the child has ended but before
// it is reaped, so a recorded process id always names our child (running or a
// zombie) and never a process that reused the id. Every creator leads a
// process group of its own, whose id is the child's: the signals go to the
// group, and to the child itself when it moved to another group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

namespace KESH
{
class CCreatorChildren
{
public:
    static constexpr std::chrono::milliseconds DefaultGracePeriod{10000};

    explicit CCreatorChildren(std::chrono::milliseconds gracePeriod = DefaultGracePeriod) noexcept
        : m_GracePeriod(gracePeriod)
    {
    }
    CCreatorChildren(const CCreatorChildren&) = delete;
    CCreatorChildren& operator=(const CCreatorChildren&) = delete;

    // Runs spawn (which answers the new child's id, or a value <= 0 when it
    // started nothing) and records the child. Closed: spawn is not run and
    // the answer is false.
    bool Start(const std::function<pid_t()>& spawn);
    // The child has ended (waited for without reaping); forgets it.
    void Finished(pid_t child);

    // Sends SIGTERM to the process group of every recorded child (and to a
    // child that left its group), waits up to the grace period for them to
    // end, then sends SIGKILL in the same way to those left; each signal is
    // traced.
    // Closes the registry first. Answers how many children had to be killed.
    size_t TerminateAll();

    size_t RunningCount() const;
    bool IsClosed() const;
    // Waits until at least count children run (tests); false on time-out.
    bool WaitForRunning(size_t count, std::chrono::milliseconds timeout) const;

private:
    const std::chrono::milliseconds m_GracePeriod;
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;
    std::set<pid_t> m_Children;
    bool m_Closed = false;
};
} // namespace KESH
