#include "recurrence.h"

#include <algorithm>
#include <array>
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
        if (mask == 0)
            return std::nullopt;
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
        if (yearly && (rule.Month < 1 || rule.Month > 12))
            return std::nullopt;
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
            if (days.Count == 0)
                return std::nullopt;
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
} // namespace

std::optional<uint64_t> NextOccurrence(const CRecurrence& rule, uint64_t after, uint32_t fired)
{
    if (rule.Type < RecurrenceDaily || rule.Type > RecurrenceYearly || rule.Periodicity == 0)
        return std::nullopt;
    switch (rule.RangeEndMode)
    {
    case RangeNoEnd:
        break;
    case RangeEndAfterCount:
        if (fired >= rule.OccurrenceCount)
            return std::nullopt;
        break;
    case RangeEndByDate:
        if (rule.End < rule.Start)
            return std::nullopt;
        break;
    default:
        return std::nullopt;
    }
    if (after == std::numeric_limits<uint64_t>::max())
        return std::nullopt;

    const uint64_t from = std::max(after + 1, rule.Start);
    const int64_t startDay = static_cast<int64_t>(rule.Start / TicksPerDay);
    const uint64_t timeOfDay = rule.Start % TicksPerDay;
    int64_t minDay = static_cast<int64_t>(from / TicksPerDay);
    if (static_cast<uint64_t>(minDay) * TicksPerDay + timeOfDay < from)
        ++minDay;
    if (minDay > LastDay)
        return std::nullopt;

    const std::optional<int64_t> day = FirstDay(rule, startDay, minDay);
    if (!day || *day > LastDay)
        return std::nullopt;
    const uint64_t occurrence = static_cast<uint64_t>(*day) * TicksPerDay + timeOfDay;
    if (rule.RangeEndMode == RangeEndByDate && occurrence > rule.End)
        return std::nullopt;
    return occurrence;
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
