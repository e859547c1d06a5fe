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
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RunnerTest::CChildProcess;
using RunnerTest::CountOf;

// These are upper limits. A test that waits for a whole run to finish by itself adds two of them,
// so a start and an exit together may take 90 s before it fails.
constexpr auto StartWait = 60s;  // start-up, commit
constexpr auto ReportWait = 60s; // a firing and its creator
constexpr auto ExitWait = 30s;   // SIGTERM to exit

// In braces, as the program prints it and as TASK_ID holds it in a report. Report file names carry
// the same id without them.
const std::string SampleTaskId = "{5A3D0005-0000-4000-8000-000000000005}";

// Binary mode keeps the bytes as they are, which the before-and-after comparisons need. A file
// that cannot be opened gives an empty text, so a missing file shows up as a failed comparison in
// the caller.
std::string ReadFile(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The folder must exist already, since opening a stream does not
// create one.
void WriteFile(const fs::path& file, const std::string& content)
{
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << content;
}

// Changes the first occurrence and no other. A text that is not found fails the test, so a sample
// that was reworded is noticed and a test does not go on with an unedited copy believing it was
// changed.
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
    // The search starts one character after the heading's own line break, otherwise it would find
    // the same heading again and the section would be empty.
    const size_t end = readme.find("\n## ", begin + 1);
    std::vector<std::string> examples;
    const std::string open = "```json\n";
    // When no fence is left, find answers npos, the largest value there is, so the comparison with
    // the section's end stops the loop. That also holds when the section is the last one and its
    // end is npos itself.
    for (size_t at = readme.find(open, begin); at < end; at = readme.find(open, at))
    {
        at += open.size();
        // The example ends before the line break in front of the closing fence. Searching on from
        // there cannot take that fence for an opening one, because an opening fence must read
        // "json" after the backticks.
        const size_t close = readme.find("\n```", at);
        examples.push_back(readme.substr(at, close - at));
        at = close;
    }
    return examples;
}

// An environment variable set for the programs a test starts.
class CScopedVariable
{
public:
    CScopedVariable(const char* name, const std::string& value) : m_Name(name)
    {
        // The value is copied into a string, because the pointer getenv returns may no longer be
        // valid once the variable is set anew.
        if (const char* old = std::getenv(name))
            m_Old = old;
        setenv(name, value.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable if there was none. Tests in one process
    // share the environment, so a leftover would change how later tests' programs run.
    ~CScopedVariable()
    {
        if (m_Old)
            setenv(m_Name, m_Old->c_str(), 1);
        else
            unsetenv(m_Name);
    }
    // A copy would restore the variable a second time, possibly after another object had set it,
    // so copying is ruled out.
    CScopedVariable(const CScopedVariable&) = delete;
    CScopedVariable& operator=(const CScopedVariable&) = delete;

private:
    // The pointer is kept, not the characters, so the name has to outlive the object; the callers
    // pass string literals.
    const char* m_Name;
    // Empty means the variable was not set at all, which is different from being set to an empty
    // text.
    std::optional<std::string> m_Old;
};

// The lines of a text that hold the given text.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // The lines come back without their line break, and a last line that was not ended yet is
    // included, as can happen while a program is still writing.
    for (std::string line; std::getline(stream, line);)
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
    return lines;
}

// Gives each test a folder of its own with a copy of the sample and a path for a project. A test
// starts the built program on them, waits for text or for the exit, and then looks at the output
// and the files left behind.
class ReportingHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::random_device random;
        // A random number in the name keeps tests that run at the same time, or leftovers of a run
        // that was broken off, from sharing a folder.
        m_Root = fs::temp_directory_path() / ("reporting-host-test-" + std::to_string(random()));
        fs::create_directories(m_Root);
        // The sample files beside each other, as the configuration names its
        // template relative to itself.
        fs::create_directories(m_Root / "sample");
        for (const auto& entry : fs::directory_iterator(REPORTING_SAMPLE_DIR))
            fs::copy_file(entry.path(), m_Root / "sample" / entry.path().filename());
        std::string configuration = ReadFile(Configuration());
        // Shortens the time a test waits for the daily trigger. If the sample stops saying
        // "now+20s", Replaced fails each test here, so the test's copy and the sample cannot drift
        // apart unnoticed.
        WriteFile(Configuration(), Replaced(configuration, "\"now+20s\"", "\"now+4s\""));
    }
    void TearDown() override
    {
        // The form with an error code does not throw, so a file that cannot be removed does not
        // turn a finished test into a failed one.
        std::error_code ec;
        fs::remove_all(m_Root, ec);
    }

    fs::path Configuration() const { return m_Root / "sample" / "sample-configuration.json"; }
    // SetUp does not create this folder. Several tests check that the program leaves it absent
    // after a refusal, and others that the program makes it.
    fs::path Project() const { return m_Root / "project"; }
    fs::path Reports() const { return Project() / "Reports"; }

    // Puts the program in front of the arguments. The second parameter lets one test start a copy
    // of the program from another folder.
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
        // With an error code, a missing report folder gives an empty list and no exception, so a
        // test can ask for reports where none were ever written.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Reports(), ec))
            if (entry.is_regular_file() && entry.path().filename().string().rfind("report-", 0) == 0)
                files.push_back(entry.path());
        // A folder is listed in no particular order; sorting gives the same sequence on each run.
        std::sort(files.begin(), files.end());
        return files;
    }

    // The file holds the id in braces and a line break, while PROJ_ID in a report has neither.
    // What is left is the 36 characters of a GUID.
    std::string ProjectIdWithoutBraces() const
    {
        std::string id = ReadFile(Project() / "project-id");
        std::erase(id, '{');
        std::erase(id, '}');
        std::erase(id, '\n');
        return id;
    }

    // --show of the project: stdout, status 0 expected.
    std::string Show() const
    {
        // Runs a second program on the project, so the first one must have ended: a project in use
        // is refused with status 1. The checks are EXPECTs because the function returns a value,
        // and a failed run still hands back what was printed.
        CChildProcess host;
        EXPECT_TRUE(host.Start(Command({"--show", "--project", Project().string()})));
        EXPECT_EQ(0, host.WaitExit(StartWait + ExitWait)) << host.Err();
        return host.Out();
    }

    // The README's examples as files beside the sample's template, each
    // added to the arguments as an --apply; answers how many there are.
    size_t AddReadmeExamples(std::vector<std::string>& arguments) const
    {
        // The files are numbered from 1 in the order of the README and passed in that order, so a
        // later example may build on an earlier one. They lie in the sample folder because
        // template names are relative to the configuration file.
        const std::vector<std::string> examples = ReadmeExamples();
        for (size_t index = 0; index < examples.size(); ++index)
        {
            const fs::path file = m_Root / "sample" / ("readme-" + std::to_string(index + 1) + ".json");
            WriteFile(file, examples[index]);
            arguments.insert(arguments.end(), {"--apply", file.string()});
        }
        return examples.size();
    }

    // Every file below the project with its bytes.
    std::map<std::string, std::string> ProjectFiles() const
    {
        // A map sorted by path makes two snapshots comparable with a plain ==. Folders get an
        // entry too, so an empty folder that was added or removed counts as a change.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(Project()))
            files[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "(folder)";
        return files;
    }

    // A "node" first in the search path, which the module starts as the
    // report creator: a shell script with the given body.
    fs::path FakeCreator(const std::string& body) const
    {
        // Answers the folder and not the script, because the caller puts it in front of PATH.
        // Until that is done the stand-alone script has no effect.
        const fs::path folder = m_Root / "fakebin";
        fs::create_directories(folder);
        WriteFile(folder / "node", "#!/bin/sh\n" + body + "\n");
        // The script must be executable to be started by name. The owner keeps the right to write,
        // so a test can call this again with another body.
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
    // The list covers more than flags: the variable for the report folder and the name of the
    // database file must be explained in the help as well. No project is given, so help has to
    // work without one.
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
        std::string Message;
    };
    const std::string project = Project().string();
    // Numbers are picked to fail for different reasons. 1e10 seconds is an ordinary number but
    // exceeds 100 years, about 3.2e9 seconds, while 1e400 does not even fit a double and must get
    // the same message. Tag values run from the lowest signed to the highest unsigned 32-bit
    // number, so -2147483649 and 5000000000 are outside. "--trace-level=4" and "--trace-level 5"
    // are two spellings of one flag and count as given twice.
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
        {{"--show", "--project", project, "--run-for", "1"}, "--show runs nothing: it cannot be combined"},
        {{"--list-types", "--show", "--project", project}, "separate commands"},
        {{"--show"}, "--project DIR is missing"},
        {{"--check", (m_Root / "missing.json").string()},
         "--check " + (m_Root / "missing.json").string() + ": cannot be read"},
        // A flag of one value given twice would silently use the last.
        {{"--project", project, "--project", (m_Root / "other").string()}, "--project is given twice"},
        {{"--project", project, "--run-for", "0", "--run-for", "5"}, "--run-for is given twice"},
        {{"--project", project, "--trace-level=4", "--trace-level", "5"}, "--trace-level is given twice"},
        {{"--check", "a.json", "--check", "b.json"}, "--check is given twice"},
        {{"--list-types", "ReportTask", "--list-types"}, "--list-types is given twice"},
        {{"--module", "/dev/null", "--project", project}, "the module /dev/null is not a regular file"},
        // A file is no project, not even an empty one.
        {{"--check", Configuration().string(), "--project", (m_Root / "a-file").string()},
         "--check: --project " + (m_Root / "a-file").string() + " is not a folder"},
    };
    // Written after the table but before the loop; the table holds just the path, and the file has
    // to be there when the last row runs.
    WriteFile(m_Root / "a-file", "not a project\n");
    for (const CCase& c : cases)
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(c.Arguments)));
        EXPECT_EQ(2, host.WaitExit(ExitWait)) << c.Message;
        EXPECT_NE(std::string::npos, host.Err().find(c.Message)) << host.Err();
        // No row may create the project folder, even if its --project argument is good. It also
        // means the rows need no clean-up between them.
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
    // The value goes in as raw JSON, so rows can pass a quoted text, a number or thousands of
    // brackets. A text value needs its quotes from the caller.
    const auto set = [](const std::string& object, const std::string& attribute, const std::string& value) {
        return R"({"set": ")" + object + R"(", "attribute": ")" + attribute + R"(", "value": )" + value + "}";
    };
    const std::string taskId = "{5A3D0005-0000-4000-8000-000000000005}";
    const std::string triggerId = "{5A3D0002-0000-4000-8000-000000000002}";
    const auto items = [](const std::vector<std::string>& list)
    {
        std::string text = "{\"items\": [";
        // The separator is left out when the text still ends in the opening bracket, which is so
        // for the first item alone, as an item ends in a closing brace. Two items a and b give
        // {"items": [a, b]}.
        for (const std::string& item : list)
            text += (text.back() == '[' ? "" : ", ") + item;
        return text + "]}";
    };
    // Far deeper than a parser that calls itself once per level could be trusted to survive. The
    // same text is used as a value, as a list element and as a whole document, and each place
    // gives its own message.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const fs::path folder = m_Root / "hostile";
    fs::create_directories(folder);
    // Each call writes its file while the table below is being built, so the files are all in
    // place before the first program starts.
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
    // No row names this path directly. The file template-pipe.json refers to it as "template",
    // relative to its own folder, to show that a template source is held to the same rule as the
    // configuration file.
    const fs::path templatePipe = fifo("template");
    std::string many;
    // Gives 1'048'576 zeros, and the row adds one more, so the list alone passes the limit of
    // 1048576 values.
    for (int value = 0; value < (1 << 20); ++value)
        many += "0,";
    std::string deepObject;
    // Objects instead of lists, 50'000 deep. Used as a value they are refused at the outermost
    // brace, because a value cannot be an object, and so the message is not the one about nesting.
    for (int level = 0; level < 50'000; ++level)
        deepObject += "{\"a\": ";
    deepObject += "1" + std::string(50'000, '}');
    // Sets a size without writing the data, so a file one byte over 64 MiB costs next to nothing
    // to make.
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
        // Most rows must fail before the project exists and leave this at its default. A row that
        // sets it expects the service to have started, since only the project can tell whether the
        // object is there.
        bool StartsUp = false; // needs the model: checked after the start-up
    };
    // A fault is reported for the first item that has one: in empty-items.json item 2 is empty,
    // and the deep third item is not what gets named. The text limit is 1 MiB, so 1048577
    // characters are one too many. In line-type.json the JSON escape puts a real line break into
    // the type name, and the message must show it escaped.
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
        // Starting without the folder ties the check on its existence below to this row's run.
        fs::remove_all(Project(), ec);
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--project", Project().string(), "--apply", c.File.string()})));
        EXPECT_EQ(2, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        EXPECT_NE(std::string::npos, host.Err().find(c.Message)) << host.Err();
        // One line of the program's own, whatever the file held.
        EXPECT_EQ(1u, CountOf(host.Err(), "reporting-host: ")) << host.Err();
        // The folder and the ready line go together: both appear for a row that needs the model,
        // and neither for a file refused by itself.
        EXPECT_EQ(c.StartsUp, fs::exists(Project())) << host.Out();
        EXPECT_EQ(c.StartsUp, host.Out().find("the reporting service is ready") != std::string::npos)
            << host.Out();
    }
}

TEST_F(ReportingHostTest, StartsOnAnEmptyProjectAndEndsOnSigterm)
{
    // The first run has to create the project, and the second has to open what the first left.
    // Both must start and end alike.
    for (int run = 0; run < 2; ++run)
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--project", Project().string()})));
        ASSERT_TRUE(host.WaitForOut("running until SIGINT or SIGTERM", StartWait))
            << host.Out() << host.Err();
        // Sent only after the program has said it is running, so this tests the end of a normal
        // run and not a stop during start-up.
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
    // The write of 150 at second 2 exceeds the tag trigger's comparand of 100, and condition 5
    // asks for a greater value, so it fires. The daily trigger fires by its start time of four
    // seconds. Together they make the two firings awaited below.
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
    // Exactly two: the wait above is satisfied by two or more, so a trigger that fired twice would
    // be caught here.
    EXPECT_EQ(2u, CountOf(host.Out(), ": 1 report task started")) << host.Out();
    // A second wait is needed because the line about a finished creator run is separate from the
    // creator's own message and may come later than it.
    ASSERT_TRUE(host.WaitFor([](const std::string& out, const std::string&)
                             { return CountOf(out, "creator run: ") >= 2; },
                             ReportWait))
        << host.Out();
    EXPECT_EQ(2u, CountOf(host.Out(), "creator run: task \"Sample task\" " + SampleTaskId + ": ok, "))
        << host.Out();
    EXPECT_EQ(2u, CountOf(host.Out(), " s, output: sample report creator: wrote ")) << host.Out();

    // Two firings of one task must give two files, so the second report may not overwrite the
    // first.
    const std::vector<fs::path> reports = ReportFiles();
    ASSERT_EQ(2u, reports.size());
    for (const fs::path& report : reports)
    {
        // The creator was told which task and project it works for: the task id arrives with
        // braces, the project id without.
        const std::string content = ReadFile(report);
        EXPECT_NE(std::string::npos, content.find("TASK_ID=" + SampleTaskId + "\n")) << content;
        EXPECT_NE(std::string::npos, content.find("PROJ_ID=" + ProjectIdWithoutBraces() + "\n")) << content;
        // The name begins with the task's id without braces; the part after the last dash here is
        // left open, since it differs from report to report.
        EXPECT_EQ(0u, report.filename().string().rfind("report-5A3D0005-0000-4000-8000-000000000005-", 0));
    }
    EXPECT_EQ(0u, CountOf(host.Err(), "ALARM")) << host.Err();

    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();
    EXPECT_NE(std::string::npos, host.Out().find("stopped"));
}

TEST_F(ReportingHostTest, ABadItemIsNamedAndNothingOfItsFileIsCommitted)
{
    // Zero is a valid unsigned number, so reading the file accepts it and the refusal comes from
    // the module when the items are committed. That is why the run ends with 1 here and not with
    // the 2 of an unusable file.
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
        // Item 8 is a good one. It is listed as well, so the user sees which item failed among
        // those that were tried.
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
        // This comparison also holds if there is no reason at all, as npos is larger than any
        // position. The next check settles it: a search that starts at npos finds nothing and
        // fails.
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
}

// An edited file applied again changes the objects it names: the creates of
// existing objects are left out and their set items applied; a create that
// names an existing object as another type or below another parent fails the
// file before anything is committed.
TEST_F(ReportingHostTest, AnEditedFileAppliedAgainChangesWhatItNames)
{
    // Runs the program once from start to exit, so the next call finds the project free. The
    // process object is returned on the heap because the caller goes on reading its output.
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
        // The second run finds each of the five objects in place with the same type and parent.
        // Their creates are dropped and their set items remain, which turns "5 created" into "5
        // updated".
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
    // Touches the existing objects in each possible way. The task is named again in a create,
    // renamed, and left with the daily trigger alone; the tag trigger is deleted; a second storage
    // location is new. That gives 1 created, 1 updated and 1 deleted, so the set item of the new
    // object does not count as an update.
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
    // Both things a create may disagree on are covered: the type of an existing object and its
    // parent. Objects created without a parent stand below the HmiRuntime object, so naming any
    // other parent is a conflict.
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
        // A valid rename comes before the conflicting create. It would be visible in the project
        // if the items in front of the fault had been committed.
        WriteFile(m_Root / "refused.json", R"({"items": [{"set": ")" + task +
                                               R"(", "attribute": "Name", "value": "Not applied"}, )" +
                                               c.Item + "]}");
        const auto host = apply(m_Root / "refused.json", 2);
        EXPECT_NE(std::string::npos, host->Err().find(c.Message)) << host->Err();
        // The conflict has to be found before the commit is announced, so that line must be
        // missing altogether.
        EXPECT_EQ(std::string::npos, host->Out().find("in one commit")) << host->Out();
    }

    // What the edits made, and nothing of the refused files.
    const std::string shown = Show();
    EXPECT_NE(std::string::npos, shown.find("ReportTask \"Renamed task\" " + task + "\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("  Triggers: \"Every day\"\n")) << shown;
    // The edited file said nothing about the storage locations or the file name template. They are
    // still there, so applying a file changes the attributes it names and leaves the others.
    EXPECT_NE(std::string::npos, shown.find("  StorageLocations: \"Sample storage\"\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("  ReportFileNameTemplate: \"SampleReport\"\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("ReportFileSystemStorageLocation \"Second storage\" " + storage))
        << shown;
    // The deleted trigger must be gone as an object and also from the lists of those that referred
    // to it, hence the search for its id in the whole output.
    EXPECT_EQ(std::string::npos, shown.find(tagTrigger)) << shown;
    EXPECT_EQ(std::string::npos, shown.find("Not applied")) << shown;
}

TEST_F(ReportingHostTest, AProgramWithoutACreatorFolderRaisesOneAlarmForTheFiring)
{
    // The copy stands alone in its folder, so the creator folder the service looks for does not
    // exist. The module is named explicitly on the command line for the same reason.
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
    // No tag is written, so the recurrent trigger is the one that fires and one alarm is expected.
    // The firing and the creator run are reported on stdout, the alarm on stderr, and they may
    // arrive in any order.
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
    // A line break printed as it is would put "forged line" on a line of its own, without the
    // escaped beginning of the name. The two counts would then differ.
    EXPECT_TRUE(LinesWith(host.Out(), "forged line").size() == LinesWith(host.Out(), "Sample\\n").size())
        << host.Out();
    EXPECT_NE(std::string::npos, host.Out().find("status 0xC0: 1 report task started")) << host.Out();
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();

    // One firing, one alarm: the failed start must not be reported repeatedly.
    EXPECT_EQ(1u, CountOf(host.Err(), "ALARM ")) << host.Err();
    const size_t alarm = host.Err().find(
        "ALARM " +
        std::string("ReportingSystemAlarms.ReportCreatorCannotBeStarted:ReportCreatorCannotBeStarted"));
    ASSERT_NE(std::string::npos, alarm) << host.Err();
    // Cuts out the alarm's line up to its line break, so finding the whole name in it shows that
    // the name did not split the line.
    const std::string line = host.Err().substr(alarm, host.Err().find('\n', alarm) - alarm);
    EXPECT_NE(std::string::npos, line.find("Sample\\n2030-01-01 forged line")) << line;
    EXPECT_TRUE(LinesWith(host.Err(), "forged line").size() == LinesWith(host.Err(), "Sample\\n").size())
        << host.Err();
    EXPECT_TRUE(ReportFiles().empty());
}
} // namespace

namespace
{
// The README's worked examples are applied as they stand, so they cannot rot.
TEST_F(ReportingHostTest, TheReadmeExamplesApplyAsTheyStand)
{
    // On top of the sample, as an operator who ran it first applies them.
    std::vector<std::string> arguments{"--project", Project().string(), "--run-for",
                                       "0",         "--apply",          Configuration().string()};
    // The count is fixed, so an example that is added, dropped or fenced differently in the README
    // makes the test stop here, as the outcomes below are listed one by one.
    ASSERT_EQ(5u, AddReadmeExamples(arguments));
    CChildProcess host;
    ASSERT_TRUE(host.Start(Command(arguments)));
    EXPECT_EQ(0, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
    const char* const outcomes[] = {"readme-1.json: committed (1 created, 0 updated, 0 deleted)",
                                    "readme-2.json: committed (1 created, 0 updated, 0 deleted)",
                                    "readme-3.json: committed (1 created, 0 updated, 0 deleted)",
                                    "readme-4.json: committed (1 created, 0 updated, 0 deleted)",
                                    "readme-5.json: committed (4 created, 0 updated, 0 deleted)"};
    // Each outcome names its file, so an example that updates something it should create, or
    // creates too much, is reported under its own number.
    for (const char* outcome : outcomes)
        EXPECT_NE(std::string::npos, host.Out().find(outcome)) << outcome << "\n" << host.Out();
    EXPECT_EQ(0u, CountOf(host.Out(), "FAILED")) << host.Out();
    // The lengths 21 and 22 are those of the two expected beginnings. They are compared with the
    // files in the project's template folder, so this shows that the source's content arrived and
    // not just its name.
    EXPECT_EQ("Shift report template",
              ReadFile(Reports() / "Templates" / "shift-template.txt").substr(0, 21));
    EXPECT_EQ("Sample report template",
              ReadFile(Reports() / "Templates" / "sample-template.txt").substr(0, 22));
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
    // The lines include their column spacing and some ids, so a change of the layout shows up here
    // too. They mix what the model says (types and relations), the permitted ranges and the
    // meaning of single values, such as 5 for "tag value > comparand".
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
        // No project is passed: the reference has to be available without one.
        ASSERT_TRUE(host.Start(Command(c.Arguments)));
        EXPECT_EQ(c.Status, host.WaitExit(ExitWait)) << host.Err();
        for (const std::string& line : c.Lines)
            EXPECT_NE(std::string::npos, host.Out().find(line)) << line << "\n" << host.Out();
        // Only the reference goes to stdout.
        EXPECT_EQ(std::string::npos, host.Out().find("module loaded")) << host.Out();
    }
    CChildProcess unknown;
    // A misspelt type ends with 2, and the list of valid names goes to stderr with the message, so
    // stdout stays free for a reference that was really asked for.
    ASSERT_TRUE(unknown.Start(Command({"--list-types", "ReportTrigers"})));
    EXPECT_EQ(2, unknown.WaitExit(ExitWait));
    EXPECT_NE(std::string::npos,
              unknown.Err().find("there is no type 'ReportTrigers'; the types a file may create"))
        << unknown.Err();
    EXPECT_NE(std::string::npos, unknown.Err().find("  ReportTagTrigger")) << unknown.Err();
    // One type a line, not one escaped line.
    EXPECT_EQ(std::string::npos, unknown.Err().find("\\n  Report")) << unknown.Err();
}
} // namespace

namespace
{
// --show on the README's examples: the next firing from the scheduler's own
// rule, why a trigger never fires, a tag trigger's comparison, a trigger that
// would start nothing.
TEST_F(ReportingHostTest, ShowGivesEachTriggersNextFiringOrWhyNone)
{
    std::vector<std::string> arguments{"--project", Project().string(), "--run-for", "0"};
    ASSERT_EQ(5u, AddReadmeExamples(arguments));
    const std::string lonely = "{7E570009-0000-4000-8000-000000000009}";
    // A trigger of type 2 without any week day, and with no task that refers to it. It shows both
    // answers at once: there is no next firing, and a firing would start nothing.
    WriteFile(m_Root / "lonely.json", R"({"items": [
  {"create": "ReportRecurrentTrigger", "id": ")" +
                                          lonely + R"("},
  {"set": ")" + lonely + R"(", "attribute": "Name", "value": "No day"},
  {"set": ")" + lonely + R"(", "attribute": "Type", "value": 2},
  {"set": ")" + lonely + R"(", "attribute": "Start", "value": "2026-01-05T07:30:00Z"},
  {"set": ")" + lonely + R"(", "attribute": "Periodicity", "value": 1}
]})");
    arguments.insert(arguments.end(), {"--apply", (m_Root / "lonely.json").string()});
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(arguments)));
        ASSERT_EQ(0, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
    }
    const std::string shown = Show();
    // Cuts one object's part out of the output, up to the next empty line. The brace after the
    // name matters: a name is followed by an id in the object's heading, but not where another
    // object merely lists it.
    const auto section = [&](const std::string& name)
    {
        const size_t at = shown.find(" \"" + name + "\" {");
        EXPECT_NE(std::string::npos, at) << name << "\n" << shown;
        return at == std::string::npos ? std::string() : shown.substr(at, shown.find("\n\n", at) - at);
    };
    // The date depends on the day the test runs, so it is handed back to be checked by its
    // properties. The time of day is fixed by the trigger and compared here. If nothing matches,
    // the failure is recorded and a default date returned.
    const auto nextFiring = [&](const std::string& name, unsigned hour, unsigned minute)
    {
        const std::string text = section(name);
        std::smatch match;
        EXPECT_TRUE(std::regex_search(text, match,
                                      std::regex(R"(next firing: (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):00Z)")))
            << text;
        if (match.empty())
            return std::chrono::year_month_day{};
        EXPECT_EQ(hour, std::stoul(match[4])) << text;
        EXPECT_EQ(minute, std::stoul(match[5])) << text;
        return std::chrono::year_month_day{std::chrono::year(std::stoi(match[1])),
                                           std::chrono::month(std::stoul(match[2])),
                                           std::chrono::day(std::stoul(match[3]))};
    };
    using std::chrono::Friday;
    using std::chrono::Monday;
    const std::chrono::year_month_day weekly = nextFiring("Monday and Friday 07:30", 7, 30);
    const std::chrono::weekday weekDay{std::chrono::sys_days(weekly)};
    EXPECT_TRUE(weekDay == Monday || weekDay == Friday) << weekDay.c_encoding();
    const std::chrono::year_month_day monthly = nextFiring("Last Friday of the month", 18, 0);
    EXPECT_EQ(Friday, std::chrono::weekday(std::chrono::sys_days(monthly)));
    // The last Friday is recognised by the Friday after it lying in another month. For 30 January
    // 2026 that is 6 February, which passes; 23 January would give 30 January and fail.
    const std::chrono::year_month_day weekLater = std::chrono::sys_days(monthly) + std::chrono::days(7);
    EXPECT_NE(monthly.month(), weekLater.month());

    EXPECT_NE(std::string::npos, section("No day").find("next firing: never (no week day)"));
    EXPECT_NE(std::string::npos,
              section("No day").find("note: a firing would start nothing (no enabled task linked)"));
    // The counterpart to the note above: a trigger with an enabled task must not get it.
    EXPECT_EQ(std::string::npos, section("Monday and Friday 07:30").find("note:"));
    // The comparand is another tag here and not a fixed value, so the output has to say where the
    // value comes from.
    EXPECT_NE(
        std::string::npos,
        section("Level above limit")
            .find("fires: at a write of tag 1.0.0.0.0.1, condition 5 (tag value > comparand), comparand: the "
                  "value of tag 1.0.0.0.0.2"));
    EXPECT_NE(std::string::npos,
              section("Weekly report").find("  StorageLocations: \"Daily reports\", \"Archive\""));
    EXPECT_NE(
        std::string::npos,
        section("Weekly report").find("  Triggers: \"Monday and Friday 07:30\", \"Level above limit\""));
}

// --check runs a file through the module's rules on a copy: the project's
// files stay byte for byte as they were; without a project nothing is made.
TEST_F(ReportingHostTest, CheckLeavesTheProjectAsItWas)
{
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(
            {"--project", Project().string(), "--apply", Configuration().string(), "--run-for", "0"})));
        ASSERT_EQ(0, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
    }
    // Taken after the program has ended, so nothing is still writing. Each check below is measured
    // against this snapshot.
    const std::map<std::string, std::string> before = ProjectFiles();
    // The copies go into a temporary folder of this test's own.
    const fs::path temporary = m_Root / "tmp";
    fs::create_directories(temporary);
    const char* const previous = std::getenv("TMPDIR");
    // The text is copied before the variable is set, because the pointer from getenv may not stay
    // valid afterwards. The pointer itself serves only to tell whether there was a value.
    const std::string previousValue = previous != nullptr ? previous : "";
    // The programs started below inherit this and put their copies here. A folder nobody else uses
    // makes it possible to say at the end that no copy was left.
    setenv("TMPDIR", temporary.c_str(), 1);
    WriteFile(m_Root / "sample" / "bad.json",
              Replaced(ReadFile(Configuration()), R"("attribute": "Periodicity", "value": 1)",
                       R"("attribute": "Periodicity", "value": 0)"));
    // A template of its own file: the sample's template owns sample-template.txt.
    WriteFile(m_Root / "sample" / "second-template.txt", "a second template\n");
    WriteFile(m_Root / "sample" / "new.json",
              R"({"items": [{"create": "ReportTemplate", "id": "{7E57000A-0000-4000-8000-00000000000A}"},
  {"set": "{7E57000A-0000-4000-8000-00000000000A}", "attribute": "Content", "value": "second-template.txt"}]})");
    struct CCase
    {
        std::string File;
        bool WithProject;
        int Status;
        std::string Line;
    };
    // A check decides as the real run would: bad.json ends with 1 because the module refuses its
    // item, not because the file is unreadable. The sample counts as 5 updated against the project
    // that holds it already, and as 5 created against no project.
    const CCase cases[] = {
        {"bad.json", true, 1,
         "item 9 set Periodicity of ReportRecurrentTrigger {5A3D0002-0000-4000-8000-000000000002} to 0: "
         "FAILED "
         "KY_R_INVALID_ARGUMENTS"},
        {"bad.json", true, 1, "check bad.json: the commit failed with KY_R_INVALID_ARGUMENTS"},
        {"sample-configuration.json", true, 0,
         "check sample-configuration.json: every item is accepted (0 created, 5 updated, 0 deleted); the "
         "project is unchanged"},
        {"new.json", true, 0, "check new.json: every item is accepted (1 created, 0 updated, 0 deleted)"},
        {"new.json", false, 0, "against an empty project"},
        {"sample-configuration.json", false, 0,
         "check sample-configuration.json: every item is accepted (5 created"},
    };
    for (const CCase& c : cases)
    {
        // This path must not exist before or after. A check against it works on an empty project
        // and may not create the folder it was given.
        const fs::path elsewhere = m_Root / "no-project";
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--check", (m_Root / "sample" / c.File).string(), "--project",
                                        c.WithProject ? Project().string() : elsewhere.string()})));
        EXPECT_EQ(c.Status, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        EXPECT_NE(std::string::npos, host.Out().find(c.Line)) << c.Line << "\n" << host.Out();
        EXPECT_FALSE(fs::exists(elsewhere));
        EXPECT_TRUE(before == ProjectFiles()) << c.File;
    }
    // A check stopped during its start-up has decided nothing: it does not
    // end with the status of an accepted file (unless it got there), and a
    // stop right after the copy was made still removes the copy.
    for (const char* moment : {"against a copy of", "waiting for the reporting service"})
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(
            {"--check", (m_Root / "sample" / "new.json").string(), "--project", Project().string()})));
        ASSERT_TRUE(host.WaitForOut(moment, StartWait)) << host.Out() << host.Err();
        host.Signal(SIGTERM);
        const auto status = host.WaitExit(ExitWait);
        // The signal races with the check, which may finish first. Either end is right as long as
        // it is consistent: without a verdict the status is 1 and the reason is given, with an
        // accepted file it is 0.
        if (host.Out().find("every item is accepted") == std::string::npos)
        {
            EXPECT_EQ(std::optional<int>(1), status) << moment << "\n" << host.Out() << host.Err();
            EXPECT_NE(std::string::npos, host.Err().find("stopped by a signal before the file was checked"))
                << host.Err();
        }
        else
            EXPECT_EQ(std::optional<int>(0), status);
        EXPECT_TRUE(before == ProjectFiles());
    }
    // A variable that was not set before is removed again and not left empty, so the following
    // tests see the environment they would have seen.
    if (previous != nullptr)
        setenv("TMPDIR", previousValue.c_str(), 1);
    else
        unsetenv("TMPDIR");
    // No copy is left behind.
    EXPECT_TRUE(fs::is_empty(temporary));
}

// A project that another program runs is neither shown nor checked, and
// both say so.
TEST_F(ReportingHostTest, ShowAndCheckRefuseAProjectInUse)
{
    CChildProcess running;
    ASSERT_TRUE(
        running.Start(Command({"--project", Project().string(), "--apply", Configuration().string()})));
    // The project has to be in use before the others are tried, so the test waits until this
    // program reports that it is running, and keeps it alive through the loop.
    ASSERT_TRUE(running.WaitForOut("running until SIGINT or SIGTERM", StartWait))
        << running.Out() << running.Err();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--show", "--project", Project().string()},
          std::vector<std::string>{"--check", Configuration().string(), "--project", Project().string()}})
    {
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command(arguments)));
        // A project in use ends with 1, whereas a folder that holds no project, further down, ends
        // with 2 like other wrong arguments.
        EXPECT_EQ(1, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        EXPECT_NE(std::string::npos,
                  host.Err().find("the project " + Project().string() + " is in use by another program"))
            << host.Err();
    }
    running.Signal(SIGTERM);
    EXPECT_EQ(0, running.WaitExit(ExitWait)) << running.Out() << running.Err();
    CChildProcess missing;
    ASSERT_TRUE(missing.Start(Command({"--show", "--project", (m_Root / "nothing").string()})));
    EXPECT_EQ(2, missing.WaitExit(ExitWait));
    EXPECT_NE(std::string::npos, missing.Err().find("holds no project")) << missing.Err();
    // Showing is a reading command, so it may not create the folder it was pointed at.
    EXPECT_FALSE(fs::exists(m_Root / "nothing"));
}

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
    // The text that is replaced includes the closing quote, so it matches the task's create and
    // not those of other types. The replacement ends with the same text, which puts the second
    // trigger in front of the task and keeps the task itself.
    WriteFile(Configuration(), Replaced(configuration, R"({"create": "ReportTask")", twin));
    struct CCase
    {
        const char* Creator;
        const char* Ending;
        const char* Output;
    };
    // The three ways a process can end: with a status, by a signal (the script kills itself
    // through $$, its own process id) and normally. The first body prints two lines to show which
    // one is quoted, the last prints none.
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
        // The script's folder comes first, so its "node" is found before a real one. The object
        // lives for one pass of the loop, so the earlier PATH is back before the next pass adds
        // its folder.
        const CScopedVariable path("PATH", fake.string() + ":" + std::getenv("PATH"));
        CChildProcess host;
        // The tag is written at second 0, so the creator run does not have to wait for the daily
        // trigger.
        ASSERT_TRUE(host.Start(Command({"--project", Project().string(), "--apply", Configuration().string(),
                                        "--write-tag", "1.0.0.0.0.1=150@0"})));
        ASSERT_TRUE(host.WaitForOut("creator run: ", StartWait + ReportWait)) << host.Out() << host.Err();
        host.Signal(SIGTERM);
        EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();
        const std::vector<std::string> runs = LinesWith(host.Out(), "creator run: ");
        ASSERT_FALSE(runs.empty());
        // The daily trigger may add a run of its own before the program ends, so there can be more
        // than one line. Checking the first is enough, as the same script serves them both.
        const std::string& run = runs.front();
        EXPECT_NE(std::string::npos, run.find("creator run: task \"Sample task\" " + SampleTaskId + c.Ending))
            << run;
        EXPECT_NE(std::string::npos, run.find(c.Output)) << run;
        EXPECT_NE(std::string::npos,
                  host.Out().find("firing: tag trigger on 1.0.0.0.0.1 (condition 5, compared with value "
                                  "\"100\"), status 0xC0"))
            << host.Out();
        // Two triggers now match the tag, the condition and the value, so giving the name of one
        // would be a guess. The name must be absent from each such line.
        for (const std::string& firing : LinesWith(host.Out(), "firing: tag trigger"))
            EXPECT_EQ(std::string::npos, firing.find("Tag above 100")) << firing;
    }
}

// What the program opens (its trace file, the project's files) does not
// reach the processes the module starts.
TEST_F(ReportingHostTest, TheReportCreatorInheritsNoDescriptorOfTheProgram)
{
    // The script prints where each of its open descriptors points. The line breaks are turned into
    // spaces because the program quotes just the first line of a creator's output.
    const fs::path fake =
        FakeCreator("echo descriptors: $(for fd in /proc/self/fd/*; do readlink $fd; done | tr '\\n' ' ')");
    const CScopedVariable path("PATH", fake.string() + ":" + std::getenv("PATH"));
    CChildProcess host;
    // The trace file and the project both lie under the test's folder, so any descriptor passed on
    // from them would show that folder's path.
    ASSERT_TRUE(host.Start(
        Command({"--project", Project().string(), "--apply", Configuration().string(), "--write-tag",
                 "1.0.0.0.0.1=150@0", "--trace-file", (m_Root / "traces.txt").string()})));
    ASSERT_TRUE(host.WaitForOut("creator run: ", StartWait + ReportWait)) << host.Out() << host.Err();
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.WaitExit(ExitWait)) << host.Out() << host.Err();
    const std::vector<std::string> runs = LinesWith(host.Out(), "output: descriptors: ");
    ASSERT_EQ(1u, runs.size()) << host.Out();
    // One search for the test's folder covers the trace file, the database and the other project
    // files together.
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
    // Two kinds of unusable file: one that is not a database at all, and one that is a valid
    // SQLite database but belongs to something else. The second would open without an error, so
    // the program has to look at what is inside.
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
        // Made in advance so the program finds the file waiting in its project, as if the folder
        // had been in use before.
        fs::create_directories(Project());
        c.Make(Project() / "Reporting.sqlite");
        // Kept to show below that a refused file is left byte for byte as it was, neither repaired
        // nor replaced by a new database.
        const std::string before = ReadFile(Project() / "Reporting.sqlite");
        CChildProcess host;
        ASSERT_TRUE(host.Start(Command({"--project", Project().string()})));
        // Well within the readiness wait of 60 s.
        EXPECT_EQ(1, host.WaitExit(ExitWait)) << c.Name << host.Out() << host.Err();
        const std::vector<std::string> said = LinesWith(host.Out(), "the reporting service cannot start: ");
        // One line gives the reason; the check on stderr after it keeps the log from filling up
        // with repeated attempts against a service that cannot start.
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
    // The long text and the two ids test that the whole file must be a single id, the unbraced one
    // that the form is fixed. Opening a pipe nobody writes to could wait for ever, so the pipe row
    // also tests that the kind of file is looked at first.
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
        // Refused with 2, like a bad argument, and within the shorter limit, since no service has
        // to be started to see it.
        EXPECT_EQ(2, host.WaitExit(ExitWait)) << c.Name << host.Out() << host.Err();
        EXPECT_NE(std::string::npos, host.Err().find((Project() / "project-id").string() + ": " + c.Message))
            << c.Name << host.Err();
        // The content could be long or not meant for a log, so neither the filler nor the start of
        // an id from the file may appear in the message, which names the path alone.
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
    // The kind of failure decides the status: a general one gives 1, one about a file gives 2. The
    // way the service is shut down must be the same for both.
    for (const CCase& c : {CCase{"run-throws", 1}, CCase{"run-throws-file-error", 2}})
    {
        // The program reads this variable and raises the failure by itself. It is removed after
        // each pass, so it cannot reach the programs of other tests.
        const CScopedVariable fail("REPORTING_HOST_FAIL", c.Failure);
        CChildProcess host;
        ASSERT_TRUE(
            host.Start(Command({"--project", Project().string(), "--apply", Configuration().string()})));
        EXPECT_EQ(c.Status, host.WaitExit(StartWait + ExitWait)) << host.Out() << host.Err();
        const size_t failure = host.Out().find("failure asked for by REPORTING_HOST_FAIL");
        const size_t stopping = host.Out().find("stopping the reporting service");
        ASSERT_NE(std::string::npos, failure) << host.Out();
        // The order is the point: failure, then stopping, then stopped. If the stopping line were
        // missing, this comparison would still hold against npos, but the search below, which
        // starts at that position, would find nothing and fail.
        EXPECT_LT(failure, stopping) << host.Out();
        EXPECT_NE(std::string::npos, host.Out().find("stopped", stopping)) << host.Out();
        // In a build with a sanitizer its report goes to stderr, so memory used after the service
        // was taken down is noticed here even if the exit status looks right.
        EXPECT_EQ(std::string::npos, host.Err().find("Sanitizer")) << host.Err();
    }
}
} // namespace
