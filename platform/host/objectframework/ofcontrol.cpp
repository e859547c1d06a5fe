#include "ofcontrol.h"

#include <kycore/kycore.h>

#include <atomic>

namespace HostRuntime::ObjectFramework
{
namespace
{
thread_local bool t_Internal = false;
// The CInternalCalls alive on all threads. While it is 0 no thread's flag is
// set, so a call needs not reach the thread-local flag (in a shared library
// that is a call of its own). A thread's own increment comes before its own
// read, so a set flag is never missed.
std::atomic<uint32_t> s_InternalScopes{0};

// Inline in this file, so a call's check reaches the control without a call
// through the library's procedure table.
HostSupport::CPluginControl& Control()
{
    // Never destroyed: replies may still be delivered while the process exits.
    static HostSupport::CPluginControl* control = new HostSupport::CPluginControl("PIObjectFramework");
    return *control;
}

bool IsInternal() noexcept
{
    return s_InternalScopes.load(std::memory_order_relaxed) != 0 && t_Internal;
}
} // namespace

CInternalCalls::CInternalCalls() noexcept : m_Previous(t_Internal)
{
    s_InternalScopes.fetch_add(1, std::memory_order_relaxed);
    t_Internal = true;
}

CInternalCalls::~CInternalCalls()
{
    t_Internal = m_Previous;
    s_InternalScopes.fetch_sub(1, std::memory_order_relaxed);
}

HostSupport::CPluginControl& FrameworkControl()
{
    return Control();
}

void SetCallRecording(bool on)
{
    HostSupport::SetCallRecording(on);
}

KYRESULT EnterCall(const HostSupport::CCallName& call)
{
    if (IsInternal())
        return KY_R_OK;
    return Control().Enter(call);
}

KYRESULT EnterCall(std::string_view call)
{
    if (IsInternal())
        return KY_R_OK;
    return Control().Enter(call);
}

KYRESULT MakeRefHandle(const uint32_t (&parts)[6], KYREF* out)
{
    if (out == nullptr)
        return KY_R_INVALID_POINTER;
    KYREF ref = KyCreateREF();
    if (ref == nullptr)
        return KY_R_OUT_OF_MEMORY;
    for (int index = 0; index < 6; ++index)
        ref->Parts[index] = parts[index];
    *out = ref;
    return KY_R_OK;
}

} // namespace HostRuntime::ObjectFramework
