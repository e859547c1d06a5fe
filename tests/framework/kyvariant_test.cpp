/*
 * Checks how the variant wrapper owns, copies, converts and hands over the value inside a raw
 * KYVARIANT. Text values are followed by their buffer address: a different address after an
 * operation means a deep copy, the same address means the value was passed on. Number conversions
 * run through a table of cases, and a counting object shows how many references the variants hold.
 */
#include "framework/kyvariant.h"

#include "kycore/kyresult.h"
#include "support/countingfake.h"
#include "support/handletracking.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace
{
using KyVariantTest = KyTest::CHandleTrackingTest;

// Reads strVal without looking at the type, so v must hold text. The pointer still belongs to the
// variant: it ends with the variant's value, and the caller must not destroy it.
const KYCHAR* TextOf(const CKyVariant& v)
{
    return v.Get().strVal;
}

TEST_F(KyVariantTest, TextVariants)
{
    const CKyString source(L"abc");
    CKyVariant fromString(source);
    EXPECT_EQ(fromString.Type(), KY_VT_STR);
    EXPECT_STREQ(TextOf(fromString), L"abc");
    EXPECT_NE(TextOf(fromString), source.c_str()) << "the variant owns a copy";

    // A string without text still becomes a text variant with a real, empty buffer, so a reader of
    // strVal needs no null check.
    CKyVariant fromNoText{CKyString()};
    EXPECT_EQ(fromNoText.Type(), KY_VT_STR);
    ASSERT_NE(TextOf(fromNoText), nullptr);
    EXPECT_STREQ(TextOf(fromNoText), L"");

    CKyVariant assigned = CKyVariant::FromUInt32(5);
    assigned = source;
    EXPECT_STREQ(TextOf(assigned), L"abc");
    assigned = L"wide";
    EXPECT_STREQ(TextOf(assigned), L"wide");

    // A null wide text is the empty text, not a buffer of 0xFFFFFFFF characters.
    assigned = static_cast<const KYCHAR*>(nullptr);
    EXPECT_EQ(assigned.Type(), KY_VT_STR);
    ASSERT_NE(TextOf(assigned), nullptr);
    EXPECT_STREQ(TextOf(assigned), L"");
    EXPECT_EQ(KyStringLen(TextOf(assigned)), 0u);

    // Assigning the variant its own text reads it before it is cleared.
    assigned = L"mine";
    assigned = TextOf(assigned);
    EXPECT_STREQ(TextOf(assigned), L"mine");
}

TEST_F(KyVariantTest, CopyAndMoveOwnTheirValues)
{
    // std::vector moves its elements on growth only if their move constructor cannot throw;
    // otherwise it copies them, here with a new buffer for each text.
    static_assert(std::is_nothrow_move_constructible_v<CKyVariant> &&
                  std::is_nothrow_move_assignable_v<CKyVariant>);

    CKyVariant original(L"deep");
    CKyVariant copy(original);
    EXPECT_NE(TextOf(copy), TextOf(original));
    EXPECT_STREQ(TextOf(copy), L"deep");

    CKyVariant assigned(L"replaced");
    assigned = original;
    EXPECT_NE(TextOf(assigned), TextOf(original));
    EXPECT_STREQ(TextOf(assigned), L"deep");

    // The alias names the same object, so source and target of both assignments are identical. An
    // assignment that cleared its target first would lose the text before taking it.
    CKyVariant& alias = assigned;
    assigned = alias;
    EXPECT_STREQ(TextOf(assigned), L"deep");
    assigned = std::move(alias);
    EXPECT_STREQ(TextOf(assigned), L"deep");

    const KYCHAR* text = TextOf(original);
    CKyVariant moved(std::move(original));
    EXPECT_EQ(TextOf(moved), text) << "a move hands the same value over";
    EXPECT_TRUE(original.IsEmpty());
    // Here copy still owns its own text, which the move assignment has to free before it takes
    // over the buffer that began in original.
    copy = std::move(moved);
    EXPECT_EQ(TextOf(copy), text);
    EXPECT_TRUE(moved.IsEmpty());
}

TEST_F(KyVariantTest, ChangeType)
{
    CKyVariant number(L"17");
    // The conversion happens in place: the text "17" is replaced by the number 17, which is then
    // read from ulVal. A negative result means failure.
    EXPECT_EQ(number.ChangeType(KY_VT_UINT32), 0);
    EXPECT_EQ(number.Type(), KY_VT_UINT32);
    EXPECT_EQ(number.Get().ulVal, 17u);
    EXPECT_EQ(number.ChangeType(KY_VT_UINT32), 0) << "the same type is left alone";

    CKyVariant text(L"not a number");
    EXPECT_LT(text.ChangeType(KY_VT_UINT32), 0);
    EXPECT_EQ(text.Type(), KY_VT_STR) << "a failed change leaves the value";
    EXPECT_STREQ(TextOf(text), L"not a number");
}

TEST_F(KyVariantTest, ToUInt32)
{
    // The by-reference case reads this variable only when ToUInt32 runs, so it has to outlive the
    // table. The value lies above 2147483647; read as a signed number it would be negative, and
    // negative values give 0.
    uint32_t referenced = 4000000000u;
    KYVARIANT byRef;
    KyVariantInit(&byRef);
    byRef.vt = KY_VT_UINT32 | KY_VT_BYREF;
    byRef.byref = &referenced;
    KYVARIANT nullRef = byRef;
    nullRef.byref = nullptr;

    struct Case
    {
        const char* name;
        CKyVariant value;
        uint32_t expected;
    };
    // Entries 1 and 2 start empty and are filled by index below, so the order of the table
    // matters. Values that do not convert give 0, so the result alone does not tell a failure from
    // a real zero.
    Case cases[] = {
        {"uint32", CKyVariant::FromUInt32(7), 7},
        {"uint32 by reference", CKyVariant(), 4000000000u},
        {"uint32 by null reference", CKyVariant(), 0},
        {"text of a number", CKyVariant(L"42"), 42},
        {"text of no number", CKyVariant(L"abc"), 0},
        {"negative", CKyVariant::FromInt32(-1), 0},
        {"64-bit out of range", CKyVariant::FromUInt64(0x100000000ull), 0},
        {"bool", CKyVariant::FromBool(true), 1},
        {"empty", CKyVariant(), 0},
    };
    // A by-reference value points to memory the variant does not own (clearing
    // it frees nothing); its bits are placed directly.
    *cases[1].value.GetAddress() = byRef;
    *cases[2].value.GetAddress() = nullRef;
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.ToUInt32(), c.expected);
    }
}

TEST_F(KyVariantTest, OwnershipHandOver)
{
    CKyVariant v(L"handed over");
    const KYCHAR* text = TextOf(v);
    // Detach gives up ownership without freeing: until Attach runs, raw is the only holder of the
    // buffer and nothing would free it.
    KYVARIANT raw = v.Detach();
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(raw.strVal, text);

    CKyVariant taker;
    taker.Attach(raw);
    EXPECT_EQ(raw.vt, KY_VT_EMPTY) << "the given variant cannot be cleared twice";
    EXPECT_EQ(TextOf(taker), text);

    // An out-parameter replaces the old value without leaking it.
    const CKyVariant source(L"source");
    EXPECT_EQ(KyVariantCopy(taker.PutOut(), source.Ptr()), 0);
    EXPECT_STREQ(TextOf(taker), L"source");

    // Building a variant from a raw one copies the value, unlike Attach, so source and fromRaw
    // each free their own buffer.
    CKyVariant fromRaw(source.Get());
    EXPECT_NE(TextOf(fromRaw), TextOf(source));
    EXPECT_STREQ(CKyString(fromRaw).c_str(), L"source");
}

TEST_F(KyVariantTest, ValueKinds)
{
    const CKyUUID id(0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA});
    CKyVariant uuid = CKyVariant::FromUUID(id);
    ASSERT_EQ(uuid.Type(), KY_VT_UUID);
    EXPECT_TRUE(CKyUUID(*uuid.Get().uuidVal) == id);

    CKyREF ref = CKyREF::FromString(L"1.2.3.4.5.6");
    const KYREF handle = ref.Get();
    CKyVariant refValue = CKyVariant::FromREF(std::move(ref));
    EXPECT_EQ(refValue.Type(), KY_VT_REF);
    EXPECT_EQ(refValue.Get().refVal, handle) << "the variant takes the handle over";
    // The moved-from reference has to be empty, otherwise both it and the variant would destroy
    // the same handle.
    EXPECT_FALSE(ref);
    EXPECT_TRUE(CKyVariant::FromREF(CKyREF()).IsEmpty());

    const uint8_t bytes[] = {1, 2, 3};
    CKyVariant blob = CKyVariant::FromBlob(CKyBlob(bytes, sizeof bytes));
    ASSERT_EQ(blob.Type(), KY_VT_BLOB);
    EXPECT_EQ(blob.Get().blobVal->Size, 3u);

    // 0xFFFFFFFFFF is 2 to the power of 40 minus 1, or 1099511627775. Cut to 32 bits it would read
    // 4294967295.
    EXPECT_STREQ(CKyString(CKyVariant::FromUInt64(0xFFFFFFFFFFull)).c_str(), L"1099511627775");
    EXPECT_STREQ(CKyString(CKyVariant::FromInt32(-5)).c_str(), L"-5");

    // The object is declared outside the block so that it outlives both variants. Its count goes
    // from 0 to 1 with the first variant and to 2 with the copy, and the end of the block brings
    // it back to 0.
    KyTest::CCountingFake object;
    {
        CKyVariant unknown = CKyVariant::FromUnknown(&object);
        EXPECT_EQ(unknown.Type(), KY_VT_UNKNOWN);
        EXPECT_EQ(object.References(), 1u);
        CKyVariant second(unknown);
        EXPECT_EQ(object.References(), 2u);
    }
    EXPECT_EQ(object.References(), 0u);
    EXPECT_EQ(object.OverReleases(), 0u);
}
} // namespace
