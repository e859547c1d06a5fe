// The main road on the stand-ins, with the module's own scheduler: a commit
// makes a recurrent trigger and a task linked to it, the scheduler stand-in's
// simulated clock fires the trigger, and the report creator runs with that
// task's id; the host starts the task by id and by name; a restart hands the
// new scheduler the triggers of the model.
#include "support/servicefixture.h"
#include "support/transactiondata.h"

#include "host/scheduler/recurrence.h"
#include "host/scheduler/schedulertesting.h"
#include "host/threadpool/threadpool.h"
#include "kycore/kyresult.h"
#include "objectmodel/objectmodel.h"
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using HostRuntime::CSchedulerHost;
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;
namespace Recurrent = ReportRecurrentTrigger::Attributes;
namespace Task = ReportTask::Attributes;

constexpr uint32_t kRecurrentTriggerType = 0x1B0003;
constexpr uint32_t kReportTaskType = 0x1B0010;

CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0xE2E00000u + n, 0x15, 0x15, {1, 2, 3, 4, 5, 6, 7, 8}});
}

uint64_t Ticks(int32_t year, uint32_t month, uint32_t day, uint32_t hour)
{
    return HostRuntime::TicksFromCivil({year, month, day, hour, 0, 0});
}

// Appends one line per run beside itself: TASK_ID PROJ_ID.
constexpr const char* kRecordingCreator = R"(
const fs = require('fs');
const path = require('path');
fs.appendFileSync(path.join(__dirname, 'runs.log'), `${process.env.TASK_ID} ${process.env.PROJ_ID}\n`);
)";

class EndToEndTest : public KyTest::ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        m_Clock = &CSchedulerHost::UseSimulatedClock(Ticks(2024, 3, 1, 12));
        m_CreatorFolder = Host().Root() / "bin" / "KESHCreator" / "JS";
        std::filesystem::create_directories(m_CreatorFolder);
        std::ofstream(m_CreatorFolder / "index.js") << kRecordingCreator;
        const std::wstring executable = (Host().Root() / "bin" / "runtime").wstring();
        VeldTesting::SetExecutableFilePath(executable.c_str());
        Access::SetSchedulerFactory(Service(), &KESH::CreateKESHScheduler);
        ASSERT_TRUE(StartService());
        ASSERT_TRUE(Access::Initialized(Service()));
    }

    void TearDown() override
    {
        // The last deactivation stops the scheduler, its host scheduler and
        // its creator pool (waiting for running creators).
        if (Service().GetActivationCount() > 0)
        {
            EXPECT_EQ(KY_R_OK, Face()->Deactivate());
        }
        CSchedulerHost::Reset();
        ServiceTest::TearDown();
    }

    // A daily trigger at 06:00 and an enabled task "Daily" linked to it, in
    // one commit.
    void CommitTriggerAndTask()
    {
        CBatch batch;
        batch.Add(Id(1))
            .Create(Id(11), Id(100), kRecurrentTriggerType)
            .Set(Id(12), Id(100), ReportRecurrentTrigger::Attributes::Name::Id, CKyVariant(L"Every day"))
            .Set(Id(13), Id(100), Recurrent::Type::Id, CKyVariant::FromUInt32(1))
            .Set(Id(14), Id(100), Recurrent::Start::Id,
                 CKyVariant::FromDateTime(static_cast<int64_t>(Ticks(2024, 3, 1, 6))))
            .Set(Id(15), Id(100), Recurrent::Periodicity::Id, CKyVariant::FromUInt32(1))
            .Set(Id(16), Id(100), Recurrent::RangeEndMode::Id, CKyVariant::FromUInt32(0))
            .Create(Id(21), Id(200), kReportTaskType)
            .Set(Id(22), Id(200), Task::Name::Id, CKyVariant(L"Daily"))
            .Set(Id(23), Id(200), Task::Enable::Id, CKyVariant::FromBool(true))
            .Set(Id(24), Id(200), ReportTask::Relations::Triggers::UuidId, CKyVariant(Id(100).ToString()));
        CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
        ASSERT_EQ(KY_R_OK, Face()->Commit(batch.Build(), reply)) << Trace().Dump();
        ASSERT_EQ(1u, reply->Calls);
        // The scheduler has heard of the new trigger and bound it.
        ASSERT_TRUE(Testing::WaitForNotifications(KyTest::ServiceStorageInstance, KyTest::ServiceWait));
        ASSERT_TRUE(CSchedulerHost::WaitIdle(KyTest::ServiceWait));
    }

    // Every firing delivered and every creator run ended.
    void WaitForCreators()
    {
        ASSERT_TRUE(CSchedulerHost::WaitIdle(KyTest::ServiceWait));
        for (const auto& pool : HostRuntime::CThreadPool::Instances().Live())
        {
            ASSERT_TRUE(pool->WaitIdle(KyTest::ServiceWait));
        }
    }

    // The TASK_ID of each creator run, in order.
    std::vector<std::string> RunTaskIds() const
    {
        std::vector<std::string> ids;
        std::ifstream in(m_CreatorFolder / "runs.log");
        std::string line;
        while (std::getline(in, line))
            ids.push_back(line.substr(0, line.find(' ')));
        return ids;
    }

    HostRuntime::CSimulatedSchedulerClock* m_Clock = nullptr;
    std::filesystem::path m_CreatorFolder;
};

TEST_F(EndToEndTest, ACommittedTriggerFiresItsTaskOnTheClock)
{
    CommitTriggerAndTask();
    EXPECT_TRUE(RunTaskIds().empty());

    m_Clock->Advance(static_cast<int64_t>(HostRuntime::TicksPerDay));
    WaitForCreators();
    const std::vector<std::string> runs = RunTaskIds();
    ASSERT_EQ(1u, runs.size()) << Trace().Dump();
    EXPECT_EQ(Id(200).ToString().ToUtf8(), runs[0]);
}

TEST_F(EndToEndTest, TheHostStartsTheTaskByIdAndByName)
{
    CommitTriggerAndTask();
    EXPECT_EQ(KY_R_OK, Face()->StartTaskById(Id(200)));
    EXPECT_EQ(KY_R_OK, Face()->StartTaskByName(CKyString(L"Daily").GetHandle()));
    WaitForCreators();
    const std::string task = Id(200).ToString().ToUtf8();
    EXPECT_EQ((std::vector<std::string>{task, task}), RunTaskIds());
}

// After a restart the new scheduler binds the trigger from the model.
TEST_F(EndToEndTest, ARestartedServiceFiresTheTriggersOfTheModel)
{
    CommitTriggerAndTask();
    ASSERT_EQ(KY_R_OK, Face()->Deactivate());
    ASSERT_TRUE(StartService());

    m_Clock->Advance(static_cast<int64_t>(HostRuntime::TicksPerDay));
    WaitForCreators();
    const std::vector<std::string> runs = RunTaskIds();
    ASSERT_EQ(1u, runs.size()) << Trace().Dump();
    EXPECT_EQ(Id(200).ToString().ToUtf8(), runs[0]);
}
} // namespace
