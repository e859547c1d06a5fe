/*
 * Hands one OnFileTransferReply hand-made system error and result arrays, then checks what it kept
 * and what it traced. The main test walks a table: each row picks a shape for both arrays, builds
 * the fakes on the stack, calls OnGetFile once and reads the outcome back through Wait,
 * GetGlobalError and GetTargetId. The fakes count reads and references, so a row also shows which
 * arrays were touched and that each reference was given back. The fixture adds a handle balance
 * check around each test and captures the trace lines.
 */
#include "service/keshcommonlib/onfiletransferreply.h"

#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include "framework/kyvariant.h"
#include "support/countingfake.h"
#include "support/tracecapture.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using KESH::OnFileTransferReply;

// One transfer result with fixed ids. Only the target id can be made to fail, through
// targetResult.
class CFakeResult : public KyTest::TCountingFake<PI::IFileTransferResult>
{
public:
    CFakeResult(const KYCHAR* source, const KYCHAR* target, KYRESULT targetResult = KY_R_OK)
        : TCountingFake({PI::IID_IFileTransferResult}), m_Source(source), m_Target(target),
          m_TargetResult(targetResult)
    {
    }
    KYRESULT GetSourceId(KYSTR* sourceId) override
    {
        ++Reads;
        *sourceId = KyCreateString(m_Source);
        return KY_R_OK;
    }
    KYRESULT GetTargetId(KYSTR* targetId) override
    {
        ++Reads;
        // KYRESULT failures are negative. A refused read is still counted, but *targetId stays
        // unwritten.
        if (m_TargetResult < 0)
            return m_TargetResult;
        *targetId = KyCreateString(m_Target);
        return KY_R_OK;
    }

    int Reads = 0;

private:
    const KYCHAR* m_Source;
    const KYCHAR* m_Target;
    KYRESULT m_TargetResult;
};

class CFakeResults : public KyTest::TCountingFake<PI::IFileTransferResultArray>
{
public:
    CFakeResults() : TCountingFake({PI::IID_IFileTransferResultArray}) {}
    KYRESULT Count(uint32_t* count) override
    {
        ++Reads;
        if (CountResult < 0)
            return CountResult;
        *count = static_cast<uint32_t>(Elements.size());
        return KY_R_OK;
    }
    // Hands out a reference of the caller's own, so a reader that forgets to release it shows up
    // in the element's reference count.
    KYRESULT ElementAt(uint32_t index, PI::IFileTransferResult** element) override
    {
        ++Reads;
        // Tested before the range, so a set ElementResult applies to whichever index is asked for.
        if (ElementResult < 0)
            return ElementResult;
        if (index >= Elements.size())
            return KY_R_INVALID_ARGUMENTS;
        *element = Elements[index];
        // A null element is answered with KY_R_OK and a null pointer, so a reader can't rely on
        // the result code alone.
        if (*element != nullptr)
            (*element)->AddRef();
        return KY_R_OK;
    }

    // Borrowed pointers: the array neither adds nor drops references for them, so the elements
    // have to outlive it.
    std::vector<PI::IFileTransferResult*> Elements;
    KYRESULT CountResult = KY_R_OK;
    KYRESULT ElementResult = KY_R_OK;
    int Reads = 0;
};

class CFakeErrors : public KyTest::TCountingFake<IKyArrayVariant>
{
public:
    CFakeErrors() : TCountingFake({IID_IKyArrayVariant}) {}
    KYRESULT Count(uint32_t* count) override
    {
        ++Reads;
        if (CountResult < 0)
            return CountResult;
        *count = static_cast<uint32_t>(Values.size());
        return KY_R_OK;
    }
    KYRESULT ElementAt(uint32_t index, KYVARIANT* value) override
    {
        ++Reads;
        // An index past the end fails with KY_R_FAIL here, while CFakeResults answers
        // KY_R_INVALID_ARGUMENTS.
        if (index >= Values.size())
            return KY_R_FAIL;
        return KyVariantCopy(value, Values[index].Ptr());
    }
    // Neither implemented nor counted in Reads: values can be had through ElementAt only.
    KYRESULT ElementPtrAt(uint32_t, KYVARIANT**) override { return KY_R_NOT_IMPLEMENTED; }

    std::vector<CKyVariant> Values;
    KYRESULT CountResult = KY_R_OK;
    int Reads = 0;
};

enum class EErrors
{
    Missing,
    Empty,
    ZeroAndText,
    Negative,
    ByReference,
    CountFails
};

enum class EResults
{
    Missing,
    Empty,
    Two,
    CountFails,
    ElementFails,
    NullElement,
    TargetRefused
};

struct Case
{
    const char* name;
    // Passed to OnGetFile and expected back unchanged from GetGlobalError.
    KYRESULT globalError;
    EErrors errors;
    EResults results;
    // An empty text means that the reply ends up without a target id.
    const KYCHAR* expectedTarget;
    // One prefix per traced line, in order. The number of lines must match too, so an empty list
    // demands silence.
    std::vector<std::string> expectedLinePrefixes;
    // True if at least one of the two arrays was read; false demands that neither was, even the
    // one that was present.
    bool arraysRead;
};

class OnFileTransferReplyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KyTestSetHandleTracking(true);
        // The expected lines have level 2. Listening up to 7 also catches more verbose lines that
        // a row doesn't expect.
        m_Trace.SetLevel("KESH", "KESHCommonLib", 7);
    }
    void TearDown() override
    {
        // The balance is taken while tracking is still on; switching it off comes last.
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
        KyTestSetHandleTracking(false);
    }

    // The string from GetTargetId belongs to the caller and is destroyed here. A null string
    // becomes "<null>", so it can't pass for an empty target.
    static std::wstring TargetOf(OnFileTransferReply* reply)
    {
        KYSTR target = nullptr;
        EXPECT_EQ(reply->GetTargetId(&target), KY_R_OK);
        std::wstring text = target != nullptr ? std::wstring(target) : L"<null>";
        KyDestroyString(target);
        return text;
    }

    KyLiveHandleCheck m_Handles;
    TraceCapture m_Trace;
};

TEST_F(OnFileTransferReplyTest, RecordsTheOutcomeOfEveryKindOfAnswer)
{
    // The rows append the variant's type number in decimal: 50 for the text, 16392 for
    // KY_VT_UINT32 combined with KY_VT_BYREF.
    const std::string unexpected = "KESH::OnFileTransferReply::OnGetFile: Unexpected data type for "
                                   "systemerror. We expect the type to be "
                                   "KY_VT_UINT32 but it was ";
    // A missing array or a failed global error stops the reply before it reads anything. Bad
    // system errors are at most traced and the target is still taken, while trouble with the
    // results leaves the target empty without a trace line.
    const Case cases[] = {
        {"results missing", KY_R_OK, EErrors::ZeroAndText, EResults::Missing, L"", {}, false},
        {"system errors missing", KY_R_ACCESS_DENIED, EErrors::Missing, EResults::Two, L"", {}, false},
        {"failed transfer",
         KY_R_INVALID_ARGUMENTS,
         EErrors::ZeroAndText,
         EResults::Two,
         L"",
         {"Callback failed with globalError. ErrCode: 0x80000004"},
         false},
        {"zero and a text as system errors",
         KY_R_OK,
         EErrors::ZeroAndText,
         EResults::Two,
         L"Reports\\Templates\\first.xlsx",
         {unexpected + "50"},
         true},
        {"failure code as system error",
         KY_R_OK,
         EErrors::Negative,
         EResults::Two,
         L"Reports\\Templates\\first.xlsx",
         {"systemerror: ResultCode: 0x80000005 Error: "},
         true},
        {"system error held by reference",
         KY_R_OK,
         EErrors::ByReference,
         EResults::Two,
         L"Reports\\Templates\\first.xlsx",
         {unexpected + "16392"},
         true},
        {"system errors without count",
         KY_R_OK,
         EErrors::CountFails,
         EResults::Two,
         L"Reports\\Templates\\first.xlsx",
         {},
         true},
        {"no results", KY_R_OK, EErrors::Empty, EResults::Empty, L"", {}, true},
        {"results without count", KY_R_OK, EErrors::Empty, EResults::CountFails, L"", {}, true},
        {"first result refused", KY_R_OK, EErrors::Empty, EResults::ElementFails, L"", {}, true},
        {"first result null", KY_R_OK, EErrors::Empty, EResults::NullElement, L"", {}, true},
        {"target id refused", KY_R_OK, EErrors::Empty, EResults::TargetRefused, L"", {}, true},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Trace.Clear();
        // Lives outside the switch because the by-reference variant points at it until OnGetFile
        // has run. It holds a failure code, yet the row expects the complaint about the type, so
        // the reference must not be followed.
        uint32_t referenced = 0x80000001u;
        CFakeErrors errors;
        switch (c.errors)
        {
        case EErrors::ZeroAndText:
            errors.Values.push_back(CKyVariant::FromUInt32(0));
            errors.Values.emplace_back(L"text");
            break;
        case EErrors::Negative:
            // With the top bit set, 0x80000005 is negative once it is read as a KYRESULT, which
            // makes it a failure.
            errors.Values.push_back(CKyVariant::FromUInt32(0x80000005u));
            break;
        case EErrors::ByReference:
        {
            KYVARIANT byReference{};
            byReference.vt = KY_VT_UINT32 | KY_VT_BYREF;
            byReference.byref = &referenced;
            errors.Values.emplace_back(byReference);
            break;
        }
        case EErrors::CountFails:
            // A failure code is stored although the count fails. Reading it anyway would trace a
            // line, and this row allows none.
            errors.Values.push_back(CKyVariant::FromUInt32(0x80000005u));
            errors.CountResult = KY_R_FAIL;
            break;
        case EErrors::Missing:
        case EErrors::Empty:
            break;
        }

        CFakeResult first(L"C:\\Templates\\first.xlsx", L"Reports\\Templates\\first.xlsx",
                          c.results == EResults::TargetRefused ? KY_R_NOT_EXISTING : KY_R_OK);
        CFakeResult second(L"C:\\Templates\\second.xlsx", L"Reports\\Templates\\second.xlsx");
        CFakeResults results;
        // Rows with a failing count or element still hold two elements, so their empty target
        // can't be explained by an empty array.
        if (c.results != EResults::Empty && c.results != EResults::Missing)
            results.Elements = {c.results == EResults::NullElement ? nullptr : &first, &second};
        if (c.results == EResults::CountFails)
            results.CountResult = KY_R_FAIL;
        if (c.results == EResults::ElementFails)
            results.ElementResult = KY_R_EMPTY_VALUE;

        {
            // The inner scope ends the reply's life before the reference counts of the fakes are
            // checked below.
            CKyCompPtr<OnFileTransferReply> reply(new OnFileTransferReply());
            EXPECT_EQ(reply->OnGetFile(c.globalError, c.errors == EErrors::Missing ? nullptr : &errors,
                                       c.results == EResults::Missing ? nullptr : &results),
                      KY_R_OK);
            // A timeout of 0 only polls. It is enough because OnGetFile has already returned on
            // this same thread.
            EXPECT_EQ(reply->Wait(0), KY_R_OK) << "the event is set on every path";
            EXPECT_EQ(reply->GetGlobalError(), c.globalError);
            EXPECT_EQ(TargetOf(reply), c.expectedTarget);
        }

        const auto lines = m_Trace.Lines("KESH", "KESHCommonLib");
        ASSERT_EQ(lines.size(), c.expectedLinePrefixes.size()) << m_Trace.Dump();
        for (size_t i = 0; i < lines.size(); ++i)
        {
            // rfind with position 0 can match at the start only, so this is a starts-with test.
            EXPECT_EQ(lines[i].Text.rfind(c.expectedLinePrefixes[i], 0), 0u) << lines[i].Text;
            EXPECT_EQ(lines[i].Level(), 2u);
        }
        EXPECT_EQ(errors.Reads > 0 || results.Reads > 0, c.arraysRead);
        EXPECT_EQ(second.Reads, 0) << "only the first result is read";
        for (const CFakeResult* fake : {&first, &second})
        {
            EXPECT_EQ(fake->References(), 0u);
            EXPECT_EQ(fake->OverReleases(), 0u);
        }
        EXPECT_EQ(errors.References() + results.References(), 0u);
    }
}

// The result array is empty, so the failing system error is what gets traced. Find takes the
// unrendered format, whereas Text holds the line with its parameters filled in.
TEST_F(OnFileTransferReplyTest, SystemErrorLineDescribesTheCodeForThisSource)
{
    CFakeErrors errors;
    errors.Values.push_back(CKyVariant::FromUInt32(0x8000001Du));
    CFakeResults results;
    CKyCompPtr<OnFileTransferReply> reply(new OnFileTransferReply());
    ASSERT_EQ(reply->OnGetFile(KY_R_OK, &errors, &results), KY_R_OK);
    const auto line = m_Trace.Find("systemerror: %1");
    ASSERT_TRUE(line) << m_Trace.Dump();
    EXPECT_NE(line->Text.find("ResultCode: 0x8000001d"), std::string::npos) << line->Text;
    EXPECT_NE(line->Text.find("(File: onfiletransferreply, Func: KESH::OnFileTransferReply::OnGetFile)"),
              std::string::npos)
        << line->Text;
}

// GetGlobalError is KY_R_OK before an answer as well, so it can't tell success from no answer yet.
// The negative result of Wait does.
TEST_F(OnFileTransferReplyTest, BeforeAnyAnswerTheTargetIsEmptyAndTheWaitTimesOut)
{
    CKyCompPtr<OnFileTransferReply> reply(new OnFileTransferReply());
    EXPECT_EQ(TargetOf(reply), L"");
    EXPECT_EQ(reply->GetGlobalError(), KY_R_OK);
    EXPECT_LT(reply->Wait(0), 0);
}

TEST_F(OnFileTransferReplyTest, GetTargetIdWithoutOutPointerIsRefused)
{
    CKyCompPtr<OnFileTransferReply> reply(new OnFileTransferReply());
    EXPECT_EQ(reply->GetTargetId(nullptr), KY_R_INVALID_ARGUMENTS);
    EXPECT_TRUE(
        m_Trace.Contains("Precondition unsatisfied. Function: KESH::OnFileTransferReply::GetTargetId, "
                         "Condition: nullptr != pTargetFilename. Will return KY_R_INVALID_ARGUMENTS"))
        << m_Trace.Dump();
}

TEST_F(OnFileTransferReplyTest, AnswersOnlyItsOwnInterface)
{
    CKyCompPtr<OnFileTransferReply> reply(new OnFileTransferReply());
    void* out = nullptr;
    ASSERT_EQ(reply->QueryInterface(PI::IID_IFileTransferReply, &out), KY_R_OK);
    EXPECT_EQ(out, static_cast<PI::IFileTransferReply*>(reply.Get()));
    // A successful query adds a reference, which has to be given back through the returned
    // pointer.
    static_cast<PI::IFileTransferReply*>(out)->Release();
    // The variable still holds the pointer from the first query, so the null check after this
    // proves that a failed query clears it.
    EXPECT_EQ(reply->QueryInterface(PI::IID_IFileTransferResult, &out), KY_R_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
}
} // namespace
