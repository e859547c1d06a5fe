#include "session.h"

#include "support.h"
#include "traces.h"

#include "framework/kyhandles.h"
#include "framework/kystring.h"
#include "host/alarmsource/alarmlog.h"
#include "host/alarmsource/alarmsource.h"
#include "host/filetransfer/filetransfer.h"
#include "host/hostplugin.h"
#include "host/hostproject.h"
#include "host/hostsupport.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/schedulertesting.h"
#include "host/serviceadapter/serviceadapter.h"
#include "host/typefactory/typeregistry.h"
#include <kycore/kycore.h>
#include <okamtrace/okamtrace.h>
#include <pi/objecttype.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace ReportingHost
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const KYCHAR* const StorageInstance = L"StorageManager_Reporting_Sqlite";

namespace
{
// The object-model initializer's class id, as the module serves it.
constexpr KYUUID CLSID_ObjectTypeFactoryInitializer = {
    0x8DCD82DF, 0x4A38, 0x438F, {0xAA, 0x1F, 0x17, 0xDF, 0xCF, 0x12, 0x36, 0x78}};

constexpr const char* ModuleFileName = "libKESHReporting.so";
constexpr const char* ProjectIdFileName = "project-id";
constexpr const char* ReportFolderVariable = "REPORTING_REPORT_FOLDER";
constexpr uint32_t LocalSystemId = 1;

// The levels up to which the program follows the module's and the store's
// lines, whatever the text shows.
constexpr uint32_t FollowedModuleLevel = 4;
constexpr uint32_t FollowedStoreLevel = 2;

// The alarms and the store's line that end a start-up before it is ready.
constexpr const char* InitializationFailedAlarm = "InitializationFailed";
constexpr const char* DatabaseFailureAlarm = "DatabaseFailure";
constexpr const char* StoreRefusalText = "cannot be used";

// How long the program waits for the service at each step before it says so.
constexpr auto ReadyWait = 60s;
constexpr auto StartupEndWait = 5s;
constexpr auto ReplyDrainWait = 10s;

using KyInitModuleFn = KYRESULT (*)();

// Stop requests from the signal thread.
struct CRunState
{
    std::mutex Mutex;
    std::condition_variable Changed;
    bool StopRequested = false;
    int StopSignal = 0;
};

CRunState& RunState()
{
    static CRunState* state = new CRunState();
    return *state;
}

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Waits for SIGINT and SIGTERM, which every thread of the process keeps
// blocked: the first asks the run to end, a second ends the process at once.
void SignalLoop(sigset_t signals)
{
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
                std::lock_guard lock(RunState().Mutex);
                RunState().StopRequested = true;
                RunState().StopSignal = signal;
            }
            RunState().Changed.notify_all();
            continue;
        }
        static const char message[] = "reporting-host: second signal, ending at once\n";
        (void)!write(STDERR_FILENO, message, sizeof message - 1);
        _exit(128 + signal);
    }
}

// A project-id file holds one braced id and perhaps an end of line.
constexpr size_t ProjectIdMostBytes = 64;

// The project's braced id, kept in the project folder; made on the first run.
// The file is read as a regular file only, without blocking and at most a
// few bytes; what it holds is never echoed.
bool ProjectId(const fs::path& folder, CKyUUID& id, std::string& error)
{
    const fs::path file = folder / ProjectIdFileName;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
    {
        struct stat info
        {
        };
        std::string text(ProjectIdMostBytes + 1, '\0');
        ssize_t count = -1;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
            do
                count = ::read(fd, text.data(), text.size());
            while (count < 0 && errno == EINTR);
        ::close(fd);
        if (!S_ISREG(info.st_mode))
        {
            error = file.string() + ": is not a regular file";
            return false;
        }
        if (count < 0)
        {
            error = file.string() + ": cannot be read";
            return false;
        }
        text.resize(static_cast<size_t>(count));
        if (text.size() > ProjectIdMostBytes)
            text.clear();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        KYUUID parsed{};
        if (text.size() != 38 || text.front() != '{' || text.back() != '}' ||
            KyUUIDFromString(text.c_str(), &parsed) != 0 || CKyUUID(parsed).IsNull())
        {
            error = file.string() + ": does not hold one braced project id";
            return false;
        }
        id = parsed;
        return true;
    }
    if (errno != ENOENT)
    {
        error = file.string() + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    id = CKyUUID::Generate();
    const std::string text = UuidText(id) + "\n";
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = out >= 0 && ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (out >= 0 && ::close(out) != 0)
        written = false;
    if (!written)
    {
        error = file.string() + ": cannot be written";
        return false;
    }
    return true;
}

// Whether a file can be opened for reading or appending, opened close-on-exec
// and closed again at once.
bool CanOpen(const std::string& file, int flags)
{
    const int fd = ::open(file.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}
} // namespace

// Signs that the start-up failed: the service's InitializationFailed or
// DatabaseFailure alarm, or the store's refusal of the database file (its
// reason is the store's line).
class CStartupFailure
{
public:
    void Alarm(const std::string& name)
    {
        std::lock_guard lock(m_Mutex);
        if (m_Alarm.empty())
            m_Alarm = name;
    }
    void StoreRefusal(const std::string& text)
    {
        std::lock_guard lock(m_Mutex);
        if (m_StoreReason.empty())
            m_StoreReason = text;
    }
    // The reason to print once a sign was seen.
    std::optional<std::string> Reason() const
    {
        std::lock_guard lock(m_Mutex);
        if (!m_StoreReason.empty())
            return m_StoreReason;
        if (!m_Alarm.empty())
            return "alarm " + m_Alarm + " (see the traces)";
        return std::nullopt;
    }

private:
    mutable std::mutex m_Mutex;
    std::string m_Alarm;
    std::string m_StoreReason;
};

// The program's own trace engine: alarms go where the module's traces go.
class CHostTrace
{
public:
    CHostTrace()
    {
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
        trace_engine_write(m_Engine, 0, 0, level, "%1", 0, 1, &param);
        trace_param_clear(&param, 1);
    }

private:
    OKAMTRACE_HANDLE m_Engine = nullptr;
    uint32_t* m_Level = nullptr;
};

CHostSession::CHostSession(const COptions& options)
    : m_Options(options), m_Failure(std::make_shared<CStartupFailure>())
{
}

CHostSession::~CHostSession()
{
    if (m_FailureKey != 0)
        CTraceTap::Get().Remove(m_FailureKey);
}

void CHostSession::HoldStopSignals()
{
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool CHostSession::StopRequested()
{
    std::lock_guard lock(RunState().Mutex);
    return RunState().StopRequested;
}

int CHostSession::WaitForStop(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    CRunState& state = RunState();
    std::unique_lock lock(state.Mutex);
    const auto stopped = [&] { return state.StopRequested; };
    if (deadline)
        state.Changed.wait_until(lock, *deadline, stopped);
    else
        state.Changed.wait(lock, stopped);
    return state.StopRequested ? state.StopSignal : 0;
}

bool CHostSession::Prepare()
{
    std::error_code ec;
    m_Project = fs::absolute(m_Options.ProjectFolder, ec);
    if (ec)
    {
        COutput::Error("--project " + m_Options.ProjectFolder + ": " + ec.message());
        return false;
    }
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
        if (!CanOpen(m_Options.TraceFile, O_WRONLY | O_APPEND | O_CREAT))
        {
            COutput::Error("--trace-file " + m_Options.TraceFile + ": cannot be written");
            return false;
        }
    }
    return ResolveModule();
}

bool CHostSession::ResolveModule()
{
    std::error_code ec;
    if (!m_Options.ModulePath.empty())
        m_ModulePath = fs::absolute(m_Options.ModulePath, ec);
    else
        m_ModulePath = fs::read_symlink("/proc/self/exe", ec).parent_path() / ModuleFileName;
    if (!fs::is_regular_file(m_ModulePath, ec))
    {
        COutput::Error("the module " + m_ModulePath.string() +
                       (fs::exists(m_ModulePath, ec) ? " is not a regular file" : " does not exist"));
        return false;
    }
    return true;
}

bool CHostSession::LoadModel()
{
    if (!ResolveModule())
        return false;
    SetUpTraces();
    return LoadModule();
}

// Traces: the module's three engines and the store's at the asked level,
// the program's own for alarms; all to stderr or the trace file. The
// program follows creator runs and refusals through the module's lines up
// to level 4 and the store's refusals (level 2), so those engines write
// at least that much; the text shows only the asked level.
void CHostSession::SetUpTraces()
{
    okamtrace_set_text_sink(m_Options.TraceFile.empty() ? "-" : m_Options.TraceFile.c_str());
    CTraceTap::Get();
    for (const auto& [component, subcomponent, followed] :
         {std::tuple{"KESH", "KESHService", FollowedModuleLevel},
          std::tuple{"KESH", "KESHCommonLib", FollowedModuleLevel},
          std::tuple{"PI", "Basics", FollowedModuleLevel},
          std::tuple{"PI", "ObjectFramework", FollowedStoreLevel}})
    {
        okamtrace_set_level(component, subcomponent, std::max(m_Options.TraceLevel, followed));
        okamtrace_set_text_level(component, subcomponent, m_Options.TraceLevel);
        okamtrace_set_flag(component, subcomponent, "INFO", m_Options.TraceLevel >= 5);
        okamtrace_set_flag(component, subcomponent, "INITIALIZE", m_Options.TraceLevel >= 5);
    }
    okamtrace_set_level("Host", "ReportingHost", 4);
    m_Trace = std::make_unique<CHostTrace>();
}

bool CHostSession::Start()
{
    // Set before any thread starts: every thread inherits the blocked signals
    // and the report creators inherit the environment.
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const fs::path reports = m_Project / "Reports";
    setenv(ReportFolderVariable, reports.c_str(), 1);

    SetUpTraces();

    std::thread(SignalLoop, signals).detach();
    m_FailureKey = CTraceTap::Get().Add(
        [failure = m_Failure](const OKAMTRACE_LINE& line)
        {
            if (IsStoreLine(line) && LevelOf(line) == 2 &&
                std::strstr(line.Format, StoreRefusalText) != nullptr)
                failure->StoreRefusal(line.Text);
        });

    const KYRESULT registered = HostRuntimeRegisterPlugins();
    if (registered < 0)
    {
        Output().Line("the host plug-ins could not be registered: " + CodeText(registered));
        return false;
    }
    // A host that runs for days records no calls.
    HostRuntime::ObjectFrameworkTesting::SetCallRecording(false);
    HostRuntime::CAlarmLog::Get().SetListener(
        [this](const HostRuntime::CAlarmRecord& record)
        {
            try
            {
                m_Trace->Write(2, OneLine(HostRuntime::CAlarmLog::Format(record)));
                const std::string name = OneLine(HostSupport::ToUtf8(record.Name.c_str()));
                if (name.find(InitializationFailedAlarm) != std::string::npos ||
                    name.find(DatabaseFailureAlarm) != std::string::npos)
                    m_Failure->Alarm(name);
            }
            catch (...)
            {
                // The alarm is raised whether or not the program could print it.
            }
        });

    if (!LoadModule())
        return false;
    // Nothing of the project is touched before every file passed what can be
    // checked without its objects (the object model is defined by now).
    if (!PrecheckFiles() || !MakeProject())
    {
        m_FileRefused = true;
        return false;
    }
    return StartService();
}

bool CHostSession::PrecheckFiles()
{
    std::vector<std::string> files = m_Options.ApplyFiles;
    if (!m_Options.CheckFile.empty())
        files.push_back(m_Options.CheckFile);
    for (const std::string& file : files)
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
bool CHostSession::MakeProject()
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
    HostRuntime::SetProjectSettings(settings);
    Output().Line("project " + m_Project.string() + ", project id " + UuidText(m_ProjectId));
    Output().Line("database " + (m_Project / CKyString(settings.DatabaseFile.c_str()).ToUtf8()).string() +
                  ", reports in " + (m_Project / "Reports").string());
    return true;
}

bool CHostSession::LoadModule()
{
    m_Module = dlopen(m_ModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_Module == nullptr)
    {
        const char* why = dlerror();
        Output().Line("cannot load the module " + m_ModulePath.string() + ": " + (why ? why : "?"));
        return false;
    }
    auto init = reinterpret_cast<KyInitModuleFn>(dlsym(m_Module, "KyInitModule"));
    m_Create = reinterpret_cast<decltype(m_Create)>(dlsym(m_Module, "KyCreateInstanceModule"));
    m_Exit = reinterpret_cast<decltype(m_Exit)>(dlsym(m_Module, "KyExitModule"));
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

bool CHostSession::StartService()
{
    m_ServiceMade = true;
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
    rc = m_Service->Activate();
    if (rc < 0)
    {
        Output().Line("the service refused its activation: " + CodeText(rc));
        return false;
    }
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
bool CHostSession::WaitUntilReady()
{
    Output().Line("waiting for the reporting service (at most " + std::to_string(ReadyWait.count()) + " s)");
    auto* adapter = static_cast<HostRuntime::CServiceAdapter*>(m_Adapter.Get());
    const auto start = std::chrono::steady_clock::now();
    auto nextAsk = start + 250ms;
    std::optional<std::chrono::steady_clock::time_point> readySince;
    for (;;)
    {
        if (adapter->StartThreadPoolCount() > 0)
        {
            m_StartupEnded = true;
            Output().Line("the reporting service is ready");
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (readySince && now - *readySince >= StartupEndWait)
        {
            Output().Line("the reporting service is ready, but its start-up did not end; see the traces and "
                          "alarms");
            return true;
        }
        // A start-up that failed before the service became ready stays
        // failed: said at once, with the store's reason when it has one.
        const std::optional<std::string> failure = readySince ? std::nullopt : m_Failure->Reason();
        if (!readySince && (failure || now >= nextAsk))
        {
            CKyCompPtr<PI::IObject> runtime;
            const KYRESULT rc = m_Service->GetRuntime(runtime.PutOut());
            if (rc >= 0 && runtime)
                readySince = now;
            else if (failure)
            {
                Output().Line("the reporting service cannot start: " + *failure);
                return false;
            }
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
        if (RunState().Changed.wait_for(lock, 10ms, [] { return RunState().StopRequested; }))
            return false;
    }
}

bool CHostSession::Walk(const ObjectVisitor& visit) const
{
    CKyCompPtr<PI::IObject> runtime;
    if (!m_Service || m_Service->GetRuntime(runtime.PutOut()) < 0 || !runtime)
        return false;
    KYUUID runtimeId{};
    if (runtime->GetUuid(&runtimeId) < 0)
        return false;
    std::deque<std::pair<CKyCompPtr<PI::IObject>, CKyUUID>> pending{{runtime, CKyUUID(runtimeId)}};
    while (!pending.empty())
    {
        const auto [object, objectId] = pending.front();
        pending.pop_front();
        CKyCompPtr<PI::ILinkAccess> links;
        CKyCompPtr<PI::ILinkedObjectCollection> children;
        uint32_t count = 0;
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
            if (child->GetUuid(&id) >= 0)
                visit(*child, CKyUUID(id), objectId, objectId == CKyUUID(runtimeId));
            pending.emplace_back(child, CKyUUID(id));
        }
    }
    return true;
}

bool CHostSession::Snapshot(CModelSnapshot& model) const
{
    model.clear();
    return Walk(
        [&](PI::IObject& object, const CKyUUID& id, const CKyUUID& parent, bool belowRuntime)
        {
            CExistingObject existing;
            existing.Parent = parent;
            existing.BelowRuntime = belowRuntime;
            KYREF ref = nullptr;
            if (object.GetRef(&ref) >= 0 && ref != nullptr)
                existing.Ref = RefText(ref);
            if (ref != nullptr)
                KyDestroyREF(ref);
            CKyCompPtr<PI::IObjectType> type;
            if (object.GetObjectType(type.PutOut()) >= 0 && type)
                existing.Type = HostRuntime::TypeFactory::CTypeRegistry::FromInterface(type.Get());
            model.emplace(id, existing);
        });
}

bool CHostSession::VisitObjects(const TypedObjectVisitor& visit) const
{
    return Walk(
        [&](PI::IObject& object, const CKyUUID& id, const CKyUUID&, bool)
        {
            CKyCompPtr<PI::IObjectType> type;
            const HostRuntime::TypeFactory::CObjectTypeDef* definition = nullptr;
            if (object.GetObjectType(type.PutOut()) >= 0 && type)
                definition = HostRuntime::TypeFactory::CTypeRegistry::FromInterface(type.Get());
            visit(object, id, definition);
        });
}

// Everything the session set up, in reverse order. Host objects that still
// hold the module's objects (answers on their way, subscriptions of the
// store) are done with before the module is unloaded.
void CHostSession::Shutdown()
{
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
    m_Service = nullptr;
    m_Initializer = nullptr;
    m_Adapter = nullptr;
    if (m_Initialized)
    {
        m_Exit();
        m_Initialized = false;
    }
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
        if (m_StartupEnded || !m_ServiceMade)
            dlclose(m_Module);
        else
            Output().Line("the module stays loaded: its start-up did not report its end");
        m_Module = nullptr;
    }
    HostRuntime::CAlarmLog::Get().SetListener({});
    Output().Line("stopped");
    m_Trace.reset();
    okamtrace_set_text_sink(nullptr);
}
} // namespace ReportingHost
