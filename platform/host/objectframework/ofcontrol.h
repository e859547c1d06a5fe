// What every part of the object framework stand-in shares: the plug-in control
// through which tests refuse calls, record them and choose how replies arrive.
#pragma once

#include "host/hostsupport.h"

#include <kycore/kycore.h>

#include <string_view>

namespace HostRuntime::ObjectFramework
{
// One control for every instance of "PIObjectFramework" and for every object,
// transaction and collection it hands out.
HOSTSUPPORT_API HostSupport::CPluginControl& FrameworkControl();

// Counts the call for failure injection and records it (when recording is
// on); answers the failure chosen for it, or 0. Call sites name their call
// with HOST_CALL; a name given as text is looked up on every call.
KYRESULT EnterCall(const HostSupport::CCallName& call);
KYRESULT EnterCall(std::string_view call);
// Recording of every stand-in's calls (HostSupport::SetCallRecording).
HOSTSUPPORT_API void SetCallRecording(bool on);

// While one lives, calls of the stand-in on this thread are neither counted,
// refused nor recorded: the framework's own use of its objects (seeding) is no
// call of a client.
class CInternalCalls
{
public:
    CInternalCalls() noexcept;
    ~CInternalCalls();
    CInternalCalls(const CInternalCalls&) = delete;
    CInternalCalls& operator=(const CInternalCalls&) = delete;

private:
    bool m_Previous;
};

// A new REF handle with the parts.
KYRESULT MakeRefHandle(const uint32_t (&parts)[6], KYREF* out);
} // namespace HostRuntime::ObjectFramework
