// Failure sweep of the report road: a recurrent trigger fires on the
// scheduler stand-in's simulated clock, the scheduler walks the trigger's
// tasks (the first one disabled, the second enabled) and queues the enabled
// one on the creator pool, whose creator cannot be started here and raises
// its alarm through an alarm source of its own; then the host starts the same
// task by id, which takes the same way. Every host call of both is refused in
// turn and every answer failed in turn.
#include "reliabilityhost.h"
#include "sweep.h"

#include "support/transactiondata.h"

#include "host/alarmsource/alarmlog.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/recurrence.h"
#include "host/scheduler/schedulertesting.h"
#include "objectmodel/objectmodel.h"
#include <kycore/kycore_testing.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KyReliability
{
namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using Access = KESH::CKESHServiceTestAccess;
using HostRuntime::CAlarmLog;
using HostRuntime::CSchedulerHost;
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;
namespace Recurrent = ReportRecurrentTrigger::Attributes;

constexpr const wchar_t* kCannotStart =
    L"ReportingSystemAlarms.ReportCreatorCannotBeStarted:ReportCreatorCannotBeStarted";

CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0xF12E0000u + n, 0x19, 0x19, {1, 2, 3, 4, 5, 6, 7, 8}});
}
const CKyUUID kTrigger = Id(1);
const CKyUUID kDisabledTask = Id(2);
const CKyUUID kTask = Id(3);

uint64_t Ticks(uint32_t day, uint32_t hour)
{
    return HostRuntime::TicksFromCivil({2024, 3, day, hour, 0, 0});
}

KYRESULT CommitTriggerAndTasks(KESH::IKESHService* service)
{
    CBatch batch;
    batch.Add(Id(100))
        .Create(Id(101), kTrigger, 0x1B0003)
        .Set(Id(102), kTrigger, 2, CKyVariant(L"Every day"))
        .Set(Id(103), kTrigger, Recurrent::Type::Id, CKyVariant::FromUInt32(1))
        .Set(Id(104), kTrigger, Recurrent::Start::Id,
             CKyVariant::FromDateTime(static_cast<int64_t>(Ticks(1, 6))))
        .Set(Id(105), kTrigger, Recurrent::Periodicity::Id, CKyVariant::FromUInt32(1))
        .Set(Id(106), kTrigger, Recurrent::RangeEndMode::Id, CKyVariant::FromUInt32(0))
        .Create(Id(111), kDisabledTask, 0x1B0010)
        .Set(Id(112), kDisabledTask, 2, CKyVariant(L"Off"))
        .Set(Id(113), kDisabledTask, 68, CKyVariant::FromBool(false))
        .Set(Id(114), kDisabledTask, 72, CKyVariant(kTrigger.ToString()))
        .Create(Id(121), kTask, 0x1B0010)
        .Set(Id(122), kTask, 2, CKyVariant(L"Daily"))
        .Set(Id(123), kTask, 68, CKyVariant::FromBool(true))
        .Set(Id(124), kTask, 72, CKyVariant(kTrigger.ToString()));
    CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
    return service->Commit(batch.Build(), reply);
}

// The host calls of the undisturbed run, with the places that split it.
struct CFiringCalls
{
    std::vector<std::string> Names;
    uint32_t FiringEnd = 0; // the last call of the firing and its creator run
    uint32_t Find(const std::string& name, uint32_t after) const
    {
        for (uint32_t i = after; i < Names.size(); ++i)
            if (Names[i] == name)
                return i + 1;
        ADD_FAILURE() << name << " is no call of the road any more";
        return 0;
    }
};

TEST(FiringSweep, EveryHostFailureEndsTheWalkOrTheCreatorRunAndNothingHangs)
{
    CFiringCalls calls;
    const CSweepTotals totals =
        Sweep("trigger firing and task start",
              [&](const CSweepPoint& point) -> CRun
              {
                  KyLiveHandleCheck handles;
                  CRun run;
                  {
                      CServiceHost host({.RealScheduler = true});
                      auto& clock = CSchedulerHost::UseSimulatedClock(Ticks(1, 12));
                      // An executable whose folder holds no creator: every creator
                      // run takes the cannot-start road, and its alarm.
                      const std::wstring executable = (host.Host().Root() / "bin" / "runtime").wstring();
                      VeldTesting::SetExecutableFilePath(executable.c_str());
                      EXPECT_EQ(KY_R_OK, host.Create());
                      EXPECT_TRUE(host.Start());
                      EXPECT_EQ(KY_R_OK, CommitTriggerAndTasks(host.Face()));
                      EXPECT_TRUE(host.WaitQuiet());
                      if (::testing::Test::HasFailure())
                          return run;

                      uint32_t firingEnd = 0;
                      KYRESULT started = 1;
                      bool quiet = true;
                      run = Armed(point,
                                  [&]
                                  {
                                      clock.Advance(static_cast<int64_t>(HostRuntime::TicksPerDay));
                                      quiet = host.WaitQuiet();
                                      firingEnd = CHostCallSweep::CallsSeen();
                                      started = host.Face()->StartTaskById(kTask);
                                      quiet = host.WaitQuiet() && quiet;
                                  });
                      SCOPED_TRACE("failed: " + run.FailedCall);
                      EXPECT_TRUE(quiet) << "a firing or a creator run did not end";
                      EXPECT_EQ(1u, CSchedulerHost::Firings().Count("OnTrigger"));
                      if (point.Undisturbed())
                      {
                          calls.Names = run.CallNames;
                          calls.FiringEnd = firingEnd;
                      }

                      // The firing queues the task up to its QueueTask; its creator
                      // raises the alarm unless a step up to the Raise failed. The
                      // task start by id does the same after the firing's calls.
                      size_t alarms = 2;
                      bool startFails = false;
                      if (run.Injected)
                      {
                          const uint32_t at = run.FailedCallIndex;
                          const bool answer = point.How == CHostCallSweep::EFailure::Answer;
                          const uint32_t firingQueued = calls.Find("PIThreadPool::QueueTask", 0);
                          const uint32_t firingRaise = calls.Find("PIAlarmSource::Raise", firingQueued);
                          const uint32_t startQueued = calls.Find("PIThreadPool::QueueTask", calls.FiringEnd);
                          const uint32_t startRaise = calls.Find("PIAlarmSource::Raise", startQueued);
                          // A failed answer of a raise leaves the alarm raised.
                          if (!answer && (at <= firingRaise || (at > calls.FiringEnd && at <= startRaise)))
                              alarms = 1;
                          startFails = !answer && at > calls.FiringEnd && at <= startQueued;
                      }
                      EXPECT_EQ(alarms, CAlarmLog::Get().Count(kCannotStart));
                      EXPECT_EQ(startFails, started < 0) << started;
                      if (::testing::Test::HasFailure())
                          std::printf("%s\n", host.Trace().Dump().c_str());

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
