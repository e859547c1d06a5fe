/*
 * Checks the variant maps keyed by text and by id, the snapshots that CreateEnum makes of them,
 * and the plain variant array. A test typically fills a map with SetAt, takes a snapshot and reads
 * it by index or by key. The checks cover the sort order, refused misuse, and who owns what is
 * handed out. KyVariantClear is replaced for the whole program by a version that passes the call
 * on unless a test has asked for one failure. The fixture tracks handles around each test, so a
 * leaked text or value fails it.
 */
#include "framework/kymap.h"

#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include "framework/kyvariant.h"
#include "kycore/kyresult.h"
#include "support/countingfake.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// While set, the next KyVariantClear made by this program answers the value
// without clearing anything; the core library's own clear never fails for a
// valid variant, so this is the only way to reach that path.
static std::atomic<KYRESULT> g_FailNextClear{KY_R_OK};

// Carries the C name of the library function, so calls that the linker binds to this program
// arrive here first and are then passed on.
extern "C" KYRESULT KyVariantClear(KYVARIANT* variant)
{
    // Reads and resets in one step, so exactly one clear fails. The clears that follow, including
    // those in destructors, work again and nothing leaks.
    const KYRESULT injected = g_FailNextClear.exchange(KY_R_OK);
    // Only negative results are failures; KY_R_OK means that nothing was injected and the call
    // goes on to the library.
    if (injected < 0)
        return injected;
    using ClearFunction = KYRESULT (*)(KYVARIANT*);
    // RTLD_NEXT looks for the name behind the module that holds this function. A normal lookup
    // could find this function again and recurse without end. The static keeps the address, so the
    // search runs once.
    static const auto real = reinterpret_cast<ClearFunction>(dlsym(RTLD_NEXT, "KyVariantClear"));
    return real(variant);
}

namespace
{
class KyMapTest : public ::testing::Test
{
protected:
    void SetUp() override { KyTestSetHandleTracking(true); }
    void TearDown() override
    {
        // Compared while tracking is still on. The locals of the test body are already destroyed
        // at this point, so whatever remains was leaked.
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
        KyTestSetHandleTracking(false);
    }

    KyLiveHandleCheck m_Handles;
};

CKyVariant Text(const KYCHAR* text)
{
    return CKyVariant(text);
}

std::wstring TextOf(const KYVARIANT& value)
{
    // Answers a marker for another type or a null text, so a wrong value fails the comparison with
    // a readable message instead of reading through a null pointer.
    return value.vt == KY_VT_STR && value.strVal != nullptr ? std::wstring(value.strVal) : L"<not a text>";
}

// Every out-parameter an enumerator operation may write, preset to values
// that a misuse must leave alone.
struct Outs
{
    // Detach hands the value over to the plain struct, which has no destructor of its own; that is
    // why the destructor below clears it.
    Outs() { value = CKyVariant::FromInt32(5).Detach(); }
    ~Outs() { KyVariantClear(&value); }
    // A copy would hold the same variant, and both destructors would clear it.
    Outs(const Outs&) = delete;
    Outs& operator=(const Outs&) = delete;

    uint32_t count = 77;
    KYVARIANT value;
    // Serves only as an address to compare with. It is declared before pointer and key, which both
    // take that address.
    KYVARIANT sentinelTarget{};
    KYVARIANT* pointer = &sentinelTarget;
    bool contained = true;
    // Not a real text: it may be compared but never read or destroyed.
    KYSTR key = reinterpret_cast<KYSTR>(&sentinelTarget);
    int32_t id = 77;

    // Compares each member with its preset. The value 5 is checked together with its type, so a
    // value that was cleared or replaced is noticed.
    bool Untouched() const
    {
        return count == 77 && value.vt == KY_VT_INT32 && value.lVal == 5 && pointer == &sentinelTarget &&
               contained && key == reinterpret_cast<const KYCHAR*>(&sentinelTarget) && id == 77;
    }
};

TEST_F(KyMapTest, StringEnumeratorRefusesEveryMisuseAndWritesNothing)
{
    CKyMapStringToVariant map;
    // A single entry, so index 0 is valid and index 1 is the first one past the end.
    ASSERT_EQ(map.SetAt(CKyString(L"a"), Text(L"one")), KY_R_OK);
    CKyCompPtr<IKyMapStringToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);
    // A stored key, so the cases that pass it with a null out-pointer can fail only because of
    // that pointer.
    CKyString present(L"a");
    CKyString absent(L"b");

    struct Case
    {
        const char* name;
        std::function<KYRESULT(IKyMapStringToVariant*, Outs&)> call;
    };
    const Case cases[] = {
        {"Count null", [](auto* e, Outs&) { return e->Count(nullptr); }},
        {"ElementAt past end", [](auto* e, Outs& o) { return e->ElementAt(1, &o.value); }},
        {"ElementAt null", [](auto* e, Outs&) { return e->ElementAt(0, nullptr); }},
        {"ElementPtrAt past end", [](auto* e, Outs& o) { return e->ElementPtrAt(1, &o.pointer); }},
        {"ElementPtrAt null", [](auto* e, Outs&) { return e->ElementPtrAt(0, nullptr); }},
        {"ContainsKey null key", [](auto* e, Outs& o) { return e->ContainsKey(nullptr, &o.contained); }},
        {"ContainsKey null out",
         [&](auto* e, Outs&) { return e->ContainsKey(present.GetHandle(), nullptr); }},
        {"KeyAt past end", [](auto* e, Outs& o) { return e->KeyAt(1, &o.key); }},
        {"KeyAt null", [](auto* e, Outs&) { return e->KeyAt(0, nullptr); }},
        {"ValueAt null key", [](auto* e, Outs& o) { return e->ValueAt(nullptr, &o.value); }},
        {"ValueAt absent key", [&](auto* e, Outs& o) { return e->ValueAt(absent.GetHandle(), &o.value); }},
        {"ValueAt null out", [&](auto* e, Outs&) { return e->ValueAt(present.GetHandle(), nullptr); }},
    };
    for (const Case& c : cases)
    {
        // New presets for each case, so a write in one case cannot hide or cause a failure in the
        // next.
        Outs outs;
        // The enumerators answer each misuse with KY_R_FAIL, null pointers included, unlike
        // QueryInterface, which has KY_R_INVALID_POINTER for those.
        EXPECT_EQ(c.call(snapshot.Get(), outs), KY_R_FAIL) << c.name;
        EXPECT_TRUE(outs.Untouched()) << c.name;
    }
}

TEST_F(KyMapTest, IdEnumeratorRefusesEveryMisuseAndWritesNothing)
{
    CKyMapIDToVariant map;
    // With 6 as the only key, index 1 is past the end and -6 is absent, so neither an index taken
    // for a key nor a lost sign can pass.
    ASSERT_EQ(map.SetAt(6, Text(L"six")), KY_R_OK);
    CKyCompPtr<IKyMapIDToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);

    struct Case
    {
        const char* name;
        std::function<KYRESULT(IKyMapIDToVariant*, Outs&)> call;
    };
    // The index 0xFFFFFFFF would be -1 as a signed number and slip through a check that only asks
    // whether it is below the count.
    const Case cases[] = {
        {"Count null", [](auto* e, Outs&) { return e->Count(nullptr); }},
        {"ElementAt past end", [](auto* e, Outs& o) { return e->ElementAt(1, &o.value); }},
        {"ElementAt huge index", [](auto* e, Outs& o) { return e->ElementAt(0xFFFFFFFFu, &o.value); }},
        {"ElementPtrAt past end", [](auto* e, Outs& o) { return e->ElementPtrAt(1, &o.pointer); }},
        {"ContainsKey null out", [](auto* e, Outs&) { return e->ContainsKey(6, nullptr); }},
        {"KeyAt past end", [](auto* e, Outs& o) { return e->KeyAt(1, &o.id); }},
        {"KeyAt null", [](auto* e, Outs&) { return e->KeyAt(0, nullptr); }},
        {"ValueAt absent key", [](auto* e, Outs& o) { return e->ValueAt(-6, &o.value); }},
        {"ValueAt null out", [](auto* e, Outs&) { return e->ValueAt(6, nullptr); }},
    };
    for (const Case& c : cases)
    {
        Outs outs;
        EXPECT_EQ(c.call(snapshot.Get(), outs), KY_R_FAIL) << c.name;
        EXPECT_TRUE(outs.Untouched()) << c.name;
    }
}

TEST_F(KyMapTest, EmptyMapsGiveEmptySnapshots)
{
    CKyCompPtr<IKyMapIDToVariant> ids;
    // The map is a temporary that is gone after this statement, so the snapshot has to stand on
    // its own.
    ASSERT_EQ(CKyMapIDToVariant().CreateEnum(ids.PutOut()), KY_R_OK);
    CKyCompPtr<IKyMapStringToVariant> texts;
    ASSERT_EQ(CKyMapStringToVariant().CreateEnum(texts.PutOut()), KY_R_OK);
    // Both snapshot types derive from IKyArrayVariant, so one loop can test the part they share.
    for (IKyArrayVariant* array :
         {static_cast<IKyArrayVariant*>(ids.Get()), static_cast<IKyArrayVariant*>(texts.Get())})
    {
        // Preset to something other than 0, so the 0 below must have been written by Count.
        uint32_t count = 9;
        EXPECT_EQ(array->Count(&count), KY_R_OK);
        EXPECT_EQ(count, 0u);
        CKyVariant value;
        EXPECT_EQ(array->ElementAt(0, value.GetAddress()), KY_R_FAIL);
    }
}

TEST_F(KyMapTest, CreateEnumWithoutOutPointerFails)
{
    EXPECT_EQ(CKyMapIDToVariant().CreateEnum(nullptr), KY_R_FAIL);
    EXPECT_EQ(CKyMapStringToVariant().CreateEnum(nullptr), KY_R_FAIL);
    EXPECT_EQ(CKyArrayVariant::Create({}, nullptr), KY_R_FAIL);
}

TEST_F(KyMapTest, IdsComeOutInSignedOrderWhateverTheInsertionOrder)
{
    CKyMapIDToVariant map;
    // Each value is ten times its key, so a value that was sorted apart from its key would show.
    for (int32_t id : {-1, 6, 2})
        ASSERT_EQ(map.SetAt(id, CKyVariant::FromInt32(id * 10)), KY_R_OK);
    CKyCompPtr<IKyMapIDToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);

    std::vector<int32_t> keys;
    std::vector<int32_t> values;
    for (uint32_t i = 0; i < 3; ++i)
    {
        int32_t key = 0;
        ASSERT_EQ(snapshot->KeyAt(i, &key), KY_R_OK);
        keys.push_back(key);
        CKyVariant value;
        ASSERT_EQ(snapshot->ElementAt(i, value.GetAddress()), KY_R_OK);
        values.push_back(value.Get().lVal);
    }
    // Compared as unsigned numbers, -1 would be 4294967295 and come last instead of first.
    EXPECT_EQ(keys, (std::vector<int32_t>{-1, 2, 6}));
    EXPECT_EQ(values, (std::vector<int32_t>{-10, 20, 60}));

    // The same entries are now read by key, which has to agree with what the index gave.
    for (int32_t id : {-1, 2, 6})
    {
        bool contained = false;
        EXPECT_EQ(snapshot->ContainsKey(id, &contained), KY_R_OK);
        EXPECT_TRUE(contained) << id;
        CKyVariant value;
        EXPECT_EQ(snapshot->ValueAt(id, value.GetAddress()), KY_R_OK);
        EXPECT_EQ(value.Get().lVal, id * 10);
    }
    // Preset to the opposite of the expected answer. An absent key is no error for ContainsKey: it
    // answers KY_R_OK and writes false.
    bool contained = true;
    EXPECT_EQ(snapshot->ContainsKey(3, &contained), KY_R_OK);
    EXPECT_FALSE(contained);
}

TEST_F(KyMapTest, TextKeysFollowTheCoreOrderWithoutCaseFolding)
{
    CKyMapStringToVariant map;
    for (const KYCHAR* key : {L"b", L"a", L"C"})
        ASSERT_EQ(map.SetAt(CKyString(key), Text(key)), KY_R_OK);
    CKyCompPtr<IKyMapStringToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);

    std::vector<std::wstring> keys;
    for (uint32_t i = 0; i < 3; ++i)
    {
        KYSTR key = nullptr;
        ASSERT_EQ(snapshot->KeyAt(i, &key), KY_R_OK);
        keys.emplace_back(key);
        // KeyAt hands out a text that the caller owns. It is destroyed once the vector has its own
        // copy; otherwise the handle check in TearDown would fail.
        KyDestroyString(key);
    }
    // The core library orders by code point: upper case first.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"C", L"a", L"b"}));

    struct Lookup
    {
        const KYCHAR* key;
        bool found;
    };
    // The keys A and c differ from the stored a and C only in case and must not be found. The
    // empty text was never stored either.
    for (const Lookup& lookup : {Lookup{L"a", true}, Lookup{L"C", true}, Lookup{L"A", false},
                                 Lookup{L"c", false}, Lookup{L"", false}})
    {
        CKyString key(lookup.key);
        // Starts as the wrong answer, so a call that writes nothing cannot pass.
        bool contained = !lookup.found;
        EXPECT_EQ(snapshot->ContainsKey(key.GetHandle(), &contained), KY_R_OK);
        EXPECT_EQ(contained, lookup.found) << std::wstring(lookup.key);
        CKyVariant value;
        // Here an absent key is a failure, while ContainsKey above answers KY_R_OK for the same
        // key.
        EXPECT_EQ(snapshot->ValueAt(key.GetHandle(), value.GetAddress()), lookup.found ? KY_R_OK : KY_R_FAIL);
        if (lookup.found)
        {
            EXPECT_EQ(TextOf(value), lookup.key);
        }
    }
}

TEST_F(KyMapTest, KeyWithoutTextIsHandedOutAsANewEmptyText)
{
    CKyMapStringToVariant map;
    // A string object without text is accepted as a key.
    ASSERT_EQ(map.SetAt(CKyString(), Text(L"unnamed")), KY_R_OK);
    CKyCompPtr<IKyMapStringToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);
    KYSTR key = nullptr;
    ASSERT_EQ(snapshot->KeyAt(0, &key), KY_R_OK);
    // The caller gets a real text even though the stored key has none, so it can read and destroy
    // the result like that of any other key.
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, L"");
    KyDestroyString(key);
}

TEST_F(KyMapTest, SnapshotDoesNotFollowLaterChangesOfTheMap)
{
    CKyMapIDToVariant map;
    ASSERT_EQ(map.SetAt(1, Text(L"first")), KY_R_OK);
    CKyCompPtr<IKyMapIDToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);

    // Replacing a value and adding a key are both tried, since a snapshot could be cut off from
    // one and still follow the other.
    ASSERT_EQ(map.SetAt(1, Text(L"changed")), KY_R_OK);
    ASSERT_EQ(map.SetAt(2, Text(L"added")), KY_R_OK);

    uint32_t count = 0;
    EXPECT_EQ(snapshot->Count(&count), KY_R_OK);
    EXPECT_EQ(count, 1u);
    CKyVariant value;
    EXPECT_EQ(snapshot->ValueAt(1, value.GetAddress()), KY_R_OK);
    EXPECT_EQ(TextOf(value), L"first");
}

TEST_F(KyMapTest, SetAtTheSameIdKeepsOneEntryWithTheLastValue)
{
    CKyMapIDToVariant map;
    ASSERT_EQ(map.SetAt(6, Text(L"first")), KY_R_OK);
    ASSERT_EQ(map.SetAt(6, Text(L"second")), KY_R_OK);
    ASSERT_EQ(map.GetCount(), 1u);
    EXPECT_EQ(TextOf(*map.Find(6)), L"second");

    // Storing the stored value itself must not clear it before copying.
    ASSERT_EQ(map.SetAt(6, *map.Find(6)), KY_R_OK);
    EXPECT_EQ(TextOf(*map.Find(6)), L"second");
}

TEST_F(KyMapTest, SetAtWithAValueTheCoreCannotCopyLeavesTheMapAsItWas)
{
    KYVARIANT broken{};
    // A type the core refuses to copy. The struct is otherwise zero and owns nothing, so it needs
    // no clearing.
    broken.vt = 0x0777;

    CKyMapIDToVariant ids;
    ASSERT_EQ(ids.SetAt(1, Text(L"kept")), KY_R_OK);
    // The key exists, so its old value must survive; the next call uses a new key, which must not
    // leave an empty entry behind.
    EXPECT_LT(ids.SetAt(1, broken), 0);
    EXPECT_LT(ids.SetAt(2, broken), 0);
    EXPECT_EQ(ids.GetCount(), 1u);
    EXPECT_EQ(TextOf(*ids.Find(1)), L"kept");

    CKyMapStringToVariant texts;
    EXPECT_LT(texts.SetAt(CKyString(L"x"), broken), 0);
    EXPECT_TRUE(texts.IsEmpty());
}

TEST_F(KyMapTest, CopyOutReplacesTheCallersValueAndReleasesTheOldOne)
{
    CKyMapStringToVariant map;
    ASSERT_EQ(map.SetAt(CKyString(L"k"), Text(L"stored")), KY_R_OK);
    CKyCompPtr<IKyMapStringToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);

    // Holds a text of its own that the read has to release; if it were merely overwritten,
    // TearDown would report the lost handle.
    CKyVariant caller(L"old text of the caller");
    CKyString key(L"k");
    ASSERT_EQ(snapshot->ValueAt(key.GetHandle(), caller.GetAddress()), KY_R_OK);
    EXPECT_EQ(TextOf(caller), L"stored");
    // Reads over the copy from the line before, so that one has to be released as well.
    ASSERT_EQ(snapshot->ElementAt(0, caller.GetAddress()), KY_R_OK);
    EXPECT_EQ(TextOf(caller), L"stored");

    // The copy is the caller's own: the stored value is another handle.
    KYVARIANT* stored = nullptr;
    // This pointer leads into the snapshot, so the caller must not clear the value or use it after
    // the last release.
    ASSERT_EQ(snapshot->ElementPtrAt(0, &stored), KY_R_OK);
    EXPECT_NE(stored->strVal, caller.Get().strVal);
}

TEST_F(KyMapTest, CopyOutAnswersAFailedClearOfTheCallersValue)
{
    CKyMapIDToVariant map;
    ASSERT_EQ(map.SetAt(1, Text(L"stored")), KY_R_OK);
    CKyCompPtr<IKyMapIDToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);

    CKyVariant caller(L"kept");
    for (const auto& read :
         {std::function<KYRESULT()>([&] { return snapshot->ElementAt(0, caller.GetAddress()); }),
          std::function<KYRESULT()>([&] { return snapshot->ValueAt(1, caller.GetAddress()); })})
    {
        // Set again for each read, because a failed clear uses the injection up. It is set right
        // before the call so that the clear of the caller's value is the one that fails.
        g_FailNextClear = KY_R_ACCESS_DENIED;
        // The error of the clear has to come back unchanged, and the caller's text must not be
        // overwritten, since it was not released.
        EXPECT_EQ(read(), KY_R_ACCESS_DENIED);
        EXPECT_EQ(TextOf(caller), L"kept");
    }
}

TEST_F(KyMapTest, ElementPtrAtGivesTheStoredValueItself)
{
    CKyMapIDToVariant map;
    ASSERT_EQ(map.SetAt(4, Text(L"four")), KY_R_OK);
    CKyCompPtr<IKyMapIDToVariant> snapshot;
    ASSERT_EQ(map.CreateEnum(snapshot.PutOut()), KY_R_OK);

    KYVARIANT* first = nullptr;
    KYVARIANT* second = nullptr;
    ASSERT_EQ(snapshot->ElementPtrAt(0, &first), KY_R_OK);
    ASSERT_EQ(snapshot->ElementPtrAt(0, &second), KY_R_OK);
    // Equal addresses show that no copy is made per call.
    EXPECT_EQ(first, second);
    EXPECT_EQ(TextOf(*first), L"four");
}

TEST_F(KyMapTest, EveryFaceOfASnapshotIsTheSameObject)
{
    CKyCompPtr<IKyMapIDToVariant> ids;
    ASSERT_EQ(CKyMapIDToVariant().CreateEnum(ids.PutOut()), KY_R_OK);
    CKyCompPtr<IKyMapStringToVariant> texts;
    ASSERT_EQ(CKyMapStringToVariant().CreateEnum(texts.PutOut()), KY_R_OK);

    struct Case
    {
        // Plain pointers without a reference of their own; ids and texts keep the objects alive
        // during the loop.
        IKyUnknown* object;
        const KYUUID* ownId;
        const KYUUID* otherId;
    };
    for (const Case& c : {Case{ids.Get(), &IID_IKyMapIDToVariant, &IID_IKyMapStringToVariant},
                          Case{texts.Get(), &IID_IKyMapStringToVariant, &IID_IKyMapIDToVariant}})
    {
        void* own = nullptr;
        void* array = nullptr;
        void* unknown = nullptr;
        ASSERT_EQ(c.object->QueryInterface(*c.ownId, &own), KY_R_OK);
        ASSERT_EQ(c.object->QueryInterface(IID_IKyArrayVariant, &array), KY_R_OK);
        ASSERT_EQ(c.object->QueryInterface(IID_IKyUnknown, &unknown), KY_R_OK);
        EXPECT_EQ(own, c.object);
        EXPECT_EQ(array, own) << "single inheritance: the array face is the map face";
        EXPECT_EQ(unknown, c.object);
        // Three references taken, three released: the snapshot is back at one.
        for (int i = 0; i < 3; ++i)
            c.object->Release();

        // Starts non-null, so the null below must come from the refused query.
        void* other = &own;
        EXPECT_EQ(c.object->QueryInterface(*c.otherId, &other), KY_R_NO_INTERFACE);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(c.object->QueryInterface(IID_IKyUnknown, nullptr), KY_R_INVALID_POINTER);
        // Adding and releasing one reference reads the count: an answer of 1 means that only the
        // smart pointer's reference is left.
        c.object->AddRef();
        EXPECT_EQ(c.object->Release(), 1u);
    }
}

TEST_F(KyMapTest, LastReleaseOfASnapshotReleasesEveryValueOnce)
{
    // Declared outside the block so that it outlives the map and can still be asked for its
    // counts.
    KyTest::CCountingFake object;
    {
        CKyMapStringToVariant map;
        ASSERT_EQ(map.SetAt(CKyString(L"object"), CKyVariant::FromUnknown(&object)), KY_R_OK);
        ASSERT_EQ(map.SetAt(CKyString(L"text"), Text(L"value")), KY_R_OK);
        // The temporary variant held a reference only during the call, so what remains is the
        // map's.
        ASSERT_EQ(object.References(), 1u) << "the map's own copy";

        // A plain pointer, so that the answer of the last Release can be checked; 0 means that the
        // snapshot is gone.
        IKyMapStringToVariant* snapshot = nullptr;
        ASSERT_EQ(map.CreateEnum(&snapshot), KY_R_OK);
        EXPECT_EQ(object.References(), 2u) << "the snapshot copied the value";
        EXPECT_EQ(snapshot->Release(), 0u);
        EXPECT_EQ(object.References(), 1u);
    }
    // The map's reference went with the end of the block: 2 with the snapshot, 1 without it, 0
    // without the map.
    EXPECT_EQ(object.References(), 0u);
    EXPECT_EQ(object.OverReleases(), 0u);
}

TEST_F(KyMapTest, PairVectorSharesTheKeysAndCopiesTheValues)
{
    // The later key is inserted first, so the order of the entries below must come from sorting.
    CKyString second(L"b");
    CKyString first(L"a");
    CKyMapStringToVariant map;
    ASSERT_EQ(map.SetAt(second, Text(L"two")), KY_R_OK);
    ASSERT_EQ(map.SetAt(first, Text(L"one")), KY_R_OK);

    CKyMapStringToVariant::PairVector entries;
    ASSERT_EQ(map.ToPairVector(entries), KY_R_OK);
    ASSERT_EQ(entries.size(), 2u);
    // Compares addresses, not characters: equal texts in separate blocks would fail here.
    EXPECT_EQ(entries[0].first.Data(), first.Data()) << "the key's block, not a new text";
    EXPECT_EQ(entries[1].first.Data(), second.Data());
    EXPECT_EQ(TextOf(entries[0].second), L"one");
    EXPECT_NE(entries[0].second.Get().strVal, map.Find(first)->Get().strVal) << "the value is a copy";
}

TEST_F(KyMapTest, VariantArrayHoldsCopiesInOrder)
{
    std::vector<CKyVariant> values;
    values.push_back(CKyVariant::FromUInt32(8));
    values.push_back(Text(L"text"));
    CKyCompPtr<IKyArrayVariant> array;
    ASSERT_EQ(CKyArrayVariant::Create(values, array.PutOut()), KY_R_OK);
    // The source is emptied before the array is read, so the values below can only be the array's
    // own copies.
    values.clear();

    uint32_t count = 0;
    ASSERT_EQ(array->Count(&count), KY_R_OK);
    ASSERT_EQ(count, 2u);
    CKyVariant value;
    ASSERT_EQ(array->ElementAt(0, value.GetAddress()), KY_R_OK);
    EXPECT_EQ(value.Type(), KY_VT_UINT32);
    EXPECT_EQ(value.Get().ulVal, 8u);
    // Reuses the variable that held the number, so the read has to change its type as well.
    ASSERT_EQ(array->ElementAt(1, value.GetAddress()), KY_R_OK);
    EXPECT_EQ(TextOf(value), L"text");
    // With two elements, index 2 is the first one past the end.
    EXPECT_EQ(array->ElementAt(2, value.GetAddress()), KY_R_FAIL);
}
} // namespace
