// Start-up of the service: the host plug-ins on the first activation, then,
// once the object framework has answered, the start-up thread.
//
// Start-up progress of one activation:
//   plug-ins (Initialize, caller's thread, both locks held)
//     --framework answers OnInitialize--> start-up thread:
//   transaction manager held -> HmiRuntime known -> folders exist -> ready
//     -> scheduler created and initialised -> default storage location
//     -> adapter's pool started
// A failure leaves the service at the stage reached; only a new first
// activation runs the start-up again.
#include "framework/kyarray.h"
#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"
#include "service/keshcommonlib/keshobjectframeworkconfiguration.h"
#include "service/keshservicelib/keshservice.h"
#include <veld/veldfoundation.h>

#include <filesystem>
#include <system_error>
#include <thread>

namespace KESH
{
namespace
{
constexpr const char* InitializationFailedAlarm =
    "ReportingSystemAlarms.InitializationFailed:InitializationFailed";
constexpr const char* DatabaseFailureAlarm = "ReportingSystemAlarms.DatabaseFailure:DatabaseFailure";

// The generation of a start-up that belongs to no activation (never current).
constexpr uint64_t NoActivation = UINT64_MAX;

constexpr const char* StaleStartupText = "%1: The activation this start-up belongs to has ended";

constexpr const char* InitializeName = "KESH::CKESHService::Initialize";
constexpr const char* DecoupledName = "KESH::CKESHService::DecoupledDbInitialization";

// The plug-in created by key; the key goes to the foundation library as a
// core-library string.
KYRESULT CreatePlugin(const KYCHAR* key, CKyCompPtr<IKyUnknown>& plugin)
{
    CKyString keyText(key);
    return CreateMainPluginByKey(keyText.c_str(), plugin.PutOut());
}
// Deactivates a plug-in that its step activated but does not keep, also when
// an exception leaves the step.
template <class T> class CActivated
{
public:
    explicit CActivated(T* plugin) noexcept : m_Plugin(plugin) {}
    ~CActivated()
    {
        if (m_Plugin != nullptr)
            m_Plugin->Deactivate();
    }
    CActivated(const CActivated&) = delete;
    CActivated& operator=(const CActivated&) = delete;
    void Keep() noexcept { m_Plugin = nullptr; }

private:
    T* m_Plugin;
};

// A folder below a local folder, joined with this platform's separator.
CKyString LocalSubfolder(const CKyString& folder, const wchar_t* name)
{
    std::filesystem::path path(folder.c_str());
    path /= name;
    return CKyString(path.wstring().c_str());
}
} // namespace

// ---- plug-in start-up --------------------------------------------------------

// A plug-in reaches its member only once it is activated and initialised; one
// whose Initialize fails is deactivated and dropped, so nothing later raises
// through a half-started alarm source or deactivates what never was activated.
KYRESULT CKESHService::Initialize()
{
    CTraceLevelGuard levelGuard(KyTrace::ServiceEngine);

    CKyCompPtr<IKyUnknown> alarmSourceUnk;
    KYRESULT rc = CreatePlugin(PI::CN_AlarmSource, alarmSourceUnk);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(
            KyTrace::ServiceEngine,
            "CreateMainPluginByKey(CKyString(PI::CN_AlarmSource), (IKyUnknown**)&alarmSourceUnk)", rc,
            InitializeName);
        return rc;
    }
    m_AlarmSource = nullptr;
    CKyCompPtr<PI::IAlarmSource> alarmSource;
    rc = alarmSourceUnk.QueryInterface(PI::IID_IAlarmSource, alarmSource);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(
            KyTrace::ServiceEngine,
            "alarmSourceUnk->QueryInterface(PI::IID_IAlarmSource, (IKyUnknown**)&m_AlarmSource)", rc,
            InitializeName);
        return rc;
    }
    if (!alarmSource)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, InitializeName, "m_AlarmSource");
        return KY_R_INVALID_POINTER;
    }
    rc = alarmSource->Activate();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_AlarmSource->Activate()", rc, InitializeName);
        return rc;
    }
    CActivated<PI::IAlarmSource> alarmSourceActivated(alarmSource.Get());
    rc = alarmSource->Initialize(nullptr);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_AlarmSource->Initialize(nullptr)", rc,
                             InitializeName);
        return rc;
    }
    m_AlarmSource = alarmSource;
    alarmSourceActivated.Keep();

    rc = InitializeRuntimeSource();
    if (rc < 0)
    {
        TriggerAlarm(InitializationFailedAlarm);
        return rc;
    }
    rc = InitializeFileTransferSource();
    if (rc < 0)
    {
        TriggerAlarm(InitializationFailedAlarm);
        return rc;
    }
    rc = InitializeObjectFramework();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "InitializeObjectFramework()", rc,
                             "KESH::CKESHService::InitializeDataBase");
        TriggerAlarm(DatabaseFailureAlarm);
        return rc;
    }
    return KY_R_OK;
}

KYRESULT CKESHService::InitializeRuntimeSource()
{
    constexpr const char* function = "KESH::CKESHService::InitializeRuntimeSource";
    CKyCompPtr<IKyUnknown> pUnk;
    KYRESULT rc = CreatePlugin(PI::CN_RuntimeSource, pUnk);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "CreateMainPluginByKey(CKyString(PI::CN_RuntimeSource), (IKyUnknown**)&pUnk)",
                             rc, function);
        return rc;
    }
    m_RuntimeSource = nullptr;
    CKyCompPtr<PI::IRuntimeSource> runtimeSource;
    rc = pUnk.QueryInterface(PI::IID_IRuntimeSource, runtimeSource);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "pUnk->QueryInterface(PI::IID_IRuntimeSource, (IKyUnknown**)&m_RuntimeSource)",
                             rc, function);
        return rc;
    }
    if (!runtimeSource)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "m_RuntimeSource");
        return KY_R_INVALID_POINTER;
    }
    rc = runtimeSource->Activate();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_RuntimeSource->Activate()", rc, function);
        return rc;
    }
    CActivated<PI::IRuntimeSource> runtimeSourceActivated(runtimeSource.Get());
    rc = runtimeSource->Initialize(nullptr);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_RuntimeSource->Initialize(nullptr)", rc, function);
        return rc;
    }
    m_RuntimeSource = runtimeSource;
    runtimeSourceActivated.Keep();
    rc = m_RuntimeSource->GetLocalSystemId(&m_ServiceSystemId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_RuntimeSource->GetLocalSystemId(&m_ServiceSystemId)",
                             rc, function);
        return rc;
    }
    return KY_R_OK;
}

KYRESULT CKESHService::InitializeFileTransferSource()
{
    constexpr const char* function = "KESH::CKESHService::InitializeFileTransferSource";
    CKyCompPtr<IKyUnknown> fileTransferUnk;
    KYRESULT rc = CreatePlugin(L"KESH_PIFileTransferSource", fileTransferUnk);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "CreateMainPluginByKey(CKyString(L\"KESH_PIFileTransferSource\"), "
                             "(IKyUnknown**)&fileTransferUnk)",
                             rc, function);
        return rc;
    }
    m_FileTransferSource = nullptr;
    CKyCompPtr<PI::IFileTransferSource> fileTransferSource;
    rc = fileTransferUnk.QueryInterface(PI::IID_IFileTransferSource, fileTransferSource);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "fileTransferUnk->QueryInterface(PI::IID_IFileTransferSource, "
                             "(IKyUnknown**)&m_FileTransferSource)",
                             rc, function);
        return rc;
    }
    if (!fileTransferSource)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "m_FileTransferSource");
        return KY_R_INVALID_POINTER;
    }
    rc = fileTransferSource->Activate();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_FileTransferSource->Activate()", rc, function);
        return rc;
    }
    CActivated<PI::IFileTransferSource> fileTransferSourceActivated(fileTransferSource.Get());
    rc = fileTransferSource->Initialize(nullptr);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_FileTransferSource->Initialize(nullptr)", rc,
                             function);
        return rc;
    }
    m_FileTransferSource = fileTransferSource;
    fileTransferSourceActivated.Keep();
    return KY_R_OK;
}

// The framework is kept only when it reports back through OnInitialize.
KYRESULT CKESHService::InitializeObjectFramework()
{
    constexpr const char* function = "KESH::CKESHService::InitializeObjectFramework";
    CKyCompPtr<IKyUnknown> objectFrameworkUnknown;
    KYRESULT rc = CreatePlugin(PI::CN_ObjectFramework, objectFrameworkUnknown);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "CreateMainPluginByKey(PI::CN_ObjectFramework, &objectFrameworkUnknown)", rc,
                             function);
        return rc;
    }
    CKyCompPtr<PI::IObjectFramework> objectFramework;
    if (objectFrameworkUnknown)
        objectFrameworkUnknown.QueryInterface(PI::IID_IObjectFramework, objectFramework);
    if (!objectFramework)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "objectFramework");
        return KY_R_INVALID_POINTER;
    }
    rc = objectFramework->Activate();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectFramework->Activate()", rc, function);
        return rc;
    }
    CActivated<PI::IObjectFramework> objectFrameworkActivated(objectFramework.Get());
    KY_TRACE_SERVICE_INITIALIZE(5, "%1: Initializing transaction manager...", function);

    CKyCompPtr<PI::IObjectFrameworkConfiguration> objectFrameworkConfiguration(
        new CKESHObjectFrameworkConfiguration());
    // Set before the call: the framework may answer on another thread at once.
    m_PendingFramework = objectFramework;
    m_PendingFrameworkGeneration = m_StartupGeneration;
    try
    {
        rc = objectFramework->Initialize(objectFrameworkConfiguration,
                                         static_cast<PI::IObjectFrameworkReply*>(this));
    }
    catch (...)
    {
        m_PendingFramework = nullptr;
        throw;
    }
    if (rc < 0)
    {
        m_PendingFramework = nullptr;
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "objectFramework->Initialize(objectFrameworkConfiguration, this)", rc, function);
        return rc;
    }
    objectFrameworkActivated.Keep();
    return KY_R_OK;
}

// ---- the start-up thread -----------------------------------------------------

// Never waits, not even for the service lock: it runs on the framework's
// delivery thread, which also delivers the begin and commit answers that a
// running start-up, or a Commit holding the service lock, is waiting for. The
// start-up thread waits instead: for the start-up before it to end, then for
// the service lock, which an Activate still running holds (AdoptFramework).
void CKESHService::OnInitialize(KYRESULT result, PI::IObjectFramework* framework)
{
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, "KESH::CKESHService::OnInitialize");
    if (result < 0)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2, "KESHService: Error while initializing ObjectFramework: %1",
                 static_cast<int32_t>(result));
        StartupRunFinished();
        return;
    }
    bool counted = false;
    bool started = false;
    try
    {
        {
            std::lock_guard<std::mutex> state(m_StartupState->Mutex);
            ++m_StartupState->ThreadsRunning;
            counted = true;
        }
        try
        {
            // The thread holds the service and the framework for its whole run.
            std::thread startup(
                [self = CKyCompPtr<CKESHService>(this), state = m_StartupState,
                 frameworkRef = CKyCompPtr<PI::IObjectFramework>(framework)]() mutable
                {
                    {
                        // One start-up at a time: one that outlived its
                        // activation finishes (and finds out) before the next
                        // one begins.
                        std::lock_guard<std::mutex> run(self->m_StartupRunMutex);
                        const uint64_t generation = self->AdoptFramework(frameworkRef);
                        self->DecoupledDbInitialization(std::move(frameworkRef), generation);
                    }
                    // This may destroy the service; the end is counted after it.
                    self = nullptr;
                    StartupThreadFinished(*state);
                });
            startup.detach();
            started = true;
        }
        catch (...)
        {
            StartupThreadFinished(*m_StartupState);
            throw;
        }
    }
    catch (...)
    {
        // No exception leaves an interface method.
    }
    if (!started)
    {
        // A start-up that cannot run leaves the service not ready, as a failed
        // step would, and the host hears of it as of any failed start-up.
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1: The start-up thread could not be started",
                 "KESH::CKESHService::OnInitialize");
        try
        {
            TriggerAlarm(InitializationFailedAlarm);
        }
        catch (...)
        {
            // The trace line above is all that is left to tell.
        }
        if (!counted)
            StartupRunFinished();
    }
}

// On the start-up thread, before its first step, under its run lock.
uint64_t CKESHService::AdoptFramework(PI::IObjectFramework* framework)
{
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    // The start-up belongs to the activation that initialised this framework;
    // a late answer of an earlier one belongs to none, and one whose
    // activation has ended by its last Deactivate keeps nothing. An answer
    // without a framework carries no identity: it is taken as the answer of
    // the framework pending for the current activation, whose own later
    // answer is then stale.
    uint64_t generation = NoActivation;
    const bool answersPending =
        framework == nullptr ? m_PendingFramework && m_PendingFrameworkGeneration == m_ActivationGeneration
                             : m_PendingFramework.Get() == framework;
    if (answersPending)
    {
        generation = m_PendingFrameworkGeneration;
        m_PendingFramework = nullptr;
    }
    if (generation == m_ActivationGeneration)
        m_ObjectFramework = framework;
    return generation;
}

void CKESHService::StartupThreadFinished(CStartupState& state)
{
    std::lock_guard<std::mutex> lock(state.Mutex);
    --state.ThreadsRunning;
    ++state.RunsFinished;
    state.Changed.notify_all();
}

// The fetched manager is taken, and each step after the runtime object runs,
// under the service lock, checked against its activation first (the runtime
// object's creation waits for the host's answers, so it runs outside the
// lock, between two checks): a last Deactivate falls between two steps,
// never inside one, and the start-up stops at the next check. A step that
// failed because the activation ended meanwhile (its plug-ins released) stops
// the same way, without the step's own failure line or alarm.
void CKESHService::DecoupledDbInitialization(CKyCompPtr<PI::IObjectFramework> framework, uint64_t generation)
{
    // Call with the service lock held.
    auto ended = [&]
    {
        if (generation == m_ActivationGeneration)
            return false;
        KY_TRACE(KyTrace::ServiceEngine, 3, StaleStartupText, DecoupledName);
        return true;
    };
    try
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
            if (ended())
                return;
        }
        // The manager is fetched aside and swapped in under the lock; a failed
        // fetch leaves none, so operations answer KY_R_NO_INIT instead of
        // using the manager of an earlier start-up.
        {
            std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
            m_TransactionManager = nullptr;
        }
        CKyCompPtr<PI::ITransactionManager> manager;
        const KYRESULT managerResult =
            framework ? framework->GetTransactionManager(manager.PutOut()) : KY_R_INVALID_POINTER;
        {
            std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
            if (ended())
                return;
            if (managerResult < 0 || !manager)
            {
                KY_TRACE(KyTrace::ServiceEngine, 2, "KESHService::Could not receive the TransactionManager");
                return;
            }
            m_TransactionManager = manager;
        }

        // Not under the lock: the creation of the runtime object waits for
        // the host's answers.
        const KYRESULT runtimeResult = CreateOrGetHmiRuntimeObject();
        {
            std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
            if (ended())
                return;
            if (runtimeResult < 0)
            {
                KY_TRACE(KyTrace::ServiceEngine, 2, "%1 Initializing Database failed", DecoupledName);
                return;
            }
            if (CreateProjectPath() < 0)
            {
                TriggerAlarm(InitializationFailedAlarm);
                KY_TRACE(KyTrace::ServiceEngine, 2, "%1: Creating Project Path failed", DecoupledName);
                return;
            }
            // The manager, the runtime id and the paths are in place.
            m_Initialized.store(true, std::memory_order_release);
        }

        if (InitializeScheduler(generation) < 0)
        {
            if (!IsCurrentActivation(generation))
            {
                KY_TRACE(KyTrace::ServiceEngine, 3,
                         "%1: The activation of this start-up has ended; no scheduler is kept",
                         DecoupledName);
                return;
            }
            TriggerAlarm(InitializationFailedAlarm);
            KY_TRACE(KyTrace::ServiceEngine, 2, "%1: Initializing Scheduler failed", DecoupledName);
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
            if (ended())
                return;
            if (CreateDefaultStorageLocation() < 0)
            {
                KY_TRACE(KyTrace::ServiceEngine, 2, "Failed to create default storage location");
                return;
            }
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
            if (ended())
                return;
            StartThreadPool();
        }
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (ended())
            return;
        KY_TRACE_SERVICE_INFO(6, "%1: Done", DecoupledName);
    }
    catch (...)
    {
        // Nothing may leave the thread; the service stays at the stage reached.
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1: The start-up ended by an exception", DecoupledName);
    }
}

KYRESULT CKESHService::CreateOrGetHmiRuntimeObject()
{
    constexpr const char* function = "KESH::CKESHService::CreateOrGetHmiRuntimeObject";
    CKyCompPtr<PI::ITransactionManager> manager = TransactionManagerFor(function);
    if (!manager)
        return KY_R_NO_INIT;
    CKyCompPtr<PI::IObjectModel> objectModel;
    KYRESULT rc = manager->GetModel(objectModel.PutOut());
    if (rc >= 0 && !objectModel)
        rc = KY_R_UNEXPECTED;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_TransactionManager->GetModel(&objectModel)", rc,
                             function);
        return rc;
    }

    // Only "none there" may lead to a creation: a lookup that failed for
    // another reason must never make a second runtime object.
    CKyCompPtr<PI::IObjectArray> hmiRuntime;
    uint32_t count = 0;
    rc = objectModel->Get(HmiRuntime::Name.c_str(), hmiRuntime.PutOut());
    if (rc < 0 && rc != KY_R_NOT_EXISTING)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectModel->Get(HmiRuntime::Name, &hmiRuntime)", rc,
                             function);
        return rc;
    }
    if (rc >= 0 && hmiRuntime)
    {
        rc = hmiRuntime->Count(&count);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "hmiRuntime->Count(&count)", rc, function);
            return rc;
        }
    }

    if (count > 1)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1 - The data base had %2 HMI Runtime ", function,
                 static_cast<int32_t>(count));
        return KY_R_INCONSISTENT_CONFIGURATION;
    }
    if (count == 1)
        KY_TRACE_SERVICE_INFO(5, "%1: HmiRuntime object found in database", function);
    else
    {
        KY_TRACE_SERVICE_INITIALIZE(5, "%1: Creating HmiRuntime object...", function);
        CKyCompPtr<PI::ITransaction> transaction;
        rc = BeginTransaction(transaction.PutOut());
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "BeginTransaction(&transaction)", rc, function);
            return rc;
        }
        rc = HandleTransaction(transaction, CreateDefaultRuntime(transaction));
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "HandleTransaction(transaction, CreateDefaultRuntime(transaction))", rc,
                                 function);
            return rc;
        }
        transaction = nullptr;
        KY_TRACE_SERVICE_INITIALIZE(5, "%1: Creating HmiRuntime object... done", function);

        rc = objectModel->Get(HmiRuntime::Name.c_str(), hmiRuntime.PutOut());
        if (rc >= 0 && !hmiRuntime)
            rc = KY_R_NOT_EXISTING;
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectModel->Get(HmiRuntime::Name, &hmiRuntime)",
                                 rc, function);
            return rc;
        }
        rc = hmiRuntime->Count(&count);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "hmiRuntime->Count(&count)", rc, function);
            return rc;
        }
        if (count != 1)
        {
            KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "1 == count",
                                  "KY_R_INCONSISTENT_CONFIGURATION");
            return KY_R_INCONSISTENT_CONFIGURATION;
        }
    }

    CKyCompPtr<PI::IObject> hmiRuntimeObject;
    rc = hmiRuntime->ElementAt(0, hmiRuntimeObject.PutOut());
    if (rc >= 0 && !hmiRuntimeObject)
        rc = KY_R_UNEXPECTED;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "hmiRuntime->ElementAt(0, &hmiRuntimeObject)", rc,
                             function);
        return rc;
    }
    CKyUUID runtimeId;
    rc = hmiRuntimeObject->GetUuid(&runtimeId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "hmiRuntimeObject->GetUuid(&m_RuntimeId)", rc, function);
        return rc;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        m_RuntimeId = runtimeId;
    }
    if (runtimeId.IsNull())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "!m_RuntimeId.IsNull()",
                              "KY_R_INCONSISTENT_CONFIGURATION");
        return KY_R_INCONSISTENT_CONFIGURATION;
    }
    return KY_R_OK;
}

KYRESULT CKESHService::CreateDefaultRuntime(PI::ITransaction* transaction)
{
    constexpr const char* function = "KESH::CKESHService::CreateDefaultRuntime";
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "transaction");
        return KY_R_INVALID_POINTER;
    }
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    if (!m_TransactionManager)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "nullptr != m_TransactionManager",
                              "KY_R_NO_INIT");
        return KY_R_NO_INIT;
    }
    // A runtime object with the null id would fail every later start-up.
    const CKyUUID runtimeId = CKyUUID::Generate();
    if (runtimeId.IsNull())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "!runtimeId.IsNull()", "KY_R_FAIL");
        return KY_R_FAIL;
    }
    CKyCompPtr<PI::ITransactionObject> newRuntime;
    const KYRESULT rc =
        transaction->Create(runtimeId, HmiRuntime::Name.c_str(), nullptr, newRuntime.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "transaction->Create(runtimeId, HmiRuntime::Name, "
                             "reinterpret_cast<PI::ITransactionObject*>(nullptr), &newRuntime)",
                             rc, function);
        return rc;
    }
    return KY_R_OK;
}

// The paths are written under the service lock: a later start-up replaces them
// while host operations may read them.
KYRESULT CKESHService::CreateProjectPath()
{
    constexpr const char* function = "KESH::CKESHService::CreateProjectPath";
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    CKyCompPtr<PI::IRuntimeSource> runtimeSource = m_RuntimeSource;
    if (!runtimeSource)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "m_RuntimeSource",
                              "KY_R_INVALID_OBJECT_STATE");
        return KY_R_INVALID_OBJECT_STATE;
    }
    KYSTR projectPathHandle = nullptr;
    KYRESULT rc = runtimeSource->GetProjectPath(&projectPathHandle);
    CKyString projectPath;
    projectPath.Attach(projectPathHandle);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_RuntimeSource->GetProjectPath(&projectPath)", rc,
                             function);
        return rc;
    }
    m_ProjectPath = CKyString(projectPath.c_str());
    if (m_ProjectPath.IsEmpty())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "!m_ProjectPath.IsEmpty()",
                              "KY_R_EMPTY_VALUE");
        return KY_R_EMPTY_VALUE;
    }
    KY_TRACE_DETAIL(KyTrace::ServiceEngine, function, "%1: path = %2", m_ProjectPath);

    rc = CreateReportPath();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "CreateReportPath()", rc, function);
        return rc;
    }
    if (m_ReportPath.IsEmpty())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "!m_ReportPath.IsEmpty()",
                              "KY_R_EMPTY_VALUE");
        return KY_R_EMPTY_VALUE;
    }
    rc = CreateTemplatePath();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "CreateTemplatePath()", rc, function);
        return rc;
    }
    if (m_TemplatePath.IsEmpty())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "!m_TemplatePath.IsEmpty()",
                              "KY_R_EMPTY_VALUE");
        return KY_R_EMPTY_VALUE;
    }
    const CKyString templatePath(m_TemplatePath.c_str());
    rc = CreateDirectoryRecursive(templatePath.c_str());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "CreateDirectoryRecursive(templatePath)", rc, function);
        return rc;
    }
    return KY_R_OK;
}

KYRESULT CKESHService::CreateReportPath()
{
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    m_ReportPath.Clear();
    if (m_ProjectPath.IsEmpty())
        CreateProjectPath();
    if (m_ProjectPath.IsEmpty())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, "KESH::CKESHService::CreateReportPath",
                              "!m_ProjectPath.IsEmpty()", "KY_R_EMPTY_VALUE");
        return KY_R_EMPTY_VALUE;
    }
    m_ReportPath = LocalSubfolder(m_ProjectPath, L"Reports");
    return KY_R_OK;
}

KYRESULT CKESHService::CreateTemplatePath()
{
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    m_TemplatePath.Clear();
    if (m_ReportPath.IsEmpty())
        CreateReportPath();
    if (m_ReportPath.IsEmpty())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, "KESH::CKESHService::CreateTemplatePath",
                              "!m_ReportPath.IsEmpty()", "KY_R_EMPTY_VALUE");
        return KY_R_EMPTY_VALUE;
    }
    m_TemplatePath = LocalSubfolder(m_ReportPath, L"Templates");
    return KY_R_OK;
}

// The scheduler belongs to the activation of `generation`: when that one has
// ended by its last Deactivate, none is created.
//
// The trigger snapshot and the scheduler's subscription are one step: the
// service lock is held from GetReportTriggers until the scheduler's Initialize
// has returned. Commit holds the same lock throughout, so no trigger change
// can fall between the two and be missed by the scheduler; the lock order is
// service, then scheduler. Holding it also keeps a last Deactivate out until
// the scheduler is stored, so Deactivate always finds the scheduler it must
// stop.
KYRESULT CKESHService::InitializeScheduler(uint64_t generation)
{
    constexpr const char* function = "KESH::CKESHService::InitializeScheduler";
    CKyCompPtr<PI::IRuntimeSource> runtimeSource;
    KESHSchedulerFactory factory = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        runtimeSource = m_RuntimeSource;
        factory = m_SchedulerFactory;
    }
    if (!runtimeSource)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "m_RuntimeSource != nullptr",
                              "KY_R_INVALID_OBJECT_STATE");
        return KY_R_INVALID_OBJECT_STATE;
    }
    KYUUID projectId{};
    KYRESULT rc = runtimeSource->GetProjectId(&projectId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_RuntimeSource->GetProjectId(&projectId)", rc,
                             function);
        return rc;
    }
    KYSTR projectHandle = nullptr;
    rc = runtimeSource->GetProject(&projectHandle);
    CKyString projectArgument;
    projectArgument.Attach(projectHandle);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_RuntimeSource->GetProject(&projectArgument)", rc,
                             function);
        return rc;
    }
    KY_TRACE_DETAIL(KyTrace::ServiceEngine, function, "%1: project argument is %2", projectArgument);

    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    CKyCompPtr<PI::IObjectArray> ptrTriggers;
    rc = GetReportTriggers(ptrTriggers.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetReportTriggers(&ptrTriggers)", rc, function);
        return rc;
    }
    CKyCompPtr<PI::IObject> ptrRuntime;
    rc = GetRuntime(ptrRuntime.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetRuntime(&ptrRuntime)", rc, function);
        return rc;
    }

    if (generation != m_ActivationGeneration)
        return KY_R_INVALID_OBJECT_STATE;
    CKyCompPtr<IKESHScheduler> scheduler;
    rc = factory != nullptr ? factory(scheduler.PutOut()) : KY_R_NOT_SUPPORTED;
    if (rc >= 0 && !scheduler)
        rc = KY_R_UNEXPECTED;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "new KESH::CKESHSchedulerImpl()", rc, function);
        return rc;
    }
    // Kept whether or not it starts: the last Deactivate deactivates it.
    m_ptrScheduler = scheduler;

    rc = scheduler->Activate();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_ptrScheduler->Activate()", rc, function);
        return rc;
    }
    rc = scheduler->Initialize(projectArgument, ptrRuntime, ptrTriggers);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "m_ptrScheduler->Initialize(projectArgument, ptrRuntime, ptrTriggers)", rc,
                             function);
        return rc;
    }
    return KY_R_OK;
}

KYRESULT CKESHService::CreateDefaultStorageLocation()
{
    constexpr const char* function = "KESH::CKESHService::CreateDefaultStorageLocation";
    CKyCompPtr<PI::IObjectArray> storageLocations;
    KYRESULT rc = GetReportStorageLocations(storageLocations.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetReportStorageLocations(&storageLocations)", rc,
                             function);
        return rc;
    }
    uint32_t count = 0;
    if (storageLocations)
    {
        rc = storageLocations->Count(&count);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "storageLocations->Count(&count)", rc, function);
            return rc;
        }
    }
    if (count > 0)
        return KY_R_OK;

    const CKyUUID globalId = CKyUUID::Generate();
    CKyString reportPath;
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (m_ReportPath.IsEmpty())
        {
            rc = CreateReportPath();
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "CreateReportPath()", rc, function);
                return rc;
            }
        }
        reportPath = CKyString(m_ReportPath.c_str());
    }
    std::vector<CKyMapStringToVariant> objects(1);
    CKyMapStringToVariant& attributes = objects.front();
    attributes.SetAt(CKyString("TypeName"), CKyVariant(ReportFileSystemStorageLocation::Name));
    attributes.SetAt(CKyString("GlobalId"), CKyVariant::FromUUID(globalId));
    attributes.SetAt(CKyString("Name"), CKyVariant(L"Default Storage Location"));
    attributes.SetAt(CKyString("Path"), CKyVariant(reportPath));
    attributes.SetAt(CKyString("Author"), CKyVariant(L"System"));
    rc = CreateDefaultObjects(objects);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "CreateDefaultObjects(objects)", rc, function);
        return rc;
    }
    return KY_R_OK;
}

KYRESULT CKESHService::CreateDefaultObjects(const std::vector<CKyMapStringToVariant>& maps)
{
    std::vector<CKyCompPtr<IKyMapStringToVariant>> enumerators;
    enumerators.reserve(maps.size());
    for (const CKyMapStringToVariant& map : maps)
    {
        CKyCompPtr<IKyMapStringToVariant> enumerator;
        const KYRESULT rc = map.CreateEnum(enumerator.PutOut());
        if (rc < 0)
            return rc;
        enumerators.push_back(std::move(enumerator));
    }
    CKyCompPtr<IKyArrayIUnknown> array;
    CreateArrayIUnknown(enumerators, array.PutOut());
    if (!array)
        return KY_R_OUT_OF_MEMORY;
    return CreateObjectsFromIkyArrayIUnknown(array);
}

void CKESHService::StartThreadPool()
{
    constexpr const char* function = "KESH::CKESHService::StartThreadPool";
    KY_TRACE_SERVICE_INFO(6, "%1: Start ThreadPool of ServiceAdapter", function);
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    if (m_ServiceAdapter)
        m_ServiceAdapter->StartThreadPool();
}
} // namespace KESH
