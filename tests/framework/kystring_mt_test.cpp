#include "framework/kystring.h"

#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace
{
// Copies of one string are made and dropped on many threads at once, and the
// last one is dropped on a thread other than the one that made the block: the
// count must stay exact and the text must be destroyed exactly once, after its
// last reader.
TEST(KyStringThreads, CopiesOfOneBlockOnManyThreads)
{
    const KyLiveHandleCheck handles;
    constexpr int threadCount = 8;
    constexpr int copiesPerThread = 20000;
    std::atomic<int> wrongTexts{0};
    {
        std::latch start(threadCount + 1);
        std::vector<std::thread> threads;
        {
            CKyString original(L"shared across threads");
            for (int t = 0; t < threadCount; ++t)
                threads.emplace_back(
                    [&start, &wrongTexts, mine = CKyString(original)]() mutable
                    {
                        start.arrive_and_wait();
                        for (int i = 0; i < copiesPerThread; ++i)
                        {
                            const CKyString copy(mine);
                            if (copy.c_str()[0] != L's')
                                wrongTexts.fetch_add(1);
                        }
                        mine.Clear();
                    });
            EXPECT_EQ(original.Data()->Count(), static_cast<uint32_t>(threadCount + 1));
            start.arrive_and_wait();
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    EXPECT_EQ(wrongTexts.load(), 0);
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}
} // namespace
