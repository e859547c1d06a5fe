// Base of a component that several host callers activate: the first Activate
// runs the start-up hook, the last Deactivate the shut-down hook, and the calls
// in between only count.
//
// States (moved only by Activate and Deactivate, under m_Mutex):
//   inactive  count 0, flag clear  -- Activate, OnFirstActivation succeeds -->  active
//   active    count n >= 1, flag set  -- Activate: n + 1; Deactivate: n - 1
//   active n = 1  -- Deactivate (count 0 while OnLastDeactivation runs) -->  inactive
// A failing OnFirstActivation leaves the component inactive; the next Activate
// runs it again. The reference count is independent of the activation count.
#pragma once

#include "framework/kycomponent.h"
#include "kycore/kyresult.h"
#include <kycore/kyunknown.h>

#include <cstdint>
#include <mutex>

namespace PI
{
class CSingletonComponent : public CKyCoClass, public IKyComponentLifecycle, public CKyAtomicRefCount
{
public:
    CSingletonComponent() = default;
    ~CSingletonComponent() override;

    uint32_t AddRef() override;
    uint32_t Release() override;
    // Answers IKyUnknown and IKyComponentLifecycle with the lifecycle face; a
    // class with further faces answers through its own QueryInterface.
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    // Answer 0, the failure of OnFirstActivation, or KY_R_FAIL when the lock
    // itself fails.
    KYRESULT Activate() override;
    // Answer 0, the result of OnLastDeactivation, or KY_R_FAIL when the lock
    // itself fails. An extra Deactivate is traced and answered 0.
    KYRESULT Deactivate() override;

    uint32_t GetActivationCount();
    bool IsActive();

protected:
    // Both run with m_Mutex held, so they never overlap; the mutex is
    // recursive, so a hook may call Activate or Deactivate again.
    virtual KYRESULT OnFirstActivation() = 0;
    virtual KYRESULT OnLastDeactivation() = 0;

private:
    std::recursive_mutex m_Mutex;
    uint32_t m_ActivationCount = 0;
    bool m_Active = false;
};
} // namespace PI
