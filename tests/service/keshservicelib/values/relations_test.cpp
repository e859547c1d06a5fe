// Relation writing against the object framework stand-in: every value form a
// client may send for a relation, what it links (REFs first, then UUIDs, each
// in their order), and what a value that cannot be decoded leaves behind (the
// relation as it was).
#include "valuesfixture.h"

#include "support/countingfake.h"

#include <functional>
#include <map>
#include <memory>

namespace ValuesTest
{
namespace
{
constexpr uint32_t kTriggers = 66;         // ReportTask.Triggers, to many
constexpr uint32_t kTriggerGlobalIds = 72; // its uuid attribute
constexpr uint32_t kTemplate = 64;         // ReportTask.Template, to one

// Tests compare links by these ids, so each stands for one seeded object: A and C are recurrent
// triggers, B is a tag trigger, and the two templates are the objects that the triggers relation
// refuses.
const CKyUUID kTask = Id(10);
const CKyUUID kA = Id(11);
const CKyUUID kB = Id(12);
const CKyUUID kC = Id(13);
const CKyUUID kTemplateT = Id(14);
const CKyUUID kTemplateU = Id(15);
// Never seeded in SetUp, so looking it up in the transaction answers KY_R_NOT_EXISTING.
const CKyUUID kNobody = Id(99);

// A UUID held by reference: the variant points at a UUID handle.
KYUUID g_ByRefUuid = {12, 0x4B1D, 0x4E5A, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
// The by-reference variant takes the address of a handle, not of the UUID, hence this second
// variable. Both live at namespace scope so that the pointer inside the variant stays valid after
// the lambda that built it has returned.
KYUUID* g_ByRefUuidHandle = &g_ByRefUuid;
// An object that answers none of the array interfaces.
KyTest::CCountingFake g_NoArray;

// Builds a value whose type word promises an interface while the pointer is null. It is filled by
// hand as a raw variant, and Attach then hands it over to the wrapper, so the raw one is not
// cleared here.
CKyVariant UnknownWithoutPointer()
{
    KYVARIANT raw;
    KyVariantInit(&raw);
    raw.vt = KY_VT_UNKNOWN;
    raw.punkVal = nullptr;
    CKyVariant value;
    value.Attach(raw);
    return value;
}

// An array of variants that a test shapes: a count that fails, or an element
// that is the array itself.
class CFakeVariantArray : public KyTest::TCountingFake<IKyArrayVariant>
{
public:
    CFakeVariantArray() : TCountingFake({IID_IKyArrayVariant}) {}
    KYRESULT CountResult = 0;
    // Only what Count reports. ElementAt ignores its index and answers any read the same way, so
    // this number alone decides how often the decoder asks.
    uint32_t Elements = 1;
    KYRESULT ElementResult = 0;
    bool HoldsItself = false;
    // Every element is this array instead (one shared array, reached again
    // on every path).
    CFakeVariantArray* Inner = nullptr;
    // Counted before the failure check, so reads that fail are included.
    uint32_t ElementReads = 0;

    KYRESULT Count(uint32_t* count) override
    {
        // Negative results are failures. The caller's count is left untouched then, as a real
        // failing call would leave it.
        if (CountResult < 0)
            return CountResult;
        *count = Elements;
        return 0;
    }
    KYRESULT ElementAt(uint32_t, KYVARIANT* value) override
    {
        ++ElementReads;
        if (ElementResult < 0)
            return ElementResult;
        // The caller may pass the variant that still holds the previous element, so it is cleared
        // before being overwritten. When neither HoldsItself nor Inner is set, the cleared variant
        // is the answer: an empty value, which links nothing.
        KyVariantClear(value);
        if (HoldsItself || Inner != nullptr)
        {
            // Inner wins when both are set.
            CFakeVariantArray* element = Inner != nullptr ? Inner : this;
            // The variant handed out owns one reference, which its holder gives back when it
            // clears the value. Without this AddRef the count would drop below what the other
            // holders own; the tests check that it is back at zero after each write.
            element->AddRef();
            value->vt = KY_VT_UNKNOWN;
            value->punkVal = element;
        }
        return 0;
    }
    // Refused so that reading has to go through ElementAt, where ElementReads counts it.
    KYRESULT ElementPtrAt(uint32_t, KYVARIANT**) override { return KY_R_NOT_SUPPORTED; }
};

class RelationWritingTest : public CValuesTest
{
protected:
    void SetUp() override
    {
        // The order matters: the base and the store must stand before objects can be seeded, and
        // the seeding precedes the transaction from which the task and the REFs are fetched.
        CValuesTest::SetUp();
        StartStore();
        SeedBelowRuntime({{L"ReportTask", kTask, {}, {}},
                          {L"ReportRecurrentTrigger", kA, {}, {}},
                          {L"ReportTagTrigger", kB, {}, {}},
                          {L"ReportRecurrentTrigger", kC, {}, {}},
                          {L"ReportTemplate", kTemplateT, {}, {}},
                          {L"ReportTemplate", kTemplateU, {}, {}}});
        m_Transaction = Begin();
        m_TaskObject = Get(m_Transaction, kTask);
        // The REF texts are read from the seeded objects instead of being written down as
        // constants. The task and the second template get no entry, because no test names them by
        // REF.
        for (const CKyUUID& id : {kA, kB, kC, kTemplateT})
        {
            KYREF ref = nullptr;
            ASSERT_EQ(0, Get(m_Transaction, id)->GetRef(&ref));
            CKyREF holder;
            // The raw REF that GetRef returned passes to the holder, which gives it up at the end
            // of each round; the text is copied out first.
            holder.Attach(ref);
            m_RefText[id] = std::wstring(holder.ToString().View());
        }
    }
    void TearDown() override
    {
        // SetUp can stop early at a failed assertion, so there may be no transaction to roll back.
        // Otherwise the rollback drops all links the test wrote.
        if (m_Transaction)
        {
            EXPECT_EQ(0, Rollback(m_Transaction));
        }
        // The object goes before its transaction, and both go before the base is torn down, so the
        // fixture holds no host reference past that point.
        m_TaskObject = nullptr;
        m_Transaction = nullptr;
        CValuesTest::TearDown();
    }

public:
    // Public because the lambdas in the case table call these helpers through a
    // RelationWritingTest reference, which a test class derived from it may not do with protected
    // members. Only A, B, C and the first template have a text; operator[] would insert an empty
    // one for another id.
    CKyVariant RefOf(const CKyUUID& id) { return Ref(m_RefText[id].c_str()); }
    // The pointer leads into the string stored in the map. Map nodes do not move, so it stays
    // valid until that entry is changed or the fixture ends.
    const wchar_t* RefTextOf(const CKyUUID& id) { return m_RefText[id].c_str(); }
    // Returned by value: a c_str() taken from the result is valid only to the end of the full
    // expression that made the call.
    std::wstring UuidText(const CKyUUID& id) { return std::wstring(id.ToString().View()); }

protected:
    KYRESULT SetTriggers(const CKyVariant& value)
    {
        // Calls relation writing directly with the relation's own id, past the routing that maps a
        // uuid attribute to its relation.
        return Access::SetRelation(Service(), m_Transaction, m_TaskObject, kTriggers, value);
    }

    CKyCompPtr<PI::ITransaction> m_Transaction;
    CKyCompPtr<PI::ITransactionObject> m_TaskObject;
    std::map<CKyUUID, std::wstring> m_RefText;
};

struct CValueCase
{
    const char* Name;
    // A function rather than a finished value, because several forms need REF texts that exist
    // only once the fixture is set up.
    std::function<CKyVariant(RelationWritingTest&)> Value;
    KYRESULT Expected;
    // Compared as a sequence, so order counts. For a failing case it tells how far the write came:
    // A alone means the value was refused before the relation was cleared, while an empty or
    // partial list means that the host refused an object afterwards.
    std::vector<CKyUUID> Linked;
};

// The task starts each case linked to A.
TEST_F(RelationWritingTest, EveryValueFormLinksWhatItNames)
{
    using T = RelationWritingTest;
    const std::vector<CValueCase> cases = {
        {"empty", [](T&) { return CKyVariant(); }, 0, {}},
        {"UUID", [](T&) { return Uuid(kB); }, 0, {kB}},
        {"REF", [](T& t) { return t.RefOf(kC); }, 0, {kC}},
        {"UUID text", [](T& t) { return Str(t.UuidText(kB).c_str()); }, 0, {kB}},
        {"REF text", [](T& t) { return Str(t.RefTextOf(kC)); }, 0, {kC}},
        {"REF array in index order",
         [](T& t) {
             // The order of the array, not of the ids or of the seeding, decides: C at index 0 is
             // linked first.
             return Unknown(Refs({t.RefTextOf(kC), t.RefTextOf(kB)}));
         },
         0,
         {kC, kB}},
        {"UUID array",
         [](T&) {
             // A is linked already when this write begins. Since the relation is cleared before
             // the first Add, A is not a repeat and takes its new place behind C.
             return Unknown(Uuids({kC, kA}));
         },
         0,
         {kC, kA}},
        {"text array, REFs before UUIDs",
         [](T& t) {
             // The UUID text comes first in the array, but the decoder sorts into two lists, REFs
             // [C] and UUIDs [B], and the REF list is linked first.
             return Unknown(Texts({t.UuidText(kB).c_str(), t.RefTextOf(kC)}));
         },
         0,
         {kC, kB}},
        {"mixed variant array, REFs before UUIDs",
         [](T& t) {
             // Gives REFs [C] and UUIDs [B, A]: the REF moves to the front, while the UUIDs keep
             // their order among themselves.
             return Unknown(Variants({Uuid(kB), t.RefOf(kC), Uuid(kA)}));
         },
         0,
         {kC, kB, kA}},
        {"nested text array decoded where it stands",
         [](T& t) {
             // The inner array is decoded when the walk reaches it, so A lands between C and B in
             // the UUID list rather than at its end.
             return Unknown(Variants({Uuid(kC), Unknown(Texts({t.UuidText(kA).c_str()})), Uuid(kB)}));
         },
         0,
         {kC, kA, kB}},
        {"empty variant array", [](T&) { return Unknown(Variants({})); }, 0, {}},
        {"empty text array", [](T&) { return Unknown(Texts({})); }, 0, {}},
        {"empty REF array", [](T&) { return Unknown(Refs({})); }, 0, {}},
        {"empty UUID array", [](T&) { return Unknown(Uuids({})); }, 0, {}},
        {"text that is no id", [](T&) { return Str(L"no such id"); }, KY_R_INVALID_ARGUMENTS, {kA}},
        {"REF text of zeros", [](T&) { return Str(L"0.0.0.0.0.0"); }, KY_R_INVALID_ARGUMENTS, {kA}},
        {"bad text inside an array",
         [](T&) {
             // B is decoded before the bad text is met, yet it is not linked: linking starts only
             // once the whole value has been decoded.
             return Unknown(Variants({Uuid(kB), Str(L"x")}));
         },
         KY_R_INVALID_ARGUMENTS,
         {kA}},
        {"unsigned number", [](T&) { return U32(5); }, KY_R_NOT_IMPLEMENTED, {kA}},
        {"UUID by reference",
         [](T&) { return ByRef(KY_VT_UUID, &g_ByRefUuidHandle); },
         KY_R_NOT_IMPLEMENTED,
         {kA}},
        {"interface that is no array", [](T&) { return Unknown(&g_NoArray); }, KY_R_NOT_IMPLEMENTED, {kA}},
        {"interface value without an interface",
         [](T&) { return UnknownWithoutPointer(); },
         KY_R_NOT_IMPLEMENTED,
         {kA}},
        {"map read as the array of its values",
         [](T& t) {
             // The key plays no part; only the value under it is decoded.
             return Unknown(Map({{L"k", Str(t.RefTextOf(kC))}}));
         },
         0,
         {kC}},
        {"unknown UUID after a known one",
         [](T&) {
             // All three decode, so A is cleared away. B is linked, the lookup of the unknown id
             // fails, and C is never tried, which leaves B alone.
             return Unknown(Uuids({kB, kNobody, kC}));
         },
         KY_R_NOT_EXISTING,
         {kB}},
        {"null UUID goes to the transaction", [](T&) { return Uuid(CKyUUID()); }, KY_R_NOT_EXISTING, {}},
        {"UUID value without a UUID", [](T&) { return UuidWithoutHandle(); }, KY_R_NOT_EXISTING, {}},
        {"object of a type the relation does not admit",
         [](T&) { return Uuid(kTemplateT); },
         KY_R_INVALID_ARGUMENTS,
         {}},
        {"same object twice",
         [](T&) {
             // Decoding keeps repeats, so the second B reaches the host, whose Add refuses it
             // after the first B was linked.
             return Unknown(Uuids({kB, kB}));
         },
         KY_R_INVALID_ARGUMENTS,
         {kB}},
    };
    for (const CValueCase& c : cases)
    {
        // Puts A back before each case, so that a relation left alone (A) can be told from one
        // that was cleared, and no case depends on the one before it.
        ASSERT_EQ(0, SetTriggers(Uuid(kA))) << c.Name;
        ASSERT_EQ(std::vector<CKyUUID>{kA}, Linked(m_TaskObject, kTriggers)) << c.Name;
        Trace().Clear();
        EXPECT_EQ(c.Expected, SetTriggers(c.Value(*this))) << c.Name << "\n" << Trace().Dump();
        EXPECT_EQ(c.Linked, Linked(m_TaskObject, kTriggers)) << c.Name;
    }
}

TEST_F(RelationWritingTest, TheLinesOfAWriteAndOfAValueThatIsNoId)
{
    // One UUID and one REF in the same array, so that both kinds of link line are written by a
    // single write.
    ASSERT_EQ(0, SetTriggers(Unknown(Variants({Uuid(kB), RefOf(kC)}))));
    EXPECT_TRUE(Trace().ContainsPart("KESH::CKESHService::SetRelation: relation 66 "));
    EXPECT_TRUE(
        Trace().ContainsPart("KESH::CKESHService::SetRelation:   is an IKyUnknown of type CKyArrayVariant"))
        << Trace().Dump();
    EXPECT_TRUE(Trace().Contains(std::string("KESH::CKESHService::SetRelation:   linked Id is ") +
                                 CKyString(RefTextOf(kC)).ToUtf8()));
    EXPECT_TRUE(
        Trace().Contains("KESH::CKESHService::SetRelation:   linked UUID is " + kB.ToString().ToUtf8()));
    EXPECT_TRUE(Trace().Contains("KESH::CKESHService::DecodeLinkedObjectIds: linked object vt is 25"));

    // Drops the lines of the first write, so that the checks below can be met only by the failing
    // one.
    Trace().Clear();
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, SetTriggers(Str(L"no such id")));
    EXPECT_TRUE(Trace().Contains(
        "KESH::CKESHService::DecodeStringToLinkedObjectId: failed to convert string to id: no such id"));
    // The failure leaves two traces: the decoder's line with the offending text, and this one from
    // SetRelation about the call that failed.
    EXPECT_TRUE(Trace().ContainsPart(CallFailed(
        "DecodeLinkedObjectIds(value, linkedObjectIds, linkedObjectUUIDs)", KY_R_INVALID_ARGUMENTS)));

    Trace().Clear();
    EXPECT_EQ(KY_R_NOT_IMPLEMENTED, SetTriggers(Unknown(&g_NoArray)));
    EXPECT_TRUE(Trace().Contains(
        "Precondition unsatisfied. Function: KESH::CKESHService::DecodeUnknownToLinkedObjectId, Condition: "
        "(nullptr != refArray) || (nullptr != varArray) || (nullptr != strArray) || (nullptr != uuidArray). "
        "Will return KY_R_NOT_IMPLEMENTED"))
        << Trace().Dump();
}

// An array that cannot be counted or read is answered before the relation is
// cleared; reading it as "no element" would empty the relation.
TEST_F(RelationWritingTest, AnArrayThatCannotBeReadLeavesTheRelationAsItWas)
{
    ASSERT_EQ(0, SetTriggers(Uuid(kA)));
    // First the count fails; then the count succeeds with one element, whose read fails.
    for (bool failCount : {true, false})
    {
        // Made anew in each round, so only one of the two results is a failure at a time.
        CFakeVariantArray array;
        (failCount ? array.CountResult : array.ElementResult) = KY_R_UNEXPECTED;
        // The array's own result comes back unchanged, not turned into KY_R_INVALID_ARGUMENTS.
        EXPECT_EQ(KY_R_UNEXPECTED, SetTriggers(Unknown(&array)));
        EXPECT_EQ(std::vector<CKyUUID>{kA}, Linked(m_TaskObject, kTriggers));
        // The temporary variant is gone by now, so a reference left over would be one the service
        // kept to an object on this stack frame.
        EXPECT_EQ(0u, array.References());
    }
}

// An array that holds itself ends at the nesting limit instead of the stack.
TEST_F(RelationWritingTest, NestingStopsAtSixteenArrays)
{
    ASSERT_EQ(0, SetTriggers(Uuid(kA)));
    {
        CFakeVariantArray array;
        // With one element per level there is a single path, so the nesting limit is reached long
        // before the bound on visited values.
        array.HoldsItself = true;
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, SetTriggers(Unknown(&array)));
        EXPECT_EQ(0u, array.References());
        EXPECT_EQ(std::vector<CKyUUID>{kA}, Linked(m_TaskObject, kTriggers));
    }
    // Sixteen arrays, one in the other, are decoded; a seventeenth is refused.
    auto nested = [](int arrays)
    {
        // The UUID itself counts as no array; each round wraps the value once, so nested(2) is an
        // array holding an array that holds B.
        CKyVariant value = Uuid(kB);
        for (int i = 0; i < arrays; ++i)
            value = Unknown(Variants({value}));
        return value;
    };
    EXPECT_EQ(0, SetTriggers(nested(16)));
    EXPECT_EQ(std::vector<CKyUUID>{kB}, Linked(m_TaskObject, kTriggers));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, SetTriggers(nested(17)));
    // This B is the link made by the sixteen arrays; the refusal came before the relation was
    // cleared.
    EXPECT_EQ(std::vector<CKyUUID>{kB}, Linked(m_TaskObject, kTriggers));
}

// Arrays that share their sub-arrays are walked once per path: the values one
// decoding visits are bounded in all, empty arrays included, so a structure
// of sixteen arrays with four elements each (4^15 paths) is refused after
// 65536 visits instead of being walked for ever.
TEST_F(RelationWritingTest, ADecodingVisitsAtMostSoManyValuesInAll)
{
    struct CCase
    {
        uint32_t Arrays;
        KYRESULT Expected;
    };
    // 7 levels below the top: 4^0 + ... + 4^7 = 21845 values; 16 levels: far
    // more than the bound.
    for (const CCase& c : {CCase{8, KY_R_OK}, CCase{16, KY_R_INVALID_ARGUMENTS}})
    {
        SCOPED_TRACE(c.Arrays);
        ASSERT_EQ(0, SetTriggers(Uuid(kA)));
        Trace().Clear();
        std::vector<std::unique_ptr<CFakeVariantArray>> arrays;
        for (uint32_t i = 0; i < c.Arrays; ++i)
        {
            // Held by pointer so that the arrays keep their addresses while the vector grows:
            // Inner points at the one before and takes no reference.
            arrays.push_back(std::make_unique<CFakeVariantArray>());
            // Built from the bottom up. The first array is empty; each later one shows the array
            // below it four times, and the last is the top. With 8 arrays the top is read 4 times,
            // the next 16 times, and so on up to 4^7 reads. Sixteen arrays are still within the
            // nesting limit, so only the bound on visits can refuse them.
            arrays.back()->Elements = i == 0 ? 0 : 4;
            if (i > 0)
                arrays.back()->Inner = arrays[i - 1].get();
        }
        EXPECT_EQ(c.Expected, SetTriggers(Unknown(arrays.back().get())));
        uint32_t reads = 0;
        for (const auto& array : arrays)
        {
            reads += array->ElementReads;
            EXPECT_EQ(0u, array->References());
        }
        // Each value below the top costs one read, so the sum shows that the walk really stopped
        // and did not merely report an error at its end.
        EXPECT_LE(reads, 65536u);
        if (c.Expected < 0)
        {
            EXPECT_EQ(std::vector<CKyUUID>{kA}, Linked(m_TaskObject, kTriggers)) << "the relation as it was";
            EXPECT_TRUE(
                Trace().Contains("Precondition unsatisfied. Function: "
                                 "KESH::CKESHService::DecodeLinkedObjectIds, Condition: decodedValues "
                                 "<= 65536. Will return KY_R_INVALID_ARGUMENTS"))
                << Trace().Dump().substr(0, 4000);
        }
        else
        {
            // Success without any id still clears the relation, so A is gone here, unlike after
            // the refusal.
            EXPECT_TRUE(Linked(m_TaskObject, kTriggers).empty()) << "empty arrays name nothing";
        }
    }
}

// Each element of a REF array is decoded as a REF value of its own, with the
// decoder's line, like the elements of the other array kinds.
TEST_F(RelationWritingTest, REFArrayElementsGoThroughTheDecoder)
{
    ASSERT_EQ(0, SetTriggers(Unknown(Refs({RefTextOf(kC), RefTextOf(kB)}))));
    EXPECT_EQ((std::vector<CKyUUID>{kC, kB}), Linked(m_TaskObject, kTriggers));
    size_t refLines = 0;
    // Only whole lines with this type word count; the line for the array itself carries another
    // text.
    for (const TraceCapture::Line& line : Trace().Lines("KESH", "KESHService"))
        refLines += line.Text == "KESH::CKESHService::DecodeLinkedObjectIds: linked object vt is 51" ? 1 : 0;
    EXPECT_EQ(2u, refLines) << Trace().Dump();
}

// The routing sends a uuid attribute to relation writing under the
// relation's id: TriggerGlobalIds (72) writes Triggers (66), TemplateGlobalId
// (70) writes Template (64).
TEST_F(RelationWritingTest, NamingTheUuidAttributeWritesTheRelation)
{
    EXPECT_EQ(0, Access::SetAttributesAndRelations(Service(), m_Transaction, m_TaskObject, kTriggerGlobalIds,
                                                   Unknown(Uuids({kB, kC}))));
    EXPECT_EQ((std::vector<CKyUUID>{kB, kC}), Linked(m_TaskObject, kTriggers));
    // The text is a UUID, which the relation accepts as well, so the routed write needs no
    // conversion beforehand.
    EXPECT_EQ(0, Access::SetAttributesAndRelations(Service(), m_Transaction, m_TaskObject, 70,
                                                   Str(UuidText(kTemplateT).c_str())));
    EXPECT_EQ(std::vector<CKyUUID>{kTemplateT}, Linked(m_TaskObject, kTemplate));
    // An empty value unlinks everything, here through the relation's own id.
    EXPECT_EQ(0, Access::SetAttributesAndRelations(Service(), m_Transaction, m_TaskObject, kTemplate,
                                                   CKyVariant()));
    EXPECT_TRUE(Linked(m_TaskObject, kTemplate).empty());

    // The id is passed in and changed in place: 72 comes back as 66, the id to write under. An id
    // that belongs to no relation, such as 68, comes back as it was.
    uint32_t id = 72;
    bool isRelation = false;
    EXPECT_EQ(0, Access::GetIsRelation(Service(), m_TaskObject, id, isRelation));
    EXPECT_TRUE(isRelation);
    EXPECT_EQ(66u, id);
    id = 68;
    EXPECT_EQ(0, Access::GetIsRelation(Service(), m_TaskObject, id, isRelation));
    EXPECT_FALSE(isRelation);
    EXPECT_EQ(68u, id);
}

// A to-one relation takes what the host's Add admits: a second target is the
// host's refusal, after the first was linked.
TEST_F(RelationWritingTest, TheHostDecidesHowManyObjectsARelationTakes)
{
    // Both UUIDs decode and the old content is cleared; then the first template is added and the
    // second Add fails. The service does not undo the first link.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE,
              Access::SetRelation(Service(), m_Transaction, m_TaskObject, kTemplate,
                                  Unknown(Uuids({kTemplateT, kTemplateU}))));
    EXPECT_EQ(std::vector<CKyUUID>{kTemplateT}, Linked(m_TaskObject, kTemplate));
}

// Every host call of a write answers its failure after its line; a missing
// relation information too.
TEST_F(RelationWritingTest, HostFailuresAreTracedAndAnswered)
{
    ASSERT_EQ(0, SetTriggers(Uuid(kA)));
    struct CFailure
    {
        // The type factory has a control of its own, so each row says on which one its failure
        // must be set.
        HostSupport::CPluginControl& Control;
        const char* Call;
        const char* Line;
    };
    // In the order in which a write makes these calls. The relation is not reset between rows, so
    // the check after the loop sees what the last rows left.
    const std::vector<CFailure> failures = {
        {Testing::Control(), "ITransactionObject::GetObjectType", "object->GetObjectType(&objectType)"},
        {Testing::Control(), "ITransactionObject::GetLinkAccess", "object->GetLinkAccess(&linkAccess)"},
        {HostRuntime::TypeFactory::Control(), "IObjectType::GetRelation",
         "objectType->GetRelation(relationId, &relationInfo)"},
        {Testing::Control(), "ILinkAccess::GetLinkedObjects",
         "linkAccess->GetLinkedObjects(relationInfo, &linkCollection)"},
        {Testing::Control(), "ILinkCollection::Clear", "linkCollection->Clear()"},
        {Testing::Control(), "ITransaction::Get",
         "transactionObjectModel->Get(linkedObjectUUID, &linkedObject)"},
        {Testing::Control(), "ILinkCollection::Add", "linkCollection->Add(linkedObject)"},
    };
    for (const CFailure& failure : failures)
    {
        Trace().Clear();
        failure.Control.Failures().FailCall(failure.Call, KY_R_ACCESS_DENIED);
        EXPECT_EQ(KY_R_ACCESS_DENIED, SetTriggers(Uuid(kB))) << failure.Call;
        // Disarmed at once, so that the failure cannot strike the next row or the reading of the
        // links below.
        failure.Control.Failures().Reset();
        EXPECT_TRUE(Trace().ContainsPart(CallFailed(failure.Line, KY_R_ACCESS_DENIED)))
            << failure.Call << "\n"
            << Trace().Dump();
    }
    // Failures before the collection was cleared leave A; the others leave it
    // cleared (and partly filled).
    EXPECT_TRUE(Linked(m_TaskObject, kTriggers).empty());

    Trace().Clear();
    // 67 is a plain attribute of the task, so the host knows no relation under it.
    EXPECT_EQ(KY_R_NOT_EXISTING, Access::SetRelation(Service(), m_Transaction, m_TaskObject, 67, Uuid(kB)));
    EXPECT_TRUE(Trace().ContainsPart(
        CallFailed("objectType->GetRelation(relationId, &relationInfo)", KY_R_NOT_EXISTING)));
}

TEST_F(RelationWritingTest, DecodingOnlyAppendsAndKeepsRepeats)
{
    std::vector<CKyREF> refs;
    std::vector<CKyUUID> uuids;
    // The first call gives UUIDs [A, A] and REFs [B]. The empty value adds nothing and does not
    // empty the lists, and the last call appends C. A caller that wants the ids of one value alone
    // must therefore pass empty lists.
    ASSERT_EQ(0, Access::DecodeLinkedObjectIds(Service(), Unknown(Variants({Uuid(kA), RefOf(kB), Uuid(kA)})),
                                               refs, uuids));
    ASSERT_EQ(0, Access::DecodeLinkedObjectIds(Service(), CKyVariant(), refs, uuids));
    ASSERT_EQ(0, Access::DecodeLinkedObjectIds(Service(), Uuid(kC), refs, uuids));
    EXPECT_EQ((std::vector<CKyUUID>{kA, kA, kC}), uuids);
    // Stops the test when the list has another size, since the next line reads its first element.
    ASSERT_EQ(1u, refs.size());
    EXPECT_EQ(std::wstring(RefTextOf(kB)), std::wstring(refs[0].ToString().View()));
}
} // namespace
} // namespace ValuesTest
