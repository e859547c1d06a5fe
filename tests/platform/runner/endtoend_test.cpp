// The host program run as a user runs it: the built reporting-host on a
// temporary copy of the sample project, read through its output, ended by a
// signal. Every wait is bounded; the sample's daily trigger starts "now+4s"
// in the test's copy instead of "now+20s".
#include "childprocess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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
        // Durations up to 100 years, decimal, finite.
        {{"--project", project, "--run-for", "1e10"}, "--run-for: '1e10' is more than 100 years"},
        {{"--project", project, "--run-for", "1e20"}, "--run-for: '1e20' is more than 100 years"},
        {{"--project", project, "--run-for", "1e400"}, "--run-for: '1e400' is more than 100 years"},
        {{"--project", project, "--run-for", "inf"}, "--run-for: 'inf' is not a number of seconds"},
        {{"--project", project, "--run-for", "nan"}, "--run-for: 'nan' is not a number of seconds"},
        {{"--project", project, "--run-for", "-1"}, "--run-for: '-1' is negative"},
        {{"--project", project, "--run-for", "0x10"}, "--run-for: '0x10' is not a number of seconds"},
        {{"--project", project, "--write-tag", "1.0.0.0.0.1=150@1e10"}, "'1e10' is more than 100 years"},
        {{"--project", project, "--write-tag", "1.0.0.0.0.1=150@-2"}, "'-2' is negative"},
        // Tag values: true, false, a 32-bit decimal integer or a text that is
        // no number.
        {{"--project", project, "--write-tag", "1.0.0.0.0.1=1.5@1"},
         "'1.5' is not a value a tag takes: true, false, a decimal integer from -2147483648 to 4294967295, "
         "or a text"},
        {{"--project", project, "--write-tag", "1.0.0.0.0.1=1e3@1"}, "'1e3' is not a value a tag takes"},
        {{"--project", project, "--write-tag", "1.0.0.0.0.1=0x10@1"}, "'0x10' is not a value a tag takes"},
        {{"--project", project, "--write-tag", "1.0.0.0.0.1=5000000000@1"},
         "'5000000000' is not a value a tag takes"},
        {{"--project", project, "--write-tag", "1.0.0.0.0.1=-2147483649@1"},
         "'-2147483649' is not a value a tag takes"},
        {{"--project", project, "--write-tag", "1.0.0.0.0.1= 7@1"}, "' 7' is not a value a tag takes"},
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
        EXPECT_FALSE(fs::exists(Project())) << c.Message;
    }
}

// Files a user or an attacker may hand the program: each ends with status 2
// and one line naming the file, the item and the fault. What needs no
// existing object is refused before the project folder is made; only a file
// that names an object the project lacks gets as far as the start-up.
TEST_F(ReportingHostTest, HostileFilesEndWithTwoAndNameTheirFault)
{
    const std::string task = R"({"create": "ReportTask", "id": "{5A3D0005-0000-4000-8000-000000000005}"})";
    const std::string trigger =
        R"({"create": "ReportRecurrentTrigger", "id": "{5A3D0002-0000-4000-8000-000000000002}"})";
    const auto set = [](const std::string& object, const std::string& attribute, const std::string& value) {
        return R"({"set": ")" + object + R"(", "attribute": ")" + attribute + R"(", "value": )" + value + "}";
    };
    const std::string taskId = "{5A3D0005-0000-4000-8000-000000000005}";
    const std::string triggerId = "{5A3D0002-0000-4000-8000-000000000002}";
    const auto items = [](const std::vector<std::string>& list)
    {
        std::string text = "{\"items\": [";
        for (const std::string& item : list)
            text += (text.back() == '[' ? "" : ", ") + item;
        return text + "]}";
    };
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const fs::path folder = m_Root / "hostile";
    fs::create_directories(folder);
    const auto file = [&](const std::string& name, const std::string& content)
    {
        WriteFile(folder / name, content);
        return folder / name;
    };
    const auto fifo = [&](const std::string& name)
    {
        EXPECT_EQ(0, mkfifo((folder / name).c_str(), 0600));
        return folder / name;
    };
    const fs::path templatePipe = fifo("template");
    std::string many;
    for (int value = 0; value < (1 << 20); ++value)
        many += "0,";
    std::string deepObject;
    for (int level = 0; level < 50'000; ++level)
        deepObject += "{\"a\": ";
    deepObject += "1" + std::string(50'000, '}');
    const auto sparse = [&](const std::string& name, uintmax_t size)
    {
        WriteFile(folder / name, "");
        fs::resize_file(folder / name, size);
        return folder / name;
    };

    struct CCase
    {
        fs::path File;
        const char* Message;
        bool StartsUp = false; // needs the model: checked after the start-up
    };
    const CCase cases[] = {
        // Nesting that no value has, refused while parsing.
        {file("deep-name.json", items({task, set(taskId, "Name", deep)})),
         "deep-name.json: item 2: values nest deeper than a configuration file holds"},
        {file("deep-list.json",
              items({task, set(taskId, "Triggers", "[\"" + triggerId + "\", " + deep + "]")})),
         "deep-list.json: item 2: values nest deeper than"},
        {file("deep-document.json", deep), "deep-document.json: item 1: is not an object"},
        {file("deep-object.json", items({task, set(taskId, "Name", deepObject)})),
         "deep-object.json: item 2: a value is a text, a number, true, false, null or a list of them, not an "
         "object"},
        {file("deep-description.json", "{\"description\": " + deepObject + ", \"items\": []}"),
         "deep-description.json: \"description\" must be a text"},
        {file("empty-items.json", "[" + task + ", {}, " + deep + "]"),
         "empty-items.json: item 2: must hold exactly one of \"create\", \"set\" and \"delete\""},
        // Numbers beyond a double.
        {file("huge-number.json", items({trigger, set(triggerId, "Periodicity", "1e400")})),
         "huge-number.json: item 2: a number is out of range: number overflow parsing '1e400'"},
        {file("bad-json.json", "{\"items\": [" + task + ","), "bad-json.json: item 2: not valid JSON: "},
        // Bounded reads: regular files only, at most 64 MiB, texts of at most 1 MiB.
        {fifo("pipe.json"), "pipe.json: is not a regular file"},
        {"/dev/zero", "--apply /dev/zero: is not a regular file"},
        {folder, "hostile: is a folder, not a regular file"},
        {sparse("large.json", (64u << 20) + 1), "large.json: is larger than 64 MiB (67108865 bytes)"},
        {file("long-text.json",
              items({task, set(taskId, "Name", "\"" + std::string((1u << 20) + 1, 'x') + "\"")})),
         "long-text.json: item 2: a text is longer than 1 MiB (1048577 bytes)"},
        {file("many-values.json", items({task, set(taskId, "Triggers", "[" + many + "0]")})),
         "many-values.json: item 2: the file holds more than 1048576 values"},
        {file("template-pipe.json",
              items({R"({"create": "ReportTemplate", "id": "{5A3D0001-0000-4000-8000-000000000001}"})",
                     set("{5A3D0001-0000-4000-8000-000000000001}", "Content", "\"template\"")})),
         "template-pipe.json: item 2: Content of ReportTemplate names the file '"},
        // Strict parsing.
        {file("nul-type.json", items({R"({"create": "ReportTask\u0000junk", "id": ")" + taskId + "\"}"})),
         "nul-type.json: item 1: a text holds a NUL character (\\u0000): \"ReportTask\\u0000junk\""},
        {file("nul-name.json", items({task, set(taskId, "Name", R"("a\u0000b")")})),
         "nul-name.json: item 2: a text holds a NUL character"},
        {file("two-lists.json", "{\"items\": [" + task + "], \"items\": []}"),
         "two-lists.json: the key \"items\" is given twice"},
        {file("two-ids.json",
              items({R"({"create": "ReportTask", "id": ")" + taskId + R"(", "id": ")" + triggerId + "\"}"})),
         "two-ids.json: item 1: the key \"id\" is given twice"},
        {file("typo-key.json", items({R"({"create": "ReportTask", "id": ")" + taskId + R"(", "parnet": ")" +
                                      triggerId + "\"}"})),
         "typo-key.json: item 1: unknown key \"parnet\" in an item; did you mean 'parent'?"},
        {file("typo-top.json", "{\"item\": [" + task + "]}"),
         "typo-top.json: unknown key \"item\" in the file; did you mean 'items'?"},
        {file("set-key.json", items({task, R"({"set": ")" + taskId +
                                               R"(", "attribute": "Name", "value": "x", )"
                                               R"("parent": ")" +
                                               triggerId + "\"}"})),
         "set-key.json: item 2: unknown key \"parent\" in a set item; the keys it may hold: set, attribute, "
         "value, description"},
        {file("description.json", "{\"description\": 5, \"items\": []}"),
         "description.json: \"description\" must be a text"},
        {file("short-date.json", items({trigger, set(triggerId, "Start", "\"2030-1-1T1:1:1Z\"")})),
         "short-date.json: item 2: Start of ReportRecurrentTrigger expects a date and time"},
        {file("hex-span.json", items({trigger, set(triggerId, "Start", "\"now+0x10\"")})),
         "hex-span.json: item 2: Start of ReportRecurrentTrigger expects a date and time"},
        {file("parent.json", items({task, trigger, set(taskId, "Parent", "\"" + triggerId + "\"")})),
         "parent.json: item 3: Parent cannot be set: an object's parent is given when it is created"},
        {file("parent-id.json", items({task, set(taskId, "ParentGlobalId", "\"" + triggerId + "\"")})),
         "parent-id.json: item 2: ParentGlobalId cannot be set: an object's parent is given when it is "
         "created"},
        // Unknown words name the closest valid one, or all of them.
        {file("typo-type.json", items({R"({"create": "ReportTsk", "id": ")" + taskId + "\"}"})),
         "typo-type.json: item 1: 'ReportTsk' is not a report object type that can be created; did you mean "
         "'ReportTask'?"},
        {file("abstract-type.json", items({R"({"create": "ReportTrigger", "id": ")" + taskId + "\"}"})),
         "abstract-type.json: item 1: 'ReportTrigger' is not a report object type that can be created; the "
         "types derived from it that can be: ReportRecurrentTrigger, "},
        {file("line-type.json", items({R"({"create": "Report\nTask", "id": ")" + taskId + "\"}"})),
         "line-type.json: item 1: 'Report\\nTask' is not a report object type that can be created; did you "
         "mean 'ReportTask'?"},
        {file("typo-attribute.json", items({task, set(taskId, "Nmae", "\"x\"")})),
         "typo-attribute.json: item 2: ReportTask has no attribute 'Nmae'; did you mean 'Name'?"},
        {file("colour.json", items({task, set(taskId, "Colour", "1")})),
         "colour.json: item 2: ReportTask has no attribute 'Colour'; the attributes a file can set on it: "},
        // An object the file does not create is looked for in the project.
        {file("absent-object.json", items({set(triggerId, "Name", "\"x\"")})),
         "absent-object.json: item 1: the object {5A3D0002-0000-4000-8000-000000000002} is neither created "
         "by "
         "this file nor in the model",
         true},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.File.filename().string());
        std::error_code ec;
        fs::remove_all(Project(), ec);
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--project", Project().string(), "--apply", c.File.string()})));
        EXPECT_EQ(2, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        EXPECT_NE(std::string::npos, host.Err().find(c.Message)) << host.Err();
        // One line of the program's own, whatever the file held.
        EXPECT_EQ(1u, CountOf(host.Err(), "reporting-host: ")) << host.Err();
        EXPECT_EQ(c.StartsUp, fs::exists(Project())) << host.Out();
        EXPECT_EQ(c.StartsUp, host.Out().find("the reporting service is ready") != std::string::npos)
            << host.Out();
    }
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
    EXPECT_NE(
        std::string::npos,
        host.Out().find("firing: tag trigger on 1.0.0.0.0.1 (condition 5, value 100), status 0xC0: 1 report "
                        "task started"))
        << host.Out();
    EXPECT_NE(std::string::npos, host.Out().find("firing: recurrent trigger (daily, every 1, from "));
    EXPECT_EQ(2u, CountOf(host.Out(), ": 1 report task started")) << host.Out();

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

    CChildProcess host;
    ASSERT_TRUE(host.Start(Command(
        {"--project", Project().string(), "--apply", Configuration().string(), "--module", REPORTING_MODULE},
        program.string())));
    ASSERT_TRUE(host.WaitFor(
        [](const std::string& out, const std::string& err)
        {
            return out.find("firing: recurrent trigger") != std::string::npos &&
                   err.find("ReportCreatorCannotBeStarted") != std::string::npos;
        },
        StartWait + ReportWait))
        << host.Out() << host.Err();
    EXPECT_NE(std::string::npos, host.Out().find("status 0xC0: 1 report task started")) << host.Out();
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();

    EXPECT_EQ(1u, CountOf(host.Err(), "ALARM ")) << host.Err();
    const size_t alarm = host.Err().find(
        "ALARM " +
        std::string("ReportingSystemAlarms.ReportCreatorCannotBeStarted:ReportCreatorCannotBeStarted"));
    ASSERT_NE(std::string::npos, alarm) << host.Err();
    const std::string line = host.Err().substr(alarm, host.Err().find('\n', alarm) - alarm);
    EXPECT_NE(std::string::npos, line.find("Sample task")) << line;
    EXPECT_TRUE(ReportFiles().empty());
}
} // namespace
