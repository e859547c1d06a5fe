/*
 * Builds the report scheduler and hands it out as its interface; the receiver must still call
 * Initialize before triggers can be bound.
 */
#include "service/keshservicelib/scheduler/ikeshscheduler.h"

#include "service/keshservicelib/scheduler/keshschedulerimpl.h"

#include <new>

namespace KESH
{
KYRESULT CreateKESHScheduler(IKESHScheduler** ppScheduler)
{
    if (ppScheduler == nullptr)
        return KY_R_INVALID_POINTER;
    *ppScheduler = nullptr;
    CKESHSchedulerImpl* scheduler = new (std::nothrow) CKESHSchedulerImpl();
    if (scheduler == nullptr)
        return KY_R_OUT_OF_MEMORY;
    // Built with count 0: the query takes the receiver's first reference.
    CKyCompPtr<CKESHSchedulerImpl> hold(scheduler);
    // If the query fails, hold has the only reference, and its end destroys the scheduler.
    return scheduler->QueryInterface(IID_IKESHScheduler, reinterpret_cast<void**>(ppScheduler));
}
} // namespace KESH
