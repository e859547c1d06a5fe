// The recurrence rule as a table: every type, month ends, leap years, the
// week-of-month forms, the range end modes and the values that never fire.
#include "host/scheduler/recurrence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
using HostRuntime::CCivilTime;
using HostRuntime::CRecurrence;
using HostRuntime::NextOccurrence;
using HostRuntime::TicksFromCivil;

constexpr uint8_t Mon = 1 << 0;
constexpr uint8_t Wed = 1 << 2;
constexpr uint8_t Fri = 1 << 4;
constexpr uint8_t Sun = 1 << 6;

struct CCase
{
    const char* Name;
    CRecurrence Rule;
    CCivilTime After;
    std::optional<CCivilTime> Expected;
    uint32_t Fired = 0;
};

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
CRecurrence Weekly(CCivilTime start, uint8_t days, uint16_t periodicity = 1)
{
    CRecurrence rule = Rule(2, start, periodicity);
    rule.WeekDays = days;
    return rule;
}
CRecurrence Monthly(CCivilTime start, uint16_t day, uint16_t periodicity = 1)
{
    CRecurrence rule = Rule(3, start, periodicity);
    rule.DayNumber = day;
    return rule;
}
CRecurrence MonthlyWeek(CCivilTime start, uint32_t week, uint8_t days, uint16_t periodicity = 1)
{
    CRecurrence rule = Rule(3, start, periodicity);
    rule.WeekOfMonth = week;
    rule.WeekDays = days;
    return rule;
}
CRecurrence Yearly(CCivilTime start, uint8_t month, uint16_t day, uint16_t periodicity = 1)
{
    CRecurrence rule = Rule(4, start, periodicity);
    rule.Month = month;
    rule.DayNumber = day;
    return rule;
}
template <class F> CRecurrence With(CRecurrence rule, F change)
{
    change(rule);
    return rule;
}
CRecurrence EndingAfter(CRecurrence rule, uint16_t count)
{
    rule.RangeEndMode = 1;
    rule.OccurrenceCount = count;
    return rule;
}
CRecurrence EndingOn(CRecurrence rule, CCivilTime end)
{
    rule.RangeEndMode = 2;
    rule.End = TicksFromCivil(end);
    return rule;
}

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
    {"weekly without days", Weekly({2024, 1, 1}, 0), {2024, 1, 1}, std::nullopt},
    {"weekly with bit 7 only", Weekly({2024, 1, 1}, 0x80), {2024, 1, 1}, std::nullopt},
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
    {"day number 32", Monthly({2024, 1, 1}, 32), {2024, 1, 1}, std::nullopt},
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
    {"week of month 6", MonthlyWeek({2024, 1, 1}, 6, Mon), {2024, 1, 1}, std::nullopt},
    {"week of month 0", MonthlyWeek({2024, 1, 1}, 0, Mon), {2024, 1, 1}, std::nullopt},
    {"week of month without days", MonthlyWeek({2024, 1, 1}, 1, 0), {2024, 1, 1}, std::nullopt},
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
              r.WeekOfMonth = 5;
              r.WeekDays = Mon;
          }),
     {2024, 1, 1},
     CCivilTime{2024, 5, 27}},
    {"month 13", Yearly({2024, 1, 1}, 13, 1), {2024, 1, 1}, std::nullopt},
    {"month 0", Yearly({2024, 1, 1}, 0, 1), {2024, 1, 1}, std::nullopt},
    // What never fires
    {"type 0", Rule(0, {2024, 1, 1}, 1), {2024, 1, 1}, std::nullopt},
    {"type 5", Rule(5, {2024, 1, 1}, 1), {2024, 1, 1}, std::nullopt},
    {"periodicity 0", Daily({2024, 1, 1}, 0), {2024, 1, 1}, std::nullopt},
    // Range end modes
    {"count not reached",
     EndingAfter(Daily({2024, 3, 1, 8}), 3),
     {2024, 3, 2, 8},
     CCivilTime{2024, 3, 3, 8},
     2},
    {"count reached", EndingAfter(Daily({2024, 3, 1, 8}), 3), {2024, 3, 2, 8}, std::nullopt, 3},
    {"count 0", EndingAfter(Daily({2024, 3, 1, 8}), 0), {2024, 1, 1}, std::nullopt},
    {"end itself is admitted",
     EndingOn(Daily({2024, 3, 1, 8}), {2024, 3, 3, 8}),
     {2024, 3, 2, 9},
     CCivilTime{2024, 3, 3, 8}},
    {"after the end", EndingOn(Daily({2024, 3, 1, 8}), {2024, 3, 3, 8}), {2024, 3, 3, 8}, std::nullopt},
    {"end before start", EndingOn(Daily({2024, 3, 1, 8}), {2024, 2, 1}), {2024, 1, 1}, std::nullopt},
    {"end mode 3",
     With(Daily({2024, 3, 1, 8}), [](CRecurrence& r) { r.RangeEndMode = 3; }),
     {2024, 1, 1},
     std::nullopt},
};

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
        const std::optional<uint64_t> expected =
            c.Expected ? std::optional<uint64_t>(TicksFromCivil(*c.Expected)) : std::nullopt;
        EXPECT_EQ(Text(expected), Text(NextOccurrence(c.Rule, TicksFromCivil(c.After), c.Fired))) << c.Name;
    }
}

TEST(Recurrence, SuccessiveOccurrencesOfTheLastFridayOverAYear)
{
    const CRecurrence rule = MonthlyWeek({2024, 1, 1, 6}, 5, Fri);
    const char* expected[] = {"2024-01-26", "2024-02-23", "2024-03-29", "2024-04-26",
                              "2024-05-31", "2024-06-28", "2024-07-26", "2024-08-30",
                              "2024-09-27", "2024-10-25", "2024-11-29", "2024-12-27"};
    uint64_t after = rule.Start - 1;
    for (const char* day : expected)
    {
        const std::optional<uint64_t> next = NextOccurrence(rule, after, 0);
        ASSERT_TRUE(next);
        EXPECT_EQ(std::string(day) + " 06:00:00", Text(next));
        after = *next;
    }
}

TEST(Recurrence, CalendarHelpers)
{
    EXPECT_EQ(0u, TicksFromCivil({1601, 1, 1}));
    EXPECT_EQ(0u, HostRuntime::WeekDayOfTicks(0));                            // a Monday
    EXPECT_EQ(3u, HostRuntime::WeekDayOfTicks(TicksFromCivil({1970, 1, 1}))); // a Thursday
    EXPECT_EQ(0u, HostRuntime::WeekDayOfTicks(TicksFromCivil({2024, 1, 1})));
    EXPECT_EQ(116444736000000000u, TicksFromCivil({1970, 1, 1}));
    EXPECT_EQ("2000-02-29 23:59:58", Text(TicksFromCivil({2000, 2, 29, 23, 59, 58})));
    EXPECT_EQ("2100-03-01 00:00:00", Text(TicksFromCivil({2100, 2, 28}) + HostRuntime::TicksPerDay));
}

TEST(Recurrence, NoOverflowAtTheEndOfTime)
{
    const CRecurrence rule = Daily({2024, 1, 1});
    EXPECT_FALSE(NextOccurrence(rule, UINT64_MAX, 0));
    EXPECT_FALSE(NextOccurrence(rule, UINT64_MAX - HostRuntime::TicksPerDay / 2, 0));
    EXPECT_FALSE(NextOccurrence(Yearly({2024, 1, 1}, 1, 1, 65535), TicksFromCivil({2024, 6, 1}), 0));
}
} // namespace
