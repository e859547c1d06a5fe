#include "recurrence.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace HostRuntime
{
namespace
{
// Day numbers count from 1601-01-01 (day 0, a Monday).
constexpr int64_t DaysFrom1601To1970 = 134774;
constexpr int64_t LastDay = static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / TicksPerDay) - 1;

struct CDate
{
    int64_t Year;
    uint32_t Month;
    uint32_t Day;
};

// Days since 1970-01-01 of a proleptic Gregorian date (the usual era-based
// arithmetic: 400-year eras of 146097 days, years starting in March).
int64_t DaysFromCivil1970(int64_t year, uint32_t month, uint32_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t DayFromDate(int64_t year, uint32_t month, uint32_t day)
{
    return DaysFromCivil1970(year, month, day) + DaysFrom1601To1970;
}

CDate DateFromDay(int64_t day)
{
    const int64_t z = day - DaysFrom1601To1970 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const uint32_t d = static_cast<uint32_t>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const uint32_t m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    return {yearOfEra + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeapYear(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t DaysInMonth(int64_t year, uint32_t month)
{
    static constexpr std::array<uint32_t, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// The first multiple of period at or after offset (offset >= 0).
int64_t RoundUp(int64_t offset, int64_t period)
{
    const int64_t rest = offset % period;
    return rest == 0 ? offset : offset + (period - rest);
}

// Up to seven days of one month, sorted.
struct CDays
{
    std::array<int64_t, 7> Days{};
    size_t Count = 0;
};

// The days of the month that the rule picks (DayNumber, or the week-of-month
// form). Empty when the rule picks none.
CDays DaysOfMonth(const CRecurrence& rule, int64_t year, uint32_t month)
{
    CDays result;
    const uint32_t length = DaysInMonth(year, month);
    const int64_t first = DayFromDate(year, month, 1);
    if (rule.DayNumber != 0)
    {
        if (rule.DayNumber <= 31)
            result.Days[result.Count++] = first + std::min<uint32_t>(rule.DayNumber, length) - 1;
        return result;
    }
    if (rule.WeekOfMonth < 1 || rule.WeekOfMonth > 5)
        return result;
    const int64_t last = first + length - 1;
    for (uint32_t weekDay = 0; weekDay < 7; ++weekDay)
    {
        if ((rule.WeekDays & (1u << weekDay)) == 0)
            continue;
        int64_t day;
        if (rule.WeekOfMonth == 5)
            day = last - (static_cast<int64_t>(last % 7) - weekDay + 7) % 7;
        else
            day = first + (weekDay - static_cast<int64_t>(first % 7) + 7) % 7 + 7 * (rule.WeekOfMonth - 1);
        // Kept sorted as it fills (at most seven days).
        size_t at = result.Count++;
        for (; at > 0 && result.Days[at - 1] > day; --at)
            result.Days[at] = result.Days[at - 1];
        result.Days[at] = day;
    }
    return result;
}

// The first day >= minDay that the rule picks; minDay >= the day of Start.
// Nothing only past the calendar's end (the rule was checked before).
std::optional<int64_t> FirstDay(const CRecurrence& rule, int64_t startDay, int64_t minDay)
{
    const int64_t period = rule.Periodicity;
    switch (rule.Type)
    {
    case RecurrenceDaily:
        return startDay + RoundUp(minDay - startDay, period);
    case RecurrenceWeekly:
    {
        const uint32_t mask = rule.WeekDays & 0x7Fu;
        const int64_t startWeek = startDay / 7;
        int64_t week = startWeek + RoundUp(minDay / 7 - startWeek, period);
        // The qualifying week that holds minDay may have its listed days all
        // before it; the next qualifying week has one.
        for (int round = 0; round < 2; ++round, week += period)
            for (uint32_t weekDay = 0; weekDay < 7; ++weekDay)
            {
                const int64_t day = week * 7 + weekDay;
                if ((mask & (1u << weekDay)) != 0 && day >= minDay)
                    return day;
            }
        return std::nullopt;
    }
    case RecurrenceMonthly:
    case RecurrenceYearly:
    {
        const bool yearly = rule.Type == RecurrenceYearly;
        const CDate start = DateFromDay(startDay);
        const CDate from = DateFromDay(minDay);
        // Periods as month or year indexes.
        const int64_t startIndex = yearly ? start.Year : start.Year * 12 + (start.Month - 1);
        const int64_t fromIndex = yearly ? from.Year : from.Year * 12 + (from.Month - 1);
        int64_t index = startIndex + RoundUp(fromIndex - startIndex, period);
        for (int round = 0; round < 2; ++round, index += period)
        {
            const int64_t year = yearly ? index : index / 12;
            const uint32_t month = yearly ? rule.Month : static_cast<uint32_t>(index % 12) + 1;
            if (year > 60000)
                return std::nullopt;
            const CDays days = DaysOfMonth(rule, year, month);
            for (size_t i = 0; i < days.Count; ++i)
                if (days.Days[i] >= minDay)
                    return days.Days[i];
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Why the rule's fields pick no day at all, or None.
ENoOccurrence CheckRule(const CRecurrence& rule)
{
    if (rule.Type < RecurrenceDaily || rule.Type > RecurrenceYearly)
        return ENoOccurrence::UnknownType;
    if (rule.Periodicity == 0)
        return ENoOccurrence::ZeroPeriodicity;
    const bool noWeekDay = (rule.WeekDays & 0x7Fu) == 0;
    switch (rule.Type)
    {
    case RecurrenceWeekly:
        if (noWeekDay)
            return ENoOccurrence::NoWeekDay;
        break;
    case RecurrenceYearly:
    case RecurrenceMonthly:
        if (rule.Type == RecurrenceYearly && (rule.Month < 1 || rule.Month > 12))
            return ENoOccurrence::NoMonth;
        if (rule.DayNumber > 31)
            return ENoOccurrence::NoDayOfMonth;
        if (rule.DayNumber == 0 && (rule.WeekOfMonth < 1 || rule.WeekOfMonth > 5))
            return ENoOccurrence::NoWeekOfMonth;
        if (rule.DayNumber == 0 && noWeekDay)
            return ENoOccurrence::NoWeekDay;
        break;
    default:
        break;
    }
    switch (rule.RangeEndMode)
    {
    case RangeNoEnd:
        return ENoOccurrence::None;
    case RangeEndAfterCount:
        return rule.OccurrenceCount == 0 ? ENoOccurrence::ZeroCount : ENoOccurrence::None;
    case RangeEndByDate:
        return rule.End < rule.Start ? ENoOccurrence::EndBeforeStart : ENoOccurrence::None;
    default:
        return ENoOccurrence::UnknownRangeEnd;
    }
}

// Periods as indexes (days, weeks, months or years since 1601) and the first
// day of one; nothing past the calendar's end.
int64_t PeriodOfDay(const CRecurrence& rule, int64_t day)
{
    switch (rule.Type)
    {
    case RecurrenceDaily:
        return day;
    case RecurrenceWeekly:
        return day / 7;
    default:
    {
        const CDate date = DateFromDay(day);
        return rule.Type == RecurrenceYearly ? date.Year : date.Year * 12 + (date.Month - 1);
    }
    }
}

std::optional<int64_t> FirstDayOfPeriod(const CRecurrence& rule, int64_t index)
{
    int64_t day;
    switch (rule.Type)
    {
    case RecurrenceDaily:
        day = index;
        break;
    case RecurrenceWeekly:
        day = index * 7;
        break;
    default:
    {
        const bool yearly = rule.Type == RecurrenceYearly;
        const int64_t year = yearly ? index : index / 12;
        if (year > 60000)
            return std::nullopt;
        day = DayFromDate(year, yearly ? 1 : static_cast<uint32_t>(index % 12) + 1, 1);
        break;
    }
    }
    if (day > LastDay)
        return std::nullopt;
    return day;
}

// How many days every qualifying period holds: the same for each of them
// (a month has every week day at least four times, and a last one).
int64_t DaysPerPeriod(const CRecurrence& rule)
{
    if (rule.Type == RecurrenceDaily || (rule.Type != RecurrenceWeekly && rule.DayNumber != 0))
        return 1;
    return std::popcount(static_cast<uint32_t>(rule.WeekDays & 0x7Fu));
}

// The day of the count-th occurrence from Start (count >= 1) of a checked
// rule; nothing past the calendar's end. The period that holds Start may
// hold fewer days than the others (those before Start do not count); every
// later qualifying period holds DaysPerPeriod, so the rest is arithmetic.
std::optional<int64_t> NthDay(const CRecurrence& rule, int64_t startDay, int64_t count)
{
    const int64_t startPeriod = PeriodOfDay(rule, startDay);
    const std::optional<int64_t> secondPeriodDay = FirstDayOfPeriod(rule, startPeriod + rule.Periodicity);
    const int64_t bound = secondPeriodDay.value_or(LastDay + 1);
    int64_t seen = 0;
    std::optional<int64_t> day = FirstDay(rule, startDay, startDay);
    while (day && *day < bound)
    {
        if (++seen == count)
            return day;
        day = FirstDay(rule, startDay, *day + 1);
    }
    if (!secondPeriodDay)
        return std::nullopt;
    const int64_t rest = count - seen - 1;
    const int64_t perPeriod = DaysPerPeriod(rule);
    const std::optional<int64_t> periodDay =
        FirstDayOfPeriod(rule, startPeriod + (1 + rest / perPeriod) * rule.Periodicity);
    if (!periodDay)
        return std::nullopt;
    day = FirstDay(rule, startDay, *periodDay);
    for (int64_t step = 0; day && step < rest % perPeriod; ++step)
        day = FirstDay(rule, startDay, *day + 1);
    return day;
}
} // namespace

COccurrence ExplainNextOccurrence(const CRecurrence& rule, uint64_t after)
{
    if (const ENoOccurrence reason = CheckRule(rule); reason != ENoOccurrence::None)
        return {std::nullopt, reason};
    if (after == std::numeric_limits<uint64_t>::max())
        return {std::nullopt, ENoOccurrence::EndOfCalendar};

    const uint64_t from = std::max(after + 1, rule.Start);
    const int64_t startDay = static_cast<int64_t>(rule.Start / TicksPerDay);
    const uint64_t timeOfDay = rule.Start % TicksPerDay;
    int64_t minDay = static_cast<int64_t>(from / TicksPerDay);
    if (static_cast<uint64_t>(minDay) * TicksPerDay + timeOfDay < from)
        ++minDay;

    // The last admitted occurrence; none when the range ends past the calendar.
    std::optional<uint64_t> last;
    if (rule.RangeEndMode == RangeEndByDate)
        last = rule.End;
    else if (rule.RangeEndMode == RangeEndAfterCount)
        if (const std::optional<int64_t> day = NthDay(rule, startDay, rule.OccurrenceCount))
            last = static_cast<uint64_t>(*day) * TicksPerDay + timeOfDay;

    const std::optional<int64_t> day = minDay > LastDay ? std::nullopt : FirstDay(rule, startDay, minDay);
    if (!day || *day > LastDay)
    {
        // Past the calendar's end; a range that ended before it says so.
        return {std::nullopt,
                last && *last < from ? ENoOccurrence::RangeEnded : ENoOccurrence::EndOfCalendar};
    }
    const uint64_t occurrence = static_cast<uint64_t>(*day) * TicksPerDay + timeOfDay;
    if (last && occurrence > *last)
        return {std::nullopt, ENoOccurrence::RangeEnded};
    return {occurrence, ENoOccurrence::None};
}

std::optional<uint64_t> NextOccurrence(const CRecurrence& rule, uint64_t after)
{
    return ExplainNextOccurrence(rule, after).Next;
}

const char* NoOccurrenceText(ENoOccurrence reason)
{
    switch (reason)
    {
    case ENoOccurrence::None:
        return "";
    case ENoOccurrence::UnknownType:
        return "unknown recurrence type";
    case ENoOccurrence::ZeroPeriodicity:
        return "periodicity 0";
    case ENoOccurrence::NoWeekDay:
        return "no week day";
    case ENoOccurrence::NoDayOfMonth:
        return "no day of month";
    case ENoOccurrence::NoWeekOfMonth:
        return "no week of month";
    case ENoOccurrence::NoMonth:
        return "no month";
    case ENoOccurrence::UnknownRangeEnd:
        return "unknown range end mode";
    case ENoOccurrence::ZeroCount:
        return "occurrence count 0";
    case ENoOccurrence::EndBeforeStart:
        return "end before start";
    case ENoOccurrence::RangeEnded:
        return "the range ended";
    case ENoOccurrence::EndOfCalendar:
        return "past the end of the calendar";
    }
    return "unknown reason";
}

uint64_t TicksFromCivil(const CCivilTime& time)
{
    const int64_t day = DayFromDate(time.Year, time.Month, time.Day);
    return static_cast<uint64_t>(day) * TicksPerDay +
           (uint64_t{time.Hour} * 3600 + uint64_t{time.Minute} * 60 + time.Second) * TicksPerSecond;
}

CCivilTime CivilFromTicks(uint64_t ticks)
{
    const CDate date = DateFromDay(static_cast<int64_t>(ticks / TicksPerDay));
    const uint64_t seconds = (ticks % TicksPerDay) / TicksPerSecond;
    return {static_cast<int32_t>(date.Year),
            date.Month,
            date.Day,
            static_cast<uint32_t>(seconds / 3600),
            static_cast<uint32_t>(seconds / 60 % 60),
            static_cast<uint32_t>(seconds % 60)};
}

uint32_t WeekDayOfTicks(uint64_t ticks)
{
    return static_cast<uint32_t>((ticks / TicksPerDay) % 7);
}
} // namespace HostRuntime
