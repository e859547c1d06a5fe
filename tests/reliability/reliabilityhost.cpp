/*
 * Builds and tears down one complete host around the reporting service, so that a run can be
 * repeated in the same process. The constructor clears the stores and fake schedulers that an
 * earlier run may have left, Create brings up module, object model and service in that order, and
 * Start needs a successful Create because it uses the service unchecked. Shutdown can be called by
 * the user and again by the destructor: the second call finds no service and no initialised
 * module, and answers 0.
 */
#include "reliabilityhost.h"

#include "support/fakescheduler.h"

#include "framework/keshservicemodule.h"
#include "host/alarmsource/alarmsource.h"
#include "host/attributedata/attributedata.h"
#include "host/filetransfer/filetransfer.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/objectframework/offramework.h"
#include "host/runtimesource/runtimesource.h"
#include "host/scheduler/scheduler.h"
#include "host/scheduler/schedulertesting.h"
#include "host/serviceadapter/serviceadapter.h"
#include "host/threadpool/threadpool.h"
#include "host/typefactory/typeregistry.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace KyReliability
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using Access = KESH::CKESHServiceTestAccess;

namespace
{
// A sweep opens and commits to a database file hundreds of times, and every
// commit is synchronous: on a folder in memory that costs microseconds
// instead of a disk flush. The files are still real SQLite files.
void PreferMemoryFolders()
{
    // A static local, so the environment is looked at and changed once per process, however many
    // hosts follow.
    static const bool chosen = []
    {
        std::error_code error;
        // A TMPDIR that is already set wins. The error_code overload answers false instead of
        // throwing where the folder does not exist.
        if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", error) &&
            ::access("/dev/shm", W_OK) == 0)
            ::setenv("TMPDIR", "/dev/shm", 0);
        return true;
    }();
    (void)chosen;
}
} // namespace

CServiceHost::CServiceHost(CServiceHostOptions options) : m_Options(options)
{
    // Comes before the host is built, so that a temporary folder chosen through TMPDIR already
    // lands in memory.
    PreferMemoryFolders();
    m_Host.emplace();
    m_Trace.emplace();
    Testing::Reset();
    KyTest::FakeSchedulers().Reset();
    if (m_Options.DatabaseFile)
        m_Host->UseDatabaseFile();
}

CServiceHost::~CServiceHost()
{
    // The service goes first, while the schedulers, the stores and the trace it may still use
    // exist.
    Shutdown();
    KyTest::FakeSchedulers().Reset();
    HostRuntime::CSchedulerHost::Reset();
    Testing::Reset();
    m_Trace.reset();
    m_Host.reset();
}

KYRESULT CServiceHost::Create()
{
    KYRESULT rc = KyInitModule();
    if (rc < 0)
        return rc;
    // Set at once, so that Shutdown still exits the module when a later step of Create fails.
    m_ModuleInitialised = true;
    CKyCompPtr<IKyUnknown> initializer;
    rc = KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr, IID_IKyUnknown, nullptr,
                                initializer.PutOutVoid());
    if (rc < 0)
        return rc;
    if ((rc = HostRuntime::TypeFactory::RunTypeInitializer(initializer)) < 0)
        return rc;
    CKyCompPtr<KESH::IKESHService> face;
    rc = KyCreateInstanceModule(KESH::CLSID_KESHService, nullptr, KESH::IID_IKESHService, nullptr,
                                face.PutOutVoid());
    if (rc < 0)
        return rc;
    m_Service = static_cast<KESH::CKESHService*>(face.Get());
    // Has to be in place before Start activates the service.
    if (!m_Options.RealScheduler)
        Access::SetSchedulerFactory(*m_Service, &KyTest::FakeSchedulerFactory);
    return KY_R_OK;
}

bool CServiceHost::Start(bool startupRuns)
{
    // Read before Activate: a start-up thread that ends quickly would otherwise be in the count
    // already, and the wait for one more would time out.
    const uint64_t before = m_Service->FinishedStartupRuns();
    if (m_Service->Activate() < 0)
        return false;
    if (startupRuns && !m_Service->WaitForStartupRuns(before + 1, Wait))
        return false;
    return WaitQuiet();
}

bool CServiceHost::WaitQuiet()
{
    bool quiet = Testing::WaitForNotifications(StorageInstance, Wait);
    // The wait stands left of && so that it still runs when an earlier one timed out; each wait
    // has its own bound.
    quiet = HostRuntime::CSchedulerHost::WaitIdle(Wait) && quiet;
    for (const auto& pool : HostRuntime::CThreadPool::Instances().Live())
        quiet = pool->WaitIdle(Wait) && quiet;
    return quiet;
}

uint32_t CServiceHost::Shutdown()
{
    uint32_t held = 0;
    if (m_Service)
    {
        // Every activation the road left is ended, as the host would.
        while (m_Service->GetActivationCount() > 0)
            if (m_Service->Deactivate() < 0)
                break;
        // Comes before the wait for the start-up threads, since one held in the fake's Initialize
        // could not end.
        KyTest::FakeSchedulers().ReleaseInitialize();
        Access::WaitForNoStartupThreads(*m_Service, Wait);
        Testing::Control().Replies().Reset();
        WaitQuiet();
    }
    // Detach keeps the reference, so the service outlives the module's exit and the Release below
    // gives the count of the other holders.
    KESH::CKESHService* service = m_Service.Detach();
    if (m_ModuleInitialised)
    {
        KyExitModule();
        m_ModuleInitialised = false;
    }
    if (service != nullptr)
        held = service->Release();
    return held;
}

std::string LiveHostInstances()
{
    struct CKind
    {
        const char* Name;
        uint32_t Live;
    };
    const CKind kinds[] = {
        {"PIAlarmSource", HostRuntime::CAlarmSource::Control().Lifecycle().Live()},
        {"PIRuntimeSource", HostRuntime::CRuntimeSource::Control().Lifecycle().Live()},
        {"KESH_PIFileTransferSource", HostRuntime::CFileTransferSource::Control().Lifecycle().Live()},
        {"PIObjectFramework", HostRuntime::ObjectFramework::CObjectFramework::Control().Lifecycle().Live()},
        {"PIScheduler", HostRuntime::CScheduler::Control().Lifecycle().Live()},
        {"PIThreadPool", HostRuntime::CThreadPool::Control().Lifecycle().Live()},
        {"PIServiceAdapter", HostRuntime::CServiceAdapter::Control().Lifecycle().Live()},
        {"PIOstraAttributeDataAdapter", HostRuntime::CAttributeDataAdapter::Control().Lifecycle().Live()},
    };
    std::string live;
    // Kinds without a live instance are left out, so a test can compare the whole text with "".
    for (const CKind& kind : kinds)
        if (kind.Live != 0)
            live += (live.empty() ? "" : ", ") + std::string(kind.Name) + " " + std::to_string(kind.Live);
    return live;
}
} // namespace KyReliability
