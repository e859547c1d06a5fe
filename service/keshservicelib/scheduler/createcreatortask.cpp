#include "service/keshservicelib/scheduler/createcreatortask.h"

#include "framework/kycompptr.h"
#include "framework/kyhandles.h"
#include "framework/kymap.h"
#include "framework/kytrace.h"
#include "framework/kyvariant.h"
#include "service/keshcommonlib/raisealarmreply.h"
#include <pi/alarmsource.h>
#include <veld/veldfoundation.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

extern char** environ;

namespace KESH
{
namespace
{
constexpr const char* ExecuteFunction = "KESH::CCreateCreatorTask::Execute";
constexpr const char* ExecuteCommandFunction = "KESH::CCreateCreatorTask::ExecuteCommand";
constexpr const char* TriggerAlarmFunction = "KESH::CCreateCreatorTask::TriggerAlarm";
constexpr const char* CreatorCannotBeStarted =
    "ReportingSystemAlarms.ReportCreatorCannotBeStarted:ReportCreatorCannotBeStarted";

// How much of a creator's output is kept; the rest is read and dropped, so
// the creator never waits for the pipe.
constexpr size_t OutputLimit = size_t{1} << 20;
// How long the pipe is still read once the creator has ended: what it wrote
// just before its end arrives, a descendant that keeps the pipe open does not
// keep the task.
constexpr std::chrono::milliseconds DrainTime{1000};
// How often the creator's end is asked for when the kernel gives no process
// descriptor to wait on.
constexpr int ExitPollMilliseconds = 20;

// The variables the task sets in the creator's environment, in this order.
constexpr std::string_view SetVariables[] = {"PATH", "PROCESS_NAME", "PROJ_ID", "TASK_ID"};

std::string ShellQuoted(std::string_view value)
{
    std::string quoted = "'";
    for (const char c : value)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// The text as UTF-8; false when a text that is not empty does not convert
// (it would otherwise reach the creator as an empty value).
bool ToUtf8(const CKyString& text, std::string& utf8)
{
    utf8 = text.ToUtf8();
    return !utf8.empty() || text.IsEmpty();
}

CKyUUID NewUuid()
{
    CKyUUID id;
    if (KYUUID* generated = KyGenerateUUID())
    {
        id = *generated;
        KyDestroyUUID(generated);
    }
    return id;
}

void TraceAlarmCallFailed(const char* call, KYRESULT rc)
{
    if (KyTrace::ServiceEngine.Admits(2))
        KyTraceDetail::WriteCallFailed(KyTrace::ServiceEngine, call, rc, "createcreatortask",
                                       TriggerAlarmFunction);
}

// The file the program names: itself when it holds a '/', else the first
// executable regular file of that name in an absolute folder of the search
// path. Relative entries (an empty one means the current folder) are
// skipped: which program runs must not depend on a folder's contents nearby.
std::string FindProgram(const std::string& program, const std::string& searchPath)
{
    if (program.find('/') != std::string::npos)
        return program;
    size_t begin = 0;
    while (begin <= searchPath.size())
    {
        size_t end = searchPath.find(':', begin);
        if (end == std::string::npos)
            end = searchPath.size();
        const std::string folder = searchPath.substr(begin, end - begin);
        begin = end + 1;
        if (folder.empty() || folder.front() != '/')
            continue;
        std::string candidate = folder;
        if (candidate.back() != '/')
            candidate += '/';
        candidate += program;
        struct stat info
        {
        };
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::vector<char*> PointersOf(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Owns a descriptor.
class CDescriptor
{
public:
    CDescriptor() = default;
    explicit CDescriptor(int fd) : m_Fd(fd) {}
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    ~CDescriptor() { Close(); }
    int Get() const { return m_Fd; }
    void Close()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

private:
    int m_Fd = -1;
};

class CSpawnSetup
{
public:
    CSpawnSetup()
    {
        m_ActionsRc = posix_spawn_file_actions_init(&m_Actions);
        m_AttrRc = posix_spawnattr_init(&m_Attr);
    }
    ~CSpawnSetup()
    {
        if (m_ActionsRc == 0)
            posix_spawn_file_actions_destroy(&m_Actions);
        if (m_AttrRc == 0)
            posix_spawnattr_destroy(&m_Attr);
    }
    CSpawnSetup(const CSpawnSetup&) = delete;
    CSpawnSetup& operator=(const CSpawnSetup&) = delete;

    // The child's standard output goes to the pipe and no other descriptor
    // of the process reaches it (close-on-exec or not, another plug-in's
    // included); it starts in the folder, in a process group of its own so
    // that it can be ended with whatever it started, with no blocked signal
    // and every signal at its default (the host may ignore SIGPIPE).
    int Prepare(int pipeWrite, const std::string& folder)
    {
        if (m_ActionsRc != 0)
            return m_ActionsRc;
        if (m_AttrRc != 0)
            return m_AttrRc;
        int rc = posix_spawn_file_actions_adddup2(&m_Actions, pipeWrite, STDOUT_FILENO);
        if (rc == 0)
            rc = posix_spawn_file_actions_addclosefrom_np(&m_Actions, STDERR_FILENO + 1);
        if (rc == 0)
            rc = posix_spawn_file_actions_addchdir_np(&m_Actions, folder.c_str());
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (rc == 0)
            rc = posix_spawnattr_setsigmask(&m_Attr, &none);
        if (rc == 0)
            rc = posix_spawnattr_setsigdefault(&m_Attr, &all);
        if (rc == 0)
            rc = posix_spawnattr_setpgroup(&m_Attr, 0);
        if (rc == 0)
            rc = posix_spawnattr_setflags(&m_Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETPGROUP);
        return rc;
    }

    const posix_spawn_file_actions_t* Actions() const { return &m_Actions; }
    const posix_spawnattr_t* Attributes() const { return &m_Attr; }

private:
    posix_spawn_file_actions_t m_Actions{};
    posix_spawnattr_t m_Attr{};
    int m_ActionsRc = -1;
    int m_AttrRc = -1;
};

// Appends what a read brought, up to the limit; counts the rest.
void Keep(std::string& output, size_t& kept, uint64_t& leftOut, const char* bytes, size_t count)
{
    const size_t room = OutputLimit - kept;
    const size_t taken = std::min(room, count);
    output.append(bytes, taken);
    kept += taken;
    leftOut += count - taken;
}

// Whether the child has ended, without reaping it.
bool HasEnded(pid_t child)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

// Reads the creator's output while watching for its end. Answers false when
// the pipe was still open DrainTime after the creator ended: a process that
// the creator started holds it.
bool ReadOutput(int readEnd, pid_t child, std::string& output, uint64_t& leftOut)
{
    using Clock = std::chrono::steady_clock;
    // The process descriptor becomes readable when the child ends; without
    // one, the end is asked for at short intervals.
    const CDescriptor exitWatch(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    std::optional<Clock::time_point> drainEnd;
    size_t kept = 0;
    char buffer[65536];
    for (;;)
    {
        const bool watching = !drainEnd && exitWatch.Get() >= 0;
        pollfd entries[2] = {{readEnd, POLLIN, 0}, {exitWatch.Get(), POLLIN, 0}};
        int timeout = -1;
        if (drainEnd)
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(*drainEnd - Clock::now()).count()));
        else if (!watching)
            timeout = ExitPollMilliseconds;
        const int ready = ::poll(entries, watching ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            return true; // not readable any more: the caller waits for the end
        if (ready > 0 && (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
            if (count == 0)
                return true;
            if (count > 0)
                Keep(output, kept, leftOut, buffer, static_cast<size_t>(count));
            else if (errno != EINTR && errno != EAGAIN)
                return true;
        }
        if (!drainEnd && (watching ? (entries[1].revents & POLLIN) != 0 : HasEnded(child)))
            drainEnd = Clock::now() + DrainTime;
        if (drainEnd && Clock::now() >= *drainEnd)
            return false;
    }
}

std::string StatusText(int status)
{
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return std::to_string(WEXITSTATUS(status));
}
} // namespace

std::string CCreatorCommand::ToShellText() const
{
    std::string text = "cd " + ShellQuoted(WorkingDirectory) + " &&";
    for (const std::string& variable : Environment)
    {
        const size_t equals = variable.find('=');
        const std::string_view name(variable.data(), equals == std::string::npos ? variable.size() : equals);
        for (const std::string_view set : SetVariables)
            if (name == set)
                text +=
                    " " + std::string(name) + "=" +
                    ShellQuoted(equals == std::string::npos ? std::string_view()
                                                            : std::string_view(variable).substr(equals + 1));
    }
    for (const std::string& argument : Arguments)
        text += " " + ShellQuoted(argument);
    return text;
}

CCreateCreatorTask::CCreateCreatorTask(const CKyString& executionPath, const CKyString& projectId,
                                       const KYUUID& taskId, const CKyString& taskName,
                                       std::shared_ptr<CCreatorChildren> children)
    : m_Name(L"class KESH::CCreateCreatorTask"), m_ExecutionPath(executionPath.c_str()), m_TaskId(taskId),
      m_TaskName(taskName), m_Children(std::move(children))
{
    std::wstring id(projectId.View());
    std::erase(id, L'}');
    std::erase(id, L'{');
    m_ProjectId = CKyString(std::wstring_view(id));
}

uint32_t CCreateCreatorTask::AddRef()
{
    return IncrementRef();
}

uint32_t CCreateCreatorTask::Release()
{
    const uint32_t remaining = DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CCreateCreatorTask::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<PI::ITask>(PI::IID_ITask, this)});
}

KYRESULT CCreateCreatorTask::GetName(KYSTR* pName)
{
    if (pName == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::CCreateCreatorTask::GetName", "pName");
        return KY_R_INVALID_POINTER;
    }
    *pName = KyCreateString(m_Name.c_str());
    return *pName != nullptr ? KY_R_OK : KY_R_OUT_OF_MEMORY;
}

CCreatorCommand CCreateCreatorTask::BuildCommand(const CKyString& processName) const
{
    CCreatorCommand command;
    std::string executionPath;
    std::string projectId;
    std::string process;
    ToUtf8(m_ExecutionPath, executionPath);
    ToUtf8(m_ProjectId, projectId);
    ToUtf8(processName, process);
    command.WorkingDirectory = (std::filesystem::path(executionPath) / "KESHCreator" / "JS").string();
    command.Program = "node";
    command.Arguments = {"node", "--max-old-space-size=4096", "index.js"};

    const char* path = std::getenv("PATH");
    if (executionPath.find(':') != std::string::npos)
    {
        // A ':' would add further folders to the search.
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1 - execution path %2 holds ':' and is not added to PATH",
                 ExecuteFunction, executionPath);
        command.SearchPath = path != nullptr ? path : "";
    }
    else
        command.SearchPath = path != nullptr ? std::string(path) + ":" + executionPath : executionPath;

    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable)
    {
        const std::string_view entry(*variable);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string_view set : SetVariables)
            replaced = replaced || name == set;
        if (!replaced)
            command.Environment.emplace_back(entry);
    }
    if (path != nullptr || !command.SearchPath.empty())
        command.Environment.push_back("PATH=" + command.SearchPath);
    command.Environment.push_back("PROCESS_NAME=" + process);
    command.Environment.push_back("PROJ_ID=" + projectId);
    command.Environment.push_back("TASK_ID=" + m_TaskId.ToString().ToUtf8());
    return command;
}

void CCreateCreatorTask::Execute()
{
    try
    {
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, ExecuteFunction);
        const CKyString processName = NewUuid().ToString();
        std::string output;
        uint64_t leftOut = 0;
        KYRESULT rc = KY_R_FAIL;
        std::string text;
        if (m_Children && m_Children->IsClosed())
            rc = KY_R_INVALID_OBJECT_STATE;
        else if (!ToUtf8(m_ExecutionPath, text) || !ToUtf8(m_ProjectId, text))
            KY_TRACE(KyTrace::ServiceEngine, 2, "%1 - the execution path or the project id is not valid text",
                     ExecuteFunction);
        else
            rc = ExecuteCommand(BuildCommand(processName), output, &leftOut);
        if (rc == KY_R_INVALID_OBJECT_STATE)
        {
            // Taken up from the queue after the shut-down began: nothing is
            // wrong with the creator, so no alarm.
            KY_TRACE(KyTrace::ServiceEngine, 3, "%1: The report task %2 '%3' is not started: %4",
                     ExecuteFunction, m_TaskId.ToString().ToUtf8(), m_TaskName.ToUtf8(),
                     "the service is shutting down");
        }
        else if (rc < 0)
        {
            CKyMapIDToVariant attributes;
            attributes.SetAt(6, CKyVariant(m_TaskName));
            CKyString alarmName(CreatorCannotBeStarted);
            CKyCompPtr<IKyMapIDToVariant> enumerator;
            attributes.CreateEnum(enumerator.PutOut());
            TriggerAlarm(alarmName.GetHandle(), enumerator);
        }
        // A trace text ends at its first zero byte: the zero bytes are left
        // out, so that what the creator wrote after one is still traced.
        std::erase(output, '\0');
        KY_TRACE(KyTrace::ServiceEngine, 4, "%1 - execute output  %2", ExecuteFunction, output);
        if (leftOut > 0)
            KY_TRACE(KyTrace::ServiceEngine, 4, "%1 - %2 bytes of output left out", ExecuteFunction, leftOut);
    }
    catch (...)
    {
        // Nothing leaves a pool task; what failed was traced on the way.
    }
}

KYRESULT CCreateCreatorTask::ExecuteCommand(const CCreatorCommand& command, std::string& output,
                                            uint64_t* leftOut)
{
    uint64_t dropped = 0;
    if (leftOut != nullptr)
        *leftOut = 0;
    if (m_Children && m_Children->IsClosed())
        return KY_R_INVALID_OBJECT_STATE;
    KY_TRACE(KyTrace::ServiceEngine, 4, "%1 - command  %2 will be executed", ExecuteCommandFunction,
             command.ToShellText());
    // Every way of not starting ends in the one line the command pipe wrote
    // when it could not be opened, after a line that names the reason.
    const auto cannotStart = [&](const char* format, const std::string& detail)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2, format, ExecuteCommandFunction, detail);
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1 - popen() failed!", ExecuteCommandFunction);
        return KY_R_FAIL;
    };

    std::error_code error;
    if (!std::filesystem::is_directory(command.WorkingDirectory, error))
        return cannotStart("%1 - creator folder %2 does not exist", command.WorkingDirectory);
    const std::string program = FindProgram(command.Program, command.SearchPath);
    if (program.empty())
        return cannotStart("%1 - program not found in PATH %2", command.SearchPath);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return cannotStart("%1 - no pipe: %2", std::strerror(errno));
    CDescriptor readEnd(fds[0]);
    CDescriptor writeEnd(fds[1]);
    // The child's end blocks as a pipe normally does; only ours does not.
    ::fcntl(writeEnd.Get(), F_SETFL, ::fcntl(writeEnd.Get(), F_GETFL) & ~O_NONBLOCK);

    CSpawnSetup setup;
    int rc = setup.Prepare(writeEnd.Get(), command.WorkingDirectory);
    if (rc != 0)
        return cannotStart("%1 - cannot prepare the start: %2", std::strerror(rc));

    const std::vector<char*> argv = PointersOf(command.Arguments);
    const std::vector<char*> envp = PointersOf(command.Environment);
    pid_t child = -1;
    const auto spawn = [&]() -> pid_t
    {
        rc = posix_spawn(&child, program.c_str(), setup.Actions(), setup.Attributes(), argv.data(),
                         envp.data());
        return rc == 0 ? child : -1;
    };
    bool started = true;
    if (m_Children)
        started = m_Children->Start(spawn);
    else
        spawn();
    // The shut-down closed the registry between the test above and here.
    if (!started)
        return KY_R_INVALID_OBJECT_STATE;
    writeEnd.Close();
    if (rc != 0)
        return cannotStart("%1 - starting the creator failed: %2", std::strerror(rc));

    const bool closed = ReadOutput(readEnd.Get(), child, output, dropped);
    if (leftOut != nullptr)
        *leftOut = dropped;
    if (!closed)
    {
        // The creator has ended but is not reaped, so its process group id
        // is still ours: whatever it started and left in the group ends.
        ::kill(-child, SIGKILL);
        KY_TRACE(
            KyTrace::ServiceEngine, 3,
            "%1 - creator %2 has ended, but a process it started kept its output open; its process group "
            "is ended",
            ExecuteCommandFunction, static_cast<int32_t>(child));
    }
    readEnd.Close();

    // Waited for without reaping first, so that the registry forgets the
    // child while its id is still ours.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
    if (m_Children)
        m_Children->Finished(child);
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited == child && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1 - creator ended with status %2", ExecuteCommandFunction,
                 StatusText(status));
    return KY_R_OK;
}

KYRESULT CCreateCreatorTask::TriggerAlarm(KYSTR alarmName, IKyMapIDToVariant* pAttributes)
{
    try
    {
        CKyCompPtr<IKyMapIDToVariant> attributes(pAttributes);
        if (!attributes)
        {
            const CKyMapIDToVariant empty;
            empty.CreateEnum(attributes.PutOut());
        }
        const CKyString instanceId = NewUuid().ToString();

        CKyCompPtr<IKyUnknown> unknown;
        KYRESULT rc = CreateMainPluginByKey(PI::CN_AlarmSource, unknown.PutOut());
        if (rc < 0)
        {
            TraceAlarmCallFailed(
                "CreateMainPluginByKey(CKyString(PI::CN_AlarmSource), (IKyUnknown**)&ptrUnknown)", rc);
            return rc;
        }
        CKyCompPtr<PI::IAlarmSource> alarmSource;
        if (unknown)
        {
            rc = unknown.QueryInterface(PI::IID_IAlarmSource, alarmSource);
            if (rc < 0)
            {
                TraceAlarmCallFailed(
                    "ptrUnknown->QueryInterface(PI::IID_IAlarmSource, (IKyUnknown**)&ptrAlarmSource)", rc);
                return rc;
            }
        }
        // A success without an interface is no alarm source either.
        if (!alarmSource)
        {
            KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, TriggerAlarmFunction, "ptrAlarmSource");
            return KY_R_INVALID_POINTER;
        }
        rc = alarmSource->Activate();
        if (rc < 0)
        {
            TraceAlarmCallFailed("ptrAlarmSource->Activate()", rc);
            return rc;
        }
        rc = alarmSource->Initialize(nullptr);
        if (rc < 0)
        {
            TraceAlarmCallFailed("ptrAlarmSource->Initialize(nullptr)", rc);
            alarmSource->Deactivate();
            return rc;
        }
        CKyCompPtr<PI::IRaiseAlarmReply> reply(new CRaiseAlarmReply());
        const CKySREF name(alarmName);
        rc = alarmSource->Raise(name.Get(), instanceId.AllocKYSTR(), attributes, reply);
        if (rc < 0)
        {
            TraceAlarmCallFailed(
                "ptrAlarmSource->Raise(CKySREF(alarmName), uuidString.AllocKYSTR(), ptrAttributes, ptrAlarm)",
                rc);
            alarmSource->Deactivate();
            return rc;
        }
        rc = alarmSource->Deactivate();
        if (rc < 0)
        {
            TraceAlarmCallFailed("ptrAlarmSource->Deactivate()", rc);
            return rc;
        }
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}
} // namespace KESH
