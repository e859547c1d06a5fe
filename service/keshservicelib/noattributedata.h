// The answer for an attribute of an object that a read did not find: it names
// the object and the attribute, carries the failed lookup's result as its
// error code, and has no value. Immutable once made; only its count changes.
#pragma once

#include "framework/kycomponent.h"
#include "framework/kyuuid.h"
#include "kycore/kyresult.h"
#include <pi/attributeread.h>

#include <cstdint>

namespace KESH
{
class CKESHNoAttributeData final : public PI::IAttributeData
{
public:
    // Made with count 0: the maker takes the first reference.
    CKESHNoAttributeData(KYRESULT errorCode, const CKyUUID& objectId, uint32_t attributeId) noexcept;
    CKESHNoAttributeData(const CKESHNoAttributeData&) = delete;
    CKESHNoAttributeData& operator=(const CKESHNoAttributeData&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT GetErrorCode(KYRESULT* pErrorCode) override;
    KYRESULT GetId(KYUUID* pId) override;
    KYRESULT Reserved5(void* reserved) override;
    KYRESULT GetAttributeId(uint32_t* pAttributeId) override;
    // KY_R_EMPTY_VALUE: there is no value; nothing is written.
    KYRESULT GetValue(KYVARIANT* pValue) override;

private:
    ~CKESHNoAttributeData() = default;

    CKyAtomicRefCount m_RefCount;
    const KYRESULT m_ErrorCode;
    const CKyUUID m_ObjectId;
    const uint32_t m_AttributeId;
};
} // namespace KESH
