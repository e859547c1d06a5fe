/*
 * Prints one line for each trigger firing and one for each finished report creator run, pieced
 * together from trace lines and observer callbacks. Refresh reads the committed objects and stores
 * trigger keys and task names. When a trigger fires, its values are read into the same kind of
 * key, and a single match supplies its name. For a run, the start of a pool task opens a record
 * under the worker's thread id, trace lines from that thread fill it, and the end of the task
 * prints and removes it. The callbacks share one state object guarded by its mutex. Until Refresh
 * has run, lines carry no configured names.
 */
#include "follow.h"

#include "configfile.h"
#include "session.h"
#include "support.h"
#include "traces.h"

#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include "framework/kyvariant.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/schedulertesting.h"
#include "host/threadpool/threadpool.h"
#include "host/typefactory/typeregistry.h"
#include <pi/objectframework.h>
#include <pi/scheduler.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace ReportingHost
{
namespace TF = HostRuntime::TypeFactory;

namespace
{
// These words are searched for in the trace lines the modules write. If the wording there changes,
// nothing fails here: the run is just reported without that detail, or not at all.
constexpr std::string_view CommandLine = " will be executed";
constexpr std::string_view EndedWithStatus = "creator ended with status";
constexpr std::string_view ExecuteOutput = "execute output";
constexpr std::string_view CannotStartAlarm = "ReportCreatorCannotBeStarted";
// Every way of not starting a creator ends in this line, after one naming the
// reason; a run the service's shut-down kept from starting says "not started".
constexpr std::string_view CannotStart = "popen() failed!";
constexpr std::string_view NotStarted = "not started";

// The words of a module line after its function ("KESH::...::Execute - ").
std::string_view Words(std::string_view text)
{
    // Cuts at the first " - ", so "A::Execute - disk - full" gives "disk - full". A text without
    // the separator comes back whole. The result is a view into the argument and lives no longer
    // than it.
    const size_t dash = text.find(" - ");
    return dash == std::string_view::npos ? text : text.substr(dash + 3);
}

// A value as the comparison of triggers takes it: nested variants unwrapped.
const KYVARIANT& Innermost(const KYVARIANT& value)
{
    // Returns a reference into the argument, so the outer variant must outlive it. The walk stops
    // after 64 levels, which ends it even for a variant that points to itself, and at a null inner
    // pointer.
    const KYVARIANT* at = &value;
    for (int depth = 0; depth < 64 && (at->vt & KY_VT_TYPEMASK) == KY_VT_VARIANT && at->pvarVal != nullptr;
         ++depth)
        at = at->pvarVal;
    return *at;
}

// A comparand as a person reads it: text quoted, numbers and booleans as
// they are.
std::string ComparandText(const KYVARIANT& value)
{
    // The whole vt is compared, so a type with extra flag bits matches no case and falls to the
    // general dump, as every type not listed does.
    const KYVARIANT& inner = Innermost(value);
    switch (inner.vt)
    {
    case KY_VT_EMPTY:
        return "none";
    case KY_VT_STR:
        return "\"" + CKyString(inner.strVal).ToUtf8() + "\"";
    case KY_VT_BOOL:
        return inner.boolVal ? "true" : "false";
    case KY_VT_INT32:
        return std::to_string(inner.lVal);
    case KY_VT_UINT32:
        return std::to_string(inner.ulVal);
    case KY_VT_UINT8:
        return std::to_string(inner.bVal);
    default:
        return HostRuntime::ObjectFrameworkTesting::DumpValue(inner);
    }
}

// What the scheduler reads of a trigger: a key equal for equal values, and
// the words of the firing line.
struct CTriggerValues
{
    // Compared as plain text, so the configured side and the fired side must build it through the
    // same function.
    std::string Key;
    std::string Description;
};

// The key holds both the condition tag and the comparand, while the description names just the one
// that is compared: the tag when there is one, else the value. "No condition tag" is recognised by
// the text RefText gives for null, which is also what RefOf returns for a value that holds no
// reference.
CTriggerValues TagValues(const std::string& tag, uint32_t condition, const std::string& conditionTag,
                         const KYVARIANT& comparand)
{
    const std::string compared =
        conditionTag != RefText(nullptr) ? "tag " + conditionTag : "value " + ComparandText(comparand);
    return {"tag|" + tag + "|" + std::to_string(condition) + "|" + conditionTag + "|" +
                HostRuntime::ObjectFrameworkTesting::DumpValue(Innermost(comparand)),
            "tag trigger on " + tag + " (condition " + std::to_string(condition) + ", compared with " +
                compared + ")"};
}

// Filled by position in ReadTrigger and in Refresh. Reordering these fields without changing both
// lists would compile and silently mix up the values. They are all 64 bits wide so that the
// narrower numbers of the interface and the stored values print alike in the key.
struct CRecurrence
{
    uint64_t Type = 0, Start = 0, End = 0, Periodicity = 0, WeekDays = 0, DayNumber = 0, WeekOfMonth = 0,
             Month = 0, RangeEndMode = 0, OccurrenceCount = 0;
};

CTriggerValues RecurrentValues(const CRecurrence& r)
{
    // Indexed by Type, hence the check against 5 below: type 2 prints "weekly", type 7 prints "?".
    // The key still holds the number itself, so two unknown types stay distinct.
    static const char* const types[] = {"?", "daily", "weekly", "monthly", "yearly"};
    std::string key = "recurrent";
    for (const uint64_t value : {r.Type, r.Start, r.End, r.Periodicity, r.WeekDays, r.DayNumber,
                                 r.WeekOfMonth, r.Month, r.RangeEndMode, r.OccurrenceCount})
        key += "|" + std::to_string(value);
    return {key, std::string("recurrent trigger (") + (r.Type < 5 ? types[r.Type] : "?") + ", every " +
                     std::to_string(r.Periodicity) + ", from " + TicksText(r.Start) + ")"};
}

// The values of the trigger the scheduler holds, read as the scheduler reads them.
std::optional<CTriggerValues> ReadTrigger(PI::ITrigger* trigger)
{
    // A null trigger, or one that offers neither interface, gives no values, and DescribeFiring
    // then says "a trigger".
    if (trigger == nullptr)
        return std::nullopt;
    CKyCompPtr<PI::ITagTrigger> tag;
    if (trigger->QueryInterface(PI::IID_ITagTrigger, tag.PutOutVoid()) >= 0 && tag)
    {
        // The results of the getters are not checked. The locals start at null and zero, which is
        // what enters the key if a getter leaves its argument untouched.
        KYREF id = nullptr;
        KYREF compared = nullptr;
        uint32_t condition = 0;
        CKyVariant comparand;
        tag->GetId(&id);
        tag->GetCondition(&condition);
        tag->GetConditionTag(&compared);
        tag->GetConditionValue(comparand.PutOut());
        const std::string tagText = RefText(id);
        const std::string comparedText = RefText(compared);
        // The references handed out by GetId and GetConditionTag belong to this function. They are
        // freed once their texts are made, and the texts alone go on into the key.
        if (id != nullptr)
            KyDestroyREF(id);
        if (compared != nullptr)
            KyDestroyREF(compared);
        return TagValues(tagText, condition, comparedText, comparand.Get());
    }
    CKyCompPtr<PI::IRecurrentTrigger> recurrent;
    if (trigger->QueryInterface(PI::IID_IRecurrentTrigger, recurrent.PutOutVoid()) >= 0 && recurrent)
    {
        uint32_t type = 0, weekOfMonth = 0, rangeEndMode = 0;
        uint64_t start = 0, end = 0;
        uint16_t periodicity = 0, dayNumber = 0, occurrenceCount = 0;
        uint8_t weekDays = 0, month = 0;
        recurrent->GetRecurringType(&type);
        recurrent->GetStartTime(&start);
        recurrent->GetEndTime(&end);
        recurrent->GetPeriodicity(&periodicity);
        recurrent->GetWeekDays(&weekDays);
        recurrent->GetDayNumber(&dayNumber);
        recurrent->GetWeekOfMonth(&weekOfMonth);
        recurrent->GetMonth(&month);
        recurrent->GetRecurrenceRangeEndMode(&rangeEndMode);
        recurrent->GetOccurrenceCount(&occurrenceCount);
        return RecurrentValues({type, start, end, periodicity, weekDays, dayNumber, weekOfMonth, month,
                                rangeEndMode, occurrenceCount});
    }
    return std::nullopt;
}

// An attribute of a committed object by name; empty when it has none.
CKyVariant ReadAttribute(PI::IObject& object, const TF::CObjectTypeDef* type, const wchar_t* name)
{
    CKyVariant value;
    const TF::CAttributeDef* attribute =
        type != nullptr ? TF::CTypeRegistry::Instance().FindAttribute(*type, name) : nullptr;
    // The value stays empty when the type is null, the attribute is unknown to it, or the object
    // gives no attribute access. NumberOf then makes it 0 and RefOf the text of a null reference.
    CKyCompPtr<PI::IAttributeAccess> access;
    if (attribute != nullptr && object.GetAttributeAccess(access.PutOut()) >= 0 && access)
        access->GetAttribute(attribute->Id, value.PutOut());
    return value;
}

// A stored number as the trigger binding reads it: an empty value is 0.
uint64_t NumberOf(const CKyVariant& value)
{
    // Only the 32-bit unsigned and the date and time types yield a number; any other type counts
    // as 0, just like an empty value.
    const KYVARIANT& v = Innermost(value.Get());
    if (v.vt == KY_VT_UINT32)
        return v.ulVal;
    if (v.vt == KY_VT_DATETIME64)
        return v.ullVal;
    return 0;
}

std::string RefOf(const CKyVariant& value)
{
    const KYVARIANT& v = Innermost(value.Get());
    return RefText(v.vt == KY_VT_REF ? v.refVal : nullptr);
}

bool IsOrDerives(const TF::CObjectTypeDef* type, std::wstring_view name)
{
    if (type == nullptr)
        return false;
    // Goes through the type's chain in the registry, so a type derived from ReportTask is still
    // listed as a task.
    for (const TF::CObjectTypeDef* step : TF::CTypeRegistry::Chain(*type))
        if (step->Name() == name)
            return true;
    return false;
}

// "Sample task" {5A3D...}
std::string Named(const std::string& name, const std::string& id)
{
    return "\"" + name + "\" " + id;
}
} // namespace

// What the follower keeps: the configured triggers and tasks, and the creator
// run in progress on each worker thread.
struct CRunFollower::CState
{
    // Built by Refresh for each tag or recurrent trigger: the key to match a firing against, and
    // the quoted name with id to print.
    struct CConfigured
    {
        std::string Key;
        std::string Named;
    };
    // Opened for every pool task, since at its start nothing tells whether it will run a creator.
    // OnTask decides that at the end from what the trace lines left here.
    struct CCreatorRun
    {
        std::chrono::steady_clock::time_point Started;
        std::string TaskId;
        std::string Status; // "" while the module wrote no status: ok
        std::string Output;
        // The alarm's name and the task name it carries. The latter serves when the task id is
        // missing or not among the configured tasks.
        std::string Alarm;
        std::string AlarmTaskName;
        bool NotStarted = false;
        std::string Detail; // the last reason the module gave on the way
    };

    // Guards all the members below. Trace lines, task ends, firings and Refresh can come from
    // different threads.
    std::mutex Mutex;
    bool Active = true;
    std::vector<CConfigured> Triggers;
    // Looked up with the id cut from the command line, so a name is found only if that id is
    // written exactly as UuidText writes it.
    std::map<std::string, std::string> TaskNames; // braced id -> Name
    std::map<uint64_t, CCreatorRun> Runs;         // by worker thread

    std::string DescribeFiring(PI::ITrigger* trigger)
    {
        // The trigger is read before the lock is taken, so calls into the scheduler's object do
        // not hold up the other callbacks.
        const std::optional<CTriggerValues> values = ReadTrigger(trigger);
        if (!values)
            return "a trigger";
        std::lock_guard lock(Mutex);
        const CConfigured* match = nullptr;
        size_t matches = 0;
        for (const CConfigured& configured : Triggers)
            if (configured.Key == values->Key)
            {
                match = &configured;
                ++matches;
            }
        // Two triggers with equal settings have equal keys and cannot be told apart here. The name
        // is added for exactly one match; with none or several the values alone are printed.
        return matches == 1 ? values->Description + " " + match->Named : values->Description;
    }

    void OnLine(const OKAMTRACE_LINE& line)
    {
        // Sorting out other lines before locking keeps unrelated tracing off the mutex.
        const bool module = IsModuleLine(line);
        const bool alarm = std::string_view(line.Component) == "Host" && std::strstr(line.Text, " ALARM ");
        if (!module && !alarm)
            return;
        std::lock_guard lock(Mutex);
        // A line belongs to a run only by its thread. Lines from threads with no open task are
        // dropped.
        const auto run = Runs.find(line.ThreadId);
        if (run == Runs.end())
            return;
        // Most cases below test the format, not the finished text, so words that arrive in a
        // parameter, such as a creator's output, cannot pick the wrong case. The parameter count
        // is checked before the second parameter is read.
        const std::string_view text(line.Text);
        const std::string_view format(line.Format);
        if (alarm)
        {
            // The search string is 7 characters long, so this is where the name begins. " ALARM
            // ReportCreatorCannotBeStarted 1=x 6=Daily report" gives that name up to the next
            // space and the task name "Daily report", which runs to the end of the line because it
            // may contain spaces.
            const size_t name = text.find(" ALARM ") + 7;
            run->second.Alarm = std::string(text.substr(name, text.find(' ', name) - name));
            if (const size_t attribute = text.find(" 6="); attribute != std::string_view::npos)
                run->second.AlarmTaskName = std::string(text.substr(attribute + 3));
        }
        else if (format.find(CommandLine) != std::string_view::npos)
        {
            const size_t at = text.find("TASK_ID='");
            if (at != std::string_view::npos)
            {
                // Skips the 9 characters of TASK_ID=' and reads up to the closing quote.
                const size_t begin = at + 9;
                run->second.TaskId = std::string(text.substr(begin, text.find('\'', begin) - begin));
            }
        }
        else if (format.find(EndedWithStatus) != std::string_view::npos && line.ParamCount >= 2)
            run->second.Status = line.Params[1];
        else if (format.find(ExecuteOutput) != std::string_view::npos && line.ParamCount >= 2)
            run->second.Output = line.Params[1];
        else if (format.find(CannotStart) != std::string_view::npos)
            run->second.NotStarted = true;
        else if (LevelOf(line) == 2 || LevelOf(line) == 3)
        {
            // Each such line replaces the last Detail. The popen line is caught by the case before
            // this one, so it sets the flag without overwriting the reason logged ahead of it.
            if (text.find(NotStarted) != std::string_view::npos)
                run->second.NotStarted = true;
            run->second.Detail = std::string(Words(text));
        }
    }

    void OnTask(bool ended)
    {
        // Must be the same id the trace lines carry in ThreadId, as it is the key that joins them
        // to the run. Start and end are therefore expected on the same worker thread.
        const uint64_t thread = TraceThreadId();
        std::string text;
        {
            std::lock_guard lock(Mutex);
            if (!Active)
                return;
            if (!ended)
            {
                CCreatorRun run;
                run.Started = std::chrono::steady_clock::now();
                // Assignment replaces any record left on this thread, so a new task never inherits
                // old details.
                Runs[thread] = std::move(run);
                return;
            }
            const auto found = Runs.find(thread);
            // The end of a task whose start was not seen, for instance one already running when
            // the observer was set.
            if (found == Runs.end())
                return;
            // Copied because the erase on the next line destroys the record.
            const CCreatorRun run = found->second;
            Runs.erase(found);
            // Only report creator runs write a command line or raise the creator's alarm.
            const bool alarmed = run.Alarm.find(CannotStartAlarm) != std::string::npos;
            const bool cannotStart = alarmed || run.NotStarted;
            if (run.TaskId.empty() && !cannotStart)
                return;
            std::string task = "task";
            // Names are looked up at the end of the run, so a Refresh during it already counts.
            // Failing that, the alarm's task name is used, then the bare id.
            const auto name = TaskNames.find(run.TaskId);
            if (name != TaskNames.end())
                task += " " + Named(name->second, run.TaskId);
            else if (!run.AlarmTaskName.empty())
                task += " \"" + run.AlarmTaskName + "\"" + (run.TaskId.empty() ? "" : " " + run.TaskId);
            else if (!run.TaskId.empty())
                task += " " + run.TaskId;
            if (cannotStart)
                text = "creator run: " + task + ": not started" +
                       (run.Detail.empty() ? std::string() : " (" + run.Detail + ")") +
                       (alarmed ? ", alarm " + run.Alarm + " raised" : std::string());
            else
            {
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - run.Started).count();
                char duration[32];
                std::snprintf(duration, sizeof duration, "%.2f s", seconds);
                // An empty status prints "ok", "signal 9" stays as it is, and "3" becomes "exit
                // status 3".
                const std::string status = run.Status.empty()                   ? "ok"
                                           : run.Status.rfind("signal", 0) == 0 ? run.Status
                                                                                : "exit status " + run.Status;
                // Just the first line of the output is shown: "Done\nDetails" gives "Done".
                // Without a line break the whole output is taken.
                const std::string first = run.Output.substr(0, run.Output.find('\n'));
                text = "creator run: " + task + ": " + status + ", " + duration + ", " +
                       (first.empty() ? std::string("no output") : "output: " + first);
            }
        }
        // Printed after the inner block has released the mutex, so slow output does not block the
        // other callbacks.
        Output().Line(text);
    }
};

// The callbacks hold the shared state, not the follower, so one still in progress while the
// follower is destroyed has valid memory to work on.
CRunFollower::CRunFollower() : m_State(std::make_shared<CState>())
{
    m_TraceKey = CTraceTap::Get().Add([state = m_State](const OKAMTRACE_LINE& line) { state->OnLine(line); });
    HostRuntime::CThreadPool::SetTaskObserver([state = m_State](PI::ITask*, bool ended)
                                              { state->OnTask(ended); });
    // One line per firing: before OnTrigger the tasks accepted so far are
    // noted, after it the difference is what this firing started.
    HostRuntime::CSchedulerHost::SetFiringObserver(
        [state = m_State](PI::ITrigger* trigger, uint32_t status, bool delivered)
        {
            // Carries the count and the words from the call before delivery to the one after it,
            // which needs both to come on the same thread. With 7 tasks accepted before and 9
            // after, the line ends in "2 report tasks started".
            thread_local uint64_t acceptedBefore = 0;
            thread_local std::string description;
            try
            {
                if (!delivered)
                {
                    acceptedBefore = HostRuntime::CThreadPool::AcceptedTasks();
                    description = state->DescribeFiring(trigger);
                    return;
                }
                const uint64_t started = HostRuntime::CThreadPool::AcceptedTasks() - acceptedBefore;
                char statusText[16];
                std::snprintf(statusText, sizeof statusText, "0x%02X", status);
                Output().Line("firing: " + description + ", status " + statusText + ": " +
                              std::to_string(started) +
                              (started == 1 ? " report task started" : " report tasks started"));
            }
            catch (...)
            {
                // A line the program could not make is no failure of the firing.
            }
        });
}

CRunFollower::~CRunFollower()
{
    // The callbacks are unhooked first. Clearing Active under the lock then makes a task callback
    // that gets the mutex later return without printing.
    HostRuntime::CSchedulerHost::SetFiringObserver({});
    HostRuntime::CThreadPool::SetTaskObserver({});
    CTraceTap::Get().Remove(m_TraceKey);
    std::lock_guard lock(m_State->Mutex);
    m_State->Active = false;
}

void CRunFollower::Refresh(const CHostSession& session)
{
    // Both lists are built without the lock, as visiting the objects reads many attributes, and
    // swapped in together at the end. They replace the old ones whole, so deleted objects vanish,
    // while runs in progress are left alone.
    std::vector<CState::CConfigured> triggers;
    std::map<std::string, std::string> tasks;
    session.VisitObjects(
        [&](PI::IObject& object, const KYUUID& id, const TF::CObjectTypeDef* type)
        {
            const std::string idText = UuidText(id);
            const std::string name = CKyString(ReadAttribute(object, type, L"Name").Get()).ToUtf8();
            // The attributes are read in the order and through the text forms ReadTrigger uses, or
            // the keys would not match. Objects of other types are skipped.
            if (IsOrDerives(type, L"ReportTask"))
                tasks[idText] = name;
            else if (IsOrDerives(type, L"ReportTagTrigger"))
                triggers.push_back(
                    {TagValues(RefOf(ReadAttribute(object, type, L"Tag")),
                               static_cast<uint32_t>(NumberOf(ReadAttribute(object, type, L"Condition"))),
                               RefOf(ReadAttribute(object, type, L"ConditionTag")),
                               ReadAttribute(object, type, L"ConditionValue").Get())
                         .Key,
                     Named(name, idText)});
            else if (IsOrDerives(type, L"ReportRecurrentTrigger"))
            {
                const auto number = [&](const wchar_t* attribute)
                { return NumberOf(ReadAttribute(object, type, attribute)); };
                triggers.push_back(
                    {RecurrentValues({number(L"Type"), number(L"Start"), number(L"End"),
                                      number(L"Periodicity"), number(L"WeekDays"), number(L"DayNumber"),
                                      number(L"WeekOfMonth"), number(L"Month"), number(L"RangeEndMode"),
                                      number(L"OccurrenceCount")})
                         .Key,
                     Named(name, idText)});
            }
        });
    std::lock_guard lock(m_State->Mutex);
    m_State->Triggers = std::move(triggers);
    m_State->TaskNames = std::move(tasks);
}
} // namespace ReportingHost
