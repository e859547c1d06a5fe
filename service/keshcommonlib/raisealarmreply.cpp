/*
 * Traces a negative result of an alarm raise and ignores any other; it keeps no state besides its
 * reference count, which deletes the object when the last holder lets go.
 */
#include "service/keshcommonlib/raisealarmreply.h"

#include "framework/kytrace.h"

namespace KESH
{
uint32_t CRaiseAlarmReply::AddRef()
{
    return IncrementRef();
}

uint32_t CRaiseAlarmReply::Release()
{
    const uint32_t remaining = DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CRaiseAlarmReply::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<PI::IRaiseAlarmReply>(PI::IID_IRaiseAlarmReply, this)});
}

void CRaiseAlarmReply::OnRaise(KYRESULT globalError)
{
    if (globalError < 0)
        KY_TRACE(KyTrace::ServiceEngine, 4, "Global Error %1 occured while raising an alarm", globalError);
}
} // namespace KESH
