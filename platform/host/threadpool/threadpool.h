// "PIThreadPool": a fixed number of worker threads and a bounded queue of
// tasks waiting to start, higher priorities first and in queueing order
// within one priority.
//
// States, and the one call that moves between them:
//   Created  --Initialize-->  Running  --Deactivate-->  Stopped
//   Created  --Deactivate-->  Stopped
// Initialize needs an activated pool and works once. QueueTask is accepted only
// while Running: it never blocks and never runs the task on the caller's
// thread. A task waits while every worker is busy; at most queueSize tasks
// wait (tasks bound for idle workers do not wait), the next one is refused.
// Deactivate stops accepting, drops the waiting tasks (releasing them
// unexecuted) and waits for the running ones to end. Destroying a pool that
// was not deactivated does the same.
// Calls that tests can refuse: "Activate", "Deactivate", "Initialize",
// "QueueTask" (recorded with the detail "priority <n>").
#pragma once

#include "host/hostsupport.h"

#include <pi/threadpool.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace HostRuntime
{
class HOSTSUPPORT_API CThreadPool final
    : public HostSupport::CHostPluginBase<CThreadPool, PI::IThreadPool, PI::IID_IThreadPool>
{
public:
    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CThreadPool>& Instances();

    KYRESULT Initialize(uint32_t capacity, uint32_t queueSize, bool startThreads) override;
    KYRESULT QueueTask(PI::ITask* task, PI::Priority priority, IKyUnknown* context) override;
    KYRESULT OnDeactivate();

    struct CStats
    {
        uint32_t Workers = 0;        // threads made
        uint32_t Running = 0;        // tasks executing now
        uint32_t Pending = 0;        // tasks waiting to start
        uint32_t MaxConcurrency = 0; // most tasks seen executing at once
        uint32_t Completed = 0;      // tasks whose Execute returned
        uint32_t Dropped = 0;        // waiting tasks released by Deactivate
    };
    CStats Stats() const;
    // Tasks that every pool of the process accepted since it started; the
    // host program tells from it how many tasks a firing queued.
    static uint64_t AcceptedTasks() noexcept;
    // Told on the worker's thread right before a task's Execute (ended
    // false) and right after it returned (ended true), outside the pool's
    // lock; the host program follows its report creators with it. An empty
    // function tells no one.
    using TaskObserver = std::function<void(PI::ITask* task, bool ended)>;
    static void SetTaskObserver(TaskObserver observer);
    // Wait until at least count tasks execute at once / until nothing runs or
    // waits; false when the time-out passes first.
    bool WaitForRunning(uint32_t count, std::chrono::milliseconds timeout) const;
    bool WaitIdle(std::chrono::milliseconds timeout) const;

    CThreadPool() = default;
    ~CThreadPool() override;

private:
    enum class EState
    {
        Created,
        Running,
        Stopped
    };
    // Key of a waiting task: higher priority first, then queueing order.
    using CQueueKey = std::pair<int64_t, uint64_t>;

    void StartWorkersLocked();
    void WorkerLoop();
    void Stop(bool destroying);

    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;
    EState m_State = EState::Created;
    uint32_t m_Capacity = 0;
    uint32_t m_QueueSize = 0;
    std::vector<std::thread> m_Workers;
    std::map<CQueueKey, CKyCompPtr<PI::ITask>> m_Pending;
    uint64_t m_NextSequence = 0;
    CStats m_Stats;
};
} // namespace HostRuntime
