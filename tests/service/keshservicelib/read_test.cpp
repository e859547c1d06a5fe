// Attribute reads: requests grouped by object in UUID order, one adapter per
// attribute, no-data answers for objects that are not found, and what a
// broken request, an unreadable attribute or a missing adapter gives the
// reply.
#include "configurationfixture.h"
#include "support/servicefakes.h"

#include "framework/kyarray.h"
#include "host/attributedata/attributedata.h"
#include "service/keshservicelib/noattributedata.h"
#include <pi/attributeread.h>
#include <pi/piarrays.h>
#include <veld/veldfoundation_testing.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace ConfigurationTest
{
namespace
{
using HostRuntime::CAttributeDataAdapter;

constexpr uint32_t kName = 2;
// Appears as 0x13 in the detail trace that the test of the unreadable attribute looks for.
constexpr uint32_t kGlobalId = 19;
constexpr uint32_t kContent = 64;
// Given to the service in SetUp and expected back in the reply of each Read.
constexpr uint32_t kSystemId = 7;

// Field order and byte order differ: A's first field is the smaller one, but
// its first byte in memory the larger; B and C differ only in a byte above
// 0x7F.
const CKyUUID kA(KYUUID{0x00000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}});
// By fields kA comes first, since 2 is less than 0x01000000. In little-endian memory kA begins
// with byte 02 and kB with 00, so a plain byte comparison would put kB first.
const CKyUUID kB(KYUUID{0x01000000, 0, 0, {0x7F, 0, 0, 0, 0, 0, 0, 0}});
// As a signed char 0x80 is -128 and would sort before 0x7F, which is 127. Only an unsigned
// comparison puts kB before kC.
const CKyUUID kC(KYUUID{0x01000000, 0, 0, {0x80, 0, 0, 0, 0, 0, 0, 0}});
const CKyUUID kUnknown = Id(0xDEAD);

// One request whose getters can each be made to fail. It counts its references but is owned by
// CFakeRequests, so a leaked reference shows as a count above zero.
class CFakeRequest : public KyTest::TCountingFake<PI::IAttributeReadData>
{
public:
    CFakeRequest(const CKyUUID& objectId, uint32_t attributeId)
        : TCountingFake({PI::IID_IAttributeReadData}), ObjectId(objectId), AttributeId(attributeId)
    {
    }
    KYRESULT GetAttributeId(uint32_t* pAttributeId) override
    {
        // Returns before writing, so the caller's variable keeps its old value when the getter
        // fails.
        if (AttributeIdResult < 0)
            return AttributeIdResult;
        *pAttributeId = AttributeId;
        return KY_R_OK;
    }
    KYRESULT GetObjectId(KYUUID* pObjectId) override
    {
        if (ObjectIdResult < 0)
            return ObjectIdResult;
        *pObjectId = ObjectId;
        return KY_R_OK;
    }

    CKyUUID ObjectId;
    uint32_t AttributeId;
    // A negative value makes the matching getter fail. Tests set it after construction, so a
    // single request in an array can be broken.
    KYRESULT ObjectIdResult = KY_R_OK;
    KYRESULT AttributeIdResult = KY_R_OK;
};

// Owns the requests and hands out counted references to them. Count and single elements can be
// made to fail, which lets a test break the read at a chosen point.
class CFakeRequests : public KyTest::TCountingFake<PI::IAttributeReadDataArray>
{
public:
    CFakeRequests(std::initializer_list<std::pair<CKyUUID, uint32_t>> requests)
        : TCountingFake({PI::IID_IAttributeReadDataArray})
    {
        // One request for each pair, in the order given; a pair that occurs twice gives two
        // requests.
        for (const auto& [objectId, attributeId] : requests)
            Requests.push_back(std::make_unique<CFakeRequest>(objectId, attributeId));
    }
    KYRESULT Count(uint32_t* pCount) override
    {
        if (CountResult < 0)
            return CountResult;
        *pCount = static_cast<uint32_t>(Requests.size());
        return KY_R_OK;
    }
    KYRESULT ElementAt(uint32_t index, PI::IAttributeReadData** ppRequest) override
    {
        // A failing element leaves the out-pointer alone, while the null element below succeeds
        // and sets it to null.
        if (index == FailingIndex)
            return KY_R_ACCESS_DENIED;
        *ppRequest = nullptr;
        if (index == NullIndex)
            return KY_R_OK;
        // The bounds-checked access comes first, so an index past the end throws before the
        // unchecked one on the next line is reached.
        Requests.at(index)->AddRef();
        *ppRequest = Requests[index].get();
        return KY_R_OK;
    }
    // Requests still referenced by someone else.
    uint32_t HeldRequests() const
    {
        // Adds up references, not requests: one request held twice gives 2. Only zero means that
        // all of them were let go.
        uint32_t held = 0;
        for (const auto& request : Requests)
            held += request->References();
        return held;
    }

    std::vector<std::unique_ptr<CFakeRequest>> Requests;
    KYRESULT CountResult = KY_R_OK;
    // No index reaches this value with the few requests of a test, so by default no element fails
    // or is missing.
    uint32_t FailingIndex = UINT32_MAX;
    uint32_t NullIndex = UINT32_MAX;
};

// A copy of what one answer said, so that the reply's array can be released before the test looks
// at the values.
struct CAnswer
{
    CKyUUID Id;
    uint32_t AttributeId = 0;
    // One is neither KY_R_OK nor a negative failure, so a getter that succeeds without writing is
    // noticed.
    KYRESULT ErrorCode = 1;
    KYRESULT ValueResult = 1;
    CKyVariant Value;
};

// A reply without an array gives an empty list. A null element is reported as a failure and
// skipped, so the remaining answers can still be compared.
std::vector<CAnswer> AnswersOf(KyTest::CFakeReadReply& reply)
{
    std::vector<CAnswer> answers;
    if (!reply.Answers)
        return answers;
    for (CKyCompPtr<PI::IAttributeData> data : CKyArrayRange<PI::IAttributeDataArray>(reply.Answers.Get()))
    {
        CAnswer answer;
        if (!data)
        {
            ADD_FAILURE() << "a null answer";
            continue;
        }
        KYUUID id{};
        EXPECT_EQ(KY_R_OK, data->GetId(&id));
        answer.Id = id;
        EXPECT_EQ(KY_R_OK, data->GetAttributeId(&answer.AttributeId));
        EXPECT_EQ(KY_R_OK, data->GetErrorCode(&answer.ErrorCode));
        // Kept and not checked here, because an answer without data rightly gives
        // KY_R_EMPTY_VALUE.
        answer.ValueResult = data->GetValue(answer.Value.PutOut());
        answers.push_back(std::move(answer));
    }
    return answers;
}

// Leaves only object and attribute, in answer order and with duplicates, for comparing the order
// of a whole reply.
std::vector<std::pair<CKyUUID, uint32_t>> Keys(const std::vector<CAnswer>& answers)
{
    std::vector<std::pair<CKyUUID, uint32_t>> keys;
    for (const CAnswer& answer : answers)
        keys.emplace_back(answer.Id, answer.AttributeId);
    return keys;
}

std::wstring Text(const CKyVariant& value)
{
    return CKyString(value.Get()).c_str();
}

// Reads the ids out of a value that carries an array, in array order. An empty array is valid, but
// a value of another kind is a failure.
std::vector<CKyUUID> Ids(const CKyVariant& value)
{
    std::vector<CKyUUID> ids;
    // The type has to be checked first: in a value of another type this member of the union means
    // something else.
    if (value.Type() != KY_VT_UNKNOWN || value.Get().punkVal == nullptr)
    {
        ADD_FAILURE() << "not an interface value: vt " << value.Type();
        return ids;
    }
    CKyCompPtr<IKyArrayUUID> array;
    // The value holds only a plain IKyUnknown, so the array interface has to be asked for; the
    // smart pointer releases the reference this adds.
    EXPECT_EQ(KY_R_OK, value.Get().punkVal->QueryInterface(IID_IKyArrayUUID, array.PutOutVoid()));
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

class ReadTest : public ConfigurationServiceTest
{
protected:
    void SetUp() override
    {
        ConfigurationServiceTest::SetUp();
        // Set after the base setup, which provides the service.
        Access::SetServiceSystemId(Service(), kSystemId);
        // Seeded as B, A, C, so answers that come in A, B, C order cannot simply follow the order
        // of creation.
        ASSERT_EQ(KY_R_OK, Seed({Object(ReportTemplate::Name, kB, kRuntime, L"B"),
                                 Object(ReportTemplate::Name, kA, kRuntime, L"A"),
                                 Object(ReportTemplate::Name, kC, kRuntime, L"C")}));
    }
    void TearDown() override
    {
        // Checked before the base teardown, while the service still stands, so an adapter that it
        // kept would be counted.
        EXPECT_EQ(0u, CAttributeDataAdapter::Control().Lifecycle().Live()) << "every adapter let go";
        ConfigurationServiceTest::TearDown();
    }

    // Reads and checks what every read gives the reply: one call, the
    // system id, no more to come, and ReadAttributes' own 0.
    std::vector<CAnswer> Read(PI::IAttributeReadDataArray* requests, KYRESULT expected = KY_R_OK)
    {
        KyTest::CFakeReadReply reply;
        // The call itself succeeds even when the read fails; the failure travels in the result
        // that the reply receives.
        EXPECT_EQ(KY_R_OK, Face()->ReadAttributes(requests, &reply));
        EXPECT_EQ(1u, reply.Calls);
        EXPECT_EQ(expected, reply.Result);
        EXPECT_EQ(kSystemId, reply.SystemId);
        EXPECT_FALSE(reply.MoreToCome);
        std::vector<CAnswer> answers = AnswersOf(reply);
        // The array keeps the adapters alive, so it is dropped once the answers are copied.
        reply.Answers = nullptr;
        // The reply is a local, so the service must not hold it beyond the call.
        EXPECT_EQ(0u, reply.References());
        return answers;
    }
};

TEST_F(ReadTest, NoRequestsAnswerAnEmptyArray)
{
    // A null array of requests is treated like an empty one: one reply, KY_R_OK and no answers.
    EXPECT_TRUE(Read(nullptr).empty());
    CFakeRequests none({});
    EXPECT_TRUE(Read(&none).empty());
    EXPECT_EQ(0u, none.References());
}

TEST_F(ReadTest, AnswersGoByObjectInUUIDOrderAndKeepTheRequestOrderWithinAnObject)
{
    // Makes sure the chosen ids can tell the two orders apart; otherwise a service that sorted by
    // bytes would pass too.
    ASSERT_GT(std::memcmp(&kA, &kB, sizeof(KYUUID)), 0) << "the ids' bytes order them the other way";
    CFakeRequests requests(
        {{kC, kName}, {kB, kName}, {kA, kGlobalId}, {kB, kContent}, {kA, kGlobalId}, {kB, kGlobalId}});
    const std::vector<CAnswer> answers = Read(&requests);
    // The requests name C, B, A, B, A, B. Grouped, A has 19 and 19, B has 2, 64 and 19 in request
    // order, and C has 2. The attribute asked for twice is answered twice.
    EXPECT_EQ(
        (std::vector<std::pair<CKyUUID, uint32_t>>{
            {kA, kGlobalId}, {kA, kGlobalId}, {kB, kName}, {kB, kContent}, {kB, kGlobalId}, {kC, kName}}),
        Keys(answers));
    ASSERT_EQ(6u, answers.size());
    for (const CAnswer& answer : answers)
    {
        EXPECT_EQ(KY_R_OK, answer.ErrorCode);
        EXPECT_EQ(KY_R_OK, answer.ValueResult);
    }
    EXPECT_EQ(std::wstring(kA.ToString().View()), Text(answers[0].Value));
    EXPECT_EQ(L"B", Text(answers[2].Value));
    // An attribute without a value is still a success, with KY_R_OK and an empty value, unlike an
    // object that is not found.
    EXPECT_TRUE(answers[3].Value.IsEmpty()) << "content never set";
    EXPECT_EQ(L"C", Text(answers[5].Value));
    // Two for A, three for B and one for C; neither the object nor the repeated attribute shares
    // an adapter.
    EXPECT_EQ(6u, VeldTesting::PluginCreationCount(PI::CN_OstraAttributeDataAdapter))
        << "one adapter per attribute";
    EXPECT_EQ(0u, requests.References());
    // Once the call has returned, the service may hold neither the array nor a single request from
    // it.
    EXPECT_EQ(0u, requests.HeldRequests());
}

TEST_F(ReadTest, AnObjectThatIsNotFoundIsAnsweredWithoutData)
{
    Trace().SetLevel("KESH", "KESHService", 3);
    // The unknown object is asked for twice with another object between, so its two answers also
    // have to be brought together.
    CFakeRequests requests({{kUnknown, kName}, {kA, kName}, {kUnknown, kGlobalId}});
    const std::vector<CAnswer> answers = Read(&requests);
    ASSERT_EQ(3u, answers.size());
    // kA orders before kUnknown (0x00000002 < 0x0000DEAD).
    EXPECT_EQ(L"A", Text(answers[0].Value));
    // Each attribute of the missing object gets an answer of its own, with the id that was asked
    // for.
    for (size_t index : {1u, 2u})
    {
        EXPECT_EQ(kUnknown, answers[index].Id);
        EXPECT_EQ(KY_R_NOT_EXISTING, answers[index].ErrorCode) << "the failed lookup's result";
        // The error code tells why there is no data, while reading the value has its own result
        // for there being none.
        EXPECT_EQ(KY_R_EMPTY_VALUE, answers[index].ValueResult);
        EXPECT_TRUE(answers[index].Value.IsEmpty());
    }
    EXPECT_EQ(kName, answers[1].AttributeId);
    EXPECT_EQ(kGlobalId, answers[2].AttributeId);
    const auto warning = Trace().Find("%1: Failed to get object with id %2 with %3");
    ASSERT_TRUE(warning) << Trace().Dump();
    // A missing object is a warning and no error, which is why this test needs level 3 where
    // others use 2.
    EXPECT_EQ(3u, warning->Level());
    EXPECT_EQ("KESH::CKESHService::CollectRequestedAttributeResults", warning->Params[0].Text);
    EXPECT_EQ(kUnknown.ToString().ToUtf8(), warning->Params[1].Text);
    EXPECT_NE(std::string::npos, warning->Params[2].Text.find("ResultCode: 0x8000001c"));
}

TEST_F(ReadTest, AnUnreadableAttributeIsLeftOutAndTheOthersAreAnswered)
{
    Trace().SetLevel("KESH", "KESHService", 6);
    // The service's read-back of the first answer fails: silently, the answer stays.
    CAttributeDataAdapter::Control().Failures().FailCall("GetValue", KY_R_FAIL, 1);
    // The unreadable attribute stands in the middle, so the answer after it shows that the read
    // went on.
    CFakeRequests requests({{kA, kName}, {kA, 999}, {kA, kGlobalId}});
    const std::vector<CAnswer> answers = Read(&requests);
    // Nothing stands in for attribute 999, so a reply can hold fewer answers than there were
    // requests. A caller has to match them by id and not by position.
    EXPECT_EQ((std::vector<std::pair<CKyUUID, uint32_t>>{{kA, kName}, {kA, kGlobalId}}), Keys(answers));
    EXPECT_TRUE(Trace().ContainsPart("KESH::CKESHService::CollectRequestedAttributeResults: Failed to get "
                                     "attributeId 999 (0x3e7) of objectId " +
                                     kA.ToString().ToUtf8() + " with ResultCode: 0x8000001c"))
        << Trace().Dump();
    // Of the two answers, the first could not be read back and so has no detail line.
    EXPECT_EQ(1u, Trace().CountOf("%1: id 0x%2:x, res 0x%3:x, vt 0x%4:x %5")) << "none for the first answer";
    char uuidAnswer[64];
    // Builds the expected start of the line for the second answer: 0x13 is attribute 19, 0x0 is
    // its result, and the brace opens the text of kA.
    std::snprintf(uuidAnswer, sizeof(uuidAnswer), "id 0x13, res 0x0, vt 0x%x {00000002-",
                  unsigned{KY_VT_UUID});
    EXPECT_TRUE(Trace().ContainsPart(uuidAnswer)) << Trace().Dump();
    // Counts the requests for the object, including the one that turns out to be unreadable.
    EXPECT_TRUE(Trace().Contains(
        "KESH::CKESHService::CollectRequestedAttributeResults: 3 attributes requested for object id " +
        kA.ToString().ToUtf8()))
        << Trace().Dump();
}

// The service reads every answer back (attribute id, error code, value)
// whatever the trace level; only the detail lines depend on it.
TEST_F(ReadTest, EveryAnswerIsReadBackAtEveryTraceLevel)
{
    for (const uint32_t level : {2u, 6u})
    {
        SCOPED_TRACE(level);
        Trace().SetLevel("KESH", "KESHService", level);
        Trace().Clear();
        // The adapters share one record of calls, so those of the previous level have to be
        // cleared.
        CAttributeDataAdapter::Control().Calls().Reset();
        CFakeRequests requests({{kA, kName}, {kB, kName}});
        // Does not go through Read, whose helper calls the same getters on the answers and would
        // add its own calls to the record.
        KyTest::CFakeReadReply reply;
        ASSERT_EQ(KY_R_OK, Face()->ReadAttributes(&requests, &reply));
        EXPECT_EQ(2u, reply.AnswerCount);
        std::vector<std::string> calls;
        for (const HostSupport::CRecordedCall& call : CAttributeDataAdapter::Control().Calls().Calls())
            calls.push_back(call.Call);
        const std::vector<std::string> oneAnswer = {"ReadAttribute", "GetAttributeId", "GetErrorCode",
                                                    "GetValue"};
        // Two objects with one attribute each give the sequence twice in a row: an answer is read
        // back before the next attribute is read.
        std::vector<std::string> expected = oneAnswer;
        expected.insert(expected.end(), oneAnswer.begin(), oneAnswer.end());
        EXPECT_EQ(expected, calls);
        EXPECT_EQ(level >= 6 ? 2u : 0u, Trace().CountOf("%1: id 0x%2:x, res 0x%3:x, vt 0x%4:x %5"));
        // Releases the adapters of this round, which the teardown would otherwise find alive.
        reply.Answers = nullptr;
    }
}

TEST_F(ReadTest, ATaskReadsItsToManyRelationsAsTheLinkedGlobalIds)
{
    const CKyUUID task = Id(0x401);
    const CKyUUID recurrent = Id(0x301);
    const CKyUUID tag = Id(0x302);
    ASSERT_EQ(KY_R_OK,
              Seed({Object(ReportRecurrentTrigger::Name, recurrent), Object(ReportTagTrigger::Name, tag),
                    Object(ReportTask::Name, task, kRuntime, L"Daily")}));
    // The tag trigger is linked first although it was seeded second, so the expected order can
    // only come from the links.
    Link(task, ReportTask::Relations::Triggers::Id, {tag, recurrent});
    Link(task, ReportTask::Relations::Template::Id, {kA});
    Trace().SetLevel("KESH", "KESHService", 6);

    // Asks for the triggers by both ids of the relation, for a relation without links, and for the
    // template, which is linked to a single object.
    CFakeRequests requests({{task, ReportTask::Relations::Triggers::Id},
                            {task, ReportTask::Relations::Triggers::UuidId},
                            {task, ReportTask::Relations::StorageLocations::Id},
                            {task, ReportTask::Relations::Template::UuidId}});
    const std::vector<CAnswer> answers = Read(&requests);
    ASSERT_EQ(4u, answers.size());
    EXPECT_EQ((std::vector<CKyUUID>{tag, recurrent}), Ids(answers[0].Value)) << "in link order";
    EXPECT_EQ((std::vector<CKyUUID>{tag, recurrent}), Ids(answers[1].Value));
    // A relation without links is still an array value with no elements; an empty variant would be
    // reported by Ids.
    EXPECT_EQ(std::vector<CKyUUID>{}, Ids(answers[2].Value));
    // The template comes as one plain UUID and not as an array with one element.
    EXPECT_EQ(KY_VT_UUID, answers[3].Value.Type());
    EXPECT_EQ(kA, CKyUUID(*answers[3].Value.Get().uuidVal));

    const auto kinds = Trace().FindAll("%1:   is an IKyUnknown of type %2");
    // Only the three array values get this line, the empty one included; the template's UUID does
    // not.
    ASSERT_EQ(3u, kinds.size()) << Trace().Dump();
    EXPECT_EQ("KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>", kinds[0].Params[1].Text);
    // Four requests for the same task count as one object.
    EXPECT_TRUE(Trace().Contains("KESH::CKESHService::CollectRequestedAttributeResults: 1 objects requested"))
        << Trace().Dump();
}

// The n-th creation of an adapter is refused, or makes something that is no
// adapter: the collection ends there, the reply gets the answers so far.
TEST_F(ReadTest, AnAdapterThatCannotBeHadEndsTheRead)
{
    struct Case
    {
        const char* Name;
        KYRESULT Expected;
        const char* Call;
    };
    const Case cases[] = {
        {"creation refused", KY_R_OUT_OF_MEMORY,
         "CreateMainPluginByKey(CKyString(L\"PIOstraAttributeDataAdapter\"), &adapterUnkn)"},
        {"no adapter made", KY_R_NO_INTERFACE,
         "adapterUnkn->QueryInterface(PI::IID_IOstraAttributeDataAdapter, (IKyUnknown**)&adapter)"},
    };
    Trace().SetLevel("KESH", "KESHService", 2);
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Name);
        Trace().Clear();
        // Fetched before the factory is replaced, so the replacement can still make a real adapter
        // for the first creation.
        const VeldTesting::PluginFactory adapters =
            VeldTesting::GetDefaultPluginFactory(PI::CN_OstraAttributeDataAdapter);
        // Makes a valid object of another class, so creation succeeds and only the query for the
        // adapter interface fails.
        const VeldTesting::PluginFactory runtimeSources =
            VeldTesting::GetDefaultPluginFactory(PI::CN_RuntimeSource);
        int made = 0;
        VeldTesting::ReplacePluginFactory(PI::CN_OstraAttributeDataAdapter,
                                          [&](IKyUnknown** out) -> KYRESULT
                                          {
                                              // The first creation gives 1 and gets a real
                                              // adapter; the second gives 2 and fails in the way
                                              // the case asks for.
                                              if (++made < 2)
                                                  return adapters(out);
                                              if (test.Expected == KY_R_OUT_OF_MEMORY)
                                                  return KY_R_OUT_OF_MEMORY;
                                              return runtimeSources(out);
                                          });
        // At the second object: kA's one attribute is answered.
        CFakeRequests requests({{kB, kName}, {kA, kName}, {kB, kGlobalId}});
        const std::vector<CAnswer> answers = Read(&requests, test.Expected);
        // kA is read first although it was requested second. The first attribute of kB then fails,
        // and its second is not tried, but the answer for kA is still delivered.
        EXPECT_EQ((std::vector<std::pair<CKyUUID, uint32_t>>{{kA, kName}}), Keys(answers));
        const auto failure = Trace().Find("Call %1 returned Error. %2");
        ASSERT_TRUE(failure) << Trace().Dump();
        EXPECT_EQ(test.Call, failure->Params[0].Text);
        // The replacement refers to locals of this round, so it has to be gone before they are.
        VeldTesting::RestorePluginFactory(PI::CN_OstraAttributeDataAdapter);
    }
}

TEST_F(ReadTest, ABrokenRequestEndsTheReadWithItsFailure)
{
    struct Case
    {
        const char* Name;
        // Applied to a finished array of two good requests, so each case differs from a working
        // read in one point.
        std::function<void(CFakeRequests&)> Break;
        KYRESULT Expected;
        const char* Trace;
    };
    // Apart from the count, the second request is the broken one, so the first is good and could
    // have been answered.
    const Case cases[] = {
        {"the count", [](CFakeRequests& r) { r.CountResult = KY_R_FAIL; }, KY_R_FAIL,
         "Call attributeReadDataArray->Count(&count) returned Error."},
        {"an element", [](CFakeRequests& r) { r.FailingIndex = 1; }, KY_R_ACCESS_DENIED,
         "Call attributeReadDataArray->ElementAt(index, &attributeReadData) returned Error."},
        {"a missing element", [](CFakeRequests& r) { r.NullIndex = 1; }, KY_R_UNEXPECTED,
         "Precondition unsatisfied. Function: KESH::CKESHService::CollectRequestedAttributeIds, Condition: "
         "nullptr != attributeReadData. Will return KY_R_UNEXPECTED"},
        {"an object id", [](CFakeRequests& r) { r.Requests[1]->ObjectIdResult = KY_R_INVALID_ARGUMENTS; },
         KY_R_INVALID_ARGUMENTS, "Call attributeReadData->GetObjectId(&objectId) returned Error."},
        {"an attribute id", [](CFakeRequests& r) { r.Requests[1]->AttributeIdResult = KY_R_NOT_EXISTING; },
         KY_R_NOT_EXISTING, "Call attributeReadData->GetAttributeId(&attributeId) returned Error."},
    };
    Trace().SetLevel("KESH", "KESHService", 2);
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Name);
        Trace().Clear();
        CFakeRequests requests({{kA, kName}, {kB, kName}});
        test.Break(requests);
        // The good first request is not answered either, so the requests are all collected before
        // the first object is read.
        EXPECT_TRUE(Read(&requests, test.Expected).empty()) << "nothing of a broken request is read";
        EXPECT_TRUE(Trace().ContainsPart(test.Trace)) << Trace().Dump();
        // Confirms that the read had not begun: no adapter was made for the good request.
        EXPECT_EQ(0u, VeldTesting::PluginCreationCount(PI::CN_OstraAttributeDataAdapter));
        EXPECT_EQ(0u, requests.References());
        EXPECT_EQ(0u, requests.HeldRequests());
    }
}

TEST_F(ReadTest, ALookupThatAnswersSuccessWithoutAnObjectEndsTheRead)
{
    CFakeManager manager;
    Access::SetTransactionManager(Service(), &manager);
    Trace().SetLevel("KESH", "KESHService", 2);
    CFakeRequests requests({{kA, kName}});
    // A lookup that fails gives an answer without data and the read goes on. Success without an
    // object contradicts itself, so it ends the read.
    EXPECT_TRUE(Read(&requests, KY_R_UNEXPECTED).empty());
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: "
                         "KESH::CKESHService::CollectRequestedAttributeResults, Condition: nullptr != "
                         "object. Will return KY_R_UNEXPECTED"))
        << Trace().Dump();
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(0u, manager.References());
}

TEST_F(ReadTest, TheNoDataAnswerKeepsWhatItWasMadeWith)
{
    Trace().SetLevel("KESH", "KESHService", 2);
    // The smart pointer holds the first reference to the new answer; the count below builds on
    // that.
    CKyCompPtr<PI::IAttributeData> answer(new KESH::CKESHNoAttributeData(KY_R_NOT_EXISTING, kA, 42));
    CKyCompPtr<IKyUnknown> unknown;
    ASSERT_EQ(KY_R_OK, answer->QueryInterface(IID_IKyUnknown, unknown.PutOutVoid()));
    // Asking for IKyUnknown has to give the same pointer as the answer itself, since COM identity
    // is decided by comparing these.
    EXPECT_EQ(static_cast<IKyUnknown*>(answer.Get()), unknown.Get());
    CKyCompPtr<PI::IAttributeData> same;
    ASSERT_EQ(KY_R_OK, answer->QueryInterface(PI::IID_IAttributeData, same.PutOutVoid()));
    EXPECT_EQ(answer.Get(), same.Get());
    CKyCompPtr<PI::IOstraAttributeDataAdapter> adapter;
    EXPECT_EQ(KY_R_NO_INTERFACE,
              answer->QueryInterface(PI::IID_IOstraAttributeDataAdapter, adapter.PutOutVoid()));
    EXPECT_EQ(KY_R_INVALID_POINTER, answer->QueryInterface(PI::IID_IAttributeData, nullptr));
    // Three smart pointers hold the answer by now and this adds a fourth. The refused query for
    // the adapter has taken no reference.
    EXPECT_EQ(4u, answer->AddRef());
    EXPECT_EQ(3u, answer->Release());

    KYRESULT errorCode = 0;
    KYUUID id{};
    uint32_t attributeId = 0;
    // Filled in beforehand with 5, so that a write by GetValue would show.
    CKyVariant value = CKyVariant::FromUInt32(5);
    EXPECT_EQ(KY_R_OK, answer->GetErrorCode(&errorCode));
    EXPECT_EQ(KY_R_NOT_EXISTING, errorCode);
    EXPECT_EQ(KY_R_OK, answer->GetId(&id));
    EXPECT_EQ(kA, CKyUUID(id));
    EXPECT_EQ(KY_R_OK, answer->GetAttributeId(&attributeId));
    EXPECT_EQ(42u, attributeId);
    EXPECT_EQ(KY_R_EMPTY_VALUE, answer->GetValue(value.GetAddress()));
    EXPECT_EQ(5u, value.ToUInt32()) << "nothing written";
    EXPECT_EQ(KY_R_NOT_SUPPORTED, answer->Reserved5(nullptr));
    // Has to come before the calls with null pointers below, which do leave lines. The refused
    // interface queries above are silent, even the one with a null pointer.
    EXPECT_EQ(0u, Trace().Count());

    EXPECT_EQ(KY_R_INVALID_POINTER, answer->GetErrorCode(nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, answer->GetId(nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, answer->GetAttributeId(nullptr));
    // Each text is the end of a function name with its condition; the common start and the result
    // are added in the loop.
    for (const char* what :
         {"GetErrorCode, Condition: nullptr != pErrorCode", "GetId, Condition: nullptr != pId",
          "GetAttributeId, Condition: nullptr != pAttributeId"})
    {
        EXPECT_TRUE(
            Trace().Contains(std::string("Precondition unsatisfied. Function: KESH::CKESHNoAttributeData::") +
                             what + ". Will return KY_R_INVALID_POINTER"))
            << what << "\n"
            << Trace().Dump();
    }
}
} // namespace
} // namespace ConfigurationTest
