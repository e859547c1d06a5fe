// The reporting configuration service component. For now it is the bare
// component the module serves under its class id: counted activation with
// start-up and shut-down hooks that do nothing yet.
#pragma once

#include "kycore/kyresult.h"
#include "framework/singletoncomponent.h"
#include <kycore/kycore.h>

namespace KESH
{
inline constexpr KYUUID CLSID_KESHService = {
    0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA}};
inline constexpr KYUUID IID_IKESHService = {
    0xAC9A9FE0, 0xC87B, 0x4F04, {0x87, 0x18, 0xC5, 0x57, 0x8A, 0xAF, 0x95, 0x7C}};

class CKESHService : public PI::CSingletonComponent
{
public:
    // The class factory the module object calls for CLSID_KESHService.
    static KYRESULT CreateComponent(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out);

protected:
    KYRESULT OnFirstActivation() override;
    KYRESULT OnLastDeactivation() override;
};
} // namespace KESH
