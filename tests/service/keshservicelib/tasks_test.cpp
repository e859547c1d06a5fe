// Task starts by global id and by name against a ready service with a
// recording scheduler: which task reaches the scheduler's Start, with which
// name, and what each failure answers.
#include "support/servicefixture.h"

#include "host/alarmsource/alarmlog.h"
#include "kycore/kyresult.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

// The last test compares a record's Name with this whole text, and the loop passes the same text
// to Count, so both checks depend on one spelling.
const std::wstring kGenerationFailed = L"ReportingSystemAlarms.ReportGenerationFailed:ReportGenerationFailed";

// Only the first field varies, so different numbers give different ids: Daily becomes 0x7A5C0001.
// Seeding, calls and expectations all go through here, which lets a case name an object by its
// enumerator.
CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0x7A5C0000u + n, 0x15, 0x15, {1, 2, 3, 4, 5, 6, 7, 8}});
}

// The model every case starts from, in creation order.
enum Object : uint32_t
{
    Daily = 1,    // ReportTask "Daily"
    Weekly = 2,   // ReportTask "Weekly"
    // Shares its name with Weekly and is seeded after it, so a lookup of "Weekly" that picked the
    // later task would start id 3 instead of 2.
    Weekly2 = 3,  // ReportTask "Weekly" again
    Numbered = 4, // ReportTask whose Name is the number 42
    Unnamed = 5,  // ReportTask whose Name is the empty text
    Template = 6, // ReportTemplate "Template"
    // Must stay out of the Seed list below, because a case relies on this id finding nothing.
    Missing = 9,  // no object
};

class TaskStartTest : public KyTest::ServiceTest
{
protected:
    // Runs before each test: the service is started first because the seeded objects hang below
    // its runtime object, and the trace is emptied last so that start and seeding leave no lines
    // behind.
    void SetUp() override
    {
        ServiceTest::SetUp();
        ASSERT_TRUE(StartService());
        const CKyUUID runtime = Access::RuntimeId(Service());
        const auto object = [&](const wchar_t* type, uint32_t id, CKyVariant name)
        {
            CSeedObject seed;
            seed.TypeName = type;
            seed.GlobalId = Id(id);
            seed.Parent = runtime;
            // Attribute 2 carries the name for tasks and for the template alike, so the template
            // differs from a task by its type and not by how it is named.
            seed.Attributes.emplace_back(2, std::move(name));
            return seed;
        };
        // The order of this list matters: Weekly has to precede Weekly2 for the "first of two"
        // case. Numbered gets an unsigned integer, not the text "42", which makes its name
        // readable but not a text.
        ASSERT_EQ(KY_R_OK, Seed({object(L"ReportTask", Daily, CKyVariant(L"Daily")),
                                 object(L"ReportTask", Weekly, CKyVariant(L"Weekly")),
                                 object(L"ReportTask", Weekly2, CKyVariant(L"Weekly")),
                                 object(L"ReportTask", Numbered, CKyVariant::FromUInt32(42)),
                                 object(L"ReportTask", Unnamed, CKyVariant(L"")),
                                 object(L"ReportTemplate", Template, CKyVariant(L"Template"))}));
        Trace().SetLevel("KESH", "KESHService", 2);
        Trace().Clear();
    }

    // Gives the newest fake scheduler. The list must not be empty, as back() on an empty one is
    // undefined; the tests call this only after SetUp has started the service.
    CKyCompPtr<KyTest::CFakeScheduler> Scheduler() { return KyTest::FakeSchedulers().Made().back(); }
};

// One row of the table. The loop runs Prepare, then Call, and compares the result, the number of
// new starts, the last start, the trace and the alarm count with the remaining fields.
struct TaskStartCase
{
    const char* Name;
    std::function<KYRESULT(KESH::IKESHService*)> Call;
    // May be empty. It runs after the trace and alarm log are cleared and the starts are counted,
    // so whatever it causes is part of what the case checks.
    std::function<void(KESH::IKESHService*)> Prepare;
    KYRESULT Expected;
    // The Start the scheduler received (none: nothing reached it); a null
    // name is written as nothing.
    std::optional<std::pair<uint32_t, std::optional<std::wstring>>> Started;
    // A part of a line that must have been written, or null.
    const char* Line;
    // True expects exactly one alarm of kGenerationFailed, false expects none.
    bool Alarm;
};

KYRESULT ById(KESH::IKESHService* face, uint32_t id)
{
    return face->StartTaskById(Id(id));
}
KYRESULT ByName(KESH::IKESHService* face, const wchar_t* name)
{
    // The local string keeps the text alive until StartTaskByName has returned.
    CKyString text(name);
    return face->StartTaskByName(text.GetHandle());
}

// All rows share one service, so their order counts: the row that deactivates it leaves no
// scheduler for later rows and has to stay last.
TEST_F(TaskStartTest, EachRequestReachesTheSchedulerOnceOrAnswersWhyNot)
{
    // Started also records refused starts. For the name "42" the lookup matches the text form of
    // the number, StartTaskById passes id 4 on, and the scheduler sees a start without a name and
    // answers KY_R_INVALID_ARGUMENTS. A name that cannot be read ends the lookup with that error
    // instead of being skipped, and only a lookup that finds no task raises the alarm.
    const TaskStartCase cases[] = {
        {"by id", [](auto* f) { return ById(f, Daily); }, nullptr, KY_R_OK,
         std::make_pair(Daily, std::optional<std::wstring>(L"Daily")), nullptr, false},
        {"by id of a template", [](auto* f) { return ById(f, Template); }, nullptr, KY_R_NOT_EXISTING,
         std::nullopt, "Call GetReportTaskById(globalId, &ptrTask) returned Error. ", false},
        {"by id of nothing", [](auto* f) { return ById(f, Missing); }, nullptr, KY_R_NOT_EXISTING,
         std::nullopt, "Call GetReportTaskById(globalId, &ptrTask) returned Error. ", false},
        {"by id, a name that is not a text", [](auto* f) { return ById(f, Numbered); }, nullptr,
         KY_R_INVALID_ARGUMENTS, std::make_pair(Numbered, std::optional<std::wstring>()),
         "Call m_ptrScheduler->Start(globalId, vtName) returned Error. ", false},
        {"by id, the name cannot be read", [](auto* f) { return ById(f, Daily); },
         [](auto*)
         { Testing::Control().Failures().FailCall("IAttributeAccess::GetAttribute", KY_R_ACCESS_DENIED); },
         KY_R_ACCESS_DENIED, std::nullopt,
         "Call GetAttribute(ptrTask, OstraAttributes::ReportTask::Name, vtName) returned Error. ", false},
        {"by id, the scheduler refuses", [](auto* f) { return ById(f, Daily); },
         [](auto*) { KyTest::FakeSchedulers().SetStartResult(KY_R_ACCESS_DENIED); }, KY_R_ACCESS_DENIED,
         std::make_pair(Daily, std::optional<std::wstring>(L"Daily")),
         "Call m_ptrScheduler->Start(globalId, vtName) returned Error. ", false},
        {"by name", [](auto* f) { return ByName(f, L"Daily"); }, nullptr, KY_R_OK,
         std::make_pair(Daily, std::optional<std::wstring>(L"Daily")), nullptr, false},
        {"by name, the first of two", [](auto* f) { return ByName(f, L"Weekly"); }, nullptr, KY_R_OK,
         std::make_pair(Weekly, std::optional<std::wstring>(L"Weekly")), nullptr, false},
        {"by name, another case", [](auto* f) { return ByName(f, L"daily"); }, nullptr, KY_R_NOT_EXISTING,
         std::nullopt, nullptr, true},
        {"by name, a number in its text form", [](auto* f) { return ByName(f, L"42"); }, nullptr,
         KY_R_INVALID_ARGUMENTS, std::make_pair(Numbered, std::optional<std::wstring>()),
         "Call StartTaskById(taskId) returned Error. ", false},
        {"by name, a template's name", [](auto* f) { return ByName(f, L"Template"); }, nullptr,
         KY_R_NOT_EXISTING, std::nullopt, nullptr, true},
        {"by name, an early name cannot be read", [](auto* f) { return ByName(f, L"Weekly"); },
         [](auto*)
         { Testing::Control().Failures().FailCall("IAttributeAccess::GetAttribute", KY_R_ACCESS_DENIED); },
         KY_R_ACCESS_DENIED, std::nullopt,
         "Call GetAttribute(ptrTask, OstraAttributes::ReportTask::Name, vtName) returned Error. ", false},
        {"by name, the task list fails", [](auto* f) { return ByName(f, L"Daily"); },
         [](auto*) { Testing::Control().Failures().FailCall("IObjectModel::Get", KY_R_ACCESS_DENIED); },
         KY_R_ACCESS_DENIED, std::nullopt, "Call GetReportTasks(&ptrTasks) returned Error. ", false},
        {"by name, an empty name", [](auto* f) { return ByName(f, L""); }, nullptr, KY_R_INVALID_ARGUMENTS,
         std::nullopt,
         "Precondition unsatisfied. Function: KESH::CKESHService::StartTaskByName, Condition: "
         "!name.IsEmpty(). "
         "Will return KY_R_INVALID_ARGUMENTS",
         false},
        {"by id without a scheduler", [](auto* f) { return ById(f, Daily); },
         [](auto* f) { EXPECT_EQ(KY_R_OK, f->Deactivate()); }, KY_R_NO_INIT, std::nullopt,
         "Precondition unsatisfied. Function: KESH::CKESHService::StartTaskById, Condition: nullptr != "
         "m_ptrScheduler. Will return KY_R_NO_INIT",
         false},
    };

    for (const TaskStartCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Without clearing both logs, a line or alarm of an earlier row could satisfy this one.
        Trace().Clear();
        HostRuntime::CAlarmLog::Get().Clear();
        // Fetched before Prepare and held for the whole row, so its starts can still be read after
        // a row has deactivated the service.
        const auto scheduler = Scheduler();
        // Starts add up over the rows, so each row is judged by the difference: the first row goes
        // from 0 to 1, and a row with no Started must leave the number unchanged.
        const size_t startsBefore = scheduler->Starts().size();
        if (c.Prepare)
            c.Prepare(Face());

        EXPECT_EQ(c.Expected, c.Call(Face())) << Trace().Dump();
        // Injected failures and the scheduler's answer are put back before the checks, so the next
        // row starts from a working host.
        Testing::Control().Failures().Reset();
        KyTest::FakeSchedulers().SetStartResult(KY_R_OK);

        const auto starts = scheduler->Starts();
        // An ASSERT, because starts.back() is read below and would be undefined on an empty list.
        // A failure here ends the whole test, not just this row.
        ASSERT_EQ(startsBefore + (c.Started ? 1u : 0u), starts.size());
        if (c.Started)
        {
            EXPECT_EQ(Id(c.Started->first), starts.back().TaskId);
            EXPECT_EQ(c.Started->second.has_value(), starts.back().HadName);
            if (c.Started->second)
            {
                EXPECT_EQ(*c.Started->second, starts.back().Name);
            }
        }
        if (c.Line != nullptr)
        {
            EXPECT_TRUE(Trace().ContainsPart(c.Line)) << Trace().Dump();
        }
        EXPECT_EQ(c.Alarm ? 1u : 0u, HostRuntime::CAlarmLog::Get().Count(kGenerationFailed));
    }
}

// A name that matches no task raises the alarm with the requested name as its
// parameter 6.
TEST_F(TaskStartTest, ANameWithoutATaskRaisesTheAlarmWithTheName)
{
    EXPECT_EQ(KY_R_NOT_EXISTING, ByName(Face(), L"Monthly"));
    // Waits up to ServiceWait for the alarm to be logged, and stops the test if it never comes,
    // since the first record is read next.
    ASSERT_TRUE(HostRuntime::CAlarmLog::Get().WaitForCount(1, KyTest::ServiceWait));
    const auto records = HostRuntime::CAlarmLog::Get().Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(kGenerationFailed, records[0].Name);
    const CKyVariant* parameter = records[0].Attribute(6);
    // Stops here when the record has no parameter 6, because the pointer is dereferenced below.
    ASSERT_NE(nullptr, parameter);
    EXPECT_EQ(KY_VT_STR, parameter->Get().vt);
    EXPECT_EQ(std::wstring(L"Monthly"), CKyString(parameter->Get()).c_str());
    // The failed lookup must end before the scheduler, so raising the alarm is its only effect
    // outside the answer.
    EXPECT_TRUE(Scheduler()->Starts().empty());
}
} // namespace
