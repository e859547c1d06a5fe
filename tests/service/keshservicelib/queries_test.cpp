// Model queries against a seeded store: the object lists by type (derived
// types included), the single HmiRuntime object, the lookups by id that only
// answer their own type, the reports with their files, and every failure of
// the host that a query meets.
#include "support/countingfake.h"
#include "support/servicefixture.h"

#include "framework/kyarray.h"
#include "kycore/kyresult.h"
#include "objectmodel/objectmodel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

// Only the first field varies, so Id(1) starts with 0x66660001 and ids made from different numbers
// are different.
CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0x66660000u + n, 6, 6, {6, 6, 6, 6, 6, 6, 6, 6}});
}

const CKyUUID kRuntime = Id(1);
const CKyUUID kTemplate1 = Id(2), kTemplate2 = Id(3);
const CKyUUID kRecurrent = Id(4), kTag = Id(5);
const CKyUUID kStorage = Id(6), kTask = Id(7);
const CKyUUID kReport1 = Id(8), kReport2 = Id(9), kReport3 = Id(10);
const CKyUUID kFile1 = Id(11), kFile2 = Id(12), kFile3 = Id(13);
// Not part of any seed, so a lookup with it has to miss.
const CKyUUID kUnknown = Id(99);

// Reads an array into plain ids in array order. A null array and a failed count both give an empty
// list, so a test that must tell null from empty has to check the pointer first.
std::vector<CKyUUID> Ids(PI::IObjectArray* array)
{
    std::vector<CKyUUID> ids;
    uint32_t count = 0;
    if (array == nullptr || array->Count(&count) < 0)
        return ids;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Declared inside the loop so that each element is released before the next one is
        // fetched.
        CKyCompPtr<PI::IObject> object;
        CKyUUID id;
        // An element that cannot be read is skipped, and the shorter list then fails the
        // comparison in the test.
        if (array->ElementAt(i, object.PutOut()) >= 0 && object && object->GetUuid(&id) >= 0)
            ids.push_back(id);
    }
    return ids;
}

// A null object gives the id as it was constructed, so the caller's comparison fails instead of
// the test crashing.
CKyUUID IdOf(PI::IObject* object)
{
    CKyUUID id;
    if (object != nullptr)
        object->GetUuid(&id);
    return id;
}

class ServiceQueryTest : public KyTest::ServiceTest
{
protected:
    void SetUp() override
    {
        KyTest::ServiceTest::SetUp();
        // This also puts the HmiRuntime object with this id into the store: GetRuntime finds it
        // without any seed, and SeedModel hangs its objects below it.
        MakeReadyWithoutStartup(kRuntime);
        // At this level failed calls and refused preconditions are traced while successful queries
        // leave nothing, which lets tests compare the trace exactly.
        Trace().SetLevel("KESH", "KESHService", 2);
    }

    // Templates, two kinds of trigger, a storage location, a task, and three
    // reports, the first with two files, the third with one.
    void SeedModel()
    {
        // Fixes type, id and parent for one seed, so the tests know each id in advance and need
        // not look it up.
        auto below = [](const wchar_t* type, const CKyUUID& id, const CKyUUID& parent)
        {
            CSeedObject object;
            object.TypeName = type;
            object.GlobalId = id;
            object.Parent = parent;
            return object;
        };
        // The order within a type is the order in which the list tests expect the objects back,
        // for example kTemplate1 before kTemplate2.
        ASSERT_EQ(KY_R_OK,
                  Seed({below(L"ReportTemplate", kTemplate1, kRuntime),
                        below(L"ReportTemplate", kTemplate2, kRuntime),
                        below(L"ReportRecurrentTrigger", kRecurrent, kRuntime),
                        below(L"ReportTagTrigger", kTag, kRuntime),
                        below(L"ReportFileSystemStorageLocation", kStorage, kRuntime),
                        below(L"ReportTask", kTask, kRuntime), below(L"Report", kReport1, kRuntime),
                        below(L"Report", kReport2, kRuntime), below(L"Report", kReport3, kRuntime),
                        below(L"ReportFile", kFile1, kReport1), below(L"ReportFile", kFile2, kReport1),
                        below(L"ReportFile", kFile3, kReport3)}));
        // The "Files" links, committed through the service's own transaction.
        CKyCompPtr<PI::ITransaction> transaction;
        // Both groups of links go into a single transaction, so the reports get their files
        // together.
        ASSERT_EQ(KY_R_OK, Access::BeginTransaction(Service(), transaction.PutOut()));
        // GetReports reaches the files through the Files relation and not through their parent, so
        // the seed alone is not enough. kReport2 gets no link, which covers a report without
        // files.
        LinkFiles(transaction, kReport1, {kFile1, kFile2});
        LinkFiles(transaction, kReport3, {kFile3});
        // The links count only once this has gone through. The KY_R_OK passed in tells the service
        // that the work inside the transaction succeeded.
        ASSERT_EQ(KY_R_OK, Access::HandleTransaction(Service(), transaction, KY_R_OK));
    }

    // Goes from the report to its type for the relation, then to its link access for the
    // collection of that relation, and adds the files one by one. An assertion that fails here
    // ends only this helper, not the calling test.
    void LinkFiles(PI::ITransaction* transaction, const CKyUUID& report, const std::vector<CKyUUID>& files)
    {
        CKyCompPtr<PI::ITransactionObject> object;
        CKyCompPtr<PI::IObjectType> type;
        CKyCompPtr<PI::IRelationInfo> relation;
        CKyCompPtr<PI::ILinkAccess> access;
        CKyCompPtr<PI::ILinkCollection> links;
        // Fetched through the transaction and not the model, because links can only be changed on
        // an object that belongs to the transaction.
        ASSERT_EQ(KY_R_OK, transaction->Get(report, object.PutOut()));
        ASSERT_EQ(KY_R_OK, object->GetObjectType(type.PutOut()));
        ASSERT_EQ(KY_R_OK, type->GetRelation(Report::Relations::Files::Id, relation.PutOut()));
        ASSERT_EQ(KY_R_OK, object->GetLinkAccess(access.PutOut()));
        ASSERT_EQ(KY_R_OK, access->GetLinkedObjects(relation, links.PutOut()));
        // The order of the vector becomes the link order, which GetReports has to keep.
        for (const CKyUUID& file : files)
        {
            CKyCompPtr<PI::ITransactionObject> target;
            ASSERT_EQ(KY_R_OK, transaction->Get(file, target.PutOut()));
            ASSERT_EQ(KY_R_OK, links->Add(target));
        }
    }

    // Lists the failed calls in trace order, innermost first. Refused preconditions have another
    // message and do not appear, so a test looks for those separately.
    std::vector<std::string> FailedCalls()
    {
        std::vector<std::string> calls;
        for (const auto& line : Trace().FindAll("Call %1 returned Error. %2"))
            calls.push_back(line.Params[0].Text);
        return calls;
    }
};

TEST_F(ServiceQueryTest, ListsByTypeIncludeDerivedTypes)
{
    SeedModel();
    using Query = KYRESULT (*)(KESH::CKESHService&, PI::IObjectArray**);
    // The trigger query asks for the common type, so it has to return the recurrent and the tag
    // trigger although neither was seeded under that type name.
    const struct
    {
        const char* Name;
        Query Run;
        std::vector<CKyUUID> Expected;
    } cases[] = {
        {"templates", &Access::GetReportTemplates, {kTemplate1, kTemplate2}},
        {"triggers of both kinds", &Access::GetReportTriggers, {kRecurrent, kTag}},
        {"storage locations", &Access::GetReportStorageLocations, {kStorage}},
        {"tasks", &Access::GetReportTasks, {kTask}},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.Name);
        CKyCompPtr<PI::IObjectArray> objects;
        EXPECT_EQ(KY_R_OK, test.Run(Service(), objects.PutOut()));
        EXPECT_EQ(test.Expected, Ids(objects));
    }
    // None of the four queries may leave a line, so a success that traced an error on the way
    // would be caught.
    EXPECT_EQ(0u, Trace().Count()) << Trace().Dump();
}

TEST_F(ServiceQueryTest, ATypeWithoutObjectsIsAnEmptyList)
{
    CKyCompPtr<PI::IObjectArray> tasks;
    EXPECT_EQ(KY_R_OK, Access::GetReportTasks(Service(), tasks.PutOut()));
    // Checked before use, since the empty answer has to be a real array with no elements and not a
    // null pointer.
    ASSERT_TRUE(tasks);
    // Starts at one so that a Count that succeeds without writing its result does not pass for
    // zero.
    uint32_t count = 1;
    EXPECT_EQ(KY_R_OK, tasks->Count(&count));
    EXPECT_EQ(0u, count);
}

TEST_F(ServiceQueryTest, TheRuntimeIsTheOneHmiRuntimeObject)
{
    CKyCompPtr<PI::IObject> runtime;
    EXPECT_EQ(KY_R_OK, Face()->GetRuntime(runtime.PutOut()));
    EXPECT_TRUE(IdOf(runtime) == kRuntime);

    // A second object of the type makes the answer ambiguous. The id is one that no other seed
    // uses.
    CSeedObject second;
    second.TypeName = L"HmiRuntime";
    second.GlobalId = Id(50);
    ASSERT_EQ(KY_R_OK, Seed({second}));
    // Two runtimes are refused as invalid arguments, while none at all is KY_R_NOT_EXISTING in the
    // next test.
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, Face()->GetRuntime(runtime.PutOut()));
    // The pointer held the first runtime before this call, so being empty now shows that neither
    // candidate is handed out.
    EXPECT_FALSE(runtime);
    // One line only: the query by type itself succeeded, and it is the number of its results that
    // was refused.
    EXPECT_EQ(std::vector<std::string>{"GetObjectByTypeName(HmiRuntime::Name, ppRuntime)"}, FailedCalls());
    EXPECT_EQ(KY_R_INVALID_POINTER, Face()->GetRuntime(nullptr));
}

TEST_F(ServiceQueryTest, NoRuntimeIsNotExistingNeverANullSuccess)
{
    // A ready service on an empty store of its own.
    Testing::Reset();
    // The service is pointed at a newly opened store that nobody has seeded, so it is ready but
    // has no runtime to find.
    CKyCompPtr<PI::ITransactionManager> manager;
    ASSERT_EQ(KY_R_OK, Testing::OpenTransactionManager(L"Empty", manager.PutOut()));
    Access::SetTransactionManager(Service(), manager);
    CKyCompPtr<PI::IObject> runtime;
    EXPECT_EQ(KY_R_NOT_EXISTING, Face()->GetRuntime(runtime.PutOut()));
    EXPECT_FALSE(runtime);
    EXPECT_EQ(std::vector<std::string>{"GetObjectByTypeName(HmiRuntime::Name, ppRuntime)"}, FailedCalls());
}

TEST_F(ServiceQueryTest, LookupsByIdAnswerOnlyTheirOwnType)
{
    SeedModel();
    using Lookup = KYRESULT (*)(KESH::CKESHService&, const CKyUUID&, PI::IObject**);
    // Covers three outcomes: found, found with another type, and not found. The last two give the
    // same result and differ only in what is traced.
    const struct
    {
        const char* Name;
        Lookup Run;
        CKyUUID Id;
        KYRESULT Expected;
        // Empty for a wrong type as well, because that is a refused precondition and no failed
        // call. An unknown id gives two entries, the model's Get and then the lookup around it.
        std::vector<std::string> Calls;
        // The full text of the refused precondition, or null where the case does not check it.
        const char* Refusal;
    } cases[] = {
        {"template by its id", &Access::GetReportTemplateById, kTemplate2, KY_R_OK, {}, nullptr},
        {"task by its id", &Access::GetReportTaskById, kTask, KY_R_OK, {}, nullptr},
        {"template by a task's id",
         &Access::GetReportTemplateById,
         kTask,
         KY_R_NOT_EXISTING,
         {},
         "Precondition unsatisfied. Function: KESH::CKESHService::GetReportTemplateById, Condition: "
         "ReportTemplate::TypeId == objectTypeId. Will return KY_R_NOT_EXISTING"},
        {"task by a template's id",
         &Access::GetReportTaskById,
         kTemplate1,
         KY_R_NOT_EXISTING,
         {},
         "Precondition unsatisfied. Function: KESH::CKESHService::GetReportTaskById, Condition: "
         "ReportTask::TypeId == objectTypeId. Will return KY_R_NOT_EXISTING"},
        {"task by a trigger's id", &Access::GetReportTaskById, kRecurrent, KY_R_NOT_EXISTING, {}, nullptr},
        {"unknown template id",
         &Access::GetReportTemplateById,
         kUnknown,
         KY_R_NOT_EXISTING,
         {"objectModel->Get(globalId, ppObject)", "GetObjectByGlobalId(globalId, ppTemplate)"},
         nullptr},
        {"unknown task id",
         &Access::GetReportTaskById,
         kUnknown,
         KY_R_NOT_EXISTING,
         {"objectModel->Get(globalId, ppObject)", "GetObjectByGlobalId(globalId, ppTask)"},
         nullptr},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.Name);
        // Each case compares the complete list of failed calls, so lines of the case before must
        // be gone.
        Trace().Clear();
        CKyCompPtr<PI::IObject> object;
        EXPECT_EQ(test.Expected, test.Run(Service(), test.Id, object.PutOut()));
        // An object is handed out exactly when the result is KY_R_OK; one of the wrong type is
        // found but must not reach the caller.
        EXPECT_EQ(test.Expected == KY_R_OK, bool(object));
        if (object)
        {
            EXPECT_TRUE(IdOf(object) == test.Id);
        }
        EXPECT_EQ(test.Calls, FailedCalls());
        if (test.Refusal)
        {
            EXPECT_TRUE(Trace().Contains(test.Refusal)) << Trace().Dump();
        }
    }

    // The type that cannot be read is answered with its own result.
    Trace().Clear();
    Testing::Control().Failures().FailCall("IObject::GetObjectType", KY_R_ACCESS_DENIED);
    CKyCompPtr<PI::IObject> object;
    EXPECT_EQ(KY_R_ACCESS_DENIED, Access::GetReportTaskById(Service(), kTask, object.PutOut()));
    // The object had already been found when its type could not be read, so the lookup has to keep
    // it back.
    EXPECT_FALSE(object);
    EXPECT_EQ(std::vector<std::string>{"ptrObject->GetObjectType(&objectType)"}, FailedCalls());
}

TEST_F(ServiceQueryTest, ReportsComeWithTheirFilesInReportAndLinkOrder)
{
    SeedModel();
    CKyCompPtr<PI::IObjectArray> reports;
    CKyCompPtr<PI::IObjectArray> files;
    EXPECT_EQ(KY_R_OK, Access::GetReports(Service(), reports.PutOut(), files.PutOut()));
    EXPECT_EQ((std::vector<CKyUUID>{kReport1, kReport2, kReport3}), Ids(reports));
    // kReport2 has no files and adds nothing, so kFile3 of the third report follows directly on
    // kFile2 of the first.
    EXPECT_EQ((std::vector<CKyUUID>{kFile1, kFile2, kFile3}), Ids(files));

    // The four steps by which GetReports gets from a report to its files, in the order it takes
    // them.
    const struct
    {
        const char* Call;
        const char* Traced;
    } failures[] = {
        {"IObject::GetLinkAccess", "ptrReport->GetLinkAccess(&ptrLinkAccess)"},
        {"ILinkAccess::GetLinkedObjects",
         "ptrLinkAccess->GetLinkedObjects(Report::Relations::Files::Name, &ptrFiles)"},
        {"ILinkedObjectCollection::Count", "ptrFiles->Count(&count)"},
        {"ILinkedObjectCollection::ElementAt", "ptrFiles->ElementAt(index, &ptrFile)"},
    };
    for (const auto& failure : failures)
    {
        SCOPED_TRACE(failure.Call);
        Trace().Clear();
        Testing::Control().Failures().FailCall(failure.Call, KY_R_ACCESS_DENIED);
        CKyCompPtr<PI::IObjectArray> someReports;
        // The address of a local serves as a marker that is compared but not dereferenced. It
        // stays a raw pointer, because a smart pointer would try to release it.
        PI::IObjectArray* untouched = reinterpret_cast<PI::IObjectArray*>(&files);
        PI::IObjectArray* someFiles = untouched;
        EXPECT_EQ(KY_R_ACCESS_DENIED, Access::GetReports(Service(), someReports.PutOut(), &someFiles));
        EXPECT_EQ(untouched, someFiles) << "the report-file out-pointer is not written";
        // The reports are handed out before their files are gathered, so the caller has all three
        // even though the call fails.
        EXPECT_EQ(3u, Ids(someReports).size()) << "the reports stay with the caller";
        // GetReports is called directly, so there is no outer call that could add a second line.
        EXPECT_EQ(std::vector<std::string>{failure.Traced}, FailedCalls());
        // With the failure of GetLinkAccess still armed, the next round would stop there and not
        // reach GetLinkedObjects.
        Testing::Control().Failures().Reset();
    }
}

TEST_F(ServiceQueryTest, APrimitiveAnswersTheHostsFailures)
{
    Testing::Control().Failures().FailCall("GetModel", KY_R_ACCESS_DENIED);
    CKyCompPtr<PI::IObjectArray> objects;
    EXPECT_EQ(KY_R_ACCESS_DENIED, Access::GetReportTemplates(Service(), objects.PutOut()));
    // The failure is traced twice, first where the model is fetched and then by the query that
    // needed it.
    EXPECT_EQ((std::vector<std::string>{"m_TransactionManager->GetModel(&objectModel)",
                                        "GetObjectsByTypeName(ReportTemplate::Name, ppTemplates)"}),
              FailedCalls());

    Trace().Clear();
    // GetModel has to work again, or the failure of Get set up next would not be reached.
    Testing::Control().Failures().Reset();
    Testing::Control().Failures().FailCall("IObjectModel::Get", KY_R_ACCESS_DENIED);
    EXPECT_EQ(KY_R_ACCESS_DENIED, Access::GetReportTasks(Service(), objects.PutOut()));
    EXPECT_EQ(1u, Trace().CountOf("%1: failed to get objects with %2"));
    EXPECT_FALSE(objects);

    Trace().Clear();
    Testing::Control().Failures().Reset();
    // The refusal comes from GetObjectsByTypeName, as the traced function name shows; the query
    // passes the null pointer on to it.
    EXPECT_EQ(KY_R_INVALID_POINTER, Access::GetReportTasks(Service(), nullptr));
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::GetObjectsByTypeName, "
                         "Condition: nullptr != ppObjects. Will return KY_R_INVALID_POINTER"));

    Trace().Clear();
    // Comes last because it takes the manager away, which would make each later query end with
    // KY_R_NO_INIT.
    Access::SetTransactionManager(Service(), nullptr);
    CKyCompPtr<PI::IObject> object;
    EXPECT_EQ(KY_R_NO_INIT, Access::GetObjectByGlobalId(Service(), kRuntime, object.PutOut()));
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::GetObjectByGlobalId, "
                         "Condition: nullptr != m_TransactionManager. Will return KY_R_NO_INIT"));
}

// ---- a host that answers success with nothing ------------------------------

// A report whose link access is answered with success and no object.
class CReportWithoutLinks : public KyTest::TCountingFake<PI::IObject>
{
public:
    CReportWithoutLinks() : TCountingFake({PI::IID_IObject}) {}
    // The methods that refuse show that the query gets by without them: using one would give
    // KY_R_NOT_SUPPORTED, not the result the test expects.
    KYRESULT GetAttributeAccess(PI::IAttributeAccess**) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetLinkAccess(PI::ILinkAccess** out) override
    {
        *out = nullptr;
        // A caller that looks only at the result would go on and use the null pointer.
        return KY_R_OK;
    }
    KYRESULT GetObjectType(PI::IObjectType**) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetUuid(KYUUID*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetRef(KYREF*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetParent(PI::IObject**) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT Subscribe(bool, PI::IObjectTypeArray*, PI::IObjectNotification*) override
    {
        return KY_R_NOT_SUPPORTED;
    }
};

// A model whose Get by type answers success: with no array at all, or with
// the one report above.
class CNullModel : public KyTest::TCountingFake<PI::IObjectModel>
{
public:
    CNullModel() : TCountingFake({PI::IID_IObjectModel}) {}
    KYRESULT Get(const KYCHAR* typeName, PI::IObjectArray** out) override
    {
        *out = nullptr;
        // The wide string compares the characters; comparing the two pointers would depend on
        // where the literals are stored.
        if (std::wstring(typeName) == L"Report")
        {
            // The array holds a counted reference to the Report member. Detach gives the array's
            // own reference to the caller, who has to release it before the model is destroyed.
            CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<PI::IObjectArray>> array(
                new KyInternal::CKyArrayInterfaceImpl<PI::IObjectArray>());
            array->Append(CKyCompPtr<PI::IObject>(&Report));
            *out = array.Detach();
        }
        return KY_R_OK;
    }
    KYRESULT Get(KYREF, PI::IObject**) override { return KY_R_NOT_EXISTING; }
    // Unlike the lookup by reference above, this one claims success, which is the case a lookup by
    // id has to catch.
    KYRESULT Get(const KYUUID&, PI::IObject** out) override
    {
        *out = nullptr;
        return KY_R_OK;
    }

    // A member, so it lives as long as the model; its count shows whether an array still holds it.
    CReportWithoutLinks Report;
};

// Queries need only GetModel, so the transaction methods simply refuse.
class CNullManager : public KyTest::TCountingFake<PI::ITransactionManager>
{
public:
    KYRESULT BeginTransaction(PI::ITransactionReply*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT CommitTransaction(PI::ITransaction*, PI::ITransactionReply*) override
    {
        return KY_R_NOT_SUPPORTED;
    }
    KYRESULT GetModel(PI::IObjectModel** out) override
    {
        // The caller will release what it is given, so the reference has to be added first.
        // Without it, the release would drop one that belongs to somebody else.
        Model.AddRef();
        *out = &Model;
        return KY_R_OK;
    }
    KYRESULT RollbackTransaction(PI::ITransaction*, PI::ITransactionReply*) override
    {
        return KY_R_NOT_SUPPORTED;
    }

    CNullModel Model;
};

TEST_F(ServiceQueryTest, ASuccessWithoutAnArrayOrObjectIsNoObject)
{
    CNullManager manager;
    Access::SetTransactionManager(Service(), &manager);

    CKyCompPtr<PI::IObjectArray> templates;
    // The model gives no array for this type, and the query turns that into an empty list. That is
    // why the same null array counts as no runtime in GetRuntime below.
    EXPECT_EQ(KY_R_OK, Access::GetReportTemplates(Service(), templates.PutOut()));
    ASSERT_TRUE(templates) << "an empty list, not a null one";
    EXPECT_TRUE(Ids(templates).empty());

    CKyCompPtr<PI::IObject> runtime;
    EXPECT_EQ(KY_R_NOT_EXISTING, Face()->GetRuntime(runtime.PutOut()));
    EXPECT_FALSE(runtime);

    CKyCompPtr<PI::IObject> task;
    // Here it is the lookup by id that succeeds with a null object, and it ends like an id that is
    // not there.
    EXPECT_EQ(KY_R_NOT_EXISTING, Access::GetReportTaskById(Service(), kTask, task.PutOut()));

    Trace().Clear();
    CKyCompPtr<PI::IObjectArray> reports;
    CKyCompPtr<PI::IObjectArray> files;
    // The report exists but its null link access cannot be an ordinary miss, so the result is
    // KY_R_UNEXPECTED and not KY_R_NOT_EXISTING.
    EXPECT_EQ(KY_R_UNEXPECTED, Access::GetReports(Service(), reports.PutOut(), files.PutOut()));
    EXPECT_FALSE(files);
    EXPECT_EQ(std::vector<std::string>{"ptrReport->GetLinkAccess(&ptrLinkAccess)"}, FailedCalls());

    templates = nullptr;
    // This array still refers to the report inside the model, so it has to go before the counts
    // are checked.
    reports = nullptr;
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(0u, manager.References());
    EXPECT_EQ(0u, manager.Model.References());
    EXPECT_EQ(0u, manager.Model.Report.References());
}
} // namespace
