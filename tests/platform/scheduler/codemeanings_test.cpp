// The meanings the host program prints for trigger codes agree with what the
// scheduler stand-in does with them: each listed code is run through the
// scheduler's own functions and must behave as its words say.
#include "host/scheduler/codemeanings.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
namespace CM = HostRuntime::CodeMeanings;
using HostRuntime::CCivilTime;
using HostRuntime::CivilFromTicks;
using HostRuntime::CRecurrence;
using HostRuntime::NextOccurrence;
using HostRuntime::TicksFromCivil;

// 2024-03-01 is a Friday; 2024-03-04 a Monday.
constexpr CCivilTime MarchFirst{2024, 3, 1, 6, 0, 0};
// Indexed by the day of March 2024 less 4, since the 4th is a Monday.
const char* const DaysFromMonday[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};

// Starts on Friday 2024-03-01 at 06:00 and recurs every period. The fields that pick days keep
// their defaults, so each caller sets those its type needs.
CRecurrence Rule(uint32_t type)
{
    CRecurrence rule;
    rule.Type = type;
    rule.Start = TicksFromCivil(MarchFirst);
    rule.Periodicity = 1;
    return rule;
}

// NextOccurrence looks strictly after the time it is given, so asking from one tick earlier lets
// Start itself be the answer.
CCivilTime First(const CRecurrence& rule)
{
    const auto next = NextOccurrence(rule, rule.Start - 1);
    EXPECT_TRUE(next.has_value());
    return CivilFromTicks(next.value_or(0));
}

TEST(CodeMeaningsTest, EveryListedCodeDoesWhatItsMeaningSays)
{
    for (const CM::CCode& code : CM::RecurrenceTypes)
    {
        SCOPED_TRACE(code.Meaning);
        CRecurrence rule = Rule(code.Value);
        // One rule serves all the types: every week day, day 1 and March are set together, and
        // each type finds the fields it needs filled.
        rule.WeekDays = 0x7F;
        rule.DayNumber = 1;
        rule.Month = 3;
        EXPECT_TRUE(NextOccurrence(rule, rule.Start).has_value());
    }
    // Asked from tick 0, long before Start, so an empty answer cannot come from a range that has
    // run out.
    for (uint32_t other : {0u, 5u})
        EXPECT_FALSE(NextOccurrence(Rule(other), 0).has_value()) << other;

    for (const CM::CCode& bit : CM::WeekDayBits)
    {
        CRecurrence weekly = Rule(HostRuntime::RecurrenceWeekly);
        weekly.WeekDays = static_cast<uint8_t>(bit.Value);
        // The first such day from Monday 2024-03-04 on is 4 + its index.
        weekly.Start = TicksFromCivil({2024, 3, 4, 6, 0, 0});
        const CCivilTime first = First(weekly);
        // Days 4 to 10 give the indexes 0 to 6; any other day would read outside DaysFromMonday.
        ASSERT_GE(first.Day, 4u);
        ASSERT_LT(first.Day, 11u);
        EXPECT_STREQ(DaysFromMonday[first.Day - 4], bit.Meaning);
    }

    // The Fridays of March 2024: 1, 8, 15, 22, 29.
    for (const CM::CCode& week : CM::WeeksOfMonth)
    {
        CRecurrence monthly = Rule(HostRuntime::RecurrenceMonthly);
        // A day number of 0 leaves the choice to WeekOfMonth and WeekDays.
        monthly.DayNumber = 0;
        monthly.WeekDays = 1u << 4;
        monthly.WeekOfMonth = week.Value;
        // Week 2 gives 1 + 7 * 1 = 8. March 2024 has five Fridays, so the last one, the 29th,
        // differs from the fourth, the 22nd.
        const uint32_t expected = std::string(week.Meaning) == "the last" ? 29u : 1u + 7u * (week.Value - 1);
        EXPECT_EQ(expected, First(monthly).Day) << week.Meaning;
    }

    for (const CM::CCode& month : CM::Months)
    {
        CRecurrence yearly = Rule(HostRuntime::RecurrenceYearly);
        yearly.DayNumber = 1;
        yearly.Month = static_cast<uint8_t>(month.Value);
        // January and February are over at Start and come up in 2025, so just the month is
        // compared.
        EXPECT_EQ(month.Value, First(yearly).Month) << month.Meaning;
    }

    for (const CM::CCode& mode : CM::RangeEndModes)
    {
        CRecurrence daily = Rule(HostRuntime::RecurrenceDaily);
        daily.RangeEndMode = mode.Value;
        // A count of 1 and an end equal to Start both admit Start alone, so one setup serves both
        // limited modes.
        daily.OccurrenceCount = 1;
        daily.End = daily.Start;
        // No end fires on and on; the other two end after the first firing.
        const bool endless = mode.Value == HostRuntime::RangeNoEnd;
        EXPECT_EQ(endless, NextOccurrence(daily, daily.Start).has_value()) << mode.Meaning;
    }
}

TEST(CodeMeaningsTest, TagConditionsCompareAsTheirOperatorSays)
{
    struct COperator
    {
        const char* Text;
        bool (*Holds)(int, int);
    };
    const COperator operators[] = {
        {"==", [](int a, int b) { return a == b; }}, {"!=", [](int a, int b) { return a != b; }},
        {"<=", [](int a, int b) { return a <= b; }}, {">=", [](int a, int b) { return a >= b; }},
        {"<", [](int a, int b) { return a < b; }},   {">", [](int a, int b) { return a > b; }},
    };
    for (const CM::CCode& condition : CM::TagConditions)
    {
        // The change condition has no entry among the operators, so the search below could not
        // place it.
        if (condition.Value == HostRuntime::TagConditionChange)
            continue;
        const std::string meaning = condition.Meaning;
        const COperator* op = nullptr;
        // The spaces on both sides keep "<" from matching inside "<=", so the order of the
        // operators does not matter.
        for (const COperator& candidate : operators)
            if (meaning.find(std::string(" ") + candidate.Text + " ") != std::string::npos)
            {
                op = &candidate;
                break;
            }
        ASSERT_NE(nullptr, op) << meaning;
        // One value below, one equal to and one above the comparand 3 tell all six operators
        // apart: "<=" holds for 2 and 3, "<" for 2 alone.
        for (int value : {2, 3, 4})
        {
            const CKyVariant tag = CKyVariant::FromInt32(value);
            const CKyVariant comparand = CKyVariant::FromInt32(3);
            EXPECT_EQ(op->Holds(value, 3),
                      HostRuntime::ConditionHolds(condition.Value, tag.Get(), &comparand.Get()))
                << meaning << " with " << value;
        }
    }
}
} // namespace
