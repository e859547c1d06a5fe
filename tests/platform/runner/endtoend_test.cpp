// The host program run as a user runs it: the built reporting-host on a
// temporary copy of the sample project, read through its output, ended by a
// signal. Every wait is bounded; the sample's daily trigger starts "now+4s"
// in the test's copy instead of "now+20s".
#include "childprocess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

// The JSON examples of the README's section "Writing a configuration", in
// their order.
std::vector<std::string> ReadmeExamples()
{
    const std::string readme = ReadFile(REPORTING_README);
    const size_t begin = readme.find("\n## Writing a configuration\n");
    const size_t end = readme.find("\n## ", begin + 1);
    std::vector<std::string> examples;
    const std::string open = "```json\n";
    for (size_t at = readme.find(open, begin); at < end; at = readme.find(open, at))
    {
        at += open.size();
        const size_t close = readme.find("\n```", at);
        examples.push_back(readme.substr(at, close - at));
        at = close;
    }
    return examples;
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
          "--list-types", "--show", "--check", "--help", "REPORTING_REPORT_FOLDER", "Reporting.sqlite"})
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
        {{"--show", "--project", project, "--run-for", "1"}, "--show runs nothing: it cannot be combined"},
        {{"--list-types", "--show", "--project", project}, "separate commands"},
        {{"--show"}, "--project DIR is missing"},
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
}

// An edited file applied again changes the objects it names: the creates of
// existing objects are left out and their set items applied; a create that
// names an existing object as another type or below another parent fails the
// file before anything is committed.
TEST_F(ReportingHostTest, AnEditedFileAppliedAgainChangesWhatItNames)
{
    const auto apply = [&](const fs::path& file, std::optional<int> status = 0)
    {
        auto host = std::make_unique<CChildProcess>();
        EXPECT_TRUE(host->Start(
            Command({"--project", Project().string(), "--apply", file.string(), "--run-for", "0"})));
        EXPECT_EQ(status, host->WaitExit(StartWait + ExitWait)) << host->Out() << host->Err();
        return host;
    };
    EXPECT_NE(std::string::npos,
              apply(Configuration())
                  ->Out()
                  .find("apply sample-configuration.json: committed (5 created, 0 updated, "
                        "0 deleted)"));
    {
        const auto again = apply(Configuration());
        EXPECT_NE(std::string::npos,
                  again->Out().find("apply sample-configuration.json: 23 items in one commit (5 creates of "
                                    "existing objects left out)"))
            << again->Out();
        EXPECT_NE(std::string::npos,
                  again->Out().find("item 1 create ReportTemplate {5A3D0001-0000-4000-8000-000000000001}: "
                                    "exists already with this type and parent; left out of the commit"));
        EXPECT_NE(std::string::npos,
                  again->Out().find("apply sample-configuration.json: committed (0 created, 5 updated, "
                                    "0 deleted)"))
            << again->Out();
    }

    const std::string task = SampleTaskId;
    const std::string tagTrigger = "{5A3D0003-0000-4000-8000-000000000003}";
    const std::string daily = "{5A3D0002-0000-4000-8000-000000000002}";
    const std::string storage = "{5A3D0006-0000-4000-8000-000000000006}";
    WriteFile(m_Root / "edited.json",
              R"({"items": [
  {"create": "ReportTask", "id": ")" +
                  task + R"("},
  {"set": ")" + task +
                  R"(", "attribute": "Name", "value": "Renamed task"},
  {"set": ")" + task +
                  R"(", "attribute": "Triggers", "value": [")" + daily + R"("]},
  {"delete": ")" + tagTrigger +
                  R"("},
  {"create": "ReportFileSystemStorageLocation", "id": ")" +
                  storage + R"("},
  {"set": ")" + storage +
                  R"(", "attribute": "Name", "value": "Second storage"}
]})");
    {
        const auto edited = apply(m_Root / "edited.json");
        EXPECT_NE(std::string::npos,
                  edited->Out().find("apply edited.json: committed (1 created, 1 updated, 1 deleted)"))
            << edited->Out();
    }

    struct CCase
    {
        std::string Item;
        std::string Message;
    };
    const CCase refused[] = {
        {R"({"create": "ReportList", "id": ")" + task + R"("})",
         "item 2 (create ReportList " + task + "): the object exists already as ReportTask"},
        {R"({"create": "ReportTask", "id": ")" + task + R"(", "parent": ")" + storage + R"("})",
         "item 2 (create ReportTask " + task + "): the object exists already below the HmiRuntime object"},
        {R"({"create": "ReportFileSystemStorageLocation", "id": ")" + storage + R"(", "parent": ")" + task +
             R"("})",
         "item 2 (create ReportFileSystemStorageLocation " + storage +
             "): the object exists already below the HmiRuntime object"},
    };
    for (const CCase& c : refused)
    {
        WriteFile(m_Root / "refused.json", R"({"items": [{"set": ")" + task +
                                               R"(", "attribute": "Name", "value": "Not applied"}, )" +
                                               c.Item + "]}");
        const auto host = apply(m_Root / "refused.json", 2);
        EXPECT_NE(std::string::npos, host->Err().find(c.Message)) << host->Err();
        EXPECT_EQ(std::string::npos, host->Out().find("in one commit")) << host->Out();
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

namespace
{
// The README's worked examples are applied as they stand, so they cannot rot.
TEST_F(ReportingHostTest, TheReadmeExamplesApplyAsTheyStand)
{
    const std::vector<std::string> examples = ReadmeExamples();
    ASSERT_EQ(5u, examples.size());
    std::vector<std::string> arguments{"--project", Project().string(), "--run-for", "0"};
    for (size_t index = 0; index < examples.size(); ++index)
    {
        const fs::path file = m_Root / "sample" / ("readme-" + std::to_string(index + 1) + ".json");
        WriteFile(file, examples[index]);
        arguments.insert(arguments.end(), {"--apply", file.string()});
    }
    CChildProcess host;
    ASSERT_TRUE(host.Start(Command(arguments)));
    EXPECT_EQ(0, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
    const char* const outcomes[] = {"readme-1.json: committed (1 created, 0 updated, 0 deleted)",
                                    "readme-2.json: committed (1 created, 0 updated, 0 deleted)",
                                    "readme-3.json: committed (1 created, 0 updated, 0 deleted)",
                                    "readme-4.json: committed (1 created, 0 updated, 0 deleted)",
                                    "readme-5.json: committed (4 created, 0 updated, 0 deleted)"};
    for (const char* outcome : outcomes)
        EXPECT_NE(std::string::npos, host.Out().find(outcome)) << outcome << "\n" << host.Out();
    EXPECT_EQ(0u, CountOf(host.Out(), "FAILED")) << host.Out();
    EXPECT_TRUE(fs::is_regular_file(Reports() / "Templates" / "sample-template.txt"));
}

// The model reference comes from the module's model, its rule table and the
// scheduler's meanings.
TEST_F(ReportingHostTest, TheModelReferenceNamesTypesAttributesBoundsAndMeanings)
{
    struct CCase
    {
        std::vector<std::string> Arguments;
        int Status;
        std::vector<std::string> Lines;
    };
    const CCase cases[] = {
        {{"--list-types"},
         0,
         {"  ReportRecurrentTrigger            Object, type id 0x1B0003",
          "  ReportFileSystemStorageLocation   Object, type id 0x1B000A"}},
        {{"--list-types", "ReportRecurrentTrigger"},
         0,
         {"  Periodicity               number 1 to 999  [id 99]",
          "  WeekDays                  number 1 to 127", "      16  Friday", "      5   the last",
          "      2   ends after End",
          "  DataType                  set automatically (KESHReportTriggerBusinessLogic); 1 for this type",
          "  ReportTasks               the other side of ReportTask.Triggers"}},
        {{"--list-types", "ReportTagTrigger"},
         0,
         {"  Condition                 number 0 to 4294967295", "      5   tag value > comparand",
          "  ConditionTag              REF"}},
        {{"--list-types", "ReportContextTrigger"}, 0, {"  Condition                 number 1 to 6  [id 97]"}},
        {{"--list-types", "ReportTask"},
         0,
         {"  Triggers                  to-many, to ReportTrigger", "  Template                  to-one, to "
                                                                   "ReportTemplate"}},
        {{"--list-types", "ReportFile"}, 0, {"  FileType                  number 1 to 3"}},
    };
    for (const CCase& c : cases)
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(c.Arguments)));
        EXPECT_EQ(c.Status, host.WaitExit(ExitWait)) << host.Err();
        for (const std::string& line : c.Lines)
            EXPECT_NE(std::string::npos, host.Out().find(line)) << line << "\n" << host.Out();
        // Only the reference goes to stdout.
        EXPECT_EQ(std::string::npos, host.Out().find("module loaded")) << host.Out();
    }
    CChildProcess unknown;
    ASSERT_TRUE(unknown.Start(Command({"--list-types", "ReportTrigers"})));
    EXPECT_EQ(2, unknown.WaitExit(ExitWait));
    EXPECT_NE(std::string::npos,
              unknown.Err().find("there is no type 'ReportTrigers'; the types a file may create"))
        << unknown.Err();
    EXPECT_NE(std::string::npos, unknown.Err().find("  ReportTagTrigger")) << unknown.Err();
}
} // namespace
