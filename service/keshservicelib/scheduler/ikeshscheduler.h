// What the service needs of its report scheduler: the start-up with the
// trigger snapshot, the shut-down, and the start of one task. The service holds
// its scheduler only through this face, so the start-up can run against any
// scheduler the factory below makes.
#pragma once

#include "framework/kystring.h"
#include "kycore/kyresult.h"
#include <kycore/kyunknown.h>
#include <pi/objectframework.h>
#include <pi/piarrays.h>

namespace KESH
{
inline constexpr KYUUID IID_IKESHScheduler = {
    0x690DE53F, 0xE207, 0x40D2, {0x88, 0x5D, 0x2F, 0x73, 0xC4, 0x7D, 0x9E, 0x18}};

// Slot order: AddRef, Release, QueryInterface, Activate, Deactivate,
// Initialize, Start. Activate is called right after creation, Initialize once
// after it; Deactivate drops the host scheduler and the creator pool.
struct IKESHScheduler : IKyComponentLifecycle
{
    // projectArgument: handed to every creator run; pRuntime: the HmiRuntime
    // object; pTriggers: the ReportTrigger objects at start-up.
    virtual KYRESULT Initialize(const CKyString& projectArgument, PI::IObject* pRuntime,
                                PI::IObjectArray* pTriggers) = 0;
    // Queues one creator run for the task; a null name: KY_R_INVALID_ARGUMENTS.
    virtual KYRESULT Start(const KYUUID& taskId, KYSTR taskName) = 0;

protected:
    ~IKESHScheduler() = default;
};

// Makes a new scheduler, not yet activated, with the receiver's one reference
// in *ppScheduler (null on failure).
using KESHSchedulerFactory = KYRESULT (*)(IKESHScheduler** ppScheduler);

// The module's scheduler factory.
KYRESULT CreateKESHScheduler(IKESHScheduler** ppScheduler);
} // namespace KESH
