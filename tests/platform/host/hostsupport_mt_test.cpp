// The shared stand-in helpers: reply delivery order and reset, and waiting for
// recorded calls made on other threads.
#include "hostfakes.h"

#include "host/hostsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using HostSupport::CReplyDelivery;
using HostSupport::EReplyMode;
using HostTest::kWait;

TEST(ReplyDeliveryTest, AnswersRunInHandOverOrderOnOneThread)
{
    CReplyDelivery delivery;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto answer = [&](int id)
    {
        return [&, id]
        {
            std::lock_guard lock(mutex);
            order.push_back(id);
            threads.push_back(std::this_thread::get_id());
        };
    };

    delivery.SetMode(EReplyMode::Held);
    delivery.Deliver(answer(1));
    delivery.Deliver(answer(2));
    EXPECT_EQ(2u, delivery.HeldCount());
    delivery.SetMode(EReplyMode::Later);
    EXPECT_EQ(2u, delivery.ReleaseHeld());
    delivery.Deliver(answer(3));
    ASSERT_TRUE(delivery.WaitDelivered(3, kWait));
    ASSERT_TRUE(delivery.WaitIdle(kWait));

    delivery.SetMode(EReplyMode::Inline);
    delivery.Deliver(answer(4));
    EXPECT_EQ(4u, delivery.DeliveredCount());

    std::lock_guard lock(mutex);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), order);
    EXPECT_NE(std::this_thread::get_id(), threads[0]);
    EXPECT_EQ(threads[0], threads[2]);
    EXPECT_EQ(std::this_thread::get_id(), threads[3]);
}

TEST(ReplyDeliveryTest, ResetRunsQueuedAnswersAndDropsHeldOnes)
{
    CReplyDelivery delivery;
    HostTest::CGate gate;
    HostTest::CCallCounter ran, started;
    // Held answers own a shared state; dropping them must release it.
    auto held = std::make_shared<int>(0);
    delivery.Deliver(
        [&]
        {
            started.Count();
            gate.Pass();
            ran.Count();
        });
    delivery.Deliver([&] { ran.Count(); });
    delivery.SetMode(EReplyMode::Held);
    delivery.Deliver([held] { ++*held; });
    ASSERT_TRUE(started.WaitFor(1));

    std::thread resetting([&] { delivery.Reset(); });
    gate.Open();
    resetting.join();
    EXPECT_EQ(2, ran.Calls());
    EXPECT_EQ(0, *held);
    EXPECT_EQ(1, held.use_count());
    EXPECT_EQ(EReplyMode::Later, delivery.Mode());
    EXPECT_EQ(0u, delivery.HeldCount());

    // The delivery works again after a reset.
    delivery.Deliver([&] { ran.Count(); });
    EXPECT_TRUE(ran.WaitFor(3));
}

TEST(ReplyDeliveryTest, AnAnswerMayDestroyItsOwnDelivery)
{
    // The pattern of a plug-in whose answer drops the last reference of the
    // delivery's owner: the answers behind it still run, and nothing of the
    // destroyed delivery is touched afterwards (the address sanitizer sees
    // that).
    for (int round = 0; round < 20; ++round)
    {
        auto* delivery = new CReplyDelivery();
        HostTest::CCallCounter ranBehind;
        HostTest::CGate gate;
        delivery->Deliver(
            [delivery, &gate]
            {
                gate.Pass();
                delete delivery;
            });
        delivery->Deliver([&] { ranBehind.Count(); });
        gate.Open();
        ASSERT_TRUE(ranBehind.WaitFor(1));
    }
}

TEST(ReplyDeliveryTest, AnAnswerMayResetItsOwnDelivery)
{
    CReplyDelivery delivery;
    HostTest::CCallCounter ran;
    auto held = std::make_shared<int>(0);
    delivery.SetMode(EReplyMode::Held);
    delivery.Deliver([held] { ++*held; });
    delivery.SetMode(EReplyMode::Later);
    delivery.Deliver(
        [&]
        {
            delivery.Reset();
            ran.Count();
        });
    delivery.Deliver([&] { ran.Count(); });
    ASSERT_TRUE(ran.WaitFor(2)) << "the answer queued behind the reset still runs";
    EXPECT_EQ(1, held.use_count()) << "the held answer was dropped";

    // The delivery still works afterwards.
    delivery.Deliver([&] { ran.Count(); });
    EXPECT_TRUE(ran.WaitFor(3));
}

TEST(CallRecorderTest, WaitsForCallsRecordedOnOtherThreads)
{
    HostSupport::SetCallRecording(true);
    HostSupport::CPluginControl control;
    control.Failures().FailCall("Commit", KY_R_FAIL, 3);
    std::vector<KYRESULT> results(4);
    std::thread caller(
        [&]
        {
            for (KYRESULT& result : results)
                result = control.Enter("Commit", "detail");
        });
    EXPECT_TRUE(control.Calls().WaitForCount("Commit", 4, kWait));
    caller.join();
    EXPECT_EQ((std::vector<KYRESULT>{0, 0, KY_R_FAIL, 0}), results);
    EXPECT_EQ("detail", control.Calls().Calls().back().Detail);
    EXPECT_FALSE(control.Calls().WaitForCount("Commit", 5, std::chrono::milliseconds(1)));
}

// With recording off a call is still counted, refused by a rule and seen by a
// sweep, whether its site names it once or by text; only its record (and the
// detail text made for it) is left out.
TEST(FailureInjectorTest, WithRecordingOffCallsAreCountedAndRefusedButNotRecorded)
{
    HostSupport::SetCallRecording(false);
    HostSupport::CPluginControl control("Kind");
    control.Failures().FailCall("Get", KY_R_FAIL, 2);
    EXPECT_EQ(0, control.Enter(HOST_CALL("Get")));
    EXPECT_EQ(KY_R_FAIL, control.Enter("Get", "detail"));
    EXPECT_EQ(0, control.Enter(HOST_CALL("Get"),
                               []
                               {
                                   ADD_FAILURE() << "a detail made for a call not recorded";
                                   return std::string();
                               }));
    EXPECT_EQ(3u, control.Failures().CallCount("Get"));
    EXPECT_EQ(0u, control.Failures().CallCount("Put"));
    EXPECT_TRUE(control.Calls().Calls().empty());

    HostSupport::CHostCallSweep::Start(2);
    EXPECT_EQ(0, control.Enter(HOST_CALL("Put")));
    EXPECT_EQ(KY_R_FAIL, control.Enter(HOST_CALL("Put")));
    const HostSupport::CHostCallSweep::CRun run = HostSupport::CHostCallSweep::Stop();
    EXPECT_EQ("Kind::Put", run.FailedCall);
    EXPECT_EQ(2u, run.Calls);
    EXPECT_EQ(0, control.Enter(HOST_CALL("Put")));

    HostSupport::SetCallRecording(true);
    EXPECT_EQ(0, control.Enter(HOST_CALL("Get"), [] { return std::string("made"); }));
    ASSERT_EQ(1u, control.Calls().Calls().size());
    EXPECT_EQ("made", control.Calls().Calls().back().Detail);
    control.Reset();
    EXPECT_EQ(0u, control.Failures().CallCount("Get"));
}
} // namespace
