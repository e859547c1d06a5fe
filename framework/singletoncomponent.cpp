/*
 * Counts activations under one recursive mutex, so that start-up and shut-down work runs only when
 * the count leaves or returns to zero. Two Activate calls followed by two Deactivate calls take
 * the count through 1, 2, 1, 0. Exceptions from a hook or the lock become result codes and do not
 * reach the caller.
 */
#include "framework/singletoncomponent.h"

#include "framework/kytrace.h"

#include <new>

namespace PI
{
namespace
{
// Maps an exception that a hook or the lock let out to a result code.
KYRESULT ResultOfException() noexcept
{
    try
    {
        // Rethrows the exception being handled, so this may only be called from within a catch
        // block; elsewhere the bare throw would terminate the process.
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
} // namespace

CSingletonComponent::~CSingletonComponent()
{
    // Activation and reference counts are independent: a component may be
    // released while still active. Its shut-down hook is not run here.
    if (m_ActivationCount != 0)
        KY_TRACE(KyTrace::FrameworkEngine, 2, "Missing number of deactivations. %1", m_ActivationCount);
}

uint32_t CSingletonComponent::AddRef()
{
    return IncrementRef();
}

uint32_t CSingletonComponent::Release()
{
    return ReleaseCoClass(*this);
}

KYRESULT CSingletonComponent::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<IKyComponentLifecycle>(IID_IKyComponentLifecycle, this)});
}

KYRESULT CSingletonComponent::Activate()
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        if (m_ActivationCount > 0)
        {
            ++m_ActivationCount;
            return KY_R_OK;
        }
        // Count and flag are still untouched here, so a negative result or an exception leaves
        // them as they were.
        const KYRESULT rc = OnFirstActivation();
        if (rc >= 0)
        {
            m_Active = true;
            m_ActivationCount = 1;
        }
        return rc;
    }
    catch (...)
    {
        return ResultOfException();
    }
}

KYRESULT CSingletonComponent::Deactivate()
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        // Without this check the unsigned count would wrap from 0 to 4294967295.
        if (m_ActivationCount == 0)
        {
            KY_TRACE(KyTrace::FrameworkEngine, 2, "Component already deactivated");
            return KY_R_OK;
        }
        if (--m_ActivationCount > 0)
            return KY_R_OK;
        KYRESULT rc = KY_R_FAIL;
        // Caught here rather than by the outer handler, so that a throwing hook still reaches the
        // clearing of m_Active.
        try
        {
            rc = OnLastDeactivation();
        }
        catch (...)
        {
            rc = ResultOfException();
        }
        // Inactive afterwards whatever the hook answered.
        m_Active = false;
        return rc;
    }
    catch (...)
    {
        return ResultOfException();
    }
}

uint32_t CSingletonComponent::GetActivationCount()
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        return m_ActivationCount;
    }
    catch (...)
    {
        return 0;
    }
}

bool CSingletonComponent::IsActive()
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        // Inside OnLastDeactivation this still answers true although the count is already 0.
        return m_Active;
    }
    catch (...)
    {
        return false;
    }
}
} // namespace PI
