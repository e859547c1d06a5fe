// What the two trigger objects share: the reference count, the interface
// query rule, and the listener list with Register, Unregister and
// NotifyConfigurationChange.
//
// Locking: each trigger object guards its fields and its listener list with
// one mutex of its own, taken by every getter, setter, Register and
// Unregister. NotifyConfigurationChange copies the list under the mutex and
// calls the listeners outside it, so a listener may read the trigger, and
// register or unregister itself, from inside OnConfigurationChange.
#pragma once

#include "framework/kycomponent.h"
#include "framework/kycompptr.h"
#include "framework/kytrace.h"
#include "kycore/kyresult.h"
#include <pi/scheduler.h>

#include <mutex>
#include <vector>

namespace KESH
{
// Derived names its functions for the traces:
//   static constexpr const char* RegisterFunction = "KESH::CX::Register";
//   static constexpr const char* UnregisterFunction = "KESH::CX::Unregister";
template <class Derived, class Interface, const KYUUID& InterfaceId>
class CKESHTriggerBase : public Interface, public CKyAtomicRefCount
{
public:
    uint32_t AddRef() override { return IncrementRef(); }
    uint32_t Release() override
    {
        const uint32_t remaining = DecrementRef();
        if (remaining == 0)
            delete this;
        return remaining;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(
            iid, ppv, {KyFace<Interface>(InterfaceId, this), KyFace<PI::ITrigger>(PI::IID_ITrigger, this)});
    }

    KYRESULT Register(PI::ITriggerConfigurationChange* pConfigurationChange) override
    {
        if (pConfigurationChange == nullptr)
        {
            KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, Derived::RegisterFunction,
                                  "pConfigurationChange != nullptr", "KY_R_INVALID_ARGUMENTS");
            return KY_R_INVALID_ARGUMENTS;
        }
        try
        {
            CKyCompPtr<PI::ITriggerConfigurationChange> listener(pConfigurationChange);
            std::lock_guard lock(m_Mutex);
            m_Listeners.push_back(std::move(listener));
        }
        catch (const std::bad_alloc&)
        {
            return KY_R_OUT_OF_MEMORY;
        }
        return KY_R_OK;
    }

    KYRESULT Unregister(PI::ITriggerConfigurationChange* pConfigurationChange) override
    {
        if (pConfigurationChange == nullptr)
        {
            KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, Derived::UnregisterFunction,
                                  "pConfigurationChange != nullptr", "KY_R_INVALID_ARGUMENTS");
            return KY_R_INVALID_ARGUMENTS;
        }
        CKyCompPtr<PI::ITriggerConfigurationChange> removed;
        {
            std::lock_guard lock(m_Mutex);
            for (auto it = m_Listeners.begin(); it != m_Listeners.end(); ++it)
                if (it->Get() == pConfigurationChange)
                {
                    removed = std::move(*it);
                    m_Listeners.erase(it);
                    break;
                }
        }
        // The list's reference is dropped outside the mutex: the listener's
        // Release may run code that reads this trigger.
        return removed ? KY_R_OK : KY_R_FAIL;
    }

    // Tells every listener, in registration order, that a value changed.
    KYRESULT NotifyConfigurationChange()
    {
        std::vector<CKyCompPtr<PI::ITriggerConfigurationChange>> listeners;
        try
        {
            std::lock_guard lock(m_Mutex);
            listeners = m_Listeners;
        }
        catch (const std::bad_alloc&)
        {
            return KY_R_OUT_OF_MEMORY;
        }
        PI::ITrigger* self = this;
        for (const auto& listener : listeners)
            listener->OnConfigurationChange(self);
        return KY_R_OK;
    }

    // Registrations held now (tests).
    size_t ListenerCount() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Listeners.size();
    }

protected:
    CKESHTriggerBase() = default;
    ~CKESHTriggerBase() override = default;

    // Drops every listener; the derived destructor calls it after its own
    // fields are gone.
    void ReleaseListeners() noexcept
    {
        std::vector<CKyCompPtr<PI::ITriggerConfigurationChange>> listeners;
        {
            std::lock_guard lock(m_Mutex);
            listeners.swap(m_Listeners);
        }
    }

    mutable std::mutex m_Mutex;

private:
    std::vector<CKyCompPtr<PI::ITriggerConfigurationChange>> m_Listeners;
};
} // namespace KESH
