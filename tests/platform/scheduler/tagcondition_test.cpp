// The tag conditions as a table: each comparison on numbers and texts, the
// comparand as a nested variant or as a text converted to the tag's type, a
// text that does not convert, and the change condition.
#include "host/scheduler/tagcondition.h"

#include "support/handletracking.h"

#include "framework/kyvariant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace
{
using HostRuntime::ConditionHolds;
using HostRuntime::ValueChanged;

CKyVariant Int(int32_t value)
{
    return CKyVariant::FromInt32(value);
}
CKyVariant Text(const KYCHAR* text)
{
    return CKyVariant(text);
}
// A KY_VT_VARIANT holding a copy of the value.
CKyVariant Nested(const CKyVariant& inner)
{
    // Initialised here but not cleared: what it points at goes over to the result below.
    KYVARIANT outer;
    KyVariantInit(&outer);
    outer.vt = KY_VT_VARIANT;
    // On the heap because the returned variant outlives this function and keeps pointing at the
    // inner one.
    outer.pvarVal = static_cast<KYVARIANT*>(std::malloc(sizeof(KYVARIANT)));
    // Fresh memory holds no valid variant yet, and the copy needs an initialised destination.
    KyVariantInit(outer.pvarVal);
    KyVariantCopy(outer.pvarVal, inner.Ptr());
    CKyVariant result;
    // Attach takes over outer with its allocation, so clearing outer as well would free the inner
    // variant twice.
    result.Attach(outer);
    return result;
}

// Value and Comparand are functions, so the variants are made inside the running test, under its
// fixture, and not when the static table is set up.
struct CCase
{
    const char* Name;
    // As the rows show: 1 is ==, 2 is !=, 3 is <, 4 is <=, 5 is > and 6 is >=. For 0 and 7 the
    // answer is false even with equal operands.
    uint32_t Condition;
    std::function<CKyVariant()> Value;
    std::function<CKyVariant()> Comparand;
    bool Holds;
};

// Every operator has a row that holds and one that does not. Some operands are picked to catch a
// wrong way of comparing: 1 << 40 has 32 zero low bits, so cut to 32 bits it would lose against 7;
// and -5 is below -4 as a number, while as text "-5" sorts after "-4".
const CCase Cases[] = {
    {"5 == 5", 1, [] { return Int(5); }, [] { return Int(5); }, true},
    {"5 == 6", 1, [] { return Int(5); }, [] { return Int(6); }, false},
    {"5 != 6", 2, [] { return Int(5); }, [] { return Int(6); }, true},
    {"5 != 5", 2, [] { return Int(5); }, [] { return Int(5); }, false},
    {"-1 < 0 (signed)", 3, [] { return Int(-1); }, [] { return Int(0); }, true},
    {"5 < 5", 3, [] { return Int(5); }, [] { return Int(5); }, false},
    {"5 <= 5", 4, [] { return Int(5); }, [] { return Int(5); }, true},
    {"6 <= 5", 4, [] { return Int(6); }, [] { return Int(5); }, false},
    {"6 > 5", 5, [] { return Int(6); }, [] { return Int(5); }, true},
    {"5 > 5", 5, [] { return Int(5); }, [] { return Int(5); }, false},
    {"5 >= 5", 6, [] { return Int(5); }, [] { return Int(5); }, true},
    {"4 >= 5", 6, [] { return Int(4); }, [] { return Int(5); }, false},
    {"unsigned 64-bit order", 5, [] { return CKyVariant::FromUInt64(1ull << 40); },
     [] { return CKyVariant::FromUInt64(7); }, true},
    {"text comparand converted to the tag's integer", 1, [] { return Int(42); }, [] { return Text(L"42"); },
     true},
    {"negative text comparand", 3, [] { return Int(-5); }, [] { return Text(L"-4"); }, true},
    {"text that does not convert never matches ==", 1, [] { return Int(42); }, [] { return Text(L"4x2"); },
     false},
    {"text that does not convert never matches !=", 2, [] { return Int(42); }, [] { return Text(L"abc"); },
     false},
    {"nested variant unwrapped", 1, [] { return Int(7); }, [] { return Nested(Int(7)); }, true},
    {"nested text unwrapped and converted", 5, [] { return Int(8); }, [] { return Nested(Text(L"7")); },
     true},
    {"texts by code point", 3, [] { return Text(L"abc"); }, [] { return Text(L"abd"); }, true},
    {"texts equal", 1, [] { return Text(L"ON"); }, [] { return Text(L"ON"); }, true},
    {"integer comparand against a text tag", 1, [] { return Text(L"12"); }, [] { return Int(12); }, true},
    {"boolean against text 1", 1, [] { return CKyVariant::FromBool(true); }, [] { return Text(L"1"); }, true},
    {"condition 0 is not a comparison", 0, [] { return Int(5); }, [] { return Int(5); }, false},
    {"condition 7 never holds", 7, [] { return Int(5); }, [] { return Int(5); }, false},
    {"empty tag value", 1, [] { return CKyVariant(); }, [] { return Int(5); }, false},
};

class TagCondition : public KyTest::CHandleTrackingTest
{
};

TEST_F(TagCondition, ComparisonTable)
{
    for (const CCase& c : Cases)
    {
        // Both are named locals because Ptr() points into the comparand, which must live through
        // the call.
        const CKyVariant value = c.Value();
        const CKyVariant comparand = c.Comparand();
        // EXPECT keeps the loop going after a failure, and the name tells which row it was.
        EXPECT_EQ(c.Holds, ConditionHolds(c.Condition, value, comparand.Ptr())) << c.Name;
    }
}

TEST_F(TagCondition, MissingComparandNeverHolds)
{
    // Condition 2 is part of the range on purpose: a missing comparand does not count as a
    // different value, so != is false too.
    for (uint32_t condition = 1; condition <= 6; ++condition)
        EXPECT_FALSE(ConditionHolds(condition, Int(1), nullptr)) << condition;
}

TEST_F(TagCondition, ChangeCondition)
{
    EXPECT_TRUE(ValueChanged(nullptr, Int(1))) << "the first write is a change";
    // The temporary behind Ptr() lives until the whole expression is done, so the pointer is valid
    // during the call.
    EXPECT_FALSE(ValueChanged(Int(1).Ptr(), Int(1)));
    EXPECT_TRUE(ValueChanged(Int(1).Ptr(), Int(2)));
    EXPECT_TRUE(ValueChanged(Int(1).Ptr(), Text(L"1"))) << "another type is another value";
    EXPECT_FALSE(ValueChanged(Text(L"a").Ptr(), Text(L"a")));
}
} // namespace
