// The start-up thread against the threads around it: the framework's answer
// arriving while the first Activate still holds the service lock, and two
// start-ups of a restart that must not run side by side.
#include "support/servicefixture.h"

#include "kycore/kyresult.h"
#include "objectmodel/objectmodel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

class DatabaseStartupThreadTest : public KyTest::ServiceTest
{
protected:
    uint32_t RuntimeObjects()
    {
        CKyCompPtr<PI::ITransactionManager> manager;
        CKyCompPtr<PI::IObjectModel> model;
        CKyCompPtr<PI::IObjectArray> objects;
        uint32_t count = 0;
        if (Testing::OpenTransactionManager(KyTest::ServiceStorageInstance, manager.PutOut()) < 0 ||
            manager->GetModel(model.PutOut()) < 0 ||
            model->Get(HmiRuntime::Name.c_str(), objects.PutOut()) < 0 || !objects ||
            objects->Count(&count) < 0)
            return 0;
        return count;
    }

    // Bounded wait for the framework to hold `count` answers back.
    static bool WaitForHeldAnswers(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + KyTest::ServiceWait;
        while (Testing::Control().Replies().HeldCount() < count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// The framework answers on its own thread while the activation still holds the
// service lock: OnInitialize waits for the lock, and only then starts the
// start-up thread.
TEST_F(DatabaseStartupThreadTest, AnAnswerDuringActivateWaitsUntilActivateHasReturned)
{
    Trace().SetLevel("KESH", "KESHService", 7);
    {
        // The test thread plays an Activate that has not yet returned.
        auto activating = Access::Lock(Service());
        ASSERT_EQ(KY_R_OK, Face()->Activate());
        ASSERT_TRUE(Trace().WaitForPart("KESH::CKESHService::OnInitialize", KyTest::ServiceWait))
            << Trace().Dump();
        EXPECT_FALSE(Access::ObjectFramework(Service())) << "kept only once OnInitialize has the lock";
        EXPECT_EQ(0u, Service().FinishedStartupRuns());
        EXPECT_FALSE(Access::Initialized(Service()));
    }
    ASSERT_TRUE(WaitForStartup(1));
    EXPECT_TRUE(Access::Initialized(Service()));
    EXPECT_TRUE(Access::ObjectFramework(Service()));
    EXPECT_EQ(1u, RuntimeObjects());
}

// A restart while the first start-up has created the runtime object and waits
// for the host to commit it: the second start-up waits until the first has
// ended before its first step, so it finds that object instead of creating
// another.
TEST_F(DatabaseStartupThreadTest, StartUpsOfARestartRunOneAfterAnother)
{
    auto& replies = Testing::Control().Replies();
    replies.SetMode(HostSupport::EReplyMode::Held);
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_EQ(1u, replies.ReleaseHeld()) << "the framework's answer";
    ASSERT_TRUE(WaitForHeldAnswers(1)) << "the first start-up's begin";

    ASSERT_EQ(KY_R_OK, Face()->Deactivate());
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_TRUE(WaitForHeldAnswers(2)) << "and the second framework's answer";
    // The begin goes on to the creation and its commit, which is held; the
    // second start-up thread is started.
    ASSERT_EQ(2u, replies.ReleaseHeld());
    ASSERT_TRUE(Testing::Control().Calls().WaitForCount("CommitTransaction", 1, KyTest::ServiceWait));
    ASSERT_TRUE(WaitForHeldAnswers(1));
    const auto deadline = std::chrono::steady_clock::now() + KyTest::ServiceWait;
    while (Access::StartupThreadsRunning(Service()) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(2u, Access::StartupThreadsRunning(Service())) << "the second waits for the first";
    EXPECT_EQ(1u, Testing::Control().Calls().Count("GetTransactionManager")) << "the second waits its turn";
    EXPECT_EQ(1u, Testing::Control().Calls().Count("BeginTransaction"));

    replies.SetMode(HostSupport::EReplyMode::Later);
    ASSERT_EQ(1u, replies.ReleaseHeld());
    ASSERT_TRUE(WaitForStartup(2));

    EXPECT_EQ(1u, RuntimeObjects());
    EXPECT_TRUE(Access::Initialized(Service()));
    const auto made = KyTest::FakeSchedulers().Made();
    ASSERT_EQ(1u, made.size()) << "only the current activation's start-up makes one";
    EXPECT_TRUE(made[0]->Running());
}

// A last Deactivate while the start-up waits for the host to create the
// runtime object: the start-up ends at the project path with the
// stale-activation line, not with that step's failure line and alarm.
TEST_F(DatabaseStartupThreadTest, ALastDeactivateDuringTheRuntimeObjectStepEndsTheStartUp)
{
    auto& replies = Testing::Control().Replies();
    replies.SetMode(HostSupport::EReplyMode::Held);
    Trace().SetLevel("KESH", "KESHService", 3);
    ASSERT_EQ(KY_R_OK, Face()->Activate());
    ASSERT_EQ(1u, replies.ReleaseHeld()) << "the framework's answer";
    ASSERT_TRUE(WaitForHeldAnswers(1)) << "the start-up's begin";
    ASSERT_EQ(KY_R_OK, Face()->Deactivate());

    replies.SetMode(HostSupport::EReplyMode::Later);
    ASSERT_EQ(1u, replies.ReleaseHeld());
    ASSERT_TRUE(WaitForStartup(1));
    EXPECT_EQ(1u, RuntimeObjects()) << "the step itself ran to its end";
    EXPECT_EQ(1u, Trace().CountOf("%1: The activation this start-up belongs to has ended")) << Trace().Dump();
    EXPECT_EQ(0u, Trace().CountOf("%1: Creating Project Path failed"));
    EXPECT_EQ(0u, Trace().CountOf("%1 Initializing Database failed"));
    EXPECT_EQ(0u, Trace().CountOf("Precondition unsatisfied. Function: %1, Condition: %2. Will return %3"))
        << "no alarm tried without an alarm source";
    EXPECT_FALSE(Access::Initialized(Service()));
}
} // namespace
