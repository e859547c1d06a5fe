// The report scheduler behind the service's scheduler face: the service's
// start-up makes it with the module's factory, and the service's last
// deactivation ends and drops it.
#include "service/keshservicelib/scheduler/keshschedulerimpl.h"

#include "host/scheduler/scheduler.h"
#include "host/threadpool/threadpool.h"
#include "objectmodel/objectmodel.h"
#include "support/servicefixture.h"

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

class SchedulerInServiceTest : public KyTest::ServiceTest
{
protected:
    void SetUp() override
    {
        // The factory must be set before StartService, since the start-up is what calls it to make
        // the scheduler.
        ServiceTest::SetUp();
        Access::SetSchedulerFactory(Service(), &KESH::CreateKESHScheduler);
    }
};

TEST_F(SchedulerInServiceTest, TheServicesStartUpBindsTheTriggersAndItsLastDeactivationDropsTheScheduler)
{
    const CKyUUID runtime(KYUUID{0x44440000, 4, 4, {4, 4, 4, 4, 4, 4, 4, 4}});
    ASSERT_EQ(KY_R_OK, SeedRuntime(runtime));
    CSeedObject trigger;
    trigger.TypeName = ReportRecurrentTrigger::Name.c_str();
    trigger.GlobalId = CKyUUID(KYUUID{0x44440001, 4, 4, {4, 4, 4, 4, 4, 4, 4, 4}});
    trigger.Parent = runtime;
    // A recurrent trigger without a usable periodicity is refused, so the seed sets it to 1 to get
    // the one binding expected below.
    trigger.Attributes = {{ReportRecurrentTrigger::Attributes::Type::Id, CKyVariant::FromUInt32(1)},
                          {ReportRecurrentTrigger::Attributes::Periodicity::Id, CKyVariant::FromUInt32(1)}};
    // The trigger is seeded before the start, so the start-up has to find it among the stored
    // objects and cannot learn of it from a creation notice.
    ASSERT_EQ(KY_R_OK, Seed({trigger}));

    ASSERT_TRUE(StartService());
    // This reference keeps the scheduler alive past the service's deactivation. The service's own
    // pointer can then be seen to be empty while the object still exists, and the final Release
    // can answer 0 only if the service, the host plug-ins and the subscription have let go.
    CKyCompPtr<KESH::IKESHScheduler> scheduler = Access::Scheduler(Service());
    ASSERT_TRUE(scheduler) << Trace().Dump();
    auto* impl = static_cast<KESH::CKESHSchedulerImpl*>(scheduler.Get());
    EXPECT_EQ(1u, impl->Bindings().ObjectToRecurrentTrigger);
    EXPECT_EQ(1u, HostRuntime::CScheduler::Control().Lifecycle().Live());
    EXPECT_EQ(1u, Testing::Statistics(KyTest::ServiceStorageInstance).Subscriptions);

    ASSERT_EQ(KY_R_OK, Face()->Deactivate());
    EXPECT_FALSE(Access::Scheduler(Service()));
    EXPECT_EQ(0u, HostRuntime::CScheduler::Control().Lifecycle().Live());
    EXPECT_EQ(0u, HostRuntime::CThreadPool::Control().Lifecycle().Live());
    EXPECT_EQ(0u, Testing::Statistics(KyTest::ServiceStorageInstance).Subscriptions);
    // Nobody but this test holds it any more: releasing it destroys it.
    EXPECT_EQ(0u, scheduler.Release());
}
} // namespace
