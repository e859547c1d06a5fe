// Critical sections: plain mutual exclusion between threads.
#include "kycore_internal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace
{

// These functions cannot report a failure, and going on without exclusion
// would corrupt whatever the section guards: a misuse ends the process.
[[noreturn]] void Fail(const char* function, const char* what)
{
    std::fprintf(stderr, "kycore: %s: %s\n", function, what);
    std::fflush(stderr);
    std::abort();
}

std::mutex& MutexOf(KYCRITICAL_SECTION* section, const char* function)
{
    if (!section || !section->Impl)
        Fail(function, "critical section not initialised");
    return *static_cast<std::mutex*>(section->Impl);
}

} // namespace

KYCORE_API void KyInitializeCriticalSection(KYCRITICAL_SECTION* section)
{
    if (!section)
        Fail("KyInitializeCriticalSection", "null critical section");
    section->Impl = new (std::nothrow) std::mutex;
    if (!section->Impl)
        Fail("KyInitializeCriticalSection", "out of memory");
}

KYCORE_API void KyEnterCriticalSection(KYCRITICAL_SECTION* section)
{
    std::mutex& mutex = MutexOf(section, "KyEnterCriticalSection");
    try
    {
        mutex.lock();
    }
    catch (...)
    {
        Fail("KyEnterCriticalSection", "lock failed");
    }
}

KYCORE_API void KyLeaveCriticalSection(KYCRITICAL_SECTION* section)
{
    MutexOf(section, "KyLeaveCriticalSection").unlock();
}

KYCORE_API void KyDeleteCriticalSection(KYCRITICAL_SECTION* section)
{
    if (!section || !section->Impl)
        return;
    delete static_cast<std::mutex*>(section->Impl);
    section->Impl = nullptr;
}
