// Failure sweep of the service's start-up, from the first Activate to the end
// of the start-up thread, with the module's own scheduler and a service
// adapter: every host call refused in turn and every answer failed in turn.
// Whatever fails, the start-up ends (no wait is left hanging), the service is
// ready exactly when the step that failed comes after the ready step, and the
// alarms are the ones the failing step names: none for the alarm source
// itself (a source that did not start is not kept) and for the steps between the framework's answer and the
// project folders, InitializationFailed twice for the runtime and file transfer sources, DatabaseFailure and
// InitializationFailed for the object framework, InitializationFailed once for the project folders and the
// scheduler, none for the default storage location and the adapter's pool.
#include "reliabilityhost.h"
#include "sweep.h"

#include "host/alarmsource/alarmlog.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/schedulertesting.h"
#include "host/serviceadapter/serviceadapter.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace KyReliability
{
namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using Access = KESH::CKESHServiceTestAccess;
using HostRuntime::CAlarmLog;

constexpr const wchar_t* kInitializationFailed =
    L"ReportingSystemAlarms.InitializationFailed:InitializationFailed";
constexpr const wchar_t* kDatabaseFailure = L"ReportingSystemAlarms.DatabaseFailure:DatabaseFailure";

// What a start-up must leave behind.
struct COutcome
{
    bool Ready = true;
    size_t InitializationFailed = 0;
    size_t DatabaseFailure = 0;
    bool StorageLocation = true; // the default storage location was created
    bool Pool = true;            // the adapter's pool was asked to start
    bool StartupRuns = true;     // the framework was asked to initialise
};

// The steps of the start-up, each found by its first call in the undisturbed
// run; a failure inside a step has that step's outcome.
class CStartupSteps
{
public:
    explicit CStartupSteps(const std::vector<std::string>& calls) : m_Calls(calls) {}

    // The outcome of a run whose call at FailedCallIndex was refused, or
    // (answer) whose answer failed.
    COutcome For(const CRun& run, bool answer) const
    {
        const uint32_t at = run.FailedCallIndex;
        COutcome outcome;
        if (run.FailedCall == "VELDFoundation::OSGetExecutableFilePath")
            return outcome; // the scheduler starts without an execution path
        if (at < First("VELDFoundation::CreateMainPluginByKey(PIRuntimeSource)"))
        {
            // The alarm source: one that did not start is not kept, so no
            // alarm can be raised.
            outcome = NotReady();
        }
        else if (at < First("VELDFoundation::CreateMainPluginByKey(PIObjectFramework)"))
        {
            outcome = NotReady();
            outcome.InitializationFailed = 2;
        }
        else if (at < First("PIObjectFramework::GetTransactionManager"))
        {
            outcome = NotReady();
            if (answer)
                return outcome; // the framework answered its failure: no alarm
            outcome.DatabaseFailure = 1;
            outcome.InitializationFailed = 1;
            outcome.StartupRuns = false;
        }
        else if (at < First("PIRuntimeSource::GetProjectPath"))
            outcome = NotReady();
        else if (at < First("PIRuntimeSource::GetProjectId"))
        {
            outcome = NotReady();
            outcome.InitializationFailed = 1;
        }
        else if (at <= First("PIObjectFramework::IObject::Subscribe"))
        {
            outcome.InitializationFailed = 1;
            outcome.StorageLocation = false;
            outcome.Pool = false;
        }
        else if (at < First("PIServiceAdapter::StartThreadPool"))
        {
            outcome.StorageLocation = false;
            outcome.Pool = false;
        }
        return outcome;
    }

    uint32_t First(const std::string& call) const
    {
        const auto it = std::find(m_Calls.begin(), m_Calls.end(), call);
        EXPECT_NE(it, m_Calls.end()) << call << " is no call of the start-up any more";
        return static_cast<uint32_t>(it - m_Calls.begin()) + 1;
    }

private:
    static COutcome NotReady()
    {
        COutcome outcome;
        outcome.Ready = false;
        outcome.StorageLocation = false;
        outcome.Pool = false;
        return outcome;
    }
    const std::vector<std::string>& m_Calls;
};

size_t StorageLocations()
{
    const std::string dump = Testing::Dump(StorageInstance);
    size_t count = 0;
    for (size_t at = dump.find("ReportFileSystemStorageLocation"); at != std::string::npos;
         at = dump.find("ReportFileSystemStorageLocation", at + 1))
        ++count;
    return count;
}

TEST(StartupSweep, EveryHostFailureEndsTheStartUpReadyOrNotWithTheAlarmsOfItsStep)
{
    std::vector<std::string> undisturbedCalls;
    bool answerMode = false;
    const CSweepTotals totals =
        Sweep("start-up",
              [&](const CSweepPoint& point) -> CRun
              {
                  KyLiveHandleCheck handles;
                  CRun run;
                  {
                      CServiceHost host({.RealScheduler = true});
                      HostRuntime::CSchedulerHost::UseSimulatedClock(
                          HostRuntime::TicksFromCivil({2024, 3, 1, 12, 0, 0}));
                      EXPECT_EQ(KY_R_OK, host.Create());
                      if (::testing::Test::HasFailure())
                          return run;
                      CKyCompPtr<PI::IServiceAdapter> adapter = host.Host().CreateServiceAdapter();
                      host.Face()->SetServiceAdapter(adapter);

                      answerMode = point.How == CHostCallSweep::EFailure::Answer;
                      // Where the framework is never asked, no start-up run will
                      // end: the refused point says so before the run.
                      const CStartupSteps steps(undisturbedCalls);
                      const bool startupRuns = point.Undisturbed() || answerMode ||
                                               point.FailAt > steps.First("PIObjectFramework::Initialize");
                      bool started = false;
                      run = Armed(point, [&] { started = host.Start(startupRuns); });
                      SCOPED_TRACE("failed: " + run.FailedCall);
                      EXPECT_TRUE(started) << "the start-up did not end";
                      if (point.Undisturbed())
                          undisturbedCalls = run.CallNames;

                      const COutcome expected = run.Injected ? steps.For(run, answerMode) : COutcome{};
                      EXPECT_EQ(expected.Ready, Access::Initialized(host.Service()));
                      EXPECT_EQ(expected.InitializationFailed, CAlarmLog::Get().Count(kInitializationFailed));
                      EXPECT_EQ(expected.DatabaseFailure, CAlarmLog::Get().Count(kDatabaseFailure));
                      EXPECT_EQ(expected.StorageLocation ? 1u : 0u, StorageLocations());
                      EXPECT_EQ(expected.Pool ? 1u : 0u,
                                HostRuntime::CServiceAdapter::Control().Calls().Count("StartThreadPool"));
                      if (::testing::Test::HasFailure())
                          std::printf("%s\n", host.Trace().Dump().c_str());

                      adapter = nullptr;
                      EXPECT_EQ(0u, host.Shutdown()) << "the service is still held";
                      EXPECT_EQ("", LiveHostInstances());
                      Testing::CloseStores();
                  }
                  EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
                  return run;
              });
    EXPECT_GT(totals.Calls, 0u);
}
} // namespace
} // namespace KyReliability
