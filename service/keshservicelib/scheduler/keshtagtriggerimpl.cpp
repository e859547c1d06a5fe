/*
 * Holds the values of one tag trigger between two sides: the report scheduler writes them through
 * the setters, and the host scheduler reads them through the getters. Getters hand out copies made
 * under the base's mutex, so a later change does not reach what a reader already has. A setter
 * stores under the same mutex, leaves it and then notifies the listeners, which can read the new
 * value back from inside their callback.
 */
#include "service/keshservicelib/scheduler/keshtagtriggerimpl.h"

namespace KESH
{
namespace
{
// A new REF handle with a copy of the held one; null when none is held.
KYRESULT CopyOut(const CKyREF& ref, KYREF* out)
{
    *out = nullptr;
    // Holding no REF is a success with a null handle; callers tell it from a failed copy by the
    // result, since both leave null.
    if (!ref)
        return KY_R_OK;
    KYREF copy = nullptr;
    const KYRESULT rc = KyCopyREF(ref.Get(), &copy);
    if (rc < 0)
    {
        KyDestroyREF(copy);
        return rc;
    }
    *out = copy;
    return KY_R_OK;
}
} // namespace

CKESHTagTriggerImpl::~CKESHTagTriggerImpl()
{
    // The order of the fields' end: the condition tag, the condition value,
    // the tag, then the listeners (in the base).
    m_ConditionTag.Reset();
    KyVariantClear(m_ConditionValue.GetAddress());
    m_Tag.Reset();
    // Member destructors run only after this body, so without the explicit resets above the
    // listeners would go before the fields.
    ReleaseListeners();
}

KYRESULT CKESHTagTriggerImpl::GetId(KYREF* pId)
{
    if (pId == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, "KESH::CKESHTagTriggerImpl::GetId", "nullptr != pId",
                              "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    // The lock spans the copy, because SetId may replace the held REF on another thread.
    std::lock_guard lock(m_Mutex);
    return CopyOut(m_Tag, pId);
}

KYRESULT CKESHTagTriggerImpl::GetCondition(uint32_t* pCondition)
{
    if (pCondition == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, "KESH::CKESHTagTriggerImpl::GetCondition",
                              "pCondition != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    std::lock_guard lock(m_Mutex);
    *pCondition = m_Condition;
    return KY_R_OK;
}

KYRESULT CKESHTagTriggerImpl::GetConditionValue(KYVARIANT* pConditionValue)
{
    if (pConditionValue == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, "KESH::CKESHTagTriggerImpl::GetConditionValue",
                              "pConditionValue != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    // Copying into a local first leaves the caller's variant untouched when the copy fails.
    KYVARIANT copy;
    KyVariantInit(&copy);
    KYRESULT rc;
    {
        std::lock_guard lock(m_Mutex);
        rc = KyVariantCopy(&copy, m_ConditionValue.Ptr());
    }
    if (rc < 0)
    {
        KyVariantClear(&copy);
        return rc;
    }
    // The caller's variant is overwritten, not cleared: it receives the copy.
    *pConditionValue = copy;
    return KY_R_OK;
}

KYRESULT CKESHTagTriggerImpl::GetConditionTag(KYREF* pConditionTag)
{
    if (pConditionTag == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, "KESH::CKESHTagTriggerImpl::GetConditionTag",
                              "pConditionTag != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    std::lock_guard lock(m_Mutex);
    return CopyOut(m_ConditionTag, pConditionTag);
}

void CKESHTagTriggerImpl::SetId(KYREF id)
{
    {
        // The inner scope must end before the notification: NotifyConfigurationChange takes this
        // same non-recursive mutex and would deadlock.
        std::lock_guard lock(m_Mutex);
        m_Tag = id;
    }
    NotifyConfigurationChange();
}

void CKESHTagTriggerImpl::SetCondition(uint32_t condition)
{
    {
        std::lock_guard lock(m_Mutex);
        m_Condition = condition;
    }
    NotifyConfigurationChange();
}

void CKESHTagTriggerImpl::SetConditionValue(const KYVARIANT& conditionValue)
{
    {
        std::lock_guard lock(m_Mutex);
        // Clearing the held value would also empty the source if both were the same variant; the
        // listeners are told either way.
        if (&conditionValue != m_ConditionValue.Ptr())
        {
            KyVariantClear(m_ConditionValue.GetAddress());
            KyVariantCopy(m_ConditionValue.GetAddress(), &conditionValue);
        }
    }
    NotifyConfigurationChange();
}

void CKESHTagTriggerImpl::SetConditionTag(KYREF conditionTag)
{
    {
        std::lock_guard lock(m_Mutex);
        m_ConditionTag = conditionTag;
    }
    NotifyConfigurationChange();
}
} // namespace KESH
