// This host's meanings of the numbers a trigger holds: how the scheduler
// stand-in reads each code of a recurrent or a tag trigger (the rules
// themselves are in recurrence.h and schedulertesting.h). A runtime with
// another scheduler may read them otherwise; the validation rules of the
// module only bound them. The values are the scheduler's own constants, so
// this table and the scheduler cannot disagree on a number. The host program
// prints them in its model reference.
#pragma once

#include "host/scheduler/recurrence.h"
#include "host/scheduler/tagcondition.h"

#include <cstdint>
#include <span>

namespace HostRuntime::CodeMeanings
{
struct CCode
{
    uint32_t Value;
    const char* Meaning;
};

struct CAttributeCodes
{
    const char* TypeName;
    const char* AttributeName;
    // How the attribute is read as a whole.
    const char* Summary;
    // Each value with its meaning; for a bit set the value of each bit.
    std::span<const CCode> Codes;
};

inline constexpr CCode RecurrenceTypes[] = {
    {RecurrenceDaily, "daily"},
    {RecurrenceWeekly, "weekly (weeks from Monday to Sunday)"},
    {RecurrenceMonthly, "monthly (calendar months)"},
    {RecurrenceYearly, "yearly (calendar years)"},
};

// Bit N of WeekDays is the week day WeekDayOfTicks answers N for.
inline constexpr CCode WeekDayBits[] = {
    {1u << 0, "Monday"}, {1u << 1, "Tuesday"},  {1u << 2, "Wednesday"}, {1u << 3, "Thursday"},
    {1u << 4, "Friday"}, {1u << 5, "Saturday"}, {1u << 6, "Sunday"},
};

inline constexpr CCode DayNumbers[] = {
    {0, "the week-of-month form: WeekOfMonth and WeekDays name the days"},
    {1, "1 to 31: that day of the month; a day past the month's end is its last day"},
};

inline constexpr CCode WeeksOfMonth[] = {
    {1, "the first"}, {2, "the second"}, {3, "the third"}, {4, "the fourth"}, {5, "the last"},
};

inline constexpr CCode Months[] = {
    {1, "January"}, {2, "February"}, {3, "March"},     {4, "April"},    {5, "May"},       {6, "June"},
    {7, "July"},    {8, "August"},   {9, "September"}, {10, "October"}, {11, "November"}, {12, "December"},
};

inline constexpr CCode RangeEndModes[] = {
    {RangeNoEnd, "no end"},
    {RangeEndAfterCount, "ends after the first OccurrenceCount occurrences from Start"},
    {RangeEndByDate, "ends after End (End itself still fires)"},
};

inline constexpr CCode TagConditions[] = {
    {TagConditionChange, "every written value that differs from the previous one"},
    {TagConditionEqual, "tag value == comparand"},
    {TagConditionNotEqual, "tag value != comparand"},
    {TagConditionLess, "tag value < comparand"},
    {TagConditionLessOrEqual, "tag value <= comparand"},
    {TagConditionGreater, "tag value > comparand"},
    {TagConditionGreaterOrEqual, "tag value >= comparand"},
};

inline constexpr CAttributeCodes Attributes[] = {
    {"ReportRecurrentTrigger", "Type", "the period; any other value never fires", RecurrenceTypes},
    {"ReportRecurrentTrigger",
     "Start",
     "UTC; its day is the rule's first day, its time of day the time of every firing",
     {}},
    {"ReportRecurrentTrigger",
     "Periodicity",
     "every Nth period, counted from the period that holds Start; 0 never fires",
     {}},
    {"ReportRecurrentTrigger", "WeekDays",
     "a sum of day bits (Monday and Friday: 1 + 16 = 17); weekly: the days of each week; monthly and "
     "yearly with DayNumber 0: the days WeekOfMonth counts",
     WeekDayBits},
    {"ReportRecurrentTrigger", "DayNumber", "monthly and yearly; above 31 never fires", DayNumbers},
    {"ReportRecurrentTrigger", "WeekOfMonth",
     "with DayNumber 0: which occurrence in the month of each day in WeekDays; any other value never fires",
     WeeksOfMonth},
    {"ReportRecurrentTrigger", "Month", "yearly: the month; any other value never fires", Months},
    {"ReportRecurrentTrigger", "RangeEndMode", "any other value never fires", RangeEndModes},
    {"ReportRecurrentTrigger",
     "OccurrenceCount",
     "with RangeEndMode 1: the range is the first N occurrences from Start",
     {}},
    {"ReportRecurrentTrigger", "End", "UTC; with RangeEndMode 2 the last moment that may fire", {}},
    {"ReportTagTrigger", "Condition",
     "fires when the comparison turns true at a write of Tag (condition 0: at every change); any other "
     "value never fires",
     TagConditions},
    {"ReportTagTrigger",
     "ConditionValue",
     "the comparand when ConditionTag is not given, converted to the type of the tag's value",
     {}},
    {"ReportTagTrigger", "ConditionTag", "the tag whose value is the comparand (before ConditionValue)", {}},
};
} // namespace HostRuntime::CodeMeanings
