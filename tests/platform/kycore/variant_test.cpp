// Variants: copies, clearing, by-reference values and the conversion matrix.
#include "kycore_test_util.h"

#include <kycore/kyunknown.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>

namespace
{

using VariantTest = KyCoreTest;

// A stack object that counts its references and never deletes itself.
struct CountingUnknown final : IKyUnknown
{
    // Starts at 1 for the object's owner, so a test that gives back all its references ends at 1
    // again.
    std::atomic<uint32_t> Refs{1};
    uint32_t AddRef() override { return ++Refs; }
    // Reaching zero has no effect beyond the returned count, since the object is not on the heap.
    uint32_t Release() override { return --Refs; }
    KYRESULT QueryInterface(const KYUUID&, void** ppv) override
    {
        // The output is cleared even though the request is refused, and a null output pointer is
        // tolerated.
        if (ppv)
            *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }
};

// Base of all the makers below. Tests also use it alone for a variant with a null payload, such as
// a null text or a null interface pointer, and so rely on KyVariantInit clearing the value.
KYVARIANT Make(uint16_t vt)
{
    KYVARIANT v;
    KyVariantInit(&v);
    v.vt = vt;
    return v;
}
KYVARIANT I32(int32_t x)
{
    KYVARIANT v = Make(KY_VT_INT32);
    v.lVal = x;
    return v;
}
KYVARIANT U8(uint8_t x)
{
    KYVARIANT v = Make(KY_VT_UINT8);
    v.bVal = x;
    return v;
}
KYVARIANT U32(uint32_t x)
{
    KYVARIANT v = Make(KY_VT_UINT32);
    v.ulVal = x;
    return v;
}
// Values of this type are 64 bits wide and live in ullVal; the conversion table goes up to
// UINT64_MAX.
KYVARIANT U16(uint64_t x)
{
    KYVARIANT v = Make(KY_VT_UINT16);
    v.ullVal = x;
    return v;
}
KYVARIANT Bool(bool x)
{
    KYVARIANT v = Make(KY_VT_BOOL);
    // Sets only boolVal. The remaining bytes stay as KyVariantInit left them, which Describe
    // checks.
    v.boolVal = x ? 1 : 0;
    return v;
}
KYVARIANT Span(int64_t x)
{
    KYVARIANT v = Make(KY_VT_TIMESPAN64);
    v.llVal = x;
    return v;
}
KYVARIANT Date(int64_t x)
{
    KYVARIANT v = Make(KY_VT_DATETIME64);
    v.llVal = x;
    return v;
}
// The variant owns the new text, so whoever receives it must call KyVariantClear. Passing null
// would give an empty text; a null strVal comes from Make(KY_VT_STR) instead.
KYVARIANT Str(const KYCHAR* text)
{
    KYVARIANT v = Make(KY_VT_STR);
    v.strVal = KyCreateString(text);
    return v;
}
KYVARIANT Uuid(const KYUUID& id)
{
    KYVARIANT v = Make(KY_VT_UUID);
    // KyCreateUUID supplies the owned storage, and the id is then written over its zeros.
    v.uuidVal = KyCreateUUID();
    *v.uuidVal = id;
    return v;
}
KYVARIANT Ref(KYREFDATA parts)
{
    KYVARIANT v = Make(KY_VT_REF);
    v.refVal = KyCreateREF();
    *v.refVal = parts;
    return v;
}
KYVARIANT Blob(const std::string& bytes)
{
    KYVARIANT v = Make(KY_VT_BLOB);
    // The size is passed on, so zero bytes in the string are kept. A caller that wants one must
    // build the string with an explicit length, as the "Hi\0" case does.
    v.blobVal = KyCreateBlob(bytes.size(), bytes.data());
    return v;
}
// Takes over the inner variant by a plain structure copy. The caller must not clear inner
// afterwards, because clearing the outer variant frees both the inner value and the block
// allocated here.
KYVARIANT Nested(KYVARIANT inner)
{
    KYVARIANT v = Make(KY_VT_VARIANT);
    v.pvarVal = static_cast<KYVARIANT*>(std::malloc(sizeof(KYVARIANT)));
    *v.pvarVal = inner;
    return v;
}

// The binary form of the id that the conversion cases spell as
// {736F2051-CE2B-49C3-86EE-7845992629EA}.
constexpr KYUUID kServiceId = {0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA}};

// Renders a variant without the library, for comparing results.
std::wstring Describe(const KYVARIANT& v)
{
    // The longest text formatted here is a UUID with 36 characters, so 80 leaves ample room.
    wchar_t buf[80];
    switch (v.vt)
    {
    case KY_VT_EMPTY:
        return L"<empty>";
    case KY_VT_BOOL:
        // Looks at bytes 1 to 7 of the eight-byte value. A conversion to BOOL that left part of
        // the former number or pointer behind would be caught here, although boolVal itself looks
        // right.
        for (int i = 1; i < 8; ++i)
            if (reinterpret_cast<const uint8_t*>(&v.ullVal)[i] != 0)
                return L"<bool with stray bytes>";
        return std::to_wstring(v.boolVal);
    case KY_VT_INT32:
        return std::to_wstring(v.lVal);
    case KY_VT_UINT8:
        return std::to_wstring(v.bVal);
    case KY_VT_UINT32:
        return std::to_wstring(v.ulVal);
    case KY_VT_UINT16:
        return std::to_wstring(v.ullVal);
    case KY_VT_TIMESPAN64:
    case KY_VT_DATETIME64:
        return std::to_wstring(v.llVal);
    case KY_VT_STR:
        return TextOf(v.strVal);
    case KY_VT_UUID:
    {
        // Lower case and no braces, unlike the library's own text form, so a result left as text
        // cannot pass for a converted UUID.
        const KYUUID& u = *v.uuidVal;
        std::swprintf(buf, 80, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.Data1, u.Data2, u.Data3,
                      u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6],
                      u.Data4[7]);
        return buf;
    }
    case KY_VT_REF:
    {
        std::wstring s;
        // Joined with slashes where the library uses dots, again to keep a REF apart from its
        // text.
        for (uint32_t part : v.refVal->Parts)
            s += (s.empty() ? L"" : L"/") + std::to_wstring(part);
        return s;
    }
    case KY_VT_BLOB:
    {
        // An empty blob reads "bytes:", which differs from an empty text.
        std::wstring s = L"bytes:";
        for (uint64_t i = 0; i < v.blobVal->Size; ++i)
        {
            std::swprintf(buf, 80, L" %02X", v.blobVal->Bytes[i]);
            s += buf;
        }
        return s;
    }
    // Nested, by-reference and interface variants end up here. Only their type code is shown and
    // the payload is not followed, so a before-and-after comparison notices a changed type but not
    // a changed inner value.
    default:
        return L"<vt " + std::to_wstring(v.vt) + L">";
    }
}

// Global, because the table's lambdas capture nothing, and alive longer than every variant that
// points to it. ConversionMatrix expects its count to be back at 1 at the end.
CountingUnknown g_Unknown;
// The target of the by-reference case; the variant holds its address, so it has to outlive the
// call that builds the variant.
uint32_t g_ByRefNine = 9;

// One row of the matrix. A refused conversion needs no Expected text, since the test then compares
// with the old contents.
struct ConversionCase
{
    const char* Name;
    // A function and not a ready value, because each row needs two fresh sources: one for a
    // separate destination and one for converting in place.
    std::function<KYVARIANT()> Source;
    uint16_t Target;
    bool Ok;
    std::wstring Expected; // Describe() of the result
};

// Most rows sit on an edge. 4294967295 is the last UINT32 and 4294967296 is refused; BOOL takes 0
// and 1 but neither 2 nor -1. DATETIME64 counts units of 100 ns from 1601: 116444736000000000 is
// 11644473600 seconds, or 134774 days, and gives 1970-01-01. As text it must lie in the years 1 to
// 9999, so one unit before year 1 fails.
const ConversionCase kConversions[] = {
    // integers to integers
    {"INT32 -5 to UINT32", [] { return I32(-5); }, KY_VT_UINT32, false, L""},
    {"INT32 -5 to TIMESPAN64", [] { return I32(-5); }, KY_VT_TIMESPAN64, true, L"-5"},
    {"INT32 min to DATETIME64", [] { return I32(INT32_MIN); }, KY_VT_DATETIME64, true, L"-2147483648"},
    {"INT32 300 to UINT8", [] { return I32(300); }, KY_VT_UINT8, false, L""},
    {"UINT32 255 to UINT8", [] { return U32(255); }, KY_VT_UINT8, true, L"255"},
    {"UINT32 max to INT32", [] { return U32(0xFFFFFFFFu); }, KY_VT_INT32, false, L""},
    {"UINT16 5e9 to UINT32", [] { return U16(5000000000u); }, KY_VT_UINT32, false, L""},
    {"UINT16 5e9 to UINT16", [] { return U16(5000000000u); }, KY_VT_UINT16, true, L"5000000000"},
    {"UINT16 max to DATETIME64", [] { return U16(UINT64_MAX); }, KY_VT_DATETIME64, false, L""},
    {"UINT16 int64 max to TIMESPAN64", [] { return U16(INT64_MAX); }, KY_VT_TIMESPAN64, true,
     L"9223372036854775807"},
    {"TIMESPAN64 min to INT32", [] { return Span(INT64_MIN); }, KY_VT_INT32, false, L""},
    {"DATETIME64 -1 to UINT16", [] { return Date(-1); }, KY_VT_UINT16, false, L""},
    {"INT32 1 to BOOL", [] { return I32(1); }, KY_VT_BOOL, true, L"1"},
    {"UINT8 0 to BOOL", [] { return U8(0); }, KY_VT_BOOL, true, L"0"},
    {"INT32 2 to BOOL", [] { return I32(2); }, KY_VT_BOOL, false, L""},
    {"INT32 -1 to BOOL", [] { return I32(-1); }, KY_VT_BOOL, false, L""},
    {"BOOL true to INT32", [] { return Bool(true); }, KY_VT_INT32, true, L"1"},
    {"BOOL false to UINT16", [] { return Bool(false); }, KY_VT_UINT16, true, L"0"},
    // decimal text to integers
    {"'42' to UINT32", [] { return Str(L"42"); }, KY_VT_UINT32, true, L"42"},
    {"'-42' to INT32", [] { return Str(L"-42"); }, KY_VT_INT32, true, L"-42"},
    {"'+7' to UINT8", [] { return Str(L"+7"); }, KY_VT_UINT8, true, L"7"},
    {"'-0' to UINT32", [] { return Str(L"-0"); }, KY_VT_UINT32, true, L"0"},
    {"'' to INT32", [] { return Str(L""); }, KY_VT_INT32, false, L""},
    {"'+' to INT32", [] { return Str(L"+"); }, KY_VT_INT32, false, L""},
    {"'12a' to UINT32", [] { return Str(L"12a"); }, KY_VT_UINT32, false, L""},
    {"' 12' to UINT32", [] { return Str(L" 12"); }, KY_VT_UINT32, false, L""},
    {"'12 ' to UINT32", [] { return Str(L"12 "); }, KY_VT_UINT32, false, L""},
    {"non-ASCII digit to INT32", [] { return Str(L"\u0663"); }, KY_VT_INT32, false, L""},
    {"'4294967295' to UINT32", [] { return Str(L"4294967295"); }, KY_VT_UINT32, true, L"4294967295"},
    {"'4294967296' to UINT32", [] { return Str(L"4294967296"); }, KY_VT_UINT32, false, L""},
    {"'-2147483648' to INT32", [] { return Str(L"-2147483648"); }, KY_VT_INT32, true, L"-2147483648"},
    {"'-2147483649' to INT32", [] { return Str(L"-2147483649"); }, KY_VT_INT32, false, L""},
    {"uint64 max text to UINT16", [] { return Str(L"18446744073709551615"); }, KY_VT_UINT16, true,
     L"18446744073709551615"},
    {"2^64 text to UINT16", [] { return Str(L"18446744073709551616"); }, KY_VT_UINT16, false, L""},
    {"'-1' to UINT16", [] { return Str(L"-1"); }, KY_VT_UINT16, false, L""},
    {"'1' to BOOL", [] { return Str(L"1"); }, KY_VT_BOOL, true, L"1"},
    {"'true' to BOOL", [] { return Str(L"true"); }, KY_VT_BOOL, false, L""},
    {"null text to UINT32", [] { return Make(KY_VT_STR); }, KY_VT_UINT32, false, L""},
    {"tick text to DATETIME64", [] { return Str(L"133536836961234567"); }, KY_VT_DATETIME64, true,
     L"133536836961234567"},
    // every value to text
    {"INT32 to STR", [] { return I32(-7); }, KY_VT_STR, true, L"-7"},
    {"UINT8 to STR", [] { return U8(200); }, KY_VT_STR, true, L"200"},
    {"UINT16 max to STR", [] { return U16(UINT64_MAX); }, KY_VT_STR, true, L"18446744073709551615"},
    {"BOOL true to STR", [] { return Bool(true); }, KY_VT_STR, true, L"1"},
    {"BOOL false to STR", [] { return Bool(false); }, KY_VT_STR, true, L"0"},
    {"TIMESPAN64 to STR", [] { return Span(-36000000000); }, KY_VT_STR, true, L"-36000000000"},
    {"DATETIME64 0 to STR", [] { return Date(0); }, KY_VT_STR, true, L"1601-01-01T00:00:00.0000000Z"},
    {"DATETIME64 1970 to STR", [] { return Date(116444736000000000); }, KY_VT_STR, true,
     L"1970-01-01T00:00:00.0000000Z"},
    {"DATETIME64 leap day to STR", [] { return Date(133536836961234567); }, KY_VT_STR, true,
     L"2024-02-29T12:34:56.1234567Z"},
    {"DATETIME64 -1 to STR", [] { return Date(-1); }, KY_VT_STR, true, L"1600-12-31T23:59:59.9999999Z"},
    {"DATETIME64 last of 9999 to STR", [] { return Date(2650467743999999999); }, KY_VT_STR, true,
     L"9999-12-31T23:59:59.9999999Z"},
    {"DATETIME64 year 10000 to STR", [] { return Date(2650467744000000000); }, KY_VT_STR, false, L""},
    {"DATETIME64 first of year 1 to STR", [] { return Date(-504911232000000000); }, KY_VT_STR, true,
     L"0001-01-01T00:00:00.0000000Z"},
    {"DATETIME64 year 0 to STR", [] { return Date(-504911232000000001); }, KY_VT_STR, false, L""},
    {"UUID to STR", [] { return Uuid(kServiceId); }, KY_VT_STR, true,
     L"{736F2051-CE2B-49C3-86EE-7845992629EA}"},
    {"REF to STR",
     [] {
         return Ref({{1, 2, 3, 4, 5, 4294967295u}});
     },
     KY_VT_STR, true, L"1.2.3.4.5.4294967295"},
    {"BLOB with terminator to STR", [] { return Blob(std::string("Hi\0", 3)); }, KY_VT_STR, true, L"Hi"},
    {"BLOB UTF-8 to STR",
     []
     {
         // Split before "e" so that the hex escape \x9F does not take the letter as another digit.
         return Blob("Gr\xC3\xBC\xC3\x9F"
                     "e");
     },
     KY_VT_STR, true, L"Grüße"},
    {"BLOB invalid UTF-8 to STR", [] { return Blob("\xC3"); }, KY_VT_STR, false, L""},
    {"empty BLOB to STR", [] { return Blob(""); }, KY_VT_STR, true, L""},
    {"EMPTY to STR", [] { return Make(KY_VT_EMPTY); }, KY_VT_STR, true, L""},
    {"STR to STR", [] { return Str(L"x\U0001F600"); }, KY_VT_STR, true, L"x\U0001F600"},
    {"nested INT32 to STR", [] { return Nested(I32(7)); }, KY_VT_STR, true, L"7"},
    {"nested text to UINT8", [] { return Nested(Str(L"12")); }, KY_VT_UINT8, true, L"12"},
    {"by-reference UINT32 to STR",
     []
     {
         KYVARIANT v = Make(KY_VT_UINT32 | KY_VT_BYREF);
         // The variant only points at the number; clearing it later must leave g_ByRefNine alone.
         v.byref = &g_ByRefNine;
         return v;
     },
     KY_VT_STR, true, L"9"},
    {"UNKNOWN to STR",
     []
     {
         KYVARIANT v = Make(KY_VT_UNKNOWN);
         // The variant needs a reference of its own, because KyVariantClear releases one.
         g_Unknown.AddRef();
         v.punkVal = &g_Unknown;
         return v;
     },
     KY_VT_STR, false, L""},
    // text to ids and bytes
    {"lower-case text to UUID", [] { return Str(L"{736f2051-ce2b-49c3-86ee-7845992629ea}"); }, KY_VT_UUID,
     true, L"736f2051-ce2b-49c3-86ee-7845992629ea"},
    {"unbraced text to UUID", [] { return Str(L"736f2051-ce2b-49c3-86ee-7845992629ea"); }, KY_VT_UUID, false,
     L""},
    {"text to REF", [] { return Str(L"1.2.3.4.5.6"); }, KY_VT_REF, true, L"1/2/3/4/5/6"},
    {"short text to REF", [] { return Str(L"1.2.3.4.5"); }, KY_VT_REF, false, L""},
    {"text to BLOB", [] { return Str(L"Grüße"); }, KY_VT_BLOB, true, L"bytes: 47 72 C3 BC C3 9F 65"},
    {"empty text to BLOB", [] { return Str(L""); }, KY_VT_BLOB, true, L"bytes:"},
    // outside the matrix
    {"UUID to INT32", [] { return Uuid(kServiceId); }, KY_VT_INT32, false, L""},
    {"UUID to BLOB", [] { return Uuid(kServiceId); }, KY_VT_BLOB, false, L""},
    {"REF to UUID",
     [] {
         return Ref({{1, 2, 3, 4, 5, 6}});
     },
     KY_VT_UUID, false, L""},
    {"BLOB to UUID", [] { return Blob("{736F2051-CE2B-49C3-86EE-7845992629EA}"); }, KY_VT_UUID, false, L""},
    {"INT32 to BLOB", [] { return I32(1); }, KY_VT_BLOB, false, L""},
    {"INT32 to EMPTY", [] { return I32(1); }, KY_VT_EMPTY, false, L""},
    {"INT32 to UNKNOWN", [] { return I32(1); }, KY_VT_UNKNOWN, false, L""},
    {"STR to VARIANT", [] { return Str(L"1"); }, KY_VT_VARIANT, false, L""},
    {"STR to an unknown code", [] { return Str(L"1"); }, 7, false, L""},
    {"STR to a by-reference code", [] { return Str(L"1"); }, KY_VT_UINT32 | KY_VT_BYREF, false, L""},
};

TEST_F(VariantTest, ConversionMatrix)
{
    for (const ConversionCase& c : kConversions)
    {
        SCOPED_TRACE(c.Name);
        // Into another variant: the destination's old value is replaced on
        // success and kept on failure; the source never changes.
        {
            KYVARIANT src = c.Source();
            const std::wstring before = Describe(src);
            // An owned text as the old value, so that a wrongly kept or wrongly freed destination
            // also upsets the live-handle count in TearDown.
            KYVARIANT dst = Str(L"old");
            const KYRESULT rc = KyVariantChangeType(&dst, &src, 0, c.Target);
            if (c.Ok)
            {
                EXPECT_EQ(KY_R_OK, rc);
                EXPECT_EQ(c.Target, dst.vt);
                EXPECT_EQ(c.Expected, Describe(dst));
            }
            else
            {
                // Any negative code will do; which one depends on why the conversion was refused.
                EXPECT_LT(rc, 0);
                EXPECT_EQ(KY_VT_STR, dst.vt);
                EXPECT_EQ(L"old", Describe(dst));
            }
            // Checked after success and failure alike, while dst still holds its result, so a
            // handle moved out of the source would be noticed.
            EXPECT_EQ(before, Describe(src));
            KyVariantClear(&dst);
            KyVariantClear(&src);
        }
        // In place.
        {
            KYVARIANT v = c.Source();
            const uint16_t vt = v.vt;
            const std::wstring before = Describe(v);
            // With the same variant on both sides, the old value may be freed only once the new
            // one exists. If it were freed first, a failed conversion could not leave v unchanged.
            const KYRESULT rc = KyVariantChangeType(&v, &v, 0, c.Target);
            if (c.Ok)
            {
                EXPECT_EQ(KY_R_OK, rc);
                EXPECT_EQ(c.Expected, Describe(v));
            }
            else
            {
                EXPECT_LT(rc, 0);
                EXPECT_EQ(vt, v.vt);
                EXPECT_EQ(before, Describe(v));
            }
            KyVariantClear(&v);
        }
    }
    // The UNKNOWN row ran its source twice and added a reference each time; both must have been
    // released by the clears.
    EXPECT_EQ(1u, g_Unknown.Refs.load());
}

TEST_F(VariantTest, CopyMakesIndependentHandles)
{
    // Four makers whose variants own a handle and one plain 64-bit value, which is the exception
    // in the pointer check below.
    const std::function<KYVARIANT()> makers[] = {
        [] { return Str(L"text"); },
        [] { return Uuid(kServiceId); },
        [] {
            return Ref({{9, 8, 7, 6, 5, 4}});
        },
        [] { return Blob("ab"); },
        [] { return U16(0x123456789ABCDEF0u); },
    };
    for (const auto& make : makers)
    {
        KyVariantHolder src, dst;
        src.V = make();
        // Taken after the source exists, so the delta covers only what the copy adds.
        const KyLiveHandleCheck handles;
        ASSERT_EQ(KY_R_OK, KyVariantCopy(&dst.V, &src.V));
        EXPECT_EQ(src.V.vt, dst.V.vt);
        EXPECT_EQ(Describe(src.V), Describe(dst.V));
        if (src.V.vt != KY_VT_UINT16)
        {
            // byref reads the payload as a plain pointer, whatever handle kind the variant holds.
            EXPECT_NE(src.V.byref, dst.V.byref) << "a copy owns its own handle";
            EXPECT_FALSE(handles.Balanced());
        }
        // Back in balance after clearing the copy means that the copy's own handle went and the
        // source's handle stayed.
        KyVariantClear(&dst.V);
        EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
        // Freeing the destination before reading the source would destroy the very value being
        // copied.
        EXPECT_EQ(KY_R_OK, KyVariantCopy(&src.V, &src.V)) << "copy onto itself";
        EXPECT_EQ(Describe(dst.V), L"<empty>");
    }
}

TEST_F(VariantTest, CopyReplacesTheDestinationAndRefusesUnknownTypes)
{
    KyVariantHolder dst;
    dst.V = Str(L"old");
    KYVARIANT src = I32(5);
    {
        const KyLiveHandleCheck handles;
        ASSERT_EQ(KY_R_OK, KyVariantCopy(&dst.V, &src));
        // The new value is an integer and adds no handle, so the count falls by exactly one.
        EXPECT_EQ(-1, handles.Delta().Strings) << "the old text is freed";
        EXPECT_EQ(L"5", Describe(dst.V));
    }
    // None of these codes is an accepted type: two unassigned numbers, and a valid type with the
    // extra bit 0x8000 set.
    for (uint16_t vt : {uint16_t{7}, uint16_t{KY_VT_INT32 | 0x8000}, uint16_t{0x0FFF}})
    {
        KYVARIANT odd = Make(vt);
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, KyVariantCopy(&dst.V, &odd)) << vt;
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, KyVariantCopyInd(&dst.V, &odd)) << vt;
        // The refusal comes before the destination is touched, so the 5 copied above is still
        // there.
        EXPECT_EQ(L"5", Describe(dst.V)) << vt;
        // Clearing is more lenient than copying: an unknown type is accepted and simply becomes
        // EMPTY.
        EXPECT_EQ(KY_R_OK, KyVariantClear(&odd));
        EXPECT_EQ(KY_VT_EMPTY, odd.vt);
    }
    EXPECT_EQ(KY_R_INVALID_POINTER, KyVariantCopy(nullptr, &src));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyVariantCopy(&dst.V, nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyVariantChangeType(&dst.V, nullptr, 0, KY_VT_STR));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyVariantClear(nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, KyVariantInit(nullptr));
}

TEST_F(VariantTest, InterfaceCopyAddsAReferenceAndClearReleasesIt)
{
    // Declared before the holders and therefore destroyed after them, so their destructors can
    // still release it if an ASSERT ends the test early.
    CountingUnknown object;
    KyVariantHolder a, b;
    a.V.vt = KY_VT_UNKNOWN;
    a.V.punkVal = &object;
    object.AddRef(); // the reference a holds
    ASSERT_EQ(KY_R_OK, KyVariantCopy(&b.V, &a.V));
    // One reference belongs to the object's owner, one to a and one to the copy in b.
    EXPECT_EQ(3u, object.Refs.load());
    EXPECT_EQ(&object, b.V.punkVal);
    KyVariantClear(&b.V);
    KyVariantClear(&a.V);
    EXPECT_EQ(1u, object.Refs.load());

    // A null interface pointer is copied and cleared without a call.
    KYVARIANT none = Make(KY_VT_UNKNOWN);
    ASSERT_EQ(KY_R_OK, KyVariantCopy(&b.V, &none));
    EXPECT_EQ(KY_VT_UNKNOWN, b.V.vt);
    EXPECT_EQ(KY_R_OK, KyVariantClear(&b.V));
}

TEST_F(VariantTest, ByReferenceValuesAreNeverFreed)
{
    KyUniqueStr text(KyCreateString(L"referenced"));
    KYSTR handle = text.get();
    KYVARIANT byRef = Make(KY_VT_STR | KY_VT_BYREF);
    // Points at the variable that holds the handle, not at the characters, so handle has to stay
    // in scope while the reference is in use.
    byRef.byref = &handle;

    KyVariantHolder shallow, deep;
    // KyVariantCopy keeps a reference as a reference, with the same type and address.
    // KyVariantCopyInd below follows it and makes an owned text.
    ASSERT_EQ(KY_R_OK, KyVariantCopy(&shallow.V, &byRef));
    EXPECT_EQ(KY_VT_STR | KY_VT_BYREF, shallow.V.vt);
    EXPECT_EQ(&handle, shallow.V.byref);

    // Started after the shallow copy, so the one new text counted below belongs to deep.
    const KyLiveHandleCheck handles;
    ASSERT_EQ(KY_R_OK, KyVariantCopyInd(&deep.V, &byRef));
    EXPECT_EQ(KY_VT_STR, deep.V.vt);
    EXPECT_NE(handle, deep.V.strVal);
    EXPECT_EQ(L"referenced", TextOf(deep.V.strVal));
    EXPECT_EQ(1, handles.Delta().Strings);

    EXPECT_EQ(KY_R_OK, KyVariantClear(&shallow.V));
    EXPECT_EQ(KY_R_OK, KyVariantClear(&byRef));
    // The one text still counted is the one in deep; a value of 0 would mean that clearing a
    // reference had destroyed the text behind it.
    EXPECT_EQ(1, handles.Delta().Strings) << "clearing a reference frees nothing";
    EXPECT_EQ(L"referenced", TextOf(handle));

    // Integer references are read at the width of their type.
    uint64_t size = 0x1122334455667788u;
    KYVARIANT sizeRef = Make(KY_VT_UINT16 | KY_VT_BYREF);
    sizeRef.byref = &size;
    // Also replaces the text that deep held so far. All eight bytes of size are non-zero, so a
    // narrower read would give a different number.
    ASSERT_EQ(KY_R_OK, KyVariantCopyInd(&deep.V, &sizeRef));
    EXPECT_EQ(KY_VT_UINT16, deep.V.vt);
    EXPECT_EQ(size, deep.V.ullVal);

    // A reference to a variant is copied as that variant's value.
    KYVARIANT target = I32(-3);
    KYVARIANT variantRef = Make(KY_VT_VARIANT | KY_VT_BYREF);
    variantRef.pvarVal = &target;
    ASSERT_EQ(KY_R_OK, KyVariantCopyInd(&deep.V, &variantRef));
    // The reference and the variant it points to are both resolved, which leaves a plain INT32.
    EXPECT_EQ(L"-3", Describe(deep.V));

    // A reference to itself ends in a refusal, not a hang.
    KYVARIANT loop = Make(KY_VT_VARIANT | KY_VT_BYREF);
    // Every step leads back to the same variant, so following the references needs a limit to come
    // to an end.
    loop.pvarVal = &loop;
    EXPECT_LT(KyVariantCopyInd(&deep.V, &loop), 0);
    KYVARIANT nullRef = Make(KY_VT_UINT32 | KY_VT_BYREF);
    EXPECT_EQ(KY_R_INVALID_POINTER, KyVariantCopyInd(&deep.V, &nullRef));
    // Neither refused call has changed the destination; it still shows the value copied before
    // them.
    EXPECT_EQ(L"-3", Describe(deep.V));
}

TEST_F(VariantTest, NestedVariantIsOwnedAndCopiedDeeply)
{
    KyVariantHolder outer, copy;
    // One holder is enough: clearing outer also frees the nested variant and its text.
    outer.V = Nested(Str(L"inner"));
    {
        const KyLiveHandleCheck handles;
        ASSERT_EQ(KY_R_OK, KyVariantCopy(&copy.V, &outer.V));
        ASSERT_EQ(KY_VT_VARIANT, copy.V.vt);
        // Both levels must differ. A shared inner variant or a shared text would be freed twice
        // when the two holders are cleared.
        EXPECT_NE(outer.V.pvarVal, copy.V.pvarVal);
        EXPECT_NE(outer.V.pvarVal->strVal, copy.V.pvarVal->strVal);
        EXPECT_EQ(L"inner", TextOf(copy.V.pvarVal->strVal));
        // Only the inner text shows here, since this counter covers texts and not the memory of
        // the nested variant.
        EXPECT_EQ(1, handles.Delta().Strings);
        KyVariantClear(&copy.V);
        EXPECT_TRUE(handles.Balanced()) << "clearing frees the nested value";
    }
}

// Chains built by a caller may be as deep as it likes: copies stop at the
// depth where conversions stop, and clearing never recurses.
TEST_F(VariantTest, NestingDepthIsBoundedForCopiesAndUnboundedForClear)
{
    // Wraps a text depth times. A depth of 2 gives a variant holding a variant holding "bottom";
    // each round passes ownership to the new outer level, so only the final result needs clearing.
    auto chain = [](size_t depth)
    {
        KYVARIANT v = Str(L"bottom");
        for (size_t level = 0; level < depth; ++level)
            v = Nested(v);
        return v;
    };
    // The rows are the last accepted depth, the first refused one, and a depth at which a
    // recursive walk could exhaust the stack before reaching the end.
    struct Case
    {
        size_t Depth;
        KYRESULT Expected;
    };
    // Conversions unwrap at most 32 nested variants; copies take the same.
    const Case cases[] = {{32, KY_R_OK}, {33, KY_R_INVALID_ARGUMENTS}, {300'000, KY_R_INVALID_ARGUMENTS}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Depth);
        KyVariantHolder source, destination;
        source.V = chain(c.Depth);
        destination.V = Str(L"kept");
        // Taken once both inputs exist, so a refused call has to leave it at zero: neither partial
        // copies left behind nor "kept" freed.
        const KyLiveHandleCheck handles;
        EXPECT_EQ(c.Expected, KyVariantCopy(&destination.V, &source.V));
        // At depth 32 this replaces the chain that the previous call put into the destination, so
        // it also exercises freeing a full chain.
        EXPECT_EQ(c.Expected, KyVariantCopyInd(&destination.V, &source.V));
        KyVariantHolder converted;
        EXPECT_EQ(c.Expected, KyVariantChangeType(&converted.V, &source.V, 0, KY_VT_STR));
        if (c.Expected < 0)
        {
            // Reading strVal is valid because the refused copies left the destination's type as
            // text.
            EXPECT_EQ(L"kept", TextOf(destination.V.strVal)) << "a refused copy leaves the destination";
            EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
        }
        else
        {
            // A copy keeps the nesting, while the conversion to text unwraps all 32 levels down to
            // "bottom".
            EXPECT_EQ(KY_VT_VARIANT, destination.V.vt);
            EXPECT_EQ(L"bottom", TextOf(converted.V.strVal));
        }
    }

    // Clearing a chain far deeper than any stack frees every level (the
    // sanitizer build sees a leak, the handle count a lost text).
    const KyLiveHandleCheck handles;
    // Not put in a holder, because the result of KyVariantClear is what the test checks.
    KYVARIANT deep = chain(300'000);
    // The whole chain holds a single text, at the very bottom. The count returns to zero only if
    // clearing gets through all 300000 levels.
    EXPECT_EQ(1, handles.Delta().Strings);
    EXPECT_EQ(KY_R_OK, KyVariantClear(&deep));
    EXPECT_EQ(KY_VT_EMPTY, deep.vt);
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}

} // namespace
