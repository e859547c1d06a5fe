// What the report scheduler's suites share: a fresh host with the reporting
// object model in the object framework stand-in, an HmiRuntime object, the
// scheduler stand-in on a simulated clock, and a report creator program of
// the test's choosing beside a made-up runtime executable. The scheduler is
// driven directly, as the service drives it: Activate, then Initialize with
// the project argument, the HmiRuntime object and the ReportTrigger objects.
#pragma once

#include "platform/objectframework/offixture.h"
#include "service/keshservicelib/scheduler/keshschedulerimpl.h"

#include "host/scheduler/scheduler.h"
#include "host/scheduler/schedulertesting.h"
#include "host/threadpool/threadpool.h"
#include "host/typefactory/typeregistry.h"
#include "objectmodel/objectmodel.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"
#include "support/tracecapture.h"
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace SchedulerTest
{
using namespace std::chrono_literals;
using HostRuntime::CSchedulerHost;
using KESH::CKESHSchedulerImpl;
using OfTest::Id;
namespace Testing = HostRuntime::ObjectFrameworkTesting;
namespace Recurrent = ReportRecurrentTrigger::Attributes;
namespace Tag = ReportTagTrigger::Attributes;
namespace Task = ReportTask::Attributes;

inline constexpr std::chrono::milliseconds kWait = 10s;
inline constexpr const wchar_t* kProjectArgument = L"{5D1C3A27-8E44-4B19-9F02-6BA17C3ED548}";
inline constexpr const char* kProjectId = "5D1C3A27-8E44-4B19-9F02-6BA17C3ED548";
inline const CKyUUID kRuntime = Id(1);

inline uint64_t Ticks(int32_t year, uint32_t month, uint32_t day, uint32_t hour = 0, uint32_t minute = 0)
{
    return HostRuntime::TicksFromCivil({year, month, day, hour, minute, 0});
}
// The simulated clock starts here; the daily trigger below fires at 06:00.
inline const uint64_t kNow = Ticks(2024, 3, 1, 12);
inline const uint64_t kDailyStart = Ticks(2024, 3, 1, 6);

using CAttributes = std::vector<std::pair<uint32_t, CKyVariant>>;

inline CKyVariant U32(uint32_t value)
{
    return CKyVariant::FromUInt32(value);
}
inline CKyVariant DateTime(uint64_t ticks)
{
    return CKyVariant::FromDateTime(static_cast<int64_t>(ticks));
}

// A recurrent trigger that fires every day at 06:00, from the first of March.
inline CAttributes DailyTrigger(uint32_t periodicity = 1)
{
    return {{Recurrent::Type::Id, U32(1)},
            {Recurrent::Start::Id, DateTime(kDailyStart)},
            {Recurrent::Periodicity::Id, U32(periodicity)},
            {Recurrent::RangeEndMode::Id, U32(0)}};
}

// Report creator programs (index.js). Each appends one line per run to
// runs.log beside itself: TASK_ID PROJ_ID PROCESS_NAME.
inline constexpr const char* kRecordingCreator = R"(
const fs = require('fs');
const path = require('path');
fs.appendFileSync(path.join(__dirname, 'runs.log'),
  `${process.env.TASK_ID} ${process.env.PROJ_ID} ${process.env.PROCESS_NAME}\n`);
)";
// Runs until a file "release" appears beside it (or 20 s have passed).
inline constexpr const char* kBlockingCreator = R"(
const fs = require('fs');
const path = require('path');
fs.appendFileSync(path.join(__dirname, 'runs.log'),
  `${process.env.TASK_ID} ${process.env.PROJ_ID} ${process.env.PROCESS_NAME}\n`);
const guard = setTimeout(() => process.exit(0), 20000);
const poll = setInterval(() => {
  if (fs.existsSync(path.join(__dirname, 'release'))) { clearInterval(poll); clearTimeout(guard); }
}, 10);
)";
// Ignores SIGTERM and never ends by itself (within 20 s). Once SIGTERM is
// ignored it says so through the pipe "ready" beside it (CReadySignal).
inline constexpr const char* kHangingCreator = R"(
const fs = require('fs');
const path = require('path');
process.on('SIGTERM', () => {});
fs.appendFileSync(path.join(__dirname, 'runs.log'),
  `${process.env.TASK_ID} ${process.env.PROJ_ID} ${process.env.PROCESS_NAME}\n`);
fs.writeFileSync(path.join(__dirname, 'ready'), 'ready\n');
setTimeout(() => process.exit(0), 20000);
)";

// The read end of a named pipe "ready" in the creator's folder: a creator
// writes to it when it has reached a point the test waits for.
class CReadySignal
{
public:
    explicit CReadySignal(const std::filesystem::path& folder)
    {
        const std::string path = (folder / "ready").string();
        if (::mkfifo(path.c_str(), 0600) == 0)
            m_Fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(m_Fd, 0) << "no pipe " << path;
    }
    ~CReadySignal()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    CReadySignal(const CReadySignal&) = delete;
    CReadySignal& operator=(const CReadySignal&) = delete;

    // Until something was written, at most the time-out.
    bool Wait(std::chrono::milliseconds timeout)
    {
        pollfd entry{m_Fd, POLLIN, 0};
        char buffer[16];
        return m_Fd >= 0 && ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
               (entry.revents & POLLIN) != 0 && ::read(m_Fd, buffer, sizeof buffer) > 0;
    }

private:
    int m_Fd = -1;
};

// A REF value; the text is "%u.%u.%u.%u.%u.%u".
inline CKyVariant Ref(const wchar_t* text)
{
    return CKyVariant::FromREF(CKyREF::FromString(text));
}
// A KY_VT_VARIANT holding a copy of the value.
inline CKyVariant Nested(const CKyVariant& inner)
{
    KYVARIANT outer;
    KyVariantInit(&outer);
    auto* held = static_cast<KYVARIANT*>(std::malloc(sizeof(KYVARIANT)));
    KyVariantInit(held);
    KyVariantCopy(held, inner.Ptr());
    outer.vt = KY_VT_VARIANT;
    outer.pvarVal = held;
    CKyVariant value;
    value.Attach(outer);
    return value;
}
// The text of a REF handle ("<none>" for none), destroying the handle.
inline std::wstring TakeRef(KYREF ref)
{
    if (ref == nullptr)
        return L"<none>";
    CKyREF held;
    held = ref;
    KyDestroyREF(ref);
    return std::wstring(CKyString(CKyVariant::FromREF(std::move(held)).Get()).View());
}

// A listener that counts what it is told; registered for its scope.
class CCountingListener : public KyTest::TCountingFake<PI::ITriggerConfigurationChange>
{
public:
    CCountingListener() : TCountingFake({PI::IID_ITriggerConfigurationChange}) {}
    KYRESULT OnConfigurationChange(PI::ITrigger*) override
    {
        Told.fetch_add(1);
        return 0;
    }
    std::atomic<uint32_t> Told{0};
};

class CRegistration
{
public:
    CRegistration(PI::ITrigger* trigger, PI::ITriggerConfigurationChange* listener)
        : m_Trigger(trigger), m_Listener(listener)
    {
        EXPECT_EQ(0, m_Trigger->Register(m_Listener));
    }
    ~CRegistration() { m_Trigger->Unregister(m_Listener); }
    CRegistration(const CRegistration&) = delete;
    CRegistration& operator=(const CRegistration&) = delete;

private:
    CKyCompPtr<PI::ITrigger> m_Trigger;
    PI::ITriggerConfigurationChange* m_Listener;
};

struct CRun
{
    std::string TaskId;
    std::string ProjectId;
    std::string ProcessName;
};

// A listener on a trigger object that blocks inside OnConfigurationChange
// until released: the thread that changes the trigger (a notification under
// the scheduler's lock) stays there meanwhile.
class CBlockingListener : public KyTest::TCountingFake<PI::ITriggerConfigurationChange>
{
public:
    CBlockingListener() : TCountingFake({PI::IID_ITriggerConfigurationChange}) {}

    KYRESULT OnConfigurationChange(PI::ITrigger*) override
    {
        std::unique_lock lock(m_Mutex);
        ++m_Entered;
        m_Changed.notify_all();
        m_Changed.wait_for(lock, kWait, [&] { return m_Released; });
        return 0;
    }
    bool WaitEntered(size_t count = 1)
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, kWait, [&] { return m_Entered >= count; });
    }
    void ReleaseAll()
    {
        std::lock_guard lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    size_t m_Entered = 0;
    bool m_Released = false;
};

class SchedulerTestBase : public OfTest::ObjectFrameworkTest
{
protected:
    void DefineTypes() override
    {
        CKyCompPtr<IKyUnknown> initializer;
        ASSERT_EQ(0, CObjectTypeFactoryInitializerImpl::CreateComponent(
                         CLSID_ObjectTypeFactoryInitializerImpl, IID_IKyUnknown, nullptr,
                         initializer.PutOutVoid()));
        ASSERT_EQ(0, HostRuntime::TypeFactory::RunTypeInitializer(initializer));
    }

    void SetUp() override
    {
        m_Trace.emplace();
        m_Trace->SetLevel("KESH", "KESHService", 7);
        ObjectFrameworkTest::SetUp();
        m_Clock = &CSchedulerHost::UseSimulatedClock(kNow);
        m_CreatorFolder = Host().Root() / "bin" / "KESHCreator" / "JS";
        const std::wstring executable = (Host().Root() / "bin" / "runtime").wstring();
        VeldTesting::SetExecutableFilePath(executable.c_str());
        WriteCreator(kRecordingCreator);

        CKyCompPtr<PI::ITransaction> transaction = Begin();
        Create(transaction, L"HmiRuntime", kRuntime, nullptr);
        ASSERT_EQ(0, Commit(transaction));
    }

    void TearDown() override
    {
        if (m_Scheduler)
        {
            m_Scheduler->Deactivate();
            EXPECT_EQ(0u, m_Scheduler.Release()) << "the scheduler outlives its owner";
        }
        Testing::WaitForNotifications(OfTest::kInstance, kWait);
        WaitUntilTheFrameworkIsGone();
        ObjectFrameworkTest::TearDown();
        m_Trace.reset();
    }

    TraceCapture& Trace() { return *m_Trace; }

    // The framework's last reference may go on its own answering thread,
    // which nothing joins, and with it the reference it keeps to the
    // fixture's configuration: the configuration may only go once the
    // framework's destruction has been counted, which comes after that.
    static void WaitUntilTheFrameworkIsGone()
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (Testing::Control().Lifecycle().Live() != 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "the object framework outlives the test";
                return;
            }
            std::this_thread::yield();
        }
    }

    void WriteCreator(const char* script)
    {
        std::filesystem::create_directories(m_CreatorFolder);
        std::ofstream(m_CreatorFolder / "index.js") << script;
    }
    // Lets blocking creators end.
    void ReleaseCreators() { std::ofstream(m_CreatorFolder / "release") << "go"; }
    std::vector<CRun> Runs() const
    {
        std::vector<CRun> runs;
        std::ifstream in(m_CreatorFolder / "runs.log");
        std::string line;
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            CRun run;
            fields >> run.TaskId >> run.ProjectId >> run.ProcessName;
            runs.push_back(run);
        }
        return runs;
    }

    // ---- the model ----------------------------------------------------------

    void CreateObject(const wchar_t* typeName, const CKyUUID& id, const CAttributes& attributes)
    {
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        CKyCompPtr<PI::ITransactionObject> object =
            Create(transaction, typeName, id, Get(transaction, kRuntime));
        ASSERT_TRUE(object);
        for (const auto& [attributeId, value] : attributes)
            ASSERT_EQ(0, Set(object, attributeId, value)) << attributeId;
        ASSERT_EQ(0, Commit(transaction));
    }
    // A report task linked to the triggers.
    void CreateTask(const CKyUUID& id, const CKyVariant& name, const CKyVariant& enable,
                    const std::vector<CKyUUID>& triggers)
    {
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        CKyCompPtr<PI::ITransactionObject> task =
            Create(transaction, ReportTask::Name.c_str(), id, Get(transaction, kRuntime));
        ASSERT_TRUE(task);
        ASSERT_EQ(0, Set(task, Task::Name::Id, name));
        ASSERT_EQ(0, Set(task, Task::Enable::Id, enable));
        for (const CKyUUID& trigger : triggers)
            ASSERT_EQ(
                0, Link(transaction, task, ReportTask::Relations::Triggers::Id, Get(transaction, trigger)));
        ASSERT_EQ(0, Commit(transaction));
    }
    void ChangeObject(const CKyUUID& id, const CAttributes& attributes)
    {
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        CKyCompPtr<PI::ITransactionObject> object = Get(transaction, id);
        ASSERT_TRUE(object);
        for (const auto& [attributeId, value] : attributes)
            ASSERT_EQ(0, Set(object, attributeId, value)) << attributeId;
        ASSERT_EQ(0, Commit(transaction));
    }
    void DeleteObject(const CKyUUID& id)
    {
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        ASSERT_EQ(0, transaction->Delete(Get(transaction, id)));
        ASSERT_EQ(0, Commit(transaction));
    }
    // Every notification of the commits so far has reached the scheduler.
    void WaitForNotifications() { ASSERT_TRUE(Testing::WaitForNotifications(OfTest::kInstance, kWait)); }

    // The ReportTrigger objects, as the service's query hands them over.
    CKyCompPtr<PI::IObjectArray> Triggers()
    {
        CKyCompPtr<PI::IObjectModel> model;
        CKyCompPtr<PI::IObjectArray> triggers;
        EXPECT_EQ(0, m_Manager->GetModel(model.PutOut()));
        if (model->Get(ReportTrigger::Name.c_str(), triggers.PutOut()) < 0 || !triggers)
            triggers = new KyInternal::CKyArrayInterfaceImpl<PI::IObjectArray>();
        return triggers;
    }

    // ---- the scheduler ------------------------------------------------------

    // A new scheduler, activated and initialised as the service does it;
    // withTriggers false hands it an empty trigger list.
    KYRESULT StartScheduler(bool withTriggers = true)
    {
        m_Scheduler = new CKESHSchedulerImpl();
        m_Scheduler->SetCreatorGracePeriod(m_GracePeriod);
        EXPECT_EQ(0, m_Scheduler->Activate());
        CKyCompPtr<PI::IObjectArray> triggers =
            withTriggers ? Triggers() : new KyInternal::CKyArrayInterfaceImpl<PI::IObjectArray>();
        return m_Scheduler->Initialize(CKyString(kProjectArgument), Committed(kRuntime), triggers);
    }
    CKyCompPtr<HostRuntime::CScheduler> HostScheduler() const
    {
        auto live = HostRuntime::CScheduler::Instances().Live();
        return live.empty() ? nullptr : live.back();
    }
    CKyCompPtr<HostRuntime::CThreadPool> Pool() const
    {
        auto live = HostRuntime::CThreadPool::Instances().Live();
        return live.empty() ? nullptr : live.back();
    }
    // Every firing the clock or a tag write caused has been delivered, and
    // every creator it started has ended.
    void WaitForCreators()
    {
        ASSERT_TRUE(CSchedulerHost::WaitIdle(kWait));
        if (CKyCompPtr<HostRuntime::CThreadPool> pool = Pool())
        {
            ASSERT_TRUE(pool->WaitIdle(kWait));
        }
    }
    CKyCompPtr<KESH::CKESHRecurrentTriggerImpl> RecurrentTrigger(const CKyUUID& id)
    {
        return m_Scheduler->RecurrentTriggerOf(Committed(id));
    }
    CKyCompPtr<KESH::CKESHTagTriggerImpl> TagTrigger(const CKyUUID& id)
    {
        return m_Scheduler->TagTriggerOf(Committed(id));
    }
    static size_t HostCalls(std::string_view call)
    {
        return HostRuntime::CScheduler::Control().Calls().Count(call);
    }
    // The call texts of the "Call %1 returned Error. %2" lines, in order.
    std::vector<std::string> FailedCalls() const
    {
        std::vector<std::string> calls;
        for (const auto& line : m_Trace->FindAll("Call %1 returned Error. %2"))
            calls.push_back(line.Params.empty() ? std::string() : line.Params[0].Text);
        return calls;
    }
    // The condition texts of the precondition lines, in order.
    std::vector<std::string> Preconditions() const
    {
        std::vector<std::string> conditions;
        for (const char* format : {"Precondition unsatisfied. Function: %1, Condition: %2. Will return %3",
                                   "Precondition unsatisfied. Function: %1, Condition: %2. Will return "
                                   "KY_R_INVALID_ARGUMENTS"})
            for (const auto& line : m_Trace->FindAll(format))
                conditions.push_back(line.Params.size() > 1 ? line.Params[1].Text : std::string());
        return conditions;
    }

    CKyCompPtr<CKESHSchedulerImpl> m_Scheduler;
    HostRuntime::CSimulatedSchedulerClock* m_Clock = nullptr;
    std::filesystem::path m_CreatorFolder;
    std::chrono::milliseconds m_GracePeriod = 2s;

private:
    std::optional<TraceCapture> m_Trace;
};
} // namespace SchedulerTest
