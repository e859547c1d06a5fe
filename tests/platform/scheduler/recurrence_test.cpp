// The recurrence rule as a table: every type, month ends, leap years, the
// week-of-month forms, the range end modes and the values that never fire,
// each with the reason it gives for having no next occurrence.
#include "host/scheduler/recurrence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace
{
using HostRuntime::CCivilTime;
using HostRuntime::CRecurrence;
using HostRuntime::ENoOccurrence;
using HostRuntime::NextOccurrence;
using HostRuntime::TicksFromCivil;

// Bit 0 is Monday and bit 6 Sunday, the same numbering WeekDayOfTicks gives; bit 7 stands for no
// day.
constexpr uint8_t Mon = 1 << 0;
constexpr uint8_t Wed = 1 << 2;
constexpr uint8_t Fri = 1 << 4;
constexpr uint8_t Sun = 1 << 6;

// One row of the table. After is exclusive: an occurrence at that very moment is not the answer.
struct CCase
{
    const char* Name;
    CRecurrence Rule;
    CCivilTime After;
    // Empty when the rule has no occurrence after After; the row then names the Reason as well.
    std::optional<CCivilTime> Expected;
    // Rows that expect an occurrence leave this out, and None is then compared like any other
    // reason.
    ENoOccurrence Reason = ENoOccurrence::None;
};

// Start sets both the earliest moment and the time of day of every occurrence. Fields not set here
// keep the defaults of CRecurrence, which the builders below rely on.
CRecurrence Rule(uint32_t type, CCivilTime start, uint16_t periodicity)
{
    CRecurrence rule;
    rule.Type = type;
    rule.Start = TicksFromCivil(start);
    rule.Periodicity = periodicity;
    return rule;
}

CRecurrence Daily(CCivilTime start, uint16_t periodicity = 1)
{
    return Rule(1, start, periodicity);
}
// Weeks run from Monday, and the periodicity counts them from the week that holds start, even if
// the listed days of that week have already passed.
CRecurrence Weekly(CCivilTime start, uint8_t days, uint16_t periodicity = 1)
{
    CRecurrence rule = Rule(2, start, periodicity);
    rule.WeekDays = days;
    return rule;
}
// A day past the end of a short month falls on its last day, so 31 gives 29 February in 2024 and
// 30 April; the month is not skipped.
CRecurrence Monthly(CCivilTime start, uint16_t day, uint16_t periodicity = 1)
{
    CRecurrence rule = Rule(3, start, periodicity);
    rule.DayNumber = day;
    return rule;
}
// Week 1 to 4 is the nth such week day of the month and 5 the last. DayNumber is left at its
// default, as a day number set there would take the place of the week form.
CRecurrence MonthlyWeek(CCivilTime start, uint32_t week, uint8_t days, uint16_t periodicity = 1)
{
    CRecurrence rule = Rule(3, start, periodicity);
    rule.WeekOfMonth = week;
    rule.WeekDays = days;
    return rule;
}
// Pass day 0 to use the week form instead, and set WeekOfMonth and WeekDays through With.
CRecurrence Yearly(CCivilTime start, uint8_t month, uint16_t day, uint16_t periodicity = 1)
{
    CRecurrence rule = Rule(4, start, periodicity);
    rule.Month = month;
    rule.DayNumber = day;
    return rule;
}
// Works on its own copy and returns it, so a table row can set fields that no builder takes, in a
// single expression.
template <class F> CRecurrence With(CRecurrence rule, F change)
{
    change(rule);
    return rule;
}
// The count runs from Start, not from the time asked about: a daily rule from 1 March with a count
// of 3 is over on 3 March, whether or not anyone asked before then.
CRecurrence EndingAfter(CRecurrence rule, uint16_t count)
{
    rule.RangeEndMode = 1;
    rule.OccurrenceCount = count;
    return rule;
}
// The end is inclusive: an occurrence exactly at end still counts.
CRecurrence EndingOn(CRecurrence rule, CCivilTime end)
{
    rule.RangeEndMode = 2;
    rule.End = TicksFromCivil(end);
    return rule;
}

// Some rows worked out. Every third day from 1 March gives 1, 4 and 7 March, so after 2 March
// 09:00 comes the 4th. Every second week from Wednesday 3 January 2024 counts from the week of
// Monday the 1st; that Monday lies before Start, so the first Monday is the 15th. Monday and
// Friday from that Wednesday with a count of 3 gives the 5th, 8th and 12th, because the Monday
// before Start uses up none of the count. The largest count, 65535 days, lasts about 179 years and
// so still covers 2200.
const CCase Cases[] = {
    // Daily
    {"start itself", Daily({2024, 3, 1, 8}), {2024, 3, 1, 7}, CCivilTime{2024, 3, 1, 8}},
    {"strictly after", Daily({2024, 3, 1, 8}), {2024, 3, 1, 8}, CCivilTime{2024, 3, 2, 8}},
    {"long before start", Daily({2024, 3, 1, 8}), {2000, 1, 1}, CCivilTime{2024, 3, 1, 8}},
    {"every third day", Daily({2024, 3, 1, 8}, 3), {2024, 3, 2, 9}, CCivilTime{2024, 3, 4, 8}},
    {"every third day, same day later",
     Daily({2024, 3, 1, 8}, 3),
     {2024, 3, 4, 9},
     CCivilTime{2024, 3, 7, 8}},
    {"across a year end",
     Daily({2023, 12, 31, 23, 59, 59}),
     {2023, 12, 31, 23, 59, 59},
     CCivilTime{2024, 1, 1, 23, 59, 59}},
    {"clock far past start: first after now",
     Daily({2024, 3, 1, 8}, 2),
     {2024, 3, 10, 12},
     CCivilTime{2024, 3, 11, 8}},
    // Weekly (2024-01-01 is a Monday)
    {"weekly Mon+Fri from a Wednesday",
     Weekly({2024, 1, 3, 10}, Mon | Fri),
     {2024, 1, 3, 9},
     CCivilTime{2024, 1, 5, 10}},
    {"weekly Mon+Fri after Friday",
     Weekly({2024, 1, 3, 10}, Mon | Fri),
     {2024, 1, 5, 10},
     CCivilTime{2024, 1, 8, 10}},
    {"every second week, start week's Monday passed",
     Weekly({2024, 1, 3}, Mon, 2),
     {2024, 1, 3},
     CCivilTime{2024, 1, 15}},
    {"every second week skips the odd week",
     Weekly({2024, 1, 1}, Wed, 2),
     {2024, 1, 3},
     CCivilTime{2024, 1, 17}},
    {"Sunday ends the week", Weekly({2024, 1, 1}, Sun), {2024, 1, 1}, CCivilTime{2024, 1, 7}},
    {"weekly without days", Weekly({2024, 1, 1}, 0), {2024, 1, 1}, std::nullopt, ENoOccurrence::NoWeekDay},
    {"weekly with bit 7 only",
     Weekly({2024, 1, 1}, 0x80),
     {2024, 1, 1},
     std::nullopt,
     ENoOccurrence::NoWeekDay},
    // Monthly by day number
    {"31st in a leap February", Monthly({2024, 1, 31}, 31), {2024, 2, 1}, CCivilTime{2024, 2, 29}},
    {"31st after a leap February", Monthly({2024, 1, 31}, 31), {2024, 2, 29}, CCivilTime{2024, 3, 31}},
    {"31st in a common February", Monthly({2023, 1, 31}, 31), {2023, 2, 1}, CCivilTime{2023, 2, 28}},
    {"30th in February", Monthly({2023, 1, 1}, 30), {2023, 1, 31}, CCivilTime{2023, 2, 28}},
    {"31st in April", Monthly({2024, 4, 1}, 31), {2024, 4, 1}, CCivilTime{2024, 4, 30}},
    {"every second month", Monthly({2024, 1, 10}, 15, 2), {2024, 1, 20}, CCivilTime{2024, 3, 15}},
    {"day before start in the start month",
     Monthly({2024, 1, 20}, 15),
     {2024, 1, 1},
     CCivilTime{2024, 2, 15}},
    {"day number 32", Monthly({2024, 1, 1}, 32), {2024, 1, 1}, std::nullopt, ENoOccurrence::NoDayOfMonth},
    // Monthly by week of month
    {"first Monday", MonthlyWeek({2024, 1, 1, 9}, 1, Mon), {2024, 1, 2}, CCivilTime{2024, 2, 5, 9}},
    {"last Friday", MonthlyWeek({2024, 3, 1}, 5, Fri), {2024, 3, 1}, CCivilTime{2024, 3, 29}},
    {"last Sunday of a 31-day month",
     MonthlyWeek({2024, 3, 1}, 5, Sun),
     {2024, 3, 1},
     CCivilTime{2024, 3, 31}},
    {"second Monday and Friday: Monday",
     MonthlyWeek({2024, 1, 1}, 2, Mon | Fri),
     {2024, 1, 1},
     CCivilTime{2024, 1, 8}},
    {"second Monday and Friday: Friday",
     MonthlyWeek({2024, 1, 1}, 2, Mon | Fri),
     {2024, 1, 8},
     CCivilTime{2024, 1, 12}},
    {"fourth Sunday of a leap February",
     MonthlyWeek({2024, 2, 1}, 4, Sun),
     {2024, 2, 1},
     CCivilTime{2024, 2, 25}},
    {"week of month 6",
     MonthlyWeek({2024, 1, 1}, 6, Mon),
     {2024, 1, 1},
     std::nullopt,
     ENoOccurrence::NoWeekOfMonth},
    {"week of month 0",
     MonthlyWeek({2024, 1, 1}, 0, Mon),
     {2024, 1, 1},
     std::nullopt,
     ENoOccurrence::NoWeekOfMonth},
    {"week of month without days",
     MonthlyWeek({2024, 1, 1}, 1, 0),
     {2024, 1, 1},
     std::nullopt,
     ENoOccurrence::NoWeekDay},
    // Yearly
    {"29 February in a common year",
     Yearly({2024, 2, 29}, 2, 29),
     {2024, 2, 29, 12},
     CCivilTime{2025, 2, 28}},
    {"29 February every fourth year", Yearly({2024, 2, 29}, 2, 29, 4), {2024, 3, 1}, CCivilTime{2028, 2, 29}},
    {"month before start goes to next year",
     Yearly({2024, 6, 1}, 3, 10),
     {2024, 5, 31},
     CCivilTime{2025, 3, 10}},
    {"last Monday of May",
     With(Yearly({2024, 1, 1}, 5, 0),
          [](CRecurrence& r)
          {
              // With day number 0 these two fields choose the day: the Mondays of May 2024 are 6,
              // 13, 20 and 27, and 5 takes the last.
              r.WeekOfMonth = 5;
              r.WeekDays = Mon;
          }),
     {2024, 1, 1},
     CCivilTime{2024, 5, 27}},
    {"month 13", Yearly({2024, 1, 1}, 13, 1), {2024, 1, 1}, std::nullopt, ENoOccurrence::NoMonth},
    {"month 0", Yearly({2024, 1, 1}, 0, 1), {2024, 1, 1}, std::nullopt, ENoOccurrence::NoMonth},
    // What never fires
    {"type 0", Rule(0, {2024, 1, 1}, 1), {2024, 1, 1}, std::nullopt, ENoOccurrence::UnknownType},
    {"type 5", Rule(5, {2024, 1, 1}, 1), {2024, 1, 1}, std::nullopt, ENoOccurrence::UnknownType},
    {"periodicity 0", Daily({2024, 1, 1}, 0), {2024, 1, 1}, std::nullopt, ENoOccurrence::ZeroPeriodicity},
    // Range end modes
    // Ending after a count: the first N occurrences from Start, fired or not
    {"third of three", EndingAfter(Daily({2024, 3, 1, 8}), 3), {2024, 3, 2, 8}, CCivilTime{2024, 3, 3, 8}},
    {"three reached",
     EndingAfter(Daily({2024, 3, 1, 8}), 3),
     {2024, 3, 3, 8},
     std::nullopt,
     ENoOccurrence::RangeEnded},
    {"occurrences before now count",
     EndingAfter(Daily({2024, 3, 1, 8}), 3),
     {2024, 3, 10},
     std::nullopt,
     ENoOccurrence::RangeEnded},
    {"count from a later start",
     EndingAfter(Daily({2024, 3, 5, 8}), 2),
     {2024, 3, 5, 8},
     CCivilTime{2024, 3, 6, 8}},
    {"count of a start week with days before start",
     EndingAfter(Weekly({2024, 1, 3, 10}, Mon | Fri), 3),
     {2024, 1, 8, 10},
     CCivilTime{2024, 1, 12, 10}},
    {"count ends within a week",
     EndingAfter(Weekly({2024, 1, 3, 10}, Mon | Fri), 3),
     {2024, 1, 12, 10},
     std::nullopt,
     ENoOccurrence::RangeEnded},
    {"count over every second week",
     EndingAfter(Weekly({2024, 1, 3}, Mon | Wed | Fri, 2), 5),
     {2024, 1, 18},
     CCivilTime{2024, 1, 19}},
    {"count over every second week reached",
     EndingAfter(Weekly({2024, 1, 3}, Mon | Wed | Fri, 2), 5),
     {2024, 1, 19},
     std::nullopt,
     ENoOccurrence::RangeEnded},
    {"count of second Monday and Friday",
     EndingAfter(MonthlyWeek({2024, 1, 10}, 2, Mon | Fri), 3),
     {2024, 2, 9},
     CCivilTime{2024, 2, 12}},
    {"count of second Monday and Friday reached",
     EndingAfter(MonthlyWeek({2024, 1, 10}, 2, Mon | Fri), 3),
     {2024, 2, 12},
     std::nullopt,
     ENoOccurrence::RangeEnded},
    {"count of every fourth 29 February",
     EndingAfter(Yearly({2024, 2, 29}, 2, 29, 4), 2),
     {2024, 3, 1},
     CCivilTime{2028, 2, 29}},
    {"count of the largest size",
     EndingAfter(Daily({2024, 3, 1, 8}), 65535),
     {2200, 1, 1},
     CCivilTime{2200, 1, 1, 8}},
    {"count 0", EndingAfter(Daily({2024, 3, 1, 8}), 0), {2024, 1, 1}, std::nullopt, ENoOccurrence::ZeroCount},
    {"end itself is admitted",
     EndingOn(Daily({2024, 3, 1, 8}), {2024, 3, 3, 8}),
     {2024, 3, 2, 9},
     CCivilTime{2024, 3, 3, 8}},
    {"after the end",
     EndingOn(Daily({2024, 3, 1, 8}), {2024, 3, 3, 8}),
     {2024, 3, 3, 8},
     std::nullopt,
     ENoOccurrence::RangeEnded},
    {"end before start",
     EndingOn(Daily({2024, 3, 1, 8}), {2024, 2, 1}),
     {2024, 1, 1},
     std::nullopt,
     ENoOccurrence::EndBeforeStart},
    {"end mode 3",
     With(Daily({2024, 3, 1, 8}), [](CRecurrence& r) { r.RangeEndMode = 3; }),
     {2024, 1, 1},
     std::nullopt,
     ENoOccurrence::UnknownRangeEnd},
};

// Makes a failed comparison show dates instead of tick counts. Two times within the same second
// give the same text, so comparing texts is exact to the second and no finer.
std::string Text(std::optional<uint64_t> ticks)
{
    if (!ticks)
        return "never";
    const CCivilTime t = HostRuntime::CivilFromTicks(*ticks);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second);
    return text;
}

TEST(Recurrence, NextOccurrenceTable)
{
    for (const CCase& c : Cases)
    {
        // An empty expectation stays empty and prints as "never", so it cannot be confused with
        // tick 0, which is a real date.
        const std::optional<uint64_t> expected =
            c.Expected ? std::optional<uint64_t>(TicksFromCivil(*c.Expected)) : std::nullopt;
        const HostRuntime::COccurrence answer =
            HostRuntime::ExplainNextOccurrence(c.Rule, TicksFromCivil(c.After));
        EXPECT_EQ(Text(expected), Text(answer.Next)) << c.Name;
        // Compared as words so that a failing row names both reasons rather than two numbers.
        EXPECT_STREQ(HostRuntime::NoOccurrenceText(c.Reason), HostRuntime::NoOccurrenceText(answer.Reason))
            << c.Name;
        // The short form must give the same answer as the explaining one, here compared tick for
        // tick.
        EXPECT_EQ(answer.Next, NextOccurrence(c.Rule, TicksFromCivil(c.After))) << c.Name;
    }
}

// A count ends the range after exactly the first N occurrences of the same
// rule without an end, whatever the pattern and however the start period is
// cut by Start.
TEST(Recurrence, ACountAdmitsExactlyTheFirstOccurrences)
{
    // Several of these have a start period whose day is already past. Monday every third week from
    // Sunday 7 January first fires on the 22nd, and the 15th every fifth month from 20 January
    // first fires on 15 June. A period without an occurrence must not use up the count.
    const CRecurrence rules[] = {
        Daily({2024, 3, 1, 8}, 3),
        Weekly({2024, 1, 3, 10}, Mon | Wed | Sun, 2),
        Weekly({2024, 1, 7}, Mon, 3),
        Monthly({2024, 1, 31}, 31),
        Monthly({2024, 1, 20}, 15, 5),
        MonthlyWeek({2024, 1, 10}, 5, Mon | Fri | Sun, 2),
        MonthlyWeek({2024, 3, 30}, 1, Wed),
        Yearly({2024, 2, 29}, 2, 29, 3),
        With(Yearly({2024, 6, 1}, 5, 0),
             [](CRecurrence& r)
             {
                 r.WeekOfMonth = 2;
                 r.WeekDays = Mon | Sun;
             }),
    };
    for (const CRecurrence& open : rules)
        for (uint16_t count = 1; count <= 20; ++count)
        {
            std::vector<uint64_t> expected;
            // Each answer is the next question, so the open rule lists its own occurrences.
            // Beginning one tick before Start lets Start be the first.
            for (std::optional<uint64_t> next = NextOccurrence(open, open.Start - 1);
                 next && expected.size() < count; next = NextOccurrence(open, *next))
                expected.push_back(*next);
            std::vector<uint64_t> counted;
            const CRecurrence rule = EndingAfter(open, count);
            // The limit allows one occurrence more than the count: a rule that admits too many
            // then shows up as a longer list, yet the loop still ends.
            for (std::optional<uint64_t> next = NextOccurrence(rule, rule.Start - 1);
                 next && counted.size() <= count; next = NextOccurrence(rule, *next))
                counted.push_back(*next);
            EXPECT_EQ(expected, counted) << Text(open.Start) << " type " << open.Type << " count " << count;
        }
}

// The first occurrences of a rule without an end, found by walking the
// calendar a day at a time and testing each day against the definition.
std::vector<uint64_t> WalkOccurrences(const CRecurrence& rule, size_t count)
{
    // Gregorian leap years: 2000 has a 29 February, 2100 does not.
    const auto daysIn = [](int32_t year, uint32_t month)
    {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 2 ? (leap ? 29u : 28u)
                          : (month == 4 || month == 6 || month == 9 || month == 11 ? 30u : 31u);
    };
    // Tick 0 is midnight of 1601-01-01, so dividing by this numbers the days from there and the
    // remainder is the time of day.
    const uint64_t day = HostRuntime::TicksPerDay;
    const CCivilTime start = HostRuntime::CivilFromTicks(rule.Start);
    const uint64_t startDay = rule.Start / day;
    std::vector<uint64_t> found;
    // Nothing but the count ends this loop, so the rule must recur: a weekly rule without week
    // days would walk on without a find. Periodicity must not be 0 either, as it is a divisor
    // below.
    for (uint64_t d = startDay; found.size() < count; ++d)
    {
        const CCivilTime date = HostRuntime::CivilFromTicks(d * day);
        const uint32_t weekDay = static_cast<uint32_t>(d % 7); // 1601-01-01 was a Monday
        const bool listed = ((rule.WeekDays >> weekDay) & 1) != 0;
        const uint32_t length = daysIn(date.Year, date.Month);
        // A day number goes before the week form and is cut to the month's length, so 31 picks the
        // 28th in a common February. The last week day is one with no other seven days on: the
        // 25th to the 31st in a 31-day month. Otherwise days 1 to 7 are week 1, 8 to 14 week 2,
        // and so on.
        const bool picked = rule.DayNumber != 0     ? date.Day == std::min<uint32_t>(rule.DayNumber, length)
                            : rule.WeekOfMonth == 5 ? listed && date.Day + 7 > length
                                                    : listed && (date.Day - 1) / 7 + 1 == rule.WeekOfMonth;
        // Not negative, since the walk begins on the start day. From November 2023 to February
        // 2024 it is 12 + 2 - 11 = 3.
        const int64_t months = (date.Year - start.Year) * 12 + date.Month - start.Month;
        bool qualifies = false;
        switch (rule.Type)
        {
        case 1:
            qualifies = (d - startDay) % rule.Periodicity == 0;
            break;
        case 2:
            // Day 0 is a Monday, so dividing by 7 changes at each Monday. This counts calendar
            // weeks, not spans of seven days from Start: the Monday after a Wednesday start is
            // already one week on.
            qualifies = listed && (d / 7 - startDay / 7) % rule.Periodicity == 0;
            break;
        case 3:
            qualifies = picked && months % rule.Periodicity == 0;
            break;
        default:
            // Years are counted from the start year even if the month has passed in it, so a
            // yearly rule from June for March first fires in the next year.
            qualifies =
                picked && date.Month == rule.Month && (date.Year - start.Year) % rule.Periodicity == 0;
            break;
        }
        // Every occurrence takes its time of day from Start, so the earliest one possible is Start
        // itself and none comes before it.
        if (qualifies)
            found.push_back(d * day + rule.Start % day);
    }
    return found;
}

// Random rules of every type against the walk: with a count, the next
// occurrence after any time (before Start, at an occurrence, just before
// one, between two, past the last) is the first of the walk's first N after
// it, and the range has ended past the Nth.
TEST(Recurrence, ACountAgreesWithAWalkOverTheCalendar)
{
    // A fixed seed repeats the same rules on each run with the same standard library, so a failing
    // round can be run again.
    std::mt19937 random(22);
    const auto pick = [&](int low, int high)
    { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 300; ++round)
    {
        CRecurrence rule;
        rule.Type = static_cast<uint32_t>(pick(1, 4));
        rule.Periodicity = static_cast<uint16_t>(pick(1, 5));
        // Never 0, or the walk could search forever. Half the rules list a single day, which a
        // free pick from 1 to 127 would seldom give.
        rule.WeekDays = static_cast<uint8_t>(pick(0, 1) != 0 ? pick(1, 127) : 1 << pick(0, 6));
        // About a third get 0 and use the week form. Half of the rest fall on 28 to 31, where the
        // length of the month matters.
        rule.DayNumber = static_cast<uint16_t>(pick(0, 2) == 0   ? 0
                                               : pick(0, 1) != 0 ? pick(28, 31)
                                                                 : pick(1, 31));
        rule.WeekOfMonth = static_cast<uint32_t>(pick(1, 5));
        rule.Month = static_cast<uint8_t>(pick(1, 12));
        // Day 28 at most, so the date exists in every month. The years take in both 2000, a leap
        // year, and 2100, which is not.
        CCivilTime start{pick(1999, 2102), static_cast<uint32_t>(pick(1, 12)),
                         static_cast<uint32_t>(pick(1, 28)), static_cast<uint32_t>(pick(0, 23)),
                         static_cast<uint32_t>(pick(0, 59))};
        rule.Start = TicksFromCivil(start);
        const size_t count = static_cast<size_t>(pick(1, 50));
        const std::vector<uint64_t> walked = WalkOccurrences(rule, count);
        const CRecurrence counted = EndingAfter(rule, static_cast<uint16_t>(count));
        // The last of these lies 400 days past the final occurrence, where the range must have
        // ended however often the rule recurs.
        std::vector<uint64_t> afters = {rule.Start - 1, rule.Start,
                                        walked.back() + 400 * HostRuntime::TicksPerDay};
        // The tick before an occurrence must still find it, while the occurrence itself and the
        // second after it must move on to the next.
        for (const uint64_t occurrence : walked)
            afters.insert(afters.end(),
                          {occurrence - 1, occurrence, occurrence + HostRuntime::TicksPerSecond});
        for (const uint64_t after : afters)
        {
            // The walk lists its finds in rising order, so the first one greater than after is
            // also the nearest.
            const auto next =
                std::find_if(walked.begin(), walked.end(), [&](uint64_t o) { return o > after; });
            const HostRuntime::COccurrence answer = HostRuntime::ExplainNextOccurrence(counted, after);
            const std::optional<uint64_t> expected =
                next == walked.end() ? std::nullopt : std::optional<uint64_t>(*next);
            ASSERT_EQ(Text(expected), Text(answer.Next))
                << "type " << rule.Type << " every " << rule.Periodicity << " from " << Text(rule.Start)
                << " count " << count << " after " << Text(after);
            // With a count on every rule and patterns that always recur, the end of the range is
            // the one reason left for having no answer.
            ASSERT_EQ(expected ? ENoOccurrence::None : ENoOccurrence::RangeEnded, answer.Reason);
        }
    }
}

// Months with four and with five Fridays both occur: in February 2024 the last is the fourth, the
// 23rd, in March the fifth, the 29th.
TEST(Recurrence, SuccessiveOccurrencesOfTheLastFridayOverAYear)
{
    const CRecurrence rule = MonthlyWeek({2024, 1, 1, 6}, 5, Fri);
    const char* expected[] = {"2024-01-26", "2024-02-23", "2024-03-29", "2024-04-26",
                              "2024-05-31", "2024-06-28", "2024-07-26", "2024-08-30",
                              "2024-09-27", "2024-10-25", "2024-11-29", "2024-12-27"};
    uint64_t after = rule.Start - 1;
    for (const char* day : expected)
    {
        const std::optional<uint64_t> next = NextOccurrence(rule, after);
        // Stops the test here, as the empty value would be dereferenced below.
        ASSERT_TRUE(next);
        EXPECT_EQ(std::string(day) + " 06:00:00", Text(next));
        // Moves on to the occurrence just found; as the search is strictly after, the same day
        // cannot come back.
        after = *next;
    }
}

// Fixes the base the rest of the file counts on: tick 0 is Monday 1601-01-01 and a tick is 100
// nanoseconds. 1970-01-01 is 134774 days later; 134774 % 7 = 3 makes it a Thursday, and times
// 864000000000 ticks a day it gives the number expected below.
TEST(Recurrence, CalendarHelpers)
{
    EXPECT_EQ(0u, TicksFromCivil({1601, 1, 1}));
    EXPECT_EQ(0u, HostRuntime::WeekDayOfTicks(0));                            // a Monday
    EXPECT_EQ(3u, HostRuntime::WeekDayOfTicks(TicksFromCivil({1970, 1, 1}))); // a Thursday
    EXPECT_EQ(0u, HostRuntime::WeekDayOfTicks(TicksFromCivil({2024, 1, 1})));
    EXPECT_EQ(116444736000000000u, TicksFromCivil({1970, 1, 1}));
    EXPECT_EQ("2000-02-29 23:59:58", Text(TicksFromCivil({2000, 2, 29, 23, 59, 58})));
    // 2100 is no leap year, so the day after 28 February is 1 March.
    EXPECT_EQ("2100-03-01 00:00:00", Text(TicksFromCivil({2100, 2, 28}) + HostRuntime::TicksPerDay));
}

// Near the largest tick value a sum that wrapped around would come out as a small, early time. The
// rule must answer that there is no occurrence instead.
TEST(Recurrence, NoOverflowAtTheEndOfTime)
{
    const CRecurrence rule = Daily({2024, 1, 1});
    EXPECT_FALSE(NextOccurrence(rule, UINT64_MAX));
    // Half a day is left here, less than the step of a daily rule, so adding a whole day would
    // wrap.
    EXPECT_FALSE(NextOccurrence(rule, UINT64_MAX - HostRuntime::TicksPerDay / 2));
    // The next one would be in the year 2024 + 65535 = 67559, while 64 bits of ticks reach only to
    // about the year 60000.
    EXPECT_FALSE(NextOccurrence(Yearly({2024, 1, 1}, 1, 1, 65535), TicksFromCivil({2024, 6, 1})));
    EXPECT_EQ(ENoOccurrence::EndOfCalendar, HostRuntime::ExplainNextOccurrence(rule, UINT64_MAX).Reason);
    // A count whose last occurrence lies past the calendar leaves the range open up to it.
    const CRecurrence far = EndingAfter(Yearly({2024, 1, 1}, 1, 1, 1000), 65535);
    // The 65535th occurrence would lie some 65 million years on. Working out where the count ends
    // must not wrap and close the range early, so the second occurrence, 1000 years after the
    // first, is still found.
    EXPECT_EQ("3024-01-01 00:00:00", Text(NextOccurrence(far, TicksFromCivil({2024, 6, 1}))));
}
} // namespace
