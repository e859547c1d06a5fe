/*
 * Checks how CKyCompPtr counts references, using fakes that record each AddRef and Release. The
 * fakes are local variables that start at zero references and stay readable after the last
 * release, so a test can compare the counts at each step. Copying, moving, attaching,
 * out-parameters and queries are each expected to leave one reference per non-null pointer. A
 * logging variant of the fake also shows the order of the calls.
 */
#include "framework/kycompptr.h"

#include "support/countingfake.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{
using KyTest::CCountingFake;

constexpr KYUUID IID_ITestOther = {0x5A1C0001, 0x0001, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};

// A fake that writes its reference traffic into a shared log, so a test can
// see the order in which two objects were touched.
class CLoggingFake : public CCountingFake
{
public:
    CLoggingFake(std::string name, std::vector<std::string>& log) : m_Name(std::move(name)), m_Log(log) {}

    uint32_t AddRef() override
    {
        // Logged before the call is passed on, so the entries stand in the order in which the
        // calls arrive.
        m_Log.push_back("AddRef " + m_Name);
        return CCountingFake::AddRef();
    }
    uint32_t Release() override
    {
        m_Log.push_back("Release " + m_Name);
        return CCountingFake::Release();
    }

private:
    std::string m_Name;
    // Only a reference, so the log must be declared before the fakes, and before the pointers
    // whose destructors still write to it.
    std::vector<std::string>& m_Log;
};

// Up-casts convert implicitly; a down-cast has to go through QueryInterface.
static_assert(std::is_convertible_v<CKyCompPtr<IKyComponentLifecycle>, CKyCompPtr<IKyUnknown>>);
// Asks for constructible rather than convertible, so that an explicit constructor would be caught
// too.
static_assert(!std::is_constructible_v<CKyCompPtr<IKyComponentLifecycle>, CKyCompPtr<IKyUnknown>>);

TEST(CKyCompPtr, OwnsExactlyOneReferenceThroughCopiesMovesAndDestruction)
{
    CCountingFake object;
    {
        CKyCompPtr<IKyUnknown> first(&object);
        EXPECT_EQ(object.References(), 1u);
        {
            CKyCompPtr<IKyUnknown> copy(first);
            EXPECT_EQ(object.References(), 2u);
            CKyCompPtr<IKyUnknown> moved(std::move(copy));
            // The move hands the reference over: the count stays at 2 and copy is left null.
            EXPECT_EQ(object.References(), 2u);
            EXPECT_EQ(copy.Get(), nullptr);
            CKyCompPtr<IKyUnknown> assigned;
            assigned = moved;
            EXPECT_EQ(object.References(), 3u);
            // Both pointers hold the same object here. The target gives up its own reference and
            // takes over the one of moved, so 3 becomes 2.
            assigned = std::move(moved);
            EXPECT_EQ(object.References(), 2u);
        }
        // Only assigned still held a reference at the end of the block; copy and moved were null,
        // so 2 becomes 1.
        EXPECT_EQ(object.References(), 1u);
    }
    EXPECT_EQ(object.References(), 0u);
    EXPECT_EQ(object.OverReleases(), 0u);
}

TEST(CKyCompPtr, AssigningItsOwnPointerNeitherReleasesNorAddsAReference)
{
    CCountingFake object;
    CKyCompPtr<IKyUnknown> pointer(&object);
    // Calls are compared instead of the resulting count, because an AddRef followed by a Release
    // would leave the count unchanged and go unnoticed.
    const uint32_t addRefs = object.AddRefs();
    const uint32_t releases = object.Releases();

    pointer = &object;
    // The self-assignments are the point of this test.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-assign-overloaded"
#pragma clang diagnostic ignored "-Wself-move"
#elif defined(__GNUC__) && __GNUC__ >= 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wself-move"
#endif
    pointer = pointer;
    // A move that empties its source without looking for this case would leave the pointer null.
    pointer = std::move(pointer);
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__) && __GNUC__ >= 13
#pragma GCC diagnostic pop
#endif

    EXPECT_EQ(object.AddRefs(), addRefs);
    EXPECT_EQ(object.Releases(), releases);
    EXPECT_EQ(pointer.Get(), &object);
}

// The new object may be kept alive only by the old one; releasing the old one
// first would leave the pointer holding a dead object.
TEST(CKyCompPtr, AssignmentReferencesTheNewObjectBeforeReleasingTheOld)
{
    std::vector<std::string> log;
    CLoggingFake oldObject("old", log);
    CLoggingFake newObject("new", log);
    CKyCompPtr<IKyUnknown> pointer(&oldObject);
    CKyCompPtr<IKyUnknown> other(&newObject);
    // Drops the two AddRef entries made by constructing the pointers, so that only the assignment
    // is in the log.
    log.clear();

    pointer = other;

    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "AddRef new");
    EXPECT_EQ(log[1], "Release old");
}

TEST(CKyCompPtr, ReleaseAnswersTheObjectsCountAndZeroWhenNull)
{
    CCountingFake object;
    // A reference of the test's own, so that the pointer's release answers 1 and can be told from
    // the 0 of a null pointer.
    object.AddRef();
    CKyCompPtr<IKyUnknown> pointer(&object);

    EXPECT_EQ(pointer.Release(), 1u);
    EXPECT_EQ(pointer.Get(), nullptr);
    EXPECT_EQ(pointer.Release(), 0u);
    EXPECT_EQ(object.References(), 1u);
    object.Release();
}

TEST(CKyCompPtr, OutParameterTakesOverTheCalleesReferenceWithoutASecondAddRef)
{
    CCountingFake previous;
    CCountingFake handedOut;
    CKyCompPtr<IKyUnknown> pointer(&previous);

    // What a callee does with an out-parameter: write the pointer with the one
    // reference that belongs to the caller.
    auto callee = [&handedOut](IKyUnknown** out)
    {
        handedOut.AddRef();
        *out = &handedOut;
    };
    // The callee overwrites the slot without looking at it, so PutOut has to release the previous
    // object first or its reference would be lost.
    callee(pointer.PutOut());

    EXPECT_EQ(previous.References(), 0u);
    EXPECT_EQ(handedOut.References(), 1u);
    EXPECT_EQ(handedOut.AddRefs(), 1u);
    pointer = nullptr;
    EXPECT_EQ(handedOut.References(), 0u);
}

TEST(CKyCompPtr, AttachAndDetachHandOverAReferenceUnchanged)
{
    CCountingFake object;
    object.AddRef();
    CKyCompPtr<IKyUnknown> pointer;
    // Takes over the reference added by hand above; the count stays at 1.
    pointer.Attach(&object);
    EXPECT_EQ(object.References(), 1u);

    IKyUnknown* raw = pointer.Detach();
    EXPECT_EQ(raw, &object);
    EXPECT_EQ(pointer.Get(), nullptr);
    EXPECT_EQ(object.References(), 1u);
    // Detach gave the reference back to the caller, who now has to release it.
    raw->Release();
}

TEST(CKyCompPtr, QueryInterfaceMayAnswerIntoTheSamePointer)
{
    CCountingFake object({IID_ITestOther});
    CKyCompPtr<IKyUnknown> pointer(&object);

    // The pointer is both the object asked and the place for the answer. The query adds one
    // reference and the old one is released, so the count ends at 1; releasing first could destroy
    // the object in the middle of its own call.
    EXPECT_EQ(pointer.QueryInterface(IID_ITestOther, pointer), KY_R_OK);
    EXPECT_EQ(pointer.Get(), &object);
    EXPECT_EQ(object.References(), 1u);

    const KYUUID unknownId = {0xDEAD, 0, 0, {}};
    // A refused query still replaces the target: the pointer becomes null and the last reference
    // goes.
    EXPECT_EQ(pointer.QueryInterface(unknownId, pointer), KY_R_NO_INTERFACE);
    EXPECT_EQ(pointer.Get(), nullptr);
    EXPECT_EQ(object.References(), 0u);

    CKyCompPtr<IKyUnknown> answer;
    // The pointer is null by now, and asking through it is answered with an error instead of a
    // call on a null object.
    EXPECT_EQ(pointer.QueryInterface(IID_IKyUnknown, answer), KY_R_INVALID_POINTER);
}
} // namespace
