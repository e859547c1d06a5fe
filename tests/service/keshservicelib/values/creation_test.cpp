// Creation of report objects from attribute maps, all maps of one call in one
// transaction of the object framework stand-in: what is created and linked,
// which attributes are dropped as automatically set, and that any refused map
// leaves nothing of the call behind.
#include "valuesfixture.h"

#include "support/countingfake.h"

#include <functional>

namespace ValuesTest
{
namespace
{
const CKyUUID kTrigger = Id(30);
const CKyUUID kTask = Id(31);
const CKyUUID kReport = Id(32);
const CKyUUID kSeededTask = Id(33);

// The text with its placeholders not filled in, because lines are looked up by format. It has to
// match the service's format character by character, otherwise SkippedIds finds nothing and
// returns an empty list.
constexpr const char* kSkipFormat =
    "%1: attribute %2 needs to be set automatically. Please remove them from the attribute list";

CKyCompPtr<IKyMapStringToVariant> TagTriggerMap()
{
    // Tag and Condition are given as text and rely on adjustment to be stored as a REF and a
    // number. The refusal tests put this valid map first, so that there is something to roll back.
    return Map({{L"TypeName", Str(L"ReportTagTrigger")},
                {L"GlobalId", Uuid(kTrigger)},
                {L"Name", Str(L"Tag trigger")},
                {L"Author", Str(L"me")},
                {L"Tag", Str(L"1.2.3.4.5.6")},
                {L"Condition", Str(L"3")}});
}

// Names the trigger through the task's uuid attribute, as text.
CKyCompPtr<IKyMapStringToVariant> TaskMap()
{
    // GlobalId is text here and a UUID in the trigger map, so both forms are covered. In a call
    // this map comes after TagTriggerMap, so that the trigger it names already exists in the still
    // open transaction.
    return Map({{L"TypeName", Str(L"ReportTask")},
                {L"GlobalId", Str(kTask.ToString().c_str())},
                {L"Name", Str(L"Daily")},
                {L"Enable", CKyVariant::FromBool(true)},
                {L"FileType", U32(1)},
                {L"TriggerGlobalIds", Str(kTrigger.ToString().c_str())}});
}

// The skipped attribute ids, in the order of their lines.
std::vector<uint32_t> SkippedIds(TraceCapture& trace)
{
    std::vector<uint32_t> ids;
    // Parameters count from zero, so %2, the attribute id, is Params[1]. Repeated ids are kept,
    // one per traced line.
    for (const TraceCapture::Line& line : trace.FindAll(kSkipFormat))
        ids.push_back(static_cast<uint32_t>(line.Params[1].Bits));
    return ids;
}

// An array that fails at its count. ElementAt answers another code, so a caller that ignored the
// count's failure and went on to the elements would not return KY_R_UNEXPECTED by chance.
class FailingCountArray : public KyTest::TCountingFake<IKyArrayIUnknown>
{
public:
    FailingCountArray() : TCountingFake({IID_IKyArrayIUnknown}) {}
    KYRESULT Count(uint32_t*) override { return KY_R_UNEXPECTED; }
    KYRESULT ElementAt(uint32_t, IKyUnknown**) override { return KY_R_INVALID_ARGUMENTS; }
};

class CreationTest : public CValuesTest
{
protected:
    void SetUp() override
    {
        CValuesTest::SetUp();
        StartStore();
        // In the store before a call is made, this task is what a rollback must leave, a target
        // for links and parents, and an id already taken.
        SeedBelowRuntime({{L"ReportTask", kSeededTask, {}, {}}});
    }

    KYRESULT Create(std::vector<CKyCompPtr<IKyMapStringToVariant>> maps)
    {
        return Access::CreateObjectsFromIkyArrayIUnknown(Service(), Maps(maps));
    }
    // Nothing but the seeded objects in the store.
    void ExpectNothingCreated()
    {
        // Compares the whole list, so both an extra object and a lost seeded one fail. Report is
        // asked for separately, so the check does not depend on its being a NamedObject.
        EXPECT_EQ((std::vector<CKyUUID>{kSeededTask}), OfType(L"NamedObject"));
        EXPECT_TRUE(OfType(L"Report").empty());
    }
};

TEST_F(CreationTest, AllMapsOfACallBecomeObjectsBelowTheRuntimeInOneTransaction)
{
    ASSERT_EQ(0, Create({TagTriggerMap(), TaskMap()})) << Trace().Dump();

    EXPECT_EQ(std::vector<CKyUUID>{kTrigger}, OfType(L"ReportTagTrigger"));
    CKyCompPtr<PI::IObject> trigger = Committed(kTrigger);
    CKyCompPtr<PI::IObject> task = Committed(kTask);
    EXPECT_EQ(L"Tag trigger", ReadText(trigger.Get(), 2));
    EXPECT_EQ(L"me", ReadText(trigger.Get(), 16));
    EXPECT_EQ(KY_VT_REF, Read(trigger.Get(), 96).Type());
    EXPECT_EQ(L"1.2.3.4.5.6", ReadText(trigger.Get(), 96));
    EXPECT_EQ(KY_VT_UINT32, Read(trigger.Get(), 97).Type());
    EXPECT_EQ(KY_VT_BOOL, Read(task.Get(), 68).Type());
    // The task's map alone names the link; the second check sees it from the trigger's side, whose
    // ReportTasks no map mentioned.
    EXPECT_EQ(std::vector<CKyUUID>{kTrigger}, Linked(task.Get(), L"Triggers"));
    EXPECT_EQ(std::vector<CKyUUID>{kTask}, Linked(trigger.Get(), L"ReportTasks"));
    CKyCompPtr<PI::IObject> parent;
    ASSERT_EQ(0, task->GetParent(parent.PutOut()));
    // Starts as null, so a GetUuid that fails leaves an id unequal to kRuntimeId and the
    // comparison below reports it.
    KYUUID parentId{};
    parent->GetUuid(&parentId);
    EXPECT_EQ(kRuntimeId, CKyUUID(parentId));

    // GlobalId goes with the creation; in the attribute pass it is attribute
    // 19, skipped with the warning, and the creation still succeeds.
    EXPECT_EQ((std::vector<uint32_t>{19, 19}), SkippedIds(Trace()));
    EXPECT_TRUE(Trace().Contains("KESH::CKESHService::CreateObjectFromIKyUnknown: Creating object of type "
                                 "ReportTagTrigger with id " +
                                 kTrigger.ToString().ToUtf8()));
    EXPECT_EQ(1u, Trace().CountOf("KESH::CKESHService::CommitTransaction"));
}

// The automatically set attributes are dropped with a warning each; a uuid
// attribute is routed as its relation first, so ParentGlobalId is Parent and
// is dropped too: the object stays below the runtime.
TEST_F(CreationTest, AutomaticallySetAttributesAreSkippedAlsoThroughTheirUuidAttribute)
{
    // The keys are written here in another order than they are walked, and the expected ids follow
    // the walk: CreationTime is 17, ElementId 1, GlobalId 19, LastModificationTime 18,
    // ParentGlobalId becomes 6 and Ref is 13. TaskName and TypeName give no warning.
    ASSERT_EQ(0, Create({Map({{L"TypeName", Str(L"Report")},
                              {L"GlobalId", Uuid(kReport)},
                              {L"CreationTime", CKyVariant::FromDateTime(5)},
                              {L"LastModificationTime", CKyVariant::FromDateTime(6)},
                              {L"ElementId", U32(7)},
                              {L"Ref", Str(L"1.1.1.1.1.1")},
                              {L"ParentGlobalId", Uuid(kSeededTask)},
                              {L"TaskName", Str(L"Daily")}})}))
        << Trace().Dump();
    // Key order: CreationTime, ElementId, GlobalId, LastModificationTime,
    // ParentGlobalId, Ref, TaskName, TypeName.
    EXPECT_EQ((std::vector<uint32_t>{17, 1, 19, 18, 6, 13}), SkippedIds(Trace()));
    CKyCompPtr<PI::IObject> report = Committed(kReport);
    CKyCompPtr<PI::IObject> parent;
    ASSERT_EQ(0, report->GetParent(parent.PutOut()));
    KYUUID parentId{};
    parent->GetUuid(&parentId);
    EXPECT_EQ(kRuntimeId, CKyUUID(parentId));
    EXPECT_EQ(L"Daily", ReadText(report.Get(), 66));
    // The attribute is set automatically, so the test can say just that it is not the client's
    // text.
    EXPECT_NE(L"1.1.1.1.1.1", ReadText(report.Get(), 13));
}

TEST_F(CreationTest, AnEmptyNameIsDroppedSilentlyAndAnEmptyTextIsWritten)
{
    const CKyUUID other = Id(40);
    ASSERT_EQ(
        0,
        Create(
            {Map({{L"TypeName", Str(L"ReportTemplate")}, {L"GlobalId", Uuid(kTrigger)}, {L"Name", {}}}),
             Map({{L"TypeName", Str(L"ReportTemplate")}, {L"GlobalId", Uuid(other)}, {L"Name", Str(L"")}})}));
    // In the first map Name is an empty value and is not written; in the second it is a text of
    // length zero, which counts as a value and is stored as KY_VT_STR.
    EXPECT_EQ(KY_VT_EMPTY, Read(Committed(kTrigger).Get(), 2).Type());
    EXPECT_EQ(KY_VT_STR, Read(Committed(other).Get(), 2).Type());
    EXPECT_EQ((std::vector<uint32_t>{19, 19}), SkippedIds(Trace()));
    // The one set line is for the second map's Name. The first Name leaves neither a set line nor
    // a warning, and the two GlobalIds account for the pair of 19s above.
    EXPECT_EQ(1u, Trace().FindAll("%1: set attribute %2 %3 (vt = 0x%4:x)").size()) << Trace().Dump();
}

// Any refused map rolls the whole call back: the maps before it leave nothing.
TEST_F(CreationTest, ARefusedMapLeavesNothingOfTheCallBehind)
{
    struct CCase
    {
        const char* Name;
        std::function<CKyCompPtr<IKyMapStringToVariant>()> Second;
        KYRESULT Expected;
        // The expected beginning of a trace line. A trailing "..." marks a text cut short on
        // purpose; these three characters are taken off before the comparison.
        std::string Line;
    };
    const std::vector<CCase> cases = {
        {"key that names no attribute",
         [] {
             return Map({{L"TypeName", Str(L"ReportTask")}, {L"GlobalId", Uuid(kTask)}, {L"Bogus", U32(1)}});
         },
         KY_R_NOT_EXISTING, CallFailed("objectType->GetAttribute(name, &attributeInfo)", KY_R_NOT_EXISTING)},
        // The type lists owning relation sides only; the inverse side is no
        // key a client may write, and is refused rather than dropped.
        {"key that names an inverse side",
         []
         {
             return Map({{L"TypeName", Str(L"ReportRecurrentTrigger")},
                         {L"GlobalId", Uuid(kTask)},
                         {L"ReportTasks", Uuid(kSeededTask)}});
         },
         KY_R_NOT_EXISTING, CallFailed("objectType->GetAttribute(name, &attributeInfo)", KY_R_NOT_EXISTING)},
        {"value refused by validation",
         [] {
             // FileType is a number already, so the adjustment has nothing to do and the refusal
             // comes from validation.
             return Map(
                 {{L"TypeName", Str(L"ReportFile")}, {L"GlobalId", Uuid(kTask)}, {L"FileType", U32(0)}});
         },
         KY_R_INVALID_ARGUMENTS,
         CallFailed("SetAttribute(object, attributeId, value)", KY_R_INVALID_ARGUMENTS)},
        {"relation naming nobody",
         []
         {
             return Map({{L"TypeName", Str(L"ReportTask")},
                         {L"GlobalId", Uuid(kTask)},
                         {L"TemplateGlobalId", Uuid(Id(99))}});
         },
         KY_R_NOT_EXISTING,
         CallFailed("SetRelation(transaction, object, attributeId, value)", KY_R_NOT_EXISTING)},
        {"no type name",
         [] {
             // An absent key fails in ValueAt with KY_R_FAIL, unlike a key that is present with an
             // unusable value, which gives KY_R_INVALID_ARGUMENTS. GlobalId follows the same split
             // in the rows below.
             return Map({{L"GlobalId", Uuid(kTask)}});
         },
         KY_R_FAIL, CallFailed("mapStrToVar->ValueAt(TypeNameAttribute, &typeNameVariant)", KY_R_FAIL)},
        {"empty type name",
         [] {
             return Map({{L"TypeName", Str(L"")}, {L"GlobalId", Uuid(kTask)}});
         },
         KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHService::CreateObjectFromIKyUnknown, Condition: "
         "!typeName.IsEmpty(). Will return KY_R_INVALID_ARGUMENTS"},
        {"no global id",
         [] {
             return Map({{L"TypeName", Str(L"ReportTask")}});
         },
         KY_R_FAIL,
         CallFailed("mapStrToVar->ValueAt(BaseObject::Attributes::GlobalId::Name, &uuidVariant)", KY_R_FAIL)},
        {"null global id",
         [] {
             return Map({{L"TypeName", Str(L"ReportTask")}, {L"GlobalId", Uuid(CKyUUID())}});
         },
         KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHService::CreateObjectFromIKyUnknown, Condition: "
         "!uuid.IsNull(). Will return KY_R_INVALID_ARGUMENTS"},
        {"global id without a UUID",
         [] {
             // The null check refuses this as well as the number in the next row: what yields no
             // UUID counts as a null one.
             return Map({{L"TypeName", Str(L"ReportTask")}, {L"GlobalId", UuidWithoutHandle()}});
         },
         KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHService::CreateObjectFromIKyUnknown, "
         "Condition: !uuid.IsNull()..."},
        {"global id that is no UUID",
         [] {
             return Map({{L"TypeName", Str(L"ReportTask")}, {L"GlobalId", U32(4)}});
         },
         KY_R_INVALID_ARGUMENTS,
         "Precondition unsatisfied. Function: KESH::CKESHService::CreateObjectFromIKyUnknown, "
         "Condition: !uuid.IsNull()..."},
        {"abstract type",
         [] {
             // The name and id pass the service's own checks; it is the framework's Create that
             // refuses, here and for the id already taken.
             return Map({{L"TypeName", Str(L"ReportTrigger")}, {L"GlobalId", Uuid(kTask)}});
         },
         KY_R_INVALID_ARGUMENTS,
         CallFailed("transaction->Create(uuid, typeName, hmiRuntime, &newObject)", KY_R_INVALID_ARGUMENTS)},
        {"global id already taken",
         [] {
             return Map({{L"TypeName", Str(L"ReportTask")}, {L"GlobalId", Uuid(kSeededTask)}});
         },
         KY_R_INVALID_ARGUMENTS,
         CallFailed("transaction->Create(uuid, typeName, hmiRuntime, &newObject)", KY_R_INVALID_ARGUMENTS)},
    };
    for (const CCase& c : cases)
    {
        Trace().Clear();
        // The trigger of the first map exists when the second map is refused, so finding it gone
        // afterwards shows a rollback and not that nothing had been done.
        EXPECT_EQ(c.Expected, Create({TagTriggerMap(), c.Second()})) << c.Name << "\n" << Trace().Dump();
        // The rows share one store, so this also gives the next row the same start; kTrigger would
        // otherwise be taken.
        ExpectNothingCreated();
        EXPECT_EQ(1u, Trace().CountOf("KESH::CKESHService::RollbackTransaction")) << c.Name;
        const std::string& line = c.Line;
        const bool prefix = line.ends_with("...");
        bool found = false;
        for (const std::string& text : LinesUpTo(2))
            found = found ||
                    (prefix ? text.starts_with(line.substr(0, line.size() - 3)) : text.starts_with(line));
        EXPECT_TRUE(found) << c.Name << "\n" << Trace().Dump();
        // A link added to an object that was there before would not show in the list of objects,
        // so the seeded task is asked for its links as well.
        EXPECT_TRUE(Linked(Committed(kSeededTask).Get(), L"Triggers").empty()) << c.Name;
    }
}

TEST_F(CreationTest, AnElementThatIsNoMapIsNamedByItsClass)
{
    // An array of variants is an IKyUnknown and so fits among the elements, but it has no map
    // interface. Maps takes maps alone, so the outer array is built by hand.
    CKyCompPtr<IKyArrayVariant> notAMap = Variants({U32(1)});
    std::vector<CKyCompPtr<IKyUnknown>> elements = {CKyCompPtr<IKyUnknown>(TagTriggerMap().Get()),
                                                    CKyCompPtr<IKyUnknown>(notAMap.Get())};
    CKyCompPtr<IKyArrayIUnknown> array;
    CreateArrayIUnknown(elements, array.PutOut());
    EXPECT_EQ(KY_R_NO_INTERFACE, Access::CreateObjectsFromIkyArrayIUnknown(Service(), array));
    EXPECT_TRUE(
        Trace().Contains("KESH::CKESHService::CreateObjectFromIKyUnknown: not a IKyMapStringToVariant: "
                         "CKyArrayVariant"))
        << Trace().Dump();
    ExpectNothingCreated();
}

TEST_F(CreationTest, AnEmptyCallCommitsAnEmptyTransaction)
{
    ASSERT_EQ(0, Create({}));
    EXPECT_EQ(1u, Trace().CountOf("KESH::CKESHService::CommitTransaction"));
    EXPECT_EQ(0u, Trace().CountOf("KESH::CKESHService::RollbackTransaction"));
    ExpectNothingCreated();
}

// A count of the maps that cannot be read is answered and rolled back, not
// taken as "nothing to create".
TEST_F(CreationTest, AMapCountThatCannotBeReadIsAnswered)
{
    // Lives on the stack, so the service must hold no reference once the call returns; the count
    // of 0 at the end checks this.
    FailingCountArray array;
    EXPECT_EQ(KY_R_UNEXPECTED, Access::CreateObjectsFromIkyArrayIUnknown(Service(), &array));
    EXPECT_TRUE(Trace().ContainsPart(CallFailed("objects->Count(&count)", KY_R_UNEXPECTED)));
    EXPECT_EQ(1u, Trace().CountOf("KESH::CKESHService::RollbackTransaction"));
    EXPECT_EQ(0u, Trace().CountOf("KESH::CKESHService::CommitTransaction"));
    EXPECT_EQ(0u, array.References());
}

TEST_F(CreationTest, EndingTheTransactionCanFailToo)
{
    // The map succeeds and the commit fails, so that failure has to become the call's answer
    // instead of the map's 0.
    Testing::Control().Failures().FailCall("CommitTransaction", KY_R_INVALID_OBJECT_STATE);
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, Create({TagTriggerMap()}));
    EXPECT_TRUE(
        Trace().ContainsPart(CallFailed("HandleTransaction(transaction, res)", KY_R_INVALID_OBJECT_STATE)));
    ExpectNothingCreated();

    Testing::Control().Failures().FailCall("BeginTransaction", KY_R_ACCESS_DENIED);
    // Drops the lines of the first half, which did reach HandleTransaction and could otherwise be
    // counted in the last check. Without a transaction there is nothing to end.
    Trace().Clear();
    EXPECT_EQ(KY_R_ACCESS_DENIED, Create({TagTriggerMap()}));
    EXPECT_TRUE(Trace().ContainsPart(CallFailed("BeginTransaction(&transaction)", KY_R_ACCESS_DENIED)));
    EXPECT_EQ(0u, Trace().CountOf("KESH::CKESHService::HandleTransaction"));
}

TEST_F(CreationTest, SkipListAndTheByIdRouting)
{
    struct CSkip
    {
        uint32_t Id;
        CKyVariant Value;
        bool Skipped;
        bool Warned;
    };
    // The first seven rows are skipped for their id although they carry a value. Attribute 2
    // depends on the value: empty is skipped without a warning, a text of length zero is not
    // skipped. Attribute 16 with an empty value is not skipped, so emptiness by itself is no
    // reason.
    const std::vector<CSkip> skips = {
        {19, Uuid(kTask), true, true},    {17, U32(1), true, true},        {18, U32(1), true, true},
        {1, U32(1), true, true},          {13, U32(1), true, true},        {6, U32(1), true, true},
        {4, U32(1), true, true},          {2, CKyVariant(), true, false},  {2, Str(L""), false, false},
        {16, CKyVariant(), false, false}, {21, Uuid(kTask), false, false},
    };
    for (const CSkip& skip : skips)
    {
        Trace().Clear();
        EXPECT_EQ(skip.Skipped, Access::SkipAttribute(Service(), skip.Id, skip.Value)) << skip.Id;
        EXPECT_EQ(skip.Warned ? 1u : 0u, Trace().Count()) << skip.Id << "\n" << Trace().Dump();
    }

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kSeededTask);
    Trace().Clear();
    // Answers 0 though nothing is written, which is why a map with skipped keys can still succeed.
    EXPECT_EQ(
        0, Access::SetAttributesAndRelations(Service(), transaction, task, 17, CKyVariant::FromDateTime(1)));
    EXPECT_EQ(std::vector<uint32_t>{17}, SkippedIds(Trace()));
    EXPECT_EQ(0, Access::SetAttributesAndRelations(Service(), transaction, task, 67, Str(L"{Name}")));
    EXPECT_EQ(L"{Name}", ReadText(task.Get(), 67));
    EXPECT_TRUE(Trace().Contains(
        "KESH::CKESHService::SetAttributesAndRelations: set attribute 67 {Name} (vt = 0x32)"))
        << Trace().Dump();
    // These calls leave out one argument at a time; the last is the overload that takes a whole
    // map in place of id and value.
    EXPECT_EQ(KY_R_INVALID_POINTER,
              Access::SetAttributesAndRelations(Service(), nullptr, task, 67, Str(L"x")));
    EXPECT_EQ(KY_R_INVALID_POINTER,
              Access::SetAttributesAndRelations(Service(), transaction, nullptr, 67, Str(L"x")));
    EXPECT_EQ(KY_R_INVALID_POINTER, Access::SetAttributesAndRelations(Service(), transaction, task, nullptr));
    // The refused calls left the transaction open: this method does not end what it was handed,
    // the caller does.
    EXPECT_EQ(0, Rollback(transaction));
}

TEST_F(CreationTest, ARelationListThatCannotBeReadIsAnswered)
{
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kSeededTask);
    // Whether attribute 72 is a relation is decided from the type's relation list. If that cannot
    // be read, the answer must be the failure; taking it as "no relation" would send the value
    // down the attribute path.
    HostRuntime::TypeFactory::Control().Failures().FailCall("IObjectType::GetRelations", KY_R_UNEXPECTED);
    EXPECT_EQ(KY_R_UNEXPECTED,
              Access::SetAttributesAndRelations(Service(), transaction, task, 72, Uuid(kTask)));
    EXPECT_TRUE(Trace().ContainsPart(CallFailed("type->GetRelations(&relationInfos)", KY_R_UNEXPECTED)));
    EXPECT_TRUE(
        Trace().ContainsPart(CallFailed("GetIsRelation(object, attributeId, isRelation)", KY_R_UNEXPECTED)));
    HostRuntime::TypeFactory::Control().Failures().FailCall("IRelationInfo::GetUuidAttributeId",
                                                            KY_R_UNEXPECTED);
    EXPECT_EQ(KY_R_UNEXPECTED,
              Access::SetAttributesAndRelations(Service(), transaction, task, 72, Uuid(kTask)));
    EXPECT_EQ(0, Rollback(transaction));
}

TEST_F(CreationTest, WithoutTransactionManagerOrArrayNothingBegins)
{
    EXPECT_EQ(KY_R_INVALID_POINTER, Access::CreateObjectsFromIkyArrayIUnknown(Service(), nullptr));
    EXPECT_EQ(0u, Trace().CountOf("KESH::CKESHService::CreateObjectsFromIkyArrayIUnknown"))
        << "the null check comes before the entry line";
    // The array is valid this time, so KY_R_NO_INIT is due to the missing manager alone.
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(KY_R_NO_INIT, Create({TagTriggerMap()}));
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: "
                         "KESH::CKESHService::CreateObjectsFromIkyArrayIUnknown, Condition: nullptr != "
                         "m_TransactionManager. Will return KY_R_NO_INIT"));
}
} // namespace
} // namespace ValuesTest
