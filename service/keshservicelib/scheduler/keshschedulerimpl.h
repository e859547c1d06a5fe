// The report scheduler: turns the recurrent and tag trigger objects of the
// model into triggers of the host's scheduler, follows their changes, and
// starts the enabled report tasks of a trigger that fires on the creator
// thread pool.
//
// Faces: PI::IObjectNotification (also its IKyUnknown) for the object
// framework's notifications on the HmiRuntime object, PI::ITriggerNotify, the
// sink handed to the host scheduler, and KESH::IKESHScheduler (also its
// IKyComponentLifecycle), through which the service holds it.
//
// States, and the one call that moves between each pair:
//   Constructed --Initialize-->  Running      (host scheduler, pool, subscription)
//   Constructed --Initialize-->  Partial      (a step failed: what the steps
//                                              before it set up stays)
//   Running | Partial --Deactivate--> Deactivated
//   any --last Release--> destroyed
// Deactivated: no host scheduler, no pool, no subscription; Start and every
// trigger binding refuse with KY_R_INVALID_OBJECT_STATE.
//
// Locking: m_Lock (recursive) guards every member below it. Calls that may
// wait for a thread that itself waits for m_Lock are made after releasing
// it: the host scheduler's Deactivate (joins its firing thread), the end of
// the subscription (waits for a notification in progress) and the end of the
// creators and of the pool. The scheduler never calls into the service, so
// the service lock is always taken before m_Lock, never after.
#pragma once

#include "service/keshservicelib/scheduler/creatorchildren.h"
#include "service/keshservicelib/scheduler/ikeshscheduler.h"
#include "service/keshservicelib/scheduler/keshrecurrenttriggerimpl.h"
#include "service/keshservicelib/scheduler/keshtagtriggerimpl.h"

#include "framework/kycomponent.h"
#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include "kycore/kyresult.h"
#include <pi/objectframework.h>
#include <pi/scheduler.h>
#include <pi/threadpool.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace KESH
{
// Orders owning pointers (and lookups by plain pointer) by the pointer's
// value, as unsigned.
struct CPointerOrder
{
    using is_transparent = void;

    template <class T> static uintptr_t Address(const CKyCompPtr<T>& pointer) noexcept
    {
        return reinterpret_cast<uintptr_t>(pointer.Get());
    }
    template <class T> static uintptr_t Address(T* pointer) noexcept
    {
        return reinterpret_cast<uintptr_t>(pointer);
    }
    template <class A, class B> bool operator()(const A& a, const B& b) const noexcept
    {
        return Address(a) < Address(b);
    }
};

class CKESHSchedulerImpl final : public PI::IObjectNotification,
                                 public PI::ITriggerNotify,
                                 public IKESHScheduler,
                                 public CKyAtomicRefCount
{
public:
    CKESHSchedulerImpl();

    // IKyUnknown, shared by the three faces.
    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    // IKyComponentLifecycle (Activate does nothing)
    KYRESULT Activate() override;
    KYRESULT Deactivate() override;

    // Start-up: the host scheduler, the creator pool, the execution path, the
    // triggers found and the subscription on the HmiRuntime object.
    KYRESULT Initialize(const CKyString& projectArgument, PI::IObject* pRuntime,
                        PI::IObjectArray* pTriggers) override;
    KYRESULT InitializePIScheduler();
    KYRESULT InitializeCreatorThreadPool();
    KYRESULT InitializeExecutionPath();
    // Splits at the platform's path separator; see InitializeExecutionPath.
    static std::vector<CKyString> SplitPath(const CKyString& text);

    // Binding (the caller of AddTrigger holds m_Lock).
    KYRESULT AddTrigger(PI::IObject* pObject);
    KYRESULT AddRecurrenceTrigger(PI::IObject* pTrigger, PI::IAttributeAccess* pAttributeAccess);
    KYRESULT AddTagTrigger(PI::IObject* pTrigger, PI::IAttributeAccess* pAttributeAccess);

    // PI::IObjectNotification
    void OnAttributeChanged(PI::IObject* pObject, uint32_t attributeId, const KYVARIANT& oldValue,
                            const KYVARIANT& newValue) override;
    void OnReset() override;
    void OnCreate(PI::IObject* pObject, bool moreToCome, PI::IObject* pParent) override;
    void OnDelete(PI::IObject* pObject) override;
    void Reserved7() override;
    void Reserved8() override;
    void OnSynchronize(uint32_t synchronizationId, IKyUnknown* pToken) override;

    // PI::ITriggerNotify
    void OnTrigger(PI::ITrigger* pTrigger, uint32_t status) override;

    // Queues one run of the report creator for the task.
    KYRESULT Start(const KYUUID& globalId, KYSTR taskName) override;

    // How long the scheduler's deactivation lets running creators end after
    // SIGTERM before it kills them; takes effect at the next creator pool.
    void SetCreatorGracePeriod(std::chrono::milliseconds gracePeriod);

    // What tests read.
    struct CBindings
    {
        size_t TriggerToObject = 0;
        size_t ObjectToTrigger = 0;
        size_t ObjectToRecurrentTrigger = 0;
        size_t ObjectToTagTrigger = 0;
    };
    CBindings Bindings() const;
    CKyString GetExecutionPath() const;
    CKyString GetProjectArgument() const;
    // The trigger bound to the object, as handed to the host scheduler (null
    // when the object is not bound); one reference for the caller.
    CKyCompPtr<CKESHRecurrentTriggerImpl> RecurrentTriggerOf(PI::IObject* pObject) const;
    CKyCompPtr<CKESHTagTriggerImpl> TagTriggerOf(PI::IObject* pObject) const;
    // The registry of the running creators (null before the pool exists and
    // after Deactivate).
    std::shared_ptr<CCreatorChildren> CreatorChildren() const;

    static constexpr uint32_t RecurrentTriggerTypeId = 0x1B0003;
    static constexpr uint32_t TagTriggerTypeId = 0x1B0004;

private:
    ~CKESHSchedulerImpl() override;

    template <class Map> static void EraseKey(Map& map, PI::IObject* pObject);

    mutable std::recursive_mutex m_Lock;
    CKyCompPtr<PI::IScheduler> m_ptrScheduler;
    std::map<CKyCompPtr<PI::ITrigger>, CKyCompPtr<PI::IObject>, CPointerOrder> m_TriggerToObject;
    std::map<CKyCompPtr<PI::IObject>, CKyCompPtr<PI::ITrigger>, CPointerOrder> m_ObjectToTrigger;
    std::map<CKyCompPtr<PI::IObject>, CKyCompPtr<CKESHRecurrentTriggerImpl>, CPointerOrder>
        m_ObjectToRecurrentTrigger;
    std::map<CKyCompPtr<PI::IObject>, CKyCompPtr<CKESHTagTriggerImpl>, CPointerOrder> m_ObjectToTagTrigger;
    CKyString m_ProjectArgument;
    CKyString m_ExecutionPath;
    CKyCompPtr<PI::IThreadPool> m_CreatorExecutionThreadPool;
    const uint32_t creatorExecutionCapacity;
    const uint32_t creatorExecutionQueueSize;
    // The object the subscription was made on, kept so that Deactivate can
    // end it; null until Subscribe succeeded and after Deactivate.
    CKyCompPtr<PI::IObject> m_ptrRuntime;
    // The creators started on the current pool, ended before the pool is.
    std::shared_ptr<CCreatorChildren> m_CreatorChildren;
    std::chrono::milliseconds m_CreatorGracePeriod = CCreatorChildren::DefaultGracePeriod;
};
} // namespace KESH
