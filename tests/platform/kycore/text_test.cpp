// Text handles: creation, length, append, order and the UTF-8 conversions.
#include "kycore_test_util.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using TextTest = KyCoreTest;

// Converts in two calls: the first has no buffer and only asks for the size, the second fills a
// buffer of that size. A failure returns "<fail>", which no test expects, so it appears as a
// mismatch in the caller.
std::string Utf8Of(const KYCHAR* str, KYRESULT* rc = nullptr)
{
    // Without a buffer the incoming size does not matter: all ones work here, and zero works in
    // Utf8BufferIsBoundedBySize.
    uint32_t size = 0xFFFFFFFFu;
    KYRESULT r = KyCreateUTF8fromKYSTR(str, 0xFFFFFFFFu, nullptr, &size);
    if (rc)
        *rc = r;
    if (r < 0)
        return "<fail>";
    // Filled with 'x', so the zero expected in the last byte can only come from the conversion.
    std::vector<char> buf(size, 'x');
    r = KyCreateUTF8fromKYSTR(str, 0xFFFFFFFFu, buf.data(), &size);
    if (rc)
        *rc = r;
    if (r < 0)
        return "<fail>";
    // The size includes the terminator and must be the same in both calls.
    EXPECT_EQ(buf.size(), size);
    EXPECT_EQ('\0', buf.back());
    return std::string(buf.data());
}

TEST_F(TextTest, CreateCopiesAndReadsNullAsEmpty)
{
    KYCHAR source[] = L"abc";
    KyUniqueStr made(KyCreateString(source));
    // Editing the source after the call shows that the handle has characters of its own.
    source[0] = L'X';
    EXPECT_EQ(L"abc", TextOf(made.get()));

    KyUniqueStr fromNull(KyCreateString(nullptr));
    // A null source still gives a handle, not null, so it has to be destroyed like any other.
    ASSERT_NE(nullptr, fromNull);
    EXPECT_EQ(L"", TextOf(fromNull.get()));

    // A plain wide text, not a handle, is accepted as the source of a copy.
    static const KYCHAR kStatic[] = L"";
    KyUniqueStr copy(KyCopyString(kStatic));
    ASSERT_NE(nullptr, copy);
    // Even an empty text is copied to a new address and not shared with its source.
    EXPECT_NE(static_cast<const KYCHAR*>(kStatic), copy.get());
    EXPECT_EQ(0u, KyStringLen(copy.get()));
    EXPECT_EQ(0u, KyStringLen(nullptr));
    EXPECT_EQ(3u, KyStringLen(made.get()));
}

TEST_F(TextTest, CreateStringLen)
{
    // Len is an upper limit in wide characters, and 0xFFFFFFFF means up to the terminator. In the
    // last row the emoji counts as one character, so length 2 keeps "a" and the emoji; this needs
    // a wchar_t of 32 bits.
    struct Case
    {
        const KYCHAR* Text;
        uint32_t Len;
        std::wstring Expected;
    } cases[] = {
        {L"abcdef", 3, L"abc"},
        {L"abcdef", 0, L""},
        {L"abc", 0xFFFFFFFFu, L"abc"},
        {L"abc", 10, L"abc"}, // stops at the terminator, reads nothing past it
        {L"a\U0001F600b", 2, L"a\U0001F600"},
    };
    for (const Case& c : cases)
    {
        KyUniqueStr s(KyCreateStringLen(c.Text, c.Len));
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(c.Expected, TextOf(s.get())) << "len " << c.Len;
    }

    // Without text: room for len characters and the terminator, reading "".
    KyUniqueStr room(KyCreateStringLen(nullptr, 5));
    ASSERT_NE(nullptr, room);
    EXPECT_EQ(L"", TextOf(room.get()));
    // Six characters are the five digits plus the terminator, which fills the room exactly.
    std::wmemcpy(room.get(), L"12345", 6);
    EXPECT_EQ(L"12345", TextOf(room.get()));
}

TEST_F(TextTest, AppendStrings)
{
    KyUniqueStr both(KyAppendStrings(L"Grü", L"\U0001F600"));
    EXPECT_EQ(L"Grü\U0001F600", TextOf(both.get()));
    KyUniqueStr firstNull(KyAppendStrings(nullptr, L"x"));
    EXPECT_EQ(L"x", TextOf(firstNull.get()));
    KyUniqueStr bothNull(KyAppendStrings(nullptr, nullptr));
    // Two null inputs still produce an owned empty text.
    ASSERT_NE(nullptr, bothNull);
    EXPECT_EQ(L"", TextOf(bothNull.get()));
}

TEST_F(TextTest, Utf8RoundTrips)
{
    struct Case
    {
        // One literal is split before "e" because a hex escape takes every hex digit that follows
        // it: "\x9Fe" would be read as a single escape.
        const char* Utf8;
        // As an example, C3 BC decodes to (0x03 << 6) | 0x3C = 0xFC, the letter ü.
        std::wstring Wide;
    } cases[] = {
        {"", L""},
        {"Report 1", L"Report 1"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         L"Grüße"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
        {"\xF0\x9F\x98\x80 ok", L"\U0001F600 ok"},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", L"\uFFFF\U0010FFFF"},               // the top of each range
        {"\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", L"\u0080\u0800\U00010000"}, // the bottom
    };
    for (const Case& c : cases)
    {
        KYSTR raw = reinterpret_cast<KYSTR>(1);
        ASSERT_EQ(KY_R_OK, KyCreateKYSTRfromUTF8(c.Utf8, 0xFFFFFFFFu, &raw)) << c.Utf8;
        // The holder takes the handle only after the ASSERT has passed; otherwise it could try to
        // destroy the dummy value 1.
        KyUniqueStr wide(raw);
        EXPECT_EQ(c.Wide, TextOf(wide.get())) << c.Utf8;
        EXPECT_EQ(std::string(c.Utf8), Utf8Of(wide.get())) << c.Utf8;
    }
}

TEST_F(TextTest, InvalidUtf8IsRefused)
{
    // Overlong forms spell a small code in too many bytes: C0 AF would decode to 0x2F, which fits
    // in one byte. ED A0 80 would give the surrogate 0xD800, and F4 90 80 80 would give 0x110000,
    // one past the last code point.
    struct Case
    {
        const char* Name;
        std::string Bytes;
    } cases[] = {
        {"lone continuation", "a\x80"},
        {"bad continuation", "\xC3\x28"},
        {"overlong two bytes", "\xC0\xAF"},
        {"overlong three bytes", "\xE0\x80\xAF"},
        {"overlong four bytes", "\xF0\x80\x80\xAF"},
        {"truncated at the end", "ok\xE6\x97"},
        {"truncated before ascii", "\xE6\x97z"},
        {"high surrogate", "\xED\xA0\x80"},
        {"low surrogate", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"byte FF", "\xFF"},
    };
    for (const Case& c : cases)
    {
        KYSTR out = reinterpret_cast<KYSTR>(1);
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, KyCreateKYSTRfromUTF8(c.Bytes.c_str(), 0xFFFFFFFFu, &out))
            << c.Name;
        EXPECT_EQ(nullptr, out) << c.Name;
    }

    // An explicit length that cuts a sequence is a truncated sequence.
    KYSTR out = nullptr;
    // The length counts bytes, so 1 ends between the two bytes of ü. In the next call 4 bytes
    // cover "ab" and the whole ü, and leave out the z.
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, KyCreateKYSTRfromUTF8("\xC3\xBC", 1, &out));
    ASSERT_EQ(KY_R_OK, KyCreateKYSTRfromUTF8("ab\xC3\xBCz", 4, &out));
    KyUniqueStr prefix(out);
    EXPECT_EQ(L"abü", TextOf(prefix.get()));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyCreateKYSTRfromUTF8("a", 0xFFFFFFFFu, nullptr));
}

TEST_F(TextTest, WideTextThatIsNoUnicodeIsRefused)
{
    // Two surrogates, the first value above the Unicode range, and all bits set. The values only
    // survive in a wchar_t of 32 bits.
    const std::wstring cases[] = {
        std::wstring(1, static_cast<wchar_t>(0xD800)),
        std::wstring(L"a") + static_cast<wchar_t>(0xDFFF),
        std::wstring(1, static_cast<wchar_t>(0x110000)),
        std::wstring(1, static_cast<wchar_t>(-1)),
    };
    for (const std::wstring& text : cases)
    {
        uint32_t size = 0xFFFFFFFFu;
        // The size query already checks the text, so a caller learns of the refusal before
        // allocating anything.
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, KyCreateUTF8fromKYSTR(text.c_str(), 0xFFFFFFFFu, nullptr, &size))
            << static_cast<uint32_t>(text.back());
    }
}

TEST_F(TextTest, Utf8BufferIsBoundedBySize)
{
    uint32_t size = 0;
    ASSERT_EQ(KY_R_OK, KyCreateUTF8fromKYSTR(L"ü", 0xFFFFFFFFu, nullptr, &size));
    EXPECT_EQ(3u, size);

    char buf[4] = {'x', 'x', 'x', 'x'};
    // Two bytes would hold ü itself but not its terminator, so the call must refuse instead of
    // returning an unterminated text.
    size = 2;
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, KyCreateUTF8fromKYSTR(L"ü", 0xFFFFFFFFu, buf, &size));
    EXPECT_EQ(0, std::memcmp(buf, "xxxx", 4)) << "a refused call writes nothing";

    // On entry size is the capacity, on return the bytes used with the terminator: 2 + 1 = 3.
    size = 3;
    ASSERT_EQ(KY_R_OK, KyCreateUTF8fromKYSTR(L"ü", 0xFFFFFFFFu, buf, &size));
    EXPECT_STREQ("\xC3\xBC", buf);
    EXPECT_EQ(3u, size);

    // A null text is "", so it needs the terminator alone.
    EXPECT_EQ("", Utf8Of(nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyCreateUTF8fromKYSTR(L"a", 0xFFFFFFFFu, nullptr, nullptr));
}

TEST_F(TextTest, CreateFromWchar)
{
    KYSTR out = nullptr;
    ASSERT_EQ(KY_R_OK, KyCreateKYSTRfromWCHAR(L"abcdef", 0xFFFFFFFFu, &out));
    KyUniqueStr whole(out);
    EXPECT_EQ(L"abcdef", TextOf(whole.get()));
    // The variable can be reused because whole already owns the first handle.
    ASSERT_EQ(KY_R_OK, KyCreateKYSTRfromWCHAR(L"abcdef", 2, &out));
    KyUniqueStr part(out);
    EXPECT_EQ(L"ab", TextOf(part.get()));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyCreateKYSTRfromWCHAR(L"a", 1, nullptr));
}

// Reduces a comparison result to -1, 0 or 1, since the tests rely on its sign and not its size: 5
// gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int Sign(int32_t v)
{
    return (v > 0) - (v < 0);
}

TEST_F(TextTest, CompareIsAStrictOrderByCodePoint)
{
    // Null and "" are equal. In the last row UTF-16 order would give the opposite answer, because
    // the emoji starts with the unit 0xD83D, which is below 0xFF5E.
    struct Case
    {
        const KYCHAR* A;
        const KYCHAR* B;
        int Expected;
    } cases[] = {
        {nullptr, nullptr, 0},
        {nullptr, L"", 0},
        {L"", nullptr, 0},
        {nullptr, L"a", -1},
        {L"abc", L"abc", 0},
        {L"ab", L"abc", -1},
        {L"B", L"a", -1}, // case-sensitive: 'B' is below 'a'
        {L"a", L"A", 1},
        {L"\u00E9", L"z", 1},
        // By code point: a character above the BMP sorts after every BMP one.
        {L"\uFF5E", L"\U0001F600", -1},
    };
    for (const Case& c : cases)
    {
        // An unwritten 7 has sign 1. The two directions need opposite signs or zero, so at least
        // one of the checks would fail.
        int32_t forward = 7, backward = 7;
        ASSERT_EQ(KY_R_OK, KyCompareString(c.A, c.B, &forward));
        ASSERT_EQ(KY_R_OK, KyCompareString(c.B, c.A, &backward));
        EXPECT_EQ(c.Expected, Sign(forward)) << TextOf(c.A).size() << " vs " << TextOf(c.B).size();
        EXPECT_EQ(-c.Expected, Sign(backward));
    }
    EXPECT_EQ(KY_R_INVALID_POINTER, KyCompareString(L"a", L"b", nullptr));
}

} // namespace
