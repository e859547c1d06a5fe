/*
 * Delivers answers to a transaction reply through OnBegin, OnCommit or OnRollback and collects
 * them with Wait, all on one thread. The answer has to be delivered before the wait, because no
 * other thread could wake it. The reply stores a result code and at most one transaction, and each
 * new answer replaces both. Fakes that count references show who owns a transaction at each step,
 * and the captured trace shows whether a call waited or was refused.
 */
#include "service/keshcommonlib/keshcallbackbase.h"

#include "commonlibfakes.h"
#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include "support/countingfake.h"
#include "support/tracecapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using KESH::CKESHTransactionReply;
using KyTest::CFakeTransaction;

class TransactionReplyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Level 7 is needed because the entry line of OnBegin is written at level 7 and the other
        // steps at 6; a lower setting would drop lines that the step test counts.
        m_Trace.SetLevel("KESH", "KESHCommonLib", 7);
        m_Reply = new CKESHTransactionReply();
    }

    // Waits for the transaction and hands it over as an owning pointer.
    KYRESULT WaitFor(CKyCompPtr<PI::ITransaction>& transaction)
    {
        // Starts as a non-null pointer that is no transaction, so a Wait that returns without
        // writing it cannot pass for one that delivered null.
        PI::ITransaction* out = reinterpret_cast<PI::ITransaction*>(this);
        const KYRESULT rc = m_Reply->Wait(&out);
        // Attach takes over the reference that Wait handed out and adds none of its own, so one
        // kept and one delivered reference make 2, not 3.
        transaction.Attach(out);
        return rc;
    }

    // Declared before the reply, so it is destroyed after it and still exists when the last
    // reference to the reply goes.
    TraceCapture m_Trace;
    CKyCompPtr<CKESHTransactionReply> m_Reply;
};

TEST_F(TransactionReplyTest, AnswerBeforeTheWaitIsKeptAndReturnedAtOnce)
{
    CFakeTransaction transaction;
    ASSERT_EQ(m_Reply->OnBegin(KY_R_OK, &transaction), KY_R_OK);
    // The fake counts from 0, so this 1 is the reference the reply keeps for a later Wait.
    EXPECT_EQ(transaction.References(), 1u);

    CKyCompPtr<PI::ITransaction> delivered;
    EXPECT_EQ(WaitFor(delivered), KY_R_OK);
    EXPECT_EQ(delivered.Get(), &transaction);
    EXPECT_EQ(transaction.References(), 2u) << "the waiter's own reference";
    // The waiting line belongs to the path where no answer is there yet; a stored answer must skip
    // it.
    EXPECT_EQ(m_Trace.CountOf("%1: waiting..."), 0u) << m_Trace.Dump();

    // The two references go one by one: the waiter's takes the count from 2 to 1, the end of the
    // reply from 1 to 0.
    delivered.Release();
    m_Reply.Release();
    EXPECT_EQ(transaction.References(), 0u) << "the reply releases what it kept";
}

TEST_F(TransactionReplyTest, WritesTheStepsOfNotifyAndWait)
{
    // OnBegin answers KY_R_OK even when it is given a failure code: its own result only says that
    // the answer was stored, and the host's code comes out of Wait.
    ASSERT_EQ(m_Reply->OnBegin(KY_R_INVALID_ARGUMENTS, nullptr), KY_R_OK);
    CKyCompPtr<PI::ITransaction> delivered;
    EXPECT_EQ(WaitFor(delivered), KY_R_INVALID_ARGUMENTS);

    // The first four lines come from the OnBegin call and the last three from Wait. The texts are
    // compared letter by letter, so any change to a traced format must be made here too.
    const std::vector<std::string> formats = {"KESH::CKESHTransactionReply::OnBegin",
                                              "%1: getting locks",
                                              "%1: notify...",
                                              "%1: returning %2",
                                              "%1: getting unique lock",
                                              "%1: beofre while",
                                              "%1: returning %2"};
    const auto lines = m_Trace.Lines("KESH", "KESHCommonLib");
    ASSERT_EQ(lines.size(), formats.size()) << m_Trace.Dump();
    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(lines[i].Format, formats[i]) << i;
        EXPECT_EQ(lines[i].Level(), i == 0 ? 7u : 6u) << i;
    }
    EXPECT_EQ(lines[1].Params[0].Text, "KESH::CKESHCallbackBase::SetErrorCodeAndNotify");
    EXPECT_EQ(lines[4].Params[0].Text, "KESH::CKESHCallbackBase::Wait");
    const std::string returned = lines[6].Text;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test; the wording after "Error: " is left open.
    EXPECT_EQ(returned.rfind("KESH::CKESHCallbackBase::Wait: returning ResultCode: 0x80000004 Error: ", 0),
              0u)
        << returned;
    EXPECT_NE(returned.find("(File: keshcallbackbase, Func: KESH::CKESHCallbackBase::Wait)"),
              std::string::npos)
        << returned;
}

TEST_F(TransactionReplyTest, TheHostsCodeAndTransactionArePassedOnWhateverTheirValue)
{
    CFakeTransaction transaction;
    struct Case
    {
        KYRESULT code;
        PI::ITransaction* transaction;
    };
    for (const Case& c : {Case{KY_R_OK, nullptr}, Case{KY_R_FAIL, nullptr},
                          Case{KY_R_NOT_EXISTING, &transaction}, Case{KY_R_OK, &transaction}})
    {
        // A fresh reply for each case keeps the code and transaction of the case before out of
        // this one.
        CKyCompPtr<CKESHTransactionReply> reply(new CKESHTransactionReply());
        ASSERT_EQ(reply->OnBegin(c.code, c.transaction), KY_R_OK);
        // Points one past the fake, a non-null value that no case delivers, so an unwritten
        // out-pointer is noticed.
        PI::ITransaction* out = reinterpret_cast<PI::ITransaction*>(&transaction + 1);
        EXPECT_EQ(reply->Wait(&out), c.code);
        EXPECT_EQ(out, c.transaction) << "written also for a failure, null when none was delivered";
        // Wait passes on a reference of its own, and with a raw pointer it must be given back by
        // hand, or the count after the loop would not reach 0.
        if (out != nullptr)
            out->Release();
    }
    EXPECT_EQ(transaction.References(), 0u);
    EXPECT_EQ(transaction.OverReleases(), 0u);
}

TEST_F(TransactionReplyTest, ASecondBeginReplacesTheFirstTransaction)
{
    CFakeTransaction first;
    CFakeTransaction second;
    ASSERT_EQ(m_Reply->OnBegin(KY_R_OK, &first), KY_R_OK);
    ASSERT_EQ(m_Reply->OnBegin(KY_R_OK, &first), KY_R_OK);
    EXPECT_EQ(first.References(), 1u) << "the same pointer again changes nothing";
    ASSERT_EQ(m_Reply->OnBegin(KY_R_NOT_EXISTING, &second), KY_R_OK);
    // Storing the second transaction gives back the only reference held on the first, even though
    // this answer carries a failure code.
    EXPECT_EQ(first.References(), 0u);

    CKyCompPtr<PI::ITransaction> delivered;
    EXPECT_EQ(WaitFor(delivered), KY_R_NOT_EXISTING)
        << "two answers wake the waiter once, with the later code";
    EXPECT_EQ(delivered.Get(), &second);
    delivered.Release();
    m_Reply.Release();
    EXPECT_EQ(second.References(), 0u);
}

TEST_F(TransactionReplyTest, CommitAndRollbackKeepOnlyWhatAnswersAsATransaction)
{
    CFakeTransaction transaction;
    KyTest::CCountingFake other;
    using Callback = KYRESULT (CKESHTransactionReply::*)(KYRESULT, IKyUnknown*);
    // Both callbacks take a plain IKyUnknown, so the reply has to ask the object for its
    // transaction interface; the member pointer runs the same steps through each.
    for (Callback callback : {&CKESHTransactionReply::OnCommit, &CKESHTransactionReply::OnRollback})
    {
        CKyCompPtr<CKESHTransactionReply> reply(new CKESHTransactionReply());
        ASSERT_EQ(((*reply).*callback)(KY_R_OK, &transaction), KY_R_OK);
        EXPECT_EQ(transaction.References(), 1u);
        ASSERT_EQ(((*reply).*callback)(KY_R_FAIL, &other), KY_R_OK);
        EXPECT_EQ(transaction.References(), 0u) << "the previous transaction is released";
        EXPECT_EQ(other.References(), 0u) << "an object that is no transaction is not kept";

        // Starts non-null on purpose: the second answer left no transaction behind, so Wait has to
        // write null here.
        PI::ITransaction* out = &transaction;
        EXPECT_EQ(reply->Wait(&out), KY_R_FAIL) << "the code is stored all the same";
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(TransactionReplyTest, WaitWithoutOutPointerFailsAndLeavesTheAnswerPending)
{
    ASSERT_EQ(m_Reply->OnBegin(KY_R_EMPTY_VALUE, nullptr), KY_R_OK);
    // Drops the lines of OnBegin, so what follows in the trace comes from the refused Wait alone.
    m_Trace.Clear();
    EXPECT_EQ(m_Reply->Wait(nullptr), KY_R_INVALID_POINTER);
    EXPECT_TRUE(
        m_Trace.Contains("Precondition unsatisfied. Function: KESH::CKESHTransactionReply::Wait, Condition: "
                         "nullptr != obj. Will return KY_R_INVALID_POINTER"))
        << m_Trace.Dump();
    EXPECT_EQ(m_Trace.CountOf("%1: getting unique lock"), 0u) << "refused before any waiting";

    // Getting the same code now proves that the refused call did not use up the stored answer.
    CKyCompPtr<PI::ITransaction> delivered;
    EXPECT_EQ(WaitFor(delivered), KY_R_EMPTY_VALUE);
    // The base's own wait, after a commit: still answers and re-arms.
    ASSERT_EQ(m_Reply->OnCommit(KY_R_OK, nullptr), KY_R_OK);
    EXPECT_EQ(m_Reply->Wait(), KY_R_OK);
}

TEST_F(TransactionReplyTest, AnswersOnlyItsOwnInterface)
{
    void* out = nullptr;
    ASSERT_EQ(m_Reply->QueryInterface(PI::IID_ITransactionReply, &out), KY_R_OK);
    EXPECT_EQ(out, static_cast<PI::ITransactionReply*>(m_Reply.Get()));
    static_cast<PI::ITransactionReply*>(out)->Release();
    ASSERT_EQ(m_Reply->QueryInterface(IID_IKyUnknown, &out), KY_R_OK);
    EXPECT_EQ(out, static_cast<PI::ITransactionReply*>(m_Reply.Get()));
    static_cast<PI::ITransactionReply*>(out)->Release();
    // The out-pointer still holds the address from the previous query, so null afterwards shows
    // that a refused query clears it.
    EXPECT_EQ(m_Reply->QueryInterface(PI::IID_ITransaction, &out), KY_R_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_Reply->QueryInterface(PI::IID_ITransactionReply, nullptr), KY_R_INVALID_POINTER);
    m_Reply->AddRef();
    // Only the fixture's reference is left, which also proves that each successful query above
    // added exactly one.
    EXPECT_EQ(m_Reply->Release(), 1u);
}
} // namespace
