// The attribute data adapter stand-in over the object framework stand-in: a new
// adapter per key request, the answer it becomes after a read, to-many
// relations as arrays of the linked objects' global ids, refused reads.
#include "../objectframework/offixture.h"

#include "host/attributedata/attributedata.h"

#include <pi/attributeread.h>
#include <veld/veldfoundation_testing.h>

namespace OfTest
{
namespace
{
using HostRuntime::CAttributeDataAdapter;

// Exercises the adapter that reads one attribute of an object and then holds the answer. The tests
// run on a seeded sample of tasks, templates and triggers. Most reads go through a fixture helper
// that makes a new adapter, reads from the committed object and checks the echoed ids before
// fetching the value. Two free helpers turn values into comparable ids or text. Changes to links
// are made in a transaction and must be committed before a read can see them. Failures are armed
// on the adapter's own control or on the object framework's, depending on which side is to refuse.
constexpr uint32_t kTemplateGlobalId = 70;
constexpr uint32_t kTriggersGlobalId = 71;

// Uses EXPECT and not ASSERT because gtest's ASSERT macros need a function that returns void. A
// failed creation or query therefore marks the test as failed and comes back as a null pointer,
// which callers check before use.
CKyCompPtr<PI::IOstraAttributeDataAdapter> NewAdapter()
{
    CKyCompPtr<IKyUnknown> unknown;
    EXPECT_EQ(0, CreateMainPluginByKey(PI::CN_OstraAttributeDataAdapter, unknown.PutOut()));
    CKyCompPtr<PI::IOstraAttributeDataAdapter> adapter;
    if (unknown)
    {
        EXPECT_EQ(0, unknown->QueryInterface(PI::IID_IOstraAttributeDataAdapter, adapter.PutOutVoid()));
    }
    return adapter;
}

// The ids of an IKyArrayUUID value; fails the test for any other value.
std::vector<CKyUUID> Ids(const CKyVariant& value)
{
    std::vector<CKyUUID> ids;
    EXPECT_EQ(KY_VT_UNKNOWN, value.Type());
    // The EXPECT above does not stop the function, so this check keeps the union from being read
    // as a pointer when the value holds another type. A null pointer is also turned away here.
    if (value.Type() != KY_VT_UNKNOWN || value.Get().punkVal == nullptr)
        return ids;
    CKyCompPtr<IKyArrayUUID> array;
    EXPECT_EQ(0, value.Get().punkVal->QueryInterface(IID_IKyArrayUUID, array.PutOutVoid()));
    if (!array)
        return ids;
    uint32_t count = 0;
    EXPECT_EQ(KY_R_OK, array->Count(&count));
    for (uint32_t index = 0; index < count; ++index)
    {
        KYUUID id{};
        EXPECT_EQ(KY_R_OK, array->ElementAt(index, &id));
        ids.push_back(id);
    }
    return ids;
}

// Gives a text to compare for different value types. An empty value and a null string both become
// an empty text, so the two can't be told apart by the result.
std::wstring ValueText(const CKyVariant& value)
{
    if (value.IsEmpty())
        return L"";
    if (value.Type() == KY_VT_UUID)
        return std::wstring(CKyUUID(*value.Get().uuidVal).ToString().View());
    // The conversion works on a copy because it changes the variant in place, and the caller's
    // value must stay as it was read.
    CKyVariant text(value);
    // A failed conversion gives a question mark, which matches none of the expected texts, so it
    // shows up as a mismatch and not as an empty value.
    if (text.ChangeType(KY_VT_STR) < 0)
        return L"?";
    return text.Get().strVal != nullptr ? text.Get().strVal : L"";
}

class AttributeDataAdapterTest : public ObjectFrameworkTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up before the sample is stored; the tests then read that sample
        // through its committed objects.
        ObjectFrameworkTest::SetUp();
        SeedSample();
    }

    // Reads the attribute with a new adapter; the value read, or the failure.
    KYRESULT Read(const CKyUUID& objectId, uint32_t attributeId, CKyVariant& value)
    {
        CKyCompPtr<PI::IOstraAttributeDataAdapter> adapter = NewAdapter();
        if (!adapter)
            return KY_R_FAIL;
        const KYRESULT rc = adapter->ReadAttribute(Committed(objectId), attributeId);
        if (rc < 0)
            return rc;
        // Starts at a value other than 0, so a getter that returns success without writing its out
        // parameter fails the check below.
        KYRESULT errorCode = 1;
        KYUUID id{};
        uint32_t readAttributeId = 0;
        EXPECT_EQ(0, adapter->GetErrorCode(&errorCode));
        EXPECT_EQ(0, errorCode);
        EXPECT_EQ(0, adapter->GetId(&id));
        EXPECT_EQ(objectId, CKyUUID(id));
        EXPECT_EQ(0, adapter->GetAttributeId(&readAttributeId));
        EXPECT_EQ(attributeId, readAttributeId);
        return adapter->GetValue(value.PutOut());
    }
};

TEST_F(AttributeDataAdapterTest, EveryRequestMakesANewAdapterThatAnswersOnlyAfterARead)
{
    CKyCompPtr<PI::IOstraAttributeDataAdapter> first = NewAdapter();
    CKyCompPtr<PI::IOstraAttributeDataAdapter> second = NewAdapter();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.Get(), second.Get());
    // The interface pointer used during creation was local to the helper and is gone, so the count
    // shows the two adapters held here and nothing left over.
    EXPECT_EQ(2u, CAttributeDataAdapter::Control().Lifecycle().Live());

    CKyCompPtr<PI::IAttributeData> data;
    ASSERT_EQ(0, first->QueryInterface(PI::IID_IAttributeData, data.PutOutVoid()));
    // The queried interface must be the adapter's own base, not a separate object, so the pointers
    // are compared after the cast.
    EXPECT_EQ(static_cast<PI::IAttributeData*>(first.Get()), data.Get());
    CKyCompPtr<IKyComponentLifecycle> lifecycle;
    EXPECT_EQ(KY_R_NO_INTERFACE, first->QueryInterface(IID_IKyComponentLifecycle, lifecycle.PutOutVoid()));

    // The 7s mark the out parameters: a refused getter must leave them untouched, which the checks
    // after the calls confirm.
    KYRESULT errorCode = 7;
    KYUUID id{};
    uint32_t attributeId = 7;
    CKyVariant value;
    EXPECT_EQ(KY_R_NO_INIT, first->GetErrorCode(&errorCode));
    EXPECT_EQ(KY_R_NO_INIT, first->GetId(&id));
    EXPECT_EQ(KY_R_NO_INIT, first->GetAttributeId(&attributeId));
    EXPECT_EQ(KY_R_NO_INIT, first->GetValue(value.PutOut()));
    EXPECT_EQ(7, errorCode);
    EXPECT_EQ(7u, attributeId);
    EXPECT_TRUE(value.IsEmpty());
    EXPECT_EQ(KY_R_NOT_SUPPORTED, first->Reserved5(nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, first->GetValue(nullptr));

    // The data pointer was queried from the first adapter and holds a reference to it, so the live
    // count can reach 0 only once all three pointers are cleared.
    first = nullptr;
    second = nullptr;
    data = nullptr;
    EXPECT_EQ(0u, CAttributeDataAdapter::Control().Lifecycle().Live());
}

TEST_F(AttributeDataAdapterTest, ReadsStoredAutomaticAndToOneValues)
{
    struct Case
    {
        const char* What;
        CKyUUID Object;
        uint32_t AttributeId;
        std::wstring Expected;
    };
    const std::wstring taskId(kTaskK.ToString().View());
    const std::wstring templateId(kTemplateT.ToString().View());
    // The last two cases reach the same template by two ids, the relation itself and its uuid
    // attribute, and must give the same text.
    const Case cases[] = {
        {"a stored text", kTemplateT, kName, L"T"},
        {"a stored attribute never set", kTaskK, kEnable, L""},
        {"the global id the framework answers", kTaskK, kGlobalId, taskId},
        {"a to-one relation", kTaskK, kTemplate, templateId},
        {"the uuid attribute of a to-one relation", kTaskK, kTemplateGlobalId, templateId},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        CKyVariant value;
        ASSERT_EQ(0, Read(c.Object, c.AttributeId, value));
        EXPECT_EQ(c.Expected, ValueText(value));
    }
}

TEST_F(AttributeDataAdapterTest, ToManyRelationsReadAsTheLinkedGlobalIdsInLinkOrder)
{
    CKyVariant value;
    ASSERT_EQ(0, Read(kTaskK, kTriggers, value));
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA}), Ids(value));

    // B linked after A: the array keeps the link order.
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    ASSERT_EQ(0, Link(transaction, Get(transaction, kTaskK), kTriggers, Get(transaction, kTriggerB)));
    ASSERT_EQ(0, Commit(transaction));
    // The relation id and its global id attribute must both give the array, with A before B.
    for (uint32_t attributeId : {kTriggers, kTriggersGlobalId})
    {
        SCOPED_TRACE(attributeId);
        ASSERT_EQ(0, Read(kTaskK, attributeId, value));
        EXPECT_EQ((std::vector<CKyUUID>{kTriggerA, kTriggerB}), Ids(value));
    }

    // The array handed out is a snapshot: a later change of the links does not
    // reach it.
    CKyVariant before = value;
    // The links are cleared after the earlier value was copied, so the old array has to keep A and
    // B while a new read gives an empty one.
    transaction = Begin();
    CKyCompPtr<PI::ILinkCollection> links = Links(Get(transaction, kTaskK), kTriggers);
    ASSERT_TRUE(links);
    ASSERT_EQ(0, links->Clear());
    ASSERT_EQ(0, Commit(transaction));
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA, kTriggerB}), Ids(before));
    ASSERT_EQ(0, Read(kTaskK, kTriggers, value));
    EXPECT_EQ(std::vector<CKyUUID>{}, Ids(value)) << "no links: an empty array";
}

TEST_F(AttributeDataAdapterTest, ARefusedReadLeavesTheAnswerAsItWas)
{
    CKyCompPtr<PI::IOstraAttributeDataAdapter> adapter = NewAdapter();
    ASSERT_TRUE(adapter);
    CKyCompPtr<PI::IObject> task = Committed(kTaskK);
    // This successful read sets the answer that must survive the refusals below.
    ASSERT_EQ(0, adapter->ReadAttribute(task, kTemplate));

    EXPECT_EQ(KY_R_NOT_EXISTING, adapter->ReadAttribute(task, 999)) << "an id the type does not know";
    EXPECT_EQ(KY_R_INVALID_POINTER, adapter->ReadAttribute(nullptr, kName));
    // The rule is used up by one call: the read after the next one gets as far as the object and
    // returns that object's failure instead.
    CAttributeDataAdapter::Control().Failures().FailCall("ReadAttribute", KY_R_ACCESS_DENIED);
    EXPECT_EQ(KY_R_ACCESS_DENIED, adapter->ReadAttribute(task, kName));
    Testing::Control().Failures().FailCall("IAttributeAccess::GetAttribute", KY_R_FAIL);
    EXPECT_EQ(KY_R_FAIL, adapter->ReadAttribute(task, kName)) << "the object's refusal comes back";
    // Reading a to-many relation asks the linked collection for its count, so a failure there must
    // come back from the read.
    Testing::Control().Failures().FailCall("ILinkedObjectCollection::Count", KY_R_UNEXPECTED);
    EXPECT_EQ(KY_R_UNEXPECTED, adapter->ReadAttribute(task, kTriggers));

    // Five refused reads lie between the first read and this point, yet the id and the value still
    // belong to the template relation.
    uint32_t attributeId = 0;
    CKyVariant value;
    ASSERT_EQ(0, adapter->GetAttributeId(&attributeId));
    EXPECT_EQ(kTemplate, attributeId);
    ASSERT_EQ(0, adapter->GetValue(value.PutOut()));
    EXPECT_EQ(std::wstring(kTemplateT.ToString().View()), ValueText(value));

    // The log starts with the first read, since creating the adapter adds no entry here. Its
    // detail is the attribute id as decimal text.
    const std::vector<HostSupport::CRecordedCall> calls = CAttributeDataAdapter::Control().Calls().Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("ReadAttribute", calls.front().Call);
    EXPECT_EQ(std::to_string(kTemplate), calls.front().Detail);

    // The variant still holds the template id from the check above, so finding it empty proves
    // that a failed fetch leaves no old value behind.
    CAttributeDataAdapter::Control().Failures().FailCall("GetValue", KY_R_FAIL);
    EXPECT_EQ(KY_R_FAIL, adapter->GetValue(value.PutOut()));
    EXPECT_TRUE(value.IsEmpty());
}
} // namespace
} // namespace OfTest
