/*
 * The reference-counted arrays are filled with fakes that count AddRef and Release, so every
 * stored, handed-out or dropped reference can be checked by number. Interface elements are
 * expected to come out with a reference for the caller, strings and REFs as copies the caller
 * destroys, and UUIDs by value. Further tests cover building arrays from lists, reading objects
 * out of a foreign array, and iterating. The fakes live on the stack and are declared before what
 * refers to them, so that they outlive the arrays that release them.
 */
#include "framework/kyarray.h"

#include "framework/kymap.h"
#include "support/countingfake.h"
#include <kycore/kycore_testing.h>
#include <pi/objecttype.h>

#include <gtest/gtest.h>

#include <vector>

namespace
{
using KyInternal::CKyArrayInterfaceImpl;
using KyTest::CCountingFake;
using KyTest::TCountingFake;

// A committed object that answers PI::IObject and nothing of its own.
class CFakeObject : public TCountingFake<PI::IObject>
{
public:
    // The list names the interfaces the fake answers beyond its base behaviour; the filtering
    // tests depend on IID_IObject being in it.
    CFakeObject() : TCountingFake<PI::IObject>({PI::IID_IObject}) {}

    KYRESULT GetAttributeAccess(PI::IAttributeAccess**) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT GetLinkAccess(PI::ILinkAccess**) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT GetObjectType(PI::IObjectType**) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT GetUuid(KYUUID*) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT GetRef(KYREF*) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT GetParent(PI::IObject**) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT Subscribe(bool, PI::IObjectTypeArray*, PI::IObjectNotification*) override
    {
        return KY_R_NOT_IMPLEMENTED;
    }
};

// An array whose Count and ElementAt answers are scripted.
class CScriptedArray : public TCountingFake<IKyArrayIUnknown>
{
public:
    KYRESULT CountResult = KY_R_OK;
    std::vector<IKyUnknown*> Elements;
    // The largest index serves as none, so by default no read fails.
    uint32_t FailingIndex = 0xFFFFFFFFu;

    // Writes the size even when CountResult is a failure, so a caller that ignores the result code
    // would go on to read elements.
    KYRESULT Count(uint32_t* count) override
    {
        *count = static_cast<uint32_t>(Elements.size());
        return CountResult;
    }
    // A failing read neither writes the out-pointer nor takes a reference. A null element is
    // answered with KY_R_OK and null, unlike the real array's KY_R_EMPTY_VALUE, so readers must
    // check the pointer as well. The index is not checked against the size.
    KYRESULT ElementAt(uint32_t index, IKyUnknown** element) override
    {
        if (index == FailingIndex)
            return KY_R_FAIL;
        if (Elements[index] != nullptr)
            Elements[index]->AddRef();
        *element = Elements[index];
        return KY_R_OK;
    }
};

// A new array has no reference yet; the one taken by QueryInterface is its first, and the returned
// pointer owns it. Call this once per new array, after the elements are appended, and do not use
// the raw pointer once the returned one is gone.
template <class I> CKyCompPtr<I> HandOut(CKyArrayInterfaceImpl<I>* array)
{
    CKyCompPtr<I> out;
    EXPECT_EQ(array->QueryInterface(I::Id, out.PutOutVoid()), KY_R_OK);
    return out;
}

uint32_t CountOf(auto* array)
{
    // A value no test expects, so a Count that answers success without writing cannot pass for an
    // empty array.
    uint32_t count = 0xBAD;
    EXPECT_EQ(array->Count(&count), KY_R_OK);
    return count;
}

class ArrayObject : public ::testing::Test
{
protected:
    // Runs after the test's locals are destroyed, so strings and REFs held by arrays and holders
    // are already gone when the handles are compared.
    void TearDown() override { EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText(); }

    KyLiveHandleCheck m_Handles;
};

TEST_F(ArrayObject, FilteringConstructorKeepsOnlyElementsThatAnswerIObject)
{
    CFakeObject object;
    CCountingFake notAnObject;
    {
        // One candidate that answers IObject, one that does not, and a null: only the first may
        // get in, and the null must not be called.
        std::vector<CKyCompPtr<IKyUnknown>> candidates{
            static_cast<IKyUnknown*>(static_cast<PI::IObject*>(&object)), &notAnObject, nullptr};
        CKyCompPtr<PI::IObjectArray> array = HandOut(new CKyArrayInterfaceImpl<PI::IObjectArray>(candidates));
        // The vector holds references too. With them gone, the counts below show only what the
        // array keeps: 1 for the object and 0 for the one it rejected.
        candidates.clear();

        ASSERT_EQ(CountOf(array.Get()), 1u);
        EXPECT_EQ(object.References(), 1u) << "the array holds one reference";
        EXPECT_EQ(notAnObject.References(), 0u);

        PI::IObject* element = nullptr;
        EXPECT_EQ(array->ElementAt(0, &element), KY_R_OK);
        EXPECT_EQ(element, static_cast<PI::IObject*>(&object));
        // One for the array and one for the caller of ElementAt, who has to release it.
        EXPECT_EQ(object.References(), 2u);
        element->Release();
    }
    EXPECT_EQ(object.References(), 0u);
    EXPECT_EQ(object.OverReleases(), 0u);
}

TEST_F(ArrayObject, MisuseAnswersInvalidArgumentsAndWritesNothing)
{
    CKyCompPtr<PI::IObjectArray> array = HandOut(new CKyArrayInterfaceImpl<PI::IObjectArray>());

    EXPECT_EQ(CountOf(array.Get()), 0u);
    EXPECT_EQ(array->Count(nullptr), KY_R_INVALID_ARGUMENTS);
    // The variable's own address is a recognisable non-null value; it is only compared, never used
    // as an object.
    PI::IObject* untouched = reinterpret_cast<PI::IObject*>(&untouched);
    EXPECT_EQ(array->ElementAt(0, &untouched), KY_R_INVALID_ARGUMENTS);
    EXPECT_EQ(untouched, reinterpret_cast<PI::IObject*>(&untouched));
    EXPECT_EQ(array->ElementAt(0, nullptr), KY_R_INVALID_ARGUMENTS);
}

TEST_F(ArrayObject, NullElementAnswersEmptyValueAndPastTheEndIsRefused)
{
    CCountingFake element;
    auto* impl = new CKyArrayInterfaceImpl<IKyArrayIUnknown>();
    impl->Append(CKyCompPtr<IKyUnknown>(&element));
    // Append keeps a null as an element of its own, unlike the filtering constructor, so the array
    // has 2 elements and index 1 is valid.
    impl->Append(nullptr);
    CKyCompPtr<IKyArrayIUnknown> array = HandOut(impl);

    IKyUnknown* out = &element;
    EXPECT_EQ(array->ElementAt(1, &out), KY_R_EMPTY_VALUE);
    EXPECT_EQ(out, nullptr);
    // Set again because the previous call cleared it. Index 2 is one past the end, and there the
    // out-pointer must stay as it was.
    out = &element;
    EXPECT_EQ(array->ElementAt(2, &out), KY_R_INVALID_ARGUMENTS);
    EXPECT_EQ(out, &element);
}

TEST_F(ArrayObject, LastReleaseReleasesEachElementOnce)
{
    CCountingFake first;
    CCountingFake second;
    auto* impl = new CKyArrayInterfaceImpl<IKyArrayIUnknown>();
    impl->Append(CKyCompPtr<IKyUnknown>(&first));
    impl->Append(CKyCompPtr<IKyUnknown>(&second));
    // Detach gives the reference to the raw pointer, so the test counts by hand: 1 from HandOut, 2
    // after AddRef, then 1 and 0.
    IKyArrayIUnknown* array = HandOut(impl).Detach();
    array->AddRef();

    EXPECT_EQ(array->Release(), 1u);
    // An array that is still referenced must not give up its elements.
    EXPECT_EQ(first.Releases(), 0u);
    EXPECT_EQ(array->Release(), 0u);
    EXPECT_EQ(first.Releases(), 1u);
    EXPECT_EQ(second.Releases(), 1u);
    EXPECT_EQ(first.References() + second.References(), 0u);
}

TEST_F(ArrayObject, AnswersItsOwnInterfaceAndIKyUnknownOnly)
{
    CKyCompPtr<PI::IObjectTypeArray> array = HandOut(new CKyArrayInterfaceImpl<PI::IObjectTypeArray>());
    void* face = nullptr;
    EXPECT_EQ(array->QueryInterface(IID_IKyUnknown, &face), KY_R_OK);
    EXPECT_EQ(face, static_cast<void*>(array.Get()));
    static_cast<IKyUnknown*>(face)->Release();
    // The pointer still holds the face released above, so the null expected next proves that a
    // refused interface clears it.
    EXPECT_EQ(array->QueryInterface(PI::IID_IObjectArray, &face), KY_R_NO_INTERFACE);
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(array->QueryInterface(PI::IID_IObjectTypeArray, nullptr), KY_R_INVALID_POINTER);
}

TEST_F(ArrayObject, StringElementIsHandedOutAsANewCopy)
{
    auto* impl = new CKyArrayInterfaceImpl<IKyArrayString>();
    impl->Append(CKyString(L"abc"));
    // A default-constructed string is still an element: it is answered with KY_R_OK and a string
    // to destroy, not with KY_R_EMPTY_VALUE as a missing REF is.
    impl->Append(CKyString());
    CKyCompPtr<IKyArrayString> array = HandOut(impl);

    KYSTR first = nullptr;
    ASSERT_EQ(array->ElementAt(0, &first), KY_R_OK);
    EXPECT_STREQ(first, L"abc");
    KyDestroyString(first);

    KYSTR again = nullptr;
    ASSERT_EQ(array->ElementAt(0, &again), KY_R_OK);
    EXPECT_STREQ(again, L"abc") << "destroying a copy leaves the array's text";
    KyDestroyString(again);

    KYSTR empty = nullptr;
    ASSERT_EQ(array->ElementAt(1, &empty), KY_R_OK);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, L"");
    KyDestroyString(empty);
}

// A REF element is handed out as a new handle of the caller's; a UUID as a
// copy; a missing REF as null with KY_R_EMPTY_VALUE.
TEST_F(ArrayObject, RefAndUuidElementsAreHandedOutAsCopies)
{
    auto* refs = new CKyArrayInterfaceImpl<IKyArrayREF>();
    refs->Append(CKyREF::FromString(L"1.2.3.4.5.6"));
    refs->Append(CKyREF());
    CKyCompPtr<IKyArrayREF> refArray = HandOut(refs);
    EXPECT_EQ(CountOf(refArray.Get()), 2u);
    KYREF first = nullptr;
    ASSERT_EQ(refArray->ElementAt(0, &first), KY_R_OK);
    CKyREF holder;
    // The holder takes over the handle and destroys it at the end of the test, so first must not
    // be passed to KyDestroyREF as again is.
    holder.Attach(first);
    EXPECT_EQ(holder.ToString(), L"1.2.3.4.5.6");
    KYREF again = nullptr;
    ASSERT_EQ(refArray->ElementAt(0, &again), KY_R_OK);
    EXPECT_NE(again, first) << "every call hands out a handle of its own";
    KyDestroyREF(again);
    // An invalid handle value that is only compared; it shows that the missing element writes
    // null, whereas an index past the end writes nothing.
    KYREF missing = reinterpret_cast<KYREF>(0x1);
    EXPECT_EQ(refArray->ElementAt(1, &missing), KY_R_EMPTY_VALUE);
    EXPECT_EQ(missing, nullptr);
    KYREF untouched = nullptr;
    EXPECT_EQ(refArray->ElementAt(2, &untouched), KY_R_INVALID_ARGUMENTS);
    EXPECT_EQ(refArray->ElementAt(0, nullptr), KY_R_INVALID_ARGUMENTS);

    auto* uuids = new CKyArrayInterfaceImpl<IKyArrayUUID>();
    const CKyUUID id(0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8});
    uuids->Append(id);
    CKyCompPtr<IKyArrayUUID> uuidArray = HandOut(uuids);
    KYUUID out{};
    ASSERT_EQ(uuidArray->ElementAt(0, &out), KY_R_OK);
    EXPECT_EQ(CKyUUID(out), id);
    EXPECT_EQ(uuidArray->ElementAt(1, &out), KY_R_INVALID_ARGUMENTS);
}

TEST_F(ArrayObject, CreateArrayIUnknownHandsOutOneReference)
{
    IKyArrayIUnknown* empty = nullptr;
    // An empty list still yields an array object, so callers get a count of 0 and not a null
    // pointer.
    CreateArrayIUnknown(std::vector<CKyCompPtr<IKyUnknown>>{}, &empty);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CountOf(empty), 0u);
    EXPECT_EQ(empty->Release(), 0u);

    CCountingFake element;
    IKyArrayIUnknown* array = nullptr;
    CreateArrayIUnknown(std::vector<CKyCompPtr<IKyUnknown>>{&element, nullptr}, &array);
    ASSERT_NE(array, nullptr);
    // Two entries went in and the null was left out, so later elements move up and indexes need
    // not match those of the list.
    EXPECT_EQ(CountOf(array), 1u);
    EXPECT_EQ(element.References(), 1u);
    EXPECT_EQ(array->Release(), 0u);
    EXPECT_EQ(element.References(), 0u);

    // With nowhere to put the array, the call must still give back every reference it took; equal
    // totals over the fake's whole life prove it.
    CreateArrayIUnknown(std::vector<CKyCompPtr<IKyUnknown>>{&element}, nullptr);
    EXPECT_EQ(element.AddRefs(), element.Releases());
}

TEST_F(ArrayObject, AppendObjectsFromArraySkipsWhatCannotBeReadAndReleasesWhatItRead)
{
    CFakeObject kept;
    CFakeObject unreadable;
    CCountingFake notAnObject;
    CScriptedArray source;
    source.Elements = {static_cast<PI::IObject*>(&kept), &notAnObject, static_cast<PI::IObject*>(&unreadable),
                       nullptr};
    // Index 2 is the object that would qualify but cannot be read. With the stranger at 1 and the
    // null at 3, only index 0 is left, and the loop must carry on after each failure.
    source.FailingIndex = 2;

    std::vector<CKyCompPtr<PI::IObject>> objects;
    AppendObjectsFromArray(objects, static_cast<IKyArrayIUnknown*>(&source));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].Get(), static_cast<PI::IObject*>(&kept));
    // The reference from ElementAt has been released and only the one in the vector remains.
    EXPECT_EQ(kept.References(), 1u);
    EXPECT_EQ(notAnObject.References(), 0u);
    EXPECT_EQ(unreadable.References(), 0u);

    // Count still writes 4 here, so the unchanged size shows that the result code is what decides.
    // The object found earlier also stays, since the function appends and does not clear.
    source.CountResult = KY_R_FAIL;
    AppendObjectsFromArray(objects, static_cast<IKyArrayIUnknown*>(&source));
    EXPECT_EQ(objects.size(), 1u) << "a failing Count counts as 0";
    objects.clear();
    EXPECT_EQ(kept.References(), 0u);
}

TEST_F(ArrayObject, IteratorWalksInterfaceStringAndVariantArrays)
{
    CFakeObject first;
    CFakeObject second;
    CKyCompPtr<PI::IObjectArray> objects = HandOut(
        new CKyArrayInterfaceImpl<PI::IObjectArray>(std::vector<CKyCompPtr<PI::IObject>>{&first, &second}));
    std::vector<PI::IObject*> seen;
    // Each dereference yields an owning pointer that lives for one pass of the loop, so the raw
    // pointers in seen are valid only because the fakes outlive them.
    for (CKyCompPtr<PI::IObject> object : CKyArrayRange<PI::IObjectArray>(objects.Get()))
        seen.push_back(object.Get());
    EXPECT_EQ(seen, (std::vector<PI::IObject*>{&first, &second}));
    EXPECT_EQ(first.References(), 1u) << "each dereference's reference is dropped again";

    auto* texts = new CKyArrayInterfaceImpl<IKyArrayString>();
    texts->Append(CKyString(L"one"));
    CKyCompPtr<IKyArrayString> strings = HandOut(texts);
    CKyArrayRange<IKyArrayString> range(strings.Get());
    EXPECT_STREQ((*range.begin()).c_str(), L"one");
    // Dereferencing the end is allowed for these iterators and gives an empty value, unlike
    // standard iterators, where it is undefined.
    EXPECT_TRUE((*range.end()).IsEmpty()) << "no text past the end";
    // Equality needs the same array as well as the same index: both iterators here are at 0, and
    // the one without an array differs.
    EXPECT_TRUE(CKyArrayIterator<IKyArrayString>(strings.Get(), 0) == range.begin());
    EXPECT_FALSE(CKyArrayIterator<IKyArrayString>(nullptr, 0) == range.begin());

    CKyCompPtr<IKyArrayVariant> variants;
    ASSERT_EQ(CKyArrayVariant::Create({CKyVariant::FromUInt32(7), CKyVariant(L"text")}, variants.PutOut()),
              KY_R_OK);
    CKyArrayRange<IKyArrayVariant> values(variants.Get());
    ASSERT_EQ(values.size(), 2u);
    auto position = values.begin();
    EXPECT_EQ((*position).ToUInt32(), 7u);
    ++position;
    EXPECT_EQ((*position).Type(), KY_VT_STR);
    EXPECT_TRUE((*values.end()).IsEmpty());
}
} // namespace
