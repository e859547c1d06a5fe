// The report creator task with the real Node.js and a test creator that
// prints its folder, arguments and environment (hex-coded, so every byte
// arrives as it was): values arrive literally, nothing a value holds is run,
// node is found through the extended PATH only, the cannot-start cases raise
// exactly one alarm, output arrives whole, and the running creators can be
// ended by the scheduler's deactivation.
#include "service/keshservicelib/scheduler/createcreatortask.h"

#include "support/hostfixture.h"
#include "support/tracecapture.h"

#include "host/alarmsource/alarmlog.h"
#include "host/alarmsource/alarmsource.h"

#include "support/countingfake.h"

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include <okamtrace/okamtrace.h>

#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using KESH::CCreateCreatorTask;
using KESH::CCreatorChildren;
namespace fs = std::filesystem;

// Upper bound for each wait on a process or an alarm. The waits return as soon as their condition
// holds, so a passing run does not spend this time.
constexpr auto kWait = 30s;
constexpr const char* AlarmName =
    "ReportingSystemAlarms.ReportCreatorCannotBeStarted:ReportCreatorCannotBeStarted";
// The last byte is 0x0A so that the expected text, "{00000000-0000-0000-0000-00000000000A}", also
// pins upper-case hex digits.
constexpr KYUUID TaskId = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0A}};

// KESH_TEST_MODE picks the behaviour; without a known mode the script prints one JSON line for
// Field. hex turns an unset variable into an empty string, so unset and empty look alike in the
// report. In 'long' mode each line has 6 + 99 + 1 = 106 bytes, and 4 bytes with a zero byte among
// them follow the 2000 lines. The sizes are checked in LongOutputAndEndStatus and
// OutputBeyondOneMebibyteIsLeftOut, so they must change together.
constexpr const char* CreatorScript = R"(
const hex = s => Buffer.from(s === undefined ? '' : String(s), 'utf8').toString('hex');
const mode = process.env.KESH_TEST_MODE || '';
if (mode === 'long') {
  let out = '';
  for (let i = 0; i < 2000; i++) out += String(i).padStart(6, '0') + 'x'.repeat(99) + '\n';
  process.stdout.write(out);
  process.stdout.write(Buffer.from([0x61, 0x00, 0x62, 0x0a]));
} else if (mode === 'huge') {
  process.stdout.write(Buffer.alloc(3 * 1048576 + 5, 'y'));
} else if (mode === 'exit3') {
  process.exitCode = 3;
} else if (mode === 'kill') {
  process.kill(process.pid, 'SIGKILL');
} else if (mode === 'hang') {
  setInterval(() => {}, 1000);
} else if (mode === 'stubborn') {
  process.on('SIGTERM', () => {});
  require('fs').writeFileSync('ready', 'x');
  setInterval(() => {}, 1000);
} else {
  process.stdout.write(JSON.stringify({
    cwd: hex(process.cwd()), PROCESS_NAME: hex(process.env.PROCESS_NAME), PROJ_ID: hex(process.env.PROJ_ID),
    TASK_ID: hex(process.env.TASK_ID), PATH: hex(process.env.PATH), execArgv: hex(process.execArgv.join(' ')),
    args: hex(process.argv.slice(2).join(' ')), script: hex(process.argv[1])
  }) + '\n');
}
)";

// Undoes the script's hex function, two digits to a byte: "7b7d" becomes "{}". An empty text gives
// an empty result, and text that is not hex makes std::stoi throw; Field passes on hex digits
// only.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    // i + 1 < size keeps both digits inside the text, so a single digit left at the end is
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// One field of the creator's report; nothing when it did not report.
std::optional<std::string> Field(const std::string& output, const std::string& name)
{
    std::smatch match;
    // The star also matches an empty value, so a reported empty field gives "" and only a missing
    // one gives nothing. The name goes into the pattern unescaped and must hold no regex
    // characters.
    if (!std::regex_search(output, match, std::regex("\"" + name + "\":\"([0-9a-f]*)\"")))
        return std::nullopt;
    return FromHex(match[1].str());
}

// Looks for an executable node in the folders of PATH, in order, and answers an empty string when
// there is none. Tests that replace PATH must call it before they do so.
std::string RealNode()
{
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    size_t begin = 0;
    // With <= the last element is handled like the others: for "/a:/b" begin is 0, then 3, then 6,
    // which is past the size of 5. An empty PATH gets one round, whose bare "/node" is skipped.
    while (begin <= rest.size())
    {
        size_t end = rest.find(':', begin);
        if (end == std::string::npos)
            end = rest.size();
        const std::string candidate = rest.substr(begin, end - begin) + "/node";
        if (!candidate.starts_with("/node") && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

// Sets an environment variable for the scope (nothing else runs meanwhile).
class CEnvironment
{
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
    // literals. A null value removes the variable.
    CEnvironment(const char* name, const char* value) : m_Name(name)
    {
        // The old value is copied before the change, because the text getenv points to may not
        // survive a later setenv.
        if (const char* old = std::getenv(name))
            m_Old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts back what the constructor found, whatever was set in between; CannotStartRaisesOneAlarm
    // relies on that. A variable that did not exist is removed, not left empty.
    ~CEnvironment()
    {
        if (m_Old)
            ::setenv(m_Name, m_Old->c_str(), 1);
        else
            ::unsetenv(m_Name);
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    CEnvironment(const CEnvironment&) = delete;
    CEnvironment& operator=(const CEnvironment&) = delete;

private:
    const char* m_Name;
    std::optional<std::string> m_Old;
};

// Orphans of the test's children become its own children for the scope, so
// that a test can see how a creator's descendant ended.
class CSubreaper
{
public:
    // The setting belongs to the whole process, not to a thread. Without it an orphaned helper
    // would go to another reaper, and the test's waitpid on it would fail.
    CSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~CSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    CSubreaper(const CSubreaper&) = delete;
    CSubreaper& operator=(const CSubreaper&) = delete;
};

// A creator command that runs a shell script in the folder.
KESH::CCreatorCommand Shell(const std::string& folder, const std::string& script)
{
    // Program is the file to start, while Arguments begins with the name the program sees as its
    // own. The script is a single argument after -c, so the shell parses it as a whole.
    KESH::CCreatorCommand command;
    command.WorkingDirectory = folder;
    command.Program = "/bin/sh";
    command.Arguments = {"sh", "-c", script};
    command.Environment = {"PATH=/usr/bin:/bin"};
    return command;
}

// From here on, the calling thread gets no process descriptor (pidfd_open
// answers ENOSYS, as on a kernel without it), so a creator's end is watched
// the other way. True when that is so.
bool WithoutProcessDescriptors()
{
    // Loads the system call number and compares it. On pidfd_open it goes on to the next
    // instruction, which answers ENOSYS; on another number it skips that one and reaches the
    // allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // An unprivileged thread may install a filter only after it has given up gaining privileges.
    // Neither step can be undone, so this must run on a thread that ends with the test case, not
    // on the main thread.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return false;
    // Tries the call for real, so a filter that was accepted but has no effect is reported as
    // false.
    return ::syscall(SYS_pidfd_open, ::getpid(), 0) == -1 && errno == ENOSYS;
}

// A missing or empty file leaves -1. Callers must check for that before passing the result to
// kill, where -1 means every process the caller may signal.
pid_t ReadPid(const std::string& file)
{
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    return pid;
}

// Common ground of the tests: MakeExecutionFolder lays out a creator folder, Task builds a task
// for it, Run executes the task and takes the output from the trace, and Alarms counts what was
// raised. Execute itself hands no output back, so most checks depend on m_Trace.
class CreatorTask : public KyTest::FreshHostTest
{
protected:
    void SetUp() override
    {
        FreshHostTest::SetUp();
        ASSERT_FALSE(RealNode().empty()) << "Node.js must be installed";
        // The checks below look for lines of levels 2, 3 and 4, so the capture has to let these
        // through.
        m_Trace.SetLevel("KESH", "KESHService", 7);
    }

    // A folder below the host's root holding the test creator; answered as
    // an execution path (ending with '/').
    std::string MakeExecutionFolder(const std::string& relative)
    {
        const fs::path folder = Host().Root() / relative;
        fs::create_directories(folder / "KESHCreator" / "JS");
        std::ofstream(folder / "KESHCreator" / "JS" / "index.js") << CreatorScript;
        // Callers append "KESHCreator/JS" or "node" directly, so they depend on the closing slash.
        return folder.string() + "/";
    }

    // The arguments suit a plain run; only tests that look at the running creators pass a registry
    // of their own.
    CKyCompPtr<CCreateCreatorTask> Task(const std::string& executionPath,
                                        const std::string& projectId = "{1A2B}",
                                        const char* name = "Daily report",
                                        std::shared_ptr<CCreatorChildren> children = nullptr)
    {
        return CKyCompPtr<CCreateCreatorTask>(new CCreateCreatorTask(CKyString(executionPath.c_str()),
                                                                     CKyString(projectId.c_str()), TaskId,
                                                                     CKyString(name), std::move(children)));
    }

    // Runs the task and answers the output it traced.
    std::string Run(CCreateCreatorTask& task)
    {
        // Counting first lets a test run tasks repeatedly without clearing the trace, while
        // exactly one new output line is still demanded of each run.
        const size_t before = m_Trace.CountOf("%1 - execute output  %2");
        task.Execute();
        const auto lines = m_Trace.FindAll("%1 - execute output  %2");
        EXPECT_EQ(before + 1, lines.size());
        // Also answers an empty text when the line is missing; the failed expectation above then
        // tells this apart from a creator that printed nothing.
        if (lines.size() <= before || lines.back().Params.size() < 2)
            return {};
        return lines.back().Params[1].Text;
    }

    // Counts over the whole log, not since the last run, so a test with several cases has to
    // compare against a running total.
    size_t Alarms() const { return HostRuntime::CAlarmLog::Get().Count(CKyString(AlarmName).View()); }

    TraceCapture m_Trace;
};

TEST_F(CreatorTask, ValuesArriveLiterally)
{
    const std::string exec = MakeExecutionFolder("bin");
    // Braces stand at both ends and inside, so removing only an outer pair would leave "1A{2}B"
    // and fail the check on PROJ_ID.
    CKyCompPtr<CCreateCreatorTask> task = Task(exec, "{1A{2}B}");
    const std::string output = Run(*task);
    // The creator reports its folder with symbolic links resolved, so the expected path is
    // resolved too.
    EXPECT_EQ(fs::canonical(exec + "KESHCreator/JS").string(), Field(output, "cwd")) << output;
    EXPECT_EQ("1A2B", Field(output, "PROJ_ID")) << "every brace removed";
    EXPECT_EQ("{00000000-0000-0000-0000-00000000000A}", Field(output, "TASK_ID"));
    EXPECT_EQ("--max-old-space-size=4096", Field(output, "execArgv"));
    EXPECT_EQ("", Field(output, "args"));
    EXPECT_EQ(fs::canonical(exec + "KESHCreator/JS/index.js").string(), Field(output, "script"));
    // The execution path goes behind the inherited PATH, so a node installed on the machine is
    // found before one in the execution folder.
    EXPECT_EQ(std::string(std::getenv("PATH")) + ":" + exec, Field(output, "PATH"));
    const std::optional<std::string> process = Field(output, "PROCESS_NAME");
    ASSERT_TRUE(process);
    EXPECT_TRUE(std::regex_match(*process, std::regex("\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}")))
        << *process;
    EXPECT_NE(process, Field(Run(*task), "PROCESS_NAME")) << "each run gets a process name of its own";
    EXPECT_EQ(0u, Alarms());

    // The command trace: the equivalent command line, every value quoted.
    const auto command = m_Trace.Find("%1 - command  %2 will be executed");
    ASSERT_TRUE(command);
    EXPECT_EQ(4u, command->Level());
    EXPECT_EQ("KESH::CCreateCreatorTask::ExecuteCommand", command->Params[0].Text);
    // The line is checked in two pieces, because the PATH value between them differs from machine
    // to machine.
    EXPECT_TRUE(command->Params[1].Text.starts_with("cd '" + exec + "KESHCreator/JS' && PATH='"))
        << command->Params[1].Text;
    EXPECT_NE(std::string::npos, command->Params[1].Text.find(
                                     "' PROJ_ID='1A2B' TASK_ID='{00000000-0000-0000-0000-00000000000A}' "
                                     "'node' '--max-old-space-size=4096' 'index.js'"))
        << command->Params[1].Text;
    EXPECT_TRUE(m_Trace.Contains("KESH::CCreateCreatorTask::Execute"));
}

TEST_F(CreatorTask, NothingAValueHoldsIsRun)
{
    const fs::path marker = Host().Root() / "marker";
    const std::string m = marker.string();
    // Each payload would create the marker file if a shell read it as code: by closing a quote, by
    // command substitution, by chaining or by a new line. None holds a ':' of its own, which would
    // keep the folder out of PATH and spoil the second check.
    const std::string payloads[] = {
        "'; touch " + m + "; '",
        "\"; touch " + m + "; \"",
        "$(touch " + m + ")",
        "`touch " + m + "`",
        "&& touch " + m,
        "a\ntouch " + m,
        "with  spaces and | pipes > " + m,
    };
    int n = 0;
    for (const std::string& payload : payloads)
    {
        SCOPED_TRACE(payload);
        // As a project argument.
        const std::string plain = MakeExecutionFolder("plain");
        // The temporary pointer lives until the end of the full expression, so the task outlasts
        // its run.
        EXPECT_EQ(payload, Field(Run(*Task(plain, payload)), "PROJ_ID"));
        // As a folder of the execution path.
        const std::string odd = MakeExecutionFolder("odd" + std::to_string(n++) + "/" + payload);
        const std::string output = Run(*Task(odd));
        EXPECT_EQ(fs::canonical(odd + "KESHCreator/JS").string(), Field(output, "cwd")) << output;
        EXPECT_EQ(std::string(std::getenv("PATH")) + ":" + odd, Field(output, "PATH"));
        // Checked after every payload, so that the scoped trace names the one that was run.
        EXPECT_FALSE(fs::exists(marker));
    }
    EXPECT_EQ(0u, Alarms());
}

TEST_F(CreatorTask, NodeIsFoundThroughTheExtendedPath)
{
    const std::string exec = MakeExecutionFolder("withnode");
    // The link must be made while PATH still leads to the real node.
    fs::create_symlink(RealNode(), exec + "node");
    {
        // Neither folder holds a node, so a report can come only through the appended execution
        // path.
        CEnvironment path("PATH", "/nonexistent-folder:relative/folder");
        EXPECT_EQ("/nonexistent-folder:relative/folder:" + exec, Field(Run(*Task(exec)), "PATH"));
    }
    {
        // With PATH unset the value must not begin with ':', since an empty element would stand
        // for the current folder.
        CEnvironment path("PATH", nullptr);
        EXPECT_EQ(exec, Field(Run(*Task(exec)), "PATH")) << "the execution path alone";
    }
    EXPECT_EQ(0u, Alarms());
}

TEST_F(CreatorTask, CannotStartRaisesOneAlarm)
{
    // Looked up before the cases run, because their Prepare functions replace PATH.
    const std::string node = RealNode();
    struct CCase
    {
        const char* Name;
        std::function<std::string()> Prepare; // answers the execution path
        const char* Reason;                   // format of the line before "popen() failed!"
        // How often the line about a ':' in the execution path is expected; zero unless a case
        // says otherwise.
        size_t ColonLines = 0;
    };
    const CCase cases[] = {
        {"no creator folder", [&] { return (Host().Root() / "empty").string() + "/"; },
         "%1 - creator folder %2 does not exist"},
        {"node not in PATH",
         [&]
         {
             ::setenv("PATH", "/nonexistent-folder", 1);
             return MakeExecutionFolder("nonode");
         },
         "%1 - program not found in PATH %2"},
        {"an execution path with ':' adds no folder",
         [&]
         {
             ::setenv("PATH", "/nonexistent-folder", 1);
             // A node is present in this folder, yet it must not be found: in PATH the ':' would
             // split the path into two other folders.
             const std::string exec = MakeExecutionFolder("a:b");
             fs::create_symlink(node, exec + "node");
             return exec;
         },
         "%1 - program not found in PATH %2", 1},
        {"exec fails",
         [&]
         {
             ::setenv("PATH", "/nonexistent-folder", 1);
             const std::string exec = MakeExecutionFolder("badnode");
             // The file is executable, so the search in PATH accepts it and the failure comes only
             // when it is started.
             std::ofstream(exec + "node") << "not a program";
             ::chmod((exec + "node").c_str(), 0755);
             return exec;
         },
         "%1 - starting the creator failed: %2"},
    };
    size_t alarms = 0;
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Sets PATH to the value it already has; the purpose is the destructor, which undoes the
        // setenv made by Prepare.
        CEnvironment path("PATH", std::getenv("PATH"));
        m_Trace.Clear();
        const std::string exec = c.Prepare();
        EXPECT_EQ("", Run(*Task(exec, "{P}", "Shift report")));
        // The alarm log is not cleared between the cases, so the expected total grows by one each
        // time. The count on the next line then shows that no second alarm came with it.
        ASSERT_TRUE(HostRuntime::CAlarmLog::Get().WaitForCount(++alarms, kWait));
        EXPECT_EQ(alarms, Alarms());
        const HostRuntime::CAlarmRecord alarm = HostRuntime::CAlarmLog::Get().Records().back();
        ASSERT_NE(nullptr, alarm.Attribute(6));
        EXPECT_EQ(KY_VT_STR, alarm.Attribute(6)->Type());
        EXPECT_STREQ(L"Shift report", alarm.Attribute(6)->Get().strVal);
        EXPECT_EQ(1u, m_Trace.CountOf(c.Reason)) << m_Trace.Dump();
        EXPECT_EQ(1u, m_Trace.CountOf("%1 - popen() failed!"));
        EXPECT_EQ(c.ColonLines, m_Trace.CountOf("%1 - execution path %2 holds ':' and is not added to PATH"));
    }
}

TEST_F(CreatorTask, LongOutputAndEndStatus)
{
    const std::string exec = MakeExecutionFolder("bin");
    CKyCompPtr<CCreateCreatorTask> task = Task(exec);
    {
        CEnvironment mode("KESH_TEST_MODE", "long");
        std::string output;
        // Starts at 1 so that the 0 expected below proves the call wrote it.
        uint64_t leftOut = 1;
        // Called directly and not through Run, because the traced text lacks the zero byte that is
        // checked here.
        ASSERT_EQ(0, task->ExecuteCommand(task->BuildCommand(CKyString(L"{P}")), output, &leftOut));
        ASSERT_EQ(2000u * 106u + 4u, output.size());
        EXPECT_EQ(0u, leftOut);
        // The last full line has index 1999 and starts at 1999 * 106 = 211894; finding it whole
        // shows that nothing was lost or shifted before it.
        EXPECT_EQ("001999" + std::string(99, 'x') + "\n", output.substr(1999 * 106, 106));
        // The length is given because a plain literal would end at its zero byte.
        EXPECT_EQ(std::string("a\0b\n", 4), output.substr(output.size() - 4)) << "bytes kept by count";
        // The trace takes texts up to a zero byte: the zero bytes are left
        // out of the traced output, and nothing after them is lost.
        const std::string traced = Run(*task);
        // One byte less than the 212004 of the raw output: only the zero byte is gone.
        ASSERT_EQ(2000u * 106u + 3u, traced.size());
        EXPECT_EQ(output.substr(0, 2000 * 106) + "ab\n", traced);
    }
    // A creator that exits by itself is reported by its exit code, one that is ended by a signal
    // as "signal" and the number.
    for (const auto& [mode, status] : {std::pair{"exit3", "3"}, std::pair{"kill", "signal 9"}})
    {
        CEnvironment variable("KESH_TEST_MODE", mode);
        m_Trace.Clear();
        Run(*task);
        const auto line = m_Trace.Find("%1 - creator ended with status %2");
        ASSERT_TRUE(line) << mode;
        EXPECT_EQ(2u, line->Level());
        EXPECT_EQ(status, line->Params[1].Text);
    }
    EXPECT_EQ(0u, Alarms()) << "a creator that ran and failed raises no alarm";
}

TEST_F(CreatorTask, GetName)
{
    CKyCompPtr<CCreateCreatorTask> task = Task("/x/");
    KYSTR first = nullptr;
    KYSTR second = nullptr;
    ASSERT_EQ(0, task->GetName(&first));
    ASSERT_EQ(0, task->GetName(&second));
    EXPECT_STREQ(L"class KESH::CCreateCreatorTask", first);
    // Each call hands out a string of its own, which the caller has to destroy; hence the two
    // KyDestroyString calls.
    EXPECT_NE(first, second);
    KyDestroyString(first);
    KyDestroyString(second);
    EXPECT_EQ(KY_R_INVALID_POINTER, task->GetName(nullptr));
    EXPECT_TRUE(m_Trace.Contains("Precondition unsatisfied. Function: KESH::CCreateCreatorTask::GetName, "
                                 "Condition: nullptr != pName. Will return KY_R_INVALID_POINTER"));
    void* out = nullptr;
    EXPECT_EQ(0, task->QueryInterface(PI::IID_ITask, &out));
    EXPECT_EQ(static_cast<PI::ITask*>(task.Get()), out);
    // Gives back the reference that a successful QueryInterface added.
    static_cast<PI::ITask*>(out)->Release();
}

TEST_F(CreatorTask, DeactivationEndsRunningCreators)
{
    const std::string exec = MakeExecutionFolder("bin");
    // The second value is the number of creators that need SIGKILL: "hang" ends on SIGTERM, while
    // "stubborn" catches it and outlasts the 300 ms grace period.
    for (const auto& [mode, killed] : {std::pair{"hang", 0u}, std::pair{"stubborn", 1u}})
    {
        SCOPED_TRACE(mode);
        m_Trace.Clear();
        auto children = std::make_shared<CCreatorChildren>(300ms);
        CKyCompPtr<CCreateCreatorTask> task = Task(exec, "{P}", "Hanging", children);
        // The stubborn creator says through a FIFO when its handler is in place.
        const std::string fifo = exec + "KESHCreator/JS/ready";
        // Both rounds use the same folder, so the FIFO of the first must go before mkfifo can
        // succeed again.
        fs::remove(fifo);
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        // Opened before the creator starts. O_NONBLOCK lets the open succeed without a writer, and
        // the creator's own open then finds a reader and does not block.
        const int ready = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(ready, 0);
        std::thread runner;
        {
            CEnvironment variable("KESH_TEST_MODE", mode);
            runner = std::thread([&] { task->Execute(); });
            // The variable must stay set until the creator is running, because it takes its copy
            // of the environment when it is started.
            ASSERT_TRUE(children->WaitForRunning(1, kWait));
        }
        // Without this wait SIGTERM could arrive before the handler is installed; the creator
        // would then end at once and the count of killed ones would be 0, not 1.
        if (std::string(mode) == "stubborn")
        {
            pollfd wait{ready, POLLIN, 0};
            ASSERT_EQ(1, ::poll(&wait, 1, 30000));
        }
        ::close(ready);
        EXPECT_EQ(killed, children->TerminateAll());
        runner.join();
        EXPECT_EQ(0u, children->RunningCount());
        EXPECT_EQ(1u, m_Trace.CountOf("%1 - creator %2 still running, sending SIGTERM"));
        EXPECT_EQ(killed, m_Trace.CountOf("%1 - creator %2 did not end within %3 ms, sending SIGKILL"));
        EXPECT_EQ(1u, m_Trace.CountOf("%1 - creator ended with status %2"));

        // Closed: a task taken up now starts nothing and raises nothing; it
        // says why, and its output line is still written, empty.
        HostRuntime::CAlarmSource::Control().Reset();
        EXPECT_EQ("", Run(*task));
        const auto line = m_Trace.Find("%1: The report task %2 '%3' is not started: %4");
        ASSERT_TRUE(line) << m_Trace.Dump();
        EXPECT_EQ(3u, line->Level());
        EXPECT_EQ("{00000000-0000-0000-0000-00000000000A}", line->Params[1].Text);
        EXPECT_EQ("Hanging", line->Params[2].Text);
        EXPECT_EQ("the service is shutting down", line->Params[3].Text);
        EXPECT_EQ(0u, m_Trace.CountOf("%1 - popen() failed!"));
        EXPECT_EQ(1u, m_Trace.CountOf("%1 - command  %2 will be executed")) << "only the first run's";
        EXPECT_EQ(0u, HostRuntime::CAlarmSource::Control().Calls().Count("Raise"));
    }
}

// A creator that leaves a helper holding its output: the run ends soon after
// the creator, the helper ends with the creator's process group, and the
// creator is reaped. A helper that left the group (setsid) is not ended, but
// does not keep the run either. Both with and without process descriptors.
TEST_F(CreatorTask, AHelperHoldingTheOutputDoesNotKeepTheRun)
{
    // Makes the helper a child of the test once its creator is gone, which the waitpid on it below
    // needs.
    const CSubreaper reaper;
    const std::string exec = MakeExecutionFolder("bin");
    const std::string folder = exec + "KESHCreator/JS";
    // Each row is {own session, process descriptors}; the four rows cover all combinations.
    for (const auto& row :
         {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}, std::pair{true, false}})
    {
        const bool ownSession = row.first;
        const bool descriptors = row.second;
        SCOPED_TRACE(ownSession ? "own session" : "same group");
        SCOPED_TRACE(descriptors ? "process descriptor" : "no process descriptor");
        m_Trace.Clear();
        auto children = std::make_shared<CCreatorChildren>(300ms);
        CKyCompPtr<CCreateCreatorTask> task = Task(exec, "{P}", "Helper", children);
        // The helper inherits the output and holds it open for 60 s, twice as long as the test
        // waits. A background job of this shell is no group leader, so setsid does not fork and $!
        // stays the helper's own id.
        const std::string script = std::string(ownSession ? "setsid " : "") +
                                   "sleep 60 & echo $! > helper.pid; echo $$ > creator.pid; echo started";
        std::string output;
        // A thread of its own for each row, because the system call filter cannot be removed from
        // a thread again. If it cannot be installed, the error code fails the check on run.get().
        auto run = std::async(std::launch::async,
                              [&]
                              {
                                  if (!descriptors && !WithoutProcessDescriptors())
                                      return KY_R_UNEXPECTED;
                                  return task->ExecuteCommand(Shell(folder, script), output);
                              });
        const bool ended = run.wait_for(kWait) == std::future_status::ready;
        const pid_t helper = ReadPid(folder + "/helper.pid");
        // Stops before a -1 from ReadPid can reach kill, where it would address every process the
        // test may signal.
        ASSERT_GT(helper, 0);
        // In these cases the helper is expected to be alive and the test ends it. This also frees
        // a stuck run: the future's destructor waits for the thread, which could otherwise last as
        // long as the helper.
        if (!ended || ownSession)
        {
            EXPECT_EQ(0, ::kill(helper, 0)) << "the helper still runs";
            EXPECT_EQ(helper, ::getsid(helper)) << "the helper has a session of its own";
            ::kill(helper, SIGKILL);
        }
        ASSERT_TRUE(ended) << "the helper keeps the run";
        EXPECT_EQ(0, run.get());
        EXPECT_EQ("started\n", output);
        int status = 0;
        // Blocks until the helper has ended, and works only because the test has become its
        // parent.
        ASSERT_EQ(helper, ::waitpid(helper, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // With the creator already reaped there is no such child left, so waitpid fails; 0 would
        // mean it still runs, its id that it was left unreaped.
        EXPECT_EQ(-1, ::waitpid(ReadPid(folder + "/creator.pid"), &status, WNOHANG))
            << "the creator is reaped";
        EXPECT_EQ(0u, children->RunningCount());
        const auto line = m_Trace.Find(
            "%1 - creator %2 has ended, but a process it started kept its output open; its process group is "
            "ended");
        ASSERT_TRUE(line) << m_Trace.Dump();
        EXPECT_EQ(3u, line->Level());
        EXPECT_EQ(0u, m_Trace.CountOf("%1 - creator ended with status %2"))
            << "the creator itself ended well";
    }
}

// Only the first MiB of the output is kept and traced; the rest is read,
// dropped and counted in a line of its own.
TEST_F(CreatorTask, OutputBeyondOneMebibyteIsLeftOut)
{
    const std::string exec = MakeExecutionFolder("bin");
    CEnvironment mode("KESH_TEST_MODE", "huge");
    const std::string output = Run(*Task(exec));
    EXPECT_EQ(1048576u, output.size());
    // Counts the expected letter, so the kept part holds the creator's bytes and no notice mixed
    // in.
    EXPECT_EQ(output.size(), static_cast<size_t>(std::count(output.begin(), output.end(), 'y')));
    const auto line = m_Trace.Find("%1 - %2 bytes of output left out");
    ASSERT_TRUE(line);
    EXPECT_EQ(4u, line->Level());
    EXPECT_EQ("KESH::CCreateCreatorTask::Execute", line->Params[0].Text);
    // The creator writes 3 * 1048576 + 5 bytes and 1048576 are kept, which leaves 2097157.
    EXPECT_EQ(std::to_string(2 * 1048576 + 5), line->Params[1].Text);
}

// With a trace file open, SIGPIPE ignored and a signal blocked in the host,
// the creator still inherits only standard input, output and error, every
// signal at its default and none blocked.
TEST_F(CreatorTask, TheCreatorInheritsNoDescriptorAndNoSignalSetting)
{
    const fs::path traceFile = Host().Root() / "trace.log";
    // Gives the host an open file beyond the standard ones, which would show up in the creator's
    // list if it were inherited.
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_text_sink(traceFile.c_str()));
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous
    {
    };
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask);

    KESH::CCreatorCommand command;
    command.WorkingDirectory = Host().Root().string();
    command.Program = KY_CREATOR_PROBE;
    command.Arguments = {KY_CREATOR_PROBE};
    std::string output;
    // The result is kept and checked only after the signal settings and the sink are restored; an
    // assertion here would leave them changed for later tests.
    const KYRESULT rc = Task("/x/")->ExecuteCommand(command, output);

    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    okamtrace_set_text_sink(nullptr);
    ASSERT_EQ(0, rc);
    // Standard input and error as the test itself has them.
    std::string fds = "fds";
    // Descriptor 1 is expected in any case, because the creator's output is captured. 0 and 2
    // count only if the test has them open, so the usual text starts with "fds 0 1 2".
    for (const int fd : {0, 1, 2})
        if (fd == 1 || ::fcntl(fd, F_GETFD) != -1)
            fds += " " + std::to_string(fd);
    EXPECT_EQ(fds + "; sigpipe default; mask empty\n", output);
}
TEST_F(CreatorTask, AlarmFailuresAreTracedAndTheSourceIsDeactivated)
{
    // Call is the step made to fail, Text the call as it appears in the trace. Deactivations and
    // Logged tell how far the sequence got: a failed Activate needs no Deactivate, a failed
    // Initialize or Raise does, and when Deactivate itself fails the alarm is already logged.
    struct CCase
    {
        const char* Call;
        const char* Text;
        uint32_t Deactivations;
        size_t Logged;
    };
    const CCase cases[] = {
        {"Activate", "ptrAlarmSource->Activate()", 0, 0},
        {"Initialize", "ptrAlarmSource->Initialize(nullptr)", 1, 0},
        {"Raise",
         "ptrAlarmSource->Raise(CKySREF(alarmName), uuidString.AllocKYSTR(), ptrAttributes, ptrAlarm)", 1, 0},
        {"Deactivate", "ptrAlarmSource->Deactivate()", 1, 1},
    };
    const CKyString name(AlarmName);
    auto& control = HostRuntime::CAlarmSource::Control();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Call);
        // Each case starts without the failure, the call counts and the alarms of the one before.
        control.Reset();
        HostRuntime::CAlarmLog::Get().Clear();
        m_Trace.Clear();
        control.Failures().FailCall(c.Call, KY_R_ACCESS_DENIED);
        EXPECT_EQ(KY_R_ACCESS_DENIED,
                  CCreateCreatorTask::TriggerAlarm(const_cast<KYSTR>(name.c_str()), nullptr));
        const auto line = m_Trace.Find("Call %1 returned Error. %2");
        ASSERT_TRUE(line);
        EXPECT_EQ(c.Text, line->Params[0].Text);
        EXPECT_NE(std::string::npos,
                  line->Params[1].Text.find(
                      "(File: createcreatortask, Func: KESH::CCreateCreatorTask::TriggerAlarm)"))
            << line->Params[1].Text;
        EXPECT_EQ(c.Deactivations, control.Calls().Count("Deactivate"));
        EXPECT_EQ(c.Logged, HostRuntime::CAlarmLog::Get().Count());
        EXPECT_EQ(0u, control.Lifecycle().Live()) << "the alarm source is released";
    }
    // Removes the failure still set for Deactivate by the last case.
    control.Reset();
    // A plug-in that answers the query with success but no interface.
    static KyTest::CEmptyAnswerFake faceless;
    VeldTesting::ReplacePluginFactory(L"PIAlarmSource",
                                      [](IKyUnknown** out)
                                      {
                                          // The factory hands out a reference of its own; the
                                          // count of 0 checked below shows that TriggerAlarm gave
                                          // it back although it got no interface.
                                          faceless.AddRef();
                                          *out = &faceless;
                                          return KY_R_OK;
                                      });
    m_Trace.Clear();
    EXPECT_EQ(KY_R_INVALID_POINTER,
              CCreateCreatorTask::TriggerAlarm(const_cast<KYSTR>(name.c_str()), nullptr));
    EXPECT_TRUE(
        m_Trace.Contains("Precondition unsatisfied. Function: KESH::CCreateCreatorTask::TriggerAlarm, "
                         "Condition: nullptr != ptrAlarmSource. Will return KY_R_INVALID_POINTER"))
        << m_Trace.Dump();
    EXPECT_EQ(0u, faceless.References());
    VeldTesting::ReplacePluginFactory(L"PIAlarmSource",
                                      [](IKyUnknown** out)
                                      {
                                          *out = nullptr;
                                          // Here no object is created at all, so the failure must
                                          // come back from the creation call, not from the null
                                          // check as before.
                                          return KY_R_CLASS_NOT_AVAILABLE;
                                      });
    m_Trace.Clear();
    EXPECT_EQ(KY_R_CLASS_NOT_AVAILABLE,
              CCreateCreatorTask::TriggerAlarm(const_cast<KYSTR>(name.c_str()), nullptr));
    const auto line = m_Trace.Find("Call %1 returned Error. %2");
    ASSERT_TRUE(line);
    EXPECT_EQ("CreateMainPluginByKey(CKyString(PI::CN_AlarmSource), (IKyUnknown**)&ptrUnknown)",
              line->Params[0].Text);
    // The replacement applies beyond this test, so the real factory is put back for those that
    // follow.
    VeldTesting::RestorePluginFactory(L"PIAlarmSource");
}
} // namespace
