// The host program run as a user runs it: the built reporting-host on a
// temporary copy of the sample project, read through its output, ended by a
// signal. Every wait is bounded; the sample's daily trigger starts "now+4s"
// in the test's copy instead of "now+20s".
#include "childprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RunnerTest::CChildProcess;
using RunnerTest::CountOf;

constexpr auto StartWait = 60s;  // start-up, commit
constexpr auto ReportWait = 60s; // a firing and its creator
constexpr auto ExitWait = 30s;   // SIGTERM to exit

const std::string SampleTaskId = "{5A3D0005-0000-4000-8000-000000000005}";

std::string ReadFile(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& file, const std::string& content)
{
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << content;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// An environment variable set for the programs a test starts.
class CScopedVariable
{
public:
    CScopedVariable(const char* name, const std::string& value) : m_Name(name)
    {
        if (const char* old = std::getenv(name))
            m_Old = old;
        setenv(name, value.c_str(), 1);
    }
    ~CScopedVariable()
    {
        if (m_Old)
            setenv(m_Name, m_Old->c_str(), 1);
        else
            unsetenv(m_Name);
    }
    CScopedVariable(const CScopedVariable&) = delete;
    CScopedVariable& operator=(const CScopedVariable&) = delete;

private:
    const char* m_Name;
    std::optional<std::string> m_Old;
};

// The lines of a text that hold the given text.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
    return lines;
}

class ReportingHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::random_device random;
        m_Root = fs::temp_directory_path() / ("reporting-host-test-" + std::to_string(random()));
        fs::create_directories(m_Root);
        // The sample files beside each other, as the configuration names its
        // template relative to itself.
        fs::create_directories(m_Root / "sample");
        for (const auto& entry : fs::directory_iterator(REPORTING_SAMPLE_DIR))
            fs::copy_file(entry.path(), m_Root / "sample" / entry.path().filename());
        std::string configuration = ReadFile(Configuration());
        WriteFile(Configuration(), Replaced(configuration, "\"now+20s\"", "\"now+4s\""));
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_Root, ec);
    }

    fs::path Configuration() const { return m_Root / "sample" / "sample-configuration.json"; }
    fs::path Project() const { return m_Root / "project"; }
    fs::path Reports() const { return Project() / "Reports"; }

    std::vector<std::string> Command(std::vector<std::string> arguments,
                                     const std::string& program = REPORTING_HOST) const
    {
        arguments.insert(arguments.begin(), program);
        return arguments;
    }

    // The report files the creator wrote, by name.
    std::vector<fs::path> ReportFiles() const
    {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Reports(), ec))
            if (entry.is_regular_file() && entry.path().filename().string().rfind("report-", 0) == 0)
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    std::string ProjectIdWithoutBraces() const
    {
        std::string id = ReadFile(Project() / "project-id");
        std::erase(id, '{');
        std::erase(id, '}');
        std::erase(id, '\n');
        return id;
    }

    // A "node" first in the search path, which the module starts as the
    // report creator: a shell script with the given body.
    fs::path FakeCreator(const std::string& body) const
    {
        const fs::path folder = m_Root / "fakebin";
        fs::create_directories(folder);
        WriteFile(folder / "node", "#!/bin/sh\n" + body + "\n");
        fs::permissions(folder / "node", fs::perms::owner_all);
        return folder;
    }

    fs::path m_Root;
};

TEST_F(ReportingHostTest, HelpNamesEveryFlag)
{
    CChildProcess host;
    ASSERT_TRUE(host.Start(Command({"--help"})));
    ASSERT_EQ(0, host.WaitExit(ExitWait));
    for (const char* flag :
         {"--project", "--apply", "--write-tag", "--run-for", "--trace-level", "--trace-file", "--module",
          "--help", "REPORTING_REPORT_FOLDER", "Reporting.sqlite"})
        EXPECT_NE(std::string::npos, host.Out().find(flag)) << flag;
}

TEST_F(ReportingHostTest, BadArgumentsAndUnreadableFilesExitWithTwo)
{
    struct CCase
    {
        std::vector<std::string> Arguments;
        const char* Message;
    };
    const std::string project = Project().string();
    const CCase cases[] = {
        {{}, "--project DIR is missing"},
        {{"--project", project, "--bogus"}, "unknown argument '--bogus'"},
        {{"--project"}, "--project needs a value"},
        {{"--project", project, "--trace-level", "9"}, "not a level from 0 to 7"},
        {{"--project", project, "--run-for", "soon"}, "not a number of seconds"},
        {{"--project", project, "--write-tag", "1.0.0.0.0.1=150"}, "REF=VALUE@SECONDS"},
        {{"--project", project, "--write-tag", "tag=150@2"}, "is not a REF"},
        {{"--project", project, "--apply", (m_Root / "missing.json").string()},
         "missing.json: cannot be read"},
        {{"--project", project, "--module", (m_Root / "nothing.so").string()}, "nothing.so does not exist"},
    };
    for (const CCase& c : cases)
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(c.Arguments)));
        EXPECT_EQ(2, host.WaitExit(ExitWait)) << c.Message;
        EXPECT_NE(std::string::npos, host.Err().find(c.Message)) << host.Err();
    }
}

TEST_F(ReportingHostTest, AFileThatIsNoConfigurationIsRefusedBeforeAnythingIsCommitted)
{
    WriteFile(m_Root / "broken.json", "{\"items\": [ {\"create\": \"ReportTask\", \"id\": \"{1}\"} ]}");
    CChildProcess host;
    ASSERT_TRUE(host.Start(Command(
        {"--project", Project().string(), "--apply", (m_Root / "broken.json").string(), "--run-for", "0"})));
    EXPECT_EQ(2, host.WaitExit(StartWait + ExitWait));
    EXPECT_NE(std::string::npos, host.Err().find("broken.json: item 1: \"id\": '{1}' is not a GUID"))
        << host.Err();
    EXPECT_NE(std::string::npos, host.Out().find("stopped")) << host.Out();
}

TEST_F(ReportingHostTest, StartsOnAnEmptyProjectAndEndsOnSigterm)
{
    for (int run = 0; run < 2; ++run)
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--project", Project().string()})));
        ASSERT_TRUE(host.WaitForOut("running until SIGINT or SIGTERM", StartWait))
            << host.Out() << host.Err();
        host.Signal(SIGTERM);
        EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();
        EXPECT_NE(std::string::npos, host.Out().find("signal SIGTERM: ending the run"));
        EXPECT_NE(std::string::npos, host.Out().find("stopped"));
    }
    // The project keeps its id and its database across runs.
    EXPECT_EQ(36u, ProjectIdWithoutBraces().size());
    EXPECT_TRUE(fs::is_regular_file(Project() / "Reporting.sqlite"));
    EXPECT_TRUE(fs::is_directory(Reports() / "Templates"));
}
} // namespace

namespace
{
TEST_F(ReportingHostTest, TheSampleProducesAReportForEachTriggerAndEndsOnSigterm)
{
    CChildProcess host;
    ASSERT_TRUE(host.Start(Command({"--project", Project().string(), "--apply", Configuration().string(),
                                    "--write-tag", "1.0.0.0.0.1=150@2"})));
    ASSERT_TRUE(host.WaitForOut("apply sample-configuration.json: committed", StartWait))
        << host.Out() << host.Err();
    // One firing of each trigger, each starting the sample task, and the two
    // reports the creator wrote.
    ASSERT_TRUE(host.WaitFor(
        [](const std::string& out, const std::string& err) {
            return CountOf(out, "report task started") >= 2 &&
                   CountOf(err, "sample report creator: wrote") >= 2;
        },
        ReportWait))
        << host.Out() << host.Err();
    // Each firing names its configured trigger; each creator run ends in one line.
    EXPECT_NE(
        std::string::npos,
        host.Out().find("firing: tag trigger on 1.0.0.0.0.1 (condition 5, compared with value \"100\") \"Tag "
                        "above 100\" {5A3D0003-0000-4000-8000-000000000003}, status 0xC0: 1 report "
                        "task started"))
        << host.Out();
    EXPECT_NE(std::string::npos, host.Out().find("firing: recurrent trigger (daily, every 1, from "));
    EXPECT_NE(std::string::npos,
              host.Out().find("\"Every day\" {5A3D0002-0000-4000-8000-000000000002}, status "
                              "0xC0: 1 report task started"));
    EXPECT_EQ(2u, CountOf(host.Out(), ": 1 report task started")) << host.Out();
    ASSERT_TRUE(host.WaitFor([](const std::string& out, const std::string&)
                             { return CountOf(out, "creator run: ") >= 2; },
                             ReportWait))
        << host.Out();
    EXPECT_EQ(2u, CountOf(host.Out(), "creator run: task \"Sample task\" " + SampleTaskId + ": ok, "))
        << host.Out();
    EXPECT_EQ(2u, CountOf(host.Out(), " s, output: sample report creator: wrote ")) << host.Out();

    const std::vector<fs::path> reports = ReportFiles();
    ASSERT_EQ(2u, reports.size());
    for (const fs::path& report : reports)
    {
        const std::string content = ReadFile(report);
        EXPECT_NE(std::string::npos, content.find("TASK_ID=" + SampleTaskId + "\n")) << content;
        EXPECT_NE(std::string::npos, content.find("PROJ_ID=" + ProjectIdWithoutBraces() + "\n")) << content;
        EXPECT_EQ(0u, report.filename().string().rfind("report-5A3D0005-0000-4000-8000-000000000005-", 0));
    }
    EXPECT_EQ(0u, CountOf(host.Err(), "ALARM")) << host.Err();

    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();
    EXPECT_NE(std::string::npos, host.Out().find("stopped"));
}

TEST_F(ReportingHostTest, ABadItemIsNamedAndNothingOfItsFileIsCommitted)
{
    WriteFile(m_Root / "sample" / "bad.json",
              Replaced(ReadFile(Configuration()), R"("attribute": "Periodicity", "value": 1)",
                       R"("attribute": "Periodicity", "value": 0)"));
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(
            {"--project", Project().string(), "--apply", (m_Root / "sample" / "bad.json").string()})));
        EXPECT_EQ(1, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        EXPECT_NE(
            std::string::npos,
            host.Out().find("item 9 set Periodicity of ReportRecurrentTrigger "
                            "{5A3D0002-0000-4000-8000-000000000002} to 0: FAILED KY_R_INVALID_ARGUMENTS ("))
            << host.Out();
        EXPECT_NE(std::string::npos, host.Out().find("item 8 set Start of ReportRecurrentTrigger"))
            << host.Out();
        EXPECT_NE(std::string::npos, host.Out().find("apply bad.json: the commit failed with "
                                                     "KY_R_INVALID_ARGUMENTS"))
            << host.Out();
        EXPECT_NE(std::string::npos, host.Out().find("nothing of it was applied"));
        EXPECT_NE(std::string::npos, host.Err().find("Periodicity was set to 0")) << host.Err();
        // The module's reason follows the outcome on stdout.
        const size_t outcome = host.Out().find("apply bad.json: the commit failed with");
        const size_t reason = host.Out().find("    reason: ");
        EXPECT_LT(outcome, reason) << host.Out();
        EXPECT_NE(std::string::npos,
                  host.Out().find("Periodicity was set to 0 . But the periodicity range is "
                                  "1...999",
                                  reason))
            << host.Out();
    }
    // Nothing of the bad file stayed: the good one creates every object anew.
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(
            {"--project", Project().string(), "--apply", Configuration().string(), "--run-for", "0"})));
        EXPECT_EQ(0, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        EXPECT_NE(std::string::npos, host.Out().find("apply sample-configuration.json: committed"))
            << host.Out();
    }
    // A repeated run on the same folder finds every object and changes nothing.
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(
            {"--project", Project().string(), "--apply", Configuration().string(), "--run-for", "0"})));
        EXPECT_EQ(0, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        EXPECT_NE(std::string::npos,
                  host.Out().find("apply sample-configuration.json: every object it creates (5) "
                                  "exists already; nothing of it was applied"))
            << host.Out();
    }
}

TEST_F(ReportingHostTest, AProgramWithoutACreatorFolderRaisesOneAlarmForTheFiring)
{
    const fs::path program = m_Root / "bin" / "reporting-host";
    fs::create_directories(program.parent_path());
    fs::copy_file(REPORTING_HOST, program);
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);

    // A name that holds a line break cannot forge a line of the program's.
    WriteFile(Configuration(), Replaced(ReadFile(Configuration()), R"("value": "Sample task")",
                                        R"("value": "Sample\n2030-01-01 forged line")"));
    CChildProcess host;
    ASSERT_TRUE(host.Start(Command(
        {"--project", Project().string(), "--apply", Configuration().string(), "--module", REPORTING_MODULE},
        program.string())));
    ASSERT_TRUE(host.WaitFor(
        [](const std::string& out, const std::string& err)
        {
            return out.find("firing: recurrent trigger") != std::string::npos &&
                   out.find("creator run: ") != std::string::npos &&
                   err.find("ReportCreatorCannotBeStarted") != std::string::npos;
        },
        StartWait + ReportWait))
        << host.Out() << host.Err();
    EXPECT_NE(std::string::npos, host.Out().find("creator run: task \"Sample\\n2030-01-01 forged line\" " +
                                                 SampleTaskId + ": not started (creator folder "))
        << host.Out();
    EXPECT_NE(
        std::string::npos,
        host.Out().find("KESHCreator/JS does not exist), alarm "
                        "ReportingSystemAlarms.ReportCreatorCannotBeStarted:ReportCreatorCannotBeStarted "
                        "raised"))
        << host.Out();
    EXPECT_TRUE(LinesWith(host.Out(), "forged line").size() == LinesWith(host.Out(), "Sample\\n").size())
        << host.Out();
    EXPECT_NE(std::string::npos, host.Out().find("status 0xC0: 1 report task started")) << host.Out();
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();

    EXPECT_EQ(1u, CountOf(host.Err(), "ALARM ")) << host.Err();
    const size_t alarm = host.Err().find(
        "ALARM " +
        std::string("ReportingSystemAlarms.ReportCreatorCannotBeStarted:ReportCreatorCannotBeStarted"));
    ASSERT_NE(std::string::npos, alarm) << host.Err();
    const std::string line = host.Err().substr(alarm, host.Err().find('\n', alarm) - alarm);
    EXPECT_NE(std::string::npos, line.find("Sample\\n2030-01-01 forged line")) << line;
    EXPECT_TRUE(LinesWith(host.Err(), "forged line").size() == LinesWith(host.Err(), "Sample\\n").size())
        << host.Err();
    EXPECT_TRUE(ReportFiles().empty());
}
} // namespace

namespace
{
// Each creator run ends in one line on stdout: the task, how the creator
// ended, the time it took and the first line of its output. A second trigger
// with the same values makes the firing name no trigger.
TEST_F(ReportingHostTest, EveryCreatorRunEndsInOneLine)
{
    std::string configuration = ReadFile(Configuration());
    const std::string twin =
        R"({"create": "ReportTagTrigger", "id": "{5A3D0006-0000-4000-8000-000000000006}"},
    {"set": "{5A3D0006-0000-4000-8000-000000000006}", "attribute": "Tag", "value": "1.0.0.0.0.1"},
    {"set": "{5A3D0006-0000-4000-8000-000000000006}", "attribute": "Condition", "value": 5},
    {"set": "{5A3D0006-0000-4000-8000-000000000006}", "attribute": "ConditionValue", "value": "100"},
    {"create": "ReportTask")";
    WriteFile(Configuration(), Replaced(configuration, R"({"create": "ReportTask")", twin));
    struct CCase
    {
        const char* Creator;
        const char* Ending;
        const char* Output;
    };
    const CCase cases[] = {
        {"echo first line; echo second line; exit 3", ": exit status 3, ", " s, output: first line"},
        {"echo ending itself; kill -9 $$", ": signal 9, ", " s, output: ending itself"},
        {"exit 0", ": ok, ", " s, no output"},
    };
    for (const CCase& c : cases)
    {
        std::error_code ec;
        fs::remove_all(Project(), ec);
        const fs::path fake = FakeCreator(c.Creator);
        const CScopedVariable path("PATH", fake.string() + ":" + std::getenv("PATH"));
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--project", Project().string(), "--apply", Configuration().string(),
                                        "--write-tag", "1.0.0.0.0.1=150@0"})));
        ASSERT_TRUE(host.WaitForOut("creator run: ", StartWait + ReportWait)) << host.Out() << host.Err();
        host.Signal(SIGTERM);
        EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();
        const std::vector<std::string> runs = LinesWith(host.Out(), "creator run: ");
        ASSERT_FALSE(runs.empty());
        const std::string& run = runs.front();
        EXPECT_NE(std::string::npos, run.find("creator run: task \"Sample task\" " + SampleTaskId + c.Ending))
            << run;
        EXPECT_NE(std::string::npos, run.find(c.Output)) << run;
        EXPECT_NE(std::string::npos,
                  host.Out().find("firing: tag trigger on 1.0.0.0.0.1 (condition 5, compared with value "
                                  "\"100\"), status 0xC0"))
            << host.Out();
        for (const std::string& firing : LinesWith(host.Out(), "firing: tag trigger"))
            EXPECT_EQ(std::string::npos, firing.find("Tag above 100")) << firing;
    }
}

// What the program opens (its trace file, the project's files) does not
// reach the processes the module starts.
TEST_F(ReportingHostTest, TheReportCreatorInheritsNoDescriptorOfTheProgram)
{
    const fs::path fake =
        FakeCreator("echo descriptors: $(for fd in /proc/self/fd/*; do readlink $fd; done | tr '\\n' ' ')");
    const CScopedVariable path("PATH", fake.string() + ":" + std::getenv("PATH"));
    CChildProcess host;
    ASSERT_TRUE(host.Start(
        Command({"--project", Project().string(), "--apply", Configuration().string(), "--write-tag",
                 "1.0.0.0.0.1=150@0", "--trace-file", (m_Root / "traces.txt").string()})));
    ASSERT_TRUE(host.WaitForOut("creator run: ", StartWait + ReportWait)) << host.Out() << host.Err();
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();
    const std::vector<std::string> runs = LinesWith(host.Out(), "output: descriptors: ");
    ASSERT_EQ(1u, runs.size()) << host.Out();
    EXPECT_EQ(std::string::npos, runs.front().find(m_Root.string())) << runs.front();
}

// A project folder whose database the store refuses ends the start-up at
// once with the store's reason, not after the readiness wait.
TEST_F(ReportingHostTest, AnUnusableDatabaseEndsTheStartAtOnceWithTheStoresReason)
{
    struct CCase
    {
        const char* Name;
        std::function<void(const fs::path&)> Make;
    };
    const CCase cases[] = {
        {"damaged", [](const fs::path& file) { WriteFile(file, std::string(8192, 'x')); }},
        {"foreign",
         [](const fs::path& file)
         {
             sqlite3* db = nullptr;
             ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
             ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                               "CREATE TABLE someone_else(x); INSERT INTO someone_else "
                                               "VALUES (1);",
                                               nullptr, nullptr, nullptr));
             sqlite3_close(db);
         }},
    };
    for (const CCase& c : cases)
    {
        std::error_code ec;
        fs::remove_all(Project(), ec);
        fs::create_directories(Project());
        c.Make(Project() / "Reporting.sqlite");
        const std::string before = ReadFile(Project() / "Reporting.sqlite");
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--project", Project().string()})));
        // Well within the readiness wait of 60 s.
        EXPECT_EQ(1, host.WaitExit(ExitWait)) << c.Name << host.Out() << host.Err();
        const std::vector<std::string> said = LinesWith(host.Out(), "the reporting service cannot start: ");
        ASSERT_EQ(1u, said.size()) << c.Name << host.Out();
        EXPECT_NE(std::string::npos, said.front().find("Reporting.sqlite cannot be used: ")) << said.front();
        EXPECT_LE(CountOf(host.Err(), "not initialized"), 1u) << host.Err();
        EXPECT_NE(std::string::npos, host.Out().find("stopped")) << host.Out();
        EXPECT_EQ(before, ReadFile(Project() / "Reporting.sqlite")) << c.Name;
    }
}

// A project-id file is one braced id; anything else is refused naming the
// file, without its content, and without waiting on what is no file.
TEST_F(ReportingHostTest, AProjectIdFileThatIsNotOneBracedIdIsRefused)
{
    struct CCase
    {
        const char* Name;
        std::function<void(const fs::path&)> Make;
        const char* Message;
    };
    const std::string junk(100000, 'J');
    const CCase cases[] = {
        {"long", [&](const fs::path& file) { WriteFile(file, junk); }, "does not hold one braced project id"},
        {"two ids",
         [](const fs::path& file) {
             WriteFile(file,
                       "{5A3D0001-0000-4000-8000-000000000001}\n{5A3D0001-0000-4000-8000-000000000002}\n");
         },
         "does not hold one braced project id"},
        {"unbraced", [](const fs::path& file) { WriteFile(file, "5A3D0001-0000-4000-8000-000000000001\n"); },
         "does not hold one braced project id"},
        {"fifo", [](const fs::path& file) { ASSERT_EQ(0, mkfifo(file.c_str(), 0600)); },
         "is not a regular file"},
        {"folder", [](const fs::path& file) { fs::create_directories(file); }, "is not a regular file"},
    };
    for (const CCase& c : cases)
    {
        std::error_code ec;
        fs::remove_all(Project(), ec);
        fs::create_directories(Project());
        c.Make(Project() / "project-id");
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--project", Project().string(), "--run-for", "0"})));
        EXPECT_EQ(2, host.WaitExit(ExitWait)) << c.Name << host.Out() << host.Err();
        EXPECT_NE(std::string::npos, host.Err().find((Project() / "project-id").string() + ": " + c.Message))
            << c.Name << host.Err();
        EXPECT_EQ(std::string::npos, host.Err().find("JJJJ")) << c.Name;
        EXPECT_EQ(std::string::npos, host.Err().find("5A3D0001")) << c.Name;
    }
}

// A failure that reaches the run as an exception still shuts the service
// down in order (under the address sanitizer: nothing used after it went).
TEST_F(ReportingHostTest, AFailureThatReachesTheRunShutsTheServiceDownFirst)
{
    struct CCase
    {
        const char* Failure;
        int Status;
    };
    for (const CCase& c : {CCase{"run-throws", 1}, CCase{"run-throws-file-error", 2}})
    {
        const CScopedVariable fail("REPORTING_HOST_FAIL", c.Failure);
        CChildProcess host;
        ASSERT_TRUE(
            host.Start(Command({"--project", Project().string(), "--apply", Configuration().string()})));
        EXPECT_EQ(c.Status, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        const size_t failure = host.Out().find("failure asked for by REPORTING_HOST_FAIL");
        const size_t stopping = host.Out().find("stopping the reporting service");
        ASSERT_NE(std::string::npos, failure) << host.Out();
        EXPECT_LT(failure, stopping) << host.Out();
        EXPECT_NE(std::string::npos, host.Out().find("stopped", stopping)) << host.Out();
        EXPECT_EQ(std::string::npos, host.Err().find("Sanitizer")) << host.Err();
    }
}
} // namespace
