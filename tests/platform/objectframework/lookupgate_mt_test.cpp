// Lookups by global id from many short-lived threads, into two stores at once,
// while each store's writer creates, deletes and grows, with ids that share
// their whole hash, and while the stores close under the readers: every reader
// finds what stays, never an object under another id, and what it holds
// outlives the deletion and the closing.
#include "offixture.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

namespace OfTest
{
namespace
{

constexpr const KYCHAR* kSecond = L"StorageManager_Reporting_Second";

// Ids whose hash is the same whatever n: only the compare on the object tells
// them apart.
CKyUUID SameHashId(uint32_t n)
{
    const uint64_t halves[2] = {(uint64_t{n} * 0x9E3779B97F4A7C15ull) ^ 0x5A5A5A5A5A5A5A5Aull, n};
    CKyUUID id;
    std::memcpy(&id, halves, sizeof(halves));
    return id;
}

// Readers linger inside the section, so writers find them there.
class ObjectFrameworkLookupGateTest : public TLingeringLookupTest<5>
{
protected:
    // One transaction on the manager's store, filled by fill, committed.
    template <class Fill> KYRESULT Transact(PI::ITransactionManager* manager, Fill&& fill)
    {
        CTransactionReply begun;
        if (manager->BeginTransaction(&begun) < 0 || !begun.WaitFor(1) || begun.Result < 0)
            return KY_R_FAIL;
        CKyCompPtr<PI::ITransaction> transaction = begun.Transaction;
        begun.Transaction = nullptr;
        fill(transaction.Get());
        CTransactionReply committed;
        const KYRESULT rc = manager->CommitTransaction(transaction, &committed);
        if (rc < 0)
            return rc;
        EXPECT_TRUE(committed.WaitFor(1));
        committed.Transaction = nullptr;
        return committed.Result;
    }
};

TEST_F(ObjectFrameworkLookupGateTest, ShortLivedReadersOfTwoStoresWhileBothGrowDeleteAndClose)
{
    constexpr uint32_t kStable = 6;
    constexpr int kRounds = 60;
    constexpr uint32_t kBatch = 12; // created and deleted again, half of them sharing one hash
    constexpr uint32_t kKept = 5;   // created for good: the index grows
    constexpr int kLanes = 4;       // each lane runs reader threads one after another
    constexpr int kLookupsPerThread = 40;

    CKyCompPtr<PI::ITransactionManager> second;
    ASSERT_EQ(0, Testing::OpenTransactionManager(kSecond, second.PutOut()));
    PI::ITransactionManager* managers[2] = {m_Manager.Get(), second.Get()};
    const KYCHAR* instances[2] = {kInstance, kSecond};
    for (const KYCHAR* instance : instances)
    {
        std::vector<Testing::CSeedObject> seed(1);
        seed[0].TypeName = L"Runtime";
        seed[0].GlobalId = kRuntime;
        for (uint32_t n = 0; n < kStable; ++n)
        {
            Testing::CSeedObject object;
            object.TypeName = L"Template";
            // Stable ones share the batches' hash too, so a batch's removal
            // shifts them.
            object.GlobalId = n % 2 == 0 ? Id(100 + n) : SameHashId(100 + n);
            object.Parent = kRuntime;
            seed.push_back(object);
        }
        ASSERT_EQ(0, Testing::Seed(instance, seed));
    }
    auto stableId = [](uint32_t n) { return n % 2 == 0 ? Id(100 + n) : SameHashId(100 + n); };
    auto batchId = [](int store, int round, uint32_t n)
    {
        const uint32_t key =
            1000u * static_cast<uint32_t>(store + 1) + static_cast<uint32_t>(round % 2) * kBatch + n;
        return n % 2 == 0 ? Id(key) : SameHashId(key);
    };
    auto keptId = [](int store, int round, uint32_t n)
    { return Id(100000u * static_cast<uint32_t>(store + 1) + static_cast<uint32_t>(round) * kKept + n); };

    CKyCompPtr<PI::IObjectModel> models[2];
    for (int store = 0; store < 2; ++store)
        ASSERT_EQ(0, managers[store]->GetModel(models[store].PutOut()));

    std::atomic<int> writing{2};
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
    std::atomic<int> failedCommits{0};
    std::atomic<uint64_t> missedStable{0};
    std::atomic<uint64_t> wrongId{0};
    std::atomic<uint64_t> lookups{0};
    std::vector<std::thread> threads;
    for (int store = 0; store < 2; ++store)
        threads.emplace_back(
            [&, store]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    const KYRESULT rc =
                        Transact(managers[store],
                                 [&](PI::ITransaction* transaction)
                                 {
                                     CKyCompPtr<PI::ITransactionObject> runtime = Get(transaction, kRuntime);
                                     for (uint32_t n = 0; n < kBatch; ++n)
                                         Create(transaction, L"Template", batchId(store, round, n), runtime);
                                     for (uint32_t n = 0; n < kKept; ++n)
                                         Create(transaction, L"Template", keptId(store, round, n), runtime);
                                     for (uint32_t n = 0; round > 0 && n < kBatch; ++n)
                                         EXPECT_EQ(0, transaction->Delete(
                                                          Get(transaction, batchId(store, round - 1, n))));
                                 });
                    if (rc < 0)
                        ++failedCommits;
                }
                --writing;
            });

    // A lane's threads end one after the other, so records are handed back
    // and taken again while the writers close and scan.
    std::vector<CKyCompPtr<PI::IObject>> held(kLanes);
    for (int lane = 0; lane < kLanes; ++lane)
        threads.emplace_back(
            [&, lane]
            {
                std::mt19937 random(7u + static_cast<unsigned>(lane));
                auto answersId = [&](PI::IObject* object, const CKyUUID& id)
                {
                    KYUUID answered{};
                    if (object->GetUuid(&answered) < 0 || !(CKyUUID(answered) == id))
                        ++wrongId;
                };
                // Until the stores are closed, and a generation after that.
                for (bool last = false; !last;)
                {
                    last = closed.load();
                    const unsigned threadSeed = static_cast<unsigned>(random());
                    std::thread reader(
                        [&, threadSeed]
                        {
                            std::mt19937 picks(threadSeed);
                            for (int n = 0; n < kLookupsPerThread; ++n)
                            {
                                const int store = static_cast<int>(picks() % 2);
                                const uint32_t stable = picks() % kStable;
                                CKyCompPtr<PI::IObject> object;
                                if (models[store]->Get(stableId(stable), object.PutOut()) < 0 || !object)
                                {
                                    if (!closing.load())
                                        ++missedStable;
                                }
                                else
                                    answersId(object, stableId(stable));
                                const int round = static_cast<int>(picks() % kRounds);
                                const CKyUUID id = picks() % 2 == 0 ? batchId(store, round, picks() % kBatch)
                                                                    : keptId(store, round, picks() % kKept);
                                object = nullptr;
                                if (models[store]->Get(id, object.PutOut()) >= 0 && object)
                                {
                                    answersId(object, id);
                                    held[lane] = object;
                                }
                                ++lookups;
                            }
                        });
                    reader.join();
                }
            });
    threads.emplace_back(
        [&]
        {
            while (writing.load() != 0)
                std::this_thread::yield();
            closing = true;
            Testing::CloseStores();
            closed = true;
        });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(0, failedCommits.load());
    EXPECT_EQ(0u, missedStable.load());
    EXPECT_EQ(0u, wrongId.load());
    EXPECT_GT(lookups.load(), 0u);
    for (CKyCompPtr<PI::IObject>& object : held)
        if (object)
        {
            KYUUID answered{};
            EXPECT_EQ(0, object->GetUuid(&answered));
        }
    // Closed: nothing is found any more.
    for (int store = 0; store < 2; ++store)
    {
        CKyCompPtr<PI::IObject> object;
        EXPECT_LT(models[store]->Get(stableId(0), object.PutOut()), 0);
    }
}
} // namespace
} // namespace OfTest
