// The core library used from several threads at once.
#include "kycore_test_util.h"

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using CoreThreadsTest = KyCoreTest;

constexpr int kThreads = 8;

TEST_F(CoreThreadsTest, ConcurrentlyGeneratedUuidsAreDistinctVersion4Ids)
{
    constexpr int kPerThread = 2000;
    // The outer vector gets its full size before any thread starts, so it never reallocates while
    // they run. Each thread fills only made[t], which is why no lock is needed; t is captured by
    // value because the loop goes on changing it.
    std::vector<std::vector<KYUUID>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&made, t]
            {
                made[t].reserve(kPerThread);
                for (int i = 0; i < kPerThread; ++i)
                {
                    KYUUID* id = KyGenerateUUID();
                    // A failed generation is skipped here and shows up after the join, where the
                    // size check finds fewer than kPerThread ids.
                    if (!id)
                        continue;
                    made[t].push_back(*id);
                    KyDestroyUUID(id);
                }
            });
    for (std::thread& t : threads)
        t.join();

    std::set<std::string> distinct;
    for (const auto& ids : made)
    {
        ASSERT_EQ(static_cast<size_t>(kPerThread), ids.size());
        for (const KYUUID& id : ids)
        {
            // The top four bits of Data3 hold the version and the top two bits of Data4[0] the
            // variant: 0x49C3 & 0xF000 gives 0x4000, and 0x86 & 0xC0 gives 0x80.
            EXPECT_EQ(0x4000, id.Data3 & 0xF000);
            EXPECT_EQ(0x80, id.Data4[0] & 0xC0);
            // The raw bytes serve as the set key. Passing the length keeps zero bytes inside an id
            // from cutting the key short.
            distinct.insert(std::string(reinterpret_cast<const char*>(&id), sizeof id));
        }
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), distinct.size());
}

TEST_F(CoreThreadsTest, CriticalSectionExcludesOtherThreads)
{
    constexpr int kRounds = 20000;
    KYCRITICAL_SECTION section{};
    KyInitializeCriticalSection(&section);
    // Plain integers: only the section keeps the updates from being lost, and
    // inside it nobody else may be between the two writes.
    long counter = 0;
    long shadow = 0;
    // Written only inside the section and read after the joins, so a plain bool is enough.
    bool torn = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    KyEnterCriticalSection(&section);
                    if (counter != shadow)
                        torn = true;
                    ++counter;
                    ++shadow;
                    KyLeaveCriticalSection(&section);
                }
            });
    for (std::thread& t : threads)
        t.join();
    // Every thread has been joined by now, so none can still hold or wait for the section when it
    // is deleted.
    KyDeleteCriticalSection(&section);
    EXPECT_EQ(nullptr, section.Impl);
    // 8 threads times 20000 rounds make 160000; one lost increment would leave less.
    EXPECT_EQ(static_cast<long>(kThreads) * kRounds, counter);
    EXPECT_FALSE(torn);
}

TEST_F(CoreThreadsTest, HandlesAreCountedAndTrackedAcrossThreads)
{
    KyTestSetHandleTracking(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            []
            {
                for (int i = 0; i < 500; ++i)
                {
                    KYVARIANT v;
                    KyVariantInit(&v);
                    v.vt = KY_VT_STR;
                    v.strVal = KyCreateString(L"1234");
                    // Source and destination are the same variant, so the text handle is replaced
                    // by an integer, and the next call makes a new text from that integer.
                    KyVariantChangeType(&v, &v, 0, KY_VT_UINT32);
                    KyVariantChangeType(&v, &v, 0, KY_VT_STR);
                    KYVARIANT copy;
                    KyVariantInit(&copy);
                    KyVariantCopy(&copy, &v);
                    KyVariantClear(&copy);
                    KyVariantClear(&v);
                }
            });
    for (std::thread& t : threads)
        t.join();
    KyTestSetHandleTracking(false);
}

} // namespace
