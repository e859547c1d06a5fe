// The start-up thread against the activation it belongs to: a last Deactivate
// while the thread starts the scheduler, or before the framework has answered
// at all, leaves no scheduler running and none kept.
#include "support/countingfake.h"
#include "support/servicefixture.h"

#include "host/objectframework/ofcontrol.h"
#include "host/serviceadapter/serviceadapter.h"
#include "kycore/kyresult.h"

#include <pi/objectframework.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

class ServiceStartupThreadTest : public KyTest::ServiceTest
{
};

TEST_F(ServiceStartupThreadTest, ALastDeactivateDuringTheSchedulerStartDropsTheScheduler)
{
    KyTest::FakeSchedulers().HoldInitialize();
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_TRUE(KyTest::FakeSchedulers().WaitForInitializeEntered(1, KyTest::ServiceWait));

    // The start-up thread holds the service lock while the scheduler starts
    // (the trigger snapshot and the subscription are one step), so the last
    // Deactivate waits for the start and then stops what it started.
    std::thread deactivation([this] { EXPECT_EQ(KY_R_OK, Face()->Deactivate()); });
    KyTest::FakeSchedulers().ReleaseInitialize();
    deactivation.join();
    ASSERT_TRUE(WaitForStartup(1));

    ASSERT_EQ(1u, KyTest::FakeSchedulers().MadeCount());
    const auto scheduler = KyTest::FakeSchedulers().Made().front();
    EXPECT_FALSE(scheduler->Running()) << "the last deactivation ended what it started";
    EXPECT_GE(scheduler->Deactivations(), 1u);
    EXPECT_FALSE(Access::Scheduler(Service()));
    EXPECT_TRUE(Access::Initialized(Service()));
}

TEST_F(ServiceStartupThreadTest, AnAnswerAfterTheLastDeactivateCreatesNoScheduler)
{
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Held);
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_EQ(KY_R_OK, Face()->Deactivate());

    // The framework answers only now: without its runtime source the start-up
    // ends before the ready flag.
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Later);
    ASSERT_EQ(1u, Testing::Control().Replies().ReleaseHeld());
    ASSERT_TRUE(WaitForStartup(1));
    EXPECT_FALSE(Access::Initialized(Service()));
    EXPECT_EQ(0u, KyTest::FakeSchedulers().MadeCount());
    EXPECT_FALSE(Access::Scheduler(Service()));
}

// The first framework answers after a last Deactivate and a new Activate: its
// start-up runs with the new plug-ins but belongs to the ended activation, so
// it creates no scheduler; the new start-up does.
TEST_F(ServiceStartupThreadTest, AnAnswerOfAnEndedActivationCreatesNoSchedulerAfterARestart)
{
    ASSERT_EQ(KY_R_OK, SeedRuntime(CKyUUID(KYUUID{0x33330000, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}})));
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Held);
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_EQ(KY_R_OK, Face()->Deactivate());
    ASSERT_EQ(KY_R_OK, Face()->Activate());

    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Later);
    ASSERT_EQ(2u, Testing::Control().Replies().ReleaseHeld());
    ASSERT_TRUE(WaitForStartup(2));
    EXPECT_TRUE(Access::Initialized(Service()));
    const auto made = KyTest::FakeSchedulers().Made();
    ASSERT_EQ(1u, made.size());
    EXPECT_TRUE(made[0]->Running());
    EXPECT_EQ(static_cast<KESH::IKESHScheduler*>(made[0].Get()), Access::Scheduler(Service()).Get());
}

// A last Deactivate that lands while the scheduler starts (here on the
// start-up thread itself, inside the scheduler's Initialize) ends the
// start-up at the next step: no default storage location, no adapter pool,
// no "Done", the stale-activation line instead.
TEST_F(ServiceStartupThreadTest, ALastDeactivateAfterTheSchedulerStepEndsTheStartUp)
{
    CKyCompPtr<PI::IServiceAdapter> adapter;
    ASSERT_EQ(KY_R_OK, HostRuntime::CServiceAdapter::Create(adapter.PutOut()));
    Face()->SetServiceAdapter(adapter);
    KyTest::FakeSchedulers().RunDuringInitialize([this] { EXPECT_EQ(KY_R_OK, Face()->Deactivate()); });
    Trace().SetLevel("KESH", "KESHService", 3);
    Trace().SetFlag("KESH", "KESHService", "INFO");
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_TRUE(WaitForStartup(1));

    EXPECT_EQ(0u, Service().GetActivationCount());
    EXPECT_EQ(0u, HostRuntime::CServiceAdapter::Control().Calls().Count("StartThreadPool"));
    EXPECT_EQ(1u, Trace().CountOf("%1: The activation this start-up belongs to has ended")) << Trace().Dump();
    EXPECT_FALSE(Trace().Contains("KESH::CKESHService::DecoupledDbInitialization: Done"));
    CKyCompPtr<PI::IObjectArray> locations;
    uint32_t count = 0;
    ASSERT_EQ(KY_R_OK, Access::GetReportStorageLocations(Service(), locations.PutOut()));
    if (locations)
    {
        ASSERT_EQ(KY_R_OK, locations->Count(&count));
    }
    EXPECT_EQ(0u, count) << "no default storage location after the activation ended";
    Face()->SetServiceAdapter(nullptr);
}

// An answer with success and no framework is the answer of the framework
// pending for the current activation: the start-up ends at its first step,
// and that framework's own later answer is stale.
TEST_F(ServiceStartupThreadTest, AnAnswerWithoutAFrameworkEndsTheCurrentStartUp)
{
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Held);
    Trace().SetLevel("KESH", "KESHService", 3);
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    static_cast<PI::IObjectFrameworkReply*>(&Service())->OnInitialize(KY_R_OK, nullptr);
    ASSERT_TRUE(WaitForStartup(1));
    const auto line = Trace().Find("KESHService::Could not receive the TransactionManager");
    ASSERT_TRUE(line) << Trace().Dump();
    EXPECT_EQ(2u, line->Level());
    EXPECT_EQ(0u, Trace().CountOf("%1: The activation this start-up belongs to has ended"));

    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Later);
    ASSERT_EQ(1u, Testing::Control().Replies().ReleaseHeld());
    ASSERT_TRUE(WaitForStartup(2));
    EXPECT_EQ(1u, Trace().CountOf("%1: The activation this start-up belongs to has ended")) << Trace().Dump();
    EXPECT_FALSE(Access::Initialized(Service()));
    EXPECT_EQ(0u, KyTest::FakeSchedulers().MadeCount());
}

// A restart whose first start-up is still starting its scheduler: the last
// Deactivate waits for it and stops it, the new first activation's start-up
// waits until the first has ended, and only the second keeps a scheduler.
TEST_F(ServiceStartupThreadTest, OnlyTheCurrentActivationKeepsItsScheduler)
{
    KyTest::FakeSchedulers().HoldInitialize();
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_TRUE(KyTest::FakeSchedulers().WaitForInitializeEntered(1, KyTest::ServiceWait));
    std::thread restart(
        [this]
        {
            EXPECT_EQ(KY_R_OK, Face()->Deactivate());
            EXPECT_EQ(KY_R_OK, Face()->Activate());
        });
    KyTest::FakeSchedulers().ReleaseInitialize();
    restart.join();
    ASSERT_TRUE(WaitForStartup(2));

    const auto made = KyTest::FakeSchedulers().Made();
    ASSERT_EQ(2u, made.size());
    EXPECT_FALSE(made[0]->Running());
    EXPECT_TRUE(made[1]->Running());
    EXPECT_EQ(static_cast<KESH::IKESHScheduler*>(made[1].Get()), Access::Scheduler(Service()).Get());
}

// Activations and deactivations from several threads against a start-up that
// runs meanwhile: the count stays exact and at most the current activation's
// scheduler runs at the end.
TEST_F(ServiceStartupThreadTest, ConcurrentActivationPairsKeepTheCount)
{
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    constexpr int Threads = 4;
    constexpr int Pairs = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back(
            [this]
            {
                for (int i = 0; i < Pairs; ++i)
                {
                    EXPECT_EQ(KY_R_OK, Face()->Activate());
                    EXPECT_EQ(KY_R_OK, Face()->Deactivate());
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(1u, Service().GetActivationCount());
    ASSERT_TRUE(WaitForStartup(1));
    EXPECT_EQ(KY_R_OK, Face()->Deactivate());
    EXPECT_TRUE(Access::WaitForNoStartupThreads(Service(), KyTest::ServiceWait));
    for (const auto& scheduler : KyTest::FakeSchedulers().Made())
        EXPECT_FALSE(scheduler->Running());
}
// A framework plug-in that answers its Initialize at once and hands out the
// transaction manager the test makes.
class CAnsweringFramework : public KyTest::TCountingFake<PI::IObjectFramework>
{
public:
    CAnsweringFramework() : TCountingFake({PI::IID_IObjectFramework}) {}
    KYRESULT Activate() override { return KY_R_OK; }
    KYRESULT Deactivate() override { return KY_R_OK; }
    KYRESULT Initialize(PI::IObjectFrameworkConfiguration*, PI::IObjectFrameworkReply* reply) override
    {
        reply->OnInitialize(KY_R_OK, this);
        return KY_R_OK;
    }
    KYRESULT GetTransactionManager(PI::ITransactionManager** out) override { return Manager(out); }
    std::function<KYRESULT(PI::ITransactionManager**)> Manager;
};

// A transaction manager whose model answers success without a model.
class CManagerWithoutModel : public KyTest::TCountingFake<PI::ITransactionManager>
{
public:
    KYRESULT BeginTransaction(PI::ITransactionReply*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT CommitTransaction(PI::ITransaction*, PI::ITransactionReply*) override
    {
        return KY_R_NOT_SUPPORTED;
    }
    KYRESULT GetModel(PI::IObjectModel** out) override
    {
        *out = nullptr;
        return KY_R_OK;
    }
    KYRESULT RollbackTransaction(PI::ITransaction*, PI::ITransactionReply*) override
    {
        return KY_R_NOT_SUPPORTED;
    }
};

// The fakes outlive the service, which keeps the framework.
class ServiceStartupFrameworkTest : public ServiceStartupThreadTest
{
protected:
    void UseFramework()
    {
        VeldTesting::ReplacePluginFactory(PI::CN_ObjectFramework,
                                          [this](IKyUnknown** out)
                                          {
                                              m_Framework.AddRef();
                                              *out = &m_Framework;
                                              return KYRESULT{0};
                                          });
    }
    CAnsweringFramework m_Framework;
    CManagerWithoutModel m_ManagerWithoutModel;
};

// A last Deactivate while the start-up fetches the transaction manager: the
// start-up keeps no manager and goes on to no step (no runtime object made on
// a deactivated service), with the stale-activation line.
TEST_F(ServiceStartupFrameworkTest, ALastDeactivateDuringTheManagerFetchEndsTheStartUp)
{
    m_Framework.Manager = [this](PI::ITransactionManager** out)
    {
        EXPECT_EQ(KY_R_OK, Face()->Deactivate());
        return Testing::OpenTransactionManager(KyTest::ServiceStorageInstance, out);
    };
    UseFramework();
    Trace().SetLevel("KESH", "KESHService", 3);
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_TRUE(WaitForStartup(1));
    EXPECT_EQ(0u, Service().GetActivationCount());
    EXPECT_EQ(1u, Trace().CountOf("%1: The activation this start-up belongs to has ended")) << Trace().Dump();
    EXPECT_EQ(0u, Testing::Control().Calls().Count("GetModel"));
    EXPECT_EQ(0u, Testing::Control().Calls().Count("BeginTransaction"));
    EXPECT_FALSE(Access::TransactionManager(Service()));
}

// A transaction manager answering its model with success and no model: the
// runtime-object step fails like any failed call, the start-up ends there.
TEST_F(ServiceStartupFrameworkTest, AManagerAnsweringWithoutAModelEndsTheStartUp)
{
    m_Framework.Manager = [this](PI::ITransactionManager** out)
    {
        m_ManagerWithoutModel.AddRef();
        *out = &m_ManagerWithoutModel;
        return KYRESULT{0};
    };
    UseFramework();
    Trace().SetLevel("KESH", "KESHService", 2);
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_TRUE(WaitForStartup(1));
    EXPECT_TRUE(Trace().ContainsPart("m_TransactionManager->GetModel(&objectModel)")) << Trace().Dump();
    EXPECT_EQ(1u, Trace().CountOf("%1 Initializing Database failed"));
    EXPECT_FALSE(Access::Initialized(Service()));
    EXPECT_EQ(0u, KyTest::FakeSchedulers().MadeCount());
    EXPECT_EQ(KY_R_OK, Face()->Deactivate());
}
} // namespace
