// The store's state lock: a writer has the guarded state to itself, readers
// share it, and a reader that holds the lock gets in again while a writer
// waits, as with the process's default reader-writer lock.
#include "host/objectframework/ofsharedlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace
{
using HostRuntime::ObjectFramework::CSharedLock;
using namespace std::chrono_literals;

// Spins until done answers true or the time-out passes; answers done().
template <class Done> bool WaitUntil(Done&& done, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(SharedLockTest, WritersHaveTheStateToThemselvesAndReadersSeeWholeWrites)
{
    constexpr int kWriters = 2;
    constexpr int kReaders = 4;
    constexpr int kWrites = 3000;
    CSharedLock lock;
    // Written together under the exclusive side; plain memory, so a reader let
    // in during a write sees the halves differ (and the thread sanitizer sees
    // the race).
    uint64_t first = 0;
    uint64_t second = 0;
    std::atomic<int> writing{kWriters};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer)
        threads.emplace_back(
            [&]
            {
                for (int n = 0; n < kWrites; ++n)
                {
                    std::unique_lock exclusive(lock);
                    ++first;
                    ++second;
                }
                --writing;
            });
    for (int reader = 0; reader < kReaders; ++reader)
        threads.emplace_back(
            [&]
            {
                // At least one read after the writers are done.
                bool last = false;
                while (!last)
                {
                    last = writing.load() == 0;
                    std::shared_lock shared(lock);
                    if (first != second)
                        ++torn;
                    ++reads;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0u, torn.load());
    EXPECT_EQ(uint64_t{kWriters} * kWrites, first);
    EXPECT_EQ(first, second);
    EXPECT_GE(reads.load(), uint64_t{kReaders});
}

TEST(SharedLockTest, AReaderGetsInWhileAWriterWaitsAndTheWriterGetsInOnceAllHaveLeft)
{
    CSharedLock lock;
    lock.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer(
        [&]
        {
            std::unique_lock exclusive(lock);
            written = true;
        });
    ASSERT_TRUE(WaitUntil([&] { return lock.WriterWaits(); }));

    // Another reader, and the holding thread itself again, get in although the
    // writer waits.
    std::atomic<bool> second{false};
    std::thread reader(
        [&]
        {
            std::shared_lock shared(lock);
            second = true;
        });
    const bool secondGotIn = WaitUntil([&] { return second.load(); });
    lock.lock_shared();
    lock.unlock_shared();
    EXPECT_TRUE(secondGotIn);
    EXPECT_FALSE(written.load());

    lock.unlock_shared();
    reader.join();
    writer.join();
    EXPECT_TRUE(written.load());
}

// A reader that arrives while a writer holds the lock takes its add back and
// waits; a second writer may meanwhile begin to wait for that very add, and
// must be woken when it is taken back.
TEST(SharedLockTest, AReaderBackingOffFromAHolderLeavesNoWriterWaiting)
{
    CSharedLock lock;
    for (int round = 0; round < 300; ++round)
    {
        std::atomic<int> passed{0};
        lock.lock();
        std::thread late(
            [&]
            {
                std::shared_lock shared(lock);
                ++passed;
            });
        std::thread next(
            [&]
            {
                std::unique_lock exclusive(lock);
                ++passed;
            });
        lock.unlock();
        late.join();
        next.join();
        ASSERT_EQ(2, passed.load());
    }
}
} // namespace
