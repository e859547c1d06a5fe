#include "ofcontrol.h"

#include <kycore/kycore.h>

#include <atomic>

namespace HostRuntime::ObjectFramework
{
namespace
{
thread_local bool t_Internal = false;
} // namespace

CInternalCalls::CInternalCalls() noexcept : m_Previous(t_Internal)
{
    t_Internal = true;
}

CInternalCalls::~CInternalCalls()
{
    t_Internal = m_Previous;
}

HostSupport::CPluginControl& FrameworkControl()
{
    // Never destroyed: replies may still be delivered while the process exits.
    static HostSupport::CPluginControl* control = new HostSupport::CPluginControl("PIObjectFramework");
    return *control;
}

void SetCallRecording(bool on)
{
    HostSupport::SetCallRecording(on);
}

KYRESULT EnterCall(const HostSupport::CCallName& call)
{
    if (t_Internal)
        return KY_R_OK;
    return FrameworkControl().Enter(call);
}

KYRESULT EnterCall(std::string_view call)
{
    if (t_Internal)
        return KY_R_OK;
    return FrameworkControl().Enter(call);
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
