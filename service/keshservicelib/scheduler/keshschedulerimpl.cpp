// The report scheduler's faces, start-up, deactivation and destruction. The
// binding of triggers and the model's notifications: triggerbinding.cpp;
// firings and task starts: triggerfiring.cpp.
#include "service/keshservicelib/scheduler/keshschedulerimpl.h"

#include "service/keshservicelib/scheduler/keshschedulerguard.h"

#include "framework/kyarray.h"
#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"
#include <pi/objecttype.h>
#include <veld/veldfoundation.h>

#include <filesystem>
#include <string_view>

namespace KESH
{
namespace
{
const CTraceEngine& Engine() noexcept
{
    return KyTrace::ServiceEngine;
}

// The separator of this platform's file-system paths: the executable's path
// is split at it, and the execution path ends with it.
constexpr KYCHAR PathSeparator = static_cast<KYCHAR>(std::filesystem::path::preferred_separator);
} // namespace

// The two numbers are passed to the pool when InitializeCreatorThreadPool sets it up; changing
// them afterwards does not resize a pool that already runs.
CKESHSchedulerImpl::CKESHSchedulerImpl() : creatorExecutionCapacity(5), creatorExecutionQueueSize(20) {}

CKESHSchedulerImpl::~CKESHSchedulerImpl()
{
    // Deactivate leaves nothing here. An owner that drops a scheduler whose
    // start-up failed half way, without deactivating it, still gets its
    // creators and its pool ended before they go.
    if (m_CreatorChildren)
        m_CreatorChildren->TerminateAll();
    // The pool goes after TerminateAll, because its deactivation waits for the tasks, and a task
    // waits for its creator to end.
    if (m_CreatorExecutionThreadPool)
    {
        m_CreatorExecutionThreadPool->Deactivate();
        m_CreatorExecutionThreadPool.Release();
    }
    m_TriggerToObject.clear();
    m_ObjectToTrigger.clear();
    m_ObjectToRecurrentTrigger.clear();
    m_ObjectToTagTrigger.clear();
    if (m_ptrScheduler)
    {
        m_ptrScheduler->Deactivate();
        m_ptrScheduler.Release();
    }
}

uint32_t CKESHSchedulerImpl::AddRef()
{
    return IncrementRef();
}

uint32_t CKESHSchedulerImpl::Release()
{
    // The count is kept in a local because the object, and its counter with it, may be gone by the
    // time the value is returned.
    const uint32_t remaining = DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CKESHSchedulerImpl::QueryInterface(const KYUUID& iid, void** ppv)
{
    // The class has several interface bases, so each face is this converted to one of them. A
    // plain void pointer made from this would give the caller the wrong slots for some of the
    // interfaces.
    return KyQueryInterface(iid, ppv,
                            {KyFace<PI::IObjectNotification>(PI::IID_IObjectNotification, this),
                             KyFace<PI::ITriggerNotify>(PI::IID_ITriggerNotify, this),
                             KyFace<IKyComponentLifecycle>(IID_IKyComponentLifecycle, this),
                             KyFace<IKESHScheduler>(IID_IKESHScheduler, this)});
}

KYRESULT CKESHSchedulerImpl::Activate()
{
    return KY_R_OK;
}

// Works in two steps: the members are moved into locals under m_Lock, then the locals are shut
// down without it. A second call finds them empty and answers KY_R_OK without doing anything. A
// failed unsubscription is only traced, so the scheduler, the creators and the pool are still
// ended.
KYRESULT CKESHSchedulerImpl::Deactivate()
{
    return SchedulerGuard::Result(
        [&]
        {
            CKyCompPtr<PI::IObject> runtime;
            CKyCompPtr<PI::IScheduler> scheduler;
            std::shared_ptr<CCreatorChildren> children;
            CKyCompPtr<PI::IThreadPool> pool;
            {
                // The lock covers just the moves. Holding it any longer could deadlock with the
                // threads that the calls below wait for.
                std::lock_guard lock(m_Lock);
                runtime = std::move(m_ptrRuntime);
                scheduler = std::move(m_ptrScheduler);
                children = std::move(m_CreatorChildren);
                pool = std::move(m_CreatorExecutionThreadPool);
            }
            // Each of these may wait for a thread that is waiting for m_Lock:
            // the end of the subscription for a notification in progress, the
            // host scheduler for its firing thread, the pool for its running
            // tasks. Whatever of ours those threads still run finds no
            // scheduler and no pool any more.
            if (runtime)
            {
                // The sink must be the same PI::IObjectNotification pointer that Initialize
                // subscribed with, hence the explicit cast.
                const KYRESULT rc =
                    runtime->Subscribe(false, nullptr, static_cast<PI::IObjectNotification*>(this));
                if (rc < 0)
                    KY_TRACE_CALL_FAILED(Engine(), "m_ptrRuntime->Subscribe(false, nullptr, this)", rc,
                                         "KESH::CKESHSchedulerImpl::Deactivate");
            }
            // The host scheduler stops before the creators and the pool do, so no further firing
            // of its triggers asks for a creator run while those are being ended.
            if (scheduler)
            {
                scheduler->Deactivate();
                scheduler.Release();
            }
            // A creator has no time-out and the pool waits for its tasks, so a
            // creator that hangs would hang the shut-down: end them first.
            if (children)
                children->TerminateAll();
            // The registry is closed by now, so a task the pool still takes up starts no creator
            // and ends soon. With the default grace period of 10000 ms, a creator that ignores
            // SIGTERM delays this point by about ten seconds before it gets SIGKILL.
            if (pool)
            {
                pool->Deactivate();
                pool.Release();
            }
            return KY_R_OK;
        });
}

// Brings up the host scheduler, the creator pool and the execution path, then binds the triggers
// and subscribes to changes last. A failing step returns at once and undoes nothing: what earlier
// steps stored stays until Deactivate or the destructor ends it. While a host scheduler is held,
// another call fails in the first step with KY_R_INVALID_OBJECT_STATE.
KYRESULT CKESHSchedulerImpl::Initialize(const CKyString& projectArgument, PI::IObject* pRuntime,
                                        PI::IObjectArray* pTriggers)
{
    constexpr const char* function = "KESH::CKESHSchedulerImpl::Initialize";
    if (pRuntime == nullptr)
    {
        KY_TRACE_PRECONDITION(Engine(), function, "pRuntime != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    if (pTriggers == nullptr)
    {
        KY_TRACE_PRECONDITION(Engine(), function, "pTriggers != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    return SchedulerGuard::Result(
        [&]
        {
            // Held for the whole start-up, so other threads that need m_Lock wait until it is
            // over. The three Initialize helpers lock it again on this thread, so m_Lock has to be
            // a recursive mutex.
            std::lock_guard lock(m_Lock);
            KYRESULT rc = InitializePIScheduler();
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(Engine(), "InitializePIScheduler()", rc, function);
                return rc;
            }
            rc = InitializeCreatorThreadPool();
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(Engine(), "InitializeCreatorThreadPool()", rc, function);
                return rc;
            }
            rc = InitializeExecutionPath();
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(Engine(), "InitializeExecutionPath()", rc, function);
                return rc;
            }
            m_ProjectArgument = projectArgument;

            // A list that cannot be counted is treated as empty: the start-up goes on without
            // triggers instead of failing.
            uint32_t count = 0;
            if (pTriggers->Count(&count) < 0)
                count = 0;
            for (uint32_t index = 0; index < count; ++index)
            {
                CKyCompPtr<PI::IObject> pTrigger;
                // An element that cannot be read, or is null, is skipped, and the later ones are
                // still bound.
                if (pTriggers->ElementAt(index, pTrigger.PutOut()) < 0 || !pTrigger)
                    continue;
                // A trigger that cannot be bound is traced but does not stop the start-up. Its
                // error code goes no further, since rc is overwritten by the next call.
                rc = AddTrigger(pTrigger);
                if (rc < 0)
                    KY_TRACE_CALL_FAILED(Engine(), "AddTrigger(pTrigger)", rc, function);
            }

            CKyCompPtr<IKyUnknown> ptrUnknown;
            rc = CreateMainPluginByKey(L"PIObjectTypeFactory", ptrUnknown.PutOut());
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(
                    Engine(), "CreateMainPluginByKey(CKyString(L\"PIObjectTypeFactory\"), &ptrUnknown)", rc,
                    function);
                return rc;
            }
            CKyCompPtr<PI::IObjectTypeFactory> objIObjectTypeFactory;
            if (ptrUnknown.QueryInterface(PI::IID_IObjectTypeFactory, objIObjectTypeFactory) < 0 ||
                !objIObjectTypeFactory)
                return KY_R_FAIL;

            CKyCompPtr<PI::IObjectType> objType;
            rc = objIObjectTypeFactory->GetObjectType(ReportTrigger::Name.c_str(), objType.PutOut());
            if (rc < 0 || !objType)
            {
                // A success code with a null type would otherwise be returned as a successful
                // start-up, so it is turned into an error here.
                rc = rc < 0 ? rc : KY_R_EMPTY_VALUE;
                KY_TRACE_CALL_FAILED(Engine(),
                                     "objIObjectTypeFactory->GetObjectType(ReportTrigger::Name, &objType)",
                                     rc, function);
                return rc;
            }
            // Subscribing with an empty filter would hear nothing while the
            // start-up reported success: a type that cannot be listed fails it.
            CKyCompPtr<PI::IObjectType> ptrObjectType;
            rc = objType.QueryInterface(PI::IID_IObjectType, ptrObjectType);
            if (rc < 0 || !ptrObjectType)
            {
                rc = rc < 0 ? rc : KY_R_NO_INTERFACE;
                KY_TRACE_CALL_FAILED(
                    Engine(),
                    "objType->QueryInterface(PI::IID_IObjectType, reinterpret_cast<void**>(&ptrObjectType))",
                    rc, function);
                return rc;
            }
            using CTypeArray = KyInternal::CKyArrayInterfaceImpl<PI::IObjectTypeArray>;
            // The filter holds the ReportTrigger type alone, so the subscription asks for the
            // notifications of these objects and not of the whole runtime.
            CKyCompPtr<CTypeArray> arrObject(new CTypeArray());
            arrObject->Append(std::move(ptrObjectType));

            rc = pRuntime->Subscribe(true, arrObject, static_cast<PI::IObjectNotification*>(this));
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(Engine(), "pRuntime->Subscribe(true, arrObject, this)", rc, function);
                return rc;
            }
            // Stored only once the subscription has succeeded, because Deactivate takes a non-null
            // m_ptrRuntime as the sign that there is something to unsubscribe.
            m_ptrRuntime = pRuntime;
            return KY_R_OK;
        });
}

// Works on a local pointer and moves it into m_ptrScheduler only after activation and
// initialization have both succeeded. After a failure the member is still null, so a later
// Initialize can try again.
KYRESULT CKESHSchedulerImpl::InitializePIScheduler()
{
    constexpr const char* function = "KESH::CKESHSchedulerImpl::InitializePIScheduler";
    std::lock_guard lock(m_Lock);
    if (m_ptrScheduler)
    {
        KY_TRACE_PRECONDITION(Engine(), function, "m_ptrScheduler == nullptr", "KY_R_INVALID_OBJECT_STATE");
        return KY_R_INVALID_OBJECT_STATE;
    }
    CKyCompPtr<IKyUnknown> ptrUnknown;
    KYRESULT rc = CreateMainPluginByKey(PI::CN_Scheduler, ptrUnknown.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(Engine(), "CreateMainPluginByKey(CKyString(\"PIScheduler\"), &ptrUnknown)", rc,
                             function);
        return rc;
    }
    CKyCompPtr<PI::IScheduler> ptrScheduler;
    // A success without an object skips the query with KY_R_OK; the null check on ptrScheduler
    // below then answers KY_R_INVALID_POINTER.
    rc = ptrUnknown ? ptrUnknown.QueryInterface(PI::IID_IScheduler, ptrScheduler) : KY_R_OK;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(
            Engine(),
            "ptrUnknown->QueryInterface(PI::IID_IScheduler, reinterpret_cast<IKyUnknown**>(&ptrScheduler))",
            rc, function);
        return rc;
    }
    // A success without an interface is no plug-in to use.
    if (!ptrScheduler)
    {
        KY_TRACE_PRECONDITION_NULL(Engine(), function, "ptrScheduler");
        return KY_R_INVALID_POINTER;
    }
    rc = ptrScheduler->Activate();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(Engine(), "ptrScheduler->Activate()", rc, function);
        return rc;
    }
    KYRESULT initialized = KY_R_FAIL;
    try
    {
        // Passing this as the ITriggerNotify makes the scheduler object the receiver of the host's
        // firings.
        initialized = ptrScheduler->Initialize(nullptr, static_cast<PI::ITriggerNotify*>(this));
    }
    catch (...)
    {
        // It was activated: it is deactivated before it goes.
        ptrScheduler->Deactivate();
        // Ends in the guard around Initialize, which turns std::bad_alloc into KY_R_OUT_OF_MEMORY
        // and anything else into KY_R_FAIL.
        throw;
    }
    if (initialized < 0)
    {
        rc = ptrScheduler->Deactivate();
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(Engine(), "ptrScheduler->Deactivate()", rc, function);
            return rc;
        }
        // The host's own error code is not passed on: the caller gets KY_R_NO_INIT, or the code of
        // the deactivation when that failed too.
        return KY_R_NO_INIT;
    }
    m_ptrScheduler = std::move(ptrScheduler);
    return KY_R_OK;
}

// Follows the same pattern as InitializePIScheduler, but a failed initialization returns the
// pool's own code. If it fails, the host scheduler made before it stays in m_ptrScheduler.
KYRESULT CKESHSchedulerImpl::InitializeCreatorThreadPool()
{
    constexpr const char* function = "KESH::CKESHSchedulerImpl::InitializeCreatorThreadPool";
    std::lock_guard lock(m_Lock);
    if (m_CreatorExecutionThreadPool)
    {
        KY_TRACE_PRECONDITION(Engine(), function, "m_CreatorExecutionThreadPool == nullptr",
                              "KY_R_INVALID_OBJECT_STATE");
        return KY_R_INVALID_OBJECT_STATE;
    }
    CKyCompPtr<IKyUnknown> ptrUnknown;
    KYRESULT rc = CreateMainPluginByKey(PI::CN_ThreadPool, ptrUnknown.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(Engine(),
                             "CreateMainPluginByKey(CKyString(PI::CN_ThreadPool), "
                             "reinterpret_cast<IKyUnknown**>(&ptrUnknown))",
                             rc, function);
        return rc;
    }
    CKyCompPtr<PI::IThreadPool> ptrThreadPool;
    rc = ptrUnknown ? ptrUnknown.QueryInterface(PI::IID_IThreadPool, ptrThreadPool) : KY_R_OK;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(
            Engine(),
            "ptrUnknown->QueryInterface(PI::IID_IThreadPool, reinterpret_cast<IKyUnknown**>(&ptrThreadPool))",
            rc, function);
        return rc;
    }
    // A success without an interface is no plug-in to use.
    if (!ptrThreadPool)
    {
        KY_TRACE_PRECONDITION_NULL(Engine(), function, "ptrThreadPool");
        return KY_R_INVALID_POINTER;
    }
    // Made before the pool is activated: nothing is left to fail after it
    // has started.
    auto children = std::make_shared<CCreatorChildren>(m_CreatorGracePeriod);
    rc = ptrThreadPool->Activate();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(Engine(), "ptrThreadPool->Activate()", rc, function);
        return rc;
    }
    try
    {
        // With the constructor's values this asks for a capacity of 5 and a queue size of 20.
        rc = ptrThreadPool->Initialize(creatorExecutionCapacity, creatorExecutionQueueSize, true);
    }
    catch (...)
    {
        ptrThreadPool->Deactivate();
        throw;
    }
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(
            Engine(), "ptrThreadPool->Initialize(creatorExecutionCapacity, creatorExecutionQueueSize, true)",
            rc, function);
        // It was activated: it is deactivated before it goes.
        ptrThreadPool->Deactivate();
        return rc;
    }
    // Registry and pool are stored together under the lock, so another thread that takes m_Lock
    // never finds a pool without the registry that can end its creators.
    m_CreatorChildren = std::move(children);
    m_CreatorExecutionThreadPool = std::move(ptrThreadPool);
    // Not negative here, but it may be a success code other than KY_R_OK, so callers must test for
    // less than 0.
    return rc;
}

// Keeps the folder of the executable and drops its file name. With '/' as separator, /opt/app/run
// splits into an empty part, opt, app and run; joining all but the last gives /opt/app/. A bare
// run is a single part and leaves the path empty.
KYRESULT CKESHSchedulerImpl::InitializeExecutionPath()
{
    std::lock_guard lock(m_Lock);
    KYSTR path = nullptr;
    OSGetExecutableFilePath(&path);
    CKyString executable;
    executable.Attach(path);

    const std::vector<CKyString> parts = SplitPath(executable);
    // The separator is appended as text, so it needs a terminating zero behind it.
    const KYCHAR separator[] = {PathSeparator, 0};
    CKyString executionPath;
    // Written as index + 1 < size so that the last part is left out without subtracting from an
    // unsigned size.
    for (size_t index = 0; index + 1 < parts.size(); ++index)
    {
        executionPath.Append(parts[index]);
        executionPath.AppendText(separator);
    }
    m_ExecutionPath = executionPath;
    // The result stays 0, but every later Start will refuse: say why once.
    if (m_ExecutionPath.IsEmpty())
        KY_TRACE(Engine(), 2,
                 "%1: The executable path '%2' names no folder. No report creator can be started",
                 "KESH::CKESHSchedulerImpl::InitializeExecutionPath", executable);
    return KY_R_OK;
}

// Answers at least one part, even for empty text, and keeps empty parts: a//b gives a, an empty
// part and b, while a/ gives a and an empty part. InitializeExecutionPath relies on this, since
// the last part is what it drops as the file name.
std::vector<CKyString> CKESHSchedulerImpl::SplitPath(const CKyString& text)
{
    std::vector<CKyString> parts;
    std::wstring_view rest = text.View();
    while (!rest.empty())
    {
        const size_t at = rest.find(PathSeparator);
        if (at == std::wstring_view::npos)
            break;
        parts.emplace_back(rest.substr(0, at));
        // The separator was found at this position, so at + 1 is at most the remaining length;
        // when it ends the text, rest becomes empty and the loop stops.
        rest.remove_prefix(at + 1);
    }
    parts.emplace_back(rest);
    return parts;
}

// Takes effect when InitializeCreatorThreadPool makes the registry, so it has to be called before
// Initialize. A registry that already exists keeps the period it was made with.
void CKESHSchedulerImpl::SetCreatorGracePeriod(std::chrono::milliseconds gracePeriod)
{
    std::lock_guard lock(m_Lock);
    m_CreatorGracePeriod = gracePeriod;
}

CKESHSchedulerImpl::CBindings CKESHSchedulerImpl::Bindings() const
{
    // The four sizes are read under one lock, so they describe the same moment and can be compared
    // with each other.
    std::lock_guard lock(m_Lock);
    return {m_TriggerToObject.size(), m_ObjectToTrigger.size(), m_ObjectToRecurrentTrigger.size(),
            m_ObjectToTagTrigger.size()};
}

CKyString CKESHSchedulerImpl::GetExecutionPath() const
{
    std::lock_guard lock(m_Lock);
    return m_ExecutionPath;
}

CKyString CKESHSchedulerImpl::GetProjectArgument() const
{
    std::lock_guard lock(m_Lock);
    return m_ProjectArgument;
}

// Looks the object up by its address, so it must be the same interface pointer that was bound. An
// unknown object gives null. The result holds its own reference, so the trigger outlives the
// removal of its binding.
CKyCompPtr<CKESHRecurrentTriggerImpl> CKESHSchedulerImpl::RecurrentTriggerOf(PI::IObject* pObject) const
{
    std::lock_guard lock(m_Lock);
    const auto it = m_ObjectToRecurrentTrigger.find(pObject);
    return it != m_ObjectToRecurrentTrigger.end() ? it->second : nullptr;
}

CKyCompPtr<CKESHTagTriggerImpl> CKESHSchedulerImpl::TagTriggerOf(PI::IObject* pObject) const
{
    std::lock_guard lock(m_Lock);
    const auto it = m_ObjectToTagTrigger.find(pObject);
    return it != m_ObjectToTagTrigger.end() ? it->second : nullptr;
}

// Null before the pool has been set up and again after Deactivate. A caller that took the pointer
// earlier keeps the registry alive, but once TerminateAll has run it refuses new creators.
std::shared_ptr<CCreatorChildren> CKESHSchedulerImpl::CreatorChildren() const
{
    std::lock_guard lock(m_Lock);
    return m_CreatorChildren;
}
} // namespace KESH
