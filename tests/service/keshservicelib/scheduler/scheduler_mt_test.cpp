// The report scheduler on the running stand-ins: the host scheduler fires on
// its own thread as the simulated clock moves or a tag is written, model
// changes arrive on the object framework's delivery thread, creators run on
// the pool's threads; and deactivation while all of that is under way.
#include "schedulerfixture.h"

#include "host/alarmsource/alarmsource.h"

#include <future>

namespace SchedulerTest
{
namespace
{
class SchedulerRunTest : public SchedulerTestBase
{
protected:
    static std::string Text(const CKyUUID& id) { return id.ToString().ToUtf8(); }
    static size_t Firings() { return CSchedulerHost::Firings().Count("OnTrigger"); }
    void Advance(uint64_t ticks) { m_Clock->Advance(static_cast<int64_t>(ticks)); }
    std::optional<uint64_t> NextFiring(const CKyUUID& trigger)
    {
        EXPECT_TRUE(CSchedulerHost::WaitIdle(kWait));
        return HostScheduler()->NextOccurrence(RecurrentTrigger(trigger).Get());
    }
    // Runs the scheduler's Deactivate on a thread of its own; the future is
    // ready when it has returned.
    std::future<KYRESULT> DeactivateAside()
    {
        return std::async(std::launch::async, [scheduler = m_Scheduler] { return scheduler->Deactivate(); });
    }
};

TEST_F(SchedulerRunTest, ARecurrentTriggerStartsItsEnabledTasksWhenTheClockReachesIt)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CreateTask(Id(50), CKyVariant(L"Daily report"), CKyVariant::FromBool(true), {Id(20)});
    CreateTask(Id(51), CKyVariant(L"Switched off"), CKyVariant::FromBool(false), {Id(20)});
    ASSERT_EQ(0, StartScheduler());
    EXPECT_EQ(Ticks(2024, 3, 2, 6), NextFiring(Id(20)));

    Advance(HostRuntime::TicksPerDay);
    WaitForCreators();
    EXPECT_EQ(1u, Firings());
    const std::vector<CRun> runs = Runs();
    ASSERT_EQ(1u, runs.size()) << Trace().Dump();
    EXPECT_EQ(Text(Id(50)), runs[0].TaskId);
    EXPECT_EQ(kProjectId, runs[0].ProjectId);
    EXPECT_EQ(38u, runs[0].ProcessName.size());
    EXPECT_EQ('{', runs[0].ProcessName.front());
    EXPECT_TRUE(FailedCalls().empty()) << Trace().Dump();
}

TEST_F(SchedulerRunTest, APeriodicityChangedInATransactionMovesTheNextFiring)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CreateTask(Id(50), CKyVariant(L"Daily report"), CKyVariant::FromBool(true), {Id(20)});
    ASSERT_EQ(0, StartScheduler());
    EXPECT_EQ(Ticks(2024, 3, 2, 6), NextFiring(Id(20)));

    ChangeObject(Id(20), {{Recurrent::Periodicity::Id, U32(3)}});
    WaitForNotifications();
    EXPECT_EQ(Ticks(2024, 3, 4, 6), NextFiring(Id(20)));

    Advance(HostRuntime::TicksPerDay);
    WaitForCreators();
    EXPECT_EQ(0u, Firings());
    Advance(2 * HostRuntime::TicksPerDay);
    WaitForCreators();
    EXPECT_EQ(1u, Firings());
    EXPECT_EQ(1u, Runs().size());
}

// "End after 3 occurrences" means the first three from Start: a rename, a
// task switched off and on, and a restart of the scheduler in between do not
// begin the count again.
TEST_F(SchedulerRunTest, AnOccurrenceCountHoldsAcrossChangesAndARestart)
{
    CAttributes trigger = DailyTrigger();
    trigger[1].second = DateTime(Ticks(2024, 3, 2, 6));
    trigger.push_back({Recurrent::RangeEndMode::Id, U32(1)});
    trigger.push_back({Recurrent::OccurrenceCount::Id, U32(3)});
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), trigger);
    CreateTask(Id(50), CKyVariant(L"Daily report"), CKyVariant::FromBool(true), {Id(20)});
    ASSERT_EQ(0, StartScheduler());
    Advance(HostRuntime::TicksPerDay);
    WaitForCreators();
    EXPECT_EQ(1u, Runs().size());

    ChangeObject(Id(20), {{Recurrent::Name::Id, CKyVariant(L"Renamed")}});
    ChangeObject(Id(50), {{Task::Enable::Id, CKyVariant::FromBool(false)}});
    ChangeObject(Id(50), {{Task::Enable::Id, CKyVariant::FromBool(true)}});
    WaitForNotifications();
    Advance(HostRuntime::TicksPerDay);
    WaitForCreators();
    EXPECT_EQ(2u, Runs().size());

    EXPECT_EQ(0, m_Scheduler->Deactivate());
    EXPECT_EQ(0u, m_Scheduler.Release());
    ASSERT_EQ(0, StartScheduler());
    for (int day = 0; day < 3; ++day)
    {
        Advance(HostRuntime::TicksPerDay);
        WaitForCreators();
    }
    EXPECT_EQ(3u, Runs().size()) << Trace().Dump();
    EXPECT_FALSE(NextFiring(Id(20)));
}

TEST_F(SchedulerRunTest, ADeletedTriggerFiresNoMore)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CreateTask(Id(50), CKyVariant(L"Daily report"), CKyVariant::FromBool(true), {Id(20)});
    ASSERT_EQ(0, StartScheduler());
    DeleteObject(Id(20));
    WaitForNotifications();

    Advance(3 * HostRuntime::TicksPerDay);
    WaitForCreators();
    EXPECT_EQ(0u, Firings());
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(0u, HostScheduler()->Stats().RecurrentTriggers);
}

TEST_F(SchedulerRunTest, ATagTriggerStartsItsTasksWhenItsTagIsWritten)
{
    const wchar_t* tag = L"7.1.0.0.0.42";
    CreateObject(ReportTagTrigger::Name.c_str(), Id(20),
                 {{Tag::Tag::Id, Ref(tag)}, {Tag::Condition::Id, U32(0)}});
    CreateTask(Id(50), CKyVariant(L"On change"), CKyVariant::FromBool(true), {Id(20)});
    ASSERT_EQ(0, StartScheduler());

    const CKyREF ref = CKyREF::FromString(tag);
    ASSERT_EQ(0, CSchedulerHost::WriteTag(ref.Get(), CKyVariant::FromInt32(5), 0xC0));
    WaitForCreators();
    // An uncertain value still starts the tasks.
    ASSERT_EQ(0, CSchedulerHost::WriteTag(ref.Get(), CKyVariant::FromInt32(6), 0x40));
    WaitForCreators();
    EXPECT_EQ(2u, Firings());
    const std::vector<CRun> runs = Runs();
    ASSERT_EQ(2u, runs.size()) << Trace().Dump();
    EXPECT_EQ(Text(Id(50)), runs[1].TaskId);
}

TEST_F(SchedulerRunTest, TheTwentySixthSimultaneousTaskIsRefusedAndNamed)
{
    WriteCreator(kBlockingCreator);
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CKyUUID last;
    for (uint32_t n = 0; n < 26; ++n)
    {
        last = Id(100 + n);
        CreateTask(last, CKyVariant(CKyString(("Task " + std::to_string(n + 1)).c_str())),
                   CKyVariant::FromBool(true), {Id(20)});
    }
    ASSERT_EQ(0, StartScheduler());

    Advance(HostRuntime::TicksPerDay);
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    // Capacity 5 and a queue of 20: the 26th has no room.
    EXPECT_EQ(26u, HostRuntime::CThreadPool::Control().Calls().Count("QueueTask"));
    EXPECT_EQ((std::vector<std::string>{"m_CreatorExecutionThreadPool->QueueTask(ptrTask, "
                                        "PI::Priority::NormalPriority, nullptr)",
                                        "Start(globalID, vtName)"}),
              FailedCalls());
    const auto line = Trace().Find("%1: The report task %2 '%3' is not started: the creator pool refused it");
    ASSERT_TRUE(line) << Trace().Dump();
    EXPECT_EQ(Text(last), line->Params[1].Text);
    EXPECT_EQ("Task 26", line->Params[2].Text);
    ASSERT_TRUE(m_Scheduler->CreatorChildren()->WaitForRunning(5, kWait));
    EXPECT_EQ(5u, Pool()->Stats().Running);

    ReleaseCreators();
    WaitForCreators();
    EXPECT_EQ(25u, Runs().size());
}

TEST_F(SchedulerRunTest, DeactivateEndsRunningCreatorsWithSigterm)
{
    WriteCreator(kBlockingCreator);
    ASSERT_EQ(0, StartScheduler());
    ASSERT_EQ(0, m_Scheduler->Start(Id(50), const_cast<KYSTR>(L"Blocking")));
    const std::shared_ptr<KESH::CCreatorChildren> children = m_Scheduler->CreatorChildren();
    ASSERT_TRUE(children->WaitForRunning(1, kWait));

    EXPECT_EQ(0, m_Scheduler->Deactivate());
    EXPECT_EQ(0u, children->RunningCount());
    EXPECT_TRUE(children->IsClosed());
    EXPECT_TRUE(Trace().ContainsPart("sending SIGTERM")) << Trace().Dump();
    EXPECT_FALSE(Trace().ContainsPart("sending SIGKILL"));
    EXPECT_EQ(0u, HostRuntime::CThreadPool::Control().Lifecycle().Live());
}

// Tasks still queued when the shut-down begins are taken up by the threads
// the ended creators free: they start nothing and raise no alarm.
TEST_F(SchedulerRunTest, TasksQueuedAtTheShutDownRaiseNoAlarm)
{
    WriteCreator(kBlockingCreator);
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    for (uint32_t n = 0; n < 7; ++n)
        CreateTask(Id(100 + n), CKyVariant(CKyString(("Task " + std::to_string(n + 1)).c_str())),
                   CKyVariant::FromBool(true), {Id(20)});
    ASSERT_EQ(0, StartScheduler());
    Advance(HostRuntime::TicksPerDay);
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    ASSERT_TRUE(m_Scheduler->CreatorChildren()->WaitForRunning(5, kWait));
    HostRuntime::CAlarmSource::Control().Reset();

    // The shut-down's first step closes the registry and ends the running
    // creators; whether the freed threads take up the queued tasks before
    // the pool stops is a race, so the test lets them before it deactivates.
    m_Scheduler->CreatorChildren()->TerminateAll();
    ASSERT_TRUE(Pool()->WaitIdle(kWait));
    EXPECT_EQ(0, m_Scheduler->Deactivate());
    EXPECT_EQ(0u, HostRuntime::CAlarmSource::Control().Calls().Count("Raise"));
    EXPECT_EQ(0u, Trace().CountOf("%1 - popen() failed!"));
    EXPECT_EQ(2u, Trace().CountOf("%1: The report task %2 '%3' is not started: %4")) << Trace().Dump();
    EXPECT_EQ(7u, Trace().CountOf("%1 - execute output  %2"));
}

TEST_F(SchedulerRunTest, DeactivateEndsACreatorThatNeverEnds)
{
    WriteCreator(kHangingCreator);
    CReadySignal ready(m_CreatorFolder);
    m_GracePeriod = 200ms;
    ASSERT_EQ(0, StartScheduler());
    ASSERT_EQ(0, m_Scheduler->Start(Id(50), const_cast<KYSTR>(L"Hanging")));
    const std::shared_ptr<KESH::CCreatorChildren> children = m_Scheduler->CreatorChildren();
    ASSERT_TRUE(ready.Wait(kWait)) << "the creator did not start";

    auto deactivated = DeactivateAside();
    ASSERT_EQ(std::future_status::ready, deactivated.wait_for(kWait)) << "a hung creator hangs the shut-down";
    EXPECT_EQ(0, deactivated.get());
    EXPECT_TRUE(Trace().ContainsPart("sending SIGKILL")) << Trace().Dump();
    EXPECT_EQ(0u, children->RunningCount());
    EXPECT_EQ(0u, HostRuntime::CThreadPool::Control().Lifecycle().Live());
}

TEST_F(SchedulerRunTest, DeactivateWhileAFiringWaitsForTheLock)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CreateTask(Id(50), CKyVariant(L"Daily report"), CKyVariant::FromBool(true), {Id(20)});
    ASSERT_EQ(0, StartScheduler());
    CBlockingListener listener;
    CRegistration registration(RecurrentTrigger(Id(20)), &listener);

    // A change holds the scheduler's lock on the framework's delivery thread...
    ChangeObject(Id(20), {{Recurrent::Month::Id, U32(4)}});
    ASSERT_TRUE(listener.WaitEntered());
    // ... while the host scheduler's thread fires and waits for it.
    // (The host has read the changed trigger again before the clock moves.)
    ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    Advance(HostRuntime::TicksPerDay);
    ASSERT_TRUE(Trace().WaitForPart("KESH::CKESHSchedulerImpl::OnTrigger"));

    auto deactivated = DeactivateAside();
    listener.ReleaseAll();
    ASSERT_EQ(std::future_status::ready, deactivated.wait_for(kWait)) << "deactivation hangs";
    EXPECT_EQ(0, deactivated.get());
    EXPECT_EQ(1u, HostRuntime::CScheduler::Control().Lifecycle().Deactivations.load());
    EXPECT_EQ(0u, HostRuntime::CScheduler::Control().Lifecycle().Live());
    EXPECT_EQ(0u, Testing::Statistics(OfTest::kInstance).Subscriptions);
}

TEST_F(SchedulerRunTest, DeactivateWhileANotificationIsDelivered)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    ASSERT_EQ(0, StartScheduler());
    CBlockingListener listener;
    CRegistration registration(RecurrentTrigger(Id(20)), &listener);

    // Two changes in one commit: the first holds the lock, the second is
    // delivered right after it, while the deactivation ends the subscription.
    ChangeObject(Id(20), {{Recurrent::Month::Id, U32(4)}, {Recurrent::WeekOfMonth::Id, U32(2)}});
    ASSERT_TRUE(listener.WaitEntered());
    auto deactivated = DeactivateAside();
    listener.ReleaseAll();
    ASSERT_EQ(std::future_status::ready, deactivated.wait_for(kWait)) << "deactivation hangs";
    EXPECT_EQ(0, deactivated.get());
    WaitForNotifications();

    // Nothing reaches the deactivated scheduler any more.
    uint8_t month = 0;
    ASSERT_EQ(0, RecurrentTrigger(Id(20))->GetMonth(&month));
    ChangeObject(Id(20), {{Recurrent::Month::Id, U32(9)}});
    WaitForNotifications();
    uint8_t after = 0;
    ASSERT_EQ(0, RecurrentTrigger(Id(20))->GetMonth(&after));
    EXPECT_EQ(4u, month);
    EXPECT_EQ(4u, after);
}

TEST_F(SchedulerRunTest, SynchronizeWaitsForTheLockOnlyWhenAskedTo)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    ASSERT_EQ(0, StartScheduler());
    CBlockingListener listener;
    CRegistration registration(RecurrentTrigger(Id(20)), &listener);
    ChangeObject(Id(20), {{Recurrent::Month::Id, U32(4)}});
    ASSERT_TRUE(listener.WaitEntered());

    // Without a token it returns while another thread holds the lock.
    m_Scheduler->OnSynchronize(1, nullptr);

    std::atomic<bool> released{false};
    KyTest::CCountingFake token;
    auto synchronized = std::async(std::launch::async,
                                   [&]
                                   {
                                       m_Scheduler->OnSynchronize(1, &token);
                                       return released.load();
                                   });
    released = true;
    listener.ReleaseAll();
    ASSERT_EQ(std::future_status::ready, synchronized.wait_for(kWait));
    EXPECT_TRUE(synchronized.get()) << "returned while the notification still held the lock";
}
} // namespace
} // namespace SchedulerTest
