/*
 * Pins down how CKyString owns its text by looking at the characters and at the block behind them.
 * A string can have no block (Data() is null), a block with a null handle, or a block with a text.
 * The reading calls treat the first two as empty text, while the ownership tests tell them apart.
 * Copy construction shares a counted block, whereas assignment and changes build a new one.
 * Formatting is tested through Format and through its retry helper.
 */
#include "framework/kystring.h"
#include "framework/kyvariant.h"

#include "kycore/kyresult.h"
#include "support/countingfake.h"
#include "support/handletracking.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace
{
using KyStringTest = KyTest::CHandleTrackingTest;

TEST_F(KyStringTest, AbsentTextAndNullHandleBothReadEmpty)
{
    CKyString noBlock;
    CKyString nullHandle;
    EXPECT_EQ(nullHandle.GetHandle(), nullptr);
    ASSERT_NE(nullHandle.Data(), nullptr) << "GetHandle leaves an empty block";
    EXPECT_EQ(nullHandle.Data()->Handle(), nullptr);
    EXPECT_EQ(noBlock.Data(), nullptr);

    for (const CKyString* s : {&noBlock, &nullHandle})
    {
        EXPECT_STREQ(s->c_str(), L"");
        EXPECT_TRUE(s->IsEmpty());
        EXPECT_EQ(s->ToUtf8(), "");
    }
    EXPECT_FALSE(noBlock < nullHandle);
    EXPECT_FALSE(nullHandle < noBlock);
    EXPECT_TRUE(noBlock == nullHandle);

    // The casts choose the constructor, since a bare nullptr would fit several pointer types
    // equally well. None of the three makes a block.
    EXPECT_EQ(CKyString(static_cast<KYSTR>(nullptr)).Data(), nullptr);
    EXPECT_EQ(CKyString(static_cast<const KYCHAR*>(nullptr)).Data(), nullptr);
    EXPECT_EQ(CKyString(static_cast<const char*>(nullptr)).Data(), nullptr);
    EXPECT_TRUE(CKyString(L"").IsEmpty());
    EXPECT_FALSE(CKyString(L"x").IsEmpty());
}

TEST_F(KyStringTest, ConstructionCopiesTheSource)
{
    KYSTR handle = KyCreateString(L"handle text");
    CKyString fromHandle(handle);
    EXPECT_NE(fromHandle.c_str(), handle) << "the caller keeps its handle";
    KyDestroyString(handle);
    EXPECT_STREQ(fromHandle.c_str(), L"handle text");

    EXPECT_STREQ(CKyString(L"wide").c_str(), L"wide");
    // The view ends after 7 characters, inside the literal and without a terminator there, so the
    // constructor has to go by the length.
    EXPECT_STREQ(CKyString(std::wstring_view(L"partial text", 7)).c_str(), L"partial");
    EXPECT_STREQ(CKyString(std::wstring_view()).c_str(), L"");
}

TEST_F(KyStringTest, Utf8ConstructionTakesOnlyValidText)
{
    // The literal is split after \x9F because a hex escape takes in all hex digits that follow,
    // and the e of the next piece is one.
    EXPECT_STREQ(CKyString("Gr\xC3\xBC\xC3\x9F"
                           "e \xE2\x82\xAC")
                     .c_str(),
                 L"Gr\u00FC\u00DFe \u20AC");
    // In turn: a byte that UTF-8 does not use, a lead byte without its continuation, an overlong
    // form of the slash, and an encoded surrogate.
    for (const char* invalid : {"\xFF", "ab\xC3", "\xC0\xAF", "\xED\xA0\x80"})
    {
        CKyString s(invalid);
        EXPECT_EQ(s.Data(), nullptr) << "invalid UTF-8 gives no block";
        EXPECT_STREQ(s.c_str(), L"");
    }
}

TEST_F(KyStringTest, CopiesShareTheBlockAssignmentsCopyTheText)
{
    CKyString original(L"shared");
    CKyString copy(original);
    EXPECT_EQ(copy.Data(), original.Data());
    EXPECT_EQ(original.Data()->Count(), 2u);

    CKyString assigned;
    assigned = original;
    EXPECT_NE(assigned.Data(), original.Data()) << "assignment gives an independent copy";
    EXPECT_NE(assigned.c_str(), original.c_str());
    EXPECT_TRUE(assigned == original);
    // Still original and copy: an assignment that shared the block would make this 3.
    EXPECT_EQ(original.Data()->Count(), 2u);

    // Assigning a string without text gives an empty text of its own.
    const CKyString none;
    assigned = none;
    ASSERT_NE(assigned.Data(), nullptr);
    EXPECT_NE(assigned.Data()->Handle(), nullptr);
    EXPECT_TRUE(assigned.IsEmpty());

    // Assigning a null pointer drops the block instead of giving an empty text. copy thereby gives
    // up its share, so the count of original falls from 2 to 1.
    copy = static_cast<KYSTR>(nullptr);
    EXPECT_EQ(copy.Data(), nullptr);
    copy = static_cast<const KYCHAR*>(nullptr);
    EXPECT_EQ(copy.Data(), nullptr);
    EXPECT_EQ(original.Data()->Count(), 1u);

    CKyString moved(std::move(original));
    EXPECT_STREQ(moved.c_str(), L"shared");
    EXPECT_EQ(moved.Data()->Count(), 1u);
}

// The new block must exist before the old one is released, or these read the
// freed text (AddressSanitizer reports it, handle tracking aborts).
TEST_F(KyStringTest, AssignmentFromItselfOrItsOwnHandle)
{
    CKyString s(L"self");
    CKyString& alias = s;
    s = alias;
    EXPECT_STREQ(s.c_str(), L"self");
    s = s.GetHandle();
    EXPECT_STREQ(s.c_str(), L"self");
    s = s.c_str();
    EXPECT_STREQ(s.c_str(), L"self");
    s = std::move(alias);
    EXPECT_STREQ(s.c_str(), L"self");
    // AppendText gets a pointer into its own string: 4 characters become 8, and appending the
    // string to itself through alias makes 16. The length added is the one from before the change.
    s.AppendText(s.c_str());
    EXPECT_STREQ(s.c_str(), L"selfself");
    s.Append(alias);
    EXPECT_STREQ(s.c_str(), L"selfselfselfself");
}

TEST_F(KyStringTest, AssignmentFromVariant)
{
    KyTest::CCountingFake object;
    struct Case
    {
        const char* name;
        CKyVariant value;
        const KYCHAR* expected; // null: no block
    };
    // A variant can say that it holds text and still carry a null handle; the string then has no
    // block.
    KYVARIANT nullText;
    KyVariantInit(&nullText);
    nullText.vt = KY_VT_STR;
    nullText.strVal = nullptr;
    std::vector<Case> cases;
    cases.push_back({"empty", CKyVariant(), nullptr});
    cases.push_back({"text", CKyVariant(L"text"), L"text"});
    cases.push_back({"empty text", CKyVariant(L""), L""});
    cases.push_back({"null text", CKyVariant(), nullptr});
    cases.back().value.Attach(nullText);
    cases.push_back({"uint32", CKyVariant::FromUInt32(4000000000u), L"4000000000"});
    cases.push_back({"int32", CKyVariant::FromInt32(-17), L"-17"});
    cases.push_back({"bool", CKyVariant::FromBool(true), L"1"});
    cases.push_back({"uuid",
                     CKyVariant::FromUUID(CKyUUID(0x736F2051, 0xCE2B, 0x49C3,
                                                  {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA})),
                     L"{736F2051-CE2B-49C3-86EE-7845992629EA}"});
    cases.push_back({"no text for an interface", CKyVariant::FromUnknown(&object), nullptr});

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CKyString constructed(c.value);
        // Starting from a text makes the null cases show that the old block goes away, not just
        // that no new one is made.
        CKyString assigned(L"previous");
        assigned = c.value;
        for (const CKyString* s : {&constructed, &assigned})
        {
            if (c.expected == nullptr)
                EXPECT_EQ(s->Data(), nullptr);
            else
                EXPECT_STREQ(s->c_str(), c.expected);
        }
    }
    cases.clear();
    EXPECT_EQ(object.References(), 0u) << "the interface variant's reference is released";
}

TEST_F(KyStringTest, AllocKYSTRHandsOutANewCopy)
{
    CKyString s(L"owned");
    KYSTR copy = s.AllocKYSTR();
    EXPECT_NE(copy, s.c_str());
    EXPECT_STREQ(copy, L"owned");
    KyDestroyString(copy);

    // The temporary string dies at the end of this statement while the handle stays valid. Without
    // a block the result is still a handle to an empty text, not null.
    KYSTR empty = CKyString().AllocKYSTR();
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, L"");
    KyDestroyString(empty);
}

TEST_F(KyStringTest, Append)
{
    CKyString s;
    s.Append(CKyString());
    ASSERT_NE(s.Data(), nullptr) << "a string without a block gets an empty one";
    EXPECT_EQ(s.Data()->Handle(), nullptr);

    s.Append(CKyString(L"ab"));
    EXPECT_STREQ(s.c_str(), L"ab");
    const CKyStringData* before = s.Data();
    s.Append(CKyString());
    EXPECT_EQ(s.Data(), before) << "an other string without a block changes nothing";

    s.AppendText(L"cd");
    s.AppendText(nullptr);
    s.AppendText(L"");
    EXPECT_STREQ(s.c_str(), L"abcd");

    CKyString shared(s);
    s.AppendText(L"e");
    EXPECT_STREQ(shared.c_str(), L"abcd") << "a change builds a new block";
    EXPECT_STREQ(s.c_str(), L"abcde");
}

TEST_F(KyStringTest, FormatWritesTheText)
{
    CKyString s(L"old");
    s.Format(L"%ls=%d 0x%08x %ls", L"code", -3, 0x8000001Du, CKyString().c_str());
    EXPECT_STREQ(s.c_str(), L"code=-3 0x8000001d ");

    s.Format(nullptr);
    EXPECT_EQ(s.Data(), nullptr);
}

TEST_F(KyStringTest, FormatGrowsTheBufferUntilTheTextFits)
{
    // One character below, at and above each capacity a try allows.
    for (size_t length :
         {size_t{2047}, size_t{2048}, size_t{3000}, size_t{6143}, size_t{6144}, size_t{30000}})
    {
        // A capacity includes the terminator, so 2047 characters fit the first try of 2048, and
        // 2048 characters need the second of 6144. In the same way 6143 still fits the second,
        // 6144 needs the third of 24576, and 30000 the fourth of 122880.
        const std::wstring expected(length, L'x');
        CKyString s;
        s.Format(L"%ls", expected.c_str());
        EXPECT_EQ(s.Length(), length);
        EXPECT_TRUE(s.View() == expected);
    }
}

TEST_F(KyStringTest, FormatCutsATextThatNeverFits)
{
    // The tries multiply 1024 by 2, then by 3, and so on up to 7, which gives 5160960 for the
    // sixth. No bigger buffer is tried after that.
    constexpr uint32_t sixthCapacity = 1024u * 2 * 3 * 4 * 5 * 6 * 7;
    CKyString s;
    // The width pads x on the left to 5160960 characters, one too many once the terminator is
    // counted. What is kept is 5160959 spaces, without the x.
    s.Format(L"%*ls", static_cast<int>(sixthCapacity), L"x");
    ASSERT_EQ(s.Length(), sixthCapacity - 1);
    EXPECT_EQ(s.c_str()[0], L' ');
    EXPECT_EQ(s.c_str()[sixthCapacity - 2], L' ') << "the cut drops the last character";

    s.Format(L"%*ls", static_cast<int>(sixthCapacity - 1), L"x");
    EXPECT_EQ(s.Length(), sixthCapacity - 1);
    EXPECT_EQ(s.c_str()[sixthCapacity - 2], L'x') << "a text of capacity - 1 still fits";
}

TEST_F(KyStringTest, FormatTryCapacities)
{
    std::vector<size_t> capacities;
    size_t capacity = 0;
    const std::wstring text(3000, L'y');
    // The helper calls the formatter with a growing buffer, taking a negative result as a request
    // for more room, and reports the final capacity through its second argument. 3000 characters
    // fail at 2048 and fit at 6144.
    auto fits = KyInternal::KyFormatWithRetries(
        [&](KYCHAR* buffer, size_t size)
        {
            capacities.push_back(size);
            return std::swprintf(buffer, size, L"%ls", text.c_str());
        },
        capacity);
    ASSERT_TRUE(fits);
    EXPECT_EQ(capacity, 6144u);
    EXPECT_EQ(capacities, (std::vector<size_t>{2048, 6144}));

    // A formatter that never fits and never writes: six tries, and what is kept
    // is only memory that was initialised.
    capacities.clear();
    auto never = KyInternal::KyFormatWithRetries(
        [&](KYCHAR*, size_t size)
        {
            capacities.push_back(size);
            return -1;
        },
        capacity);
    ASSERT_TRUE(never);
    EXPECT_EQ(capacities, (std::vector<size_t>{2048, 6144, 24576, 122880, 737280, 5160960}));
    EXPECT_EQ(never[0], L'\0');
}

TEST_F(KyStringTest, FormatEncodingErrorStopsWithNoText)
{
    std::vector<size_t> capacities;
    size_t capacity = 0;
    auto result = KyInternal::KyFormatWithRetries(
        [&](KYCHAR* buffer, size_t size)
        {
            capacities.push_back(size);
            // The formatter leaves a partial text behind and sets errno, which tells an encoding
            // error from a buffer that is too small, as both return -1. The partial text must not
            // reach the caller.
            buffer[0] = L'p';
            errno = EILSEQ;
            return -1;
        },
        capacity);
    EXPECT_FALSE(result);
    EXPECT_EQ(capacities.size(), 1u) << "no bigger buffer cures an encoding error";

    // The same through the real formatter: a narrow argument that is not text
    // in the current locale.
    CKyString s(L"previous");
    s.Format(L"%s", "\xFF\xFE");
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_STREQ(s.c_str(), L"");
}

TEST_F(KyStringTest, ToUtf8)
{
    EXPECT_EQ(CKyString(L"Gr\u00FC\u00DFe \u20AC \U0001F600").ToUtf8(), "Gr\xC3\xBC\xC3\x9F"
                                                                        "e \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(CKyString().ToUtf8(), "");
    const KYCHAR surrogate[] = {L'a', static_cast<KYCHAR>(0xD800), L'\0'};
    EXPECT_EQ(CKyString(surrogate).ToUtf8(), "") << "a text the core library refuses gives the empty string";
}

TEST_F(KyStringTest, MapOrderAndEquality)
{
    struct Case
    {
        const KYCHAR* less;
        const KYCHAR* greater;
    };
    // The order goes by character value, not by language: B (0x42) comes before a (0x61), and z
    // (0x7A) before U+00E4. A prefix is less than the longer text.
    const Case cases[] = {{L"", L"a"}, {L"a", L"b"}, {L"B", L"a"}, {L"a", L"ab"}, {L"z", L"\u00E4"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "\"" << c.less << "\" < \"" << c.greater << "\"");
        EXPECT_TRUE(CKyString(c.less) < CKyString(c.greater));
        EXPECT_FALSE(CKyString(c.greater) < CKyString(c.less));
        EXPECT_FALSE(CKyString(c.less) == CKyString(c.greater));
    }

    std::map<CKyString, int> map;
    map[CKyString(L"b")] = 2;
    map[CKyString(L"a")] = 1;
    // The key without text is inserted with 0; the empty text then finds the same entry and
    // overwrites it with 5.
    map[CKyString()] = 0;
    map[CKyString(L"")] = 5;
    ASSERT_EQ(map.size(), 3u) << "no text and the empty text are one key";
    EXPECT_EQ(map.begin()->second, 5);
    EXPECT_EQ(map.rbegin()->second, 2);

    EXPECT_TRUE(CKyString(L"abc") == L"abc");
    EXPECT_TRUE(CKyString() == nullptr);
    // The two strings have separate blocks, so the hash has to come from the text and not from an
    // address.
    EXPECT_EQ(std::hash<CKyString>{}(CKyString(L"abc")), std::hash<CKyString>{}(CKyString(L"abc")));
}
} // namespace
