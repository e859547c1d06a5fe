/*
 * Checks that a thread blocked in a reply's Wait gets the code, and for a begin also the
 * transaction, that another thread hands to the reply. The parameterised test crosses the moment
 * of delivery with the kind of answer. One table of outcomes decides both what the simulated host
 * sends and what the waiter must receive. The trace serves as synchronisation as well as evidence:
 * a test learns from the "waiting..." line that the waiter is about to block, and only then
 * answers. Two further tests use the callback base directly for a wake-up that carries no answer
 * and for notifications that arrive before the wait.
 */
#include "service/keshcommonlib/keshcallbackbase.h"

#include "commonlibfakes.h"
#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include "support/countingfake.h"
#include "support/tracecapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

namespace
{
using namespace std::chrono_literals;
using KESH::CKESHCallbackBase;
using KESH::CKESHTransactionReply;

// Limit for steps that should finish almost at once. A passing run goes on as soon as the event
// happens, so only a failing one spends the five seconds.
constexpr auto kBound = 5s;

using KyTest::CFakeTransaction;

// When the host's answer arrives, relative to the waiting thread.
enum class EDelivery
{
    BeforeTheWait, // inside the host call, before the caller reaches Wait
    WhileWaiting,  // on a host thread, once the caller blocks
    Racing         // on a host thread, started together with the wait
};

enum class EAnswer
{
    // The two Begin answers are awaited through the Wait overload that hands out the transaction,
    // the other two through the one that returns only the code.
    BeginWithTransaction,
    BeginFailedWithoutTransaction,
    CommitSucceeded,
    RollbackFailed
};

struct Outcome
{
    KYRESULT Code;
    bool DeliversTransaction;
};

Outcome ExpectedOutcome(EAnswer answer)
{
    switch (answer)
    {
    case EAnswer::BeginWithTransaction:
        return {KY_R_OK, true};
    case EAnswer::BeginFailedWithoutTransaction:
        return {KY_R_FAIL, false};
    case EAnswer::CommitSucceeded:
        return {KY_R_OK, true};
    case EAnswer::RollbackFailed:
        return {KY_R_NOT_EXISTING, false};
    }
    // Reached only by a value outside the enumeration; it yields a zeroed code and no transaction.
    return {};
}

bool IsBegin(EAnswer answer)
{
    return answer == EAnswer::BeginWithTransaction || answer == EAnswer::BeginFailedWithoutTransaction;
}

class WaitableReplyTest : public ::testing::TestWithParam<std::tuple<EDelivery, EAnswer>>
{
protected:
    // The tests wait for and count trace lines of Wait, so the level must be raised before a reply
    // is used.
    void SetUp() override { m_Trace.SetLevel("KESH", "KESHCommonLib", 6); }

    // The host's side: calls the reply as the answer asks.
    void Answer(CKESHTransactionReply* reply, EAnswer answer)
    {
        const Outcome outcome = ExpectedOutcome(answer);
        // A successful commit passes the transaction too, although its waiter never asks for it;
        // the reference count at the end shows whether the reply let go of it.
        PI::ITransaction* transaction = outcome.DeliversTransaction ? &m_Transaction : nullptr;
        switch (answer)
        {
        case EAnswer::BeginWithTransaction:
        case EAnswer::BeginFailedWithoutTransaction:
            reply->OnBegin(outcome.Code, transaction);
            break;
        case EAnswer::CommitSucceeded:
            reply->OnCommit(outcome.Code, transaction);
            break;
        case EAnswer::RollbackFailed:
            reply->OnRollback(outcome.Code, transaction);
            break;
        }
    }

    TraceCapture m_Trace;
    CFakeTransaction m_Transaction;
};

TEST_P(WaitableReplyTest, TheWaiterGetsTheHostsAnswerWhenItArrives)
{
    // Named copies, not a structured binding: the lambdas below capture them.
    const EDelivery delivery = std::get<0>(GetParam());
    const EAnswer answer = std::get<1>(GetParam());
    const Outcome expected = ExpectedOutcome(answer);
    {
        // The inner scope destroys the reply before the transaction's references are counted,
        // since the reply may still hold one until then.
        CKyCompPtr<CKESHTransactionReply> reply(new CKESHTransactionReply());
        if (delivery == EDelivery::BeforeTheWait)
            Answer(reply, answer);

        PI::ITransaction* delivered = nullptr;
        std::future<KYRESULT> waiter = std::async(
            std::launch::async, [&] { return IsBegin(answer) ? reply->Wait(&delivered) : reply->Wait(); });

        std::thread host;
        if (delivery == EDelivery::WhileWaiting)
        {
            ASSERT_TRUE(m_Trace.WaitForPart("KESH::CKESHCallbackBase::Wait: waiting...", kBound))
                << m_Trace.Dump();
            EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "blocked until the answer";
        }
        // The thread captures its own counted pointer, so its hold on the reply does not depend on
        // the test's variable.
        if (delivery != EDelivery::BeforeTheWait)
            host = std::thread([&, replyForHost = CKyCompPtr<CKESHTransactionReply>(reply)]
                               { Answer(replyForHost, answer); });

        const bool answered = waiter.wait_for(kBound) == std::future_status::ready;
        // A future from std::async blocks in its destructor until the task ends, so leaving
        // through the ASSERT below with the waiter still blocked would hang the test.
        if (!answered)
            reply->SetErrorCodeAndNotify(KY_R_UNEXPECTED); // free the waiter before failing
        // Joined before the ASSERT, because destroying a joinable thread terminates the process.
        if (host.joinable())
            host.join();
        ASSERT_TRUE(answered) << m_Trace.Dump();
        EXPECT_EQ(waiter.get(), expected.Code);
        if (IsBegin(answer))
        {
            // Read only after get(), which orders the waiter's write to delivered before this
            // read. The waiter owns the reference it received and gives it back here.
            EXPECT_EQ(delivered, expected.DeliversTransaction ? &m_Transaction : nullptr);
            if (delivered != nullptr)
                delivered->Release();
        }
        if (delivery == EDelivery::BeforeTheWait)
        {
            // An answer that is already there must be returned without blocking. Racing has no
            // such check, as either order is legitimate.
            EXPECT_EQ(m_Trace.CountOf("%1: waiting..."), 0u) << m_Trace.Dump();
        }
        if (delivery == EDelivery::WhileWaiting)
        {
            EXPECT_EQ(m_Trace.CountOf("%1: wakeup"), 1u) << m_Trace.Dump();
        }
    }
    // Zero references means nothing leaked; zero over-releases means the balance was not reached
    // by releasing too often.
    EXPECT_EQ(m_Transaction.References(), 0u);
    EXPECT_EQ(m_Transaction.OverReleases(), 0u);
}

// Three deliveries by four answers give twelve tests.
INSTANTIATE_TEST_SUITE_P(DeliveryByOutcome, WaitableReplyTest,
                         ::testing::Combine(::testing::Values(EDelivery::BeforeTheWait,
                                                              EDelivery::WhileWaiting, EDelivery::Racing),
                                            ::testing::Values(EAnswer::BeginWithTransaction,
                                                              EAnswer::BeginFailedWithoutTransaction,
                                                              EAnswer::CommitSucceeded,
                                                              EAnswer::RollbackFailed)));

// Gives the test the condition variable, to wake the waiter without an answer.
class CWakeableCallback : public CKESHCallbackBase
{
public:
    void WakeWithoutAnswer()
    {
        // With the mutex held, the notification cannot slip in between the waiter's check and its
        // block, where it would be lost.
        std::lock_guard<std::mutex> lock(m_WaitMutex);
        m_Condition.notify_all();
    }
};

TEST(WaitableReplyWakeUpTest, AWakeUpWithoutAnswerWaitsAgain)
{
    TraceCapture trace;
    trace.SetLevel("KESH", "KESHCommonLib", 6);
    // Declared before the future, so it is destroyed after it and outlives the waiting thread.
    CWakeableCallback callback;
    std::future<KYRESULT> waiter = std::async(std::launch::async, [&] { return callback.Wait(); });

    ASSERT_TRUE(trace.WaitForPart("waiting...", kBound));
    callback.WakeWithoutAnswer();
    // Lines of the waiter: getting unique lock, beofre while, waiting...,
    // wakeup, waiting... again.
    const bool waitsAgain = trace.WaitForCount(5, kBound);
    // EXPECT rather than ASSERT, and waitsAgain is judged only further down: the waiter must be
    // released first, or an early return would block on the future.
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    callback.SetErrorCodeAndNotify(KY_R_ACCESS_DENIED);
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(waitsAgain) << trace.Dump();
    EXPECT_EQ(trace.CountOf("%1: waiting..."), 2u) << trace.Dump();
    EXPECT_EQ(waiter.get(), KY_R_ACCESS_DENIED);
}

TEST(WaitableReplyWakeUpTest, NotificationsAreNotCounted)
{
    TraceCapture trace;
    trace.SetLevel("KESH", "KESHCommonLib", 6);
    CWakeableCallback callback;
    callback.SetErrorCodeAndNotify(KY_R_FAIL);
    callback.SetErrorCodeAndNotify(KY_R_NOT_EXISTING);
    // Two notifications before the wait leave one pending answer, and the later code replaces the
    // earlier one.
    EXPECT_EQ(callback.Wait(), KY_R_NOT_EXISTING);

    // Without clearing, lines of the first Wait could be mistaken for those of the second.
    trace.Clear();
    // Re-armed: the next wait blocks until the next notification.
    std::future<KYRESULT> waiter = std::async(std::launch::async, [&] { return callback.Wait(); });
    ASSERT_TRUE(trace.WaitForPart("waiting...", kBound)) << trace.Dump();
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    callback.SetErrorCodeAndNotify(KY_R_OK);
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), KY_R_OK);
}
} // namespace
