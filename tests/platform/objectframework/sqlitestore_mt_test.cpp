// The SQLite store under concurrent commits and reads: every commit lands in
// the file once, whole, and a restart finds exactly what the memory held.
#include "offixture.h"

#include <atomic>
#include <thread>

namespace
{
using namespace OfTest;

// Runs the store on a database file while four threads commit templates in groups of four and a
// fifth thread counts them. The reader checks that no part of a commit is ever visible, and a
// restart at the end checks that the file gives back the same dump as the memory did.
class SqliteStoreThreads : public ObjectFrameworkTest
{
protected:
    void SetUp() override
    {
        ObjectFrameworkTest::SetUp();
        // The base set-up has already started a framework, so the file comes into use with the
        // restart.
        Host().UseDatabaseFile();
        Restart();
    }
    void Restart()
    {
        m_Manager.Release();
        Host().CloseObjectStores();
        m_Manager = StartFramework();
    }
};

TEST_F(SqliteStoreThreads, ConcurrentCommitsAndReadsLandWholeInTheFile)
{
    SeedSample();
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kCommits = 15;
    constexpr uint32_t kPerCommit = 4;
    std::atomic<bool> writing{true};
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> writers;
    for (uint32_t thread = 0; thread < kThreads; ++thread)
        writers.emplace_back(
            [&, thread]
            {
                for (uint32_t commit = 0; commit < kCommits; ++commit)
                {
                    CKyCompPtr<PI::ITransaction> transaction = Begin();
                    CKyCompPtr<PI::ITransactionObject> runtime = Get(transaction, kRuntime);
                    for (uint32_t n = 0; n < kPerCommit; ++n)
                    {
                        // For thread 1, commit 2, n = 3 this gives 1000 + (1 * 15 + 2) * 4 + 3 =
                        // 1071, so no two threads use the same id.
                        const uint32_t number = 1000 + (thread * kCommits + commit) * kPerCommit + n;
                        CKyCompPtr<PI::ITransactionObject> object =
                            Create(transaction, L"Template", Id(number), runtime);
                        if (!object || Set(object, kName, Text(std::to_wstring(number).c_str())) < 0)
                            ++failures;
                    }
                    if (Commit(transaction) < 0)
                        ++failures;
                }
            });
    // Readers see whole commits only: templates come in groups of kPerCommit
    // beside the sample's one.
    std::thread reader(
        [&]
        {
            // Counts of 1, 5 or 9 templates pass, while a count of 7 would mean half a commit was
            // seen.
            while (writing)
                if ((OfType(L"Template").size() - 1) % kPerCommit != 0)
                    ++failures;
        });
    for (std::thread& writer : writers)
        writer.join();
    // Cleared only after the writers are joined, so the reader runs beside them to the last
    // commit.
    writing = false;
    reader.join();
    EXPECT_EQ(0u, failures.load());
    ASSERT_EQ(1 + kThreads * kCommits * kPerCommit, OfType(L"Template").size());

    const std::string before = Dump();
    Restart();
    EXPECT_EQ(before, Dump());
}
} // namespace
