// The host's alarm source and the reply through which it reports a raise.
#pragma once

#include <kycore/kyunknown.h>

struct IKyMapIDToVariant;

namespace PI
{
inline constexpr const KYCHAR* CN_AlarmSource = L"PIAlarmSource";

inline constexpr KYUUID IID_IAlarmSource = {
    0xB6A3361B, 0x7824, 0x4BE3, {0x81, 0xEB, 0x2F, 0x6C, 0xC7, 0x34, 0xFD, 0x95}};
inline constexpr KYUUID IID_IRaiseAlarmReply = {
    0xBF22CB85, 0x53CB, 0x40AC, {0xBD, 0xEE, 0xF9, 0xDE, 0x40, 0xC3, 0x81, 0xB1}};

// Slot order: AddRef, Release, QueryInterface, OnRaise.
struct IRaiseAlarmReply : IKyUnknown
{
    // The outcome of one raise; called once, on a thread of the alarm source.
    virtual void OnRaise(KYRESULT globalError) = 0;

protected:
    ~IRaiseAlarmReply() = default;
};

// Slot order: AddRef, Release, QueryInterface, Activate, Deactivate,
// Initialize, Raise.
struct IAlarmSource : IKyComponentLifecycle
{
    // Called right after Activate; settings may be null.
    virtual KYRESULT Initialize(IKyUnknown* settings) = 0;
    // Raises the alarm named by the SREF (the caller keeps and destroys it).
    // instanceId is a new text that passes to the alarm source on every path,
    // the result notwithstanding. The attributes are copied during the call.
    // The outcome arrives later through reply->OnRaise, exactly once, when the
    // call answered 0; a refused call does not call the reply.
    virtual KYRESULT Raise(KYSREF alarmName, KYSTR instanceId, IKyMapIDToVariant* attributes,
                           IRaiseAlarmReply* reply) = 0;

protected:
    ~IAlarmSource() = default;
};
} // namespace PI
