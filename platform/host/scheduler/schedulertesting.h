// The host side of the scheduler stand-in: what the host program and tests
// use to drive every "PIScheduler" instance of the process.
//
//   auto& clock = HostRuntime::CSchedulerHost::UseSimulatedClock(
//       HostRuntime::TicksFromCivil({2024, 3, 1, 12, 0, 0}));
//   ... the module adds its triggers ...
//   clock.Advance(HostRuntime::TicksPerDay);
//   ASSERT_TRUE(HostRuntime::CSchedulerHost::WaitIdle(5s));   // the firings it caused are delivered
//   EXPECT_EQ(1u, HostRuntime::CSchedulerHost::Firings().Count("OnTrigger"));
//
//   HostRuntime::CSchedulerHost::WriteTag(ref, CKyVariant::FromInt32(5), 0xC0);
//
// Tags: one process-wide table of tag values by REF, written only through
// WriteTag (the runtime's tags do not exist here). A tag trigger reads it:
//   Condition 0  fires on every written value that differs from the tag's
//                previous value (the first write of a tag differs).
//   1 ==, 2 !=, 3 <, 4 <=, 5 >, 6 >=  fire on every false-to-true transition
//                of "tag value <op> comparand", evaluated at each write of
//                the trigger's tag; the truth when the trigger is added (or
//                changed) is the starting state, so a comparison already true
//                then does not fire.
//   any other    never fires.
//   The comparand is the value of ConditionTag when that REF is not zero
//   (a tag never written makes the comparison false), else ConditionValue: a
//   KY_VT_VARIANT is unwrapped one level, a KY_VT_STR (or any other type) is
//   converted to the type of the tag's value with the core library's
//   conversion; a value that does not convert never matches.
//   Values of one type compare as numbers (signed for KY_VT_INT32), as texts
//   by code point, and any other type by its text form.
//   A write whose quality is bad (quality & 0xC0 == 0) is stored but not
//   compared, and is not the "previous value" or the comparand of a later
//   comparison: those are the last write of good or uncertain quality.
//   The status of a tag firing is quality & 0xC0; a recurrence fires with 0xC0.
#pragma once

#include "host/hostsupport.h"
#include "host/scheduler/recurrence.h"
#include "host/scheduler/schedulerclock.h"

#include "framework/kyvariant.h"
#include <kycore/kycore.h>
#include <pi/scheduler.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace HostRuntime
{
class HOSTSUPPORT_API CSchedulerHost
{
public:
    // The clock every scheduler reads from now on (running ones too).
    static void UseRealClock();
    // A new simulated clock at `now`, in force from now on; it lives until
    // another clock is chosen or the host is reset.
    static CSimulatedSchedulerClock& UseSimulatedClock(uint64_t now);
    static std::shared_ptr<ISchedulerClock> Clock();
    static uint64_t Now();

    // Writes a tag value (copied) and its quality, and lets every running
    // scheduler compare it. Null tag: KY_R_INVALID_POINTER.
    static KYRESULT WriteTag(KYREF tag, const KYVARIANT& value, uint32_t quality);
    // The last written value and quality; false for a tag never written.
    static bool ReadTag(KYREF tag, CKyVariant& value, uint32_t& quality);

    // Every firing delivered to a sink, in delivery order: call "OnTrigger",
    // detail "status 0x<hex>".
    static HostSupport::CCallRecorder& Firings();
    // Waits until every running scheduler has caught up with the clock, the
    // tag writes and the trigger changes, and has delivered every firing it
    // owes (a firing in progress has returned). False on time-out.
    static bool WaitIdle(std::chrono::milliseconds timeout);

    // Told on a scheduler's thread right before (delivered false) and right
    // after (delivered true) each OnTrigger, never under a lock of the
    // scheduler; the host program prints its progress lines from it. An
    // empty function tells no one. The observer must not call a scheduler.
    using FiringObserver = std::function<void(PI::ITrigger* trigger, uint32_t status, bool delivered)>;
    static void SetFiringObserver(FiringObserver observer);

    // Back to the start: real clock, no tags, no recorded firings, no
    // firing observer.
    static void Reset();
};
} // namespace HostRuntime
