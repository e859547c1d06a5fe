#include "service/keshservicelib/scheduler/ikeshscheduler.h"

namespace KESH
{
// The report scheduler is not part of the module yet.
KYRESULT CreateKESHScheduler(IKESHScheduler** ppScheduler)
{
    if (ppScheduler == nullptr)
        return KY_R_INVALID_POINTER;
    *ppScheduler = nullptr;
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
