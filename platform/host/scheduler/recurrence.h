// The recurrence rule of the scheduler stand-in: when a recurrent trigger
// fires. One pure function, NextOccurrence, answers the first occurrence after
// a given time; the scheduler calls it and nothing else decides.
//
// Times are date and time values of the core library: 100-ns ticks since
// 1601-01-01T00:00:00Z, a Monday. Everything is UTC; there are no time zones
// and no daylight saving.
//
// Definition. Every field has a meaning for every value it can hold (a field
// that was left empty reads 0):
//
//   Start        Its day is the first day of the rule, its time of day is the
//                time of every occurrence. No occurrence lies before Start;
//                Start itself is one when its day qualifies.
//   Type         1 daily, 2 weekly, 3 monthly, 4 yearly; any other value never
//                fires. The period is a day, a week (Monday to Sunday), a
//                calendar month or a calendar year.
//   Periodicity  Every Nth period, counted from the period that holds Start
//                (that one is period 0 and qualifies). 0 never fires.
//   WeekDays     Bit 0 Monday ... bit 6 Sunday; bit 7 is ignored.
//                Weekly: every listed day of a qualifying week; no listed day
//                never fires.
//   DayNumber    Monthly and yearly: 1 to 31 is that day of the month, and a
//                day past the month's end is its last day (31 in April is
//                the 30th, 29 to 31 in February the 28th or, in a leap year,
//                the 29th). Above 31 never fires.
//                0: the week-of-month form: WeekOfMonth 1 to 4 is the first
//                to fourth, 5 the last, occurrence in the month of each day
//                listed in WeekDays (WeekOfMonth 2 with Monday and Friday: the
//                second Monday and the second Friday); any other WeekOfMonth,
//                or no listed day, never fires.
//                Daily and weekly ignore DayNumber, WeekOfMonth and Month.
//   Month        Yearly: 1 to 12 is the month of every qualifying year; any
//                other value never fires. Monthly ignores it.
//   RangeEndMode 0 no end; 1 ends after the first OccurrenceCount
//                occurrences of the pattern from Start (0 never fires); 2
//                ends after End, which is itself still admitted (an End before
//                Start never fires); any other value never fires.
//   OccurrenceCount  Only read in mode 1. The count is a property of the
//                rule, not of the firings: the Nth occurrence from Start is
//                the last one whether or not the earlier ones were fired, so
//                a restart or a change of the trigger cannot lengthen the
//                range, and a change of Start works it out again from the new
//                Start.
//
// The scheduler fires a trigger when its clock reaches the next occurrence.
// When a trigger is added or changed, its first occurrence is the first one
// after "now": a Start in the past is no reason to fire, and an occurrence
// that passed meanwhile (the scheduler stopped) still counts in mode 1. When
// the clock passes several occurrences at once (a jump), the trigger fires
// once, provided one of them lies within the range, and the next occurrence
// is the first one after the new "now".
#pragma once

#include "host/hostsupport.h"

#include <cstdint>
#include <optional>

namespace HostRuntime
{
inline constexpr uint64_t TicksPerSecond = 10'000'000;
inline constexpr uint64_t TicksPerDay = 86'400 * TicksPerSecond;

enum ERecurrenceType : uint32_t
{
    RecurrenceDaily = 1,
    RecurrenceWeekly = 2,
    RecurrenceMonthly = 3,
    RecurrenceYearly = 4
};

enum ERangeEndMode : uint32_t
{
    RangeNoEnd = 0,
    RangeEndAfterCount = 1,
    RangeEndByDate = 2
};

// The values of one recurrent trigger, as its getters answer them.
struct CRecurrence
{
    uint32_t Type = 0;
    uint64_t Start = 0;
    uint64_t End = 0;
    uint16_t Periodicity = 0;
    uint8_t WeekDays = 0;
    uint16_t DayNumber = 0;
    uint32_t WeekOfMonth = 0;
    uint8_t Month = 0;
    uint32_t RangeEndMode = 0;
    uint16_t OccurrenceCount = 0;
};

// Why a rule has no next occurrence. Every value but None comes with no
// next time.
enum class ENoOccurrence : uint32_t
{
    None = 0,        // there is a next occurrence
    UnknownType,     // Type is not 1 to 4
    ZeroPeriodicity, // Periodicity 0
    NoWeekDay,       // weekly, or the week-of-month form, with no listed day
    NoDayOfMonth,    // monthly or yearly, DayNumber above 31
    NoWeekOfMonth,   // the week-of-month form with WeekOfMonth not 1 to 5
    NoMonth,         // yearly, Month not 1 to 12
    UnknownRangeEnd, // RangeEndMode not 0 to 2
    ZeroCount,       // mode 1 with OccurrenceCount 0
    EndBeforeStart,  // mode 2 with End before Start
    RangeEnded,      // the range's last occurrence is not after `after`
    EndOfCalendar    // the next occurrence lies past what a date and time holds
};

struct COccurrence
{
    std::optional<uint64_t> Next;
    ENoOccurrence Reason = ENoOccurrence::None;
};

// The first occurrence strictly after `after`, or why there is none.
HOSTSUPPORT_API COccurrence ExplainNextOccurrence(const CRecurrence& rule, uint64_t after);
// The first occurrence strictly after `after`; nothing when the rule never
// fires again.
HOSTSUPPORT_API std::optional<uint64_t> NextOccurrence(const CRecurrence& rule, uint64_t after);
// A short English text of a reason ("no week day", ...); "" for None.
HOSTSUPPORT_API const char* NoOccurrenceText(ENoOccurrence reason);

// Calendar helpers of the rule (tests write their cases with them).
struct CCivilTime
{
    int32_t Year = 1601;
    uint32_t Month = 1; // 1..12
    uint32_t Day = 1;   // 1..31
    uint32_t Hour = 0;
    uint32_t Minute = 0;
    uint32_t Second = 0;
};
// Ticks of a UTC date and time (years 1601 and later).
HOSTSUPPORT_API uint64_t TicksFromCivil(const CCivilTime& time);
HOSTSUPPORT_API CCivilTime CivilFromTicks(uint64_t ticks);
// 0 Monday ... 6 Sunday.
HOSTSUPPORT_API uint32_t WeekDayOfTicks(uint64_t ticks);
} // namespace HostRuntime
