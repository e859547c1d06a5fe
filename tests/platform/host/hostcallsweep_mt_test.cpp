// The shared failure sweep: one count over every stand-in and the foundation
// library, the Nth call refused or the Nth answer failed, calls of several
// threads counted once each.
#include "hostfakes.h"
#include "support/hostfixture.h"

#include "host/alarmsource/alarmsource.h"
#include "host/hostsupport.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/runtimesource/runtimesource.h"

#include "framework/kycompptr.h"
#include <pi/alarmsource.h>
#include <pi/objectframework.h>
#include <pi/runtime.h>
#include <veld/veldfoundation.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{
using HostSupport::CHostCallSweep;
using HostTest::kWait;

// Exercises a sweep that numbers the calls made into the plug-ins and the foundation library and
// makes one chosen call or answer fail. A test starts the sweep with a number, runs some calls and
// stops it to get a record of what was counted and what was failed. Starting with 0 only counts.
// Objects a test needs but doesn't want counted are made before the start, and threads are joined
// before the stop.
class HostCallSweepTest : public KyTest::FreshHostTest
{
};

// A short road over two plug-ins and the foundation library; it stops at the
// first failure and answers it.
KYRESULT RunRoad()
{
    CKyCompPtr<IKyUnknown> unknown;
    KYRESULT rc = CreateMainPluginByKey(PI::CN_RuntimeSource, unknown.PutOut());
    if (rc < 0)
        return rc;
    CKyCompPtr<PI::IRuntimeSource> runtime;
    if ((rc = unknown.QueryInterface(PI::IID_IRuntimeSource, runtime)) < 0)
        return rc;
    // The second call is made only if the first succeeded, so a refused activation ends the road
    // without a further counted call.
    if ((rc = runtime->Activate()) < 0 || (rc = runtime->Initialize(nullptr)) < 0)
        return rc;
    uint32_t systemId = 0;
    if ((rc = runtime->GetLocalSystemId(&systemId)) < 0)
        return rc;
    if ((rc = CreateMainPluginByKey(PI::CN_AlarmSource, unknown.PutOut())) < 0)
        return rc;
    CKyCompPtr<PI::IAlarmSource> alarms;
    if ((rc = unknown.QueryInterface(PI::IID_IAlarmSource, alarms)) < 0)
        return rc;
    return alarms->Activate();
}

TEST_F(HostCallSweepTest, CountsEveryKindAndRefusesEachCallInTurn)
{
    // The undisturbed run supplies the list of names that the refusals are compared with later.
    CHostCallSweep::Start(0);
    ASSERT_EQ(0, RunRoad());
    const CHostCallSweep::CRun undisturbed = CHostCallSweep::Stop();
    // Interface queries are part of the road but are not counted, so they have no entry here.
    const std::vector<std::string> expected = {
        "VELDFoundation::CreateMainPluginByKey(PIRuntimeSource)",
        "PIRuntimeSource::Activate",
        "PIRuntimeSource::Initialize",
        "PIRuntimeSource::GetLocalSystemId",
        "VELDFoundation::CreateMainPluginByKey(PIAlarmSource)",
        "PIAlarmSource::Activate",
    };
    EXPECT_EQ(expected, undisturbed.CallNames);
    EXPECT_EQ(expected.size(), undisturbed.Calls);
    EXPECT_FALSE(undisturbed.Injected);

    uint32_t covered = 0;
    // Has no upper bound: it ends at the first number beyond the last call. The road makes 6
    // counted calls, so rounds 1 to 6 each refuse one and round 7 runs through undisturbed.
    for (uint32_t n = 1;; ++n)
    {
        SCOPED_TRACE(n);
        CHostCallSweep::Start(n, CHostCallSweep::EFailure::Refuse, KY_R_ACCESS_DENIED);
        const KYRESULT rc = RunRoad();
        const CHostCallSweep::CRun run = CHostCallSweep::Stop();
        if (!run.Injected)
        {
            EXPECT_EQ(0, rc);
            break;
        }
        ++covered;
        EXPECT_EQ(KY_R_ACCESS_DENIED, rc);
        EXPECT_EQ(n, run.Calls) << "the road goes on after the refusal";
        // Calls are numbered from 1 and the list from 0, so refusing call 3 must name entry 2, the
        // initialization of the runtime source.
        EXPECT_EQ(expected[n - 1], run.FailedCall);
        EXPECT_EQ(n, run.FailedCallIndex);
    }
    // Guards against a loop that ends too early, which would leave some calls untested without any
    // other check failing.
    EXPECT_EQ(expected.size(), covered);

    // Nothing counts once the sweep has stopped.
    ASSERT_EQ(0, RunRoad());
    EXPECT_EQ(0u, CHostCallSweep::CallsSeen());
}

TEST_F(HostCallSweepTest, FailsTheNthAnswerAndCountsOnlyCallsThatOweOne)
{
    CKyCompPtr<IKyUnknown> unknown;
    ASSERT_EQ(0, CreateMainPluginByKey(PI::CN_AlarmSource, unknown.PutOut()));
    CKyCompPtr<PI::IAlarmSource> alarms;
    ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IAlarmSource, alarms));
    HostTest::CFakeAlarmReply first, second;
    // Makes and destroys a name for each raise, so the alarm source can't depend on it afterwards.
    // The id and the attributes may be null.
    auto raise = [&](HostTest::CFakeAlarmReply& reply)
    {
        KYSREF name = nullptr;
        EXPECT_EQ(0, KyStringToSREF(L"Alarms.Sweep:Sweep", &name));
        const KYRESULT rc = alarms->Raise(name, nullptr, nullptr, &reply);
        KyDestroySREF(name);
        return rc;
    };

    // The number counts answers here, not calls. The activation is call 1 without an answer, the
    // first raise is call 2 with answer 1, and the second raise is call 3 with answer 2, so the
    // failed call has index 3.
    CHostCallSweep::Start(2, CHostCallSweep::EFailure::Answer, KY_R_NOT_EXISTING);
    ASSERT_EQ(0, alarms->Activate()); // owes no answer
    ASSERT_EQ(0, raise(first));
    ASSERT_EQ(0, raise(second));
    // The sweep stops before the answers are awaited, so the failure must already be tied to the
    // second raise and not depend on when it is delivered.
    const CHostCallSweep::CRun run = CHostCallSweep::Stop();
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    // The alarm source lets go of the replies after answering, on its own thread.
    ASSERT_TRUE(HostRuntime::CAlarmSource::Control().Replies().WaitIdle(kWait));
    EXPECT_EQ(0, first.Result());
    EXPECT_EQ(KY_R_NOT_EXISTING, second.Result());
    EXPECT_TRUE(run.Injected);
    EXPECT_EQ(3u, run.Calls);
    EXPECT_EQ(2u, run.Answers);
    EXPECT_EQ("PIAlarmSource::Raise", run.FailedCall);
    EXPECT_EQ(3u, run.FailedCallIndex);
}

TEST_F(HostCallSweepTest, AFailedBeginAnswerDeliversNoTransaction)
{
    using namespace HostRuntime::ObjectFrameworkTesting;
    CKyCompPtr<PI::ITransactionManager> manager;
    ASSERT_EQ(0, OpenTransactionManager(L"StorageManager_Reporting_Sqlite", manager.PutOut()));

    struct CReply : KyTest::TCountingFake<PI::ITransactionReply>, HostTest::CCallCounter
    {
        CReply() : TCountingFake({PI::IID_ITransactionReply}) {}
        KYRESULT OnBegin(KYRESULT result, PI::ITransaction* transaction) override
        {
            {
                // The reply is called on the framework's thread, so both fields are written under
                // the lock.
                std::lock_guard lock(m_Mutex);
                Result = result;
                Delivered = transaction != nullptr;
            }
            // Counted after the fields are stored, so a test that has waited for the count finds
            // the outcome complete.
            Count();
            return 0;
        }
        KYRESULT OnCommit(KYRESULT, IKyUnknown*) override { return 0; }
        KYRESULT OnRollback(KYRESULT, IKyUnknown*) override { return 0; }
        // Starts at a value that is neither success nor the expected failure, so an outcome that
        // was never stored can't pass.
        KYRESULT Result = 1;
        bool Delivered = false;
    } reply;

    // No code is given, so the failure is the default one, which the check on the result expects.
    // The call itself still returns 0.
    CHostCallSweep::Start(1, CHostCallSweep::EFailure::Answer);
    ASSERT_EQ(0, manager->BeginTransaction(&reply));
    const CHostCallSweep::CRun run = CHostCallSweep::Stop();
    ASSERT_TRUE(reply.WaitFor(1));
    // The framework lets go of the reply after answering, on its own thread.
    ASSERT_TRUE(HostRuntime::ObjectFrameworkTesting::Control().Replies().WaitIdle(kWait));
    EXPECT_EQ(0u, reply.References());
    EXPECT_EQ(KY_R_FAIL, reply.Result);
    EXPECT_FALSE(reply.Delivered);
    EXPECT_EQ("PIObjectFramework::BeginTransaction", run.FailedCall);
}

TEST_F(HostCallSweepTest, RefusesTheFoundationLibrarysCalls)
{
    const std::wstring folder = (Host().Root() / "swept").wstring();
    // Given only a number, the sweep refuses the call itself, and the folder must not be created.
    CHostCallSweep::Start(1);
    EXPECT_EQ(KY_R_FAIL, CreateDirectoryRecursive(folder.c_str()));
    EXPECT_FALSE(std::filesystem::exists(Host().Root() / "swept"));
    EXPECT_EQ("VELDFoundation::CreateDirectoryRecursive", CHostCallSweep::Stop().FailedCall);

    CHostCallSweep::Start(1);
    // This call returns a handle and no result code, so its refusal shows as a null handle.
    EXPECT_EQ(nullptr, VELDCreateEvent(0, 0, nullptr));
    CHostCallSweep::Stop();

    // Created before the sweep starts, so it is not counted. The event starts out set, and the
    // first successful wait takes the signal away.
    VELDEVENT event = VELDCreateEvent(0, 1, nullptr);
    ASSERT_NE(nullptr, event);
    CHostCallSweep::Start(2);
    EXPECT_EQ(0, VELDWaitForSingleEvent(event, 0));
    EXPECT_EQ(KY_R_FAIL, VELDSetEvent(event));
    // The third call is past the refused one and runs normally. It fails because the event is
    // unset and the wait does not block.
    EXPECT_EQ(KY_R_FAIL, VELDWaitForSingleEvent(event, 0)) << "the refused set left the event unset";
    CHostCallSweep::Stop();
    VELDDestroyEvent(event);
}

TEST_F(HostCallSweepTest, ARuleOfTheKindAndTheSweepCountTheSameCall)
{
    // Both the rule and the sweep aim at the same call, the activation, which is the second one on
    // the road. The rule's code comes back and the sweep reports no injection, but the call still
    // counts.
    HostRuntime::CRuntimeSource::Control().Failures().FailCall("Activate", KY_R_NOT_SUPPORTED);
    CHostCallSweep::Start(2);
    EXPECT_EQ(KY_R_NOT_SUPPORTED, RunRoad());
    EXPECT_FALSE(CHostCallSweep::Injected());
    EXPECT_EQ(2u, CHostCallSweep::Stop().Calls);
}

TEST_F(HostCallSweepTest, CallsOfSeveralThreadsCountOnceEach)
{
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 200;
    // No thread makes more than 200 calls, so call 437 can be reached only by a count that all
    // threads share. It lies well within the total of 800.
    constexpr uint32_t kFailAt = 437;
    // One source for each thread, made before the sweep starts so that creation and queries stay
    // out of the count.
    std::vector<CKyCompPtr<PI::IRuntimeSource>> sources(kThreads);
    for (auto& source : sources)
    {
        CKyCompPtr<IKyUnknown> unknown;
        ASSERT_EQ(0, CreateMainPluginByKey(PI::CN_RuntimeSource, unknown.PutOut()));
        ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IRuntimeSource, source));
    }

    std::atomic<int> refused{0};
    CHostCallSweep::Start(kFailAt);
    std::vector<std::thread> threads;
    // The loop variable is captured by value because it changes while earlier threads are running.
    // The rest is captured by reference and outlives the threads, which are joined below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kCallsPerThread; ++i)
                {
                    uint32_t id = 0;
                    if (sources[t]->GetLocalSystemId(&id) < 0)
                        refused.fetch_add(1);
                }
            });
    // Joined before the sweep stops, so that every call is counted and the number of refusals is
    // final.
    for (std::thread& thread : threads)
        thread.join();
    const CHostCallSweep::CRun run = CHostCallSweep::Stop();
    EXPECT_EQ(uint32_t{kThreads * kCallsPerThread}, run.Calls);
    // More than one refusal would mean that two threads were given the same number.
    EXPECT_EQ(1, refused.load());
    EXPECT_TRUE(run.Injected);
}
} // namespace
