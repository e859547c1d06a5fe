// Variants: init, clear, copies and type conversion.
#include "kycore_internal.h"

#include "kycore/kyresult.h"

#include <kycore/kyunknown.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

namespace
{

// A chain of nested and by-reference variants deeper than this is refused
// rather than followed; it also stops a by-reference variant that points at
// itself.
constexpr int kMaxNesting = 32;

// Bits of vt outside this mask mark a variant this code does not understand: copies and
// conversions refuse it, and a release frees nothing for it.
constexpr uint16_t kKnownBits = KY_VT_TYPEMASK | KY_VT_BYREF;

uint16_t Code(const KYVARIANT& v)
{
    return static_cast<uint16_t>(v.vt & KY_VT_TYPEMASK);
}
bool IsByRef(const KYVARIANT& v)
{
    return (v.vt & KY_VT_BYREF) != 0;
}

// Lists the codes that copies and conversions accept. A new code must also get its case in
// ReleaseOwn, DeepCopy and Dereference if it owns memory, or its handle would be treated as plain
// bits.
bool IsKnownCode(uint16_t code)
{
    switch (code)
    {
    case KY_VT_EMPTY:
    case KY_VT_BOOL:
    case KY_VT_INT32:
    case KY_VT_UINT8:
    case KY_VT_UINT32:
    case KY_VT_UINT16:
    case KY_VT_TIMESPAN64:
    case KY_VT_DATETIME64:
    case KY_VT_BLOB:
    case KY_VT_UNKNOWN:
    case KY_VT_VARIANT:
    case KY_VT_UUID:
    case KY_VT_STR:
    case KY_VT_REF:
        return true;
    default:
        return false;
    }
}

// The codes that convert through CWideInt. Each one listed here needs a limit in WriteInteger,
// whose default case refuses the value.
bool IsInteger(uint16_t code)
{
    switch (code)
    {
    case KY_VT_BOOL:
    case KY_VT_INT32:
    case KY_VT_UINT8:
    case KY_VT_UINT32:
    case KY_VT_UINT16:
    case KY_VT_TIMESPAN64:
    case KY_VT_DATETIME64:
        return true;
    default:
        return false;
    }
}

KYVARIANT Make(uint16_t vt)
{
    KYVARIANT v;
    // Clears the whole structure, so that handles start as null and a narrow value written later
    // has no stale bits beside it in the payload.
    std::memset(&v, 0, sizeof v);
    v.vt = vt;
    return v;
}

// Frees what v owns, except a nested variant: that one is handed back through
// nested (null for none) for the caller to free. v is left empty.
void ReleaseOwn(KYVARIANT& v, KYVARIANT*& nested)
{
    nested = nullptr;
    // A by-reference variant only borrows what it points at, so nothing is freed for it.
    if (!IsByRef(v) && (v.vt & ~kKnownBits) == 0)
    {
        switch (Code(v))
        {
        case KY_VT_STR:
            KyDestroyString(v.strVal);
            break;
        case KY_VT_UUID:
            KyDestroyUUID(v.uuidVal);
            break;
        case KY_VT_REF:
            KyDestroyREF(v.refVal);
            break;
        case KY_VT_BLOB:
            KyDestroyBlob(v.blobVal);
            break;
        case KY_VT_UNKNOWN:
            // The variant holds one reference, the one DeepCopy adds; the object itself may live
            // on through others. The handle destroy functions need no such null test, as they
            // ignore null themselves.
            if (v.punkVal)
                v.punkVal->Release();
            break;
        case KY_VT_VARIANT:
            // Read before v is emptied below, which would otherwise lose the only pointer to the
            // nested variant.
            nested = v.pvarVal;
            break;
        default:
            break;
        }
    }
    v = Make(KY_VT_EMPTY);
}

// Frees what v owns and leaves it empty. A chain of nested variants is walked
// level by level, not recursively: a caller may build one of any depth.
void Release(KYVARIANT& v)
{
    KYVARIANT* nested = nullptr;
    ReleaseOwn(v, nested);
    while (nested)
    {
        KYVARIANT* level = nested;
        // Empties the level and puts the next one, or null, in nested. The level itself can be
        // freed only after that, and it must have come from malloc, as in DeepCopy.
        ReleaseOwn(*level, nested);
        std::free(level);
    }
}

// Builds in out (not initialised) an independent copy of src; a by-reference
// src is copied as the reference. depth: the nested variants above src; a
// chain deeper than conversions follow is refused. On failure out is empty and
// owns nothing.
KYRESULT DeepCopy(const KYVARIANT& src, KYVARIANT& out, int depth = 0)
{
    out = Make(KY_VT_EMPTY);
    if ((src.vt & ~kKnownBits) != 0 || !IsKnownCode(Code(src)))
        return KY_R_INVALID_ARGUMENTS;
    KYVARIANT copy = Make(src.vt);
    // Takes over the payload bits whichever member is in use. For scalars and references that is
    // the full copy; for owned handles the bits still name the source's handle until the switch
    // below replaces them.
    copy.ullVal = src.ullVal;
    if (!IsByRef(src))
    {
        switch (Code(src))
        {
        case KY_VT_STR:
            // A null handle stays null and is no error, so failure is reported only when there was
            // something to copy.
            if (src.strVal && !(copy.strVal = KyCopyString(src.strVal)))
                return KY_R_OUT_OF_MEMORY;
            break;
        case KY_VT_UUID:
            if (src.uuidVal)
            {
                if (!(copy.uuidVal = KyCreateUUID()))
                    return KY_R_OUT_OF_MEMORY;
                *copy.uuidVal = *src.uuidVal;
            }
            break;
        case KY_VT_REF:
            if (src.refVal && KyCopyREF(src.refVal, &copy.refVal) < 0)
                return KY_R_OUT_OF_MEMORY;
            break;
        case KY_VT_BLOB:
            if (src.blobVal && !(copy.blobVal = KyCopyBlob(src.blobVal)))
                return KY_R_OUT_OF_MEMORY;
            break;
        case KY_VT_UNKNOWN:
            if (src.punkVal)
                src.punkVal->AddRef();
            break;
        case KY_VT_VARIANT:
            if (src.pvarVal)
            {
                // The top variant has depth 0, so 32 nested levels can be copied and a further one
                // is refused.
                if (depth >= kMaxNesting)
                    return KY_R_INVALID_ARGUMENTS;
                auto* nested = static_cast<KYVARIANT*>(std::malloc(sizeof(KYVARIANT)));
                if (!nested)
                    return KY_R_OUT_OF_MEMORY;
                const KYRESULT rc = DeepCopy(*src.pvarVal, *nested, depth + 1);
                if (rc < 0)
                {
                    // The failed call left nested empty and owning nothing, so freeing its memory
                    // is enough.
                    std::free(nested);
                    return rc;
                }
                copy.pvarVal = nested;
            }
            break;
        default:
            break;
        }
    }
    // The only place where out receives handles. Each earlier return leaves it empty, so a pointer
    // borrowed from src never reaches the caller.
    out = copy;
    return KY_R_OK;
}

// A view of the value that a by-reference src refers to, as a plain variant
// of the same type code. The view owns nothing. A plain src is its own view.
KYRESULT Dereference(const KYVARIANT& src, KYVARIANT& view)
{
    const KYVARIANT* cur = &src;
    // Each turn examines one variant and follows by-reference variants only; a plain nested
    // variant is returned as it is, for Convert to open.
    for (int depth = 0; depth < kMaxNesting; ++depth)
    {
        if ((cur->vt & ~kKnownBits) != 0 || !IsKnownCode(Code(*cur)))
            return KY_R_INVALID_ARGUMENTS;
        if (!IsByRef(*cur))
        {
            // The view shares the handles of cur, so it must never be released and is good only
            // while the source is unchanged.
            view = *cur;
            return KY_R_OK;
        }
        const void* p = cur->byref;
        if (!p)
            return KY_R_INVALID_POINTER;
        const uint16_t code = Code(*cur);
        if (code == KY_VT_VARIANT)
        {
            // A by-reference variant points at a variant that it does not own.
            cur = static_cast<const KYVARIANT*>(p);
            continue;
        }
        view = Make(code);
        switch (code)
        {
        case KY_VT_BOOL:
        case KY_VT_UINT8:
            // The referenced object is read at the width of its type. Make has zeroed the rest of
            // the payload, so reading too few bytes cannot leave rubbish.
            view.bVal = *static_cast<const uint8_t*>(p);
            break;
        case KY_VT_INT32:
            view.lVal = *static_cast<const int32_t*>(p);
            break;
        case KY_VT_UINT32:
            view.ulVal = *static_cast<const uint32_t*>(p);
            break;
        case KY_VT_UINT16:
            // This code stands for a 64-bit unsigned value here, as it does in ReadInteger,
            // WriteInteger and TextOf, so the reference must point at eight readable bytes.
            view.ullVal = *static_cast<const uint64_t*>(p);
            break;
        case KY_VT_TIMESPAN64:
        case KY_VT_DATETIME64:
            view.llVal = *static_cast<const int64_t*>(p);
            break;
        case KY_VT_EMPTY:
            break;
        default:
            // Handles and interface pointers: p points at the handle.
            view.byref = *static_cast<void* const*>(p);
            break;
        }
        return KY_R_OK;
    }
    return KY_R_INVALID_ARGUMENTS;
}

// Integers of every width as sign and magnitude.
struct CWideInt
{
    bool Negative;
    uint64_t Magnitude;
};

CWideInt ReadInteger(const KYVARIANT& v)
{
    auto fromSigned = [](int64_t x) {
        // Subtracting in unsigned arithmetic avoids the overflow of negating the lowest int64_t,
        // whose magnitude comes out as 2^63. For -5 it gives 5.
        return x < 0 ? CWideInt{true, 0 - static_cast<uint64_t>(x)}
                     : CWideInt{false, static_cast<uint64_t>(x)};
    };
    switch (Code(v))
    {
    case KY_VT_BOOL:
        // Any non-zero value counts as 1, so the number written later is exactly 0 or 1.
        return {false, v.boolVal != 0 ? 1u : 0u};
    case KY_VT_INT32:
        return fromSigned(v.lVal);
    case KY_VT_UINT8:
        return {false, v.bVal};
    case KY_VT_UINT32:
        return {false, v.ulVal};
    case KY_VT_UINT16:
        return {false, v.ullVal};
    // Reached for the two signed 64-bit codes; callers test with IsInteger first.
    default:
        return fromSigned(v.llVal);
    }
}

// Writes x as the given type, or returns false with out untouched if it does not fit; nothing is
// clipped. 300 is refused for KY_VT_UINT8, -1 for every unsigned type and 2 for KY_VT_BOOL.
bool WriteInteger(CWideInt x, uint16_t code, KYVARIANT& out)
{
    // Text such as "-0" arrives as negative zero. It is made positive here to keep a single form
    // of zero.
    if (x.Magnitude == 0)
        x.Negative = false;
    uint64_t maxPositive = 0;
    uint64_t maxNegative = 0; // magnitude
    switch (code)
    {
    case KY_VT_BOOL:
        maxPositive = 1;
        break;
    case KY_VT_INT32:
        maxPositive = 0x7FFFFFFFu;
        // One more than the positive limit, as two's complement has one extra negative value.
        maxNegative = 0x80000000u;
        break;
    case KY_VT_UINT8:
        maxPositive = 0xFF;
        break;
    case KY_VT_UINT32:
        maxPositive = 0xFFFFFFFFu;
        break;
    case KY_VT_UINT16:
        maxPositive = UINT64_MAX;
        break;
    case KY_VT_TIMESPAN64:
    case KY_VT_DATETIME64:
        maxPositive = static_cast<uint64_t>(INT64_MAX);
        maxNegative = static_cast<uint64_t>(INT64_MAX) + 1;
        break;
    default:
        return false;
    }
    if (x.Magnitude > (x.Negative ? maxNegative : maxPositive))
        return false;
    out = Make(code);
    // Builds the two's complement pattern in 64 bits: -5 becomes 0xFFFFFFFFFFFFFFFB, and the cast
    // for a 32-bit type keeps 0xFFFFFFFB. The range check above ensures that only sign bits are
    // cut off.
    const uint64_t bits = x.Negative ? 0 - x.Magnitude : x.Magnitude;
    switch (code)
    {
    case KY_VT_BOOL:
    case KY_VT_UINT8:
        out.bVal = static_cast<uint8_t>(bits);
        break;
    case KY_VT_INT32:
    case KY_VT_UINT32:
        out.ulVal = static_cast<uint32_t>(bits);
        break;
    default:
        out.ullVal = bits;
        break;
    }
    return true;
}

// The whole text as a decimal number with an optional sign.
bool ParseDecimal(const KYCHAR* text, CWideInt& x)
{
    const KYCHAR* p = text ? text : L"";
    x = {false, 0};
    // At most one sign is taken; a second one fails in the digit loop. Spaces are not skipped.
    if (*p == L'+' || *p == L'-')
        x.Negative = *p++ == L'-';
    // Refuses empty text and a sign with nothing after it.
    if (*p == L'\0')
        return false;
    for (; *p != L'\0'; ++p)
    {
        if (*p < L'0' || *p > L'9')
            return false;
        const auto digit = static_cast<uint64_t>(*p - L'0');
        // Tests before multiplying, so the magnitude cannot wrap. At 1844674407370955161 a next
        // digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (x.Magnitude > (UINT64_MAX - digit) / 10)
            return false;
        x.Magnitude = x.Magnitude * 10 + digit;
    }
    return true;
}

// Ticks of 100 ns since 1601-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SS.fffffffZ";
// false for a date outside the years 1 to 9999.
bool FormatDateTime(int64_t ticks, std::wstring& text)
{
    using namespace std::chrono;
    constexpr int64_t kTicksPerSecond = 10'000'000;
    constexpr int64_t kSecondsPerDay = 86'400;
    int64_t seconds = ticks / kTicksPerSecond;
    int64_t fraction = ticks % kTicksPerSecond;
    // Division rounds toward zero, so times before 1601 leave a negative remainder that must
    // borrow from the larger unit. For ticks = -1 the fraction becomes 9999999 and seconds becomes
    // -1.
    if (fraction < 0)
    {
        fraction += kTicksPerSecond;
        --seconds;
    }
    int64_t days = seconds / kSecondsPerDay;
    int64_t secondOfDay = seconds % kSecondsPerDay;
    // The same borrow for days: second -1 becomes 86399 of day -1, so one tick before the start
    // prints as 1600-12-31T23:59:59.9999999Z.
    if (secondOfDay < 0)
    {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    const sys_days date = sys_days{year{1601} / January / 1} + std::chrono::days{days};
    const year_month_day ymd{date};
    const int y = static_cast<int>(ymd.year());
    // Keeps the year to four digits without a sign, which also keeps the text within buf.
    if (y < 1 || y > 9999)
        return false;
    wchar_t buf[40];
    std::swprintf(buf, 40, L"%04d-%02u-%02uT%02d:%02d:%02d.%07dZ", y, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60),
                  static_cast<int>(fraction));
    text = buf;
    return true;
}

// Gives the text form that Convert wraps in a new handle. Empty variants and null handles give
// empty text. Text and nested variants do not get this far, because Convert deals with them first;
// interface pointers have no text form and are refused.
KYRESULT TextOf(const KYVARIANT& v, std::wstring& text)
{
    switch (Code(v))
    {
    case KY_VT_EMPTY:
        text.clear();
        return KY_R_OK;
    case KY_VT_BOOL:
        text = v.boolVal != 0 ? L"1" : L"0";
        return KY_R_OK;
    case KY_VT_INT32:
        text = std::to_wstring(v.lVal);
        return KY_R_OK;
    case KY_VT_UINT8:
        text = std::to_wstring(v.bVal);
        return KY_R_OK;
    case KY_VT_UINT32:
        text = std::to_wstring(v.ulVal);
        return KY_R_OK;
    case KY_VT_UINT16:
        text = std::to_wstring(v.ullVal);
        return KY_R_OK;
    case KY_VT_TIMESPAN64:
        // A time span is written as its plain number, unlike a date and time, which gets a
        // calendar form.
        text = std::to_wstring(v.llVal);
        return KY_R_OK;
    case KY_VT_DATETIME64:
        return FormatDateTime(v.llVal, text) ? KY_R_OK : KY_R_INVALID_ARGUMENTS;
    case KY_VT_UUID:
        text = v.uuidVal ? KyCore::FormatUuid(*v.uuidVal) : std::wstring();
        return KY_R_OK;
    case KY_VT_REF:
        text = v.refVal ? KyCore::FormatRef(*v.refVal) : std::wstring();
        return KY_R_OK;
    case KY_VT_BLOB:
        text.clear();
        if (!v.blobVal)
            return KY_R_OK;
        // The bytes must be valid UTF-8. Decoding stops at a zero byte, so anything after it in
        // the blob is left out of the text.
        return KyCore::DecodeUtf8(reinterpret_cast<const char*>(v.blobVal->Bytes),
                                  static_cast<size_t>(v.blobVal->Size), text)
                   ? KY_R_OK
                   : KY_R_INVALID_ARGUMENTS;
    default:
        return KY_R_INVALID_ARGUMENTS;
    }
}

KYRESULT MakeText(const std::wstring& text, KYVARIANT& out)
{
    out = Make(KY_VT_STR);
    out.strVal = KyCore::MakeString(text.data(), text.size());
    return out.strVal ? KY_R_OK : KY_R_OUT_OF_MEMORY;
}

// Converts the plain (not by-reference) value src to code into out (not
// initialised). On failure out is empty and owns nothing.
KYRESULT Convert(const KYVARIANT& src, uint16_t code, KYVARIANT& out, int depth)
{
    out = Make(KY_VT_EMPTY);
    const uint16_t from = Code(src);
    // Same type means a copy and not a pass-through: src may be a borrowed view, while the result
    // must own its handles.
    if (from == code)
        return DeepCopy(src, out);
    if (from == KY_VT_VARIANT)
    {
        if (depth >= kMaxNesting)
            return KY_R_INVALID_ARGUMENTS;
        // Stays empty for a null nested pointer, so such a variant converts as an empty one: to
        // empty text, but not to a number.
        KYVARIANT nested = Make(KY_VT_EMPTY);
        if (src.pvarVal)
        {
            // A nested variant may itself be by-reference, and Convert takes only plain values.
            // The result borrows from src, so it is not released here.
            const KYRESULT rc = Dereference(*src.pvarVal, nested);
            if (rc < 0)
                return rc;
        }
        return Convert(nested, code, out, depth + 1);
    }
    // Comes before the text route, so numbers change type by range check alone and dates pass as
    // their tick count.
    if (IsInteger(from) && IsInteger(code))
        return WriteInteger(ReadInteger(src), code, out) ? KY_R_OK : KY_R_INVALID_ARGUMENTS;
    if (code == KY_VT_STR)
    {
        std::wstring text;
        const KYRESULT rc = TextOf(src, text);
        return rc < 0 ? rc : MakeText(text, out);
    }
    // From here on only text is converted; pairs such as UUID to blob or empty to number end here.
    if (from != KY_VT_STR)
        return KY_R_INVALID_ARGUMENTS;

    const KYCHAR* text = src.strVal ? src.strVal : L"";
    if (IsInteger(code))
    {
        CWideInt x;
        // A date and time is also read as a decimal tick count, so the calendar form written by
        // FormatDateTime is not accepted back.
        return ParseDecimal(text, x) && WriteInteger(x, code, out) ? KY_R_OK : KY_R_INVALID_ARGUMENTS;
    }
    switch (code)
    {
    case KY_VT_UUID:
    {
        std::string utf8;
        KYUUID uuid{};
        // The parser takes narrow characters, so the text is encoded first. Its length check then
        // works in bytes, and any non-ASCII character fails as a bad digit or separator.
        if (!KyCore::EncodeUtf8(text, SIZE_MAX, utf8) || !KyCore::ParseUuid(utf8.data(), utf8.size(), uuid))
            return KY_R_INVALID_ARGUMENTS;
        KYVARIANT made = Make(KY_VT_UUID);
        // The handle is created last, when nothing after it can fail or throw, so it cannot be
        // lost on the way to out.
        if (!(made.uuidVal = KyCreateUUID()))
            return KY_R_OUT_OF_MEMORY;
        *made.uuidVal = uuid;
        out = made;
        return KY_R_OK;
    }
    case KY_VT_REF:
    {
        KYVARIANT made = Make(KY_VT_REF);
        const KYRESULT rc = KyStringToREF(text, &made.refVal);
        if (rc < 0)
            return rc;
        out = made;
        return KY_R_OK;
    }
    case KY_VT_BLOB:
    {
        std::string utf8;
        if (!KyCore::EncodeUtf8(text, SIZE_MAX, utf8))
            return KY_R_INVALID_ARGUMENTS;
        KYVARIANT made = Make(KY_VT_BLOB);
        // The blob holds the UTF-8 bytes without a terminator. Empty text gives a blob of size 0
        // and not a null handle.
        if (!(made.blobVal = KyCreateBlob(utf8.size(), utf8.data())))
            return KY_R_OUT_OF_MEMORY;
        out = made;
        return KY_R_OK;
    }
    default:
        return KY_R_INVALID_ARGUMENTS;
    }
}

} // namespace

KYCORE_API KYRESULT KyVariantInit(KYVARIANT* variant)
{
    // Overwrites without freeing, so it is meant for a fresh variant; one that owns something must
    // go through KyVariantClear.
    if (!variant)
        return KY_R_INVALID_POINTER;
    *variant = Make(KY_VT_EMPTY);
    return KY_R_OK;
}

KYCORE_API KYRESULT KyVariantClear(KYVARIANT* variant)
{
    if (!variant)
        return KY_R_INVALID_POINTER;
    // Reads vt and the payload, so the variant must have been initialised. It is left empty, which
    // makes a second clear harmless.
    Release(*variant);
    return KY_R_OK;
}

KYCORE_API KYRESULT KyVariantCopy(KYVARIANT* destination, const KYVARIANT* source)
{
    if (!destination || !source)
        return KY_R_INVALID_POINTER;
    // Copying a variant onto itself succeeds without touching or checking it.
    if (destination == source)
        return KY_R_OK;
    KYVARIANT copy;
    const KYRESULT rc = DeepCopy(*source, copy);
    if (rc < 0)
        return rc;
    // The old content goes only after the copy has succeeded. The destination must therefore be
    // initialised, and a failed copy leaves it as it was.
    Release(*destination);
    *destination = copy;
    return KY_R_OK;
}

KYCORE_API KYRESULT KyVariantCopyInd(KYVARIANT* destination, const KYVARIANT* source)
{
    if (!destination || !source)
        return KY_R_INVALID_POINTER;
    KYVARIANT view;
    KYRESULT rc = Dereference(*source, view);
    if (rc < 0)
        return rc;
    KYVARIANT copy;
    // The view still borrows from the source, so it is copied before anything is released. The
    // source may then be the destination itself or refer to it.
    rc = DeepCopy(view, copy);
    if (rc < 0)
        return rc;
    Release(*destination);
    *destination = copy;
    return KY_R_OK;
}

KYCORE_API KYRESULT KyVariantChangeType(KYVARIANT* destination, const KYVARIANT* source, uint16_t flags,
                                        uint16_t type)
{
    if (!destination || !source)
        return KY_R_INVALID_POINTER;
    // Only a bare type code can be a target; a by-reference result is refused, since it would have
    // nothing to point at.
    if ((type & ~KY_VT_TYPEMASK) != 0 || !IsKnownCode(type))
        return KY_R_INVALID_ARGUMENTS;
    try
    {
        KYVARIANT view;
        KYRESULT rc = Dereference(*source, view);
        if (rc < 0)
            return rc;
        // The result is built apart from both variants, so that destination and
        // source may be the same and a failure leaves the destination as it was.
        KYVARIANT result;
        // Standard strings used during conversion may throw on lack of memory. The catch below
        // turns that into a result code, and the destination is still untouched then.
        rc = Convert(view, type, result, 0);
        if (rc < 0)
            return rc;
        Release(*destination);
        *destination = result;
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
}
