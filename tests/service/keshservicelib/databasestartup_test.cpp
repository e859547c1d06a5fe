// The database start-up of the start-up thread against the stand-in host: the
// HmiRuntime object found, created or refused, the project folders, the ready
// flag, the scheduler, the default storage location and the adapter's pool,
// and where each failure leaves the service.
#include "support/servicefixture.h"

#include "support/countingfake.h"

#include "host/alarmsource/alarmlog.h"
#include "host/objectframework/ofcontrol.h"
#include "host/runtimesource/runtimesource.h"
#include "host/serviceadapter/serviceadapter.h"
#include "kycore/kyresult.h"
#include "objectmodel/objectmodel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
namespace fs = std::filesystem;

// Runs the service's start-up to its end, once for each row of a table, and compares what it
// leaves behind: the ready flag, the objects in the store, the alarms, the scheduler, the pool
// starts and the trace lines. A row seeds objects or arms a failure before the start; the test
// body clears the armed failures again before it looks at the store, because its own lookups use
// the same framework. Further tests look closely at single results of a start-up, such as the
// folders or the default storage location. The last one does not start the service but calls the
// runtime object step directly, with a transaction manager of its own.
const std::wstring kInitFailed = L"ReportingSystemAlarms.InitializationFailed:InitializationFailed";
const CKyUUID kRuntime(KYUUID{0x51510000, 0x15, 0x15, {1, 2, 3, 4, 5, 6, 7, 8}});
// Differs from kRuntime in the first field, so seeding both puts two distinct runtime objects into
// the store.
const CKyUUID kSecondRuntime(KYUUID{0x51520000, 0x15, 0x15, {1, 2, 3, 4, 5, 6, 7, 8}});
const CKyUUID kEmailLocation(KYUUID{0x51530000, 0x15, 0x15, {1, 2, 3, 4, 5, 6, 7, 8}});

// Declared ahead because the two types need each other: a row's Prepare takes the fixture, and the
// fixture derives from WithParamInterface of the row.
class DatabaseStartupTest;

// The rows fill this by position. Neighbouring numbers and flags convert into each other silently,
// so a field moved or inserted here needs the same change in every row.
struct StartupCase
{
    // Becomes the last part of the GoogleTest name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* Name;
    // May be empty (nullptr in the table). It runs after the adapter is handed over and before the
    // service starts.
    std::function<void(DatabaseStartupTest&)> Prepare;
    // Ready does not mean free of failures: the rows with a failing scheduler or storage location
    // still expect true.
    bool Ready;
    // HmiRuntime objects in the store afterwards.
    uint32_t RuntimeObjects;
    // Counts only alarms with the text of kInitFailed. The rows that stop at the runtime object
    // expect 0, those that stop at the project path or the scheduler expect 1.
    size_t InitFailedAlarms;
    // What the scheduler made last says of itself. The fake says true even when its Initialize was
    // told to fail, so true is no proof of a successful start.
    bool SchedulerRunning;
    // ReportStorageLocation objects afterwards.
    uint32_t StorageLocations;
    // StartThreadPool calls of the adapter handed over before activation.
    uint32_t PoolStarts;
    // Rendered lines (or parts of them) the start-up must have written.
    std::vector<std::string> Lines;
};

// GoogleTest finds this overload by argument lookup and prints the row's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const StartupCase& c, std::ostream* os)
{
    *os << c.Name;
}

class DatabaseStartupTest : public KyTest::ServiceTest, public ::testing::WithParamInterface<StartupCase>
{
public:
    // The table's preparations reach these.
    using KyTest::FreshHostTest::Host;
    using KyTest::ServiceTest::CSeedObject;
    using KyTest::ServiceTest::Seed;
    using KyTest::ServiceTest::SeedRuntime;

    // ASSERT_EQ needs a function returning void, and a failure leaves only this helper, not the
    // test that called it.
    void SeedOneRuntime() { ASSERT_EQ(KY_R_OK, SeedRuntime(kRuntime)); }

    // Objects of the type (and derived types) in the service's store.
    uint32_t CountOf(const KYCHAR* typeName)
    {
        CKyCompPtr<PI::ITransactionManager> manager;
        CKyCompPtr<PI::IObjectModel> model;
        CKyCompPtr<PI::IObjectArray> objects;
        uint32_t count = 0;
        // Opens the store by its instance name instead of asking the service, so it can count even
        // after a start-up that never got a transaction manager. The chain stops at the first
        // failure, and !objects covers a lookup that succeeds without an array. Each of these
        // gives 0, the same as an empty store, so armed failures have to be cleared before calling
        // this.
        if (Testing::OpenTransactionManager(KyTest::ServiceStorageInstance, manager.PutOut()) < 0 ||
            manager->GetModel(model.PutOut()) < 0 || model->Get(typeName, objects.PutOut()) < 0 || !objects ||
            objects->Count(&count) < 0)
            return 0;
        return count;
    }

    // Holds the adapter for the length of the test, so that its StartThreadPool count can still be
    // read after the start-up.
    CKyCompPtr<PI::IServiceAdapter> m_Adapter;
};

// This and the next string must stay above kStartupCases: objects at namespace scope are
// initialized in the order of their definition, and the table builds its expected lines from both.
const std::string kDecoupled = "KESH::CKESHService::DecoupledDbInitialization";
const std::string kCreateOrGet = "KESH::CKESHService::CreateOrGetHmiRuntimeObject";

TEST_P(DatabaseStartupTest, EachOutcomeLeavesTheServiceAtItsStage)
{
    const StartupCase& c = GetParam();
    Trace().SetLevel("KESH", "KESHService", 6);
    Trace().SetFlag("KESH", "KESHService", "INFO");
    Trace().SetFlag("KESH", "KESHService", "INITIALIZE");
    m_Adapter = Host().CreateServiceAdapter();
    Face()->SetServiceAdapter(m_Adapter);
    // The row without a preparation holds an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.Prepare)
        c.Prepare(*this);

    // True says only that the start-up has come to its end; the rows that expect Ready to be false
    // pass here too.
    ASSERT_TRUE(StartService());
    // Must come before the CountOf calls below. With a failure on IObjectModel::Get still armed,
    // CountOf could return 0 because of that failure, and a row expecting 0 objects would pass for
    // the wrong reason.
    Testing::Control().Failures().Reset();
    Testing::Control().Replies().SetAnswerResult(KY_R_OK);

    EXPECT_EQ(c.Ready, Access::Initialized(Service()));
    EXPECT_EQ(c.RuntimeObjects, CountOf(HmiRuntime::Name.c_str()));
    EXPECT_EQ(c.InitFailedAlarms, HostRuntime::CAlarmLog::Get().Count(kInitFailed));
    const auto made = KyTest::FakeSchedulers().Made();
    // The empty check comes first, so a start-up that made no scheduler counts as not running and
    // back() is not called on an empty vector.
    EXPECT_EQ(c.SchedulerRunning, !made.empty() && made.back()->Running());
    if (c.SchedulerRunning)
    {
        // The fake is converted to the interface first, so that both sides are pointers of the
        // same type.
        EXPECT_EQ(static_cast<KESH::IKESHScheduler*>(made.back().Get()), Access::Scheduler(Service()).Get())
            << "kept whether or not it started";
    }
    EXPECT_EQ(c.StorageLocations, CountOf(ReportStorageLocation::Name.c_str()));
    // The call count exists on the host's concrete adapter class, not on the interface that
    // m_Adapter holds.
    auto* adapter = static_cast<HostRuntime::CServiceAdapter*>(m_Adapter.Get());
    EXPECT_EQ(c.PoolStarts, adapter->StartThreadPoolCount());
    // EXPECT rather than ASSERT, so that one run reports each missing line.
    for (const std::string& line : c.Lines)
        EXPECT_TRUE(Trace().ContainsPart(line)) << line << "\n" << Trace().Dump();
    if (c.Ready)
    {
        EXPECT_FALSE(Access::RuntimeId(Service()).IsNull());
    }
}

// The rows follow the stages of the start-up. A failure at the runtime object leaves the service
// not ready and raises no alarm. At the project path the runtime object already exists, the
// service is not ready and there is one alarm. At the scheduler the service is ready, with one
// alarm, but gets no storage location and no pool start. At the storage location the scheduler
// runs, yet the pool is not started. In the last row the 2 given to FailCall lets the first
// Create, that of the runtime object, succeed and fails the next.
const StartupCase kStartupCases[] = {
    {"OneRuntimeIsFound",
     [](DatabaseStartupTest& t) { t.SeedOneRuntime(); },
     true,
     1,
     0,
     true,
     1,
     1,
     {kCreateOrGet + ": HmiRuntime object found in database", kDecoupled + ": Done"}},
    {"NoRuntimeIsCreated",
     nullptr,
     true,
     1,
     0,
     true,
     1,
     1,
     {kCreateOrGet + ": Creating HmiRuntime object...",
      kCreateOrGet + ": Creating HmiRuntime object... done"}},
    {"TwoRuntimesStopTheStartUp",
     [](DatabaseStartupTest& t)
     {
         t.SeedOneRuntime();
         // Two objects go in and two are expected afterwards: the start-up neither picks one nor
         // removes one.
         ASSERT_EQ(KY_R_OK, t.SeedRuntime(kSecondRuntime));
     },
     false,
     2,
     0,
     false,
     0,
     0,
     {kCreateOrGet + " - The data base had 2 HMI Runtime ", kDecoupled + " Initializing Database failed"}},
    {"AFailedLookupCreatesNothing",
     [](DatabaseStartupTest&) { Testing::Control().Failures().FailCall("IObjectModel::Get", KY_R_FAIL); },
     false,
     0,
     0,
     false,
     0,
     0,
     {"Call objectModel->Get(HmiRuntime::Name, &hmiRuntime) returned Error. ",
      kDecoupled + " Initializing Database failed"}},
    {"ARefusedBeginCreatesNothing",
     [](DatabaseStartupTest&) { Testing::Control().Failures().FailCall("BeginTransaction", KY_R_FAIL); },
     false,
     0,
     0,
     false,
     0,
     0,
     {"Call BeginTransaction(&transaction) returned Error. ", kDecoupled + " Initializing Database failed"}},
    {"ARefusedCreationIsRolledBack",
     [](DatabaseStartupTest&) { Testing::Control().Failures().FailCall("ITransaction::Create", KY_R_FAIL); },
     false,
     0,
     0,
     false,
     0,
     0,
     {"Call transaction->Create(runtimeId, HmiRuntime::Name, "
      "reinterpret_cast<PI::ITransactionObject*>(nullptr), "
      "&newRuntime) returned Error. ",
      "Call HandleTransaction(transaction, CreateDefaultRuntime(transaction)) returned Error. "}},
    {"TheFrameworkReportsAFailure",
     [](DatabaseStartupTest&) { Testing::Control().Replies().SetAnswerResult(KY_R_FAIL); },
     false,
     0,
     0,
     false,
     0,
     0,
     {"KESHService: Error while initializing ObjectFramework: -2147483648"}},
    {"NoTransactionManager",
     [](DatabaseStartupTest&)
     { Testing::Control().Failures().FailCall("GetTransactionManager", KY_R_NO_INIT); },
     false,
     0,
     0,
     false,
     0,
     0,
     {"KESHService::Could not receive the TransactionManager"}},
    {"AnEmptyProjectPath",
     [](DatabaseStartupTest& t)
     {
         // Nothing is seeded here, yet the row expects one runtime object, because the start-up
         // creates it before it looks at the project path.
         auto settings = t.Host().Settings();
         settings.ProjectFolder.clear();
         t.Host().SetSettings(settings);
     },
     false,
     1,
     1,
     false,
     0,
     0,
     {"Precondition unsatisfied. Function: KESH::CKESHService::CreateProjectPath, Condition: "
      "!m_ProjectPath.IsEmpty(). Will return KY_R_EMPTY_VALUE",
      kDecoupled + ": Creating Project Path failed"}},
    {"AProjectPathThatCannotBeRead",
     [](DatabaseStartupTest&)
     { HostRuntime::CRuntimeSource::Control().Failures().FailCall("GetProjectPath", KY_R_FAIL); },
     false,
     1,
     1,
     false,
     0,
     0,
     {"Call m_RuntimeSource->GetProjectPath(&projectPath) returned Error. ",
      kDecoupled + ": Creating Project Path failed"}},
    {"ASchedulerThatFailsToStart",
     [](DatabaseStartupTest&) { KyTest::FakeSchedulers().SetInitializeResult(KY_R_FAIL); },
     true,
     1,
     1,
     true,
     0,
     0,
     {"Call m_ptrScheduler->Initialize(projectArgument, ptrRuntime, ptrTriggers) returned Error. ",
      kDecoupled + ": Initializing Scheduler failed"}},
    {"ASchedulerThatCannotBeMade",
     [](DatabaseStartupTest&) { KyTest::FakeSchedulers().SetCreateResult(KY_R_OUT_OF_MEMORY); },
     true,
     1,
     1,
     false,
     0,
     0,
     {kDecoupled + ": Initializing Scheduler failed"}},
    {"AStorageLocationOfAnyKindIsEnough",
     [](DatabaseStartupTest& t)
     {
         // The runtime goes in first because the location names it as its parent. The location is
         // of the e-mail kind, so a count that stays at 1 shows that no default was added beside
         // it.
         t.SeedOneRuntime();
         DatabaseStartupTest::CSeedObject location;
         location.TypeName = L"ReportEmailStorageLocation";
         location.GlobalId = kEmailLocation;
         location.Parent = kRuntime;
         ASSERT_EQ(KY_R_OK, t.Seed({location}));
     },
     true,
     1,
     0,
     true,
     1,
     1,
     {}},
    {"AStorageLocationThatCannotBeCreated",
     [](DatabaseStartupTest&)
     { Testing::Control().Failures().FailCall("ITransaction::Create", KY_R_FAIL, 2); },
     true,
     1,
     0,
     true,
     0,
     0,
     {"Call CreateDefaultObjects(objects) returned Error. ", "Failed to create default storage location"}},
};

// The lambda names each test after its row, for example
// Table/DatabaseStartupTest.EachOutcomeLeavesTheServiceAtItsStage/OneRuntimeIsFound, so a single
// row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, DatabaseStartupTest, ::testing::ValuesIn(kStartupCases),
                         [](const ::testing::TestParamInfo<StartupCase>& param) { return param.param.Name; });

// For tests that take no row. It hands no service adapter to the service, which
// WithoutAnAdapterNoPoolIsStarted relies on.
class DatabaseStartupDetailTest : public KyTest::ServiceTest
{
};

// P gives P/Reports and P/Reports/Templates (this platform's separator); the
// template folder is made with its parents.
TEST_F(DatabaseStartupDetailTest, TheProjectFoldersAreMadeBelowTheProjectPath)
{
    // The test creates neither of these two levels itself, so the start-up has to make the parents
    // as well.
    const fs::path project = Host().Root() / "deep" / "project";
    auto settings = Host().Settings();
    settings.ProjectFolder = project.wstring();
    Host().SetSettings(settings);
    Trace().SetLevel("KESH", "KESHService", 6);

    ASSERT_TRUE(StartService());
    EXPECT_EQ(project.wstring(), Access::ProjectPath(Service()).c_str());
    EXPECT_EQ((project / "Reports").wstring(), Access::ReportPath(Service()).c_str());
    EXPECT_EQ((project / "Reports" / "Templates").wstring(), Access::TemplatePath(Service()).c_str());
    EXPECT_TRUE(fs::is_directory(project / "Reports" / "Templates"));
    EXPECT_TRUE(Trace().Contains("KESH::CKESHService::CreateProjectPath: path = " + project.string()))
        << Trace().Dump();
}

// A created runtime object has a fresh id and no parent; the id is the one the
// service keeps, and the scheduler gets that object.
TEST_F(DatabaseStartupDetailTest, ACreatedRuntimeHasAFreshIdAndNoParent)
{
    // Nothing has been seeded, so the start-up takes the path that creates the runtime object.
    ASSERT_TRUE(StartService());
    const CKyUUID runtimeId = Access::RuntimeId(Service());
    ASSERT_FALSE(runtimeId.IsNull());
    CKyCompPtr<PI::IObject> runtime;
    ASSERT_EQ(KY_R_OK, Access::GetObjectByGlobalId(Service(), runtimeId, runtime.PutOut()));
    CKyCompPtr<PI::IObject> parent;
    EXPECT_EQ(KY_R_NOT_EXISTING, runtime->GetParent(parent.PutOut()));
    // ASSERT, because front() on an empty vector in the next line would be undefined.
    ASSERT_EQ(1u, KyTest::FakeSchedulers().MadeCount());
    EXPECT_TRUE(KyTest::FakeSchedulers().Made().front()->HadRuntime());
}

// Without an adapter the last steps are still traced, and nothing starts.
TEST_F(DatabaseStartupDetailTest, WithoutAnAdapterNoPoolIsStarted)
{
    Trace().SetLevel("KESH", "KESHService", 2);
    // The level is set to 2 while the line looked for below has level 6, so finding it depends on
    // this flag.
    Trace().SetFlag("KESH", "KESHService", "INFO");
    ASSERT_TRUE(StartService());
    // Find takes the message with its placeholder, whereas Contains below takes the rendered text.
    // The function name that replaces %1 is therefore checked separately, through Params[0].
    const auto pool = Trace().Find("%1: Start ThreadPool of ServiceAdapter");
    ASSERT_TRUE(pool) << Trace().Dump();
    EXPECT_EQ(6u, pool->Level());
    EXPECT_EQ("KESH::CKESHService::StartThreadPool", pool->Params[0].Text);
    EXPECT_TRUE(Trace().Contains("KESH::CKESHService::DecoupledDbInitialization: Done")) << Trace().Dump();
    // There is no adapter object to ask here, so the count comes from the control shared by the
    // host's adapters.
    EXPECT_EQ(0u, HostRuntime::CServiceAdapter::Control().Calls().Count("StartThreadPool"));
}

// The default storage location: one file-system location below the runtime,
// named and authored by the system, its path the report path; its GlobalId
// entry is skipped with the warning of an automatically set attribute.
TEST_F(DatabaseStartupDetailTest, TheDefaultStorageLocationIsAFileSystemLocationOnTheReportPath)
{
    Trace().SetLevel("KESH", "KESHService", 3);
    ASSERT_TRUE(StartService());
    CKyCompPtr<PI::IObjectArray> locations;
    ASSERT_EQ(KY_R_OK, Access::GetReportStorageLocations(Service(), locations.PutOut()));
    uint32_t count = 0;
    ASSERT_EQ(KY_R_OK, locations->Count(&count));
    // ASSERT, so that element 0 is fetched only when it exists; the dump shows why a location is
    // missing.
    ASSERT_EQ(1u, count) << Trace().Dump();
    CKyCompPtr<PI::IObject> location;
    ASSERT_EQ(KY_R_OK, locations->ElementAt(0, location.PutOut()));

    CKyCompPtr<PI::IObjectType> type;
    ASSERT_EQ(KY_R_OK, location->GetObjectType(type.PutOut()));
    uint32_t typeId = 0;
    // A lookup of storage locations also finds derived kinds, as the e-mail row above shows, so
    // the concrete type is checked by its id.
    ASSERT_EQ(KY_R_OK, type->GetOstraObjectTypeId(&typeId));
    EXPECT_EQ(0x1B000Au, typeId);

    CKyCompPtr<PI::IAttributeAccess> attributes;
    ASSERT_EQ(KY_R_OK, location->GetAttributeAccess(attributes.PutOut()));
    const auto text = [&](uint32_t id)
    {
        CKyVariant value;
        attributes->GetAttribute(id, value.PutOut());
        return std::wstring(CKyString(value.Get()).c_str());
    };
    EXPECT_EQ(L"Default Storage Location", text(ReportFileSystemStorageLocation::Attributes::Name::Id));
    EXPECT_EQ(L"System", text(ReportFileSystemStorageLocation::Attributes::Author::Id));
    EXPECT_EQ(std::wstring(Access::ReportPath(Service()).c_str()),
              text(ReportFileSystemStorageLocation::Attributes::Path::Id));

    CKyCompPtr<PI::IObject> parent;
    ASSERT_EQ(KY_R_OK, location->GetParent(parent.PutOut()));
    CKyUUID parentId;
    ASSERT_EQ(KY_R_OK, parent->GetUuid(&parentId));
    // Compared by id, so the check does not depend on both lookups returning the same object
    // pointer.
    EXPECT_EQ(Access::RuntimeId(Service()), parentId);
    // The warning belongs to a successful creation: the location was already found above, so
    // skipping the attribute did not stop it.
    EXPECT_TRUE(
        Trace().Contains("KESH::CKESHService::SkipAttribute: attribute 19 needs to be set automatically. "
                         "Please remove them from the attribute list"))
        << Trace().Dump();
}
} // namespace

namespace
{
// A transaction manager over the real one whose model answers the HmiRuntime
// lookup with an array that cannot count.
class CUncountableRuntimeManager final : public KyTest::TCountingFake<PI::ITransactionManager>
{
    // The lookup itself succeeds with a real array and only the count fails, which sets this case
    // apart from the failed lookup in the table.
    class CArray final : public KyTest::TCountingFake<PI::IObjectArray>
    {
    public:
        CArray() : TCountingFake({PI::IID_IObjectArray}) {}
        // Leaves the output untouched, so a caller that ignored the result would go on with
        // whatever its variable held before, such as 0.
        KYRESULT Count(uint32_t*) override { return KY_R_ACCESS_DENIED; }
        KYRESULT ElementAt(uint32_t, PI::IObject**) override { return KY_R_ACCESS_DENIED; }
    };
    class CModel final : public KyTest::TCountingFake<PI::IObjectModel>
    {
    public:
        explicit CModel(CArray& array) : TCountingFake({PI::IID_IObjectModel}), m_Array(array) {}
        KYRESULT Get(const KYCHAR*, PI::IObjectArray** ppObjects) override
        {
            // The caller receives a reference of its own and releases it later; without this
            // AddRef that release would have no matching count.
            m_Array.AddRef();
            *ppObjects = &m_Array;
            return KY_R_OK;
        }
        KYRESULT Get(KYREF, PI::IObject**) override { return KY_R_NOT_EXISTING; }
        KYRESULT Get(const KYUUID&, PI::IObject**) override { return KY_R_NOT_EXISTING; }

    private:
        CArray& m_Array;
    };

public:
    explicit CUncountableRuntimeManager(PI::ITransactionManager* real)
        : TCountingFake({PI::IID_ITransactionManager}), m_Real(real), m_Model(m_Array)
    {
    }
    // Passed on to the real manager, like commit and rollback, so a creation attempted by mistake
    // would really go ahead and show in Begins.
    KYRESULT BeginTransaction(PI::ITransactionReply* reply) override
    {
        ++Begins;
        return m_Real->BeginTransaction(reply);
    }
    KYRESULT CommitTransaction(PI::ITransaction* t, PI::ITransactionReply* r) override
    {
        return m_Real->CommitTransaction(t, r);
    }
    KYRESULT GetModel(PI::IObjectModel** ppModel) override
    {
        m_Model.AddRef();
        *ppModel = &m_Model;
        return KY_R_OK;
    }
    KYRESULT RollbackTransaction(PI::ITransaction* t, PI::ITransactionReply* r) override
    {
        return m_Real->RollbackTransaction(t, r);
    }

    // Atomic, so that it can be read while another thread begins a transaction.
    std::atomic<uint32_t> Begins{0};

private:
    CKyCompPtr<PI::ITransactionManager> m_Real;
    // Must stay above m_Model, which keeps a reference to it: members are constructed in the order
    // of declaration and destroyed in reverse.
    CArray m_Array;
    CModel m_Model;
};

// A count that cannot be read is no "none there": nothing is created.
TEST_F(DatabaseStartupDetailTest, ALookupWhoseCountFailsCreatesNothing)
{
    Trace().SetLevel("KESH", "KESHService", 2);
    CKyCompPtr<PI::ITransactionManager> real;
    ASSERT_EQ(KY_R_OK, Testing::OpenTransactionManager(KyTest::ServiceStorageInstance, real.PutOut()));
    CUncountableRuntimeManager manager(real);
    // The service is not started in this test; it only gets this manager, and the step is then
    // called directly on the test thread.
    Access::SetTransactionManager(Service(), &manager);

    // The error of Count must come back unchanged; KY_R_ACCESS_DENIED is the value CArray answers
    // with.
    EXPECT_EQ(KY_R_ACCESS_DENIED, Access::CreateOrGetHmiRuntimeObject(Service()));
    EXPECT_EQ(0u, manager.Begins.load());
    EXPECT_TRUE(Trace().ContainsPart("Call hmiRuntime->Count(&count) returned Error. ")) << Trace().Dump();
    // The manager lives on the stack, so the service has to let go of it before the test ends. The
    // count of 0 below confirms that no reference is left.
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(0u, manager.References());
}
} // namespace
