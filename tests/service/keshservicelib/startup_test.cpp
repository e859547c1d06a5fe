// The plug-in start-up of the first activation: each failure point against
// the alarms raised (in order), the plug-ins the service keeps, and whether
// the object framework was asked to initialise. The first Activate answers 0
// whatever failed.
#include "support/countingfake.h"
#include "support/servicefixture.h"

#include "host/alarmsource/alarmlog.h"
#include "host/alarmsource/alarmsource.h"
#include "host/filetransfer/filetransfer.h"
#include "host/objectframework/ofcontrol.h"
#include "host/runtimesource/runtimesource.h"
#include "host/serviceadapter/serviceadapter.h"
#include "kycore/kyresult.h"
#include <pi/alarmsource.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace
{
using HostSupport::CPluginControl;

// The names as the alarm log records them. Tests compare them in the order raised, so a database
// failure reads kDbFailed first and kInitFailed second.
const std::wstring kInitFailed = L"ReportingSystemAlarms.InitializationFailed:InitializationFailed";
const std::wstring kDbFailed = L"ReportingSystemAlarms.DatabaseFailure:DatabaseFailure";

// This and the next three functions reach the control object of one plug-in class, where a test
// plants failures before Activate and reads the lifecycle counts afterwards.
CPluginControl& AlarmControl()
{
    return HostRuntime::CAlarmSource::Control();
}
CPluginControl& RuntimeControl()
{
    return HostRuntime::CRuntimeSource::Control();
}
CPluginControl& TransferControl()
{
    return HostRuntime::CFileTransferSource::Control();
}
CPluginControl& FrameworkControl()
{
    return HostRuntime::ObjectFramework::FrameworkControl();
}

// Makes creation itself fail: the factory under this key gives no object and an error. It has to
// be in place before Activate, which is when the service asks for its plug-ins.
void RefuseKey(const KYCHAR* key)
{
    VeldTesting::ReplacePluginFactory(key,
                                      [](IKyUnknown** out)
                                      {
                                          *out = nullptr;
                                          return KY_R_CLASS_NOT_AVAILABLE;
                                      });
}

// One failure point and the state expected after it. The test plants the failure, activates,
// compares each field, and deactivates again.
struct StartupFailure
{
    const char* Name;
    // Run after the fixture is set up anew and before Activate.
    std::function<void()> Inject;
    // The failed call as the service traces it ("Call %1 returned Error. %2").
    const char* FailedCall;
    // Empty for the alarm source rows, because no alarm can be raised without that plug-in.
    std::vector<std::wstring> Alarms;
    // The plug-ins start in this order and the start-up stops at the first failure, so the true
    // values come first: a file transfer failure gives true, true, false.
    bool KeepsAlarmSource, KeepsRuntimeSource, KeepsFileTransferSource;
    // The plug-in whose Initialize failed after its Activate: deactivated once.
    CPluginControl* (*DeactivatedOnce)();
};

// For rows where no plug-in got as far as a failed Initialize; the null result skips the
// deactivation check.
CPluginControl* None()
{
    return nullptr;
}

class ServiceStartupTest : public KyTest::ServiceTest
{
};

// The rows run in start order: alarm source, runtime source, local system id, file transfer,
// framework. The further the failure lies, the more is kept, and the alarms change from none to
// two kInitFailed and then to kDbFailed with kInitFailed.
TEST_F(ServiceStartupTest, EachFailurePointRaisesItsAlarmsAndKeepsWhatStarted)
{
    const StartupFailure cases[] = {
        {"alarm source not created",
         [] { RefuseKey(PI::CN_AlarmSource); },
         "CreateMainPluginByKey(CKyString(PI::CN_AlarmSource), (IKyUnknown**)&alarmSourceUnk)",
         {},
         false,
         false,
         false,
         None},
        {"alarm source not activated",
         [] { AlarmControl().Failures().FailCall("Activate", KY_R_FAIL); },
         "m_AlarmSource->Activate()",
         {},
         false,
         false,
         false,
         None},
        {"alarm source not initialised",
         [] { AlarmControl().Failures().FailCall("Initialize", KY_R_FAIL); },
         "m_AlarmSource->Initialize(nullptr)",
         {},
         false,
         false,
         false,
         [] { return &AlarmControl(); }},
        {"runtime source not created",
         [] { RefuseKey(PI::CN_RuntimeSource); },
         "CreateMainPluginByKey(CKyString(PI::CN_RuntimeSource), (IKyUnknown**)&pUnk)",
         {kInitFailed, kInitFailed},
         true,
         false,
         false,
         None},
        {"runtime source not activated",
         [] { RuntimeControl().Failures().FailCall("Activate", KY_R_FAIL); },
         "m_RuntimeSource->Activate()",
         {kInitFailed, kInitFailed},
         true,
         false,
         false,
         None},
        {"runtime source not initialised",
         [] { RuntimeControl().Failures().FailCall("Initialize", KY_R_FAIL); },
         "m_RuntimeSource->Initialize(nullptr)",
         {kInitFailed, kInitFailed},
         true,
         false,
         false,
         [] { return &RuntimeControl(); }},
        {"no local system id",
         [] { RuntimeControl().Failures().FailCall("GetLocalSystemId", KY_R_FAIL); },
         "m_RuntimeSource->GetLocalSystemId(&m_ServiceSystemId)",
         {kInitFailed, kInitFailed},
         true,
         true,
         false,
         None},
        {"file transfer not created",
         [] { RefuseKey(L"KESH_PIFileTransferSource"); },
         "CreateMainPluginByKey(CKyString(L\"KESH_PIFileTransferSource\"), (IKyUnknown**)&fileTransferUnk)",
         {kInitFailed, kInitFailed},
         true,
         true,
         false,
         None},
        {"file transfer not activated",
         [] { TransferControl().Failures().FailCall("Activate", KY_R_FAIL); },
         "m_FileTransferSource->Activate()",
         {kInitFailed, kInitFailed},
         true,
         true,
         false,
         None},
        {"file transfer not initialised",
         [] { TransferControl().Failures().FailCall("Initialize", KY_R_FAIL); },
         "m_FileTransferSource->Initialize(nullptr)",
         {kInitFailed, kInitFailed},
         true,
         true,
         false,
         [] { return &TransferControl(); }},
        {"framework not created",
         [] { RefuseKey(PI::CN_ObjectFramework); },
         "CreateMainPluginByKey(PI::CN_ObjectFramework, &objectFrameworkUnknown)",
         {kDbFailed, kInitFailed},
         true,
         true,
         true,
         None},
        {"framework not activated",
         [] { FrameworkControl().Failures().FailCall("Activate", KY_R_FAIL); },
         "objectFramework->Activate()",
         {kDbFailed, kInitFailed},
         true,
         true,
         true,
         None},
        {"framework refuses Initialize",
         [] { FrameworkControl().Failures().FailCall("Initialize", KY_R_FAIL); },
         "objectFramework->Initialize(objectFrameworkConfiguration, this)",
         {kDbFailed, kInitFailed},
         true,
         true,
         true,
         [] { return &FrameworkControl(); }},
    };
    for (const StartupFailure& test : cases)
    {
        SCOPED_TRACE(test.Name);
        // The framework has already run SetUp for this test, so each pass first tears that down.
        // The last SetUp is matched by the TearDown that follows the body, and every row starts
        // with a new service and an empty alarm log.
        TearDown();
        SetUp();
        // Set after SetUp and before Activate, as the failed calls checked below are traced during
        // the activation.
        Trace().SetLevel("KESH", "KESHService", 2);
        test.Inject();

        EXPECT_EQ(KY_R_OK, Face()->Activate());
        // The activation counts although its start-up failed, which is why a matching Deactivate
        // is due at the end of the pass.
        EXPECT_EQ(1u, Service().GetActivationCount());

        std::vector<std::wstring> alarms;
        for (const HostRuntime::CAlarmRecord& record : HostRuntime::CAlarmLog::Get().Records())
            alarms.push_back(record.Name);
        EXPECT_EQ(test.Alarms, alarms);
        // Failed calls are traced from the inside out, so the first entry names the call that was
        // made to fail.
        auto failed = Trace().FindAll("Call %1 returned Error. %2");
        ASSERT_FALSE(failed.empty()) << Trace().Dump();
        EXPECT_EQ(test.FailedCall, failed.front().Params[0].Text);
        // A framework failure is traced twice. For "framework not activated" the lines are
        // objectFramework->Activate() and then InitializeObjectFramework(), the step around it;
        // the other rows have one line.
        const bool databaseStep = test.Alarms.size() == 2 && test.Alarms.front() == kDbFailed;
        EXPECT_EQ(databaseStep ? 2u : 1u, failed.size()) << Trace().Dump();
        if (databaseStep)
        {
            EXPECT_EQ("InitializeObjectFramework()", failed.back().Params[0].Text);
        }
        // Without an alarm source the first activation's alarm is refused.
        EXPECT_EQ(test.KeepsAlarmSource ? 0u : 1u,
                  Trace().CountOf("Precondition unsatisfied. Function: %1, Condition: %2. Will return %3"))
            << Trace().Dump();

        EXPECT_EQ(test.KeepsAlarmSource, bool(Access::AlarmSource(Service())));
        EXPECT_EQ(test.KeepsRuntimeSource, bool(Access::RuntimeSource(Service())));
        EXPECT_EQ(test.KeepsFileTransferSource, bool(Access::FileTransferSource(Service())));
        // Holds for the row that refuses Initialize too: the call is made there, but a refused one
        // does not count as an initialisation.
        EXPECT_EQ(0u, FrameworkControl().Lifecycle().Initialisations.load())
            << "the framework never initialised";
        EXPECT_FALSE(Access::Initialized(Service()));
        if (CPluginControl* deactivated = test.DeactivatedOnce())
        {
            // Read before the service is deactivated, so this one deactivation can only come from
            // the failed start-up cleaning up after itself.
            EXPECT_EQ(1u, deactivated->Lifecycle().Deactivations.load());
            EXPECT_EQ(0u, deactivated->Lifecycle().Live()) << "a plug-in that failed to start is released";
        }

        // The last deactivation stops exactly what was kept.
        EXPECT_EQ(KY_R_OK, Face()->Deactivate());
        // Nothing may stay alive after the last deactivation, whether the plug-in was kept until
        // now or dropped during the start-up.
        EXPECT_EQ(0u, AlarmControl().Lifecycle().Live());
        EXPECT_EQ(0u, RuntimeControl().Lifecycle().Live());
        EXPECT_EQ(0u, TransferControl().Lifecycle().Live());
        // Activations and deactivations must balance for each source. A plug-in the start-up never
        // reached compares 0 with 0.
        EXPECT_EQ(AlarmControl().Lifecycle().Activations.load(),
                  AlarmControl().Lifecycle().Deactivations.load());
        EXPECT_EQ(RuntimeControl().Lifecycle().Activations.load(),
                  RuntimeControl().Lifecycle().Deactivations.load());
        EXPECT_EQ(TransferControl().Lifecycle().Activations.load(),
                  TransferControl().Lifecycle().Deactivations.load());
    }
}

// Creation succeeds but the object is a service adapter, so the failure comes one step later, when
// the service asks it for the framework interface.
TEST_F(ServiceStartupTest, AFrameworkPlugInWithoutTheFrameworkInterfaceIsADatabaseFailure)
{
    VeldTesting::ReplacePluginFactory(PI::CN_ObjectFramework,
                                      [](IKyUnknown** out)
                                      {
                                          // A raw pointer on purpose: the reference made by Create
                                          // passes to the service through the out pointer, and a
                                          // smart pointer would release it here.
                                          PI::IServiceAdapter* adapter = nullptr;
                                          const KYRESULT rc = HostRuntime::CServiceAdapter::Create(&adapter);
                                          *out = adapter;
                                          return rc;
                                      });
    Trace().SetLevel("KESH", "KESHService", 2);
    EXPECT_EQ(KY_R_OK, Face()->Activate());
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::InitializeObjectFramework, "
                         "Condition: nullptr != objectFramework. Will return KY_R_INVALID_POINTER"))
        << Trace().Dump();
    // The refusal is traced as a precondition and not as a failed call, so the step around it is
    // the failed call found here.
    auto failed = Trace().Find("Call %1 returned Error. %2");
    ASSERT_TRUE(failed);
    EXPECT_EQ("InitializeObjectFramework()", failed->Params[0].Text);
    // Two alarms with kDbFailed once among them, the same number as for the framework rows of the
    // table above.
    EXPECT_EQ(2u, HostRuntime::CAlarmLog::Get().Count());
    EXPECT_EQ(1u, HostRuntime::CAlarmLog::Get().Count(kDbFailed));
    // Checked while the service is still active: the refused plug-in is let go by the failing step
    // and does not wait for the last Deactivate.
    EXPECT_EQ(0u, HostRuntime::CServiceAdapter::Control().Lifecycle().Live()) << "the plug-in is released";
}

// A plug-in that answers its query with success but no interface is refused
// like the framework step refuses one: the precondition, KY_R_INVALID_POINTER,
// the step's alarms, nothing called on it.
TEST_F(ServiceStartupTest, APlugInAnsweringWithoutAnInterfaceIsRefused)
{
    struct Case
    {
        const KYCHAR* Key;
        // The member as the precondition text names it; the test builds "Condition: nullptr !=
        // m_AlarmSource" from it.
        const char* Condition;
        std::vector<std::wstring> Alarms;
    };
    // The alarms match those of the creation failures: none without an alarm source, two
    // kInitFailed for the other two.
    const Case cases[] = {
        {PI::CN_AlarmSource, "m_AlarmSource", {}},
        {PI::CN_RuntimeSource, "m_RuntimeSource", {kInitFailed, kInitFailed}},
        {L"KESH_PIFileTransferSource", "m_FileTransferSource", {kInitFailed, kInitFailed}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Condition);
        TearDown();
        SetUp();
        // Lives for one pass only, and the factory below captures it by reference. The service
        // must have dropped it before the pass ends, and no Activate may follow in this pass.
        KyTest::CEmptyAnswerFake plugin;
        VeldTesting::ReplacePluginFactory(test.Key,
                                          [&](IKyUnknown** out)
                                          {
                                              // The caller of a factory owns one reference to what
                                              // it gets, so the fake takes one for it; without
                                              // this the service's release would not be matched.
                                              plugin.AddRef();
                                              *out = &plugin;
                                              // Typed as KYRESULT because the lambda's return type
                                              // is deduced, and a plain 0 would make it int.
                                              return KYRESULT{0};
                                          });
        Trace().SetLevel("KESH", "KESHService", 2);
        EXPECT_EQ(KY_R_OK, Face()->Activate());
        EXPECT_TRUE(Trace().ContainsPart(std::string("Condition: nullptr != ") + test.Condition +
                                         ". Will return KY_R_INVALID_POINTER"))
            << Trace().Dump();
        std::vector<std::wstring> alarms;
        for (const HostRuntime::CAlarmRecord& record : HostRuntime::CAlarmLog::Get().Records())
            alarms.push_back(record.Name);
        EXPECT_EQ(test.Alarms, alarms);
        EXPECT_EQ(0u, FrameworkControl().Lifecycle().Initialisations.load());
        // Read before Deactivate, so the reference was given back when the interface was refused.
        EXPECT_EQ(0u, plugin.References()) << "the plug-in is released";
        EXPECT_EQ(KY_R_OK, Face()->Deactivate());
    }
}

// An alarm source whose Initialize throws, as an allocation inside a step may.
class CThrowingAlarmSource : public KyTest::TLifecycleFake<PI::IAlarmSource>
{
public:
    // The list names the interface the fake's query answers, so the service gets past the null
    // check and on to Activate and Initialize.
    CThrowingAlarmSource() : TLifecycleFake({PI::IID_IAlarmSource}) {}
    // Throws after the base class has counted the Activate, which leaves the service with an
    // active plug-in and no result to test.
    KYRESULT Initialize(IKyUnknown*) override { throw std::bad_alloc(); }
    // The string belongs to the callee, so it is destroyed even though the call is refused;
    // otherwise it would leak.
    KYRESULT Raise(KYSREF, KYSTR instanceId, IKyMapIDToVariant*, PI::IRaiseAlarmReply*) override
    {
        KyDestroyString(instanceId);
        return KY_R_NOT_SUPPORTED;
    }
};

// No exception leaves the first Activate: it answers 0 and counts, and the
// plug-in the failed step had activated is deactivated and released.
TEST_F(ServiceStartupTest, AnExceptionInAStepStillActivatesAndDeactivatesWhatItActivated)
{
    // A local of the body, gone before the fixture tears the service down. The service must hold
    // no reference by then, which References() below confirms.
    CThrowingAlarmSource alarmSource;
    VeldTesting::ReplacePluginFactory(PI::CN_AlarmSource,
                                      [&](IKyUnknown** out)
                                      {
                                          alarmSource.AddRef();
                                          *out = &alarmSource;
                                          return KYRESULT{0};
                                      });
    Trace().SetLevel("KESH", "KESHService", 2);
    EXPECT_EQ(KY_R_OK, Face()->Activate());
    EXPECT_EQ(1u, Service().GetActivationCount());
    EXPECT_EQ(1u, alarmSource.Activations);
    // Already 1 before any Deactivate of the service: the failing step undoes its own activation
    // on the way out of the exception.
    EXPECT_EQ(1u, alarmSource.Deactivations);
    EXPECT_EQ(0u, alarmSource.References());
    EXPECT_FALSE(Access::AlarmSource(Service()));
    EXPECT_EQ(0u, RuntimeControl().Lifecycle().Activations.load()) << "the start-up ended at that step";
    EXPECT_EQ(KY_R_OK, Face()->Deactivate());
    // Still 1: the plug-in was no longer kept, so the last Deactivate does not stop it a second
    // time.
    EXPECT_EQ(1u, alarmSource.Deactivations);
}

// The last Deactivate drops and deactivates every plug-in even when one of
// them throws: an alarm source whose Deactivate throws leaves neither itself
// kept nor the runtime and file transfer sources active.
TEST_F(ServiceStartupTest, APlugInThrowingOnDeactivateStillLetsTheOthersGo)
{
    // Derives from the throwing source to reuse its query and Raise, and moves the throw from
    // Initialize to Deactivate.
    class CThrowingOnDeactivate : public CThrowingAlarmSource
    {
    public:
        // Has to succeed, so that the service keeps the plug-in and will call Deactivate on it
        // later.
        KYRESULT Initialize(IKyUnknown*) override { return KY_R_OK; }
        KYRESULT Deactivate() override
        {
            // Counted by hand and before the throw, because this override replaces the base class
            // method that would count.
            ++Deactivations;
            throw std::bad_alloc();
        }
    } alarmSource;
    VeldTesting::ReplacePluginFactory(PI::CN_AlarmSource,
                                      [&](IKyUnknown** out)
                                      {
                                          alarmSource.AddRef();
                                          *out = &alarmSource;
                                          return KYRESULT{0};
                                      });
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    // Without a kept alarm source nothing would throw below and the test would prove nothing.
    ASSERT_TRUE(Access::AlarmSource(Service()));
    ASSERT_EQ(1u, RuntimeControl().Lifecycle().Activations.load());
    // The result is left open here; the test looks only at what the service still holds and which
    // plug-ins were stopped.
    Face()->Deactivate();
    EXPECT_EQ(0u, Service().GetActivationCount());
    // Called once, with no second try after the exception.
    EXPECT_EQ(1u, alarmSource.Deactivations);
    EXPECT_EQ(0u, alarmSource.References()) << "dropped all the same";
    EXPECT_FALSE(Access::AlarmSource(Service()));
    // The other two sources are deactivated exactly once and dropped, so the exception neither
    // skips them nor makes the service go over them twice.
    EXPECT_EQ(1u, RuntimeControl().Lifecycle().Deactivations.load());
    EXPECT_EQ(1u, TransferControl().Lifecycle().Deactivations.load());
    EXPECT_FALSE(Access::RuntimeSource(Service()));
    EXPECT_FALSE(Access::FileTransferSource(Service()));
}

// The start-up writes every line it has while it runs, and puts the engine's
// level back afterwards.
TEST_F(ServiceStartupTest, TheStartUpRaisesTheTraceLevelOnlyWhileItRuns)
{
    // At level 0 the failed call would normally not be written, so a line in the trace shows that
    // the start-up raised the level itself.
    Trace().SetLevel("KESH", "KESHService", 0);
    // Any traced failure would do; this one comes after the runtime source has started and gives
    // exactly one failed call.
    RuntimeControl().Failures().FailCall("GetLocalSystemId", KY_R_FAIL);
    EXPECT_EQ(KY_R_OK, Face()->Activate());
    EXPECT_EQ(1u, Trace().CountOf("Call %1 returned Error. %2"))
        << "written at level 0 while the start-up runs";
    // Only the low four bits are compared with the 0 set above; the rest of the word is masked
    // out.
    EXPECT_EQ(0u, Trace().LevelWord("KESH", "KESHService") & 0xFu);
    EXPECT_EQ(2u, HostRuntime::CAlarmLog::Get().Count(kInitFailed));
}

// A successful start-up leaves the framework to answer; a second first
// activation replaces the plug-ins, the old ones released before.
TEST_F(ServiceStartupTest, ARestartReplacesThePlugInsAndKeepsTheModel)
{
    // Waits for a complete start, so that the ids and plug-ins read next are those of a service in
    // full operation.
    ASSERT_TRUE(StartService());
    const CKyUUID runtimeId = Access::RuntimeId(Service());
    // Holding the first alarm source and manager keeps them alive. Their addresses cannot be used
    // again for the new ones, so the inequality checks after the restart are reliable.
    const CKyCompPtr<PI::IAlarmSource> firstAlarmSource = Access::AlarmSource(Service());
    const CKyCompPtr<PI::ITransactionManager> firstManager = Access::TransactionManager(Service());

    // Raised only after the start, for the "Done" line of the last deactivation.
    Trace().SetLevel("KESH", "KESHService", 6);
    EXPECT_EQ(KY_R_OK, Face()->Deactivate());
    EXPECT_TRUE(Trace().Contains("KESH::CKESHService::OnLastDeactivation: Done"));
    EXPECT_FALSE(Access::AlarmSource(Service()));
    EXPECT_FALSE(Access::RuntimeSource(Service()));
    EXPECT_FALSE(Access::FileTransferSource(Service()));
    EXPECT_FALSE(Access::Scheduler(Service()));
    EXPECT_TRUE(Access::TransactionManager(Service())) << "model operations keep working";
    EXPECT_TRUE(Access::Initialized(Service()));
    // The fake list still has the scheduler after the service has dropped it, so its final state
    // can be read.
    const auto scheduler = KyTest::FakeSchedulers().Made().front();
    EXPECT_FALSE(scheduler->Running());
    EXPECT_EQ(1u, scheduler->Deactivations());
    EXPECT_EQ(1u, AlarmControl().Lifecycle().Live()) << "only the test's own reference keeps it";

    // The line about the object found in the database is looked for below, so the flag has to be
    // set before the second start.
    Trace().SetFlag("KESH", "KESHService", "INFO");
    ASSERT_TRUE(StartService());
    EXPECT_NE(firstAlarmSource.Get(), Access::AlarmSource(Service()).Get());
    EXPECT_NE(firstManager.Get(), Access::TransactionManager(Service()).Get());
    // The id comes from the stored object and not from the new start, so a restart does not make a
    // second runtime object.
    EXPECT_TRUE(Access::RuntimeId(Service()) == runtimeId) << "the HmiRuntime object is found again";
    EXPECT_TRUE(Trace().Contains(
        "KESH::CKESHService::CreateOrGetHmiRuntimeObject: HmiRuntime object found in database"));
    // One scheduler per start: the stopped one is not started again, a new one is made and runs.
    EXPECT_EQ(2u, KyTest::FakeSchedulers().MadeCount());
    EXPECT_TRUE(KyTest::FakeSchedulers().Made().back()->Running());
    // Both starts initialised the framework, one time each.
    EXPECT_EQ(2u, FrameworkControl().Lifecycle().Initialisations.load());
}

// Releasing an active service destroys it without deactivating anything.
TEST_F(ServiceStartupTest, AnActiveServiceReleasedReportsTheMissingDeactivation)
{
    ASSERT_TRUE(StartService());
    // The missing deactivation is reported under PI and Basics, not under the service's own trace
    // names, so that level has to be set.
    Trace().SetLevel("PI", "Basics", 2);
    ReleaseService();
    // The number is the activation count still open at destruction, here the single one from
    // StartService.
    EXPECT_TRUE(Trace().Contains("Missing number of deactivations. 1")) << Trace().Dump();
    // Destruction only releases the plug-ins: the alarm source gets no Deactivate call, yet no
    // instance of it stays alive.
    EXPECT_EQ(0u, AlarmControl().Lifecycle().Deactivations.load());
    EXPECT_EQ(0u, AlarmControl().Lifecycle().Live()) << "released all the same";
}
} // namespace
