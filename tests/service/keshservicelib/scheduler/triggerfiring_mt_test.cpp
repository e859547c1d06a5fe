// The report scheduler's firings: which statuses start tasks, which tasks
// start, where a walk ends, and the start of one creator run.
#include "schedulerfixture.h"

#include <set>

namespace SchedulerTest
{
namespace
{
// Fires a recurrent trigger at the scheduler by hand, without waiting for a clock, and checks what
// comes of it. Prepare creates the trigger and its tasks, starts the scheduler and keeps the
// trigger in m_Trigger, so it has to run before Fire. Fire hands that trigger to OnTrigger, as a
// due trigger would be. The outcome is then read in three places: the pool's recorded QueueTask
// calls, the creator runs, and the trace with its failed calls and preconditions.
class TriggerFiringTest : public SchedulerTestBase
{
protected:
    // A bound recurrent trigger Id(20) with the given tasks (id, name, enable),
    // created and linked in this order.
    void Prepare(const std::vector<std::tuple<CKyUUID, CKyVariant, CKyVariant>>& tasks)
    {
        // The trigger comes first because each task is linked to Id(20) on creation.
        CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
        for (const auto& [id, name, enable] : tasks)
            CreateTask(id, name, enable, {Id(20)});
        ASSERT_EQ(0, StartScheduler());
        m_Trigger = RecurrentTrigger(Id(20));
        ASSERT_TRUE(m_Trigger);
        // Start-up leaves its own trace lines; without this the tests would count them along with
        // those of the firing.
        Trace().Clear();
    }
    void Fire(uint32_t status = PI::TriggerStatusGood)
    {
        m_Scheduler->OnTrigger(static_cast<PI::ITrigger*>(m_Trigger.Get()), status);
    }
    // A running total, not a count per firing: tests that fire several times compare it with the
    // sum so far.
    static size_t Queued() { return HostRuntime::CThreadPool::Control().Calls().Count("QueueTask"); }
    // A multiset, because creators may finish in any order and the same task may run more than
    // once.
    std::multiset<std::string> StartedTasks()
    {
        // Creators run on pool threads, so reading the runs before they are done could miss some.
        WaitForCreators();
        std::multiset<std::string> tasks;
        for (const CRun& run : Runs())
            tasks.insert(run.TaskId);
        return tasks;
    }
    static std::string Text(const CKyUUID& id) { return id.ToString().ToUtf8(); }

    CKyCompPtr<KESH::CKESHRecurrentTriggerImpl> m_Trigger;
};

const CKyVariant kOn = CKyVariant::FromBool(true);

// Only the bits of 0xC0 may be set. 0x40 passes, while 0x41 is refused for its lowest bit although
// its quality part is the same.
TEST_F(TriggerFiringTest, OnlyStatusesWithoutBitsOutsideTheQualityStartTasks)
{
    Prepare({{Id(50), CKyVariant(L"Daily"), kOn}});
    struct Case
    {
        uint32_t Status;
        bool Starts;
    };
    size_t started = 0;
    for (const Case& c : {Case{0x00, true}, Case{0x40, true}, Case{0x80, true}, Case{0xC0, true},
                          Case{0x41, false}, Case{0x01, false}, Case{0x100, false}, Case{0xFFFFFFFF, false}})
    {
        Fire(c.Status);
        // The expected total grows only for a starting status, so a missing start and an extra one
        // both show at the case that caused them. It ends at 4.
        started += c.Starts ? 1 : 0;
        EXPECT_EQ(started, Queued()) << std::hex << c.Status;
    }
    // Every firing is entered at level 5, before any test.
    const auto entries = Trace().FindAll("KESH::CKESHSchedulerImpl::OnTrigger");
    ASSERT_EQ(8u, entries.size());
    EXPECT_EQ(5u, entries[0].Level());
    const std::string task = Text(Id(50));
    EXPECT_EQ((std::multiset<std::string>{task, task, task, task}), StartedTasks());
    EXPECT_TRUE(FailedCalls().empty()) << Trace().Dump();
}

// Values that merely look true, such as the number 1 or the text "true", do not count. Id(56)
// stands last to show that a task that is not enabled is skipped and does not end the walk.
TEST_F(TriggerFiringTest, OnlyATaskWhoseEnableIsABooleanTrueStarts)
{
    Prepare({{Id(50), CKyVariant(L"true"), kOn},
             {Id(51), CKyVariant(L"false"), CKyVariant::FromBool(false)},
             {Id(52), CKyVariant(L"number 1"), U32(1)},
             {Id(53), CKyVariant(L"byte 1"), CKyVariant::FromUInt8(1)},
             {Id(54), CKyVariant(L"not set"), CKyVariant()},
             {Id(55), CKyVariant(L"text"), CKyVariant(L"true")},
             {Id(56), CKyVariant(L"true again"), kOn}});
    Fire();
    EXPECT_EQ((std::multiset<std::string>{Text(Id(50)), Text(Id(56))}), StartedTasks());
    EXPECT_TRUE(FailedCalls().empty() && Preconditions().empty()) << Trace().Dump();
}

// Unlike a task that is not enabled, a bad name stops everything after it: Id(53) is enabled and
// well named, yet is not reached.
TEST_F(TriggerFiringTest, ATaskWhoseNameIsNoTextEndsTheWalk)
{
    Prepare({{Id(50), CKyVariant(L"first"), kOn},
             {Id(51), CKyVariant(L""), kOn},
             {Id(52), U32(7), kOn},
             {Id(53), CKyVariant(L"never"), kOn}});
    Fire();
    // An empty name is a name; a number is none.
    EXPECT_EQ((std::multiset<std::string>{Text(Id(50)), Text(Id(51))}), StartedTasks());
    EXPECT_EQ((std::vector<std::string>{"taskName"}), Preconditions());
    EXPECT_EQ((std::vector<std::string>{"Start(globalID, vtName)"}), FailedCalls());

    // The next firing starts again from the first task.
    Trace().Clear();
    Fire();
    // Runs add up over both firings: two from the first and the same two again.
    EXPECT_EQ(4u, StartedTasks().size());
}

TEST_F(TriggerFiringTest, ATriggerWithoutTasksStartsNothingAndSaysNothing)
{
    Prepare({});
    Fire();
    EXPECT_EQ(0u, Queued());
    EXPECT_TRUE(FailedCalls().empty() && Preconditions().empty()) << Trace().Dump();
}

// Neither a null trigger nor one dropped by OnReset is an error: both are ignored without a trace
// of failure.
TEST_F(TriggerFiringTest, ATriggerTheSchedulerDoesNotKnowStartsNothing)
{
    Prepare({{Id(50), CKyVariant(L"Daily"), kOn}});
    m_Scheduler->OnTrigger(nullptr, PI::TriggerStatusGood);
    m_Scheduler->OnReset();
    // Still alive through m_Trigger, but no longer the scheduler's.
    Fire();
    EXPECT_EQ(0u, Queued());
    EXPECT_TRUE(FailedCalls().empty() && Preconditions().empty()) << Trace().Dump();
}

// Each case lets one call fail and expects that call alone in the trace. The second task shows
// that the walk ends: had it gone on, "Weekly" would have been queued, since only one occurrence
// fails.
TEST_F(TriggerFiringTest, AFailingStepOfTheWalkIsTracedAndEndsIt)
{
    struct Case
    {
        const char* Call;
        uint32_t Occurrence;
        // The traced text is the scheduler's own source expression, so renaming a local variable
        // there changes what is expected here.
        const char* Text;
    };
    Prepare({{Id(50), CKyVariant(L"Daily"), kOn}, {Id(51), CKyVariant(L"Weekly"), kOn}});
    for (const Case& c : {
             Case{"IObject::GetLinkAccess", 1, "it->second->GetLinkAccess(&ptrLinkAccess)"},
             Case{"ILinkAccess::GetLinkedObjects", 1,
                  "ptrLinkAccess->GetLinkedObjects(ReportTrigger::Relations::ReportTasks::Name, "
                  "&ptrLinkCollection)"},
             Case{"ILinkedObjectCollection::Count", 1, "ptrLinkCollection->Count(&nCount)"},
             Case{"ILinkedObjectCollection::ElementAt", 1,
                  "ptrLinkCollection->ElementAt(nCounter, &pLinkedObject)"},
             Case{"IObject::GetAttributeAccess", 1, "pLinkedObject->GetAttributeAccess(&ptrAttributeAccess)"},
             Case{"IAttributeAccess::GetAttribute", 1,
                  "ptrAttributeAccess->GetAttribute(ReportTask::Attributes::Enable::Id, &vtEnable)"},
             Case{"IObject::GetUuid", 1, "pLinkedObject->GetUuid(&globalID)"},
             Case{"IAttributeAccess::GetAttribute", 2,
                  "ptrAttributeAccess->GetAttribute(ReportTask::Attributes::Name::Id, &vtName)"},
         })
    {
        SCOPED_TRACE(c.Text);
        // Drops the failure of the previous case, so that exactly one is armed per firing.
        Testing::Control().Failures().Reset();
        Testing::Control().Failures().FailCall(c.Call, KY_R_ACCESS_DENIED, c.Occurrence);
        Trace().Clear();
        Fire();
        EXPECT_EQ((std::vector<std::string>{c.Text}), FailedCalls());
        EXPECT_EQ(0u, Queued()) << "the first task's start would come after every step of its own";
    }
    Testing::Control().Failures().Reset();
}

// Start is called directly, and no task object exists for Id(60). An empty name is accepted, while
// a null one is refused before anything reaches the pool, so the total stays at 1.
TEST_F(TriggerFiringTest, StartQueuesOneCreatorRunPerCall)
{
    Prepare({});
    EXPECT_EQ(0, m_Scheduler->Start(Id(60), const_cast<KYSTR>(L"")));
    EXPECT_EQ(1u, Queued());
    const auto calls = HostRuntime::CThreadPool::Control().Calls().Calls();
    EXPECT_EQ("priority 3", calls.back().Detail);
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, m_Scheduler->Start(Id(61), nullptr));
    EXPECT_EQ((std::vector<std::string>{"taskName"}), Preconditions());
    EXPECT_EQ(1u, Queued());
    WaitForCreators();
    const auto runs = Runs();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(Text(Id(60)), runs[0].TaskId);
    EXPECT_EQ(kProjectId, runs[0].ProjectId);
}

// The pool's error comes back to the caller unchanged, and a level 2 line tells which task was
// lost.
TEST_F(TriggerFiringTest, ARefusedTaskIsNamed)
{
    Prepare({});
    HostRuntime::CThreadPool::Control().Failures().FailCall("QueueTask", KY_R_ACCESS_DENIED);
    EXPECT_EQ(KY_R_ACCESS_DENIED, m_Scheduler->Start(Id(60), const_cast<KYSTR>(L"Monthly")));
    EXPECT_EQ((std::vector<std::string>{"m_CreatorExecutionThreadPool->QueueTask(ptrTask, "
                                        "PI::Priority::NormalPriority, nullptr)"}),
              FailedCalls());
    const auto line = Trace().Find("%1: The report task %2 '%3' is not started: the creator pool refused it");
    ASSERT_TRUE(line) << Trace().Dump();
    EXPECT_EQ(2u, line->Level());
    // Params counts from zero, so index 1 is %2, the id, and index 2 is %3, the name.
    EXPECT_EQ(Text(Id(60)), line->Params[1].Text);
    EXPECT_EQ("Monthly", line->Params[2].Text);
}
} // namespace
} // namespace SchedulerTest
