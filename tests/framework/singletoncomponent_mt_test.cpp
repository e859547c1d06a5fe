#include "framework/singletoncomponent.h"

#include "support/tracecapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace
{
// Hooks that notice when they overlap or run out of turn: a start-up must follow
// a shut-down (or nothing), and a shut-down a start-up.
class CAlternatingSingleton : public PI::CSingletonComponent
{
public:
    std::atomic<int> FirstRuns{0};
    std::atomic<int> LastRuns{0};
    std::atomic<int> Overlaps{0};
    std::atomic<int> OutOfTurn{0};

protected:
    KYRESULT OnFirstActivation() override
    {
        Enter();
        if (m_Started)
            OutOfTurn.fetch_add(1);
        m_Started = true;
        FirstRuns.fetch_add(1);
        Leave();
        return KY_R_OK;
    }
    KYRESULT OnLastDeactivation() override
    {
        Enter();
        if (!m_Started)
            OutOfTurn.fetch_add(1);
        m_Started = false;
        LastRuns.fetch_add(1);
        Leave();
        return KY_R_OK;
    }

private:
    void Enter()
    {
        if (m_InHook.fetch_add(1) != 0)
            Overlaps.fetch_add(1);
        // Widens the window in which an unserialised caller would slip in.
        std::this_thread::yield();
    }
    void Leave() { m_InHook.fetch_sub(1); }

    std::atomic<int> m_InHook{0};
    bool m_Started = false; // only touched by the hooks, under the component's lock
};

// Host threads activate and deactivate one component at once, each keeping its
// calls balanced. The hooks never overlap and alternate, the count never goes
// below 0 (no "already deactivated" line), and at the end the component is
// inactive with both hooks run equally often.
TEST(SingletonComponentThreads, ConcurrentActivationsAreCountedUnderOneLock)
{
    TraceCapture trace;
    trace.SetLevel("PI", "Basics", 2);
    auto* component = new CAlternatingSingleton();
    component->AddRef();

    constexpr int threadCount = 8;
    constexpr int rounds = 2000;
    std::atomic<int> failedCalls{0};
    std::latch start(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&]
            {
                start.arrive_and_wait();
                for (int i = 0; i < rounds; ++i)
                {
                    if (component->Activate() != KY_R_OK)
                        failedCalls.fetch_add(1);
                    if (component->Deactivate() != KY_R_OK)
                        failedCalls.fetch_add(1);
                }
            });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failedCalls.load(), 0);
    EXPECT_EQ(component->Overlaps.load(), 0);
    EXPECT_EQ(component->OutOfTurn.load(), 0);
    EXPECT_GE(component->FirstRuns.load(), 1);
    EXPECT_EQ(component->FirstRuns.load(), component->LastRuns.load());
    EXPECT_EQ(component->GetActivationCount(), 0u);
    EXPECT_FALSE(component->IsActive());
    EXPECT_EQ(trace.Count(), 0u) << trace.Dump();
    EXPECT_EQ(component->Release(), 0u);
}
} // namespace
