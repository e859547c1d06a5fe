// Base interfaces of the component framework. Every interface derives from
// IKyUnknown, so its first three operations are AddRef, Release and
// QueryInterface in this order.
#pragma once

#include <kycore/kycore.h>

struct IKyUnknown
{
    // Both return the new count; the object deletes itself at zero.
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    // Null out-pointer: KY_R_INVALID_POINTER. Unknown id: *ppv = null and
    // KY_R_NO_INTERFACE. Otherwise *ppv receives the face with one reference.
    virtual KYRESULT QueryInterface(const KYUUID& iid, void** ppv) = 0;

protected:
    ~IKyUnknown() = default;
};

struct IKyComponentLifecycle : IKyUnknown
{
    virtual KYRESULT Activate() = 0;
    virtual KYRESULT Deactivate() = 0;

protected:
    ~IKyComponentLifecycle() = default;
};

inline constexpr KYUUID IID_IKyUnknown = {0x1CF8F279, 0xA5F0, 0x4567, {0xA1, 0x42, 0x8A, 0x43, 0x59, 0xC3, 0x2F, 0xB6}};
inline constexpr KYUUID IID_IKyComponentLifecycle = {
    0xCF853DB3, 0x5B6F, 0x486B, {0x80, 0xDE, 0xD4, 0x70, 0x22, 0xCE, 0x01, 0xBD}};

inline constexpr bool KyIsEqualUUID(const KYUUID& a, const KYUUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
