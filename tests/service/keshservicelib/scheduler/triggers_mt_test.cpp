// The trigger objects under concurrent use (setters, getters, listeners that
// come and go, one that unregisters itself inside the change), and together
// with the host scheduler stand-in: the scheduler registers on them, reads
// them back on a change and lets go of them again.
#include "triggerfakes.h"

#include "service/keshservicelib/scheduler/keshrecurrenttriggerimpl.h"
#include "service/keshservicelib/scheduler/keshtagtriggerimpl.h"

#include "support/countingfake.h"
#include "support/hostfixture.h"

#include "host/scheduler/scheduler.h"
#include "host/scheduler/schedulertesting.h"

#include "framework/kycompptr.h"
#include "framework/kyhandles.h"
#include "framework/kyvariant.h"
#include <veld/veldfoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using HostRuntime::CSchedulerHost;
using HostRuntime::TicksFromCivil;
using KESH::CKESHRecurrentTriggerImpl;
using KESH::CKESHTagTriggerImpl;
using TriggerTest::CFakeListener;

// Exercises the trigger objects first alone, with four threads setting, reading and changing the
// listeners at once, and then under the host scheduler with a simulated clock. Both tests end by
// checking listener and reference counts, so a registration that is not given back shows up. The
// host works asynchronously, so the second test calls WaitIdle after a change, a clock step or a
// tag write before it looks at the sink; this is the longest it waits each time.
constexpr auto kWait = 30s;

TEST(TriggerObjectsConcurrency, SettersGettersAndListenersThatComeAndGo)
{
    CKyCompPtr<CKESHTagTriggerImpl> trigger(new CKESHTagTriggerImpl());
    std::atomic<bool> stop{false};
    CFakeListener selfRemoving;
    std::atomic<int> removals{0};
    // Says whether selfRemoving is on the trigger. The callback clears it after leaving, and the
    // third thread sets it before registering again.
    std::atomic<bool> registered{false};
    // Runs inside the trigger's own notification, so Unregister has to work from there without a
    // deadlock. Only a successful removal is counted.
    selfRemoving.Action = [&](PI::ITrigger* told)
    {
        if (told->Unregister(&selfRemoving) == 0)
        {
            removals++;
            registered = false;
        }
    };
    CFakeListener steady;
    ASSERT_EQ(0, trigger->Register(&steady));
    // Registered before the setter starts, so it leaves at least once.
    registered = true;
    ASSERT_EQ(0, trigger->Register(&selfRemoving));

    std::vector<std::thread> threads;
    threads.emplace_back(
        [&]
        {
            CKyREF tag = CKyREF::FromString(L"1.2.3.4.5.6");
            for (int i = 0; i < 2000; ++i)
            {
                // Each setter tells the listeners once, even SetId, which passes the same tag in
                // every round.
                trigger->SetCondition(static_cast<uint32_t>(i));
                trigger->SetConditionValue(CKyVariant::FromInt32(i));
                trigger->SetId(tag.Get());
            }
            stop = true;
        });
    threads.emplace_back(
        [&]
        {
            while (!stop)
            {
                uint32_t condition = 0;
                trigger->GetCondition(&condition);
                CKyVariant value;
                KYVARIANT raw;
                // The getter fills a raw variant that the caller has to release. It is attached
                // only on success, since raw is not initialised before the call.
                if (trigger->GetConditionValue(&raw) == 0)
                    value.Attach(raw);
                CKyREF id;
                trigger->GetId(id.PutOut());
            }
        });
    threads.emplace_back(
        [&]
        {
            // The self-removing listener is put back whenever it left.
            while (!stop)
                if (!registered.exchange(true))
                    trigger->Register(&selfRemoving);
        });
    threads.emplace_back(
        [&]
        {
            // Keeps the listener list changing while the setter thread is notifying from it.
            CFakeListener passing;
            while (!stop)
            {
                trigger->Register(&passing);
                trigger->Unregister(&passing);
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    // 2000 rounds of three setters. The steady listener stayed registered throughout, so it must
    // miss none and hear none twice.
    EXPECT_EQ(6000u, steady.Count());
    EXPECT_GT(removals.load(), 0);
    // The threads may stop with the listener on or off the trigger, so it is removed until nothing
    // is left.
    while (trigger->Unregister(&selfRemoving) == 0)
    {
    }
    EXPECT_EQ(0u, selfRemoving.References());
    EXPECT_EQ(0, trigger->Unregister(&steady));
    // Only the test's own pointer remains; a higher count would mean that a reader or listener
    // left a reference behind.
    EXPECT_EQ(1u, trigger->RefCount());
}

// Keeps each firing in order of arrival. The trigger pointers are stored without a reference and
// serve only for comparing identity. The lock is needed because the host may fire while the test
// reads.
class CRecordingSink : public KyTest::TCountingFake<PI::ITriggerNotify>
{
public:
    CRecordingSink() : TCountingFake({PI::IID_ITriggerNotify}) {}
    void OnTrigger(PI::ITrigger* trigger, uint32_t status) override
    {
        std::lock_guard lock(m_Mutex);
        m_Fired.emplace_back(trigger, status);
    }
    std::vector<std::pair<PI::ITrigger*, uint32_t>> Fired() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Fired;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::pair<PI::ITrigger*, uint32_t>> m_Fired;
};

class TriggersWithTheHostScheduler : public KyTest::FreshHostTest
{
};

TEST_F(TriggersWithTheHostScheduler, RegisteredReadBackAndReleased)
{
    // Noon is past both start times used below, 08:00 and 09:00, so the next firing can only fall
    // on 2 March.
    auto& clock = CSchedulerHost::UseSimulatedClock(TicksFromCivil({2024, 3, 1, 12}));
    CRecordingSink sink;
    CKyCompPtr<IKyUnknown> unknown;
    ASSERT_EQ(0, CreateMainPluginByKey(L"PIScheduler", unknown.PutOut()));
    CKyCompPtr<PI::IScheduler> scheduler;
    ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IScheduler, scheduler));
    unknown = nullptr;
    ASSERT_EQ(0, scheduler->Activate());
    ASSERT_EQ(0, scheduler->Initialize(nullptr, &sink));

    // Built as the report scheduler builds them: setters first, then added.
    CKyCompPtr<CKESHRecurrentTriggerImpl> recurrent(new CKESHRecurrentTriggerImpl());
    recurrent->SetRecurringType(1);
    recurrent->SetStartTime(TicksFromCivil({2024, 3, 1, 8}));
    ASSERT_EQ(0, recurrent->SetPeriodicity(1));
    CKyCompPtr<CKESHTagTriggerImpl> tag(new CKESHTagTriggerImpl());
    CKyREF tagRef = CKyREF::FromString(L"7.0.0.0.0.1");
    tag->SetId(tagRef.Get());
    tag->SetCondition(5);
    tag->SetConditionTag(nullptr);
    tag->SetConditionValue(CKyVariant(L"10"));
    ASSERT_EQ(0, scheduler->AddTrigger(recurrent.Get()));
    ASSERT_EQ(0, scheduler->AddTrigger(tag.Get()));
    // AddTrigger puts one listener on each trigger; that is how later setter calls reach the
    // scheduler.
    EXPECT_EQ(1u, recurrent->ListenerCount());
    EXPECT_EQ(1u, tag->ListenerCount());

    // A change reaches the scheduler through its listener.
    recurrent->SetStartTime(TicksFromCivil({2024, 3, 1, 9}));
    // The change must be taken in before the clock moves, or the step could still be judged by the
    // old start time.
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    // 08:30 lies between the old start and the new one: a scheduler still holding 08:00 would fire
    // here.
    clock.Set(TicksFromCivil({2024, 3, 2, 8, 30}));
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    EXPECT_TRUE(sink.Fired().empty()) << "the start moved to 09:00";
    clock.Set(TicksFromCivil({2024, 3, 2, 9}));
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    ASSERT_EQ(1u, sink.Fired().size());
    EXPECT_EQ(static_cast<PI::ITrigger*>(recurrent.Get()), sink.Fired()[0].first);
    EXPECT_EQ(0xC0u, sink.Fired()[0].second);

    // 11 meets the condition set above with the value "10". The quality written with the tag,
    // 0x40, arrives as the status of the firing.
    ASSERT_EQ(0, CSchedulerHost::WriteTag(tagRef.Get(), CKyVariant::FromInt32(11), 0x40));
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    ASSERT_EQ(2u, sink.Fired().size());
    EXPECT_EQ(static_cast<PI::ITrigger*>(tag.Get()), sink.Fired()[1].first);
    EXPECT_EQ(0x40u, sink.Fired()[1].second);

    ASSERT_EQ(0, scheduler->RemoveTrigger(tag.Get()));
    EXPECT_EQ(0u, tag->ListenerCount());
    EXPECT_EQ(1u, tag->RefCount());
    // Deactivate lets go of the trigger that was not removed by hand and of the sink, even though
    // the test still holds the scheduler.
    ASSERT_EQ(0, scheduler->Deactivate());
    EXPECT_EQ(0u, recurrent->ListenerCount());
    EXPECT_EQ(1u, recurrent->RefCount());
    EXPECT_EQ(0u, sink.References());
}
} // namespace
