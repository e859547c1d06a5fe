// The host's scheduler, the triggers it fires and the sink it reports firings to.
//
// The module hands the scheduler trigger objects of its own (a recurrence or a
// condition on a tag value). The scheduler reads them through their getters,
// registers a listener on each (ITriggerConfigurationChange) to learn of later
// changes, and calls the sink's OnTrigger on a thread of its own whenever a
// trigger fires, passing the very pointer that AddTrigger received.
#pragma once

#include <kycore/kyunknown.h>

namespace PI
{
inline constexpr const KYCHAR* CN_Scheduler = L"PIScheduler";

inline constexpr KYUUID IID_IScheduler = {
    0xC0FFF437, 0x5D6F, 0x4538, {0xAE, 0x36, 0x1F, 0x43, 0x8C, 0x52, 0x27, 0xD7}};
inline constexpr KYUUID IID_ITriggerNotify = {
    0xE4118518, 0x83E4, 0x4AE1, {0x96, 0x8A, 0xF7, 0xB8, 0xE4, 0x6A, 0x64, 0x4F}};
inline constexpr KYUUID IID_ITrigger = {
    0x695803EF, 0x18CF, 0x44D2, {0xB4, 0x0D, 0xD9, 0x7D, 0x7A, 0xBF, 0x04, 0x63}};
inline constexpr KYUUID IID_ITagTrigger = {
    0x0EA2698B, 0x2967, 0x4985, {0xBB, 0xE6, 0xEF, 0x1A, 0x30, 0x9A, 0x15, 0x1C}};
inline constexpr KYUUID IID_IRecurrentTrigger = {
    0x970CF9CE, 0xDFD8, 0x4C65, {0x94, 0x31, 0xEB, 0x6E, 0x5C, 0x56, 0xC7, 0x3D}};
inline constexpr KYUUID IID_ITriggerConfigurationChange = {
    0x1C3EFA88, 0xEB07, 0x4835, {0x91, 0xAA, 0xAF, 0xDC, 0x19, 0xD1, 0x65, 0xD7}};

// Status word of a firing: the quality bits of the value that caused it.
// A recurrence fires with Good; a tag trigger with the written quality masked
// with QualityMask. The top two bits 00 mark a bad quality.
inline constexpr uint32_t TriggerStatusQualityMask = 0xC0;
inline constexpr uint32_t TriggerStatusGood = 0xC0;

struct ITrigger;

// The listener the scheduler registers on a trigger.
// Slot order: AddRef, Release, QueryInterface, OnConfigurationChange.
struct ITriggerConfigurationChange : IKyUnknown
{
    // Called after every change of a trigger value, with the trigger's
    // ITrigger face. The result is not examined.
    virtual KYRESULT OnConfigurationChange(ITrigger* trigger) = 0;

protected:
    ~ITriggerConfigurationChange() = default;
};

// Slot order: AddRef, Release, QueryInterface, Register, Unregister.
struct ITrigger : IKyUnknown
{
    // Appends the listener (one reference held per registration); null:
    // KY_R_INVALID_ARGUMENTS.
    virtual KYRESULT Register(ITriggerConfigurationChange* listener) = 0;
    // Removes the first registration of exactly this pointer; KY_R_FAIL when
    // there is none; null: KY_R_INVALID_ARGUMENTS.
    virtual KYRESULT Unregister(ITriggerConfigurationChange* listener) = 0;

protected:
    ~ITrigger() = default;
};

// A condition on a tag value.
// Slot order: AddRef, Release, QueryInterface, Register, Unregister, GetId,
// GetCondition, GetConditionValue, GetConditionTag.
struct ITagTrigger : ITrigger
{
    // The tag watched: a new REF handle the caller destroys (null when none).
    virtual KYRESULT GetId(KYREF* id) = 0;
    virtual KYRESULT GetCondition(uint32_t* condition) = 0;
    // A copy written over *value (which is not cleared first): the caller
    // owns and clears it.
    virtual KYRESULT GetConditionValue(KYVARIANT* value) = 0;
    // The tag compared with: a new REF handle the caller destroys (null when none).
    virtual KYRESULT GetConditionTag(KYREF* conditionTag) = 0;

protected:
    ~ITagTrigger() = default;
};

// A time-based recurrence. Times are date and time values of the core
// library (100-ns ticks since 1601-01-01 UTC).
// Slot order: AddRef, Release, QueryInterface, Register, Unregister,
// GetRecurringType, GetStartTime, GetEndTime, GetPeriodicity, GetWeekDays,
// GetDayNumber, GetWeekOfMonth, GetMonth, GetRecurrenceRangeEndMode,
// GetOccurrenceCount.
struct IRecurrentTrigger : ITrigger
{
    virtual KYRESULT GetRecurringType(uint32_t* type) = 0;
    virtual KYRESULT GetStartTime(uint64_t* startTime) = 0;
    virtual KYRESULT GetEndTime(uint64_t* endTime) = 0;
    virtual KYRESULT GetPeriodicity(uint16_t* periodicity) = 0;
    virtual KYRESULT GetWeekDays(uint8_t* weekDays) = 0;
    virtual KYRESULT GetDayNumber(uint16_t* dayNumber) = 0;
    virtual KYRESULT GetWeekOfMonth(uint32_t* weekOfMonth) = 0;
    virtual KYRESULT GetMonth(uint8_t* month) = 0;
    virtual KYRESULT GetRecurrenceRangeEndMode(uint32_t* rangeEndMode) = 0;
    virtual KYRESULT GetOccurrenceCount(uint16_t* occurrenceCount) = 0;

protected:
    ~IRecurrentTrigger() = default;
};

// The sink that the scheduler reports firings to.
// Slot order: AddRef, Release, QueryInterface, OnTrigger.
struct ITriggerNotify : IKyUnknown
{
    // trigger: the pointer AddTrigger received (as its ITrigger face);
    // status: see TriggerStatusQualityMask. Called on the scheduler's thread.
    virtual void OnTrigger(ITrigger* trigger, uint32_t status) = 0;

protected:
    ~ITriggerNotify() = default;
};

// Slot order: AddRef, Release, QueryInterface, Activate, Deactivate,
// Initialize, AddTrigger(IRecurrentTrigger), AddTrigger(ITagTrigger),
// RemoveTrigger(IRecurrentTrigger), RemoveTrigger(ITagTrigger).
struct IScheduler : IKyComponentLifecycle
{
    // Called once, after Activate; settings may be null. The scheduler keeps
    // a reference to the sink until Deactivate.
    virtual KYRESULT Initialize(IKyUnknown* settings, ITriggerNotify* sink) = 0;
    // The scheduler keeps a reference to the trigger and a listener on it
    // until RemoveTrigger or Deactivate. No firing happens inside the call.
    virtual KYRESULT AddTrigger(IRecurrentTrigger* trigger) = 0;
    virtual KYRESULT AddTrigger(ITagTrigger* trigger) = 0;
    // No firing of the trigger starts after the call returns; a firing in
    // progress on the scheduler's thread is not waited for.
    virtual KYRESULT RemoveTrigger(IRecurrentTrigger* trigger) = 0;
    virtual KYRESULT RemoveTrigger(ITagTrigger* trigger) = 0;

protected:
    ~IScheduler() = default;
};
} // namespace PI
