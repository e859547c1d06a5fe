/*
 * Runs the reporting module as a command-line host: it loads the shared library, defines its
 * object model, starts its service, commits the given configuration files and then makes timed tag
 * writes until a deadline or a signal. CHost carries one run through these stages in a fixed
 * order, and each stage relies on what the earlier ones left in its members. Shutdown undoes
 * whatever was reached, guided by the state flags, so it also follows a start that failed halfway.
 * A detached signal thread talks to the run only through the shared CRunState, and the other
 * threads print through one locked output. The exit code is 0 for a normal end, 1 for a runtime
 * failure and 2 for unusable options, files or project.
 */
#include "host.h"

#include "commitdata.h"
#include "configfile.h"
#include "options.h"

#include "framework/kycompptr.h"
#include "framework/kyhandles.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "host/alarmsource/alarmlog.h"
#include "host/alarmsource/alarmsource.h"
#include "host/filetransfer/filetransfer.h"
#include "host/hostplugin.h"
#include "host/hostproject.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/recurrence.h"
#include "host/scheduler/schedulertesting.h"
#include "host/serviceadapter/serviceadapter.h"
#include "host/threadpool/threadpool.h"
#include "host/typefactory/typeregistry.h"
#include <kesh/ikeshservice.h>
#include <kycore/kycore.h>
#include <okamtrace/okamtrace.h>
#include <pi/objecttype.h>
#include <pi/scheduler.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ReportingHost
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
// The object-model initializer's class id, as the module serves it.
constexpr KYUUID CLSID_ObjectTypeFactoryInitializer = {
    0x8DCD82DF, 0x4A38, 0x438F, {0xAA, 0x1F, 0x17, 0xDF, 0xCF, 0x12, 0x36, 0x78}};

// Looked for beside the running executable when the options name no module path.
constexpr const char* ModuleFileName = "libKESHReporting.so";
// Kept inside the project folder; deleting it makes the next run generate a new id for the same
// folder.
constexpr const char* ProjectIdFileName = "project-id";
// Run sets this to the project's Reports folder before any thread starts.
constexpr const char* ReportFolderVariable = "REPORTING_REPORT_FOLDER";
constexpr uint32_t LocalSystemId = 1;
constexpr uint32_t GoodQuality = 0xC0;
// The storage instance the service's configuration names for the stand-in's
// storage kind (SQLite).
constexpr const KYCHAR* StorageInstance = L"StorageManager_Reporting_Sqlite";

// How long the program waits for the service at each step before it says so.
constexpr auto ReadyWait = 60s;
// Counted from the first GetRuntime answer that succeeds, not from the activation.
constexpr auto StartupEndWait = 5s;
// Used for three separate waits in Apply (commit outcome, store notifications, scheduler idle), so
// one file can take up to three times this long.
constexpr auto CommitWait = 60s;
// Applied to each of the three reply queues in turn, so draining takes at most 30 s.
constexpr auto ReplyDrainWait = 10s;

using KyInitModuleFn = KYRESULT (*)();
using KyCreateInstanceModuleFn = KYRESULT (*)(const KYUUID&, IKyUnknown*, const KYUUID&, KYSTR, void**);
using KyExitModuleFn = KYRESULT (*)();

// Takes whole seconds and milliseconds from the same reading of the clock, so they cannot disagree
// across a second boundary: 5123 ms since the epoch gives second 5 and millisecond 123.
std::string UtcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // The reentrant form fills a local struct; gmtime would share one static result among the
    // threads that print.
    gmtime_r(&seconds, &utc);
    char text[96];
    // tm counts years from 1900 and months from 0, hence the two additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

// The program's own lines on stdout, one write each, from any thread.
class COutput
{
public:
    // The text is built before the lock is taken, so the lock covers only the write. The time
    // stamp is taken there too, so two threads may print lines a moment out of time order, but
    // never mixed within a line.
    void Line(const std::string& text)
    {
        const std::string line = UtcNow() + " " + text + "\n";
        std::lock_guard lock(m_Mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed line by line, because stdout is fully buffered when it goes to a file or pipe
        // and a follower would otherwise see lines late.
        std::fflush(stdout);
    }
    // For messages to the caller on stderr, without a time stamp. It uses no member, so it works
    // before any COutput exists.
    static void Error(const std::string& text)
    {
        const std::string line = "reporting-host: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::mutex m_Mutex;
};

// Allocated once and never freed: threads still running while the process exits, such as the
// detached signal thread or a start-up that did not end, must not meet a destroyed mutex.
COutput& Output()
{
    static COutput* output = new COutput();
    return *output;
}

// The program's own trace engine: alarms go where the module's traces go.
class CHostTrace
{
public:
    CHostTrace()
    {
        // A failed creation leaves a null engine, and Write then does nothing; the run goes on
        // without alarm traces.
        if (trace_engine_create("Host", "ReportingHost", 0, 0, true, &m_Engine, &m_Level) != OKAMTRACE_OK)
            m_Engine = nullptr;
    }
    ~CHostTrace()
    {
        if (m_Engine != nullptr)
            trace_engine_destroy(m_Engine);
    }
    void Write(uint32_t level, const std::string& text)
    {
        if (m_Engine == nullptr)
            return;
        OKAMTRACE_PARAM param;
        trace_param_init(&param, OKAMTRACE_KIND_TEXT, text.c_str());
        // The text goes in as parameter 1 of a fixed format, so a percent sign inside an alarm is
        // not read as a placeholder.
        trace_engine_write(m_Engine, 0, 0, level, "%1", 0, 1, &param);
        // Releases what trace_param_init set up; it must follow the write, which still reads the
        // parameter.
        trace_param_clear(&param, 1);
    }

private:
    OKAMTRACE_HANDLE m_Engine = nullptr;
    uint32_t* m_Level = nullptr;
};

// Stop requests from the signal thread and the run's own deadline.
struct CRunState
{
    std::mutex Mutex;
    // Notified after StopRequested is set; the start-up loop and the main loop both wait on it, so
    // a signal cuts either wait short.
    std::condition_variable Changed;
    // Read and written under Mutex. Once true it stays true, so each later stage that checks it
    // ends as well.
    bool StopRequested = false;
    // Set under the same lock as StopRequested and meaningful only when that is true.
    int StopSignal = 0;
};

// Never freed, since the detached signal thread may touch it until the process is gone.
CRunState& RunState()
{
    static CRunState* state = new CRunState();
    return *state;
}

// Waits for SIGINT and SIGTERM, which every thread of the process keeps
// blocked: the first asks the run to end, a second ends the process at once.
void SignalLoop(sigset_t signals)
{
    // Local to the one signal thread, so it needs no lock.
    bool asked = false;
    for (;;)
    {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (!asked)
        {
            asked = true;
            {
                // The inner block releases the mutex before the notification, so the woken thread
                // can take it at once.
                std::lock_guard lock(RunState().Mutex);
                RunState().StopRequested = true;
                RunState().StopSignal = signal;
            }
            RunState().Changed.notify_all();
            continue;
        }
        // Uses write and _exit instead of stdio and exit, so neither a stream lock held by a
        // hanging thread nor static destructors can delay the end.
        static const char message[] = "reporting-host: second signal, ending at once\n";
        (void)!write(STDERR_FILENO, message, sizeof message - 1);
        // The shell convention for death by signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
        _exit(128 + signal);
    }
}

// Builds "name (description)" from the error tables. A code without a name appears as eight hex
// digits, for example 5 as 0x00000005, and a missing or empty description leaves the brackets out.
std::string CodeText(KYRESULT code)
{
    std::string text;
    KYSTR name = nullptr;
    if (KyErrorInfoGetText(code, &name) == 0 && name != nullptr)
    {
        text = CKyString(name).ToUtf8();
        // The API hands over ownership of the string; it is converted to UTF-8 first and then
        // destroyed.
        KyDestroyString(name);
    }
    else
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(code));
        text = hex;
    }
    KYSTR description = nullptr;
    if (KyErrorInfoGetDescription(code, &description) == 0 && description != nullptr)
    {
        const std::string words = CKyString(description).ToUtf8();
        KyDestroyString(description);
        if (!words.empty())
            text += " (" + words + ")";
    }
    return text;
}

std::string TicksText(uint64_t ticks)
{
    const HostRuntime::CCivilTime civil = HostRuntime::CivilFromTicks(ticks);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", civil.Year, civil.Month, civil.Day,
                  civil.Hour, civil.Minute, civil.Second);
    return text;
}

// A trigger as a person reads it, from the values the host scheduler reads.
std::string DescribeTrigger(PI::ITrigger* trigger)
{
    if (trigger == nullptr)
        return "a trigger";
    CKyCompPtr<PI::ITagTrigger> tag;
    if (trigger->QueryInterface(PI::IID_ITagTrigger, tag.PutOutVoid()) >= 0 && tag)
    {
        // These start at null and zero, and the results of the getters further down are not
        // checked, so a getter that writes nothing leaves a printable default.
        KYREF id = nullptr;
        uint32_t condition = 0;
        CKyVariant comparand;
        std::string text = "tag trigger on ";
        if (tag->GetId(&id) >= 0)
            text += RefText(id);
        // Freed whether or not GetId reported success, as long as it handed something out.
        if (id != nullptr)
            KyDestroyREF(id);
        tag->GetCondition(&condition);
        tag->GetConditionValue(comparand.PutOut());
        text += " (condition " + std::to_string(condition) + ", value " +
                CKyString(comparand.Get()).ToUtf8() + ")";
        return text;
    }
    CKyCompPtr<PI::IRecurrentTrigger> recurrent;
    if (trigger->QueryInterface(PI::IID_IRecurrentTrigger, recurrent.PutOutVoid()) >= 0 && recurrent)
    {
        // Indexed by the recurring type; anything from 5 up is caught below and prints "?" as 0
        // does. Type 2 with periodicity 3 reads "weekly, every 3".
        static const char* const types[] = {"?", "daily", "weekly", "monthly", "yearly"};
        uint32_t type = 0;
        uint64_t start = 0;
        uint16_t periodicity = 0;
        recurrent->GetRecurringType(&type);
        recurrent->GetStartTime(&start);
        recurrent->GetPeriodicity(&periodicity);
        return std::string("recurrent trigger (") + (type < 5 ? types[type] : "?") + ", every " +
               std::to_string(periodicity) + ", from " + TicksText(start) + ")";
    }
    return "a trigger";
}

// One line per firing: before OnTrigger the tasks accepted so far are noted,
// after it the difference is what this firing started.
void WatchFirings()
{
    HostRuntime::CSchedulerHost::SetFiringObserver(
        [](PI::ITrigger* trigger, uint32_t status, bool delivered)
        {
            // Kept per thread, because the observer is called twice for one firing and the second
            // call needs what the first one noted. Both calls must therefore come on the same
            // thread, with no other firing between them on it.
            thread_local uint64_t acceptedBefore = 0;
            thread_local std::string description;
            if (!delivered)
            {
                // The first call, before delivery: with 12 tasks accepted here and 14 at the
                // second call, the line reports 2 report tasks started.
                acceptedBefore = HostRuntime::CThreadPool::AcceptedTasks();
                // Described before OnTrigger runs, so the line shows the trigger's values as they
                // were when it fired.
                description = DescribeTrigger(trigger);
                return;
            }
            const uint64_t started = HostRuntime::CThreadPool::AcceptedTasks() - acceptedBefore;
            char statusText[16];
            std::snprintf(statusText, sizeof statusText, "0x%02X", status);
            Output().Line("firing: " + description + ", status " + statusText + ": " +
                          std::to_string(started) +
                          (started == 1 ? " report task started" : " report tasks started"));
        });
}

// The project's braced id, kept in the project folder; made on the first run.
bool ProjectId(const fs::path& folder, CKyUUID& id, std::string& error)
{
    const fs::path file = folder / ProjectIdFileName;
    std::error_code ec;
    // An existing file is authoritative: if it is unreadable or malformed the run fails instead of
    // replacing it, since a new id would no longer match the project.
    if (fs::exists(file, ec))
    {
        std::ifstream stream(file);
        std::string text;
        if (!stream || !std::getline(stream, text))
        {
            error = file.string() + ": cannot be read";
            return false;
        }
        // Drops a carriage return and trailing spaces left by an editor, which would otherwise
        // spoil the parse. Only the first line of the file is read.
        while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        KYUUID parsed{};
        // The null id parses correctly but identifies nothing, so it is refused like a malformed
        // one.
        if (KyUUIDFromString(text.c_str(), &parsed) != 0 || CKyUUID(parsed).IsNull())
        {
            error = file.string() + ": '" + text + "' is not a braced project id";
            return false;
        }
        id = parsed;
        return true;
    }
    id = CKyUUID::Generate();
    std::ofstream stream(file);
    stream << UuidText(id) << "\n";
    // The stream buffers the text, so a full disk or a missing permission may show only at this
    // flush.
    if (!stream.flush())
    {
        error = file.string() + ": cannot be written";
        return false;
    }
    return true;
}

// Picks the variant type from the text alone: exactly "true" or "false" gives a bool, a whole
// decimal number an integer, anything else a string. Every text yields some value, so the result
// is always true. "True" and "1.5" become strings, the latter because the parse stops at the
// point.
bool TagValue(const std::string& text, CKyVariant& value)
{
    if (text == "true" || text == "false")
    {
        value = CKyVariant::FromBool(text == "true");
        return true;
    }
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good
    // number look out of range.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && errno == 0)
    {
        // Takes the smallest fitting choice, signed first: 42 becomes Int32, 3000000000 is above
        // 2147483647 and becomes UInt32, and 5000000000 or -3000000000 fits neither and stays
        // text.
        if (number >= INT32_MIN && number <= INT32_MAX)
            value = CKyVariant::FromInt32(static_cast<int32_t>(number));
        else if (number >= 0 && number <= UINT32_MAX)
            value = CKyVariant::FromUInt32(static_cast<uint32_t>(number));
        else
            value = CKyVariant(CKyString(text.c_str()));
        return true;
    }
    value = CKyVariant(CKyString(text.c_str()));
    return true;
}

// Leaves ref untouched and returns false for empty text, a failed parse or a null result. Prepare
// uses it to check the options, and RunUntilEnd parses the same texts again when the writes fall
// due.
bool ParseTagRef(const std::string& text, CKyREF& ref)
{
    KYREF parsed = nullptr;
    const CKyString wide(text.c_str());
    if (wide.IsEmpty() || KyStringToREF(wide.c_str(), &parsed) != 0 || parsed == nullptr)
        return false;
    ref = CKyREF(parsed);
    KyDestroyREF(parsed);
    return true;
}

// One run of the program, used once and from the main thread. Its members fill up stage by stage,
// and the flags tell Shutdown how far the run came.
class CHost
{
public:
    explicit CHost(COptions options) : m_Options(std::move(options)) {}
    // Returns the process exit code.
    int Run();

private:
    bool Prepare();
    bool PrecheckFiles();
    bool MakeProject();
    bool LoadModule();
    bool StartService();
    bool WaitUntilReady();
    bool Snapshot(CModelSnapshot& model);
    // 0 applied (or already applied), 1 failed commit, 2 unusable file.
    int Apply(const std::string& file);
    void RunUntilEnd();
    void Shutdown();

    COptions m_Options;
    fs::path m_Project;
    fs::path m_ModulePath;
    CKyUUID m_ProjectId;
    // Empty until Run has chosen the trace sink and levels. The alarm listener uses it without a
    // check, so it must be filled before the listener is set and outlive it.
    std::optional<CHostTrace> m_Trace;

    // The dlopen handle; the two function pointers below are valid only while it stays open.
    void* m_Module = nullptr;
    KyCreateInstanceModuleFn m_Create = nullptr;
    KyExitModuleFn m_Exit = nullptr;
    // True between a successful KyInitModule and its KyExitModule, so the exit is called only when
    // the init succeeded.
    bool m_Initialized = false;
    // Set just before Activate is called, whatever its result. From then on the module may have a
    // start-up thread of its own.
    bool m_Activated = false;
    // Set only when the service has started the adapter's thread pool, the sign that its start-up
    // ran to the end.
    bool m_StartupEnded = false;
    // This and the service are implemented by the module's code and must be released before it is
    // unloaded.
    CKyCompPtr<IKyUnknown> m_Initializer;
    CKyCompPtr<KESH::IKESHService> m_Service;
    CKyCompPtr<PI::IServiceAdapter> m_Adapter;
    // True only after a successful Activate; tells Shutdown that Deactivate is due.
    bool m_Active = false;
};

// Checks everything in the options that needs no module, so a typing error ends the program with
// code 2 before any thread runs or the project folder is made.
bool CHost::Prepare()
{
    std::error_code ec;
    m_Project = fs::absolute(m_Options.ProjectFolder, ec);
    if (ec)
    {
        COutput::Error("--project " + m_Options.ProjectFolder + ": " + ec.message());
        return false;
    }
    // Normalizing "/data/x/." gives "/data/x/", which has no file name; the parent path then
    // removes the trailing slash.
    m_Project = m_Project.lexically_normal();
    if (!m_Project.has_filename())
        m_Project = m_Project.parent_path();
    for (const std::string& file : m_Options.ApplyFiles)
    {
        std::string why;
        if (!IsReadableRegularFile(file, why))
        {
            COutput::Error("--apply " + file + ": " + why);
            return false;
        }
    }
    // Only the form of the REF is checked here; whether the tag can be written shows when the
    // write falls due.
    for (const CTagWrite& write : m_Options.TagWrites)
    {
        CKyREF ref;
        if (!ParseTagRef(write.Ref, ref))
        {
            COutput::Error("--write-tag: '" + write.Ref + "' is not a REF (six numbers a.b.c.d.e.f)");
            return false;
        }
    }
    if (!m_Options.TraceFile.empty())
    {
        // Opened for appending, so the probe keeps what an existing trace file holds, though it
        // creates a missing one.
        std::ofstream probe(m_Options.TraceFile, std::ios::app);
        if (!probe)
        {
            COutput::Error("--trace-file " + m_Options.TraceFile + ": cannot be written");
            return false;
        }
    }
    if (!m_Options.ModulePath.empty())
        m_ModulePath = fs::absolute(m_Options.ModulePath, ec);
    else
        m_ModulePath = fs::read_symlink("/proc/self/exe", ec).parent_path() / ModuleFileName;
    if (!fs::is_regular_file(m_ModulePath, ec))
    {
        COutput::Error("the module " + m_ModulePath.string() + " does not exist");
        return false;
    }
    return true;
}

// Every file is checked for what needs no existing object before the project
// folder is touched (the object model is defined by then).
bool CHost::PrecheckFiles()
{
    // Stops at the first unusable file, so one bad file keeps all of them from being applied.
    for (const std::string& file : m_Options.ApplyFiles)
    {
        std::string error;
        if (!PrecheckConfigFile(file, HostRuntime::CSchedulerHost::Now(), error))
        {
            COutput::Error(error);
            return false;
        }
    }
    return true;
}

// The project folder and its id, and the project settings that name them.
bool CHost::MakeProject()
{
    std::error_code ec;
    fs::create_directories(m_Project, ec);
    if (ec || !fs::is_directory(m_Project, ec))
    {
        COutput::Error("--project " + m_Options.ProjectFolder + ": cannot be made a folder");
        return false;
    }
    std::string error;
    if (!ProjectId(m_Project, m_ProjectId, error))
    {
        COutput::Error(error);
        return false;
    }
    HostRuntime::CProjectSettings settings;
    settings.ProjectFolder = CKyString(m_Project.c_str()).View();
    settings.ProjectArgument = CKyString(UuidText(m_ProjectId).c_str()).View();
    settings.ProjectId = m_ProjectId;
    settings.LocalSystemId = LocalSystemId;
    // Must come before StartService, since the service's start-up needs the project's folder and
    // id.
    HostRuntime::SetProjectSettings(settings);
    Output().Line("project " + m_Project.string() + ", project id " + UuidText(m_ProjectId));
    Output().Line("database " + (m_Project / CKyString(settings.DatabaseFile.c_str()).ToUtf8()).string() +
                  ", reports in " + (m_Project / "Reports").string());
    return true;
}

// Loads the library, finds its three entry points, initializes it and lets it define its object
// types. A failure at any step just returns false: Shutdown closes what was opened and calls
// KyExitModule only if the init had succeeded.
bool CHost::LoadModule()
{
    // RTLD_NOW resolves the module's functions at once, so a missing symbol fails here with a
    // message and not in the middle of a run.
    m_Module = dlopen(m_ModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_Module == nullptr)
    {
        const char* why = dlerror();
        Output().Line("cannot load the module " + m_ModulePath.string() + ": " + (why ? why : "?"));
        return false;
    }
    auto init = reinterpret_cast<KyInitModuleFn>(dlsym(m_Module, "KyInitModule"));
    m_Create = reinterpret_cast<KyCreateInstanceModuleFn>(dlsym(m_Module, "KyCreateInstanceModule"));
    m_Exit = reinterpret_cast<KyExitModuleFn>(dlsym(m_Module, "KyExitModule"));
    // All three are required before the first is called; without KyExitModule an initialized
    // module could not be ended properly.
    if (init == nullptr || m_Create == nullptr || m_Exit == nullptr)
    {
        Output().Line("the module " + m_ModulePath.string() + " lacks its entry points");
        return false;
    }
    KYRESULT rc = init();
    if (rc < 0)
    {
        Output().Line("KyInitModule failed: " + CodeText(rc));
        return false;
    }
    m_Initialized = true;
    rc = m_Create(CLSID_ObjectTypeFactoryInitializer, nullptr, PI::IID_IObjectTypeFactoryInitializer, nullptr,
                  m_Initializer.PutOutVoid());
    if (rc < 0)
    {
        Output().Line("the module serves no object-model initializer: " + CodeText(rc));
        return false;
    }
    rc = HostRuntime::TypeFactory::RunTypeInitializer(m_Initializer.Get());
    if (rc < 0)
    {
        Output().Line("the object model could not be defined: " + CodeText(rc));
        return false;
    }
    Output().Line("module loaded: " + m_ModulePath.string() + ", object model defined (" +
                  std::to_string(HostRuntime::TypeFactory::CTypeRegistry::Instance().TypeCount()) +
                  " types)");
    return true;
}

// Creates the service and its adapter and connects them before activating, because the activated
// service works through the adapter. It needs the defined object model and the project settings.
bool CHost::StartService()
{
    KYRESULT rc =
        m_Create(KESH::CLSID_KESHService, nullptr, KESH::IID_IKESHService, nullptr, m_Service.PutOutVoid());
    if (rc < 0 || !m_Service)
    {
        Output().Line("the module serves no reporting service: " + CodeText(rc));
        return false;
    }
    rc = HostRuntime::CServiceAdapter::Create(m_Adapter.PutOut());
    if (rc < 0)
    {
        Output().Line("no service adapter: " + CodeText(rc));
        return false;
    }
    m_Service->SetServiceAdapter(m_Adapter.Get());
    m_Activated = true;
    rc = m_Service->Activate();
    if (rc < 0)
    {
        Output().Line("the service refused its activation: " + CodeText(rc));
        return false;
    }
    // Set before the wait, so that a start-up that times out or is interrupted by a signal still
    // gets its Deactivate.
    m_Active = true;
    return WaitUntilReady();
}

// The service's start-up ends by starting the adapter's thread pool, after it
// became ready (GetRuntime answers instead of refusing with KY_R_NO_INIT) and
// made its scheduler; configuration is applied only then, so the scheduler
// sees every trigger. Asking GetRuntime too early writes the service's
// "not initialized" line, so it is asked only now and then. A start-up that
// stops after the ready step (see the traces and alarms) leaves a working
// service without the end; the program goes on after a short wait.
bool CHost::WaitUntilReady()
{
    Output().Line("waiting for the reporting service (at most " + std::to_string(ReadyWait.count()) + " s)");
    auto* adapter = static_cast<HostRuntime::CServiceAdapter*>(m_Adapter.Get());
    const auto start = std::chrono::steady_clock::now();
    // The first question comes after 250 ms and then one a second, while the thread pool count is
    // looked at about every 10 ms.
    auto nextAsk = start + 250ms;
    std::optional<std::chrono::steady_clock::time_point> readySince;
    for (;;)
    {
        // Checked first in every round, so a completed start-up wins over either time limit.
        if (adapter->StartThreadPoolCount() > 0)
        {
            m_StartupEnded = true;
            Output().Line("the reporting service is ready");
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        // If GetRuntime first succeeds at 3 s and the pool has not been started by 8 s, the run
        // goes on. m_StartupEnded stays false, which later keeps the module loaded.
        if (readySince && now - *readySince >= StartupEndWait)
        {
            Output().Line("the reporting service is ready, but its start-up did not end; see the traces and "
                          "alarms");
            return true;
        }
        if (!readySince && now >= nextAsk)
        {
            CKyCompPtr<PI::IObject> runtime;
            const KYRESULT rc = m_Service->GetRuntime(runtime.PutOut());
            if (rc >= 0 && runtime)
                readySince = now;
            else if (rc != KY_R_NO_INIT)
            {
                Output().Line("the service answers GetRuntime with " + CodeText(rc));
                return false;
            }
            else if (now - start >= ReadyWait)
            {
                Output().Line("the service did not become ready within " + std::to_string(ReadyWait.count()) +
                              " s; see the traces and alarms");
                return false;
            }
            nextAsk = now + 1s;
        }
        std::unique_lock lock(RunState().Mutex);
        // Serves as the 10 ms pause between rounds and ends at once on a stop request. The false
        // return is then turned into exit code 0 by Run.
        if (RunState().Changed.wait_for(lock, 10ms, [] { return RunState().StopRequested; }))
            return false;
    }
}

// Every object below the HmiRuntime object, found by walking "Children".
bool CHost::Snapshot(CModelSnapshot& model)
{
    model.clear();
    CKyCompPtr<PI::IObject> runtime;
    if (m_Service->GetRuntime(runtime.PutOut()) < 0 || !runtime)
        return false;
    // Breadth first: children are appended at the back and taken from the front. The runtime
    // object is only the starting point and is not entered in the model itself.
    std::deque<CKyCompPtr<PI::IObject>> pending{runtime};
    while (!pending.empty())
    {
        CKyCompPtr<PI::IObject> object = pending.front();
        pending.pop_front();
        CKyCompPtr<PI::ILinkAccess> links;
        CKyCompPtr<PI::ILinkedObjectCollection> children;
        uint32_t count = 0;
        // An object without link access or without "Children" is simply a leaf, not an error.
        if (object->GetLinkAccess(links.PutOut()) < 0 || !links ||
            links->GetLinkedObjects(L"Children", children.PutOut()) < 0 || !children ||
            children->Count(&count) < 0)
            continue;
        for (uint32_t index = 0; index < count; ++index)
        {
            CKyCompPtr<PI::IObject> child;
            if (children->ElementAt(index, child.PutOut()) < 0 || !child)
                continue;
            KYUUID id{};
            KYREF ref = nullptr;
            CKyCompPtr<PI::IObjectType> type;
            CExistingObject existing;
            if (child->GetUuid(&id) >= 0)
            {
                if (child->GetRef(&ref) >= 0 && ref != nullptr)
                    existing.Ref = RefText(ref);
                if (ref != nullptr)
                    KyDestroyREF(ref);
                if (child->GetObjectType(type.PutOut()) >= 0 && type)
                    existing.Type = HostRuntime::TypeFactory::CTypeRegistry::FromInterface(type.Get());
                // emplace keeps the first entry if an id turns up again.
                model.emplace(CKyUUID(id), existing);
            }
            // Queued even when its id could not be read, so the objects below it are still found.
            pending.push_back(child);
        }
    }
    return true;
}

// Compares the file with a fresh snapshot, commits its items as one transaction and waits until
// the scheduler has caught up. A new snapshot per file lets a later file refer to objects an
// earlier one created.
int CHost::Apply(const std::string& file)
{
    const std::string name = fs::path(file).filename().string();
    CModelSnapshot model;
    if (!Snapshot(model))
    {
        Output().Line("apply " + name + ": the model cannot be read");
        return 1;
    }
    CConfigPlan plan;
    std::string error;
    if (!LoadConfigFile(file, HostRuntime::CSchedulerHost::Now(), model, plan, error))
    {
        COutput::Error(error);
        return 2;
    }
    // Makes a repeated run with the same file harmless. It needs at least one created object and
    // all of them present: with 3 of 5 existing, or a file that only changes things, the commit is
    // made.
    if (!plan.CreatedIds.empty() && std::all_of(plan.CreatedIds.begin(), plan.CreatedIds.end(),
                                                [&](const CKyUUID& id) { return model.count(id) != 0; }))
    {
        Output().Line("apply " + name + ": every object it creates (" +
                      std::to_string(plan.CreatedIds.size()) + ") exists already; nothing of it was applied");
        return 0;
    }

    // The commit needs only the drafts; the plan keeps the descriptions, and the item ids join the
    // two again when the outcome is printed.
    std::vector<CItemDraft> drafts;
    for (const CPlannedItem& item : plan.Items)
        drafts.push_back(item.Draft);
    CKyCompPtr<PI::ITransactionDataArray> transactions = MakeTransactions(CKyUUID::Generate(), drafts);
    CKyCompPtr<CCommitReply> reply = CCommitReply::Create();
    Output().Line("apply " + name + ": " + std::to_string(plan.Items.size()) + " items in one commit");
    const KYRESULT rc = m_Service->Commit(transactions.Get(), reply.Get());
    std::optional<CCommitReply::COutcome> outcome;
    // After these two answers no reply is waited for. Any other code, even a failing one, may
    // still be followed by an outcome with the code of each item.
    if (rc != KY_R_INVALID_POINTER && rc != KY_R_NO_INIT)
        outcome = reply->Wait(CommitWait);
    if (!outcome)
    {
        Output().Line("apply " + name + ": the service gave no outcome (Commit answered " + CodeText(rc) +
                      "); nothing of it was applied");
        return 1;
    }
    size_t number = 0;
    for (const CPlannedItem& item : plan.Items)
    {
        ++number;
        std::string line = "  item " + std::to_string(number) + " " + item.Description + ": ";
        // Outcomes are found by item id, so the lines follow the plan's order whatever order the
        // service answered in.
        const auto code = outcome->ItemCodes.find(item.Draft.ItemId);
        if (code == outcome->ItemCodes.end())
            line += "not processed";
        else if (code->second >= 0)
            line += "ok";
        else
        {
            line += "FAILED " + CodeText(code->second);
            // Uses the snapshot taken before the commit to explain the likeliest cause of a failed
            // create.
            if (item.Draft.Type == PI::TransactionItemType::Create && model.count(item.Draft.ObjectId) != 0)
                line += "; an object with this global id exists already";
        }
        Output().Line(line);
    }
    if (outcome->Result < 0)
    {
        Output().Line("apply " + name + ": the commit failed with " + CodeText(outcome->Result) +
                      "; nothing of it was applied");
        return 1;
    }
    // The scheduler learns of new triggers from the store's notifications:
    // the run (and its tag writes) starts once it has read them.
    if (!HostRuntime::ObjectFrameworkTesting::WaitForNotifications(StorageInstance, CommitWait) ||
        !HostRuntime::CSchedulerHost::WaitIdle(CommitWait))
        Output().Line("apply " + name + ": the scheduler did not take the changes in within " +
                      std::to_string(CommitWait.count()) + " s");
    Output().Line("apply " + name + ": committed");
    return 0;
}

// One loop serves stop requests, the deadline and the tag writes, in that order of precedence, and
// sleeps until the next of them is due.
void CHost::RunUntilEnd()
{
    struct CPending
    {
        std::chrono::steady_clock::time_point Due;
        CTagWrite Write;
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<CPending> writes;
    for (const CTagWrite& write : m_Options.TagWrites)
        writes.push_back({start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(write.Seconds)),
                          write});
    // Stable, so writes with the same time keep the order in which the options list them.
    std::stable_sort(writes.begin(), writes.end(),
                     [](const CPending& a, const CPending& b) { return a.Due < b.Due; });
    std::optional<std::chrono::steady_clock::time_point> end;
    if (m_Options.RunForSeconds)
        end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(*m_Options.RunForSeconds));
    // The cast drops the fraction for display only: 2.5 prints as 2 s, while the deadline stays at
    // 2.5 s.
    Output().Line(end ? "running for " + std::to_string(static_cast<long long>(*m_Options.RunForSeconds)) +
                            " s (SIGINT or SIGTERM ends it earlier)"
                      : "running until SIGINT or SIGTERM");

    size_t next = 0;
    CRunState& state = RunState();
    std::unique_lock lock(state.Mutex);
    for (;;)
    {
        if (state.StopRequested)
        {
            Output().Line(std::string("signal ") + (state.StopSignal == SIGINT ? "SIGINT" : "SIGTERM") +
                          ": ending the run");
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested before the writes, so with a run time of 5 s a write due at exactly 5 s is not
        // made, while one at 4 s is.
        if (end && now >= *end)
        {
            Output().Line("the run time is over");
            return;
        }
        if (next < writes.size() && now >= writes[next].Due)
        {
            const CTagWrite write = writes[next++].Write;
            // Unlocked during the write so that the signal thread can record a stop meanwhile, and
            // so that no foreign code runs under this mutex.
            lock.unlock();
            CKyREF ref;
            CKyVariant value;
            // The result can be ignored, as Prepare has already accepted this text.
            ParseTagRef(write.Ref, ref);
            TagValue(write.Value, value);
            const KYRESULT rc = HostRuntime::CSchedulerHost::WriteTag(ref.Get(), value.Get(), GoodQuality);
            Output().Line("tag " + write.Ref + " = " + write.Value +
                          (rc < 0 ? " could not be written: " + CodeText(rc) : " written"));
            lock.lock();
            // Starts over without sleeping, so a stop is noticed between two writes and several
            // overdue writes follow each other directly.
            continue;
        }
        // The earlier of deadline and next write: a deadline at 10 s and a write at 4 s wake the
        // loop at 4 s. With neither, only a notification does.
        std::optional<std::chrono::steady_clock::time_point> wake = end;
        if (next < writes.size() && (!wake || writes[next].Due < *wake))
            wake = writes[next].Due;
        if (wake)
            state.Changed.wait_until(lock, *wake);
        else
            state.Changed.wait(lock);
    }
}

// Everything the program set up, in reverse order. Host objects that still
// hold the module's objects (answers on their way, subscriptions of the
// store) are done with before the module is unloaded.
void CHost::Shutdown()
{
    // The service is stopped while its adapter is still connected, and the adapter is detached
    // only afterwards.
    if (m_Active)
    {
        Output().Line("stopping the reporting service");
        const KYRESULT rc = m_Service->Deactivate();
        if (rc < 0)
            Output().Line("the service's deactivation answered " + CodeText(rc));
        m_Active = false;
    }
    if (m_Service)
        m_Service->SetServiceAdapter(nullptr);
    // These releases run code inside the module, so they must come before KyExitModule and well
    // before dlclose.
    m_Service = nullptr;
    m_Initializer = nullptr;
    m_Adapter = nullptr;
    if (m_Initialized)
    {
        m_Exit();
        m_Initialized = false;
    }
    // Without an observer, late firings print nothing more.
    HostRuntime::CSchedulerHost::SetFiringObserver({});
    HostRuntime::CAlarmSource::Control().Replies().WaitIdle(ReplyDrainWait);
    HostRuntime::CFileTransferSource::Control().Replies().WaitIdle(ReplyDrainWait);
    HostRuntime::ObjectFrameworkTesting::Control().Replies().WaitIdle(ReplyDrainWait);
    // Closing the stores ends their subscriptions and their delivery threads
    // and closes the database file.
    HostRuntime::ObjectFrameworkTesting::CloseStores();
    if (m_Module != nullptr)
    {
        // A start-up thread that never reported its end may still run the
        // module's code: then the module stays loaded until the process ends.
        if (m_StartupEnded || !m_Activated)
            dlclose(m_Module);
        else
            Output().Line("the module stays loaded: its start-up did not report its end");
        m_Module = nullptr;
    }
    // The listener captures this host and writes to m_Trace, which Run destroys right after
    // Shutdown. It stays until here so that alarms raised during the shutdown are still traced.
    HostRuntime::CAlarmLog::Get().SetListener({});
    Output().Line("stopped");
}

// Sets up the process first (signals, environment, traces), then goes through the stages and
// always shuts down once the module load was tried.
int CHost::Run()
{
    if (!Prepare())
        return 2;

    // Set before any thread starts: every thread inherits the blocked signals
    // and the report creators inherit the environment.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Changes only the calling thread's mask; threads created later inherit it. A thread started
    // earlier could receive SIGINT itself and end the process without a shutdown.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader that closes the pipe on stdout then causes a failed write and not the death of the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const fs::path reports = m_Project / "Reports";
    setenv(ReportFolderVariable, reports.c_str(), 1);

    // Traces: the module's three engines at the asked level, the program's
    // own for alarms; all to stderr or the trace file.
    okamtrace_set_text_sink(m_Options.TraceFile.empty() ? "-" : m_Options.TraceFile.c_str());
    for (const auto& [component, subcomponent] :
         {std::pair{"KESH", "KESHService"}, std::pair{"KESH", "KESHCommonLib"}, std::pair{"PI", "Basics"}})
    {
        okamtrace_set_level(component, subcomponent, m_Options.TraceLevel);
        okamtrace_set_flag(component, subcomponent, "INFO", m_Options.TraceLevel >= 5);
        okamtrace_set_flag(component, subcomponent, "INITIALIZE", m_Options.TraceLevel >= 5);
    }
    okamtrace_set_level("Host", "ReportingHost", 4);
    m_Trace.emplace();

    // Started before the module is loaded, so a signal during a slow start-up is already recorded.
    // It is detached because its loop has no end.
    std::thread(SignalLoop, signals).detach();

    const KYRESULT registered = HostRuntimeRegisterPlugins();
    if (registered < 0)
    {
        Output().Line("the host plug-ins could not be registered: " + CodeText(registered));
        return 1;
    }
    // A host that runs for days records no calls.
    HostRuntime::ObjectFrameworkTesting::SetCallRecording(false);
    HostRuntime::CAlarmLog::Get().SetListener([this](const HostRuntime::CAlarmRecord& record)
                                              { m_Trace->Write(2, HostRuntime::CAlarmLog::Format(record)); });
    // Set before the service starts, so the first firing is already reported.
    WatchFirings();

    int status = 0;
    // Nothing of the project is touched before every file passed its check.
    const bool loaded = LoadModule();
    // The module must be loaded first, since the file check needs the object model. A bad file or
    // project gives 2, while a failed load or start gives 1.
    if (loaded && (!PrecheckFiles() || !MakeProject()))
        status = 2;
    else if (!loaded || !StartService())
    {
        // A stop asked for during the start-up is no failure.
        std::lock_guard lock(RunState().Mutex);
        // Read under the lock because the signal thread may be writing it at this moment.
        status = RunState().StopRequested ? 0 : 1;
    }
    else
    {
        bool stopped = false;
        for (const std::string& file : m_Options.ApplyFiles)
        {
            {
                std::lock_guard lock(RunState().Mutex);
                stopped = RunState().StopRequested;
            }
            // Leaves status at 0, so RunUntilEnd is still entered; it sees the request in its
            // first round, prints the signal and returns.
            if (stopped)
                break;
            status = Apply(file);
            // The first failing file ends the run with its code (1 or 2), without tag writes.
            // Files committed before it stay committed.
            if (status != 0)
                break;
        }
        if (status == 0)
            RunUntilEnd();
    }
    Shutdown();
    // Destroys the trace engine before the sink it writes to is taken away.
    m_Trace.reset();
    okamtrace_set_text_sink(nullptr);
    return status;
}
} // namespace

// Turns the arguments into an exit code: 2 with a hint for bad options, 0 after printing the help,
// otherwise the code of the run. An exception derived from std::exception ends here as code 1.
int Run(int argc, char** argv)
{
    try
    {
        COptions options;
        std::string error;
        if (!ParseOptions(argc, argv, options, error))
        {
            COutput::Error(error);
            COutput::Error("try 'reporting-host --help'");
            return 2;
        }
        if (options.Help)
        {
            std::fputs(HelpText().c_str(), stdout);
            return 0;
        }
        CHost host(std::move(options));
        return host.Run();
    }
    catch (const std::exception& e)
    {
        COutput::Error(std::string("unexpected failure: ") + e.what());
        return 1;
    }
}
} // namespace ReportingHost
