// The service adapter: the host's side of a service, handed to the service by
// the host (never created by key).
#pragma once

#include <kycore/kyunknown.h>

namespace PI
{
inline constexpr KYUUID IID_IServiceAdapter = {
    0xDE419A55, 0x2133, 0x43A6, {0xAC, 0x43, 0x79, 0xBD, 0x27, 0x3D, 0x5D, 0xE2}};

// Slot order: AddRef, Release, QueryInterface, StartThreadPool.
struct IServiceAdapter : IKyUnknown
{
    // Starts the threads through which the host calls the service; the service
    // calls it once, at the end of its start-up.
    virtual KYRESULT StartThreadPool() = 0;

protected:
    ~IServiceAdapter() = default;
};
} // namespace PI
