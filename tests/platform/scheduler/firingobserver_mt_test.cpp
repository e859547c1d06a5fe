// The host's firing observer of the scheduler stand-in: told on the firing
// thread right before and right after each OnTrigger, with the trigger the
// sink gets; an empty observer and the host's reset tell no one.
#include "schedulerfakes.h"

#include "support/hostfixture.h"

#include "host/scheduler/schedulertesting.h"

#include "framework/kycompptr.h"
#include <veld/veldfoundation.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace
{
using HostRuntime::CSchedulerHost;
using namespace SchedulerTest;

struct CObserved
{
    PI::ITrigger* Trigger;
    uint32_t Status;
    bool Delivered;
    size_t SinkFiringsThen;
    std::thread::id Thread;
};

class FiringObserverTest : public KyTest::FreshHostTest
{
protected:
    void SetUp() override
    {
        FreshHostTest::SetUp();
        CKyCompPtr<IKyUnknown> unknown;
        ASSERT_EQ(0, CreateMainPluginByKey(L"PIScheduler", unknown.PutOut()));
        ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IScheduler, m_Scheduler));
        ASSERT_EQ(0, m_Scheduler->Activate());
        ASSERT_EQ(0, m_Scheduler->Initialize(nullptr, &m_Sink));
        CSchedulerHost::SetFiringObserver(
            [this](PI::ITrigger* trigger, uint32_t status, bool delivered)
            {
                std::lock_guard lock(m_Mutex);
                m_Observed.push_back(
                    {trigger, status, delivered, m_Sink.Count(), std::this_thread::get_id()});
            });
    }
    void TearDown() override
    {
        CSchedulerHost::SetFiringObserver({});
        if (m_Scheduler)
            m_Scheduler->Deactivate();
        m_Scheduler = nullptr;
        FreshHostTest::TearDown();
    }
    std::vector<CObserved> Observed()
    {
        std::lock_guard lock(m_Mutex);
        return m_Observed;
    }
    void Write(int32_t value)
    {
        ASSERT_EQ(0, CSchedulerHost::WriteTag(TagRef(1).Get(), CKyVariant::FromInt32(value), 0xC0));
        ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
    }

    CFakeSink m_Sink;
    CKyCompPtr<PI::IScheduler> m_Scheduler;
    std::mutex m_Mutex;
    std::vector<CObserved> m_Observed;
};

TEST_F(FiringObserverTest, IsToldBeforeAndAfterEveryFiringOnTheFiringThread)
{
    CFakeTagTrigger trigger(1, 0, CKyVariant()); // fires on every change
    ASSERT_EQ(0, m_Scheduler->AddTrigger(&trigger));
    Write(1);
    Write(2);
    ASSERT_TRUE(m_Sink.WaitFor(2));

    const std::vector<CObserved> observed = Observed();
    const std::vector<CFiring> firings = m_Sink.Firings();
    ASSERT_EQ(4u, observed.size());
    for (size_t i = 0; i < observed.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<PI::ITrigger*>(&trigger), observed[i].Trigger);
        EXPECT_EQ(0xC0u, observed[i].Status);
        EXPECT_EQ(i % 2 == 1, observed[i].Delivered);
        // Before: the sink has not heard of this firing yet; after: it has.
        EXPECT_EQ(i / 2 + (i % 2), observed[i].SinkFiringsThen);
        EXPECT_EQ(firings[i / 2].Thread, observed[i].Thread);
    }

    CSchedulerHost::SetFiringObserver({});
    Write(3);
    ASSERT_TRUE(m_Sink.WaitFor(3));
    EXPECT_EQ(4u, Observed().size());

    CSchedulerHost::SetFiringObserver(
        [this](PI::ITrigger*, uint32_t, bool)
        {
            std::lock_guard lock(m_Mutex);
            m_Observed.push_back({});
        });
    CSchedulerHost::Reset();
    Write(4);
    ASSERT_TRUE(m_Sink.WaitFor(4));
    EXPECT_EQ(4u, Observed().size());
    // The trigger is this test's local: the scheduler lets go of it first.
    EXPECT_EQ(0, m_Scheduler->Deactivate());
}
} // namespace
