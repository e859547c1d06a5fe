// Attribute writing: the type adjustment table (loose client forms changed to
// the attribute's type, everything else left alone), and writes through a
// transaction of the object framework stand-in, validated on the way.
#include "valuesfixture.h"

#include <functional>

namespace ValuesTest
{
namespace
{
// Conversion through CKyString puts numbers and texts on one footing: a KY_VT_UINT32 of 42 gives
// "42", an empty value gives "". The view belongs to a temporary string, so it is copied into a
// std::wstring before the temporary goes.
std::wstring TextOf(const CKyVariant& value)
{
    return std::wstring(CKyString(value.Get()).View());
}

// One row of the adjustment table. Type and Text hold for refused rows too, where they state that
// the value was left as it came: "abc" for code 16 fails and is still KY_VT_STR with the text
// "abc".
struct CAdjustCase
{
    const char* Name;
    uint32_t AttributeType;
    std::function<CKyVariant()> Value;
    KYRESULT Expected;
    uint16_t Type;         // the value's type afterwards
    const wchar_t* Text;   // the value's text afterwards
    // Takes two forms. A text beginning with "Precondition" is compared as it stands; another is
    // the failed expression, which CallFailed completes with the Expected code. Null demands that
    // no failure line was traced.
    const char* ErrorLine; // the failure line's beginning, or null
};

class AttributeWritingTest : public CValuesTest
{
};

TEST_F(AttributeWritingTest, AdjustmentChangesTheLooseFormsOnly)
{
    const CKyUUID id = Id(42);
    const std::string idText = id.ToString().ToUtf8();
    // 0x80000000 is 2147483648, one more than a signed 32-bit number holds, so it is refused and
    // stays unsigned. Text of zeros and text that cannot be parsed end at the same null check, for
    // UUID and REF alike, while a null UUID that already has the type passes because nothing is
    // converted. The blob states its length, 2, since its second byte is zero and would otherwise
    // end the text. Code 12 keeps a number: a mismatch of type by itself is no error here.
    const std::vector<CAdjustCase> cases = {
        {"digits for unsigned", 16, [] { return Str(L"42"); }, 0, KY_VT_UINT32, L"42", nullptr},
        {"boolean for unsigned", 16, [] { return CKyVariant::FromBool(true); }, 0, KY_VT_UINT32, L"1",
         nullptr},
        {"signed for unsigned", 16, [] { return CKyVariant::FromInt32(7); }, 0, KY_VT_UINT32, L"7", nullptr},
        {"unsigned stays", 16, [] { return U32(9); }, 0, KY_VT_UINT32, L"9", nullptr},
        {"letters for unsigned", 16, [] { return Str(L"abc"); }, KY_R_INVALID_ARGUMENTS, KY_VT_STR, L"abc",
         "value.ChangeType(KY_VT_UINT32)"},
        {"negative for unsigned", 16, [] { return Str(L"-1"); }, KY_R_INVALID_ARGUMENTS, KY_VT_STR, L"-1",
         "value.ChangeType(KY_VT_UINT32)"},
        {"digits for signed", 10, [] { return Str(L"-5"); }, 0, KY_VT_INT32, L"-5", nullptr},
        {"unsigned for signed", 10, [] { return U32(5); }, 0, KY_VT_INT32, L"5", nullptr},
        {"too big for signed", 10, [] { return U32(0x80000000u); }, KY_R_INVALID_ARGUMENTS, KY_VT_UINT32,
         L"2147483648", "value.ChangeType(KY_VT_INT32)"},
        {"UUID text", 18, [&] { return Str(id.ToString().c_str()); }, 0, KY_VT_UUID, nullptr, nullptr},
        {"null UUID text", 18, [] { return Str(L"{00000000-0000-0000-0000-000000000000}"); },
         KY_R_INVALID_ARGUMENTS, KY_VT_STR, L"{00000000-0000-0000-0000-000000000000}",
         "Precondition unsatisfied. Function: KESH::CKESHService::AdjustAttributeType, Condition: "
         "!uuid.IsNull(). "
         "Will return KY_R_INVALID_ARGUMENTS"},
        {"text that is no UUID", 18, [] { return Str(L"weekly"); }, KY_R_INVALID_ARGUMENTS, KY_VT_STR,
         L"weekly",
         "Precondition unsatisfied. Function: KESH::CKESHService::AdjustAttributeType, Condition: "
         "!uuid.IsNull()"},
        {"null UUID value passes", 18, [] { return Uuid(CKyUUID()); }, 0, KY_VT_UUID, nullptr, nullptr},
        {"REF text", 22, [] { return Str(L"1.0.0.0.0.2"); }, 0, KY_VT_REF, L"1.0.0.0.0.2", nullptr},
        {"REF text of zeros", 22, [] { return Str(L"0.0.0.0.0.0"); }, KY_R_INVALID_ARGUMENTS, KY_VT_STR,
         L"0.0.0.0.0.0",
         "Precondition unsatisfied. Function: KESH::CKESHService::AdjustAttributeType, Condition: "
         "!id.IsNull(). "
         "Will return KY_R_INVALID_ARGUMENTS"},
        {"text that is no REF", 22, [] { return Str(L"1.2.3"); }, KY_R_INVALID_ARGUMENTS, KY_VT_STR, L"1.2.3",
         "Precondition unsatisfied. Function: KESH::CKESHService::AdjustAttributeType, Condition: "
         "!id.IsNull()"},
        {"REF stays", 22, [] { return Ref(L"3.3.3.3.3.3"); }, 0, KY_VT_REF, L"3.3.3.3.3.3", nullptr},
        {"number for REF is not adjusted", 22, [] { return U32(3); }, 0, KY_VT_UINT32, L"3", nullptr},
        {"blob for content is not uploaded", 19, [] { return Blob(std::string_view("x\0", 2)); }, 0,
         KY_VT_BLOB, L"x", nullptr},
        {"text for date and time is not converted", 5, [] { return Str(L"2024-01-01T00:00:00Z"); }, 0,
         KY_VT_STR, L"2024-01-01T00:00:00Z", nullptr},
        {"text for text", 12, [] { return U32(12); }, 0, KY_VT_UINT32, L"12", nullptr},
        {"time span", 13, [] { return Str(L"10"); }, 0, KY_VT_STR, L"10", nullptr},
        {"file size", 17, [] { return U32(10); }, 0, KY_VT_UINT32, L"10", nullptr},
        {"multi-language text", 20, [] { return Unknown(Map({})); }, 0, KY_VT_UNKNOWN, nullptr, nullptr},
        {"boolean", 21, [] { return U32(1); }, 0, KY_VT_UINT32, L"1", nullptr},
        {"any value", 23, [] { return Str(L"on"); }, 0, KY_VT_STR, L"on", nullptr},
        {"set of numbers", 80, [] { return Str(L"1,2"); }, 0, KY_VT_STR, L"1,2", nullptr},
        {"empty stays empty", 16, [] { return CKyVariant(); }, 0, KY_VT_EMPTY, L"", nullptr},
        {"empty content is not uploaded", 19, [] { return CKyVariant(); }, 0, KY_VT_EMPTY, L"", nullptr},
    };
    for (const CAdjustCase& c : cases)
    {
        Trace().Clear();
        CKyVariant value = c.Value();
        // Taken before the call because the adjustment changes the value in place and the trace
        // names the incoming type: "42" is traced as KY_VT_STR although it ends as KY_VT_UINT32.
        const uint16_t before = value.Type();
        EXPECT_EQ(c.Expected, Access::AdjustAttributeType(Service(), value, c.AttributeType)) << c.Name;
        EXPECT_EQ(c.Type, value.Type()) << c.Name;
        if (c.Text != nullptr)
        {
            EXPECT_EQ(std::wstring(c.Text), TextOf(value)) << c.Name;
        }
        // The detail line comes for every call, empty values included.
        char detail[128];
        // The two blanks before %u belong to the traced text. With codes of at most two digits the
        // line stays near 100 characters, inside the 128 of the buffer; a longer one would be cut
        // by snprintf and compared in its cut form.
        std::snprintf(
            detail, sizeof detail,
            "KESH::CKESHService::AdjustAttributeType: trying to adjust attribute for: attribute type:  %u "
            "vt = 0x%x",
            c.AttributeType, before);
        EXPECT_TRUE(Trace().Contains(detail)) << c.Name << "\n" << Trace().Dump();
        // The detail line must not be among these, as successful rows expect an empty list
        // although that line was traced.
        const std::vector<std::string> errors = LinesUpTo(2);
        if (c.ErrorLine == nullptr)
        {
            EXPECT_TRUE(errors.empty()) << c.Name << "\n" << Trace().Dump();
        }
        else
        {
            // ASSERT, not EXPECT, because errors[0] below needs an element. A failure here ends
            // the test with the remaining rows not run.
            ASSERT_EQ(1u, errors.size()) << c.Name << "\n" << Trace().Dump();
            const std::string expected = std::string(c.ErrorLine).starts_with("Precondition")
                                             ? std::string(c.ErrorLine)
                                             : CallFailed(c.ErrorLine, c.Expected);
            EXPECT_TRUE(errors[0].starts_with(expected)) << c.Name << "\n" << errors[0];
        }
    }
    // The table checks just the type of a converted UUID, so its contents are compared here. The
    // type is asserted first because uuidVal is a pointer that may be followed in a UUID value
    // alone.
    CKyVariant uuid = Str(id.ToString().c_str());
    ASSERT_EQ(0, Access::AdjustAttributeType(Service(), uuid, 18));
    ASSERT_EQ(KY_VT_UUID, uuid.Type());
    EXPECT_EQ(id, CKyUUID(*uuid.Get().uuidVal));
}

// Gives its tests a new task and a new file inside one open transaction. Nothing is committed:
// writes are read back through the same transaction objects and dropped at the end.
class AttributeWritingStoreTest : public CValuesTest
{
protected:
    void SetUp() override
    {
        CValuesTest::SetUp();
        StartStore();
        m_Transaction = Begin();
        m_Task = Create(m_Transaction, L"ReportTask", kTaskId);
        m_File = Create(m_Transaction, L"ReportFile", kFileId);
    }
    // Rolls back while the store still runs; the check covers a set-up that stopped before there
    // was a transaction. The pointers are cleared by hand because members are destroyed after
    // TearDown, which would release host objects later than the base class's clean-up.
    void TearDown() override
    {
        if (m_Transaction)
        {
            EXPECT_EQ(0, Rollback(m_Transaction));
        }
        m_Task = nullptr;
        m_File = nullptr;
        m_Transaction = nullptr;
        CValuesTest::TearDown();
    }

    const CKyUUID kTaskId = Id(20);
    const CKyUUID kFileId = Id(21);
    CKyCompPtr<PI::ITransaction> m_Transaction;
    CKyCompPtr<PI::ITransactionObject> m_Task;
    CKyCompPtr<PI::ITransactionObject> m_File;
};

TEST_F(AttributeWritingStoreTest, AValueIsAdjustedValidatedAndWritten)
{
    // FileType of a task (code 16) given as digits is stored as the number.
    ASSERT_EQ(0, Access::SetAttribute(Service(), m_Task, 69, Str(L"2")));
    CKyVariant stored = Read(m_Task.Get(), 69);
    EXPECT_EQ(KY_VT_UINT32, stored.Type());
    EXPECT_EQ(2u, stored.Get().ulVal);

    // The adjusted value is what validation judges: a file's FileType "0" is a
    // number out of range, refused, and nothing is written.
    Trace().Clear();
    // A valid 2 is written first, so that the 2 found after the refusal proves that the 0 did not
    // get through.
    ASSERT_EQ(0, Access::SetAttribute(Service(), m_File, 67, U32(2)));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, Access::SetAttribute(Service(), m_File, 67, Str(L"0")));
    EXPECT_EQ(2u, Read(m_File.Get(), 67).Get().ulVal);
    EXPECT_TRUE(Trace().ContainsPart(
        CallFailed("AttributeValidation(objectType, attributeId, value)", KY_R_INVALID_ARGUMENTS)))
        << Trace().Dump();
    EXPECT_TRUE(
        Trace().Contains("KESH::CKESHService::AttributeValidationReportFile: The report file type is not "
                         "known. File type was 0 "));

    // An empty value is neither adjusted nor validated: it is written as it is.
    ASSERT_EQ(0, Access::SetAttribute(Service(), m_File, 67, CKyVariant()));
    EXPECT_EQ(KY_VT_EMPTY, Read(m_File.Get(), 67).Type());

    // A failed adjustment is traced twice: by the adjustment and here.
    Trace().Clear();
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, Access::SetAttribute(Service(), m_Task, 69, Str(L"two")));
    EXPECT_TRUE(Trace().ContainsPart(CallFailed("value.ChangeType(KY_VT_UINT32)", KY_R_INVALID_ARGUMENTS)));
    EXPECT_TRUE(Trace().ContainsPart(
        CallFailed("AdjustAttributeType(value, attributeType)", KY_R_INVALID_ARGUMENTS)));
    // This is still the 2 written from digits at the start of the test; the check depends on that
    // step.
    EXPECT_EQ(2u, Read(m_Task.Get(), 69).Get().ulVal);
}

// What the host is given is the value as the caller gave it, or as adjusted,
// and the caller's value is left as it was: texts, numbers, values held by
// reference (read when written), nested values and a nesting past the core
// library's bound, each written and read back; a value refused leaves the
// stored one as it was.
TEST_F(AttributeWritingStoreTest, TheWrittenValueIsTheGivenOneAndTheCallersStaysAsItWas)
{
    // Static, so the lambdas below can use both variables without capturing them, and the
    // addresses given to ByRef stay valid for the whole table.
    static uint32_t referenced = 0;
    static KYSTR referencedText = nullptr;
    // Wraps the number 6 in 40 levels. The count has to stay above the bound on nesting, otherwise
    // the deep row for attribute 69 would store 6 instead of being refused.
    auto deep = []
    {
        CKyVariant value = U32(6);
        for (int level = 0; level < 40; ++level)
            value = Nested(value);
        return value;
    };
    // Numbers arrive as KY_VT_UINT32 whether given directly, by reference or nested, but text for
    // attribute 67 is refused when held by reference or nested. The rows write to one task, so
    // their order decides what a refused row must leave.
    const struct
    {
        const char* Name;
        uint32_t AttributeId;
        std::function<CKyVariant()> Value;
        KYRESULT Result;
        // For a refused row this and Text are 0 and null and are not looked at: such a row is
        // compared with the value stored before, which also keeps the null out of the std::wstring
        // constructor.
        uint16_t Written;
        const wchar_t* Text;
    } cases[] = {
        {"text", 67, [] { return Str(L"{Name}_{Date}"); }, 0, KY_VT_STR, L"{Name}_{Date}"},
        {"number", 69, [] { return U32(3); }, 0, KY_VT_UINT32, L"3"},
        {"digits adjusted", 69, [] { return Str(L"2"); }, 0, KY_VT_UINT32, L"2"},
        {"number by reference", 69, [] { return ByRef(KY_VT_UINT32, &referenced); }, 0, KY_VT_UINT32, L"4"},
        {"text by reference", 67, [] { return ByRef(KY_VT_STR, &referencedText); }, KY_R_INVALID_ARGUMENTS, 0,
         nullptr},
        {"nested number", 69, [] { return Nested(U32(5)); }, 0, KY_VT_UINT32, L"5"},
        {"nested text", 67, [] { return Nested(Str(L"inner")); }, KY_R_INVALID_ARGUMENTS, 0, nullptr},
        {"nesting past the bound for text", 67, deep, KY_R_INVALID_ARGUMENTS, 0, nullptr},
        {"nesting past the bound for a number", 69, deep, KY_R_INVALID_ARGUMENTS, 0, nullptr},
        {"empty", 67, [] { return CKyVariant(); }, 0, KY_VT_EMPTY, L""},
    };
    for (const auto& c : cases)
    {
        referenced = 4;
        referencedText = KyCreateString(L"by reference");
        const CKyVariant given = c.Value();
        const CKyVariant before(given);
        // What a refused write must leave. For "text by reference" that is "{Name}_{Date}" from
        // the first row; for the deep number it is the 5 of "nested number".
        const CKyVariant was = Read(m_Task.Get(), c.AttributeId);
        EXPECT_EQ(c.Result, Access::SetAttribute(Service(), m_Task, c.AttributeId, given)) << c.Name;
        EXPECT_EQ(before.Type(), given.Type()) << c.Name;
        EXPECT_EQ(TextOf(before), TextOf(given)) << c.Name;
        // With the variable now 9, a stored 4 shows that the number was copied at the write and no
        // reference was kept.
        referenced = 9; // read when written, not later
        const CKyVariant stored = Read(m_Task.Get(), c.AttributeId);
        EXPECT_EQ(c.Result == 0 ? c.Written : was.Type(), stored.Type()) << c.Name;
        EXPECT_EQ(c.Result == 0 ? std::wstring(c.Text) : TextOf(was), TextOf(stored)) << c.Name;
        KyDestroyString(referencedText);
    }
}

// Relations and their uuid attributes have no type code; an id the type does
// not know has no attribute information.
TEST_F(AttributeWritingStoreTest, WhatIsNoStoredAttributeIsRefusedBeforeAnythingIsWritten)
{
    EXPECT_EQ(KY_R_NOT_SUPPORTED, Access::SetAttribute(Service(), m_Task, 64, Uuid(Id(5))));
    EXPECT_TRUE(
        Trace().ContainsPart(CallFailed("attributeInfo->GetType(&attributeType)", KY_R_NOT_SUPPORTED)));
    Trace().Clear();
    EXPECT_EQ(KY_R_NOT_EXISTING, Access::SetAttribute(Service(), m_Task, 500, U32(1)));
    EXPECT_TRUE(Trace().ContainsPart(
        CallFailed("objectType->GetAttribute(attributeId, &attributeInfo)", KY_R_NOT_EXISTING)));
}

TEST_F(AttributeWritingStoreTest, HostFailuresAreTracedAndAnswered)
{
    struct CFailure
    {
        HostSupport::CPluginControl& Control;
        const char* Call;
        const char* Line;
    };
    // The steps feed one another: the object gives its type, the type the attribute information,
    // and that the type code. Line repeats an expression of the service, so renaming a variable
    // there changes the expected text.
    const std::vector<CFailure> failures = {
        {Testing::Control(), "ITransactionObject::GetObjectType", "object->GetObjectType(&objectType)"},
        {HostRuntime::TypeFactory::Control(), "IObjectType::GetAttribute",
         "objectType->GetAttribute(attributeId, &attributeInfo)"},
        {HostRuntime::TypeFactory::Control(), "IAttributeInfo::GetType",
         "attributeInfo->GetType(&attributeType)"},
        {Testing::Control(), "ITransactionObject::GetAttributeAccess",
         "object->GetAttributeAccess(&ptrAttributeAccess)"},
        {Testing::Control(), "IAttributeAccess::SetAttribute",
         "ptrAttributeAccess->SetAttribute(attributeId, value)"},
    };
    for (const CFailure& failure : failures)
    {
        Trace().Clear();
        failure.Control.Failures().FailCall(failure.Call, KY_R_ACCESS_DENIED);
        EXPECT_EQ(KY_R_ACCESS_DENIED, Access::SetAttribute(Service(), m_Task, 68, CKyVariant::FromBool(true)))
            << failure.Call;
        failure.Control.Failures().Reset();
        EXPECT_TRUE(Trace().ContainsPart(CallFailed(failure.Line, KY_R_ACCESS_DENIED)))
            << failure.Call << "\n"
            << Trace().Dump();
        // Attribute 68 is not written earlier in this test, so empty proves that the row did not
        // store the value. It also gives the next row the same start.
        EXPECT_EQ(KY_VT_EMPTY, Read(m_Task.Get(), 68).Type()) << failure.Call;
    }
}
} // namespace
} // namespace ValuesTest
