// The report scheduler's operations are called by the host and the service
// through interfaces: no exception may leave them. The bodies run inside one
// of these guards.
#pragma once

#include "kycore/kyresult.h"

#include <new>

namespace KESH::SchedulerGuard
{
// An operation with a result: out of memory answers KY_R_OUT_OF_MEMORY,
// anything else KY_R_FAIL.
template <class Body> KYRESULT Result(Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// A notification returns nothing: what fails inside it stays inside.
template <class Body> void Notification(Body&& body) noexcept
{
    try
    {
        body();
    }
    catch (...)
    {
    }
}
} // namespace KESH::SchedulerGuard
