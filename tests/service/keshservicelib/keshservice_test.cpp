// The service component: its faces and their one count, counted activation
// through both lifecycle faces, the start-up and shut-down hooks, the adapter
// hand-over and the ready rule of every host operation.
#include "support/countingfake.h"
#include "support/servicefakes.h"
#include "support/servicefixture.h"

#include "host/alarmsource/alarmlog.h"
#include "host/alarmsource/alarmsource.h"
#include "host/serviceadapter/serviceadapter.h"
#include "kycore/kyresult.h"
#include "objectmodel/objectmodel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{
using KyTest::ServiceTest;
namespace Testing = HostRuntime::ObjectFrameworkTesting;

// Adds nothing to the shared fixture except a suite name. The fixture does not activate the
// service, so each test decides when, or whether, to call StartService; the ready-rule tests below
// depend on that.
class ServiceLifecycleTest : public ServiceTest
{
};

TEST_F(ServiceLifecycleTest, ThreeFacesShareOneCount)
{
    KESH::CKESHService& service = Service();
    // Counts are checked relative to this baseline, because the fixture may already hold
    // references of its own.
    const uint32_t start = service.RefCount();

    void* unknown = nullptr;
    void* serviceFace = nullptr;
    void* reply = nullptr;
    void* lifecycle = nullptr;
    // Each successful QueryInterface hands out one counted reference, so four calls through four
    // ids must raise the one shared count by exactly four. The raw void pointers release nothing
    // themselves; the test gives the references back at its end.
    ASSERT_EQ(KY_R_OK, Face()->QueryInterface(IID_IKyUnknown, &unknown));
    ASSERT_EQ(KY_R_OK, Face()->QueryInterface(KESH::IID_IKESHService, &serviceFace));
    ASSERT_EQ(KY_R_OK, Face()->QueryInterface(PI::IID_IObjectFrameworkReply, &reply));
    ASSERT_EQ(KY_R_OK, Face()->QueryInterface(IID_IKyComponentLifecycle, &lifecycle));
    EXPECT_EQ(start + 4, service.RefCount());

    // The service has several base classes, so one object has several face addresses. A void
    // pointer compares by address alone, which is why the service is first cast to the exact base
    // that each query should return.
    EXPECT_EQ(unknown, static_cast<KESH::IKESHService*>(&service)) << "IKyUnknown is the first face";
    EXPECT_EQ(serviceFace, static_cast<KESH::IKESHService*>(&service));
    EXPECT_EQ(reply, static_cast<PI::IObjectFrameworkReply*>(&service));
    // The lifecycle interface is inherited along two paths, so a direct cast from the service
    // would be ambiguous. Going through the singleton base picks one of the two subobjects; the
    // check after it shows that the one inherited through IKESHService lies at a different
    // address.
    EXPECT_EQ(lifecycle, static_cast<IKyComponentLifecycle*>(static_cast<PI::CSingletonComponent*>(&service)))
        << "IKyComponentLifecycle is the singleton's own face";
    EXPECT_NE(lifecycle, static_cast<IKyComponentLifecycle*>(static_cast<KESH::IKESHService*>(&service)));

    // Each face reaches the others and the same count.
    void* again = nullptr;
    ASSERT_EQ(KY_R_OK,
              static_cast<PI::IObjectFrameworkReply*>(reply)->QueryInterface(KESH::IID_IKESHService, &again));
    EXPECT_EQ(again, serviceFace);
    // The four queries and the one for again make start + 5. AddRef through the lifecycle face
    // returns start + 6, Release through the reply face returns start + 5, and releasing again
    // leaves start + 4. A face with a count of its own would break this chain.
    EXPECT_EQ(start + 6, static_cast<IKyComponentLifecycle*>(lifecycle)->AddRef());
    EXPECT_EQ(start + 5, static_cast<PI::IObjectFrameworkReply*>(reply)->Release());
    static_cast<IKyUnknown*>(again)->Release();

    // A null out-pointer adds nothing; an unknown id nulls it.
    EXPECT_EQ(KY_R_INVALID_POINTER, Face()->QueryInterface(IID_IKyUnknown, nullptr));
    const KYUUID unknownId = {0x7E57FACE, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
    // The out-pointer starts at a real address, so finding null afterwards proves that the failed
    // query wrote to it.
    int marker = 0;
    void* none = &marker;
    EXPECT_EQ(KY_R_NO_INTERFACE, Face()->QueryInterface(unknownId, &none));
    EXPECT_EQ(nullptr, none);

    // Gives back the four references of the first queries, each through the face it was taken on;
    // the count must land exactly on the baseline.
    static_cast<IKyUnknown*>(unknown)->Release();
    static_cast<IKyUnknown*>(serviceFace)->Release();
    static_cast<IKyUnknown*>(reply)->Release();
    static_cast<IKyUnknown*>(lifecycle)->Release();
    EXPECT_EQ(start, service.RefCount());
}

TEST_F(ServiceLifecycleTest, BothLifecycleFacesCountOnOneActivation)
{
    KESH::CKESHService& service = Service();
    CKyCompPtr<IKyComponentLifecycle> lifecycle;
    // This is the singleton's lifecycle face, while Face() carries the one inherited through
    // IKESHService, so the calls below alternate between two different subobjects.
    ASSERT_EQ(KY_R_OK, Face()->QueryInterface(IID_IKyComponentLifecycle, lifecycle.PutOutVoid()));

    ASSERT_TRUE(StartService());
    EXPECT_EQ(1u, service.GetActivationCount());
    // The activation count runs 0, 1, 2, 1, 0 through this test. The second activation only raises
    // it: the alarm source still reports a single activation of its own.
    EXPECT_EQ(KY_R_OK, lifecycle->Activate());
    EXPECT_EQ(2u, service.GetActivationCount());
    EXPECT_EQ(1u, HostRuntime::CAlarmSource::Control().Lifecycle().Activations.load())
        << "the start-up ran once";
    // Deactivation goes through the other face than the activation just before it, so a separate
    // count per face would show up here. The alarm source must survive the step from 2 to 1.
    EXPECT_EQ(KY_R_OK, Face()->Deactivate());
    EXPECT_EQ(1u, service.GetActivationCount());
    EXPECT_TRUE(Access::AlarmSource(service)) << "only the last deactivation shuts down";
    EXPECT_EQ(KY_R_OK, lifecycle->Deactivate());
    EXPECT_EQ(0u, service.GetActivationCount());
    EXPECT_FALSE(service.IsActive());

    // The level is raised just before the two surplus calls. Each of them answers KY_R_OK and
    // traces one line, and the unsigned count stays at 0 instead of wrapping round.
    Trace().SetLevel("PI", "Basics", 2);
    EXPECT_EQ(KY_R_OK, lifecycle->Deactivate());
    EXPECT_EQ(KY_R_OK, Face()->Deactivate());
    EXPECT_EQ(2u, Trace().CountOf("Component already deactivated"));
    EXPECT_EQ(0u, service.GetActivationCount());
}
} // namespace

namespace
{
// Checks the state that one activation leaves behind: runtime id, framework objects, sources, a
// running scheduler and the folder paths derived from the host's project folder.
TEST_F(ServiceLifecycleTest, TheFirstActivationStartsTheServiceUpToReady)
{
    KESH::CKESHService& service = Service();
    Trace().SetFlag("KESH", "KESHService", "INFO");
    ASSERT_TRUE(StartService());
    EXPECT_TRUE(Access::Initialized(service));
    EXPECT_FALSE(Access::RuntimeId(service).IsNull());
    EXPECT_TRUE(Access::TransactionManager(service));
    EXPECT_TRUE(Access::ObjectFramework(service));
    EXPECT_TRUE(Access::AlarmSource(service));
    EXPECT_TRUE(Access::RuntimeSource(service));
    EXPECT_TRUE(Access::FileTransferSource(service));
    EXPECT_EQ(1u, Access::ServiceSystemId(service));
    // Exactly one scheduler may have been made. The service must hold that same object, so the
    // fake is cast to the interface type before the two pointers are compared.
    ASSERT_EQ(1u, KyTest::FakeSchedulers().MadeCount());
    const auto scheduler = KyTest::FakeSchedulers().Made().front();
    EXPECT_EQ(Access::Scheduler(service).Get(), static_cast<KESH::IKESHScheduler*>(scheduler.Get()));
    EXPECT_TRUE(scheduler->Running());
    EXPECT_TRUE(scheduler->HadRuntime());
    EXPECT_EQ(L"{5D1C3A27-8E44-4B19-9F02-6BA17C3ED548}", scheduler->ProjectArgument());
    const std::wstring project = Host().ProjectFolder().wstring();
    EXPECT_EQ(project, Access::ProjectPath(service).c_str());
    // Local folders: this platform's separator.
    EXPECT_EQ((Host().ProjectFolder() / "Reports").wstring(), Access::ReportPath(service).c_str());
    EXPECT_EQ((Host().ProjectFolder() / "Reports" / "Templates").wstring(),
              Access::TemplatePath(service).c_str());
    // A start-up that succeeds raises no alarm; the trace is printed if one was logged.
    EXPECT_EQ(0u, HostRuntime::CAlarmLog::Get().Count()) << Trace().Dump();
}
} // namespace

namespace
{
// One row of the ready-rule table. The call receives both the public face and the service itself,
// since some rows use the host interface and others reach internal queries through Access.
struct ReadyRuleCase
{
    const char* Name;
    std::function<KYRESULT(KESH::IKESHService*, KESH::CKESHService&)> Call;
    KYRESULT Expected;
    // The function the refusal line names; null: no refusal line.
    const char* Refuser;
};

// The host's operations and the internal queries before the start-up has set
// the ready flag: each refuses where the rule puts its check.
TEST_F(ServiceLifecycleTest, BeforeReadyEveryCheckedOperationRefuses)
{
    // Both fakes live on the stack and are shared by the rows through reference captures. A
    // reference kept by a refused call would outlast them, hence the reference checks after the
    // loop.
    KyTest::CFakeObserver observer;
    KyTest::CFakeConfigurationReply commitReply;
    const CKyUUID id(KYUUID{0x22220000, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}});
    // The expected code shows which check comes first. GetRuntime with a null out-pointer still
    // answers KY_R_NO_INIT, so its ready check precedes the pointer check; Observe with a null
    // observer answers KY_R_INVALID_POINTER, so there the order is reversed.
    const ReadyRuleCase cases[] = {
        {"StartTaskById", [&](KESH::IKESHService* f, KESH::CKESHService&) { return f->StartTaskById(id); },
         KY_R_NO_INIT, "KESH::CKESHService::StartTaskById"},
        {"StartTaskByName",
         [&](KESH::IKESHService* f, KESH::CKESHService&)
         { return f->StartTaskByName(CKyString(L"Daily").GetHandle()); },
         KY_R_NO_INIT, "KESH::CKESHService::StartTaskByName"},
        {"GetRuntime",
         [&](KESH::IKESHService* f, KESH::CKESHService&)
         {
             CKyCompPtr<PI::IObject> runtime;
             return f->GetRuntime(runtime.PutOut());
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetRuntime"},
        {"GetRuntime without out-pointer",
         [&](KESH::IKESHService* f, KESH::CKESHService&) { return f->GetRuntime(nullptr); }, KY_R_NO_INIT,
         "KESH::CKESHService::GetRuntime"},
        {"GetAttributesForDownloadTemplate",
         [&](KESH::IKESHService* f, KESH::CKESHService&)
         {
             // The refusal names GetReportTemplateById, because this operation leaves the ready
             // check to that query. One line is expected, so the outer operation must not trace a
             // second refusal.
             KYSTR path = nullptr;
             KYSTR name = nullptr;
             return f->GetAttributesForDownloadTemplate(id, &path, &name);
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetReportTemplateById"},
        {"Observe", [&](KESH::IKESHService* f, KESH::CKESHService&) { return f->Observe(&observer); },
         KY_R_NO_INIT, "KESH::CKESHService::Observe"},
        {"Commit",
         [&](KESH::IKESHService* f, KESH::CKESHService&) { return f->Commit(nullptr, &commitReply); },
         KY_R_NO_INIT, "KESH::CKESHService::Commit"},
        {"GetReportTemplates",
         [&](KESH::IKESHService*, KESH::CKESHService& s)
         {
             CKyCompPtr<PI::IObjectArray> out;
             return Access::GetReportTemplates(s, out.PutOut());
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetReportTemplates"},
        {"GetReportTemplateById",
         [&](KESH::IKESHService*, KESH::CKESHService& s)
         {
             CKyCompPtr<PI::IObject> out;
             return Access::GetReportTemplateById(s, id, out.PutOut());
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetReportTemplateById"},
        {"GetReportStorageLocations",
         [&](KESH::IKESHService*, KESH::CKESHService& s)
         {
             CKyCompPtr<PI::IObjectArray> out;
             return Access::GetReportStorageLocations(s, out.PutOut());
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetReportStorageLocations"},
        {"GetReportTriggers",
         [&](KESH::IKESHService*, KESH::CKESHService& s)
         {
             CKyCompPtr<PI::IObjectArray> out;
             return Access::GetReportTriggers(s, out.PutOut());
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetReportTriggers"},
        {"GetReportTasks",
         [&](KESH::IKESHService*, KESH::CKESHService& s)
         {
             CKyCompPtr<PI::IObjectArray> out;
             return Access::GetReportTasks(s, out.PutOut());
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetReportTasks"},
        {"GetReportTaskById",
         [&](KESH::IKESHService*, KESH::CKESHService& s)
         {
             CKyCompPtr<PI::IObject> out;
             return Access::GetReportTaskById(s, id, out.PutOut());
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetReportTaskById"},
        {"GetReports",
         [&](KESH::IKESHService*, KESH::CKESHService& s)
         {
             // This query fills two arrays, and both out-pointers are valid here, so only the
             // ready rule can refuse. The last row passes null for the second one and gets the
             // pointer error instead.
             CKyCompPtr<PI::IObjectArray> reports;
             CKyCompPtr<PI::IObjectArray> files;
             return Access::GetReports(s, reports.PutOut(), files.PutOut());
         },
         KY_R_NO_INIT, "KESH::CKESHService::GetReports"},
        // Argument checks that come before the rule.
        {"StartTaskByName without a name",
         [&](KESH::IKESHService* f, KESH::CKESHService&) { return f->StartTaskByName(nullptr); },
         KY_R_INVALID_ARGUMENTS, nullptr},
        {"Observe without observer",
         [&](KESH::IKESHService* f, KESH::CKESHService&) { return f->Observe(nullptr); },
         KY_R_INVALID_POINTER, nullptr},
        {"Commit without reply",
         [&](KESH::IKESHService* f, KESH::CKESHService&) { return f->Commit(nullptr, nullptr); },
         KY_R_INVALID_POINTER, nullptr},
        {"ReadAttributes without reply",
         [&](KESH::IKESHService* f, KESH::CKESHService&) { return f->ReadAttributes(nullptr, nullptr); },
         KY_R_INVALID_POINTER, nullptr},
        {"GetReports without report-file out-pointer",
         [&](KESH::IKESHService*, KESH::CKESHService& s)
         {
             CKyCompPtr<PI::IObjectArray> reports;
             return Access::GetReports(s, reports.PutOut(), nullptr);
         },
         KY_R_INVALID_POINTER, nullptr},
    };
    Trace().SetLevel("KESH", "KESHService", 2);
    for (const ReadyRuleCase& test : cases)
    {
        SCOPED_TRACE(test.Name);
        // Clearing per row makes the counts below belong to this call alone; otherwise the lines
        // of earlier rows would add up.
        Trace().Clear();
        EXPECT_EQ(test.Expected, test.Call(Face(), Service()));
        // Building a std::string from a null pointer is undefined, so rows without a refuser use
        // an empty name. Their text is never looked up, because the check below is guarded.
        const std::string refusal = std::string(test.Refuser ? test.Refuser : "") +
                                    ": The Reporting service was not initialized correctly.";
        // CountOf is given the message pattern with its %1 placeholder, while Contains is given
        // the finished text. Together they require exactly one refusal, and that it names the
        // right function.
        EXPECT_EQ(test.Refuser ? 1u : 0u,
                  Trace().CountOf("%1: The Reporting service was not initialized correctly."))
            << Trace().Dump();
        if (test.Refuser)
        {
            EXPECT_TRUE(Trace().Contains(refusal)) << Trace().Dump();
        }
    }
    // Checked once after all rows, so a call or a kept reference from any of them would show.
    EXPECT_EQ(0u, observer.Calls.load());
    EXPECT_EQ(0u, observer.References()) << "a refused observer is not kept";
    EXPECT_EQ(0u, commitReply.Calls) << "a refused commit does not call its reply";
    EXPECT_EQ(0u, commitReply.References());
}

// ReadAttributes answers 0 and hands the refusal to its reply.
TEST_F(ServiceLifecycleTest, BeforeReadyReadAttributesAnswersThroughItsReply)
{
    KyTest::CFakeReadReply reply;
    Trace().SetLevel("KESH", "KESHService", 2);
    // The return value only says that the reply was served; the refusal itself arrives in Result.
    // The request is null too, yet the answer is KY_R_NO_INIT, so the ready rule decides before a
    // missing request can matter.
    EXPECT_EQ(KY_R_OK, Face()->ReadAttributes(nullptr, &reply));
    EXPECT_EQ(1u, reply.Calls);
    EXPECT_EQ(KY_R_NO_INIT, reply.Result);
    EXPECT_EQ(0u, reply.SystemId);
    EXPECT_EQ(0u, reply.AnswerCount);
    EXPECT_TRUE(Trace().Contains("KESH::CKESHService::CollectRequestedAttributeIds: The Reporting service "
                                 "was not initialized correctly."));
    // Clears what the reply received before its own references are counted; the reply is a stack
    // object, so none may remain.
    reply.Answers = nullptr;
    EXPECT_EQ(0u, reply.References());
}

TEST_F(ServiceLifecycleTest, TheAdapterIsKeptWithOneReferenceOfTheServicesOwn)
{
    KESH::CKESHService& service = Service();
    CKyCompPtr<PI::IServiceAdapter> adapter = Host().CreateServiceAdapter();
    CKyCompPtr<PI::IServiceAdapter> other = Host().CreateServiceAdapter();
    // Reads a reference count through the interface alone: AddRef followed by Release leaves the
    // count unchanged, and Release returns what remains. With one holder it goes 1, 2, 1 and
    // yields 1.
    auto count = [](PI::IServiceAdapter* a)
    {
        a->AddRef();
        return a->Release();
    };
    const uint32_t start = count(adapter);
    Face()->SetServiceAdapter(adapter);
    EXPECT_EQ(start + 1, count(adapter));
    // Setting the held adapter again must neither leak a reference nor drop the only one the
    // service has.
    Face()->SetServiceAdapter(adapter);
    EXPECT_EQ(start + 1, count(adapter)) << "the same adapter again changes nothing";
    // Replacing the adapter releases the old one, so its count falls from start + 1 back to start.
    Face()->SetServiceAdapter(other);
    EXPECT_EQ(start, count(adapter));
    EXPECT_EQ(other.Get(), Access::ServiceAdapter(service).Get());
    // Null is a valid argument that empties the slot and releases the held adapter. Both adapters
    // were created the same way, so start also serves as the baseline for the second.
    Face()->SetServiceAdapter(nullptr);
    EXPECT_FALSE(Access::ServiceAdapter(service));
    EXPECT_EQ(start, count(other));
}
} // namespace
