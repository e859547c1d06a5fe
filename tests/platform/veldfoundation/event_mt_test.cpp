// An event set on another thread wakes a thread that is already waiting.
#include "kycore/kyresult.h"
#include <veld/veldfoundation.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
// Spins (without sleeping) until the count is reached or the time is up.
bool AwaitWaiters(uint32_t count, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (VeldTesting::WaitingEventCount() < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(EventThreadsTest, SetWakesEveryWaitingThreadOfAManualEvent)
{
    VELDEVENT event = VELDCreateEvent(1, 0, nullptr);
    ASSERT_NE(nullptr, event);
    KYRESULT first = 1, second = 1;
    std::thread a([&] { first = VELDWaitForSingleEvent(event, VELD_INFINITE); });
    std::thread b([&] { second = VELDWaitForSingleEvent(event, 60000); });
    ASSERT_TRUE(AwaitWaiters(2, std::chrono::seconds(30)));

    EXPECT_EQ(0, VELDSetEvent(event));
    a.join();
    b.join();
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
    VELDDestroyEvent(event);
}

TEST(EventThreadsTest, AWaiterMayDestroyTheEventAsSoonAsItWakes)
{
    // The pattern of a reply: the waiting thread owns the event and destroys
    // it right after the wait; the setter must be done with it by then.
    for (int round = 0; round < 200; ++round)
    {
        VELDEVENT event = VELDCreateEvent(0, 0, nullptr);
        ASSERT_NE(nullptr, event);
        std::thread setter([event] { VELDSetEvent(event); });
        EXPECT_EQ(0, VELDWaitForSingleEvent(event, VELD_INFINITE));
        VELDDestroyEvent(event);
        setter.join();
    }
}
} // namespace
