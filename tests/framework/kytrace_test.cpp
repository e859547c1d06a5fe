/*
 * Checks the tracing layer from the outside: settings go in through TraceCapture or the trace
 * library's testing calls, the macros run, and the captured lines, the level word and the
 * library's counters are compared. An engine's level word holds the level in bits 0 to 2 and
 * registered flags from bit 4 up; bit 3 belongs to neither. Ordinary lines are gated by the level,
 * flag lines by their flag alone. The engines are global to the process and outlive a single test,
 * so the test that destroys them also creates them again.
 */
#include "framework/kytrace.h"
#include "support/tracecapture.h"

#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{
constexpr const char* kService = "KESHService";

OKAMTRACE_COUNTERS Counters()
{
    OKAMTRACE_COUNTERS counters{};
    okamtrace_testing_counters(&counters);
    return counters;
}

// GoogleTest builds a new fixture for every test, so each test has a capture of its own, while the
// engines behind it are shared globals.
class Tracing : public ::testing::Test
{
protected:
    TraceCapture m_Capture;
};

TEST_F(Tracing, EnginesAreCreatedAtLoadWithTheirFlags)
{
    EXPECT_TRUE(KyTrace::ServiceEngine.IsCreated());
    EXPECT_TRUE(KyTrace::FrameworkEngine.IsCreated());
    EXPECT_TRUE(KyTrace::CommonLibEngine.IsCreated());
    EXPECT_EQ(1u, okamtrace_testing_engine_count("KESH", kService));
    EXPECT_EQ(1u, okamtrace_testing_engine_count("KESH", "KESHCommonLib"));
    EXPECT_EQ(1u, okamtrace_testing_engine_count("PI", "Basics"));

    // Bits 0 to 3 lie below the flags, and a flag line whose bit is below 4 is not written at all,
    // so a failed registration would silence these lines.
    ASSERT_GE(KyTrace::ServiceInfoBit, 4);
    ASSERT_GE(KyTrace::ServiceInitializeBit, 4);
    EXPECT_NE(KyTrace::ServiceInfoBit, KyTrace::ServiceInitializeBit);
    m_Capture.SetFlag("KESH", kService, "INFO");
    EXPECT_EQ(1u << KyTrace::ServiceInfoBit, KyTrace::ServiceEngine.LevelWord());
    // INFO is switched off first because the next check compares the whole word, not just one bit.
    m_Capture.SetFlag("KESH", kService, "INFO", false);
    m_Capture.SetFlag("KESH", kService, "INITIALIZE");
    EXPECT_EQ(1u << KyTrace::ServiceInitializeBit, KyTrace::ServiceEngine.LevelWord());
    m_Capture.SetFlag("PI", "Basics", "CALL_DETAILS");
    // The lowest flag bit is 4, worth 16, so the comparison shows that some flag is set without
    // relying on which bit it got.
    EXPECT_GE(KyTrace::FrameworkEngine.LevelWord(), 16u) << "the framework engine registers CALL_DETAILS";
    EXPECT_EQ(0u, KyTrace::CommonLibEngine.LevelWord());
}

// The creation arguments and flag lists of the three engines, as the trace
// library received them.
TEST_F(Tracing, EnginesAreCreatedWithTheirArgumentsAndFlagLists)
{
    struct Expected
    {
        const char* Component;
        const char* Subcomponent;
        uint32_t BufferHint;
        std::vector<std::string> Flags;
    };
    const Expected expected[] = {
        {"KESH",
         kService,
         0,
         {"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING", "INFO", "INITIALIZE", "ATTRIBUTEINFO"}},
        {"PI", "Basics", 50, {"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING", "CALL_DETAILS"}},
        {"KESH", "KESHCommonLib", 0, {}},
    };
    const std::vector<okamtrace::EngineInfo> engines = okamtrace::EngineSnapshot();
    ASSERT_EQ(3u, engines.size());
    for (size_t i = 0; i < engines.size(); ++i)
    {
        SCOPED_TRACE(expected[i].Subcomponent);
        EXPECT_EQ(expected[i].Component, engines[i].Component);
        EXPECT_EQ(expected[i].Subcomponent, engines[i].Subcomponent);
        EXPECT_EQ(expected[i].BufferHint, engines[i].BufferHint);
        EXPECT_EQ(0u, engines[i].Options);
        EXPECT_TRUE(engines[i].Enabled);
        EXPECT_EQ(expected[i].Flags, engines[i].Flags);
    }
    // Flags take bits from 4 upward in the order of their list: NFR 4, PERFORMANCE 5, CALLCHECKS
    // 6, PROFILING 7, INFO 8, INITIALIZE 9. Putting a new flag in the middle of the list moves the
    // bits after it.
    EXPECT_EQ(4 + 4, KyTrace::ServiceInfoBit) << "INFO is the fifth flag";
    EXPECT_EQ(4 + 5, KyTrace::ServiceInitializeBit);
}

// Writes one line of each level 2..7 on the service engine.
void WriteOneOfEach()
{
    KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_X->Y()", KY_R_FAIL, "KESH::T::Error");
    KY_TRACE(KyTrace::ServiceEngine, 3, "%1: warning", "KESH::T::Warning");
    KY_TRACE(KyTrace::ServiceEngine, 4, "%1: event", "KESH::T::Event");
    KY_TRACE(KyTrace::ServiceEngine, 5, "KESH::T::Trigger");
    KY_TRACE_DETAIL(KyTrace::ServiceEngine, "KESH::T::Detail", "%1: detail %2", 42);
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, "KESH::T::Entry");
}

TEST_F(Tracing, ALineIsWrittenOnlyAtOrAboveItsLevel)
{
    for (uint32_t level = 0; level <= 7; ++level)
    {
        m_Capture.Clear();
        m_Capture.SetLevel("KESH", kService, level);
        WriteOneOfEach();
        std::vector<uint32_t> written;
        for (const auto& line : m_Capture.Lines())
            written.push_back(line.Level());
        std::vector<uint32_t> expected;
        // Level 4, for example, expects 2, 3, 4, while levels 0 and 1 expect nothing, as the
        // lowest line written is level 2.
        for (uint32_t l = 2; l <= level; ++l)
            expected.push_back(l);
        EXPECT_EQ(expected, written) << "engine level " << level;
    }
}

TEST_F(Tracing, BelowTheLevelNothingIsBuilt)
{
    m_Capture.SetLevel("KESH", kService, 1);
    // Bit 3 is not a level bit: 1 | 8 still admits nothing of level 2.
    okamtrace_testing_set_level_word("KESH", kService, 1u | 8u);
    const KyLiveHandleCheck handles;
    int evaluated = 0;
    auto result = [&]
    {
        ++evaluated;
        return KY_R_INVALID_ARGUMENTS;
    };
    auto name = [&]
    {
        ++evaluated;
        return CKyString(L"name");
    };
    KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_X->Y()", result(), "KESH::T::F");
    KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::T::F", "ppOut");
    KY_TRACE(KyTrace::ServiceEngine, 3, "%1: %2", "KESH::T::F", name());
    KY_TRACE(KyTrace::ServiceEngine, 2, L"wide %1", "KESH::T::F");
    if (auto line = KyTraceAt(KyTrace::ServiceEngine, 2))
    {
        ADD_FAILURE() << "a line below the level was admitted";
    }

    EXPECT_EQ(0, evaluated) << "arguments are not evaluated below the level";
    const OKAMTRACE_COUNTERS counters = Counters();
    EXPECT_EQ(0u, counters.ParamInits);
    EXPECT_EQ(0u, counters.WideToNarrow);
    EXPECT_EQ(0u, counters.Writes);
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
    EXPECT_EQ(0u, m_Capture.Count());

    // At level 2 the failed call is admitted and evaluates result() once, while the level 3 line
    // still leaves name() alone, so the count is 1 and not 2.
    m_Capture.SetLevel("KESH", kService, 2);
    KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_X->Y()", result(), "KESH::T::F");
    KY_TRACE(KyTrace::ServiceEngine, 3, "%1: %2", "KESH::T::F", name());
    EXPECT_EQ(1, evaluated);
    EXPECT_EQ(1u, m_Capture.Count());
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}

TEST_F(Tracing, FlagLinesFollowTheFlagNotTheLevel)
{
    struct Case
    {
        uint32_t Level;
        bool Info;
        bool Initialize;
    };
    // The first two cases have level 0 and one flag each, so a line must pass with no level at
    // all. The third has the highest level and no flag, and must let neither line through.
    const Case cases[] = {{0, true, false}, {0, false, true}, {7, false, false}, {3, true, true}};
    for (const Case& c : cases)
    {
        m_Capture.Clear();
        m_Capture.SetLevel("KESH", kService, c.Level);
        m_Capture.SetFlag("KESH", kService, "INFO", c.Info);
        m_Capture.SetFlag("KESH", kService, "INITIALIZE", c.Initialize);
        KY_TRACE_SERVICE_INFO(6, "%1: Start ThreadPool of ServiceAdapter",
                              "KESH::CKESHService::StartThreadPool");
        KY_TRACE_SERVICE_INITIALIZE(5, "%1: Creating HmiRuntime object...", "KESH::CKESHService::T");
        const auto info = m_Capture.Find("%1: Start ThreadPool of ServiceAdapter");
        const auto init = m_Capture.Find("%1: Creating HmiRuntime object...");
        EXPECT_EQ(c.Info, info.has_value()) << "level " << c.Level;
        EXPECT_EQ(c.Initialize, init.has_value()) << "level " << c.Level;
        if (info)
        {
            // The recorded value combines the flag bit with the level given in the call: with INFO
            // at bit 8 it is 256 | 6 = 262. The 6 classifies the line and does not gate it.
            EXPECT_EQ((1u << KyTrace::ServiceInfoBit) | 6u, info->LevelValue);
            EXPECT_EQ("KESH::CKESHService::StartThreadPool: Start ThreadPool of ServiceAdapter", info->Text);
        }
        if (init)
        {
            EXPECT_EQ((1u << KyTrace::ServiceInitializeBit) | 5u, init->LevelValue);
        }
    }
    // A bit below 4 (a refused registration) gates nothing.
    m_Capture.Clear();
    // With all bits set, bits 0 and 3 are set as well, so what keeps the lines out is the bit
    // number and not the word.
    okamtrace_testing_set_level_word("KESH", kService, 0xFFFFFFFFu);
    KY_TRACE_FLAG(KyTrace::ServiceEngine, 0, 5, "never");
    KY_TRACE_FLAG(KyTrace::ServiceEngine, 3, 5, "never");
    EXPECT_EQ(0u, m_Capture.Count());
}

TEST_F(Tracing, StandardLinesHaveTheirExactTexts)
{
    m_Capture.SetLevel("KESH", kService, 7);
    // The code, its name and description, the file and the function arrive as one ready text in
    // the second parameter, so the format has just two placeholders.
    KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_FileTransferSource->Initialize(nullptr)",
                         KY_R_INVALID_ARGUMENTS, "KESH::CKESHService::Initialize");
    KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, "KESH::X::Get", "pUUID != nullptr",
                          "KY_R_INVALID_ARGUMENTS");
    KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::CKESHTransactionReply::Wait", "obj");
    KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, "KESH::CKESHService::StartTaskByName",
                                       "!name.IsEmpty()");
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, "KESH::CKESHTransactionReply::OnBegin");
    KY_TRACE_DETAIL(KyTrace::ServiceEngine, "KESH::CKESHService::GetProjectPath", "%1: path = %2",
                    CKyString(L"/p/\u00e4"));

    struct Expected
    {
        uint32_t Level;
        std::string Format;
        std::string Text;
        size_t Params;
    };
    const std::vector<Expected> expected = {
        {2, "Call %1 returned Error. %2",
         std::string(
             "Call m_FileTransferSource->Initialize(nullptr) returned Error. ResultCode: 0x80000004 Error: "
             "KY_R_INVALID_ARGUMENTS Description: an argument is invalid (File: ") +
             __FILE__ + ", Func: KESH::CKESHService::Initialize)",
         2},
        {2, "Precondition unsatisfied. Function: %1, Condition: %2. Will return %3",
         "Precondition unsatisfied. Function: KESH::X::Get, Condition: pUUID != nullptr. Will return "
         "KY_R_INVALID_ARGUMENTS",
         3},
        {2,
         "Precondition unsatisfied. Function: %1, Condition: nullptr != %2. Will return KY_R_INVALID_POINTER",
         "Precondition unsatisfied. Function: KESH::CKESHTransactionReply::Wait, Condition: nullptr != obj. "
         "Will "
         "return KY_R_INVALID_POINTER",
         2},
        {2, "Precondition unsatisfied. Function: %1, Condition: %2. Will return KY_R_INVALID_ARGUMENTS",
         "Precondition unsatisfied. Function: KESH::CKESHService::StartTaskByName, Condition: "
         "!name.IsEmpty(). Will "
         "return KY_R_INVALID_ARGUMENTS",
         2},
        {7, "KESH::CKESHTransactionReply::OnBegin", "KESH::CKESHTransactionReply::OnBegin", 0},
        {6, "%1: path = %2", "KESH::CKESHService::GetProjectPath: path = /p/\xc3\xa4", 2},
    };
    const auto lines = m_Capture.Lines();
    ASSERT_EQ(expected.size(), lines.size()) << m_Capture.Dump();
    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ("KESH", lines[i].Component);
        EXPECT_EQ(kService, lines[i].Subcomponent);
        EXPECT_EQ(expected[i].Level, lines[i].LevelValue) << expected[i].Format;
        EXPECT_EQ(expected[i].Format, lines[i].Format);
        EXPECT_EQ(expected[i].Text, lines[i].Text);
        EXPECT_EQ(expected[i].Params, lines[i].Params.size()) << expected[i].Format;
    }
    EXPECT_EQ(static_cast<uint32_t>(OKAMTRACE_KIND_TEXT), lines[0].Params[0].Kind);
    EXPECT_EQ(static_cast<uint32_t>(OKAMTRACE_KIND_WTEXT), lines[0].Params[1].Kind);
}

TEST_F(Tracing, ErrorFormatterText)
{
    struct Case
    {
        KYRESULT Code;
        const char* File;
        const char* Function;
        const wchar_t* Expected;
    };
    // A code without an entry keeps its number but has an empty name and description, and a null
    // file or function reads as empty, so the surrounding text stays the same in every case.
    const Case cases[] = {
        {KY_R_OUT_OF_MEMORY, "src/a.cpp", "KESH::A::B",
         L"ResultCode: 0x8000001d Error: KY_R_OUT_OF_MEMORY Description: storage exhausted (File: src/a.cpp, "
         L"Func: "
         L"KESH::A::B)"},
        {KY_R_NO_INIT, nullptr, nullptr,
         L"ResultCode: 0x80000008 Error: KY_R_NO_INIT Description: not initialised yet (File: , Func: )"},
        {KyResultDetail::Code(0x80001234u), "f\xc3\xa4.cpp", "F",
         L"ResultCode: 0x80001234 Error:  Description:  (File: f\u00e4.cpp, Func: F)"},
        // Invalid UTF-8 in the file name gives no text rather than a broken one.
        {KY_R_OK, "bad\xff", "F",
         L"ResultCode: 0x00000000 Error: KY_R_OK Description: success (File: , Func: F)"},
    };
    const KyLiveHandleCheck handles;
    for (const Case& c : cases)
    {
        const CKyErrorFormatter formatter(c.Code, c.File, c.Function);
        EXPECT_STREQ(c.Expected, formatter.c_str());
    }
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}

TEST_F(Tracing, ATenthParameterIsDropped)
{
    m_Capture.SetLevel("KESH", kService, 6);
    if (auto line = KyTraceAt(KyTrace::ServiceEngine, 6))
    {
        // The format has nine placeholders for ten values. The extra one is dropped without
        // spoiling the line, and values 1 to 9 keep their places.
        line.Format("%1 %2 %3 %4 %5 %6 %7 %8 %9");
        for (int32_t i = 1; i <= 10; ++i)
            line.AddParam(i);
        line.Write();
        line.Write(); // a second Write writes nothing
    }
    const auto lines = m_Capture.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("1 2 3 4 5 6 7 8 9", lines[0].Text);
    EXPECT_EQ(9u, lines[0].Params.size());
}

TEST_F(Tracing, ParameterKindsAndTexts)
{
    m_Capture.SetLevel("KESH", "KESHCommonLib", 6);
    const CKyUUID id{0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA}};
    CKyREF ref(nullptr);
    ref.Get()->Parts[0] = 1;
    ref.Get()->Parts[5] = 4294967295u;
    // Passed twice below, once plain and once with the :x format: 0x4032 is 16434 in decimal.
    const uint16_t vt = KY_VT_STR | KY_VT_BYREF;
    const uint64_t size = 5;
    // A result code passed as a parameter prints as a signed number: 0x8000001C becomes
    // -2147483620.
    const KYRESULT rc = KY_R_NOT_EXISTING;
    const CKyErrorFormatter error(KY_R_FAIL, nullptr, "F");
    KY_TRACE(KyTrace::CommonLibEngine, 6, L"%1|%2|%3|%4|0x%5:x|%6|%7|%8|%9", id, ref, KYREF(nullptr), vt, vt,
             size, rc, L"wide", error);

    const auto line = m_Capture.Find("%1|%2|%3|%4|0x%5:x|%6|%7|%8|%9");
    ASSERT_TRUE(line) << m_Capture.Dump();
    EXPECT_EQ("{736F2051-CE2B-49C3-86EE-7845992629EA}|1.0.0.0.0.4294967295||16434|0x4032|5|-2147483620|wide|"
              "ResultCode: 0x80000000 Error: KY_R_FAIL Description: generic failure (File: , Func: F)",
              line->Text);
    // Kinds are checked by number in parameter order: the UUID and both references share 2, the
    // two 16-bit values 4, and the wide literal and the error formatter 3.
    const uint32_t kinds[] = {2, 2, 2, 4, 4, 7, 5, 3, 3};
    ASSERT_EQ(9u, line->Params.size());
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(kinds[i], line->Params[i].Kind) << "parameter " << i + 1;
}

TEST_F(Tracing, LevelGuardRaisesAndRestores)
{
    const uint32_t info = 1u << KyTrace::ServiceInfoBit;
    struct Case
    {
        uint32_t Before;
        uint32_t After;
    };
    // Bit 3 set before the start-up is clear afterwards; flag bits stay.
    const Case cases[] = {{3, 3}, {0, 0}, {3 | 8, 3}, {info | 2, info | 2}, {info | 8 | 5, info | 5}};
    for (const Case& c : cases)
    {
        okamtrace_testing_set_level_word("KESH", kService, c.Before);
        {
            CTraceLevelGuard guard;
            // The guard replaces bits 0 to 3 with 7 and keeps the rest. For info | 8 | 5 that is
            // 256 | 13 = 269 before, 263 while it lives with 5 remembered, and 261 afterwards.
            EXPECT_EQ((c.Before & ~0xFu) | 7u, KyTrace::ServiceEngine.LevelWord());
            EXPECT_EQ(c.Before & 7u, guard.RememberedLevel());
        }
        EXPECT_EQ(c.After, KyTrace::ServiceEngine.LevelWord()) << "before " << c.Before;
    }

    // The trace library sets a flag while the guard is alive: the restore keeps it.
    okamtrace_testing_set_level_word("KESH", kService, 3);
    {
        CTraceLevelGuard guard;
        // The restore has to change just the level bits of the current word. Writing back a saved
        // copy of the whole word, 3, would lose the INFO bit set here.
        m_Capture.SetFlag("KESH", kService, "INFO");
    }
    EXPECT_EQ(info | 3u, KyTrace::ServiceEngine.LevelWord());

    okamtrace_testing_set_level_word("KESH", kService, 3);
    try
    {
        // The throw leaves the block through the guard's destructor, so a failed start does not
        // leave the level at 7.
        CTraceLevelGuard guard;
        throw std::runtime_error("start-up failed");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_EQ(3u, KyTrace::ServiceEngine.LevelWord());
}

TEST_F(Tracing, UnloadedEnginesWriteNothingAndTheGuardLeavesThemAlone)
{
    // DestroyEngines acts on the whole process, and the other tests expect the engines to exist.
    // CreateEngines below must therefore run before this test ends, so nothing above it may return
    // early.
    KyTrace::DestroyEngines();
    EXPECT_FALSE(KyTrace::ServiceEngine.IsCreated());
    EXPECT_EQ(0u, okamtrace_testing_engine_count("KESH", kService));
    EXPECT_EQ(0u, KyTrace::ServiceEngine.LevelWord());
    {
        // Raising the level here would let the failed call through, as it is level 2; neither the
        // guard's start nor its end may touch the word.
        CTraceLevelGuard guard;
        EXPECT_EQ(0u, KyTrace::ServiceEngine.LevelWord()) << "the static zero word is never written";
        KY_TRACE_SERVICE_INFO(5, "dropped");
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "x", KY_R_FAIL, "F");
    }
    EXPECT_EQ(0u, KyTrace::ServiceEngine.LevelWord());
    EXPECT_EQ(0u, Counters().Writes);

    // Settings made while unloaded reach the engines of the next load.
    m_Capture.SetLevel("KESH", kService, 2);
    KyTrace::CreateEngines();
    EXPECT_EQ(2u, KyTrace::ServiceEngine.Level());
    // This line is level 2, so the setting made before the reload admits it; a count of 1 also
    // shows that nothing from earlier in the test was captured.
    KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "F", "p");
    EXPECT_EQ(1u, m_Capture.Count());
}
} // namespace
