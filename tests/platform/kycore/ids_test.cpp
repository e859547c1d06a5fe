// UUID, REF, SREF and blob handles, and the result-code texts.
#include "kycore_test_util.h"

#include <cstring>
#include <string>

namespace
{

using IdsTest = KyCoreTest;

// Compares raw bytes, so every field takes part; this works as long as the structure has no
// padding.
bool SameUuid(const KYUUID& a, const KYUUID& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(IdsTest, UuidFromStringIsStrict)
{
    // Data4 holds the last two groups of the text in reading order: 86EE, then 7845992629EA.
    const KYUUID expected = {0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA}};
    // The accepted texts differ only in letter case. Among the refused ones, "{736F205-1CE2B-..."
    // has the right total length with a hyphen one place early, so checking the length alone would
    // not be enough to refuse it.
    struct Case
    {
        const char* Text;
        bool Ok;
    } cases[] = {
        {"{736F2051-CE2B-49C3-86EE-7845992629EA}", true},
        {"{736f2051-ce2b-49c3-86ee-7845992629ea}", true},
        {"{736f2051-CE2B-49c3-86EE-7845992629eA}", true},
        {"736F2051-CE2B-49C3-86EE-7845992629EA", false},
        {"{736F2051-CE2B-49C3-86EE-7845992629EA", false},
        {"{736F2051-CE2B-49C3-86EE-7845992629EA}x", false},
        {"{736F2051-CE2B-49C3-86EE-7845992629EA} ", false},
        {" {736F2051-CE2B-49C3-86EE-7845992629EA}", false},
        {"{736F2051-CE2B-49C3-86EE-7845992629E}", false},
        {"{736F2051-CE2B-49C3-86EE-7845992629EAA}", false},
        {"{736F205-1CE2B-49C3-86EE-7845992629EA}", false},
        {"{736F2051-CE2B-49C3-86EE-78459926G9EA}", false},
        {"{736F2051+CE2B-49C3-86EE-7845992629EA}", false},
        {"{ 36F2051-CE2B-49C3-86EE-7845992629EA}", false},
        {"{736F2051CE2B49C386EE7845992629EA}", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        KYUUID target;
        // A recognisable fill pattern makes even a partial write by a refused call visible in the
        // comparison with untouched.
        std::memset(&target, 0x5A, sizeof target);
        KYUUID untouched = target;
        const KYRESULT rc = KyUUIDFromString(c.Text, &target);
        if (c.Ok)
        {
            EXPECT_EQ(KY_R_OK, rc) << c.Text;
            EXPECT_TRUE(SameUuid(expected, target)) << c.Text;
        }
        else
        {
            EXPECT_EQ(KY_R_INVALID_ARGUMENTS, rc) << c.Text;
            EXPECT_TRUE(SameUuid(untouched, target)) << "a refused text leaves the target: " << c.Text;
        }
    }
    KYUUID target{};
    // A null pointer on either side has its own result code, different from the one for a
    // malformed text.
    EXPECT_EQ(KY_R_INVALID_POINTER, KyUUIDFromString(nullptr, &target));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyUUIDFromString("{736F2051-CE2B-49C3-86EE-7845992629EA}", nullptr));
}

TEST_F(IdsTest, CreateAndGenerateUuid)
{
    KYUUID* zero = KyCreateUUID();
    ASSERT_NE(nullptr, zero);
    EXPECT_TRUE(SameUuid(KYUUID{}, *zero));
    KYUUID* a = KyGenerateUUID();
    KYUUID* b = KyGenerateUUID();
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // Two zero ids would be equal, so this also tells generating apart from KyCreateUUID, which
    // returns all zeros.
    EXPECT_FALSE(SameUuid(*a, *b));
    EXPECT_EQ(0x4000, a->Data3 & 0xF000);
    EXPECT_EQ(0x80, a->Data4[0] & 0xC0);
    KyDestroyUUID(zero);
    KyDestroyUUID(a);
    KyDestroyUUID(b);
    // Destroying null is accepted and must not change the live count that TearDown checks.
    KyDestroyUUID(nullptr);
}

TEST_F(IdsTest, StringToRef)
{
    // Each part is a decimal number of 32 bits: 4294967295 fits and 4294967296 is one too many.
    // Leading zeros are allowed, so "007" gives 7, but signs, blanks, empty parts and a trailing
    // dot are refused.
    struct Case
    {
        const KYCHAR* Text;
        bool Ok;
        KYREFDATA Parts;
    } cases[] = {
        {L"1.2.3.4.5.6", true, {{1, 2, 3, 4, 5, 6}}},
        {L"0.0.0.0.0.0", true, {{0, 0, 0, 0, 0, 0}}},
        {L"4294967295.0.0.0.0.007", true, {{4294967295u, 0, 0, 0, 0, 7}}},
        {L"4294967296.0.0.0.0.0", false, {}},
        {L"1.2.3.4.5", false, {}},
        {L"1.2.3.4.5.6.7", false, {}},
        {L"1.2.3.4.5.6.", false, {}},
        {L"1..3.4.5.6", false, {}},
        {L"1.2.3.4.5.6 ", false, {}},
        {L" 1.2.3.4.5.6", false, {}},
        {L"-1.2.3.4.5.6", false, {}},
        {L"+1.2.3.4.5.6", false, {}},
        {L"1.2.3.4.5.x", false, {}},
        {L"", false, {}},
        {nullptr, false, {}},
    };
    for (const Case& c : cases)
    {
        // Building a std::wstring from a null pointer is undefined, so the null case gets a label
        // of its own.
        const std::wstring label = c.Text ? c.Text : L"<null>";
        // Starts as a non-null dummy, so the null expected after a refusal must have been written
        // by the call.
        KYREF ref = reinterpret_cast<KYREF>(1);
        const KYRESULT rc = KyStringToREF(c.Text, &ref);
        if (c.Ok)
        {
            ASSERT_EQ(KY_R_OK, rc) << label.size();
            ASSERT_NE(nullptr, ref);
            EXPECT_EQ(0, std::memcmp(&c.Parts, ref, sizeof(KYREFDATA))) << label.size();
            KyDestroyREF(ref);
        }
        else
        {
            // A null text falls in this branch too: it counts as a malformed argument, unlike in
            // KyUUIDFromString, which answers KY_R_INVALID_POINTER.
            EXPECT_EQ(KY_R_INVALID_ARGUMENTS, rc) << label.size();
            EXPECT_EQ(nullptr, ref) << "a refused text leaves the handle null";
        }
    }
    EXPECT_EQ(KY_R_INVALID_POINTER, KyStringToREF(L"1.2.3.4.5.6", nullptr));
}

TEST_F(IdsTest, RefCreateAndCopy)
{
    KYREF made = KyCreateREF();
    ASSERT_NE(nullptr, made);
    const KYREFDATA zeros{};
    EXPECT_EQ(0, std::memcmp(&zeros, made, sizeof(KYREFDATA)));
    // Changing the last part gives the copy something other than zeros to carry over.
    made->Parts[5] = 42;

    KYREF copy = nullptr;
    ASSERT_EQ(KY_R_OK, KyCopyREF(made, &copy));
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(made, copy);
    EXPECT_EQ(42u, copy->Parts[5]);
    made->Parts[5] = 1;
    EXPECT_EQ(42u, copy->Parts[5]) << "the copy is independent";

    // The dummy value proves that a failed copy sets its output to null.
    KYREF fromNull = reinterpret_cast<KYREF>(1);
    EXPECT_EQ(KY_R_INVALID_POINTER, KyCopyREF(nullptr, &fromNull));
    EXPECT_EQ(nullptr, fromNull);
    EXPECT_EQ(KY_R_INVALID_POINTER, KyCopyREF(made, nullptr));
    KyDestroyREF(made);
    KyDestroyREF(copy);
}

TEST_F(IdsTest, SrefKeepsItsText)
{
    // A writable array, so that the text can be changed after the SREF was made; the SREF has to
    // keep the old first letter.
    KYCHAR name[] = L"KESH_Alarm_\U0001F600";
    KYSREF sref = nullptr;
    ASSERT_EQ(KY_R_OK, KyStringToSREF(name, &sref));
    name[0] = L'X';
    EXPECT_EQ(L"KESH_Alarm_\U0001F600", TextOf(KyGetSREFString(sref)));
    KyDestroySREF(sref);

    // A null text gives a real SREF with empty text, which still has to be destroyed.
    ASSERT_EQ(KY_R_OK, KyStringToSREF(nullptr, &sref));
    EXPECT_EQ(L"", TextOf(KyGetSREFString(sref)));
    KyDestroySREF(sref);
    // Compared with nullptr directly, because TextOf turns both null and "" into an empty string
    // and would hide the difference.
    EXPECT_EQ(nullptr, KyGetSREFString(nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyStringToSREF(L"a", nullptr));
}

TEST_F(IdsTest, BlobLayoutAndCopy)
{
    // The first byte is zero, so code that treated the bytes as text would copy nothing.
    const unsigned char bytes[] = {0x00, 0xFF, 0x10};
    KYBLOB blob = KyCreateBlob(sizeof bytes, bytes);
    ASSERT_NE(nullptr, blob);
    ASSERT_EQ(3u, blob->Size);
    EXPECT_EQ(0, std::memcmp(bytes, blob->Bytes, 3));

    KYBLOB copy = KyCopyBlob(blob);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(blob->Bytes, copy->Bytes);
    EXPECT_EQ(3u, copy->Size);
    EXPECT_EQ(0, std::memcmp(bytes, copy->Bytes, 3));

    // Without source bytes the blob is zero-filled at the requested size.
    KYBLOB zeros = KyCreateBlob(4, nullptr);
    ASSERT_NE(nullptr, zeros);
    EXPECT_EQ(0, std::memcmp("\0\0\0\0", zeros->Bytes, 4));
    // Size 0 still yields a handle that must be destroyed, whereas copying a null blob yields
    // null.
    KYBLOB empty = KyCreateBlob(0, nullptr);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, empty->Size);
    EXPECT_EQ(nullptr, KyCopyBlob(nullptr));

    for (KYBLOB b : {blob, copy, zeros, empty})
        KyDestroyBlob(b);
}

TEST_F(IdsTest, ErrorTexts)
{
    struct Case
    {
        KYRESULT Code;
        const KYCHAR* Name;
    } cases[] = {
        {KY_R_OK, L"KY_R_OK"},
        {KY_R_FAIL, L"KY_R_FAIL"},
        {KY_R_NOT_SUPPORTED, L"KY_R_NOT_SUPPORTED"},
        {KY_R_INVALID_ARGUMENTS, L"KY_R_INVALID_ARGUMENTS"},
        {KY_R_ACCESS_DENIED, L"KY_R_ACCESS_DENIED"},
        {KY_R_INVALID_POINTER, L"KY_R_INVALID_POINTER"},
        {KY_R_NO_INIT, L"KY_R_NO_INIT"},
        {KY_R_NO_INTERFACE, L"KY_R_NO_INTERFACE"},
        {KY_R_INVALID_OBJECT_STATE, L"KY_R_INVALID_OBJECT_STATE"},
        {KY_R_UNEXPECTED, L"KY_R_UNEXPECTED"},
        {KY_R_INCONSISTENT_CONFIGURATION, L"KY_R_INCONSISTENT_CONFIGURATION"},
        {KY_R_NOT_IMPLEMENTED, L"KY_R_NOT_IMPLEMENTED"},
        {KY_R_EMPTY_VALUE, L"KY_R_EMPTY_VALUE"},
        {KY_R_NOT_EXISTING, L"KY_R_NOT_EXISTING"},
        {KY_R_OUT_OF_MEMORY, L"KY_R_OUT_OF_MEMORY"},
        {KY_R_CLASS_NOT_AVAILABLE, L"KY_R_CLASS_NOT_AVAILABLE"},
    };
    for (const Case& c : cases)
    {
        // Both calls hand out new text handles that the caller has to destroy.
        KYSTR name = nullptr, description = nullptr;
        ASSERT_EQ(KY_R_OK, KyErrorInfoGetText(c.Code, &name)) << c.Code;
        ASSERT_EQ(KY_R_OK, KyErrorInfoGetDescription(c.Code, &description)) << c.Code;
        EXPECT_EQ(std::wstring(c.Name), TextOf(name));
        // The wording of a description is left open here and only has to be non-empty; the exact
        // text is checked for one code below.
        EXPECT_GT(KyStringLen(description), 0u) << c.Code;
        KyDestroyString(name);
        KyDestroyString(description);
    }
    KYSTR description = nullptr;
    ASSERT_EQ(KY_R_OK, KyErrorInfoGetDescription(KY_R_OUT_OF_MEMORY, &description));
    EXPECT_EQ(L"storage exhausted", TextOf(description));
    KyDestroyString(description);

    // The value 1 is not negative, yet it is refused like the others: a code must be known to have
    // a text.
    for (KYRESULT unknown : {KYRESULT{1}, KYRESULT{-1}, static_cast<KYRESULT>(0x80000002u)})
    {
        // Reset before each call, so that each of the two functions has to write the null itself.
        KYSTR text = reinterpret_cast<KYSTR>(1);
        EXPECT_LT(KyErrorInfoGetText(unknown, &text), 0);
        EXPECT_EQ(nullptr, text);
        text = reinterpret_cast<KYSTR>(1);
        EXPECT_LT(KyErrorInfoGetDescription(unknown, &text), 0);
        EXPECT_EQ(nullptr, text);
    }
    EXPECT_EQ(KY_R_INVALID_POINTER, KyErrorInfoGetText(KY_R_FAIL, nullptr));
}

} // namespace
