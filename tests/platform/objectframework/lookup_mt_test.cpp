// Lookups by global id against commits that create, delete and recreate
// objects and grow the store's index: a reader always finds the objects no
// commit touches, never gets an object under another id, and may hold what it
// found past the deletion of the object.
#include "offixture.h"

#include <atomic>
#include <random>
#include <thread>

namespace OfTest
{
namespace
{

// Readers linger between finding an object and taking its reference, so a
// writer that did not wait for them would change the index or free the
// object under them (which the address and thread sanitizers see).
class ObjectFrameworkLookupTest : public TLingeringLookupTest<20>
{
};

TEST_F(ObjectFrameworkLookupTest, ReadersFindWhatStaysWhileCommitsCreateDeleteAndGrow)
{
    constexpr uint32_t kStable = 8;
    constexpr int kWriters = 2;
    constexpr int kReaders = 3;
    constexpr int kRounds = 120;
    constexpr uint32_t kBatch = 16; // created and deleted again each round
    constexpr uint32_t kKept = 6;   // created each round for good: the index grows
    SeedTemplates(kStable);
    if (HasFatalFailure())
        return;
    CKyCompPtr<PI::IObjectModel> model;
    ASSERT_EQ(0, m_Manager->GetModel(model.PutOut()));

    // Writer w owns the ids from 1000 * (w + 1): the batch of a round takes
    // one of two id sets in turn and deletes the set of the round before, so
    // ids come back as new objects; the kept ones follow above them.
    auto batchId = [](int writer, int round, uint32_t n)
    { return Id(1000u * static_cast<uint32_t>(writer + 1) + static_cast<uint32_t>(round % 2) * kBatch + n); };
    auto keptId = [](int writer, int round, uint32_t n)
    {
        return Id(1000u * static_cast<uint32_t>(writer + 1) + 2 * kBatch +
                  static_cast<uint32_t>(round) * kKept + n);
    };
    std::atomic<int> writing{kWriters};
    std::atomic<int> failedCommits{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer)
        threads.emplace_back(
            [&, writer]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    CKyCompPtr<PI::ITransaction> transaction = Begin();
                    CKyCompPtr<PI::ITransactionObject> runtime = Get(transaction, kRuntime);
                    for (uint32_t n = 0; n < kBatch; ++n)
                        Create(transaction, L"Template", batchId(writer, round, n), runtime);
                    for (uint32_t n = 0; n < kKept; ++n)
                        Create(transaction, L"Template", keptId(writer, round, n), runtime);
                    for (uint32_t n = 0; round > 0 && n < kBatch; ++n)
                    {
                        EXPECT_EQ(0, transaction->Delete(Get(transaction, batchId(writer, round - 1, n))));
                    }
                    if (Commit(transaction) < 0)
                        ++failedCommits;
                }
                --writing;
            });

    std::atomic<uint64_t> missedStable{0};
    std::atomic<uint64_t> wrongId{0};
    for (int reader = 0; reader < kReaders; ++reader)
        threads.emplace_back(
            [&, reader]
            {
                std::mt19937 random(11u + static_cast<unsigned>(reader));
                // Held across commits, so some objects outlive their deletion
                // in the reader's hand.
                CKyCompPtr<PI::IObject> held;
                auto answersId = [&](PI::IObject* object, const CKyUUID& id)
                {
                    KYUUID answered{};
                    if (object->GetUuid(&answered) < 0 || !(CKyUUID(answered) == id))
                        ++wrongId;
                };
                bool last = false;
                while (!last)
                {
                    last = writing.load() == 0;
                    for (uint32_t n = 0; n < kStable; ++n)
                    {
                        CKyCompPtr<PI::IObject> object;
                        if (model->Get(Id(100 + n), object.PutOut()) < 0 || !object)
                            ++missedStable;
                        else
                            answersId(object, Id(100 + n));
                    }
                    const int writer = static_cast<int>(random() % kWriters);
                    const int round = static_cast<int>(random() % kRounds);
                    const CKyUUID id = random() % 2 == 0 ? batchId(writer, round, random() % kBatch)
                                                         : keptId(writer, round, random() % kKept);
                    CKyCompPtr<PI::IObject> object;
                    if (model->Get(id, object.PutOut()) >= 0 && object)
                    {
                        answersId(object, id);
                        held = object;
                    }
                }
                if (held)
                {
                    KYUUID answered{};
                    EXPECT_EQ(0, held->GetUuid(&answered));
                }
            });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(0, failedCommits.load());
    EXPECT_EQ(0u, missedStable.load());
    EXPECT_EQ(0u, wrongId.load());
    // What the commits left: the stable objects, every kept one and the last
    // batch of each writer; the batches before are gone.
    for (int writer = 0; writer < kWriters; ++writer)
    {
        EXPECT_TRUE(Committed(keptId(writer, 0, 0)));
        EXPECT_TRUE(Committed(keptId(writer, kRounds - 1, kKept - 1)));
        EXPECT_TRUE(Committed(batchId(writer, kRounds - 1, 0)));
        EXPECT_FALSE(Committed(batchId(writer, kRounds - 2, 0)));
    }
    for (uint32_t n = 0; n < kStable; ++n)
        EXPECT_TRUE(Committed(Id(100 + n)));
}
} // namespace
} // namespace OfTest
