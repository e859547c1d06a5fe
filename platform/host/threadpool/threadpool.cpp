/*
 * Runs queued tasks on worker threads that share one mutex and one condition variable, m_Changed,
 * which signals new work, stopping and the progress that the waiting functions look at. QueueTask
 * puts a task into an ordered map; WorkerLoop takes the first entry, runs it with the lock
 * released and then books the result. Stop swaps the waiting tasks and the threads out under the
 * lock, then releases and joins them without it. A worker that stops its own pool is detached
 * instead and finishes by way of two thread-local flags.
 */
#include "threadpool.h"

#include "host/hostplugin.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace HostRuntime
{
namespace
{
void ResetThreadPool()
{
    CThreadPool::Control().Reset();
    CThreadPool::SetTaskObserver({});
}

const HostPluginRegistrar s_Registrar(PI::CN_ThreadPool, &CThreadPool::Create, &ResetThreadPool);

// A worker that stops or destroys its own pool from inside a task cannot wait
// for itself; these tell the worker what happened once the task returns.
thread_local bool t_PoolDestroyed = false; // the pool is gone: touch nothing
thread_local bool t_HoldsPool = false;     // the worker holds a reference to drop at its end

std::atomic<uint64_t> s_AcceptedTasks{0};

struct CTaskObserverSlot
{
    std::mutex Mutex;
    std::shared_ptr<const CThreadPool::TaskObserver> Observer;
};

CTaskObserverSlot& TaskObserverSlot()
{
    // Never deleted, so a worker still running while the process exits finds the slot.
    static CTaskObserverSlot* slot = new CTaskObserverSlot();
    return *slot;
}

std::shared_ptr<const CThreadPool::TaskObserver> CurrentTaskObserver()
{
    CTaskObserverSlot& slot = TaskObserverSlot();
    std::lock_guard lock(slot.Mutex);
    // The shared copy keeps an observer alive through its call even when SetTaskObserver replaces
    // it meanwhile.
    return slot.Observer;
}

void Tell(const std::shared_ptr<const CThreadPool::TaskObserver>& observer, PI::ITask* task, bool ended)
{
    if (!observer)
        return;
    try
    {
        (*observer)(task, ended);
    }
    catch (...)
    {
        // An observer's failure is no failure of the task.
    }
}
} // namespace

void CThreadPool::SetTaskObserver(TaskObserver observer)
{
    auto held = observer ? std::make_shared<const TaskObserver>(std::move(observer)) : nullptr;
    CTaskObserverSlot& slot = TaskObserverSlot();
    std::lock_guard lock(slot.Mutex);
    slot.Observer = std::move(held);
}

uint64_t CThreadPool::AcceptedTasks() noexcept
{
    return s_AcceptedTasks.load();
}

HostSupport::CPluginControl& CThreadPool::Control()
{
    static HostSupport::CPluginControl control("PIThreadPool");
    return control;
}

HostSupport::CHostInstanceList<CThreadPool>& CThreadPool::Instances()
{
    static HostSupport::CHostInstanceList<CThreadPool> instances;
    return instances;
}

CThreadPool::~CThreadPool()
{
    Stop(true);
}

KYRESULT CThreadPool::Initialize(uint32_t capacity, uint32_t queueSize, bool startThreads)
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc = Control().Enter("Initialize");
            if (rc < 0)
                return rc;
            if (capacity == 0 || queueSize == 0)
                return KY_R_INVALID_ARGUMENTS;
            std::lock_guard lock(m_Mutex);
            if (m_State != EState::Created || !IsActive())
                return KY_R_INVALID_OBJECT_STATE;
            m_Capacity = capacity;
            m_QueueSize = queueSize;
            m_State = EState::Running;
            Control().Lifecycle().Initialisations++;
            if (startThreads)
                StartWorkersLocked();
            return KYRESULT{0};
        });
}

KYRESULT CThreadPool::QueueTask(PI::ITask* task, PI::Priority priority, IKyUnknown* /*context*/)
{
    return HostSupport::Guarded(
        [&]
        {
            const KYRESULT rc =
                Control().Enter("QueueTask", "priority " + std::to_string(static_cast<int32_t>(priority)));
            if (rc < 0)
                return rc;
            if (!task)
                return KY_R_INVALID_POINTER;
            // The reference is taken before the lock and given back after it, so
            // the task's own code never runs under the pool's lock.
            CKyCompPtr<PI::ITask> held(task);
            std::unique_lock lock(m_Mutex);
            if (m_State == EState::Created)
                return KY_R_NO_INIT;
            if (m_State == EState::Stopped)
                return KY_R_INVALID_OBJECT_STATE;
            // The limit grows by the idle workers: with capacity 2, queue size 3 and one task
            // running, 4 tasks may be pending, and with both workers busy 3. The test before the
            // subtraction keeps the unsigned result from wrapping.
            const uint32_t idleWorkers = m_Capacity > m_Stats.Running ? m_Capacity - m_Stats.Running : 0;
            if (m_Pending.size() >= size_t{m_QueueSize} + idleWorkers)
            {
                lock.unlock();
                return KY_R_ACCESS_DENIED;
            }
            // The map sorts ascending, so the priority is negated: priorities 2 and -1 become -2
            // and 1, and 2 goes first. Widening before negating keeps the lowest 32-bit value
            // representable. The rising sequence number keeps keys distinct.
            m_Pending.emplace(CQueueKey{-static_cast<int64_t>(priority), m_NextSequence++}, std::move(held));
            m_Stats.Pending = static_cast<uint32_t>(m_Pending.size());
            // Covers Initialize with startThreads false: the threads are then made at the first
            // accepted task.
            if (m_Workers.empty())
                StartWorkersLocked();
            s_AcceptedTasks.fetch_add(1);
            m_Changed.notify_all();
            return KYRESULT{0};
        });
}

KYRESULT CThreadPool::OnDeactivate()
{
    Stop(false);
    return 0;
}

void CThreadPool::StartWorkersLocked()
{
    // The caller holds m_Mutex, so a new thread waits at the top of WorkerLoop until the caller
    // lets go.
    while (m_Workers.size() < m_Capacity)
    {
        m_Workers.emplace_back([this] { WorkerLoop(); });
        m_Stats.Workers = static_cast<uint32_t>(m_Workers.size());
    }
}

void CThreadPool::WorkerLoop()
{
    std::unique_lock lock(m_Mutex);
    for (;;)
    {
        m_Changed.wait(lock, [&] { return m_State == EState::Stopped || !m_Pending.empty(); });
        if (m_State == EState::Stopped)
            break;
        auto first = m_Pending.begin();
        CKyCompPtr<PI::ITask> task = std::move(first->second);
        m_Pending.erase(first);
        m_Stats.Pending = static_cast<uint32_t>(m_Pending.size());
        // Counted under the same lock that removed the task, so WaitIdle cannot find it neither
        // pending nor running.
        m_Stats.Running++;
        m_Stats.MaxConcurrency = std::max(m_Stats.MaxConcurrency, m_Stats.Running);
        m_Changed.notify_all();
        lock.unlock();

        const auto observer = CurrentTaskObserver();
        Tell(observer, task.Get(), false);
        try
        {
            task->Execute();
        }
        catch (...)
        {
            // A task that throws has ended; the worker serves the next one.
        }
        Tell(observer, task.Get(), true);
        // Released without the lock, because this can run the task's own code, and before Running
        // goes down, so WaitIdle returns true only after the worker has let go of the task.
        task = nullptr;
        // No member may be used from here on. The unique_lock does not own the mutex now, so its
        // destructor leaves it alone.
        if (t_PoolDestroyed)
            return;

        lock.lock();
        m_Stats.Running--;
        m_Stats.Completed++;
        m_Changed.notify_all();
    }
    lock.unlock();
    if (t_HoldsPool)
    {
        t_HoldsPool = false;
        // Must be the last step, as it may destroy the pool. The destructor's Stop then finds
        // m_Workers already emptied and joins nothing.
        Release();
    }
}

// May run twice, from OnDeactivate and again from the destructor: the second run finds both
// containers empty and only sets the state again.
void CThreadPool::Stop(bool destroying)
{
    std::map<CQueueKey, CKyCompPtr<PI::ITask>> dropped;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_Mutex);
        m_State = EState::Stopped;
        m_Stats.Dropped += static_cast<uint32_t>(m_Pending.size());
        dropped.swap(m_Pending);
        m_Stats.Pending = 0;
        workers.swap(m_Workers);
        m_Changed.notify_all();
    }
    // Released outside the lock: a task's release runs the module's code.
    dropped.clear();
    for (std::thread& worker : workers)
    {
        // A thread cannot join itself, so a worker that got here from inside its task is detached.
        if (worker.get_id() != std::this_thread::get_id())
        {
            worker.join();
            continue;
        }
        worker.detach();
        if (destroying)
            t_PoolDestroyed = true;
        else
        {
            // Keeps the pool alive until this worker has left its loop.
            AddRef();
            t_HoldsPool = true;
        }
    }
}

CThreadPool::CStats CThreadPool::Stats() const
{
    std::lock_guard lock(m_Mutex);
    return m_Stats;
}

bool CThreadPool::WaitForRunning(uint32_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Stats.Running >= count; });
}

bool CThreadPool::WaitIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Stats.Running == 0 && m_Pending.empty(); });
}
} // namespace HostRuntime
