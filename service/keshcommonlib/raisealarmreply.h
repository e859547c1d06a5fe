// The reply of the host's alarm source. Nobody waits for a raise: the reply
// only records a raise that failed in the service trace.
#pragma once

#include "framework/kycomponent.h"
#include "kycore/kyresult.h"
#include <pi/alarmsource.h>

#include <cstdint>

namespace KESH
{
class CRaiseAlarmReply : public PI::IRaiseAlarmReply, public CKyAtomicRefCount
{
public:
    CRaiseAlarmReply() = default;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    void OnRaise(KYRESULT globalError) override;

protected:
    ~CRaiseAlarmReply() override = default;
};
} // namespace KESH
