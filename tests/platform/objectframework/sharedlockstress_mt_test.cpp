// The store's state lock under load: readers that take the shared side again
// while they hold it, writers queued behind each other, readers backing off
// from a holder while the next writer begins to wait. Nobody is ever left
// waiting (a lost wake-up hangs the suite), no reader is inside with a writer
// and no two writers are inside together.
#include "host/objectframework/ofsharedlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace
{
using HostRuntime::ObjectFramework::CSharedLock;

TEST(SharedLockStressTest, NestedReadersAndQueuedWritersAllGetThroughAndNeverMeet)
{
    constexpr int kReaders = 8;
    constexpr int kWriters = 4;
    constexpr int kRounds = 4000;
    CSharedLock lock;
    // Plain memory: written by writers only, so a reader or a second writer
    // inside at the same time is a race the thread sanitizer reports, and a
    // torn pair the test sees.
    uint64_t first = 0;
    uint64_t second = 0;
    std::atomic<int> readersInside{0};
    std::atomic<int> writersInside{0};
    std::atomic<uint64_t> meetings{0};
    std::atomic<uint64_t> torn{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer)
        threads.emplace_back(
            [&]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    std::unique_lock exclusive(lock);
                    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0)
                        ++meetings;
                    ++first;
                    ++second;
                    writersInside.fetch_sub(1);
                }
            });
    for (int reader = 0; reader < kReaders; ++reader)
        threads.emplace_back(
            [&, reader]
            {
                std::mt19937 random(static_cast<unsigned>(reader) + 1u);
                for (int round = 0; round < kRounds; ++round)
                {
                    // One to three levels deep: the deeper ones come while a
                    // writer may be waiting for this very reader.
                    const int depth = 1 + static_cast<int>(random() % 3);
                    for (int level = 0; level < depth; ++level)
                        lock.lock_shared();
                    readersInside.fetch_add(1);
                    if (writersInside.load() != 0)
                        ++meetings;
                    if (first != second)
                        ++torn;
                    readersInside.fetch_sub(1);
                    for (int level = 0; level < depth; ++level)
                        lock.unlock_shared();
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0u, meetings.load());
    EXPECT_EQ(0u, torn.load());
    EXPECT_EQ(uint64_t{kWriters} * kRounds, first);
    EXPECT_EQ(first, second);
}

// Each round: a writer holds; readers arrive and back off; the holder leaves
// while more writers are queued, so the next writer starts to wait for the
// backing-off readers' adds. Every thread must get through every round.
TEST(SharedLockStressTest, ReadersBackingOffFromAHolderWithWritersQueuedLeaveNobodyWaiting)
{
    constexpr int kRounds = 400;
    constexpr int kReaders = 4;
    constexpr int kWriters = 3;
    CSharedLock lock;
    for (int round = 0; round < kRounds; ++round)
    {
        std::atomic<int> passed{0};
        lock.lock();
        std::vector<std::thread> threads;
        for (int reader = 0; reader < kReaders; ++reader)
            threads.emplace_back(
                [&]
                {
                    std::shared_lock shared(lock);
                    ++passed;
                });
        for (int writer = 0; writer < kWriters; ++writer)
            threads.emplace_back(
                [&]
                {
                    std::unique_lock exclusive(lock);
                    ++passed;
                });
        lock.unlock();
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(kReaders + kWriters, passed.load()) << round;
    }
}
} // namespace
