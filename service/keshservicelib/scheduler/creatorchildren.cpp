#include "service/keshservicelib/scheduler/creatorchildren.h"

#include "framework/kytrace.h"

#include <csignal>
#include <vector>

namespace KESH
{
namespace
{
constexpr const char* TerminateAllFunction = "KESH::CCreatorChildren::TerminateAll";

// Signals the creator's process group, and the creator itself when it moved
// to another group (it would not be reached otherwise); once only when not.
void SignalCreator(pid_t child, int signal)
{
    ::kill(-child, signal);
    if (::getpgid(child) != child)
        ::kill(child, signal);
}
} // namespace

bool CCreatorChildren::Start(const std::function<pid_t()>& spawn)
{
    // The spawn runs under the mutex, so TerminateAll either sees the child
    // or has closed the registry before it starts.
    std::lock_guard lock(m_Mutex);
    if (m_Closed)
        return false;
    const pid_t child = spawn();
    if (child > 0)
    {
        m_Children.insert(child);
        m_Changed.notify_all();
    }
    return true;
}

void CCreatorChildren::Finished(pid_t child)
{
    std::lock_guard lock(m_Mutex);
    m_Children.erase(child);
    m_Changed.notify_all();
}

size_t CCreatorChildren::TerminateAll()
{
    std::unique_lock lock(m_Mutex);
    m_Closed = true;
    // Signals are sent under the mutex: a recorded child has not been reaped
    // yet (Finished comes first), so its id cannot name another process, nor
    // its process group (of the same id) another group. The whole group is
    // signalled: what the creator started ends with it; a creator that left
    // its group is signalled itself.
    for (const pid_t child : m_Children)
    {
        KY_TRACE(KyTrace::ServiceEngine, 3, "%1 - creator %2 still running, sending SIGTERM",
                 TerminateAllFunction, static_cast<int32_t>(child));
        SignalCreator(child, SIGTERM);
    }
    m_Changed.wait_for(lock, m_GracePeriod, [&] { return m_Children.empty(); });
    size_t killed = 0;
    for (const pid_t child : m_Children)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1 - creator %2 did not end within %3 ms, sending SIGKILL",
                 TerminateAllFunction, static_cast<int32_t>(child),
                 static_cast<uint64_t>(m_GracePeriod.count()));
        SignalCreator(child, SIGKILL);
        ++killed;
    }
    return killed;
}

size_t CCreatorChildren::RunningCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Children.size();
}

bool CCreatorChildren::IsClosed() const
{
    std::lock_guard lock(m_Mutex);
    return m_Closed;
}

bool CCreatorChildren::WaitForRunning(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Children.size() >= count; });
}
} // namespace KESH
