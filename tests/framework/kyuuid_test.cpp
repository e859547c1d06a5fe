/*
 * Checks that an id keeps its value across text, comparison, containers and generation.
 * Compile-time checks come first, then tests that write the id as text, read it back, order it and
 * create new ones. One shared constant id links them: its text is expected in the first test and
 * parsed again in the later ones.
 */
#include "framework/kyuuid.h"

#include "support/handletracking.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_set>

namespace
{
constexpr CKyUUID ServiceId{0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA}};
static_assert(!ServiceId.IsNull() && CKyUUID().IsNull(), "ids are usable as constants");
// std::map and std::set need an ordering in which no id is less than itself. Being static_asserts,
// these checks also require the operators to stay constexpr.
static_assert(ServiceId == CKyUUID(ServiceId) && !(ServiceId < ServiceId));

using KyUUIDTest = KyTest::CHandleTrackingTest;

TEST_F(KyUUIDTest, TextForm)
{
    EXPECT_STREQ(ServiceId.ToString().c_str(), L"{736F2051-CE2B-49C3-86EE-7845992629EA}");
    EXPECT_STREQ(CKyUUID().ToString().c_str(), L"{00000000-0000-0000-0000-000000000000}");
    // The first two of the eight bytes form the fourth group and the other six the fifth: 0xFF,
    // 0x80 give FF80, and 0, 1, 2, 3, 4, 0xFE give 0001020304FE with the zeros kept.
    const CKyUUID high{0xFFFFFFFF, 0xFFFF, 0x8000, {0xFF, 0x80, 0, 1, 2, 3, 4, 0xFE}};
    EXPECT_STREQ(high.ToString().c_str(), L"{FFFFFFFF-FFFF-8000-FF80-0001020304FE}");
    EXPECT_TRUE(CKyUUID(high.ToString()) == high) << "the text form reads back";
}

TEST_F(KyUUIDTest, ParsingGivesTheIdOrTheNullUUID)
{
    struct Case
    {
        const KYCHAR* text;
        bool valid;
    };
    const Case cases[] = {
        {L"{736F2051-CE2B-49C3-86EE-7845992629EA}", true},
        {L"{736f2051-ce2b-49c3-86ee-7845992629ea}", true},
        {L"", false},
        {L"736F2051-CE2B-49C3-86EE-7845992629EA", false},
        {L"{736F2051-CE2B-49C3-86EE-7845992629EA}x", false},
        {L"{736F2051-CE2B-49C3-86EE-7845992629E}", false},
        {L"{736F2051-CE2B-49C3-86EE-7845992629EG}", false},
        {L"{736F2051-CE2B-49C3-86EE-78459926\u00E4}", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        // Starting from a generated id makes a failed parse visible: if it left the old value in
        // place, the comparison with the null UUID would fail.
        CKyUUID parsed = CKyUUID::Generate();
        EXPECT_EQ(parsed.FromString(CKyString(c.text)), c.valid);
        EXPECT_TRUE(parsed == (c.valid ? ServiceId : CKyUUID()))
            << "a text that is no id replaces the old id by the null UUID";

        KYSTR handle = KyCreateString(c.text);
        EXPECT_TRUE(CKyUUID(handle) == (c.valid ? ServiceId : CKyUUID()));
        KyDestroyString(handle);
    }
    EXPECT_TRUE(CKyUUID(CKyString()).IsNull());
}

TEST_F(KyUUIDTest, MapOrderComparesEachPartUnsigned)
{
    struct Case
    {
        const char* name;
        CKyUUID less;
        CKyUUID greater;
    };
    // Where parts follow the deciding one, the smaller id has the larger value there, so a
    // comparison that weighs later parts first fails. As signed numbers 0x7FFFFFFF and 0x80000000
    // would swap places.
    const Case cases[] = {
        {"first part",
         {0x7FFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         {0x80000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"second part",
         {1, 0x7FFF, 0xFFFF, {0xFF, 0, 0, 0, 0, 0, 0, 0}},
         {1, 0x8000, 0, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"third part", {1, 2, 0x7FFF, {0xFF, 0, 0, 0, 0, 0, 0, 0}}, {1, 2, 0x8000, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"first byte", {1, 2, 3, {0x7F, 0xFF, 0, 0, 0, 0, 0, 0}}, {1, 2, 3, {0x80, 0, 0, 0, 0, 0, 0, 0}}},
        {"last byte", {1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 0x7F}}, {1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 0x80}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.less < c.greater);
        EXPECT_FALSE(c.greater < c.less);
        EXPECT_FALSE(c.less == c.greater);
    }

    std::map<CKyUUID, int> byId{{ServiceId, 1}, {CKyUUID(), 0}};
    EXPECT_EQ(byId.begin()->second, 0);
    EXPECT_EQ(byId.at(CKyUUID(CKyString(L"{736F2051-CE2B-49C3-86EE-7845992629EA}"))), 1);
}

TEST_F(KyUUIDTest, GeneratedIdsAreFreshAndTheirHandlesDestroyed)
{
    std::set<CKyUUID> ordered;
    std::unordered_set<CKyUUID> hashed;
    for (int i = 0; i < 100; ++i)
    {
        const CKyUUID id = CKyUUID::Generate();
        EXPECT_FALSE(id.IsNull());
        // Each set drops an id it takes for a known one, so both sizes reach 100 only if neither
        // the ordering nor the equality merges two ids.
        ordered.insert(id);
        hashed.insert(id);
    }
    EXPECT_EQ(ordered.size(), 100u);
    EXPECT_EQ(hashed.size(), 100u);
}
} // namespace
