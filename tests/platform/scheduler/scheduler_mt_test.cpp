// The scheduler stand-in: created by key, its states, firings on its own
// thread with the pointer AddTrigger received, the simulated clock (a jump
// fires once, a past start is no reason to fire), occurrence counts, changes
// read back, tag conditions through WriteTag, the listener registered and
// unregistered, and RemoveTrigger and Deactivate from inside OnTrigger.
#include "schedulerfakes.h"

#include "support/hostfixture.h"

#include "host/scheduler/scheduler.h"
#include "host/scheduler/schedulertesting.h"

#include "framework/kycompptr.h"
#include <veld/veldfoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace
{
using HostRuntime::CRecurrence;
using HostRuntime::CScheduler;
using HostRuntime::CSchedulerHost;
using HostRuntime::TicksFromCivil;
using HostRuntime::TicksPerDay;
using namespace SchedulerTest;

// The first occurrence is 1 March 08:00, four hours before the fixture's clock starts at 12:00 on
// that day. A trigger added at once has therefore missed it, and its next occurrence is 2 March
// 08:00.
CRecurrence DailyAt8(uint16_t periodicity = 1)
{
    CRecurrence rule;
    rule.Type = 1;
    rule.Start = TicksFromCivil({2024, 3, 1, 8});
    rule.Periodicity = periodicity;
    return rule;
}

// Gives each test a simulated clock standing at 1 March 2024 12:00 and a scheduler that is already
// activated and initialised with m_Sink. The sink collects the firings, and time moves only when a
// test sets the clock.
class SchedulerTest : public KyTest::FreshHostTest
{
protected:
    void SetUp() override
    {
        FreshHostTest::SetUp();
        m_Clock = &CSchedulerHost::UseSimulatedClock(TicksFromCivil({2024, 3, 1, 12}));
        m_Scheduler = Create();
        ASSERT_TRUE(m_Scheduler);
        ASSERT_EQ(0, m_Scheduler->Activate());
        ASSERT_EQ(0, m_Scheduler->Initialize(nullptr, &m_Sink));
    }
    void TearDown() override
    {
        // The pointer is null when a test has dropped the last reference itself or Create failed.
        // Tests that have already stopped the scheduler come through here as well, which works
        // because a repeated Deactivate returns 0.
        if (m_Scheduler)
            m_Scheduler->Deactivate();
        // The scheduler goes before the base fixture takes its host down, the reverse of the order
        // in SetUp.
        m_Scheduler = nullptr;
        FreshHostTest::TearDown();
    }

    // Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which does
    // not compile in a function that returns one. SetUp turns an empty result into a fatal
    // failure.
    static CKyCompPtr<PI::IScheduler> Create()
    {
        CKyCompPtr<IKyUnknown> unknown;
        EXPECT_EQ(0, CreateMainPluginByKey(L"PIScheduler", unknown.PutOut()));
        CKyCompPtr<PI::IScheduler> scheduler;
        EXPECT_EQ(0, unknown.QueryInterface(PI::IID_IScheduler, scheduler));
        return scheduler;
    }
    // The fakes are the test's locals: the scheduler lets go of them first.
    void StopScheduler() { EXPECT_EQ(0, m_Scheduler->Deactivate()); }
    // Reaches NextOccurrence and Stats through the concrete class. The unchecked downcast holds
    // only while m_Scheduler is set and the key creates a CScheduler. It still works after
    // Deactivate, since the pointer keeps the object alive.
    CScheduler& Impl() { return *static_cast<CScheduler*>(m_Scheduler.Get()); }
    // Returns once the scheduler is idle, so a test can compare firing counts straight away. It
    // cannot be used while a sink action is blocked, because idle would not be reached; such tests
    // set the clock directly.
    void AdvanceTo(HostRuntime::CCivilTime time)
    {
        m_Clock->Set(TicksFromCivil(time));
        ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    }
    // Waiting after each write makes the scheduler judge the values one by one, so a short-lived
    // value such as the 3 between 16 and 11 in the condition table is seen.
    void Write(uint32_t tag, const CKyVariant& value, uint32_t quality = 0xC0)
    {
        ASSERT_EQ(0, CSchedulerHost::WriteTag(TagRef(tag).Get(), value, quality));
        ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    }

    HostRuntime::CSimulatedSchedulerClock* m_Clock = nullptr;
    // Declared before m_Scheduler on purpose: members are destroyed in reverse order, so the
    // scheduler's pointer is released while the sink still exists.
    CFakeSink m_Sink;
    CKyCompPtr<PI::IScheduler> m_Scheduler;
};

// Walks a second scheduler through its life: created, activated, initialised, deactivated. Calls
// out of order are refused with a code that tells which step is lacking, and a refused call leaves
// the state as it was.
TEST_F(SchedulerTest, States)
{
    CFakeSink sink;
    CFakeRecurrentTrigger trigger(DailyAt8());
    CKyCompPtr<PI::IScheduler> fresh = Create();
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, fresh->Initialize(nullptr, &sink)) << "not activated";
    ASSERT_EQ(0, fresh->Activate());
    // Activated but without a sink, the answer is KY_R_NO_INIT; before Activate and after
    // Deactivate it is KY_R_INVALID_OBJECT_STATE.
    EXPECT_EQ(KY_R_NO_INIT, fresh->AddTrigger(&trigger));
    // The refused null sink must not count as the one permitted initialisation, since the next
    // call has to succeed.
    EXPECT_EQ(KY_R_INVALID_POINTER, fresh->Initialize(nullptr, nullptr));
    ASSERT_EQ(0, fresh->Initialize(nullptr, &sink));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, fresh->Initialize(nullptr, &sink)) << "twice";
    // The cast gives the null pointer the recurrent trigger's interface type, so the argument
    // check for that kind is the one under test.
    EXPECT_EQ(KY_R_INVALID_POINTER, fresh->AddTrigger(static_cast<PI::IRecurrentTrigger*>(nullptr)));
    ASSERT_EQ(0, fresh->AddTrigger(&trigger));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, fresh->AddTrigger(&trigger)) << "held already";
    CFakeTagTrigger notHeld(1, 0, CKyVariant());
    EXPECT_EQ(KY_R_NOT_EXISTING, fresh->RemoveTrigger(&notHeld));
    EXPECT_EQ(0, fresh->Deactivate());
    // The trigger was never removed by hand, so Deactivate has to unregister the listener and drop
    // the references to both locals.
    EXPECT_EQ(0u, trigger.ListenerCount());
    EXPECT_EQ(0u, trigger.References());
    EXPECT_EQ(0u, sink.References());
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, fresh->AddTrigger(&trigger));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, fresh->RemoveTrigger(&trigger));
    EXPECT_EQ(0, fresh->Deactivate()) << "again";
}

TEST_F(SchedulerTest, InjectedFailuresAndRecordedCalls)
{
    CFakeRecurrentTrigger recurrent(DailyAt8());
    CFakeTagTrigger tag(1, 0, CKyVariant());
    auto& control = CScheduler::Control();
    // An injected failure is used up by one call: the first AddTrigger is refused and leaves no
    // listener behind, and the same call then succeeds.
    control.Failures().FailCall("AddTrigger", KY_R_ACCESS_DENIED);
    EXPECT_EQ(KY_R_ACCESS_DENIED, m_Scheduler->AddTrigger(&recurrent));
    EXPECT_EQ(0u, recurrent.ListenerCount());
    EXPECT_EQ(0, m_Scheduler->AddTrigger(&recurrent));
    EXPECT_EQ(0, m_Scheduler->AddTrigger(&tag));
    control.Failures().FailCall("RemoveTrigger", KY_R_FAIL);
    EXPECT_EQ(KY_R_FAIL, m_Scheduler->RemoveTrigger(&tag));
    // A failed RemoveTrigger leaves the trigger held, with its listener still registered, so the
    // caller can try again.
    EXPECT_EQ(1u, tag.ListenerCount());
    EXPECT_EQ(0, m_Scheduler->RemoveTrigger(&tag));

    // The record is read before StopScheduler, so no Deactivate appears in it. It opens with the
    // two calls made by SetUp and includes the calls that were made to fail, which is why
    // AddTrigger recurrent and RemoveTrigger tag are each there twice.
    const auto calls = control.Calls().Calls();
    std::vector<std::string> seen;
    for (const auto& call : calls)
        seen.push_back(call.Call + " " + call.Detail);
    const std::vector<std::string> expected = {
        "Activate ",      "Initialize ",       "AddTrigger recurrent", "AddTrigger recurrent",
        "AddTrigger tag", "RemoveTrigger tag", "RemoveTrigger tag"};
    EXPECT_EQ(expected, seen);

    // Each round makes one of the three calls fail and runs them all. The others may be refused in
    // consequence, so the check asks only that the injected code came back from one of them.
    for (const char* call : {"Activate", "Initialize", "Deactivate"})
    {
        control.Failures().FailCall(call, KY_R_NOT_SUPPORTED);
        CFakeSink sink; // outlives the scheduler that holds it
        CKyCompPtr<PI::IScheduler> other = Create();
        const KYRESULT activated = other->Activate();
        const KYRESULT initialised = other->Initialize(nullptr, &sink);
        const KYRESULT deactivated = other->Deactivate();
        EXPECT_TRUE(activated == KY_R_NOT_SUPPORTED || initialised == KY_R_NOT_SUPPORTED ||
                    deactivated == KY_R_NOT_SUPPORTED)
            << call;
        control.Failures().Reset();
    }
    StopScheduler();
}

TEST_F(SchedulerTest, RecurrenceFiresOnItsOwnThreadWithTheAddedPointer)
{
    CFakeRecurrentTrigger trigger(DailyAt8());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    EXPECT_EQ(1u, trigger.ListenerCount());
    // Without this wait a count of zero could merely mean that the scheduler's thread had not yet
    // looked at the new trigger.
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    EXPECT_EQ(0u, m_Sink.Count()) << "the start lies before now: no firing";
    EXPECT_EQ(TicksFromCivil({2024, 3, 2, 8}), Impl().NextOccurrence(&trigger));

    AdvanceTo({2024, 3, 2, 7, 59, 59});
    EXPECT_EQ(0u, m_Sink.Count());
    AdvanceTo({2024, 3, 2, 8});
    ASSERT_EQ(1u, m_Sink.Count());
    const CFiring firing = m_Sink.Firings()[0];
    // The sink records an ITrigger pointer, so the trigger is converted to that base before the
    // addresses are compared.
    EXPECT_EQ(static_cast<PI::ITrigger*>(&trigger), firing.Trigger);
    EXPECT_EQ(0xC0u, firing.Status);
    EXPECT_NE(std::this_thread::get_id(), firing.Thread);
    EXPECT_EQ(1u, CSchedulerHost::Firings().Count("OnTrigger"));
    EXPECT_EQ(TicksFromCivil({2024, 3, 3, 8}), Impl().NextOccurrence(&trigger));
    StopScheduler();
}

TEST_F(SchedulerTest, AClockJumpFiresOnceAndSchedulesFromTheNewNow)
{
    CFakeRecurrentTrigger trigger(DailyAt8());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    // The jump passes ten occurrences, 08:00 on each day from 2 to 11 March. They collapse into
    // one firing, and the next occurrence is reckoned from 11 March 09:00.
    AdvanceTo({2024, 3, 11, 9});
    EXPECT_EQ(1u, m_Sink.Count());
    EXPECT_EQ(TicksFromCivil({2024, 3, 12, 8}), Impl().NextOccurrence(&trigger));
    // Backwards: nothing fires, the next occurrence stays.
    AdvanceTo({2024, 3, 5, 9});
    EXPECT_EQ(1u, m_Sink.Count());
    StopScheduler();
}

// The count belongs to the rule: the occurrence of 1 March (before the
// trigger was added) is the first of three, a change that keeps Start or a
// new scheduler neither restarts nor stretches it, a new Start counts anew.
TEST_F(SchedulerTest, AnOccurrenceCountSurvivesChangesAndRestarts)
{
    CRecurrence rule = DailyAt8();
    rule.RangeEndMode = 1;
    // Counted from Start, the three occurrences are 1, 2 and 3 March at 08:00. The first was
    // missed, so two firings are left.
    rule.OccurrenceCount = 3;
    CFakeRecurrentTrigger trigger(rule);
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    AdvanceTo({2024, 3, 2, 8});
    EXPECT_EQ(1u, m_Sink.Count());

    trigger.Change(rule);
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    // The change makes the scheduler read the rule once more. Start is the same, so the last
    // occurrence remains 3 March.
    EXPECT_EQ(1u, Impl().Stats().Rereads);
    EXPECT_EQ(TicksFromCivil({2024, 3, 3, 8}), Impl().NextOccurrence(&trigger));

    StopScheduler();
    m_Scheduler = Create();
    ASSERT_EQ(0, m_Scheduler->Activate());
    ASSERT_EQ(0, m_Scheduler->Initialize(nullptr, &m_Sink));
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    // Only 3 March is left to the new scheduler. It reports to the same sink, so the total goes
    // from 1 to 2, and 4 and 5 March add nothing.
    for (uint32_t day = 3; day <= 5; ++day)
        AdvanceTo({2024, 3, day, 8});
    EXPECT_EQ(2u, m_Sink.Count());
    EXPECT_FALSE(Impl().NextOccurrence(&trigger));

    // The new Start gives 4, 5 and 6 March at 10:00. The clock stands at 5 March 08:00, so the
    // first is already past but still counts. Firings on 5 and 6 March bring the total to 4, and 7
    // and 8 March stay silent.
    rule.Start = TicksFromCivil({2024, 3, 4, 10});
    trigger.Change(rule);
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    EXPECT_EQ(TicksFromCivil({2024, 3, 5, 10}), Impl().NextOccurrence(&trigger));
    for (uint32_t day = 5; day <= 8; ++day)
        AdvanceTo({2024, 3, day, 10});
    EXPECT_EQ(4u, m_Sink.Count());
    StopScheduler();
}

TEST_F(SchedulerTest, AJumpPastTheEndOfACountFiresOnce)
{
    CRecurrence rule = DailyAt8();
    rule.RangeEndMode = 1;
    rule.OccurrenceCount = 3;
    CFakeRecurrentTrigger trigger(rule);
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    // Of the occurrences on 1, 2 and 3 March, the last two are still open and both are jumped
    // over. They give one firing, although the rule has already ended at the new time.
    AdvanceTo({2024, 3, 20});
    EXPECT_EQ(1u, m_Sink.Count());
    EXPECT_FALSE(Impl().NextOccurrence(&trigger));
    StopScheduler();
}

TEST_F(SchedulerTest, AChangeOfATriggerNoLongerHeldIsIgnored)
{
    CFakeRecurrentTrigger trigger(DailyAt8());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    // The listener is fetched while the trigger is held, because the list is empty after
    // RemoveTrigger. Calling it later plays a change notice that arrives just after the removal.
    const auto listeners = trigger.Listeners();
    ASSERT_EQ(1u, listeners.size());
    ASSERT_EQ(0, m_Scheduler->RemoveTrigger(&trigger));
    EXPECT_EQ(0u, trigger.ListenerCount());
    EXPECT_EQ(0, listeners[0]->OnConfigurationChange(&trigger));
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    EXPECT_EQ(0u, Impl().Stats().Rereads);
    AdvanceTo({2024, 3, 3, 8});
    EXPECT_EQ(0u, m_Sink.Count());
    EXPECT_EQ(KY_R_NOT_EXISTING, m_Scheduler->RemoveTrigger(&trigger));
}

TEST_F(SchedulerTest, ATriggerThatCannotBeReadIsRefused)
{
    CFakeRecurrentTrigger trigger(DailyAt8());
    // AddTrigger has to read the rule; when a getter fails it passes that code on and keeps no
    // listener, reference or count of the trigger.
    trigger.FailGetters(KY_R_UNEXPECTED);
    EXPECT_EQ(KY_R_UNEXPECTED, m_Scheduler->AddTrigger(&trigger));
    EXPECT_EQ(0u, trigger.ListenerCount());
    EXPECT_EQ(0u, trigger.References());
    EXPECT_EQ(0u, Impl().Stats().RecurrentTriggers);
}

TEST_F(SchedulerTest, TriggersAndTheSinkAreReleasedOnDeactivate)
{
    CFakeRecurrentTrigger recurrent(DailyAt8());
    CFakeTagTrigger tag(1, 0, CKyVariant());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&recurrent));
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&tag));
    EXPECT_EQ(1u, m_Sink.References());
    ASSERT_EQ(0, m_Scheduler->Deactivate());
    // Called from outside the scheduler's thread, Deactivate returns only when that thread is no
    // longer running.
    EXPECT_FALSE(Impl().Stats().ThreadRunning);
    EXPECT_EQ(0u, recurrent.ListenerCount());
    EXPECT_EQ(0u, tag.ListenerCount());
    EXPECT_EQ(0u, recurrent.References());
    EXPECT_EQ(0u, tag.References());
    EXPECT_EQ(0u, m_Sink.References());
}

TEST_F(SchedulerTest, RemoveTriggerFromInsideOnTrigger)
{
    CFakeRecurrentTrigger first(DailyAt8());
    CFakeRecurrentTrigger second(DailyAt8());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&first));
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&second));
    // Starts at 1 so that the later 0 proves both that the action ran and that RemoveTrigger
    // succeeded.
    std::atomic<KYRESULT> removed{1};
    // The first firing removes both: the second, already due, never fires.
    m_Sink.Action = [&](PI::ITrigger*, uint32_t)
    {
        // This runs on the scheduler's own thread, so RemoveTrigger must not wait for the firing
        // it is called from.
        removed = m_Scheduler->RemoveTrigger(&first);
        m_Scheduler->RemoveTrigger(&second);
    };
    AdvanceTo({2024, 3, 2, 8});
    EXPECT_EQ(0, removed.load());
    EXPECT_EQ(1u, m_Sink.Count());
    EXPECT_EQ(0u, first.ListenerCount());
    EXPECT_EQ(0u, second.ListenerCount());
}

TEST_F(SchedulerTest, RemoveTriggerDoesNotWaitForAFiringInProgress)
{
    CFakeRecurrentTrigger held(DailyAt8());
    CFakeRecurrentTrigger other(DailyAt8());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&held));
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&other));
    CGate gate;
    m_Sink.Action = [&](PI::ITrigger*, uint32_t) { gate.Pass(); };
    // Sets the clock without waiting for idle, since the firing stays blocked at the gate until
    // Open.
    m_Clock->Set(TicksFromCivil({2024, 3, 2, 8}));
    ASSERT_TRUE(gate.WaitForWaiting(1));
    // Both triggers are due at the same moment and the test assumes no order between them, hence
    // the either-or check at the end.
    PI::ITrigger* inProgress = m_Sink.Firings()[0].Trigger;
    // Both are removed while the first firing is held inside OnTrigger.
    EXPECT_EQ(0, m_Scheduler->RemoveTrigger(&held));
    EXPECT_EQ(0, m_Scheduler->RemoveTrigger(&other));
    gate.Open();
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    ASSERT_EQ(1u, m_Sink.Count()) << "no firing starts after RemoveTrigger";
    EXPECT_TRUE(inProgress == static_cast<PI::ITrigger*>(&held) ||
                inProgress == static_cast<PI::ITrigger*>(&other));
    // Checked only after the gate has opened and the scheduler is idle, as the firing in progress
    // may hold its trigger until OnTrigger returns.
    EXPECT_EQ(0u, held.References());
    EXPECT_EQ(0u, other.References());
}

TEST_F(SchedulerTest, DeactivateAndReleaseFromInsideOnTrigger)
{
    CFakeRecurrentTrigger trigger(DailyAt8());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    std::atomic<KYRESULT> deactivated{1};
    m_Sink.Action = [&](PI::ITrigger*, uint32_t)
    {
        deactivated = m_Scheduler->Deactivate();
        // The last reference goes too: the thread ends by itself.
        m_Scheduler = nullptr;
    };
    m_Clock->Set(TicksFromCivil({2024, 3, 2, 8}));
    ASSERT_TRUE(m_Sink.WaitFor(1));
    // Waiting for the sink alone is not enough, because the action may still be running then. This
    // record comes later and makes the checks below reliable.
    ASSERT_TRUE(CSchedulerHost::Firings().WaitForCount("OnTrigger", 1, kWait));
    EXPECT_EQ(0, deactivated.load());
    EXPECT_EQ(0u, trigger.ListenerCount());
    // The firing is recorded after the thread dropped its references.
    EXPECT_EQ(0u, trigger.References());
    EXPECT_EQ(0u, m_Sink.References());
}

// One row of the condition table: the trigger watches tag 1, and Firings counts only what the
// writes in After cause.
struct CTagCase
{
    const char* Name;
    uint32_t Condition;
    CKyVariant ConditionValue;
    // With 0 the comparand is ConditionValue; otherwise it is the current value of this tag, and
    // ConditionValue is not used.
    uint32_t ConditionTag;
    // Writes of tag 1 (and of tag 2, the comparand tag) before the trigger
    // is added, then after; the expected firings.
    std::vector<std::pair<uint32_t, CKyVariant>> Before;
    std::vector<std::pair<uint32_t, CKyVariant>> After;
    size_t Firings;
};

TEST_F(SchedulerTest, TagConditionTable)
{
    const auto I = [](int32_t v) { return CKyVariant::FromInt32(v); };
    // Conditions fire on the step from false to true, not while they stay true. With greater than
    // 10 and a starting value of 5, writing 15 fires, 16 does not, 3 makes it false and 11 fires
    // again: two firings. With tag 2 as comparand at 10, writing 11 fires; once tag 2 is 20,
    // writing 12 does not.
    const CTagCase cases[] = {
        {"change: first write and each new value",
         0,
         CKyVariant(),
         0,
         {},
         {{1, I(1)}, {1, I(1)}, {1, I(2)}},
         2},
        {"change: the value before adding is the previous", 0, CKyVariant(), 0, {{1, I(1)}}, {{1, I(1)}}, 0},
        {"greater: already true when added does not fire", 5, I(10), 0, {{1, I(20)}}, {{1, I(21)}}, 0},
        {"greater: false to true fires once",
         5,
         I(10),
         0,
         {{1, I(5)}},
         {{1, I(15)}, {1, I(16)}, {1, I(3)}, {1, I(11)}},
         2},
        {"equal with a text comparand", 1, CKyVariant(L"7"), 0, {}, {{1, I(6)}, {1, I(7)}, {1, I(7)}}, 1},
        {"a text that does not convert never fires",
         2,
         CKyVariant(L"seven"),
         0,
         {},
         {{1, I(6)}, {1, I(7)}},
         0},
        {"condition tag never written: false", 5, I(0), 2, {}, {{1, I(6)}, {1, I(7)}}, 0},
        {"condition tag as comparand",
         5,
         I(0),
         2,
         {{2, I(10)}},
         {{1, I(6)}, {1, I(11)}, {2, I(20)}, {1, I(12)}},
         1},
        {"other tags do not count", 0, CKyVariant(), 0, {}, {{3, I(1)}, {4, I(2)}}, 0},
        {"condition 7 never fires", 7, I(1), 0, {}, {{1, I(1)}, {1, I(2)}}, 0},
    };
    for (const CTagCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        CSchedulerHost::Reset();
        m_Clock = &CSchedulerHost::UseSimulatedClock(TicksFromCivil({2024, 3, 1, 12}));
        // The scheduler and the sink live on through all rows, so each row measures the increase
        // over this count.
        const size_t before = m_Sink.Count();
        for (const auto& [tag, value] : c.Before)
            Write(tag, value);
        CFakeTagTrigger trigger(1, c.Condition, c.ConditionValue, c.ConditionTag);
        ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
        for (const auto& [tag, value] : c.After)
            Write(tag, value);
        EXPECT_EQ(c.Firings, m_Sink.Count() - before);
        // The trigger is local to the row and must be let go before it is destroyed; otherwise the
        // next row's writes would reach it too.
        ASSERT_EQ(0, m_Scheduler->RemoveTrigger(&trigger));
    }
}

TEST_F(SchedulerTest, TagStatusAndBadQuality)
{
    CFakeTagTrigger trigger(1, 0, CKyVariant());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    // The firing's status keeps only the top two bits of the quality: 0x48 gives 0x40 and 0xD7
    // gives 0xC0. ReadTag still returns the full 0xD7.
    Write(1, CKyVariant::FromInt32(1), 0x48);
    Write(1, CKyVariant::FromInt32(2), 0x00); // bad: stored, not compared
    Write(1, CKyVariant::FromInt32(1), 0x80); // same as the last usable value
    Write(1, CKyVariant::FromInt32(3), 0xD7);
    const auto firings = m_Sink.Firings();
    // Only the values 1 and 3 fire. Had the bad 2 been compared, both it and the return to 1 would
    // have counted as changes, making four.
    ASSERT_EQ(2u, firings.size());
    EXPECT_EQ(0x40u, firings[0].Status);
    EXPECT_EQ(0xC0u, firings[1].Status);
    EXPECT_EQ(static_cast<PI::ITrigger*>(&trigger), firings[0].Trigger);
    CKyVariant value;
    uint32_t quality = 0;
    ASSERT_TRUE(CSchedulerHost::ReadTag(TagRef(1).Get(), value, quality));
    EXPECT_EQ(3, value.Get().lVal);
    EXPECT_EQ(0xD7u, quality);
    EXPECT_EQ(KY_R_INVALID_POINTER, CSchedulerHost::WriteTag(nullptr, value, 0xC0));
    StopScheduler();
}

TEST_F(SchedulerTest, ATagTriggerChangeTakesItsStartingStateAnew)
{
    CFakeTagTrigger trigger(1, 5, CKyVariant::FromInt32(100));
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    Write(1, CKyVariant::FromInt32(50));
    trigger.ChangeCondition(5, CKyVariant::FromInt32(10)); // now true: no firing
    // The change is taken up on the scheduler's side, so the wait ensures that the next write is
    // judged against 10 and not 100.
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    Write(1, CKyVariant::FromInt32(60));
    EXPECT_EQ(0u, m_Sink.Count());
    // Going from 60 to 5 makes the condition false, so the second 60 is a new step to true and the
    // only firing.
    Write(1, CKyVariant::FromInt32(5));
    Write(1, CKyVariant::FromInt32(60));
    EXPECT_EQ(1u, m_Sink.Count());
    StopScheduler();
}

TEST_F(SchedulerTest, ManyWritersAndChangesStayConsistent)
{
    // Writers, a changer and the clock at once; bounded, about a second under tsan.
    CFakeTagTrigger tag(1, 0, CKyVariant());
    CFakeRecurrentTrigger recurrent(DailyAt8());
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&tag));
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&recurrent));
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back(
            [w]
            {
                // The writers use separate ranges, 0 to 199, 1000 to 1199 and 2000 to 2199, so no
                // value is written twice and each write is a real change.
                for (int i = 0; i < 200; ++i)
                    CSchedulerHost::WriteTag(TagRef(1).Get(), CKyVariant::FromInt32(w * 1000 + i), 0xC0);
            });
    threads.emplace_back(
        [&]
        {
            for (int i = 0; i < 100; ++i)
            {
                tag.ChangeCondition(0, CKyVariant());
                recurrent.Change(DailyAt8());
            }
        });
    threads.emplace_back(
        [&]
        {
            // Each step passes one more 08:00, but nothing waits in between, so several days may
            // merge into one firing.
            for (uint32_t day = 2; day < 30; ++day)
                m_Clock->Set(TicksFromCivil({2024, 3, day, 9}));
        });
    // The threads use the test's locals, and idle means something only when no more work can
    // arrive, so the joins come first.
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    // The exact number depends on timing. What must hold is that something fired and that the sink
    // and the host recorded the same number.
    EXPECT_GE(m_Sink.Count(), 1u);
    EXPECT_EQ(m_Sink.Count(), CSchedulerHost::Firings().Count("OnTrigger"));
    ASSERT_EQ(0, m_Scheduler->Deactivate());
    EXPECT_EQ(0u, tag.References());
    EXPECT_EQ(0u, recurrent.References());
}
} // namespace
