// The answer of an exception caught at a service entry point: out of memory
// for std::bad_alloc, a failure for anything else. Call it inside a catch.
#pragma once

#include "kycore/kyresult.h"

#include <new>

namespace KESH
{
inline KYRESULT ResultOfException() noexcept
{
    try
    {
        throw;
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
} // namespace KESH
