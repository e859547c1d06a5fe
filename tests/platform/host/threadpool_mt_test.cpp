// The thread pool's limits: exactly capacity tasks run, queue size tasks wait,
// the next is refused; nothing runs on the caller's thread; priorities; and
// deactivation with running and waiting tasks.
#include "hostfakes.h"
#include "support/hostfixture.h"

#include "host/threadpool/threadpool.h"

#include "framework/kycompptr.h"
#include <pi/threadpool.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using HostRuntime::CThreadPool;
using HostTest::CFakeTask;
using HostTest::CGate;
using HostTest::kWait;
using PI::Priority;

using Tasks = std::vector<std::unique_ptr<CFakeTask>>;

// Both members hold a reference to the pool, so a test that wants the pool to go away has to let
// go of both.
struct CPool
{
    CKyCompPtr<PI::IThreadPool> Pool;
    CKyCompPtr<CThreadPool> Impl; // the same object, for its test API
};

// An activated pool, initialised when capacity is not 0.
CPool MakePool(uint32_t capacity, uint32_t queueSize, bool startThreads = true)
{
    CPool made;
    CKyCompPtr<IKyUnknown> unknown;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot stand in
    // a function that returns one.
    EXPECT_EQ(0, CreateMainPluginByKey(PI::CN_ThreadPool, unknown.PutOut()));
    EXPECT_EQ(0, unknown.QueryInterface(PI::IID_IThreadPool, made.Pool));
    EXPECT_EQ(0, made.Pool->Activate());
    if (capacity != 0)
    {
        EXPECT_EQ(0, made.Pool->Initialize(capacity, queueSize, startThreads));
    }
    // The interface gives no access to the statistics, so the implementation is looked up among
    // the live pools. Both sides are compared as IThreadPool pointers. Without a match Impl stays
    // null.
    for (CKyCompPtr<CThreadPool>& live : CThreadPool::Instances().Live())
        if (static_cast<PI::IThreadPool*>(live.Get()) == made.Pool.Get())
            made.Impl = live;
    return made;
}

// The tasks refer to the gate and do not own it, so the gate has to outlive their run. The tests
// declare it before the pool for that reason.
Tasks GatedTasks(size_t count, CGate& gate)
{
    Tasks tasks;
    for (size_t i = 0; i < count; ++i)
        tasks.push_back(std::make_unique<CFakeTask>([&gate] { gate.Pass(); }));
    return tasks;
}

class ThreadPoolTest : public KyTest::FreshHostTest
{
};

TEST_F(ThreadPoolTest, RunsExactlyCapacityAndRefusesTheTaskBeyondTheQueue)
{
    constexpr uint32_t kCapacity = 3, kQueueSize = 4;
    for (bool startThreads : {true, false})
    {
        SCOPED_TRACE(startThreads ? "threads made at once" : "threads made with the first task");
        CGate gate;
        CPool pool = MakePool(kCapacity, kQueueSize, startThreads);
        ASSERT_TRUE(pool.Impl);
        // With startThreads the three workers exist before any task; without it there are none
        // until work arrives.
        EXPECT_EQ(startThreads ? kCapacity : 0u, pool.Impl->Stats().Workers);

        // Queued at once, before any worker has picked one up.
        const uint64_t acceptedBefore = CThreadPool::AcceptedTasks();
        Tasks tasks = GatedTasks(kCapacity + kQueueSize, gate);
        // The limit covers running and waiting tasks together: 3 + 4 = 7 are accepted even if no
        // worker has taken one yet, and the eighth is refused. A limit on the waiting tasks alone
        // would make this loop depend on how fast the workers start.
        for (auto& task : tasks)
            ASSERT_EQ(0, pool.Pool->QueueTask(task.get(), Priority::NormalPriority, nullptr));
        CFakeTask refused;
        EXPECT_EQ(KY_R_ACCESS_DENIED, pool.Pool->QueueTask(&refused, Priority::NormalPriority, nullptr));
        // A refused task must not keep a reference from the pool, since its owner may destroy it
        // right away.
        EXPECT_EQ(0u, refused.References());
        // The process-wide count takes the accepted tasks only.
        EXPECT_EQ(acceptedBefore + kCapacity + kQueueSize, CThreadPool::AcceptedTasks());

        // Once three tasks stand at the closed gate nothing can move, so the exact numbers checked
        // next cannot change under the test.
        ASSERT_TRUE(pool.Impl->WaitForRunning(kCapacity, kWait));
        CThreadPool::CStats stats = pool.Impl->Stats();
        EXPECT_EQ(kCapacity, stats.Running);
        EXPECT_EQ(kQueueSize, stats.Pending);
        EXPECT_EQ(kCapacity, stats.Workers);
        // A high priority changes the order of the waiting tasks but does not get a task past the
        // limit.
        EXPECT_EQ(KY_R_ACCESS_DENIED, pool.Pool->QueueTask(&refused, Priority::HighestPriority, nullptr));

        gate.Open();
        ASSERT_TRUE(pool.Impl->WaitIdle(kWait));
        stats = pool.Impl->Stats();
        // The four waiting tasks ran after the gate opened, on the same three workers, so the peak
        // stays at 3 while 7 tasks complete.
        EXPECT_EQ(kCapacity, stats.MaxConcurrency);
        EXPECT_EQ(kCapacity + kQueueSize, stats.Completed);
        for (auto& task : tasks)
        {
            EXPECT_EQ(1, task->Calls()); // once each
            EXPECT_NE(std::this_thread::get_id(), task->Thread());
            EXPECT_EQ(0u, task->References()); // dropped after running
        }
        EXPECT_EQ(0, refused.Calls());
        EXPECT_EQ(0, pool.Pool->Deactivate());
    }
}

TEST_F(ThreadPoolTest, HigherPrioritiesStartFirstInQueueingOrder)
{
    CGate gate;
    // With a single worker the order in which tasks start is also the order in which they write
    // their ids.
    CPool pool = MakePool(1, 10);
    std::mutex mutex;
    std::vector<int> order;
    CFakeTask blocker([&] { gate.Pass(); });
    ASSERT_EQ(0, pool.Pool->QueueTask(&blocker, Priority::NormalPriority, nullptr));
    // The blocker has to hold the worker before anything else is queued. Otherwise a task of
    // higher priority could start ahead of it, and the order would depend on timing.
    ASSERT_TRUE(pool.Impl->WaitForRunning(1, kWait));

    // The ids follow the order of queueing. The highest priority gives 2 and 5, the normal one 1
    // and 4, the lowest 3, hence 2, 5, 1, 4, 3.
    const std::pair<int, Priority> queued[] = {
        {1, Priority::NormalPriority}, {2, Priority::HighestPriority}, {3, Priority::LowestPriority},
        {4, Priority::NormalPriority}, {5, Priority::HighestPriority},
    };
    Tasks tasks;
    for (const auto& [id, priority] : queued)
    {
        // A C++17 lambda cannot capture a structured binding by name, so id is copied in through
        // an initialiser.
        tasks.push_back(std::make_unique<CFakeTask>(
            [&, id = id]
            {
                std::lock_guard lock(mutex);
                order.push_back(id);
            }));
        ASSERT_EQ(0, pool.Pool->QueueTask(tasks.back().get(), priority, nullptr));
    }
    gate.Open();
    ASSERT_TRUE(pool.Impl->WaitIdle(kWait));
    std::lock_guard lock(mutex);
    EXPECT_EQ((std::vector<int>{2, 5, 1, 4, 3}), order);
}

TEST_F(ThreadPoolTest, DeactivationDropsWaitingTasksAndWaitsForRunningOnes)
{
    CGate gate;
    CPool pool = MakePool(2, 5);
    Tasks running = GatedTasks(2, gate);
    for (auto& task : running)
        ASSERT_EQ(0, pool.Pool->QueueTask(task.get(), Priority::NormalPriority, nullptr));
    // Both workers are taken from here on, so the three tasks queued next can only wait.
    ASSERT_TRUE(pool.Impl->WaitForRunning(2, kWait));
    Tasks waiting = GatedTasks(3, gate);
    for (auto& task : waiting)
        ASSERT_EQ(0, pool.Pool->QueueTask(task.get(), Priority::NormalPriority, nullptr));

    std::atomic<bool> deactivated{false};
    std::atomic<bool> allEndedFirst{false};
    // Deactivate() does not return while tasks are running, and they wait for a gate that this
    // test opens later. The call therefore needs a thread of its own.
    std::thread deactivating(
        [&]
        {
            EXPECT_EQ(0, pool.Pool->Deactivate());
            // Read right after Deactivate() returns: two completed and none running shows that it
            // waited for both tasks.
            const CThreadPool::CStats stats = pool.Impl->Stats();
            allEndedFirst = stats.Completed == 2 && stats.Running == 0;
            deactivated = true;
        });
    // The waiting tasks are released unexecuted while the running ones still
    // hold the workers; only then may they end.
    auto released = [&]
    {
        for (auto& task : waiting)
            if (task->References() != 0)
                return false;
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The reference count has no wait of its own, so it is polled, with kWait as the bound.
    while (!released() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(released());
    EXPECT_EQ(3u, pool.Impl->Stats().Dropped);
    // The gate is still closed, so the two running tasks must still be holding Deactivate() back.
    EXPECT_FALSE(deactivated.load());

    gate.Open();
    deactivating.join();
    EXPECT_TRUE(allEndedFirst.load());
    for (auto& task : waiting)
        EXPECT_EQ(0, task->Calls());
    for (auto& task : running)
        EXPECT_EQ(0u, task->References());

    CFakeTask late;
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, pool.Pool->QueueTask(&late, Priority::NormalPriority, nullptr));
    EXPECT_EQ(0u, late.References());
}

TEST_F(ThreadPoolTest, RefusesWorkUntilInitialisedAndInitialisesOnce)
{
    // Declared outside the blocks, so that its references can be checked after both pools are
    // gone.
    CFakeTask task;
    {
        CPool pool = MakePool(0, 0);
        EXPECT_EQ(KY_R_NO_INIT, pool.Pool->QueueTask(&task, Priority::NormalPriority, nullptr));
        // Neither limit may be 0. A refused attempt does not use up the one initialisation, as the
        // valid call after these two shows.
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, pool.Pool->Initialize(0, 20, true));
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, pool.Pool->Initialize(5, 0, true));
        EXPECT_EQ(0, pool.Pool->Initialize(5, 20, true));
        EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, pool.Pool->Initialize(5, 20, true));
        EXPECT_EQ(KY_R_INVALID_POINTER, pool.Pool->QueueTask(nullptr, Priority::NormalPriority, nullptr));
        // Still five: the second Initialize() was refused and added no workers.
        EXPECT_EQ(5u, pool.Impl->Stats().Workers);
    }
    {
        // Not activated.
        CKyCompPtr<IKyUnknown> unknown;
        CKyCompPtr<PI::IThreadPool> pool;
        ASSERT_EQ(0, CreateMainPluginByKey(PI::CN_ThreadPool, unknown.PutOut()));
        ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IThreadPool, pool));
        EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, pool->Initialize(5, 20, true));
    }
    EXPECT_EQ(0u, task.References());
    // Neither pool was deactivated, so this also shows that releasing an initialised pool is
    // enough to end it.
    EXPECT_EQ(0u, CThreadPool::Control().Lifecycle().Live());
}

TEST_F(ThreadPoolTest, APoolReleasedWithWorkPendingDropsItAndEndsItsThreads)
{
    CGate gate;
    // The tasks are declared outside the pool's block because their counts are read after the pool
    // is gone.
    Tasks tasks = GatedTasks(4, gate);
    {
        CPool pool = MakePool(1, 5);
        for (auto& task : tasks)
            ASSERT_EQ(0, pool.Pool->QueueTask(task.get(), Priority::NormalPriority, nullptr));
        ASSERT_TRUE(pool.Impl->WaitForRunning(1, kWait));
        gate.Open(); // the running task may end while the pool goes away
    }
    // Checked without a wait: when the last reference is dropped from outside the pool's threads,
    // the pool has to be gone by the time the release returns.
    EXPECT_EQ(0u, CThreadPool::Control().Lifecycle().Live());
    int executed = 0;
    for (auto& task : tasks)
    {
        executed += task->Calls();
        EXPECT_EQ(0u, task->References());
    }
    // One task was surely running. How many of the other three the worker still took between the
    // opening of the gate and the release depends on timing, so any total from 1 to 4 is right.
    EXPECT_GE(executed, 1);
}

TEST_F(ThreadPoolTest, ATaskMayDeactivateItsOwnPool)
{
    CPool pool = MakePool(2, 5);
    // A plain pointer, so the task adds no reference that would keep the pool alive.
    PI::IThreadPool* const raw = pool.Pool.Get();
    KYRESULT result = 1;
    HostTest::CCallCounter deactivated;
    CFakeTask task(
        [&]
        {
            result = raw->Deactivate();
            // Counted after result is written. The counter's mutex makes that write visible to the
            // test thread once WaitFor() returns, so result needs no lock of its own.
            deactivated.Count();
        });
    ASSERT_EQ(0, pool.Pool->QueueTask(&task, Priority::NormalPriority, nullptr));
    ASSERT_TRUE(deactivated.WaitFor(1));
    EXPECT_EQ(0, result);
    // The other worker has been joined; the one that ran the task keeps the
    // pool until it has left its loop, so the last reference may go now.
    pool.Impl = nullptr;
    pool.Pool = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Unlike in the test before, the end has to be waited for: the worker that ran the task may
    // hold the last reference, and the pool then ends on that thread, some time after the release
    // here.
    while (CThreadPool::Control().Lifecycle().Live() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(0u, CThreadPool::Control().Lifecycle().Live());
    EXPECT_EQ(0u, task.References());
}
} // namespace
