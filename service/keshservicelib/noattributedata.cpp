/*
 * Reports a failed attribute read from three values fixed at construction, so the getters take no
 * lock and may be called in any order. Each getter that has a value traces and refuses a null
 * out-pointer, and otherwise copies the stored value out. The object lives on the heap and deletes
 * itself with its last reference.
 */
#include "service/keshservicelib/noattributedata.h"

#include "framework/kytrace.h"

namespace KESH
{
CKESHNoAttributeData::CKESHNoAttributeData(KYRESULT errorCode, const CKyUUID& objectId,
                                           uint32_t attributeId) noexcept
    : m_ErrorCode(errorCode), m_ObjectId(objectId), m_AttributeId(attributeId)
{
}

uint32_t CKESHNoAttributeData::AddRef()
{
    return m_RefCount.IncrementRef();
}

uint32_t CKESHNoAttributeData::Release()
{
    // The new count is kept in a local because m_RefCount is gone once the object has deleted
    // itself.
    const uint32_t remaining = m_RefCount.DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CKESHNoAttributeData::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<PI::IAttributeData>(PI::IID_IAttributeData, this)});
}

KYRESULT CKESHNoAttributeData::GetErrorCode(KYRESULT* pErrorCode)
{
    if (pErrorCode == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::CKESHNoAttributeData::GetErrorCode",
                                   "pErrorCode");
        return KY_R_INVALID_POINTER;
    }
    *pErrorCode = m_ErrorCode;
    // Success here only means the stored code was written; the outcome of the read itself is in
    // *pErrorCode.
    return KY_R_OK;
}

KYRESULT CKESHNoAttributeData::GetId(KYUUID* pId)
{
    if (pId == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::CKESHNoAttributeData::GetId", "pId");
        return KY_R_INVALID_POINTER;
    }
    *pId = m_ObjectId;
    return KY_R_OK;
}

KYRESULT CKESHNoAttributeData::Reserved5(void*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHNoAttributeData::GetAttributeId(uint32_t* pAttributeId)
{
    if (pAttributeId == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "KESH::CKESHNoAttributeData::GetAttributeId",
                                   "pAttributeId");
        return KY_R_INVALID_POINTER;
    }
    *pAttributeId = m_AttributeId;
    return KY_R_OK;
}

KYRESULT CKESHNoAttributeData::GetValue(KYVARIANT*)
{
    return KY_R_EMPTY_VALUE;
}
} // namespace KESH
