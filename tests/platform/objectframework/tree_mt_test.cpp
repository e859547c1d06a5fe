// The tree under concurrent commits: whatever the interleaving of transactions
// that move objects around, every object stays below the runtime.
#include "offixture.h"

#include <atomic>
#include <barrier>
#include <random>
#include <thread>

namespace OfTest
{
namespace
{
class ObjectFrameworkTreeTest : public ObjectFrameworkTest
{
};

TEST_F(ObjectFrameworkTreeTest, ConcurrentMovesKeepEveryObjectBelowTheRoot)
{
    constexpr uint32_t kItems = 6;
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    SeedTemplates(kItems);
    if (HasFatalFailure())
        return;

    // In each round every thread opens a transaction and moves one item below
    // another one (or back below the runtime); once all have moved, all commit
    // at once. A move that its own view refuses is rolled back, a commit that
    // others made impossible fails; both are fine here.
    std::atomic<int> committed{0};
    std::barrier<> moved(kThreads);
    auto mover = [&](unsigned seedValue)
    {
        std::mt19937 random(seedValue);
        std::uniform_int_distribution<uint32_t> pick(0, kItems);
        for (int round = 0; round < kRounds; ++round)
        {
            const uint32_t item = pick(random) % kItems;
            const uint32_t below = pick(random);
            CKyCompPtr<PI::ITransaction> transaction = Begin();
            CKyCompPtr<PI::ITransactionObject> object = Get(transaction, Id(100 + item));
            CKyCompPtr<PI::ITransactionObject> parent =
                Get(transaction, below == kItems ? kRuntime : Id(100 + below));
            CKyCompPtr<PI::ILinkCollection> links = Links(object, kParent);
            const bool accepted = links->Clear() == 0 && links->Add(parent) == 0;
            moved.arrive_and_wait();
            if (!accepted)
                EXPECT_EQ(0, Rollback(transaction));
            else if (Commit(transaction) == 0)
                ++committed;
        }
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread)
        threads.emplace_back(mover, 7u + static_cast<unsigned>(thread));
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GT(committed.load(), 0);

    CKyCompPtr<PI::IObject> runtime = Committed(kRuntime);
    for (uint32_t item = 0; item < kItems; ++item)
    {
        SCOPED_TRACE(item);
        CKyCompPtr<PI::IObject> above = Committed(Id(100 + item));
        ASSERT_TRUE(above);
        uint32_t steps = 0;
        while (above && above.Get() != runtime.Get() && steps++ <= kItems)
        {
            CKyCompPtr<PI::IObject> parent;
            above->GetParent(parent.PutOut());
            above = parent;
        }
        EXPECT_EQ(runtime.Get(), above.Get()) << "the object no longer reaches the runtime";
    }
}
} // namespace
} // namespace OfTest
