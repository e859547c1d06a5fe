// Host transactions made blocking: begin, commit and rollback in each way the
// host can answer (inside the call, later on its own thread, held until
// released from another thread, refused, answered with a failure), and the
// commit-or-rollback rule of HandleTransaction.
#include "support/countingfake.h"
#include "support/servicefixture.h"

#include "kycore/kyresult.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using HostSupport::EReplyMode;

// Passed to MakeReadyWithoutStartup as the runtime's id and used again to fetch the parent of each
// created template, so both places must agree.
const CKyUUID kRuntime(KYUUID{0x44440000, 4, 4, {4, 4, 4, 4, 4, 4, 4, 4}});

// The numbers must not repeat within a test, because committed templates stay in the model. The
// first test uses 1 to 6, the table of failures starts at 101.
CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0x55550000u + n, 5, 5, {5, 5, 5, 5, 5, 5, 5, 5}});
}

// Releases every held answer as soon as it is held, from a thread of its own,
// until it is destroyed.
class CHeldAnswerReleaser
{
public:
    // The thread starts inside the initializer list, so an object of this type is already
    // releasing answers when its constructor returns.
    CHeldAnswerReleaser()
        : m_Thread(
              [this]
              {
                  while (!m_Stop.load())
                  {
                      if (Testing::Control().Replies().HeldCount() > 0)
                          Testing::Control().Replies().ReleaseHeld();
                      // Gives up the time slice between looks, as the loop polls without sleeping.
                      std::this_thread::yield();
                  }
              })
    {
    }
    ~CHeldAnswerReleaser()
    {
        // The flag has to be set before the join, or the join would wait forever. The join itself
        // is required because the thread uses this object's members, and destroying a thread that
        // is still joinable ends the program.
        m_Stop = true;
        m_Thread.join();
    }

private:
    // Declared before m_Thread on purpose: members are initialized in this order, and the thread
    // reads the flag as soon as it runs.
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

class ServiceTransactionTest : public KyTest::ServiceTest
{
protected:
    void SetUp() override
    {
        KyTest::ServiceTest::SetUp();
        MakeReadyWithoutStartup(kRuntime);
        Trace().SetLevel("KESH", "KESHService", 3);
    }

    // A transaction that creates a ReportTemplate below the runtime.
    CKyCompPtr<PI::ITransaction> BeginWithTemplate(const CKyUUID& id)
    {
        // Stays empty when the begin fails, which is why the callers assert the returned pointer
        // before using it.
        CKyCompPtr<PI::ITransaction> transaction;
        EXPECT_EQ(KY_R_OK, Access::BeginTransaction(Service(), transaction.PutOut())) << Trace().Dump();
        if (!transaction)
            return transaction;
        // The parent is fetched through the transaction, since Create takes a transaction object
        // and not an id.
        CKyCompPtr<PI::ITransactionObject> runtime;
        CKyCompPtr<PI::ITransactionObject> created;
        EXPECT_EQ(KY_R_OK, transaction->Get(kRuntime, runtime.PutOut()));
        EXPECT_EQ(KY_R_OK, transaction->Create(id, L"ReportTemplate", runtime, created.PutOut()));
        return transaction;
    }

    // Asks the service's model from outside any transaction, so a template counts only once its
    // transaction has been committed.
    bool Committed(const CKyUUID& id)
    {
        CKyCompPtr<PI::IObject> object;
        return Access::GetObjectByGlobalId(Service(), id, object.PutOut()) >= 0;
    }

    // A running total, so a caller interested in one step has to take the difference of two
    // readings.
    static uint32_t Calls(const char* call)
    {
        return static_cast<uint32_t>(Testing::Control().Calls().Count(call));
    }
};

// For each way of answering, one transaction is committed and one rolled back, so begin, commit
// and rollback all have to wait correctly for their answer.
TEST_F(ServiceTransactionTest, EveryWayOfAnsweringCommitsAndRollsBack)
{
    const struct
    {
        const char* Name;
        EReplyMode Mode;
        // Held answers need the helper thread: the test's own thread is blocked inside the service
        // and could not release them.
        bool ReleaseHeld;
    } modes[] = {
        {"inside the call", EReplyMode::Inline, false},
        {"later on the host's thread", EReplyMode::Later, false},
        {"held, released from another thread", EReplyMode::Held, true},
    };
    uint32_t n = 0;
    for (const auto& mode : modes)
    {
        SCOPED_TRACE(mode.Name);
        // Set before the begin, because the begin waits for an answer of its own.
        Testing::Control().Replies().SetMode(mode.Mode);
        // Lives for one pass of the loop, so the thread is stopped and joined before the next mode
        // is set, and also when an ASSERT leaves the test early.
        std::optional<CHeldAnswerReleaser> releaser;
        if (mode.ReleaseHeld)
            releaser.emplace();

        const CKyUUID kept = Id(++n);
        CKyCompPtr<PI::ITransaction> transaction = BeginWithTemplate(kept);
        ASSERT_TRUE(transaction);
        // Work results from 0 upwards lead to a commit, and the 1 has to come back unchanged
        // rather than flattened to 0.
        EXPECT_EQ(1, Access::HandleTransaction(Service(), transaction, 1))
            << "a positive work result comes back";
        EXPECT_TRUE(Committed(kept));

        Trace().Clear();
        const CKyUUID dropped = Id(++n);
        transaction = BeginWithTemplate(dropped);
        ASSERT_TRUE(transaction);
        // A failed work result leads to a rollback. When that succeeds, the caller still gets the
        // original failure and not the rollback's success.
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS,
                  Access::HandleTransaction(Service(), transaction, KY_R_INVALID_ARGUMENTS));
        EXPECT_FALSE(Committed(dropped));
        EXPECT_EQ(1u, Trace().CountOf(
                          "%1: Creating the transaction failed with %2 The transaction will be rolled back"));
    }
}

// One row per failure. WorkResult steers HandleTransaction: 0 takes the commit road, a failure
// code the rollback road.
struct TransactionFailure
{
    const char* Name;
    std::function<void()> Inject;
    KYRESULT WorkResult;
    KYRESULT Expected;
    // Lines that must be written.
    std::vector<const char*> Formats;
    // The complete list of failed calls in the order they were written. A missing, extra or
    // swapped line fails the row.
    std::vector<const char*> FailedCalls;
    // Counts attempts, including refused ones. A commit that is refused outright is followed by a
    // rollback, while one that was accepted and then answered with a failure is not, hence the 0
    // in that row.
    uint32_t Rollbacks;
    bool Committed;
};

TEST_F(ServiceTransactionTest, FailuresOfTheHostAreTracedAndAnswered)
{
    // The rows' lambdas capture both references, so these have to be declared before the table.
    auto& failures = Testing::Control().Failures();
    auto& replies = Testing::Control().Replies();
    const TransactionFailure cases[] = {
        {"commit refused, rolled back",
         [&] { failures.FailCall("CommitTransaction", KY_R_ACCESS_DENIED); },
         0,
         KY_R_ACCESS_DENIED,
         {"%1: CommitTransaction failed with %2"},
         {"CommitTransaction(transaction)"},
         1,
         false},
        {"commit and its rollback refused",
         [&]
         {
             // With both calls refused, the rollback's code replaces the commit's: the answer is
             // KY_R_NOT_SUPPORTED, not KY_R_ACCESS_DENIED. The inner rollback lines are written
             // before the commit line, as the outer call reports last.
             failures.FailCall("CommitTransaction", KY_R_ACCESS_DENIED);
             failures.FailCall("RollbackTransaction", KY_R_NOT_SUPPORTED);
         },
         0,
         KY_R_NOT_SUPPORTED,
         {"%1: CommitTransaction failed with %2"},
         {"m_TransactionManager->RollbackTransaction(transaction, transactionCallback)",
          "RollbackTransaction(transaction)", "CommitTransaction(transaction)"},
         1,
         false},
        {"commit answered with a failure",
         [&] { replies.SetAnswerResult(KY_R_INVALID_OBJECT_STATE); },
         0,
         KY_R_INVALID_OBJECT_STATE,
         {"%1: Commit callback returned %2"},
         {"CommitTransaction(transaction)"},
         0,
         false},
        {"rollback of failed work refused",
         [&] { failures.FailCall("RollbackTransaction", KY_R_NOT_SUPPORTED); },
         KY_R_FAIL,
         KY_R_NOT_SUPPORTED,
         {"%1: Creating the transaction failed with %2 The transaction will be rolled back"},
         {"m_TransactionManager->RollbackTransaction(transaction, transactionCallback)",
          "RollbackTransaction(transaction)"},
         1,
         false},
        {"rollback of failed work answered with a failure",
         [&] { replies.SetAnswerResult(KY_R_FAIL); },
         KY_R_INVALID_ARGUMENTS,
         KY_R_FAIL,
         {},
         {"transactionCallback->Wait()", "RollbackTransaction(transaction)"},
         1,
         false},
    };
    Trace().SetLevel("KESH", "KESHService", 7);
    uint32_t n = 100;
    for (const TransactionFailure& test : cases)
    {
        SCOPED_TRACE(test.Name);
        // Answers come inside the call, so the trace lines of a row have a fixed order that can be
        // compared.
        Testing::Control().Replies().SetMode(EReplyMode::Inline);
        const CKyUUID id = Id(++n);
        CKyCompPtr<PI::ITransaction> transaction = BeginWithTemplate(id);
        ASSERT_TRUE(transaction);
        Trace().Clear();
        const uint32_t rollbacksBefore = Calls("RollbackTransaction");
        // Injected only after the begin has succeeded, because a failing answer result would hit
        // the begin's answer as well.
        test.Inject();
        EXPECT_EQ(test.Expected, Access::HandleTransaction(Service(), transaction, test.WorkResult));
        // Both settings are put back at once, as the begin of the next row would otherwise fail.
        failures.Reset();
        replies.SetAnswerResult(0);
        EXPECT_EQ(test.Rollbacks, Calls("RollbackTransaction") - rollbacksBefore);
        for (const char* format : test.Formats)
            EXPECT_EQ(1u, Trace().CountOf(format)) << format << "\n" << Trace().Dump();
        std::vector<std::string> calls;
        // Parameter 1 of each error line is the text of the failed call, which is what FailedCalls
        // lists.
        for (const auto& line : Trace().FindAll("Call %1 returned Error. %2"))
            calls.push_back(line.Params[0].Text);
        EXPECT_EQ(std::vector<std::string>(test.FailedCalls.begin(), test.FailedCalls.end()), calls);
        EXPECT_TRUE(Trace().Contains("KESH::CKESHService::HandleTransaction"));
        EXPECT_EQ(test.Committed, Committed(id));
    }
}

TEST_F(ServiceTransactionTest, ABeginThatFailsHandsOutNoTransaction)
{
    Trace().SetLevel("KESH", "KESHService", 2);
    Testing::Control().Replies().SetMode(EReplyMode::Inline);

    // The host refuses the call itself, so no answer ever arrives and the error line names
    // BeginTransaction rather than the wait.
    Testing::Control().Failures().FailCall("BeginTransaction", KY_R_ACCESS_DENIED);
    CKyCompPtr<PI::ITransaction> transaction;
    EXPECT_EQ(KY_R_ACCESS_DENIED, Access::BeginTransaction(Service(), transaction.PutOut()));
    EXPECT_FALSE(transaction);
    auto line = Trace().Find("Call %1 returned Error. %2");
    ASSERT_TRUE(line);
    EXPECT_EQ("m_TransactionManager->BeginTransaction(transactionCallback)", line->Params[0].Text);

    Trace().Clear();
    // Now the host accepts the call and reports the failure through the reply, so the error
    // surfaces in Wait. This depends on the refusal injected above having been used up by the
    // first begin.
    Testing::Control().Replies().SetAnswerResult(KY_R_FAIL);
    EXPECT_EQ(KY_R_FAIL, Access::BeginTransaction(Service(), transaction.PutOut()));
    EXPECT_FALSE(transaction);
    line = Trace().Find("Call %1 returned Error. %2");
    ASSERT_TRUE(line);
    EXPECT_EQ("transactionCallback->Wait(transaction)", line->Params[0].Text);
    Testing::Control().Replies().SetAnswerResult(0);

    Trace().Clear();
    // A null target is noticed only when the wait hands over the transaction, so the error line
    // again names Wait.
    EXPECT_EQ(KY_R_INVALID_POINTER, Access::BeginTransaction(Service(), nullptr));
    line = Trace().Find("Call %1 returned Error. %2");
    ASSERT_TRUE(line);
    EXPECT_EQ("transactionCallback->Wait(transaction)", line->Params[0].Text);

    // Without a manager (a restart that could not fetch one): refused, not used.
    Trace().Clear();
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(KY_R_NO_INIT, Access::BeginTransaction(Service(), transaction.PutOut()));
    // The missing manager is reported whatever the work result is: with 0 there is no commit, and
    // with KY_R_FAIL the answer is KY_R_NO_INIT, not the work's own failure.
    EXPECT_EQ(KY_R_NO_INIT, Access::HandleTransaction(Service(), nullptr, 0));
    EXPECT_EQ(KY_R_NO_INIT, Access::HandleTransaction(Service(), nullptr, KY_R_FAIL));
    EXPECT_TRUE(Trace().Contains(
        "Precondition unsatisfied. Function: KESH::CKESHService::BeginTransaction, Condition: "
        "nullptr != m_TransactionManager. Will return KY_R_NO_INIT"));
    // One line for each of the three refused calls above, counted from the last Clear.
    EXPECT_EQ(3u, Trace().CountOf("Precondition unsatisfied. Function: %1, Condition: %2. Will return %3"));
}

// A host that reports a begun transaction but delivers none.
class CEmptyBeginManager : public KyTest::TCountingFake<PI::ITransactionManager>
{
public:
    // Answers inside the call with a success code and a null transaction, then returns success
    // too, so only a check of the pointer itself can reveal the failure.
    KYRESULT BeginTransaction(PI::ITransactionReply* reply) override
    {
        reply->OnBegin(KY_R_OK, nullptr);
        return KY_R_OK;
    }
    KYRESULT CommitTransaction(PI::ITransaction*, PI::ITransactionReply*) override
    {
        return KY_R_NOT_SUPPORTED;
    }
    KYRESULT GetModel(PI::IObjectModel**) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT RollbackTransaction(PI::ITransaction*, PI::ITransactionReply*) override
    {
        return KY_R_NOT_SUPPORTED;
    }
};

TEST_F(ServiceTransactionTest, ABeginAnsweredWithSuccessButNoTransactionIsAFailure)
{
    // Lives on the stack, so the service must have let go of it before the test ends.
    CEmptyBeginManager manager;
    Access::SetTransactionManager(Service(), &manager);
    Trace().SetLevel("KESH", "KESHService", 2);
    CKyCompPtr<PI::ITransaction> transaction;
    // The two success codes are turned into KY_R_UNEXPECTED, so a caller that sees success can
    // count on having a transaction.
    EXPECT_EQ(KY_R_UNEXPECTED, Access::BeginTransaction(Service(), transaction.PutOut()));
    EXPECT_FALSE(transaction);
    EXPECT_TRUE(Trace().Contains(
        "Precondition unsatisfied. Function: KESH::CKESHService::BeginTransaction, Condition: "
        "nullptr != transaction. Will return KY_R_UNEXPECTED"))
        << Trace().Dump();
    // Takes the fake out of the service while it still exists. The count of 0 then shows that
    // neither the service nor the failed begin has kept a reference.
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(0u, manager.References());
}
} // namespace
