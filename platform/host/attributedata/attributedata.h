// "PIOstraAttributeDataAdapter": reads one attribute of a committed object of
// the object framework and is then the answer for it (pi/attributeread.h).
//
// It reads through the object's public faces: the attribute access for every
// attribute, the link access for a to-many relation and its uuid attribute,
// which it recognises by the host's type registry (the framework itself does
// not read those). Every instance is a new adapter, used without activation.
//
// States (moved only by ReadAttribute, under the adapter's mutex):
//   unread --successful read--> read (the answer: object id, attribute id,
//   result 0, value); read --successful read--> read (the new answer).
//   A failed read changes nothing.
//
// Calls that tests can refuse (CPluginControl), recorded with their detail:
//   "ReadAttribute"   the attribute id in decimal
//   "GetErrorCode", "GetId", "GetAttributeId", "GetValue"
#pragma once

#include "host/hostsupport.h"

#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include <pi/attributeread.h>

#include <cstdint>
#include <mutex>

namespace HostRuntime
{
class HOSTSUPPORT_API CAttributeDataAdapter final
    : public HostSupport::CHostObjectBase<CAttributeDataAdapter, PI::IOstraAttributeDataAdapter,
                                          PI::IID_IOstraAttributeDataAdapter>
{
public:
    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CAttributeDataAdapter>& Instances();
    // The plug-in factory of the key: a new adapter with one reference.
    static KYRESULT Create(IKyUnknown** out) noexcept;

    // IKyUnknown, IAttributeData and IOstraAttributeDataAdapter: one face.
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT GetErrorCode(KYRESULT* pErrorCode) override;
    KYRESULT GetId(KYUUID* pId) override;
    KYRESULT Reserved5(void* reserved) override;
    KYRESULT GetAttributeId(uint32_t* pAttributeId) override;
    KYRESULT GetValue(KYVARIANT* pValue) override;

    KYRESULT ReadAttribute(PI::IObject* object, uint32_t attributeId) override;

private:
    friend CHostObjectBase;
    CAttributeDataAdapter() = default;
    ~CAttributeDataAdapter() override = default;

    mutable std::mutex m_Mutex;
    bool m_Read = false;
    KYRESULT m_ErrorCode = 0;
    CKyUUID m_ObjectId;
    uint32_t m_AttributeId = 0;
    CKyVariant m_Value;
};
} // namespace HostRuntime
