// The transaction manager's answers in every delivery mode, and commits from
// several threads at once.
#include "offixture.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>

namespace OfTest
{
namespace
{
using HostSupport::EReplyMode;

// Puts begin, commit and rollback of the transaction manager through answers that come inside the
// call, later on another thread, or only on release. Two tests take the operations in turn:
// Prepare builds the starting state with inline answers and then sets the mode, Call issues the
// operation, and the test compares the reply object with the committed state. The other two start
// threads under later answers, where a thread waits on its own reply before its next step. Mode,
// forced results and injected failures live in a control shared by the whole process, so tests set
// the mode before they start threads.
class ObjectFrameworkRepliesTest : public ObjectFrameworkTest
{
protected:
    // The base set-up has to come first, then the sample is seeded into the store: Prepare fetches
    // kRuntime from it, and the checks on closed transactions ask for kTaskK.
    void SetUp() override
    {
        ObjectFrameworkTest::SetUp();
        SeedSample();
    }

    // Calls the operation; commit and rollback end the transaction given.
    KYRESULT Call(const std::string& operation, CTransactionReply& reply, PI::ITransaction* transaction)
    {
        // Begin ignores the transaction argument, which is null here because Prepare makes none
        // for it. A name other than "begin" and "commit" ends up as a rollback.
        if (operation == "begin")
            return m_Manager->BeginTransaction(&reply);
        return operation == "commit" ? m_Manager->CommitTransaction(transaction, &reply)
                                     : m_Manager->RollbackTransaction(transaction, &reply);
    }
    // A transaction with a new task X in it, begun with an answer inside the
    // call; then the mode for what follows.
    CKyCompPtr<PI::ITransaction> Prepare(const std::string& operation, EReplyMode mode)
    {
        // The previous pass may have left another mode behind; Begin() and Create() below should
        // not depend on it.
        Testing::Control().Replies().SetMode(EReplyMode::Inline);
        CKyCompPtr<PI::ITransaction> transaction;
        // For "begin" the result stays null, since the call under test is what makes the
        // transaction. The tests ask for null before they use it.
        if (operation != "begin")
        {
            transaction = Begin();
            Create(transaction, L"Task", kX, Get(transaction, kRuntime));
        }
        // Set last, so that the mode applies to the operation under test and not to the
        // preparation.
        Testing::Control().Replies().SetMode(mode);
        return transaction;
    }

    // Must be an id the sample does not use: the first test expects Committed(kX) to be empty
    // unless its own commit put X there.
    const CKyUUID kX = Id(40);
};

TEST_F(ObjectFrameworkRepliesTest, EveryModeAnswersEachAcceptedCallExactlyOnce)
{
    // Nine passes, three modes by three operations, share one store, so a pass has to leave it as
    // it found it.
    for (const EReplyMode mode : {EReplyMode::Inline, EReplyMode::Later, EReplyMode::Held})
        for (const std::string operation : {"begin", "commit", "rollback"})
        {
            SCOPED_TRACE(operation + " in mode " + std::to_string(static_cast<int>(mode)));
            CTransactionReply reply;
            CKyCompPtr<PI::ITransaction> transaction = Prepare(operation, mode);
            // Zero says no more than that the call was accepted. The outcome arrives in
            // reply.Result and is checked after the switch.
            ASSERT_EQ(0, Call(operation, reply, transaction));

            switch (mode)
            {
            case EReplyMode::Inline:
                // The answer is there before anybody waits for it.
                EXPECT_EQ(1u, reply.Answers());
                EXPECT_EQ(std::this_thread::get_id(), reply.Thread);
                break;
            case EReplyMode::Later:
                // The wait comes before reply.Thread is read, because another thread fills the
                // reply.
                ASSERT_TRUE(reply.WaitFor(1));
                EXPECT_NE(std::this_thread::get_id(), reply.Thread);
                break;
            case EReplyMode::Held:
                // Once the reply control is idle, a count of zero means that the answer is held
                // back and not merely slow.
                ASSERT_TRUE(Testing::Control().Replies().WaitIdle(kWait));
                EXPECT_EQ(0u, reply.Answers());
                if (operation == "commit")
                {
                    EXPECT_FALSE(Committed(kX)) << "a held commit has not happened";
                    CKyCompPtr<PI::ITransactionObject> none;
                    // The accepted commit closes the transaction to its user at once, although the
                    // change is still pending.
                    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, transaction->Get(kTaskK, none.PutOut()));
                }
                // The count released is 1: this pass's answer and nothing left over from an
                // earlier one.
                EXPECT_EQ(1u, Testing::Control().Replies().ReleaseHeld());
                ASSERT_TRUE(reply.WaitFor(1));
                break;
            }
            // A surplus second answer could still be under way after the first. Waiting for idle
            // makes the count of 1 below mean exactly once.
            ASSERT_TRUE(Testing::Control().Replies().WaitIdle(kWait));
            EXPECT_EQ(1u, reply.Answers());
            EXPECT_EQ(0, reply.Result);
            EXPECT_EQ(operation, reply.Kind);
            if (operation == "begin")
            {
                EXPECT_TRUE(reply.Transaction);
            }
            else
            {
                EXPECT_EQ(transaction.Get(), reply.Transaction.Get()) << "the answer names the transaction";
            }
            EXPECT_EQ(operation == "commit", static_cast<bool>(Committed(kX)));

            // Both of this pass's references to the transaction go first, so a reply count above
            // zero afterwards would be a reference held beyond them.
            reply.Transaction = nullptr;
            transaction = nullptr;
            EXPECT_EQ(0u, reply.References()) << "the framework keeps no reference to an answered reply";
            // After a commit X is in the store. It is deleted again because the next mode's
            // Prepare creates X under the same id.
            if (Committed(kX))
            {
                Testing::Control().Replies().SetMode(EReplyMode::Inline);
                CKyCompPtr<PI::ITransaction> cleanup = Begin();
                ASSERT_EQ(0, cleanup->Delete(Get(cleanup, kX)));
                ASSERT_EQ(0, Commit(cleanup));
            }
        }
}

// Two cases for each operation. In the first the call itself is refused, so no answer comes and
// the transaction stays open. In the second the call is accepted and the answer carries the
// failure. The dump has to be the same after both.
TEST_F(ObjectFrameworkRepliesTest, ARefusedCallIsNeverAnsweredAndAFailedAnswerChangesNothing)
{
    // The two arrays run in parallel: calls[i] is the name under which the failure injection knows
    // operations[i].
    const char* const calls[] = {"BeginTransaction", "CommitTransaction", "RollbackTransaction"};
    const std::string operations[] = {"begin", "commit", "rollback"};
    Testing::Control().Replies().SetMode(EReplyMode::Inline);
    const std::string before = Dump();
    for (int index = 0; index < 3; ++index)
    {
        SCOPED_TRACE(operations[index]);
        {
            CTransactionReply reply;
            CKyCompPtr<PI::ITransaction> transaction = Prepare(operations[index], EReplyMode::Later);
            Testing::Control().Failures().FailCall(calls[index], KY_R_ACCESS_DENIED);
            EXPECT_EQ(KY_R_ACCESS_DENIED, Call(operations[index], reply, transaction));
            ASSERT_TRUE(Testing::Control().Replies().WaitIdle(kWait));
            EXPECT_EQ(0u, reply.Answers());
            EXPECT_EQ(0u, reply.References());
            // Ordinary service is restored before the Rollback below, which for the third
            // operation is the very call that was just refused.
            Testing::Control().Replies().SetMode(EReplyMode::Inline);
            Testing::Control().Failures().Reset();
            if (transaction)
            {
                EXPECT_TRUE(Get(transaction, kX)) << "a refused call leaves the transaction open";
                EXPECT_EQ(0, Rollback(transaction));
            }
        }
        {
            CTransactionReply reply;
            CKyCompPtr<PI::ITransaction> transaction = Prepare(operations[index], EReplyMode::Later);
            // This fails the answer and not the call: Call still returns 0, and KY_R_FAIL comes
            // through the reply.
            Testing::Control().Replies().SetAnswerResult(KY_R_FAIL);
            EXPECT_EQ(0, Call(operations[index], reply, transaction));
            ASSERT_TRUE(reply.WaitFor(1));
            ASSERT_TRUE(Testing::Control().Replies().WaitIdle(kWait));
            EXPECT_EQ(1u, reply.Answers());
            EXPECT_EQ(KY_R_FAIL, reply.Result);
            if (operations[index] == "begin")
            {
                EXPECT_FALSE(reply.Transaction) << "a failed begin hands out no transaction";
            }
            Testing::Control().Replies().SetAnswerResult(0);
            Testing::Control().Replies().SetMode(EReplyMode::Inline);
            if (transaction)
            {
                CKyCompPtr<PI::ITransactionObject> none;
                // Unlike after a refused call, the transaction is used up here: the commit or
                // rollback was accepted, so it can no longer be read, even though its answer was a
                // failure.
                EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, transaction->Get(kTaskK, none.PutOut()));
            }
            reply.Transaction = nullptr;
        }
        EXPECT_EQ(before, Dump());
    }
}

// Six threads make 20 commits of 4 templates each, 480 creations in all. A commit's templates
// share a name such as "t3c12" (thread 3, commit 12), from which the events heard by the sink are
// put back into commits and their order is checked.
TEST_F(ObjectFrameworkRepliesTest, CommitsFromManyThreadsAreSerialisedInCommitOrder)
{
    constexpr int kThreads = 6;
    constexpr int kCommits = 20;
    constexpr int kPerCommit = 4;
    Testing::Control().Replies().SetMode(EReplyMode::Later);
    CSink sink;
    // Subscribed before the threads start so that no creation is missed. The sink is a local, so
    // the test unsubscribes it at its end.
    ASSERT_EQ(0, Committed(kRuntime)->Subscribe(true, nullptr, &sink));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int c = 0; c < kCommits; ++c)
                {
                    CTransactionReply begun;
                    // The order of the conditions matters: a refused call is never answered, so
                    // waiting for it would only run into the time-out, and the transaction may be
                    // read only after the answer.
                    if (m_Manager->BeginTransaction(&begun) < 0 || !begun.WaitFor(1) || !begun.Transaction)
                    {
                        ++failures;
                        return;
                    }
                    CKyCompPtr<PI::ITransaction> transaction = begun.Transaction;
                    begun.Transaction = nullptr;
                    CKyCompPtr<PI::ITransactionObject> runtime;
                    transaction->Get(kRuntime, runtime.PutOut());
                    const std::wstring name = L"t" + std::to_wstring(t) + L"c" + std::to_wstring(c);
                    for (int n = 0; n < kPerCommit; ++n)
                    {
                        CKyCompPtr<PI::ITransactionObject> object;
                        // Gives each template an id of its own across all threads: t = 2, c = 3, n
                        // = 1 gives 1000 + (2 * 20 + 3) * 4 + 1 = 1173. The range is 1000 to 1479.
                        const uint32_t serial =
                            1000u + static_cast<uint32_t>((t * kCommits + c) * kPerCommit + n);
                        CKyCompPtr<PI::IAttributeAccess> access;
                        if (transaction->Create(Id(serial), L"Template", runtime, object.PutOut()) < 0 ||
                            object->GetAttributeAccess(access.PutOut()) < 0 ||
                            access->SetAttribute(kName, CKyVariant(name.c_str())) < 0)
                            ++failures;
                    }
                    CTransactionReply committed;
                    if (m_Manager->CommitTransaction(transaction, &committed) < 0 || !committed.WaitFor(1) ||
                        committed.Result < 0)
                        ++failures;
                    committed.Transaction = nullptr;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    // Joining the threads covers the commits but not the delivery of their notifications, so the
    // sink is read only after this wait.
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
    // The sample's own template and the 480 new ones make 481.
    EXPECT_EQ(static_cast<size_t>(1 + kThreads * kCommits * kPerCommit), OfType(L"Template").size());

    // Each commit's creations arrive together; only its last says "no more".
    const std::vector<CEvent> events = sink.Events();
    // Has to stop the test on a mismatch, because the loop below indexes the events in whole
    // groups of four.
    ASSERT_EQ(static_cast<size_t>(kThreads * kCommits * kPerCommit), events.size());
    std::set<std::wstring> commits;
    std::map<int, int> lastCommitOfThread;
    for (size_t start = 0; start < events.size(); start += kPerCommit)
    {
        const std::wstring name = Attribute(events[start].Object, kName);
        for (size_t n = 0; n < kPerCommit; ++n)
        {
            EXPECT_EQ("create", events[start + n].Kind);
            EXPECT_EQ(name, Attribute(events[start + n].Object, kName));
            // MoreToCome is true for n = 0, 1 and 2 and false for n = 3, the last of the commit.
            EXPECT_EQ(n + 1 < kPerCommit, events[start + n].MoreToCome);
        }
        EXPECT_TRUE(commits.insert(name).second) << "each commit is heard once";
        // A thread's commits follow each other, so they are heard in its order.
        const int thread = std::stoi(name.substr(1, name.find(L'c') - 1));
        // For "t3c12" the text between "t" and "c" gives thread 3, and what follows the "c" gives
        // commit 12.
        const int commit = std::stoi(name.substr(name.find(L'c') + 1));
        auto last = lastCommitOfThread.find(thread);
        // Only the order within one thread is fixed. Commits of different threads may interleave
        // in any way.
        EXPECT_TRUE(last == lastCommitOfThread.end() || last->second < commit);
        lastCommitOfThread[thread] = commit;
    }
    EXPECT_EQ(0, Committed(kRuntime)->Subscribe(false, nullptr, &sink));
}

// The loser can be stopped at two places: at Create, when the other commit is already visible, or
// in the answer to its own commit. Any other failure adds to neither counter, so the expected 1
// and 1 would not be reached.
TEST_F(ObjectFrameworkRepliesTest, OfTwoTransactionsThatCreateTheSameIdExactlyOneCommits)
{
    Testing::Control().Replies().SetMode(EReplyMode::Later);
    for (int round = 0; round < 10; ++round)
    {
        // A fresh id for each round, 2000 to 2009, keeps the winner of one round from deciding the
        // next.
        const CKyUUID id = Id(2000u + static_cast<uint32_t>(round));
        std::atomic<int> committed{0};
        std::atomic<int> refused{0};
        auto attempt = [&]
        {
            CTransactionReply begun;
            if (m_Manager->BeginTransaction(&begun) < 0 || !begun.WaitFor(1))
                return;
            CKyCompPtr<PI::ITransaction> transaction = begun.Transaction;
            begun.Transaction = nullptr;
            CKyCompPtr<PI::ITransactionObject> object;
            if (transaction->Create(id, L"Template", nullptr, object.PutOut()) < 0)
            {
                ++refused; // the other one had committed already
                return;
            }
            CTransactionReply reply;
            if (m_Manager->CommitTransaction(transaction, &reply) < 0 || !reply.WaitFor(1))
                return;
            reply.Transaction = nullptr;
            (reply.Result == 0 ? committed : refused)++;
        };
        std::thread first(attempt);
        std::thread second(attempt);
        first.join();
        second.join();
        EXPECT_EQ(1, committed.load());
        EXPECT_EQ(1, refused.load());
    }
    // Ten rounds with one winner each, and the sample's template.
    EXPECT_EQ(11u, OfType(L"Template").size());
}
} // namespace
} // namespace OfTest
