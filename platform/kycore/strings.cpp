// Text handles and their UTF-8 conversions.
#include "kycore_internal.h"

#include "kycore/kyresult.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

namespace
{

// Creates, compares, joins and frees text handles and converts them to and from UTF-8. Every new
// handle comes from KyCore::AllocString, which reserves the terminator and reports the pointer to
// NoteCreated, and it ends in KyDestroyString. Input text that is null is mostly read as empty.
// Conversions run through a temporary standard string, so invalid input is found before a handle
// or the caller's buffer is touched. The constant here, passed as a length, means that the text
// runs to its terminator.
constexpr uint32_t kUpToTerminator = 0xFFFFFFFFu;

const KYCHAR kEmptyText[] = L"";

const KYCHAR* OrEmpty(const KYCHAR* text)
{
    return text ? text : kEmptyText;
}

// Length of text, reading at most max characters.
size_t BoundedLength(const KYCHAR* text, uint32_t max)
{
    if (max == kUpToTerminator)
        return std::wcslen(text);
    // Stops at the terminator or at max, whichever comes first, so the text needs no terminator
    // when max characters are readable.
    return ::wcsnlen(text, max);
}

bool IsScalarValue(uint32_t cp)
{
    // Surrogates, 0xD800 to 0xDFFF, are reserved for UTF-16 pairs and have no valid UTF-8 form.
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

} // namespace

namespace KyCore
{

KYSTR AllocString(size_t length) noexcept
{
    // Keeps (length + 1) * sizeof(KYCHAR) from wrapping to a small allocation.
    if (length >= (SIZE_MAX / sizeof(KYCHAR)) - 1)
        return nullptr;
    auto* str = static_cast<KYSTR>(std::malloc((length + 1) * sizeof(KYCHAR)));
    if (!str)
        return nullptr;
    // Only the first and last characters are set, so the result reads as empty text until the
    // caller fills it. The characters between are uninitialised.
    str[0] = L'\0';
    str[length] = L'\0';
    NoteCreated(KY_HANDLE_STRING, str);
    return str;
}

KYSTR MakeString(const KYCHAR* text, size_t length) noexcept
{
    KYSTR str = AllocString(length);
    // The terminator is already in place at str[length], so only the characters are copied, and
    // text need not be terminated.
    if (str && length)
        std::wmemcpy(str, text, length);
    return str;
}

// Takes one sequence per turn: the lead byte fixes the payload bits and the number of following
// bytes, each of which adds six bits. E2 82 AC gives 2, then 0x82, then 0x20AC. On failure, out
// keeps what was decoded before the bad sequence.
bool DecodeUtf8(const char* utf8, size_t length, std::wstring& out)
{
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    size_t i = 0;
    while (i < length && p[i] != 0)
    {
        const unsigned char lead = p[i];
        uint32_t cp;
        size_t extra;
        // Second-byte bounds rule out overlong forms, surrogates and code
        // points above U+10FFFF for the leads where they can occur.
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead < 0x80)
        {
            out.push_back(static_cast<KYCHAR>(lead));
            ++i;
            continue;
        }
        else if (lead >= 0xC2 && lead <= 0xDF)
        {
            cp = lead & 0x1F;
            extra = 1;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            cp = lead & 0x0F;
            extra = 2;
            // E0 80 80 would be an overlong form of a value below 0x800, and ED A0 80 would be the
            // surrogate U+D800.
            if (lead == 0xE0)
                lo = 0xA0;
            else if (lead == 0xED)
                hi = 0x9F;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            cp = lead & 0x07;
            extra = 3;
            // F0 80 80 80 would encode a value below 0x10000, and F4 90 80 80 would be U+110000.
            if (lead == 0xF0)
                lo = 0x90;
            else if (lead == 0xF4)
                hi = 0x8F;
        }
        else
            return false;
        // The lead and all its following bytes must fit in what remains: with two bytes left, a
        // lead that needs two more is refused before anything past the end is read.
        if (length - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k)
        {
            const unsigned char c = p[i + k];
            // The narrowed bounds apply to the second byte only. A zero byte inside a sequence
            // fails here, so it counts as an error and not as the end of the text.
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        out.push_back(static_cast<KYCHAR>(cp));
        i += extra + 1;
    }
    return true;
}

// Takes each character as one whole code point and writes one to four bytes: 0x20AC becomes E2 82
// AC. On failure, out keeps the bytes of the characters before the bad one.
bool EncodeUtf8(const KYCHAR* text, size_t length, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < length && text[i] != L'\0'; ++i)
    {
        const auto cp = static_cast<uint32_t>(text[i]);
        if (!IsScalarValue(cp))
            return false;
        if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
        else if (cp < 0x800)
        {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

} // namespace KyCore

KYCORE_API KYSTR KyCreateString(const KYCHAR* text)
{
    const KYCHAR* src = OrEmpty(text);
    return KyCore::MakeString(src, std::wcslen(src));
}

KYCORE_API KYSTR KyCreateStringLen(const KYCHAR* text, uint32_t len)
{
    // Null text asks for a buffer of len characters to be filled by the caller, not for empty
    // text; only the terminator length makes it empty.
    if (!text)
        return KyCore::AllocString(len == kUpToTerminator ? 0 : len);
    return KyCore::MakeString(text, BoundedLength(text, len));
}

KYCORE_API KYSTR KyCopyString(const KYCHAR* str)
{
    return KyCreateString(str);
}

KYCORE_API void KyDestroyString(KYSTR str)
{
    if (!str)
        return;
    // Must come before free: once freed, the address could be handed out and noted as a new handle
    // while this one is still listed.
    KyCore::NoteDestroyed(KY_HANDLE_STRING, str, "KyDestroyString");
    std::free(str);
}

KYCORE_API uint32_t KyStringLen(const KYCHAR* str)
{
    if (!str)
        return 0;
    return static_cast<uint32_t>(std::wcslen(str));
}

KYCORE_API KYRESULT KyCompareString(const KYCHAR* a, const KYCHAR* b, int32_t* comparison)
{
    if (!comparison)
        return KY_R_INVALID_POINTER;
    const KYCHAR* x = OrEmpty(a);
    const KYCHAR* y = OrEmpty(b);
    // By code point as unsigned values, so the order does not depend on the
    // signedness of wchar_t.
    for (;; ++x, ++y)
    {
        const auto cx = static_cast<uint32_t>(*x);
        const auto cy = static_cast<uint32_t>(*y);
        // Text that ends first has 0 here and so sorts before any longer text it begins: "ab"
        // against "abc" gives -1. The loop therefore never runs past the shorter terminator.
        if (cx != cy)
        {
            *comparison = cx < cy ? -1 : 1;
            return KY_R_OK;
        }
        if (cx == 0)
        {
            *comparison = 0;
            return KY_R_OK;
        }
    }
}

KYCORE_API KYSTR KyAppendStrings(const KYCHAR* first, const KYCHAR* second)
{
    const KYCHAR* a = OrEmpty(first);
    const KYCHAR* b = OrEmpty(second);
    const size_t la = std::wcslen(a);
    const size_t lb = std::wcslen(b);
    KYSTR str = KyCore::AllocString(la + lb);
    if (!str)
        return nullptr;
    // Neither copy brings a terminator; AllocString has set the one at la + lb. The result is a
    // new block, so both inputs may be the same text.
    std::wmemcpy(str, a, la);
    std::wmemcpy(str + la, b, lb);
    return str;
}

KYCORE_API KYRESULT KyCreateKYSTRfromUTF8(const char* utf8, uint32_t len, KYSTR* out)
{
    if (!out)
        return KY_R_INVALID_POINTER;
    *out = nullptr;
    // Null reads as empty text only with len 0 or the terminator length; with another len the
    // decoder still stops at the zero byte of this literal.
    if (!utf8)
        utf8 = "";
    try
    {
        const size_t bytes = len == kUpToTerminator ? std::strlen(utf8) : len;
        std::wstring text;
        if (!KyCore::DecodeUtf8(utf8, bytes, text))
            return KY_R_INVALID_ARGUMENTS;
        *out = KyCore::MakeString(text.data(), text.size());
        // Decoding has succeeded by now, so a null handle can only mean that memory ran out.
        return *out ? KY_R_OK : KY_R_OUT_OF_MEMORY;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
}

KYCORE_API KYRESULT KyCreateKYSTRfromWCHAR(const wchar_t* text, uint32_t len, KYSTR* out)
{
    if (!out)
        return KY_R_INVALID_POINTER;
    // Unlike KyCreateStringLen, null text gives an empty handle here whatever len says.
    const KYCHAR* src = OrEmpty(text);
    *out = KyCore::MakeString(src, BoundedLength(src, len));
    return *out ? KY_R_OK : KY_R_OUT_OF_MEMORY;
}

KYCORE_API KYRESULT KyCreateUTF8fromKYSTR(const KYCHAR* str, uint32_t len, char* buffer, uint32_t* size)
{
    if (!size)
        return KY_R_INVALID_POINTER;
    try
    {
        std::string utf8;
        // An explicit len is an upper limit, since the encoder also stops at the terminator.
        if (!KyCore::EncodeUtf8(OrEmpty(str), len == kUpToTerminator ? SIZE_MAX : len, utf8))
            return KY_R_INVALID_ARGUMENTS;
        // Leaves room for the terminator, so that needed cannot wrap to 0 in 32 bits.
        if (utf8.size() >= 0xFFFFFFFFu)
            return KY_R_INVALID_ARGUMENTS;
        const auto needed = static_cast<uint32_t>(utf8.size() + 1);
        // Without a buffer the call only reports the size, terminator included: one character of
        // two UTF-8 bytes gives 3.
        if (!buffer)
        {
            *size = needed;
            return KY_R_OK;
        }
        // On entry size holds the capacity of the buffer. If that is too small, neither the buffer
        // nor size is changed.
        if (*size < needed)
            return KY_R_INVALID_ARGUMENTS;
        std::memcpy(buffer, utf8.c_str(), needed);
        *size = needed;
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
}
