/*
 * Checks the move-only holders CKyREF, CKySREF and CKyBlob, which each own one core handle. The
 * tests compare handle addresses to tell a copy from a handover, and read the text or bytes back
 * to show that the content survived. Live handles are counted against the fixture's start values,
 * so a handle that was not destroyed on replacement becomes visible.
 */
#include "framework/kyhandles.h"

#include "support/handletracking.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <utility>

namespace
{
// Two holders of one handle would both destroy it, so copying is ruled out and a duplicate has to
// be asked for with Clone or Copy.
static_assert(!std::is_copy_constructible_v<CKyREF> && !std::is_copy_assignable_v<CKyREF>);
static_assert(!std::is_copy_constructible_v<CKySREF> && !std::is_copy_assignable_v<CKySREF>);
static_assert(!std::is_copy_constructible_v<CKyBlob> && !std::is_copy_assignable_v<CKyBlob>);
static_assert(std::is_nothrow_move_constructible_v<CKyREF> && std::is_nothrow_move_assignable_v<CKyBlob>);

using KyHandlesTest = KyTest::CHandleTrackingTest;

TEST_F(KyHandlesTest, RefAssignmentCopiesOrMakesTheNullReference)
{
    CKyREF ref;
    // An empty holder and a holder of the null reference both answer IsNull; the bool test and the
    // text tell them apart.
    EXPECT_TRUE(ref.IsNull());
    EXPECT_STREQ(ref.ToString().c_str(), L"");

    ref = static_cast<KYREF>(nullptr);
    ASSERT_TRUE(ref);
    EXPECT_TRUE(ref.IsNull()) << "six parts of 0 are the null reference";
    EXPECT_STREQ(ref.ToString().c_str(), L"0.0.0.0.0.0");

    // The last part is the largest 32-bit unsigned value, which would not survive being read as a
    // signed number.
    CKyREF source = CKyREF::FromString(L"1.2.3.4.5.4294967295");
    ASSERT_TRUE(source);
    ref = source.Get();
    EXPECT_NE(ref.Get(), source.Get()) << "the holder owns its own copy";
    EXPECT_STREQ(ref.ToString().c_str(), L"1.2.3.4.5.4294967295");
    EXPECT_FALSE(ref.IsNull());
    // The two are the handles of source and ref. The null reference that ref held before would
    // make it three.
    EXPECT_EQ(KyTestGetLiveHandleCounts().Refs - m_Handles.Start.Refs, 2) << "the old handle was destroyed";

    CKyREF clone = source.Clone();
    EXPECT_NE(clone.Get(), source.Get());
    EXPECT_STREQ(clone.ToString().c_str(), L"1.2.3.4.5.4294967295");
    EXPECT_FALSE(CKyREF().Clone());
}

// The copy is made before the held handle is destroyed (AddressSanitizer and
// handle tracking catch the other order).
TEST_F(KyHandlesTest, RefAssignedItsOwnHandle)
{
    CKyREF ref = CKyREF::FromString(L"7.0.0.0.0.9");
    ref = ref.Get();
    EXPECT_STREQ(ref.ToString().c_str(), L"7.0.0.0.0.9");
    // Attaching the handle already held must not destroy it, or the holder would keep a dead
    // handle.
    ref.Attach(ref.Get());
    EXPECT_STREQ(ref.ToString().c_str(), L"7.0.0.0.0.9");
}

TEST_F(KyHandlesTest, RefFromText)
{
    struct Case
    {
        const KYCHAR* text;
        bool valid;
    };
    // Valid text has exactly six numeric parts; five, seven, a letter, empty text and null each
    // give an empty holder.
    const Case cases[] = {
        {L"0.0.0.0.0.1", true},  {L"1.2.3.4.5", false}, {L"1.2.3.4.5.6.7", false},
        {L"1.2.3.4.5.x", false}, {L"", false},          {nullptr, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.text != nullptr ? c.text : L"(null)"));
        const CKyREF ref = CKyREF::FromString(c.text);
        EXPECT_EQ(static_cast<bool>(ref), c.valid);
    }
    EXPECT_TRUE(CKyREF::FromString(L"0.0.0.0.0.0").IsNull());
}

TEST_F(KyHandlesTest, HoldersHandTheirHandleOver)
{
    CKyREF ref = CKyREF::FromString(L"1.1.1.1.1.1");
    // From here until Attach no holder owns the handle, so nothing else would destroy it.
    KYREF handle = ref.Detach();
    EXPECT_FALSE(ref);
    CKyREF taker;
    taker.Attach(handle);
    EXPECT_EQ(taker.Get(), handle);

    // An out-parameter destroys what was held first.
    EXPECT_GE(KyStringToREF(L"2.2.2.2.2.2", taker.PutOut()), 0);
    EXPECT_STREQ(taker.ToString().c_str(), L"2.2.2.2.2.2");

    CKyREF moved(std::move(taker));
    EXPECT_FALSE(taker);
    // Detach left ref empty, so this move only destroys what moved held and leaves it empty too.
    moved = std::move(ref);
    EXPECT_FALSE(moved);
}

TEST_F(KyHandlesTest, SrefKeepsItsText)
{
    const CKySREF fromText(L"ReportingSystemAlarms.DatabaseFailure:DatabaseFailure");
    ASSERT_TRUE(fromText);
    EXPECT_STREQ(fromText.Text(), L"ReportingSystemAlarms.DatabaseFailure:DatabaseFailure");

    const CKyString name(L"alarm");
    CKySREF fromString(name);
    EXPECT_STREQ(fromString.Text(), L"alarm");
    fromString = CKySREF();
    // An empty holder still answers readable empty text, not a null pointer.
    EXPECT_STREQ(fromString.Text(), L"");
}

TEST_F(KyHandlesTest, BlobCopiesItsBytes)
{
    // The zero in the middle shows that the length comes from the given size and not from a
    // terminator.
    const uint8_t bytes[] = {'i', 'd', 0, 0xFF};
    CKyBlob blob(bytes, sizeof bytes);
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob.Size(), 4u);
    EXPECT_NE(blob.Bytes().data(), bytes);
    EXPECT_EQ(std::memcmp(blob.Bytes().data(), bytes, sizeof bytes), 0);

    CKyBlob copy = CKyBlob::Copy(blob.Get());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.Get(), blob.Get());
    EXPECT_EQ(std::memcmp(copy.Bytes().data(), bytes, sizeof bytes), 0);
    EXPECT_FALSE(CKyBlob::Copy(nullptr));

    // An empty holder can be asked for its size and bytes without a check beforehand.
    EXPECT_EQ(CKyBlob().Size(), 0u);
    EXPECT_TRUE(CKyBlob().Bytes().empty());
}
} // namespace
