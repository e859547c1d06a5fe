// The service on a database file across a restart: the start-up finds the
// HmiRuntime object and the default storage location that the first run made
// and creates neither again, and what the first run committed is there with
// its values and links. Once with the stores closed in this process (as the
// end of a process closes them), once with the first run in a child process.
#include "support/servicefixture.h"
#include "support/transactiondata.h"

#include "kycore/kyresult.h"
#include "objectmodel/objectmodel.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;
namespace Testing = HostRuntime::ObjectFrameworkTesting;
namespace fs = std::filesystem;

constexpr uint32_t kRecurrentTriggerType = 0x1B0003;
constexpr uint32_t kReportTaskType = 0x1B0010;
constexpr uint32_t kReportListType = 0x1B0014;
constexpr uint32_t kReportType = 0x1B0012;

// Distinct ids by number: transactions, items and objects.
CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0x5E570000u + n, 0x18, 0x18, {1, 2, 3, 4, 5, 6, 7, 8}});
}

const CKyUUID kTrigger = Id(101);
const CKyUUID kTask = Id(102);
const CKyUUID kList = Id(103);
const CKyUUID kReport = Id(104);
const CKyUUID kDeletedTask = Id(105);

const std::string kFound =
    "KESH::CKESHService::CreateOrGetHmiRuntimeObject: HmiRuntime object found in database";
const std::string kCreating =
    "KESH::CKESHService::CreateOrGetHmiRuntimeObject: Creating HmiRuntime object...";

// What a run of the service on the file started with.
struct CRunIds
{
    KYUUID Runtime{};
    KYUUID Location{};
};

class ServiceRestartTest : public KyTest::ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        m_File = Host().UseDatabaseFile();
    }

    // The start-up's own lines are written only at level 6 with these flags.
    void TraceTheStartUp()
    {
        Trace().SetLevel("KESH", "KESHService", 6);
        Trace().SetFlag("KESH", "KESHService", "INFO");
        Trace().SetFlag("KESH", "KESHService", "INITIALIZE");
    }

    KYRESULT Commit(const CBatch& batch)
    {
        CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
        const KYRESULT rc = Face()->Commit(batch.Build(), reply);
        std::lock_guard lock(reply->m_Mutex);
        return rc < 0 ? rc : reply->Calls == 1 ? reply->Result : KY_R_FAIL;
    }

    // The configuration a host hands over in two commits: a trigger, a task
    // that links it, the default storage location and a report list, a
    // report below the list; then the task renamed and a second task deleted.
    KYRESULT CommitConfiguration(const CKyUUID& location)
    {
        CBatch first;
        first.Add(Id(1))
            .Create(Id(11), kTrigger, kRecurrentTriggerType)
            .Set(Id(12), kTrigger, ReportRecurrentTrigger::Attributes::Name::Id, CKyVariant(L"Every minute"))
            .Create(Id(13), kList, kReportListType)
            .Create(Id(14), kReport, kReportType, kList)
            .Set(Id(15), kReport, Report::Attributes::TaskName::Id, CKyVariant(L"Daily"))
            .Create(Id(16), kTask, kReportTaskType)
            .Set(Id(17), kTask, ReportTask::Attributes::Name::Id, CKyVariant(L"Daily"))
            .Set(Id(18), kTask, ReportTask::Attributes::Enable::Id, CKyVariant::FromBool(true))
            .Set(Id(19), kTask, ReportTask::Attributes::FileType::Id, CKyVariant::FromUInt32(2))
            .Set(Id(20), kTask, ReportTask::Relations::Triggers::UuidId,
                 CKyVariant(CKyString(kTrigger.ToString())))
            .Set(Id(21), kTask, ReportTask::Relations::StorageLocations::UuidId,
                 CKyVariant(CKyString(location.ToString())))
            .Set(Id(22), kTask, ReportTask::Relations::ReportList::UuidId,
                 CKyVariant(CKyString(kList.ToString())))
            .Create(Id(23), kDeletedTask, kReportTaskType)
            .Set(Id(24), kDeletedTask, ReportTask::Attributes::Name::Id, CKyVariant(L"Weekly"));
        if (const KYRESULT rc = Commit(first); rc < 0)
            return rc;
        CBatch second;
        second.Add(Id(2))
            .Set(Id(31), kTask, ReportTask::Attributes::Name::Id, CKyVariant(L"Daily at six"))
            .Delete(Id(32), kDeletedTask);
        return Commit(second);
    }

    // Objects of the type (derived types included) in the service's store.
    uint32_t CountOf(const CKyString& typeName)
    {
        CKyCompPtr<PI::ITransactionManager> manager = Access::TransactionManager(Service());
        CKyCompPtr<PI::IObjectModel> model;
        CKyCompPtr<PI::IObjectArray> objects;
        uint32_t count = 0;
        if (!manager || manager->GetModel(model.PutOut()) < 0 ||
            model->Get(typeName.c_str(), objects.PutOut()) < 0 || !objects || objects->Count(&count) < 0)
            return 0;
        return count;
    }

    // The one storage location of the service, or a null id.
    CKyUUID OnlyLocation()
    {
        CKyCompPtr<PI::IObjectArray> locations;
        CKyCompPtr<PI::IObject> location;
        uint32_t count = 0;
        CKyUUID id;
        if (Access::GetReportStorageLocations(Service(), locations.PutOut()) >= 0 && locations &&
            locations->Count(&count) >= 0 && count == 1 && locations->ElementAt(0, location.PutOut()) >= 0 &&
            location)
            location->GetUuid(&id);
        return id;
    }

    CKyCompPtr<PI::IObject> Object(const CKyUUID& id)
    {
        CKyCompPtr<PI::IObject> object;
        Access::GetObjectByGlobalId(Service(), id, object.PutOut());
        return object;
    }

    CKyUUID ParentOf(const CKyUUID& id)
    {
        CKyCompPtr<PI::IObject> object = Object(id);
        CKyCompPtr<PI::IObject> parent;
        CKyUUID parentId;
        if (object && object->GetParent(parent.PutOut()) >= 0 && parent)
            parent->GetUuid(&parentId);
        return parentId;
    }

    CKyVariant ValueOf(const CKyUUID& id, uint32_t attribute)
    {
        CKyCompPtr<PI::IObject> object = Object(id);
        CKyCompPtr<PI::IAttributeAccess> attributes;
        CKyVariant value;
        if (object && object->GetAttributeAccess(attributes.PutOut()) >= 0)
            attributes->GetAttribute(attribute, value.PutOut());
        return value;
    }

    std::wstring TextOf(const CKyUUID& id, uint32_t attribute)
    {
        return CKyString(ValueOf(id, attribute).Get()).c_str();
    }

    // The ids of the objects linked to the object through the relation.
    std::vector<CKyUUID> LinkedTo(const CKyUUID& id, const CKyString& relation)
    {
        std::vector<CKyUUID> ids;
        CKyCompPtr<PI::IObject> object = Object(id);
        CKyCompPtr<PI::ILinkAccess> links;
        CKyCompPtr<PI::ILinkedObjectCollection> linked;
        uint32_t count = 0;
        if (!object || object->GetLinkAccess(links.PutOut()) < 0 ||
            links->GetLinkedObjects(relation.c_str(), linked.PutOut()) < 0 || !linked ||
            linked->Count(&count) < 0)
            return ids;
        for (uint32_t i = 0; i < count; ++i)
        {
            CKyCompPtr<PI::IObject> each;
            CKyUUID eachId;
            if (linked->ElementAt(i, each.PutOut()) >= 0 && each && each->GetUuid(&eachId) >= 0)
                ids.push_back(eachId);
        }
        return ids;
    }

    // The service is ready on the runtime and the location of the first run,
    // one of each, and the configuration that run committed is there.
    void ExpectTheFirstRun(const CRunIds& first)
    {
        ASSERT_TRUE(Access::Initialized(Service())) << Trace().Dump();
        EXPECT_EQ(CKyUUID(first.Runtime), Access::RuntimeId(Service()));
        EXPECT_EQ(1u, CountOf(HmiRuntime::Name));
        EXPECT_EQ(1u, CountOf(ReportStorageLocation::Name));
        EXPECT_EQ(CKyUUID(first.Location), OnlyLocation());
        EXPECT_EQ(CKyUUID(first.Runtime), ParentOf(first.Location));
        EXPECT_EQ(std::wstring(L"Default Storage Location"),
                  TextOf(first.Location, ReportFileSystemStorageLocation::Attributes::Name::Id));

        EXPECT_EQ(std::wstring(L"Daily at six"), TextOf(kTask, ReportTask::Attributes::Name::Id));
        const CKyVariant enable = ValueOf(kTask, ReportTask::Attributes::Enable::Id);
        EXPECT_EQ(KY_VT_BOOL, enable.Type());
        EXPECT_EQ(1, enable.Get().boolVal);
        const CKyVariant fileType = ValueOf(kTask, ReportTask::Attributes::FileType::Id);
        EXPECT_EQ(KY_VT_UINT32, fileType.Type());
        EXPECT_EQ(2u, fileType.Get().ulVal);
        EXPECT_EQ(std::wstring(L"Every minute"),
                  TextOf(kTrigger, ReportRecurrentTrigger::Attributes::Name::Id));
        EXPECT_EQ(std::wstring(L"Daily"), TextOf(kReport, Report::Attributes::TaskName::Id));

        EXPECT_EQ(CKyUUID(first.Runtime), ParentOf(kTask));
        EXPECT_EQ(CKyUUID(first.Runtime), ParentOf(kTrigger));
        EXPECT_EQ(kList, ParentOf(kReport));
        EXPECT_EQ(std::vector<CKyUUID>{kTrigger}, LinkedTo(kTask, ReportTask::Relations::Triggers::Name));
        EXPECT_EQ(std::vector<CKyUUID>{CKyUUID(first.Location)},
                  LinkedTo(kTask, ReportTask::Relations::StorageLocations::Name));
        EXPECT_EQ(std::vector<CKyUUID>{kList}, LinkedTo(kTask, ReportTask::Relations::ReportList::Name));
        // The inverse sides.
        EXPECT_EQ(std::vector<CKyUUID>{kTask},
                  LinkedTo(kTrigger, ReportTrigger::Relations::ReportTasks::Name));
        EXPECT_EQ(std::vector<CKyUUID>{kTask},
                  LinkedTo(first.Location, ReportStorageLocation::Relations::ReportTasks::Name));
        EXPECT_FALSE(Object(kDeletedTask)) << "deleted before the restart";
    }

    fs::path m_File;
};

size_t ThreadsOfThisProcess()
{
    std::error_code error;
    size_t threads = 0;
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
        ++threads;
    return threads;
}

// Reads size bytes, waiting at most until the deadline; false on an early end.
bool ReadAll(int fd, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline)
{
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watch{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = read(fd, bytes + done, size - done);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// First in the file: the fork copies only the calling thread, so no other
// may run yet (ctest runs each case in a process of its own anyway).
TEST_F(ServiceRestartTest, AServiceInANewProcessFindsWhatTheEndedProcessCommitted)
{
    ASSERT_EQ(1u, ThreadsOfThisProcess()) << "a fork copies only this thread";
    ASSERT_FALSE(fs::exists(m_File));
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The first process: starts on a new file, commits, is deactivated and
        // ends without closing anything.
        ::close(ends[0]);
        if (!StartService() || !Access::Initialized(Service()))
            _exit(2);
        CRunIds ids;
        ids.Runtime = Access::RuntimeId(Service());
        ids.Location = OnlyLocation();
        if (CKyUUID(ids.Location).IsNull() || CommitConfiguration(ids.Location) < 0)
            _exit(3);
        if (Face()->Deactivate() < 0)
            _exit(4);
        if (write(ends[1], &ids, sizeof(ids)) != static_cast<ssize_t>(sizeof(ids)))
            _exit(5);
        _exit(0);
    }
    ::close(ends[1]);
    CRunIds first;
    const bool told =
        ReadAll(ends[0], &first, sizeof(first), std::chrono::steady_clock::now() + KyTest::ServiceWait);
    ::close(ends[0]);
    if (!told)
        kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(told) << "the child did not answer in time";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_TRUE(fs::exists(m_File));

    TraceTheStartUp();
    ASSERT_TRUE(StartService());
    EXPECT_TRUE(Trace().Contains(kFound)) << Trace().Dump();
    EXPECT_FALSE(Trace().ContainsPart(kCreating));
    EXPECT_EQ(0u, Testing::Control().Calls().Count("ITransaction::Create")) << "the start-up created nothing";
    ExpectTheFirstRun(first);
}

TEST_F(ServiceRestartTest, TheStartUpAfterARestartFindsTheRuntimeAndCreatesNoSecondOne)
{
    ASSERT_TRUE(StartService());
    CRunIds first;
    first.Runtime = Access::RuntimeId(Service());
    first.Location = OnlyLocation();
    ASSERT_FALSE(CKyUUID(first.Runtime).IsNull());
    ASSERT_FALSE(CKyUUID(first.Location).IsNull());
    ASSERT_EQ(KY_R_OK, CommitConfiguration(first.Location)) << Trace().Dump();
    ExpectTheFirstRun(first);

    // The host's end: the service deactivated and released, every store closed.
    ASSERT_EQ(KY_R_OK, Face()->Deactivate());
    ReleaseService();
    Host().CloseObjectStores();
    ASSERT_FALSE(Testing::Statistics(KyTest::ServiceStorageInstance).Open);

    Trace().Clear();
    Testing::Control().Calls().Reset();
    TraceTheStartUp();
    CreateServiceAgain();
    ASSERT_TRUE(StartService());
    EXPECT_TRUE(Trace().Contains(kFound)) << Trace().Dump();
    EXPECT_FALSE(Trace().ContainsPart(kCreating));
    EXPECT_EQ(0u, Testing::Control().Calls().Count("ITransaction::Create")) << "the start-up created nothing";
    ExpectTheFirstRun(first);
}
} // namespace
