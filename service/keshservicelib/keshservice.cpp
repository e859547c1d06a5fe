#include "service/keshservicelib/keshservice.h"

#include "framework/kycomponent.h"
#include "framework/kytrace.h"

#include <new>
#include <utility>

namespace KESH
{
namespace
{
// The answer of an exception that reached an interface method.
KYRESULT ResultOfException() noexcept
{
    try
    {
        throw;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// Drops the plug-in first, then deactivates it: one whose Deactivate throws
// is dropped all the same, and the plug-ins after it are still deactivated.
template <class T> void DeactivateAndDrop(CKyCompPtr<T>& member) noexcept
{
    CKyCompPtr<T> plugin = std::move(member);
    member = nullptr;
    if (!plugin)
        return;
    try
    {
        plugin->Deactivate();
    }
    catch (...)
    {
        // Nothing of the activation is left to deactivate with it.
    }
}

constexpr const char* InitializationFailedAlarm =
    "ReportingSystemAlarms.InitializationFailed:InitializationFailed";
} // namespace

CKESHService::CKESHService() = default;

// Members go in reverse order: the adapter, the scheduler, the plug-ins, the
// paths; the singleton base last (it reports a missing deactivation). Nothing
// is deactivated here.
CKESHService::~CKESHService() = default;

KYRESULT CKESHService::CreateComponent(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out)
{
    return KyCreateCoClassInstance<CKESHService>(classId, iid, name, out);
}

uint32_t CKESHService::AddRef()
{
    return PI::CSingletonComponent::AddRef();
}

uint32_t CKESHService::Release()
{
    return PI::CSingletonComponent::Release();
}

KYRESULT CKESHService::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv,
                            {KyFace<IKESHService>(IID_IKESHService, this),
                             KyFace<PI::IObjectFrameworkReply>(PI::IID_IObjectFrameworkReply, this),
                             KyFace<IKyComponentLifecycle>(IID_IKyComponentLifecycle,
                                                           static_cast<PI::CSingletonComponent*>(this))});
}

KYRESULT CKESHService::Activate()
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        return PI::CSingletonComponent::Activate();
    }
    catch (...)
    {
        return ResultOfException();
    }
}

KYRESULT CKESHService::Deactivate()
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        return PI::CSingletonComponent::Deactivate();
    }
    catch (...)
    {
        return ResultOfException();
    }
}

// Runs under both locks. The start-up's outcome shows as traces and alarms
// only: the first activation counts whatever it was, an exception too (the
// step it left has deactivated what it activated).
KYRESULT CKESHService::OnFirstActivation()
{
    ++m_ActivationGeneration;
    m_StartupGeneration = m_ActivationGeneration;
    KYRESULT rc = KY_R_FAIL;
    try
    {
        rc = Initialize();
    }
    catch (...)
    {
        rc = ResultOfException();
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1: The start-up ended by an exception",
                 "KESH::CKESHService::Initialize");
    }
    if (rc < 0)
    {
        try
        {
            TriggerAlarm(InitializationFailedAlarm);
        }
        catch (...)
        {
            // The start-up's own lines are all that is left to tell.
        }
    }
    return KY_R_OK;
}

// Runs under both locks. The framework, the transaction manager, the adapter,
// the runtime id, the paths and the ready flag stay.
KYRESULT CKESHService::OnLastDeactivation()
{
    ++m_ActivationGeneration;
    // A framework that has not answered yet answers an ended activation; it
    // holds the service as its reply, so holding it here would be a cycle.
    m_PendingFramework = nullptr;
    DeactivateAndDrop(m_AlarmSource);
    DeactivateAndDrop(m_FileTransferSource);
    DeactivateAndDrop(m_RuntimeSource);
    DeactivateAndDrop(m_ptrScheduler);
    KY_TRACE_DETAIL(KyTrace::ServiceEngine, "KESH::CKESHService::OnLastDeactivation", "%1: Done");
    return KY_R_OK;
}

void CKESHService::SetServiceAdapter(PI::IServiceAdapter* pAdapter)
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        // The owning pointer adds its own reference and leaves the same
        // adapter untouched.
        m_ServiceAdapter = pAdapter;
    }
    catch (...)
    {
        // A lock that cannot be taken leaves the adapter as it was.
    }
}

bool CKESHService::CheckInitialized(const char* function)
{
    if (m_Initialized.load(std::memory_order_acquire))
        return true;
    KY_TRACE(KyTrace::ServiceEngine, 2, "%1: The Reporting service was not initialized correctly.", function);
    return false;
}

CKyCompPtr<PI::ITransactionManager> CKESHService::TransactionManagerFor(const char* function)
{
    CKyCompPtr<PI::ITransactionManager> manager;
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        manager = m_TransactionManager;
    }
    if (!manager)
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "nullptr != m_TransactionManager",
                              "KY_R_NO_INIT");
    return manager;
}

bool CKESHService::WaitForStartupRuns(uint64_t runs, std::chrono::milliseconds timeout)
{
    CStartupState& state = *m_StartupState;
    std::unique_lock<std::mutex> lock(state.Mutex);
    return state.Changed.wait_for(lock, timeout, [&] { return state.RunsFinished >= runs; });
}

uint64_t CKESHService::FinishedStartupRuns()
{
    std::lock_guard<std::mutex> lock(m_StartupState->Mutex);
    return m_StartupState->RunsFinished;
}

void CKESHService::StartupRunFinished()
{
    std::lock_guard<std::mutex> lock(m_StartupState->Mutex);
    ++m_StartupState->RunsFinished;
    m_StartupState->Changed.notify_all();
}

bool CKESHService::IsCurrentActivation(uint64_t generation)
{
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    return generation == m_ActivationGeneration;
}
} // namespace KESH
