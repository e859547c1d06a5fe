/*
 * Implements a reference-counted scheduler double and the process-wide control object that steers
 * it. The factory makes an instance and keeps a reference to it in the control's list, so a test
 * can still inspect it after the service lets go. Activate, Initialize and Start record the call
 * first and then look up the answer the test chose. The instance's mutex guards its strings and
 * start list, the control's mutex guards the answers, the hold and the list, and no method here
 * holds both at once.
 */
#include "support/fakescheduler.h"

#include "framework/kycomponent.h"

namespace KyTest
{
uint32_t CFakeScheduler::AddRef()
{
    return m_Count.fetch_add(1) + 1;
}

uint32_t CFakeScheduler::Release()
{
    // fetch_sub gives the count before the subtraction: with two references the first Release
    // answers 1 and the second answers 0 and deletes. The local copy is needed because no member
    // may be read after the delete.
    const uint32_t remaining = m_Count.fetch_sub(1) - 1;
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CFakeScheduler::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv,
                            {KyFace<KESH::IKESHScheduler>(KESH::IID_IKESHScheduler, this),
                             KyFace<IKyComponentLifecycle>(IID_IKyComponentLifecycle, this)});
}

KYRESULT CFakeScheduler::Activate()
{
    // Counted before the answer is looked up, so a refused activation still shows in Activations()
    // while Running() stays as it was.
    ++m_Activations;
    std::lock_guard lock(FakeSchedulers().m_Mutex);
    if (FakeSchedulers().m_ActivateResult < 0)
        return FakeSchedulers().m_ActivateResult;
    m_Running = true;
    return 0;
}

KYRESULT CFakeScheduler::Deactivate()
{
    ++m_Deactivations;
    m_Running = false;
    return 0;
}

KYRESULT CFakeScheduler::Initialize(const CKyString& projectArgument, PI::IObject* pRuntime,
                                    PI::IObjectArray* pTriggers)
{
    ++m_Initialisations;
    {
        // The inner scope drops the instance lock before the wait below; otherwise
        // ProjectArgument() would block for as long as Initialize is held.
        std::lock_guard lock(m_Mutex);
        m_ProjectArgument = projectArgument.c_str();
    }
    m_HadRuntime = pRuntime != nullptr;
    uint32_t count = 0;
    // A null array or a failing Count leaves the earlier trigger count in place, which is 0 on a
    // new scheduler.
    if (pTriggers != nullptr && pTriggers->Count(&count) >= 0)
        m_TriggerCount = count;
    CFakeSchedulerControl& control = FakeSchedulers();
    std::unique_lock lock(control.m_Mutex);
    // Entry is announced before the wait, so WaitForInitializeEntered(1, ...) can succeed while
    // this call is still held.
    ++control.m_InitializeEntered;
    control.m_Changed.notify_all();
    // Waiting gives up the control mutex, which lets ReleaseInitialize in. The same condition
    // variable also signals entries, so the predicate sorts out wake-ups meant for others.
    control.m_Changed.wait(lock, [&] { return !control.m_HoldInitialize; });
    // Read after the hold ends, so a result set while the call was held still counts.
    const KYRESULT result = control.m_InitializeResult;
    // Copied under the lock and run after the unlock: the action may call the control's setters,
    // which would deadlock on this non-recursive mutex otherwise.
    const std::function<void()> during = control.m_DuringInitialize;
    lock.unlock();
    if (result < 0)
        return result;
    m_Running = true;
    if (during)
        during();
    return 0;
}

KYRESULT CFakeScheduler::Start(const KYUUID& taskId, KYSTR taskName)
{
    {
        std::lock_guard lock(m_Mutex);
        // HadName keeps a null name apart from an empty one, since both are stored as empty text.
        m_Starts.push_back({CKyUUID(taskId), taskName != nullptr, taskName != nullptr ? taskName : L""});
    }
    if (taskName == nullptr)
        return KY_R_INVALID_ARGUMENTS;
    std::lock_guard lock(FakeSchedulers().m_Mutex);
    return FakeSchedulers().m_StartResult;
}

std::vector<CFakeScheduler::CStart> CFakeScheduler::Starts() const
{
    std::lock_guard lock(m_Mutex);
    return m_Starts;
}

std::wstring CFakeScheduler::ProjectArgument() const
{
    std::lock_guard lock(m_Mutex);
    return m_ProjectArgument;
}

void CFakeSchedulerControl::Reset()
{
    // Declared outside the locked scope so that the references it takes over are released, and
    // schedulers possibly destroyed, after the mutex is free.
    std::vector<CKyCompPtr<CFakeScheduler>> made;
    {
        std::lock_guard lock(m_Mutex);
        m_CreateResult = m_ActivateResult = m_InitializeResult = m_StartResult = 0;
        m_HoldInitialize = false;
        m_DuringInitialize = nullptr;
        m_InitializeEntered = 0;
        made.swap(m_Made);
        // Wakes an Initialize that is still held; it finds the hold cleared.
        m_Changed.notify_all();
    }
}

void CFakeSchedulerControl::SetCreateResult(KYRESULT result)
{
    std::lock_guard lock(m_Mutex);
    m_CreateResult = result;
}

void CFakeSchedulerControl::SetStartResult(KYRESULT result)
{
    std::lock_guard lock(m_Mutex);
    m_StartResult = result;
}

void CFakeSchedulerControl::SetActivateResult(KYRESULT result)
{
    std::lock_guard lock(m_Mutex);
    m_ActivateResult = result;
}

void CFakeSchedulerControl::SetInitializeResult(KYRESULT result)
{
    std::lock_guard lock(m_Mutex);
    m_InitializeResult = result;
}

void CFakeSchedulerControl::RunDuringInitialize(std::function<void()> action)
{
    std::lock_guard lock(m_Mutex);
    m_DuringInitialize = std::move(action);
}

void CFakeSchedulerControl::HoldInitialize()
{
    std::lock_guard lock(m_Mutex);
    m_HoldInitialize = true;
}

void CFakeSchedulerControl::ReleaseInitialize()
{
    std::lock_guard lock(m_Mutex);
    m_HoldInitialize = false;
    m_Changed.notify_all();
}

bool CFakeSchedulerControl::WaitForInitializeEntered(uint32_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Mutex);
    // The count is cumulative since the last Reset, so waiting for a second call means passing 2.
    // False means the time ran out first.
    return m_Changed.wait_for(lock, timeout, [&] { return m_InitializeEntered >= count; });
}

std::vector<CKyCompPtr<CFakeScheduler>> CFakeSchedulerControl::Made() const
{
    std::lock_guard lock(m_Mutex);
    return m_Made;
}

size_t CFakeSchedulerControl::MadeCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Made.size();
}

CFakeSchedulerControl& FakeSchedulers()
{
    static CFakeSchedulerControl control;
    return control;
}

KYRESULT FakeSchedulerFactory(KESH::IKESHScheduler** ppScheduler)
{
    if (ppScheduler == nullptr)
        return KY_R_INVALID_POINTER;
    *ppScheduler = nullptr;
    CFakeSchedulerControl& control = FakeSchedulers();
    std::lock_guard lock(control.m_Mutex);
    if (control.m_CreateResult < 0)
        return control.m_CreateResult;
    CKyCompPtr<CFakeScheduler> scheduler(new CFakeScheduler());
    // The list keeps its own reference beside the one detached to the caller. A refused creation
    // returns earlier, so it leaves a null output and does not raise MadeCount().
    control.m_Made.push_back(scheduler);
    *ppScheduler = scheduler.Detach();
    return 0;
}
} // namespace KyTest
