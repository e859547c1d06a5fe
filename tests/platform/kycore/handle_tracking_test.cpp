// Live-handle counts and the exact tracking that catches bad destroys.
#include "kycore_test_util.h"

#include <functional>

namespace
{

class HandleTrackingTest : public KyCoreTest
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Tracking is switched off here too, because a failed ASSERT leaves a test before its own
    // closing call. The base TearDown must be called explicitly, or the balance check would be
    // lost.
    void TearDown() override
    {
        KyTestSetHandleTracking(false);
        KyCoreTest::TearDown();
    }
};

// One row per handle kind, so that the tests can loop over all five. Name is also part of the
// expected abort message in DoubleDestroyAborts and has to match the library's wording.
struct KindCase
{
    const char* Name;
    KyHandleKind Kind;
    // A pointer to member picks the counter that belongs to this kind out of a delta, as in
    // delta.*c.Count.
    int64_t KyLiveHandleCounts::*Count;
    std::function<void*()> Create;
    std::function<void(void*)> Destroy;
    // Zero means that no variant type is used for this kind; the handle is then destroyed
    // directly.
    uint16_t VariantType;
};

const KindCase kKinds[] = {
    {"text", KY_HANDLE_STRING, &KyLiveHandleCounts::Strings,
     [] { return static_cast<void*>(KyCreateString(L"t")); },
     [](void* h) { KyDestroyString(static_cast<KYSTR>(h)); }, KY_VT_STR},
    {"UUID", KY_HANDLE_UUID, &KyLiveHandleCounts::Uuids, [] { return static_cast<void*>(KyGenerateUUID()); },
     [](void* h) { KyDestroyUUID(static_cast<KYUUID*>(h)); }, KY_VT_UUID},
    {"REF", KY_HANDLE_REF, &KyLiveHandleCounts::Refs, [] { return static_cast<void*>(KyCreateREF()); },
     [](void* h) { KyDestroyREF(static_cast<KYREF>(h)); }, KY_VT_REF},
    {"SREF", KY_HANDLE_SREF, &KyLiveHandleCounts::Srefs,
     []
     {
         KYSREF s = nullptr;
         KyStringToSREF(L"alarm", &s);
         return static_cast<void*>(s);
     },
     [](void* h) { KyDestroySREF(static_cast<KYSREF>(h)); }, 0},
    {"blob", KY_HANDLE_BLOB, &KyLiveHandleCounts::Blobs,
     [] { return static_cast<void*>(KyCreateBlob(2, "ab")); },
     [](void* h) { KyDestroyBlob(static_cast<KYBLOB>(h)); }, KY_VT_BLOB},
};

TEST_F(HandleTrackingTest, EachKindIsCountedOnceMadeAndOnceDestroyed)
{
    for (const KindCase& c : kKinds)
    {
        SCOPED_TRACE(c.Name);
        // Taken before Create, so that the new handle appears in the delta as exactly one.
        const KyLiveHandleCheck check;
        void* handle = c.Create();
        ASSERT_NE(nullptr, handle);
        const KyLiveHandleCounts delta = check.Delta();
        EXPECT_EQ(1, delta.*c.Count);
        // The sum over all kinds shows that no other counter moved along with the expected one.
        EXPECT_EQ(1, delta.Strings + delta.Uuids + delta.Refs + delta.Srefs + delta.Blobs)
            << check.DeltaText();
        if (c.VariantType != 0)
        {
            // A variant that holds the handle destroys it when cleared.
            KYVARIANT v;
            KyVariantInit(&v);
            v.vt = c.VariantType;
            // The variant owns the handle from here on, so c.Destroy must not be called for it as
            // well.
            v.byref = handle;
            EXPECT_EQ(KY_R_OK, KyVariantClear(&v));
        }
        else
            c.Destroy(handle);
        EXPECT_TRUE(check.Balanced()) << check.DeltaText();
    }
}

TEST_F(HandleTrackingTest, TrackingKnowsWhichHandlesAreAlive)
{
    // This handle is counted but was made before tracking began, so the exact lookup below does
    // not find it.
    KYSTR before = KyCreateString(L"made before tracking");
    KyTestSetHandleTracking(true);
    EXPECT_TRUE(KyTestIsHandleTracking());
    EXPECT_FALSE(KyTestIsLiveString(before)) << "not known one by one";

    KYSTR text = KyCreateString(L"x");
    KYUUID* id = KyGenerateUUID();
    EXPECT_TRUE(KyTestIsLiveString(text));
    EXPECT_TRUE(KyTestIsLiveHandle(KY_HANDLE_UUID, id));
    EXPECT_FALSE(KyTestIsLiveHandle(KY_HANDLE_STRING, id)) << "live, but not as a text";
    KyDestroyString(text);
    EXPECT_FALSE(KyTestIsLiveString(text));
    KyDestroyUUID(id);

    // A handle that was alive when tracking started may still be destroyed.
    KyDestroyString(before);

    KyTestSetHandleTracking(false);
    EXPECT_FALSE(KyTestIsHandleTracking());
}

TEST_F(HandleTrackingTest, DoubleDestroyAborts)
{
    for (const KindCase& c : kKinds)
    {
        // The statement runs in a child process, so neither the tracking switch nor the handle
        // made there touches this process's counts. The text is a pattern searched for in the
        // child's error output.
        EXPECT_DEATH(
            {
                KyTestSetHandleTracking(true);
                void* handle = c.Create();
                c.Destroy(handle);
                c.Destroy(handle);
            },
            std::string("already destroyed ") + c.Name + " handle")
            << c.Name;
    }
}

TEST_F(HandleTrackingTest, DestroyOfAnUnknownPointerAborts)
{
    // An array that no create function returned, so tracking has no record of its address.
    static KYCHAR notAHandle[] = L"static text";
    EXPECT_DEATH(
        {
            KyTestSetHandleTracking(true);
            KyDestroyString(notAHandle);
        },
        "KyDestroyString: destroy of an unknown text handle");
    // Here the pointer is a live handle, but a REF given to the UUID destroy function; the message
    // names the kind it really has.
    EXPECT_DEATH(
        {
            KyTestSetHandleTracking(true);
            KYREF ref = KyCreateREF();
            KyDestroyUUID(reinterpret_cast<KYUUID*>(ref));
        },
        "KyDestroyUUID: destroy of a handle of another kind: a REF handle");
}

} // namespace
