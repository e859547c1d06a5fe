/*
 * Checks the trace library through its C interface: engines and their level words, flag bits,
 * settings from text and environment, parameter records, and the three ways a line gets out
 * (capture, text sink, listener). The fixture gives each test a new KESH/KESHService engine with
 * capture switched on. Settings change the engine's word in place, and a caller reads that word to
 * decide whether to write; trace_engine_write itself does not consult it, so many tests write
 * while the word is still 0. Parameters are initialised, written and then cleared by the test,
 * which owns the records.
 */
#include <okamtrace/okamtrace_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
class OkamTrace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Settings and captured lines belong to the library, not to the engine, so they are reset
        // on both sides of a test to keep one test from affecting the next.
        okamtrace_testing_reset();
        okamtrace_capture_enable(true);
        ASSERT_EQ(OKAMTRACE_OK, trace_engine_create("KESH", "KESHService", 0, 0, true, &m_Engine, &m_Word));
    }
    void TearDown() override
    {
        // Null when the test destroyed the engine itself. TearDown also runs after a failed
        // assertion in SetUp, when there may be no engine yet.
        if (m_Engine)
            trace_engine_destroy(m_Engine);
        okamtrace_testing_reset();
    }

    // Reads the word afresh on each call, because the library changes it behind this pointer
    // whenever a setting is made.
    uint32_t Word() const { return __atomic_load_n(m_Word, __ATOMIC_RELAXED); }

    OKAMTRACE_HANDLE m_Engine = nullptr;
    uint32_t* m_Word = nullptr;
};

TEST_F(OkamTrace, NewEngineStartsSilentAndFollowsSettings)
{
    // Level 0 with no flag bits set is the silent state.
    EXPECT_EQ(0u, Word());
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_level("KESH", "KESHService", 6));
    EXPECT_EQ(6u, Word());
    // A setting made before creation reaches engines created later too.
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_level("PI", "Basics", 2));
    OKAMTRACE_HANDLE later = nullptr;
    uint32_t* laterWord = nullptr;
    ASSERT_EQ(OKAMTRACE_OK, trace_engine_create("PI", "Basics", 50, 0, true, &later, &laterWord));
    EXPECT_EQ(2u, *laterWord);
    EXPECT_EQ(6u, Word()) << "another engine's setting must not leak";
    EXPECT_EQ(OKAMTRACE_OK, trace_engine_destroy(later));
    // The level takes the low three bits of the word, so 7 is the highest one accepted and 8 is
    // refused.
    EXPECT_EQ(OKAMTRACE_E_INVALIDARG, okamtrace_set_level("KESH", "KESHService", 8));
}

// Bits are given out in the order in which names are first registered, and each engine counts on
// its own: the second engine starts at 4 again although the first has already used 4 and 5.
TEST_F(OkamTrace, FlagsAreNumberedPerEngineFromBitFour)
{
    EXPECT_EQ(4, trace_engine_register_flag(m_Engine, "NFR", 0));
    EXPECT_EQ(5, trace_engine_register_flag(m_Engine, "PERFORMANCE", 0));
    EXPECT_EQ(4, trace_engine_register_flag(m_Engine, "NFR", 0)) << "same name, same bit";

    OKAMTRACE_HANDLE other = nullptr;
    uint32_t* otherWord = nullptr;
    ASSERT_EQ(OKAMTRACE_OK, trace_engine_create("PI", "Basics", 50, 0, true, &other, &otherWord));
    EXPECT_EQ(4, trace_engine_register_flag(other, "CALL_DETAILS", 0));

    // Bits 4..31 are all there is; then registration answers 0, which gates nothing.
    for (int i = 1; i < 28; ++i)
        EXPECT_EQ(4 + i, trace_engine_register_flag(other, ("F" + std::to_string(i)).c_str(), 0));
    // CALL_DETAILS took bit 4 and the loop took 5 to 31 (i = 27 gives 4 + 27 = 31), so all 28 flag
    // bits are now used up.
    EXPECT_EQ(0, trace_engine_register_flag(other, "ONE_TOO_MANY", 0));
    EXPECT_EQ(0, trace_engine_register_flag(nullptr, "NFR", 0));
    trace_engine_destroy(other);
}

TEST_F(OkamTrace, FlagSettingSetsOnlyItsBitAndKeepsTheLevel)
{
    // Registered first so that INFO gets bit 5 and not the first flag bit. With level 3 the word
    // is then 0x20 | 3 = 0x23, and after the change to level 1 it is 0x21.
    trace_engine_register_flag(m_Engine, "NFR", 0);
    const uint8_t info = trace_engine_register_flag(m_Engine, "INFO", 0);
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_level("KESH", "KESHService", 3));
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_flag("KESH", "KESHService", "INFO", true));
    EXPECT_EQ((1u << info) | 3u, Word());
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_level("KESH", "KESHService", 1));
    EXPECT_EQ((1u << info) | 1u, Word());
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_flag("KESH", "KESHService", "INFO", false));
    EXPECT_EQ(1u, Word());
    // A flag named before the engine registers it is set at registration.
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_flag("KESH", "KESHService", "INITIALIZE", true));
    const uint8_t init = trace_engine_register_flag(m_Engine, "INITIALIZE", 0);
    // INITIALIZE is the third name and gets bit 6, so the word is 0x40 | 1 = 0x41: the remembered
    // flag is added and the level stays.
    EXPECT_EQ((1u << init) | 1u, Word());
}

// An item reads component/subcomponent=level, followed by a +FLAG for each flag to set; commas
// separate items and spaces around the parts are ignored. Here INFO is bit 4 and INITIALIZE bit 5,
// so the word becomes 0x30 | 6 = 0x36.
TEST_F(OkamTrace, ConfigureParsesLevelsAndFlags)
{
    const uint8_t info = trace_engine_register_flag(m_Engine, "INFO", 0);
    const uint8_t init = trace_engine_register_flag(m_Engine, "INITIALIZE", 0);
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_configure(" KESH/KESHService = 6+INFO+INITIALIZE , PI/Basics=2"));
    EXPECT_EQ((1u << info) | (1u << init) | 6u, Word());

    // In order: no subcomponent, no level, a level above 7, a plus sign without a flag name, an
    // empty component, and a level that is not a number.
    const char* malformed[] = {
        "KESH=6",         "KESH/KESHService",  "KESH/KESHService=9", "KESH/KESHService=6+",
        "/KESHService=6", "KESH/KESHService=x"};
    for (const char* text : malformed)
        EXPECT_EQ(OKAMTRACE_E_INVALIDARG, okamtrace_configure(text)) << text;
    EXPECT_EQ((1u << info) | (1u << init) | 6u, Word()) << "a refused item changes nothing";
}

TEST_F(OkamTrace, EnvironmentSetsLevelsAndTheTextSink)
{
    // The process id in the name keeps test processes that run at the same time from sharing a
    // file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("okamtrace_env_" + std::to_string(::getpid()) + ".log");
    // A file left by an earlier process with the same id would otherwise supply the line that is
    // read back below.
    std::filesystem::remove(file);
    ::setenv("OKAMTRACE_LEVELS", "KESH/KESHService=5", 1);
    ::setenv("OKAMTRACE_FILE", file.c_str(), 1);
    // The variables are read during this call, so they can be unset right after it; left in place,
    // they would reach later tests and child processes.
    EXPECT_EQ(OKAMTRACE_OK, okamtrace_configure_from_environment());
    ::unsetenv("OKAMTRACE_LEVELS");
    ::unsetenv("OKAMTRACE_FILE");
    EXPECT_EQ(5u, Word());
    trace_engine_write(m_Engine, 0, 0, 2, "from the environment", 0, 0, nullptr);
    // Detaches the sink before the file is read back and removed.
    okamtrace_set_text_sink(nullptr);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(std::string::npos, line.find("KESH/KESHService 2 from the environment")) << line;
    std::filesystem::remove(file);
}

// A format and the text it must give with the one set of four parameters that all cases share.
struct RenderCase
{
    const char* Format;
    const char* Expected;
};

TEST_F(OkamTrace, CaptureRendersPlaceholders)
{
    // Values picked to show conversion errors: 0x80000004 is negative as an int32 (-2147483648 + 4
    // = -2147483644), and 0x1234567890 does not fit into 32 bits.
    const uint32_t vt = 0x4032;
    const int32_t rc = static_cast<int32_t>(0x80000004u);
    const uint64_t size = 0x1234567890ull;
    OKAMTRACE_PARAM params[4];
    ASSERT_EQ(OKAMTRACE_OK, trace_param_init(&params[0], OKAMTRACE_KIND_TEXT, "KESH::X::Y"));
    ASSERT_EQ(OKAMTRACE_OK, trace_param_init(&params[1], OKAMTRACE_KIND_UINT32, &vt));
    ASSERT_EQ(OKAMTRACE_OK, trace_param_init(&params[2], OKAMTRACE_KIND_INT32, &rc));
    ASSERT_EQ(OKAMTRACE_OK, trace_param_init(&params[3], OKAMTRACE_KIND_UINT64, &size));

    // The suffix :x prints a number in hexadecimal without a prefix and has no effect on text.
    // Whatever is no valid placeholder stays as written: %5 with only four parameters, %0, a lone
    // percent sign, an unknown suffix such as :y. A doubled percent sign is no escape, so in %%1
    // the first one is kept and %1 is still replaced.
    const RenderCase cases[] = {
        {"%1: vt = 0x%2:x", "KESH::X::Y: vt = 0x4032"},
        {"%2 (0x%2:x)", "16434 (0x4032)"},
        {"rc %3 = 0x%3:x", "rc -2147483644 = 0x80000004"},
        {"%4 0x%4:x", "78187493520 0x1234567890"},
        {"%1:x|%5|%0|100%|%%1", "KESH::X::Y|%5|%0|100%|%KESH::X::Y"},
        {"%1:y", "KESH::X::Y:y"},
    };
    for (const RenderCase& c : cases)
    {
        // Clearing before each case leaves exactly one line to look at, and after the loop the
        // line of the last case, "%1:y".
        okamtrace_capture_clear();
        ASSERT_EQ(OKAMTRACE_OK, trace_engine_write(m_Engine, 0, 0, 6, c.Format, 0, 4, params));
        auto lines = okamtrace::CaptureSnapshot();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.Expected, lines[0].Text) << c.Format;
    }
    // The captured line keeps its own copies: the parameters are checked below, after the records
    // have been cleared.
    trace_param_clear(params, 4);

    auto line = okamtrace::CaptureSnapshot().at(0);
    EXPECT_EQ("KESH", line.Component);
    EXPECT_EQ("KESHService", line.Subcomponent);
    EXPECT_EQ(6u, line.LevelValue);
    EXPECT_EQ("%1:y", line.Format);
    EXPECT_EQ(okamtrace_testing_thread_id(), line.ThreadId);
    ASSERT_EQ(4u, line.Params.size());
    EXPECT_EQ(OKAMTRACE_KIND_INT32, line.Params[2].Kind);
    EXPECT_EQ("-2147483644", line.Params[2].Text);
    // Bits holds the plain 32-bit pattern of the negative value, without sign extension.
    EXPECT_EQ(0x80000004u, line.Params[2].Bits);
}

TEST_F(OkamTrace, ParametersAreCopiedAtInit)
{
    // Arrays and a variable, not literals, so the sources can be overwritten between init and
    // write; the line must still show the old values.
    char narrow[] = "narrow text";
    wchar_t wide[] = L"wide \u00e9\U0001F600";
    uint32_t number = 42;
    OKAMTRACE_PARAM params[3];
    trace_param_init(&params[0], OKAMTRACE_KIND_TEXT, narrow);
    trace_param_init(&params[1], OKAMTRACE_KIND_WTEXT, wide);
    trace_param_init(&params[2], OKAMTRACE_KIND_UINT32, &number);
    // One byte less than the array, so the terminating zero survives.
    std::memset(narrow, 'x', sizeof narrow - 1);
    wide[0] = L'X';
    number = 7;
    trace_engine_write(m_Engine, 0, 0, 2, "%1|%2|%3", 0, 3, params);
    trace_param_clear(params, 3);
    EXPECT_EQ("narrow text|wide \u00e9\U0001F600|42", okamtrace::CaptureSnapshot().at(0).Text);
}

// A refused init still leaves a record that can be written and cleared. Null text is accepted
// while a null number is not, yet all three render as nothing.
TEST_F(OkamTrace, RefusedParametersAreEmptyRecords)
{
    OKAMTRACE_PARAM params[3];
    EXPECT_EQ(OKAMTRACE_E_INVALIDARG, trace_param_init(&params[0], 6, "x"));
    EXPECT_EQ(OKAMTRACE_E_INVALIDARG, trace_param_init(&params[1], OKAMTRACE_KIND_INT32, nullptr));
    EXPECT_EQ(OKAMTRACE_OK, trace_param_init(&params[2], OKAMTRACE_KIND_TEXT, nullptr));
    trace_engine_write(m_Engine, 0, 0, 2, "[%1][%2][%3]", 0, 3, params);
    trace_param_clear(params, 3);
    EXPECT_EQ("[][][]", okamtrace::CaptureSnapshot().at(0).Text);
}

TEST_F(OkamTrace, WideToNarrowEncodesUtf8)
{
    // One character for each UTF-8 length, from one byte to four.
    char* text = trace_string_wide_to_narrow(L"a\u00e9\u20ac\U0001F600");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", text);
    // The caller owns the returned string and gives it back with trace_free.
    trace_free(text);
    // A lone surrogate and a value beyond U+10FFFF are not characters; each becomes U+FFFD, which
    // is EF BF BD in UTF-8.
    const wchar_t invalid[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
    text = trace_string_wide_to_narrow(invalid);
    EXPECT_STREQ("a\xef\xbf\xbd\xef\xbf\xbd", text);
    trace_free(text);
    EXPECT_EQ(nullptr, trace_string_wide_to_narrow(nullptr));
}

TEST_F(OkamTrace, CaptureOffStoresNothingAndClearRestartsSequence)
{
    okamtrace_capture_enable(false);
    trace_engine_write(m_Engine, 0, 0, 2, "dropped", 0, 0, nullptr);
    EXPECT_EQ(0u, okamtrace_capture_count());
    okamtrace_capture_enable(true);
    trace_engine_write(m_Engine, 0, 0, 2, "one", 0, 0, nullptr);
    trace_engine_write(m_Engine, 0, 0, 2, "two", 0, 0, nullptr);
    // Sequence numbers start at 1, and the dropped line used none up: "two" is number 2.
    EXPECT_EQ(2u, okamtrace::CaptureSnapshot().at(1).Sequence);
    okamtrace_capture_clear();
    trace_engine_write(m_Engine, 0, 0, 2, "three", 0, 0, nullptr);
    EXPECT_EQ(1u, okamtrace::CaptureSnapshot().at(0).Sequence);
    // This text never comes, so the call has to run into its time-out. The next one finds its text
    // at once, since part of a line is enough: "hre" lies within "three".
    EXPECT_FALSE(okamtrace_capture_wait_text("never written", 10));
    EXPECT_TRUE(okamtrace_capture_wait_text("hre", 10));
}

TEST_F(OkamTrace, TextSinkWritesOneLinePerWrite)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("okamtrace_sink_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    const uint8_t info = trace_engine_register_flag(m_Engine, "INFO", 0);
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_text_sink(file.c_str()));
    // The file is close-on-exec: a program the host starts does not inherit it.
    int sinkFd = -1;
    // The library does not hand out its descriptor, so it is found by looking for the open one
    // whose link points to the file.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == file)
            sinkFd = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(sinkFd, 0);
    EXPECT_NE(0, ::fcntl(sinkFd, F_GETFD) & FD_CLOEXEC);
    const int32_t count = 3;
    OKAMTRACE_PARAM param;
    trace_param_init(&param, OKAMTRACE_KIND_INT32, &count);
    trace_engine_write(m_Engine, 0, 0, 2, "Missing number of deactivations. %1", 0, 1, &param);
    trace_param_clear(&param, 1);
    // The level value carries the flag bit as well: with INFO at bit 4 it is 0x15, which the sink
    // prints as "5 [INFO]". Without parameters %1 stays as it is.
    trace_engine_write(m_Engine, 0, 0, (1u << info) | 5u, "%1: Done", 0, 0, nullptr);
    // The sink escapes line breaks, tabs and control characters, so one write remains one line in
    // the file.
    trace_engine_write(m_Engine, 0, 0, 2, "two\nlines\tand \x1B", 0, 0, nullptr);
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_text_sink(nullptr));

    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    const std::string tid = std::to_string(okamtrace_testing_thread_id());
    // regex_match has to cover the whole content, so a fourth line or a missing line break fails
    // the test too.
    const std::regex expected("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z " + tid +
                              " KESH/KESHService 2 Missing number of deactivations\\. 3\n"
                              "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z " +
                              tid + " KESH/KESHService 5 \\[INFO\\] %1: Done\n"
                                    "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z " +
                              tid + " KESH/KESHService 2 two\\\\nlines\\\\tand \\\\x1B\n");
    EXPECT_TRUE(std::regex_match(content.str(), expected)) << content.str();
    std::filesystem::remove(file);
    EXPECT_EQ(OKAMTRACE_E_IO, okamtrace_set_text_sink("/nonexistent-dir/x.log"));
}

// A program's listener hears every line on the writing thread, also lines the
// text sink leaves out by its per-engine maximum.
TEST_F(OkamTrace, AListenerHearsEveryLineAndTheTextShowsUpToItsLevel)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("okamtrace_level_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    OKAMTRACE_HANDLE other = nullptr;
    uint32_t* otherWord = nullptr;
    ASSERT_EQ(OKAMTRACE_OK, trace_engine_create("PI", "ObjectFramework", 0, 0, true, &other, &otherWord));
    // The listener is a lambda without captures, so it reaches this collector through the context
    // pointer. The collector must therefore outlive the registration, which ends further down.
    struct CHeard
    {
        std::vector<std::string> Lines;
        std::vector<uint64_t> Threads;
    } heard;
    okamtrace_set_line_listener(
        [](const OKAMTRACE_LINE* line, void* context)
        {
            auto* into = static_cast<CHeard*>(context);
            // The mask removes flag bits and leaves the level.
            into->Lines.push_back(std::string(line->Component) + "/" + line->Subcomponent + " " +
                                  std::to_string(line->LevelValue & 7u) + " " + line->Text + " [" +
                                  (line->ParamCount > 0 ? line->Params[0] : "") + "]");
            into->Threads.push_back(line->ThreadId);
        },
        &heard);
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_text_sink(file.c_str()));
    // Limits the text of this one engine only: its level 4 line stays out of the file, while the
    // level 4 line of the other engine is written.
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_text_level("KESH", "KESHService", 2));
    EXPECT_EQ(OKAMTRACE_E_INVALIDARG, okamtrace_set_text_level("KESH", "KESHService", 8));
    OKAMTRACE_PARAM param;
    trace_param_init(&param, OKAMTRACE_KIND_TEXT, "x");
    trace_engine_write(m_Engine, 0, 0, 2, "shown %1", 0, 1, &param);
    trace_engine_write(m_Engine, 0, 0, 4, "left out %1", 0, 1, &param);
    trace_engine_write(other, 0, 0, 4, "other engine %1", 0, 1, &param);
    trace_param_clear(&param, 1);
    okamtrace_set_line_listener(nullptr, nullptr);
    trace_engine_write(m_Engine, 0, 0, 2, "after the listener", 0, 0, nullptr);
    ASSERT_EQ(OKAMTRACE_OK, okamtrace_set_text_sink(nullptr));
    trace_engine_destroy(other);

    const std::vector<std::string> expected = {"KESH/KESHService 2 shown x [x]",
                                               "KESH/KESHService 4 left out x [x]",
                                               "PI/ObjectFramework 4 other engine x [x]"};
    EXPECT_EQ(expected, heard.Lines);
    // Equal ids show that the listener was called directly by the writing thread and not by a
    // helper thread.
    for (const uint64_t thread : heard.Threads)
        EXPECT_EQ(okamtrace_testing_thread_id(), thread);
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(std::string::npos, content.str().find("shown x")) << content.str();
    EXPECT_EQ(std::string::npos, content.str().find("left out")) << content.str();
    EXPECT_NE(std::string::npos, content.str().find("other engine x")) << content.str();
    EXPECT_NE(std::string::npos, content.str().find("after the listener")) << content.str();
    std::filesystem::remove(file);
}

TEST_F(OkamTrace, WriteTakesAtMostNineParameters)
{
    OKAMTRACE_PARAM params[10];
    for (int32_t i = 0; i < 10; ++i)
        trace_param_init(&params[i], OKAMTRACE_KIND_INT32, &i);
    trace_engine_write(m_Engine, 0, 0, 2, "%1 %9", 0, 10, params);
    // All ten are cleared although only nine were taken, because the records stay with the caller.
    // Since params[i] holds i, %9 shows 8.
    trace_param_clear(params, 10);
    auto line = okamtrace::CaptureSnapshot().at(0);
    EXPECT_EQ("0 8", line.Text);
    EXPECT_EQ(9u, line.Params.size());
}

TEST_F(OkamTrace, DestroyForgetsTheEngine)
{
    EXPECT_EQ(1u, okamtrace_testing_engine_count("KESH", "KESHService"));
    EXPECT_EQ(OKAMTRACE_OK, trace_engine_destroy(m_Engine));
    EXPECT_EQ(OKAMTRACE_E_INVALIDARG, trace_engine_destroy(m_Engine)) << "a second destroy is refused";
    // Keeps TearDown from destroying the engine once more.
    m_Engine = nullptr;
    EXPECT_EQ(0u, okamtrace_testing_engine_count("KESH", "KESHService"));
    // A setting needs no living engine; the library accepts it for engines that may be created
    // later.
    EXPECT_EQ(OKAMTRACE_OK, okamtrace_set_level("KESH", "KESHService", 7));
}
} // namespace
