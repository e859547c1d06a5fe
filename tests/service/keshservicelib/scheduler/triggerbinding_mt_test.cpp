// The report scheduler's trigger binding and its handling of the model's
// creations, attribute changes, deletions and resets.
#include "schedulerfixture.h"

namespace SchedulerTest
{
namespace
{
// Reads a bound trigger's fields through its public getters, so that the tests can compare them
// with tables of expected values. Both readers report a getter that fails as a test failure.
class TriggerBindingTest : public SchedulerTestBase
{
protected:
    // The value of a recurrent trigger's field, by the attribute that fills it.
    static uint64_t Field(KESH::CKESHRecurrentTriggerImpl& trigger, uint32_t attributeId)
    {
        // Each getter writes through a pointer of its own width, so there is one variable per
        // width. The result is widened to 64 bits so that a single table column can hold every
        // field.
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        uint16_t u16 = 0;
        uint8_t u8 = 0;
        switch (attributeId)
        {
        case Recurrent::Type::Id:
            EXPECT_EQ(0, trigger.GetRecurringType(&u32));
            return u32;
        case Recurrent::Start::Id:
            EXPECT_EQ(0, trigger.GetStartTime(&u64));
            return u64;
        case Recurrent::End::Id:
            EXPECT_EQ(0, trigger.GetEndTime(&u64));
            return u64;
        case Recurrent::Periodicity::Id:
            EXPECT_EQ(0, trigger.GetPeriodicity(&u16));
            return u16;
        case Recurrent::WeekDays::Id:
            EXPECT_EQ(0, trigger.GetWeekDays(&u8));
            return u8;
        case Recurrent::DayNumber::Id:
            EXPECT_EQ(0, trigger.GetDayNumber(&u16));
            return u16;
        case Recurrent::WeekOfMonth::Id:
            EXPECT_EQ(0, trigger.GetWeekOfMonth(&u32));
            return u32;
        case Recurrent::Month::Id:
            EXPECT_EQ(0, trigger.GetMonth(&u8));
            return u8;
        case Recurrent::RangeEndMode::Id:
            EXPECT_EQ(0, trigger.GetRecurrenceRangeEndMode(&u32));
            return u32;
        case Recurrent::OccurrenceCount::Id:
            EXPECT_EQ(0, trigger.GetOccurrenceCount(&u16));
            return u16;
        }
        // An attribute missing from the switch fails the test, as the 0 returned could otherwise
        // pass for the value of an unset field.
        ADD_FAILURE() << "no field for attribute " << attributeId;
        return 0;
    }
    // The tag trigger's fields as texts: Tag, Condition, ConditionValue, ConditionTag.
    static std::vector<std::wstring> Fields(KESH::CKESHTagTriggerImpl& trigger)
    {
        KYREF tag = nullptr;
        KYREF conditionTag = nullptr;
        uint32_t condition = 0;
        CKyVariant value;
        EXPECT_EQ(0, trigger.GetId(&tag));
        EXPECT_EQ(0, trigger.GetCondition(&condition));
        EXPECT_EQ(0, trigger.GetConditionValue(value.PutOut()));
        EXPECT_EQ(0, trigger.GetConditionTag(&conditionTag));
        // The condition value is written as its type number, a colon and its text, for example
        // "50:42" for the text 42. This way a value with the right text but the wrong type does
        // not match.
        return {TakeRef(tag), std::to_wstring(condition),
                std::to_wstring(value.Type()) + L":" + std::wstring(CKyString(value.Get()).View()),
                TakeRef(conditionTag)};
    }

    // The tables hold these constants by pointer, and some tests compare the pointers to decide
    // which line to expect. A row must therefore name the constant and not repeat its text.
    static constexpr const char* kTypeLine = "%1: Attribute %2 holds a value of vt 0x%3:x, which its trigger "
                                             "field does not take. The field keeps its value";
    static constexpr const char* kWidthLine =
        "%1: Attribute %2 was set to %3 . But its trigger field holds at most %4. The field keeps its value";
};

TEST_F(TriggerBindingTest, OnlyRecurrentAndTagTriggersReachTheHostScheduler)
{
    struct Case
    {
        const CKyString* TypeName;
        const char* Kind; // the host's record of AddTrigger; null: not bound
    };
    // The scheduler starts with no triggers at all, so each binding below comes from a creation
    // notice.
    ASSERT_EQ(0, StartScheduler());
    uint32_t n = 20;
    for (const Case& c :
         {Case{&ReportRecurrentTrigger::Name, "recurrent"}, Case{&ReportTagTrigger::Name, "tag"},
          Case{&ReportContextTrigger::Name, nullptr}, Case{&ReportAlarmTrigger::Name, nullptr},
          Case{&ReportShiftTrigger::Name, nullptr}, Case{&ReportJobOrderTrigger::Name, nullptr}})
    {
        SCOPED_TRACE(c.TypeName->ToUtf8());
        // The record of calls is cleared in each round, so the checks see only the calls for the
        // object just created.
        HostRuntime::CScheduler::Control().Calls().Reset();
        Trace().Clear();
        // The type is recognised by the address of its static name. A recurrent trigger needs a
        // periodicity to be bound, while a tag trigger is bound without any attributes.
        CreateObject(c.TypeName->c_str(), Id(n),
                     c.TypeName == &ReportRecurrentTrigger::Name ? DailyTrigger() : CAttributes());
        WaitForNotifications();
        const auto calls = HostRuntime::CScheduler::Control().Calls().Calls();
        if (c.Kind != nullptr)
        {
            ASSERT_EQ(1u, calls.size());
            EXPECT_EQ("AddTrigger", calls[0].Call);
            EXPECT_EQ(c.Kind, calls[0].Detail);
        }
        else
            EXPECT_TRUE(calls.empty());
        // Passing over a trigger of another kind is no error, so it must not be traced as one.
        EXPECT_TRUE(FailedCalls().empty() && Preconditions().empty()) << Trace().Dump();
        ++n;
    }
    const CKESHSchedulerImpl::CBindings bindings = m_Scheduler->Bindings();
    // The loop binds one recurrent trigger and one tag trigger. Each has an entry in both shared
    // maps and in the map of its own kind.
    EXPECT_EQ(2u, bindings.TriggerToObject);
    EXPECT_EQ(2u, bindings.ObjectToTrigger);
    EXPECT_EQ(1u, bindings.ObjectToRecurrentTrigger);
    EXPECT_EQ(1u, bindings.ObjectToTagTrigger);
}

TEST_F(TriggerBindingTest, ARecurrentTriggerTakesOnlyValuesOfItsTypesThatFitTheirFields)
{
    // Field is what the trigger must hold afterwards. For a refused value that is 0, which the
    // field held before the binding.
    struct Case
    {
        const char* Name;
        uint32_t AttributeId;
        CKyVariant Value;
        uint64_t Field;
        const char* Line; // the refusal traced, or null
    };
    const uint64_t end = Ticks(2025, 1, 1);
    // A value is refused in two ways: for its type, with kTypeLine, or for its size, with
    // kWidthLine. The 32-bit attributes feed narrower fields, so 256 is too big for the 8 bits of
    // WeekDays and 70000 for the 16 bits of DayNumber, whose limit is 65535. An attribute that is
    // not set counts as 0 and is not traced.
    const Case cases[] = {
        {"Type", Recurrent::Type::Id, U32(3), 3, nullptr},
        {"Type not set", Recurrent::Type::Id, CKyVariant(), 0, nullptr},
        {"Type as UINT8", Recurrent::Type::Id, CKyVariant::FromUInt8(2), 0, kTypeLine},
        {"Start", Recurrent::Start::Id, DateTime(kDailyStart), kDailyStart, nullptr},
        {"Start as UINT32", Recurrent::Start::Id, U32(5), 0, kTypeLine},
        {"End", Recurrent::End::Id, DateTime(end), end, nullptr},
        {"End as text", Recurrent::End::Id, CKyVariant(L"2025-01-01"), 0, kTypeLine},
        {"Periodicity", Recurrent::Periodicity::Id, U32(7), 7, nullptr},
        {"WeekDays", Recurrent::WeekDays::Id, U32(127), 127, nullptr},
        {"WeekDays too wide", Recurrent::WeekDays::Id, U32(256), 0, kWidthLine},
        {"DayNumber", Recurrent::DayNumber::Id, U32(31), 31, nullptr},
        {"DayNumber too wide", Recurrent::DayNumber::Id, U32(70000), 0, kWidthLine},
        {"WeekOfMonth", Recurrent::WeekOfMonth::Id, U32(5), 5, nullptr},
        {"Month", Recurrent::Month::Id, U32(12), 12, nullptr},
        // The low bits would make it January.
        {"Month 257", Recurrent::Month::Id, U32(257), 0, kWidthLine},
        {"RangeEndMode", Recurrent::RangeEndMode::Id, U32(2), 2, nullptr},
        {"OccurrenceCount", Recurrent::OccurrenceCount::Id, U32(999), 999, nullptr},
        {"OccurrenceCount as UINT16", Recurrent::OccurrenceCount::Id, CKyVariant::FromUInt64(4), 0,
         kTypeLine},
    };
    ASSERT_EQ(0, StartScheduler());
    uint32_t n = 20;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Trace().Clear();
        CAttributes attributes = DailyTrigger();
        // The attribute's daily value is taken out first, so that the case's value is the only
        // one. An empty value is not added back, which leaves the attribute unset.
        std::erase_if(attributes, [&](const auto& attribute) { return attribute.first == c.AttributeId; });
        if (!c.Value.IsEmpty())
            attributes.emplace_back(c.AttributeId, c.Value);
        CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(n), attributes);
        WaitForNotifications();
        CKyCompPtr<KESH::CKESHRecurrentTriggerImpl> trigger = RecurrentTrigger(Id(n++));
        // A refused value costs only its own field, and the trigger is bound all the same.
        // Periodicity is the exception, tested separately below.
        ASSERT_TRUE(trigger) << Trace().Dump();
        EXPECT_EQ(c.Field, Field(*trigger, c.AttributeId));
        if (c.Line != nullptr)
        {
            const auto line = Trace().Find(c.Line);
            ASSERT_TRUE(line) << Trace().Dump();
            EXPECT_EQ(2u, line->Level());
            // The first parameter names the function that refused the value, the second the
            // attribute. The id must be the one under test, or the line would belong to another
            // field.
            EXPECT_EQ("KESH::CKESHSchedulerImpl::AddRecurrenceTrigger", line->Params[0].Text);
            EXPECT_EQ(c.AttributeId, static_cast<uint32_t>(line->Params[1].Bits));
        }
        // The two lines are counted together, so a value may be refused only once and for one
        // reason. A row without a line must cause neither.
        EXPECT_EQ(c.Line != nullptr ? 1u : 0u, Trace().CountOf(kTypeLine) + Trace().CountOf(kWidthLine));
        EXPECT_TRUE(FailedCalls().empty()) << Trace().Dump();
    }
}

TEST_F(TriggerBindingTest, ARecurrentTriggerThatCanNeverFireIsNotBound)
{
    struct Case
    {
        const char* Name;
        CKyVariant Periodicity;
        std::vector<std::string> Calls;
        const char* Line;
    };
    // A missing or zero periodicity is passed on to the setter, which refuses it, so the setter's
    // call heads the list. The last entry reads AddTrigger(pObject), since the objects come by
    // notification; triggers found at the start-up are traced as AddTrigger(pTrigger).
    const std::vector<std::string> refused = {
        "ptrReccurentTrigger->SetPeriodicity(varValuePeriodicity.uint16)",
        "AddRecurrenceTrigger(pObject, attrAccess)", "AddTrigger(pObject)"};
    // A value of the wrong type or size is not passed to the setter, so its call is missing here.
    // Cut to 16 bits, 70000 would become 4464, a usable but wrong periodicity.
    const std::vector<std::string> unusable = {"AddRecurrenceTrigger(pObject, attrAccess)",
                                               "AddTrigger(pObject)"};
    const Case cases[] = {
        {"not set", CKyVariant(), refused, nullptr},
        {"0", U32(0), refused, nullptr},
        {"a date", DateTime(kDailyStart), unusable, kTypeLine},
        {"too wide", U32(70000), unusable, kWidthLine},
    };
    ASSERT_EQ(0, StartScheduler());
    uint32_t n = 20;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Trace().Clear();
        CAttributes attributes = DailyTrigger();
        std::erase_if(attributes,
                      [&](const auto& attribute) { return attribute.first == Recurrent::Periodicity::Id; });
        if (!c.Periodicity.IsEmpty())
            attributes.emplace_back(Recurrent::Periodicity::Id, c.Periodicity);
        CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(n), attributes);
        WaitForNotifications();
        // The id moves on here, after its last use in the round, so the next round creates a new
        // object.
        EXPECT_FALSE(RecurrentTrigger(Id(n++)));
        EXPECT_EQ(c.Calls, FailedCalls());
        EXPECT_EQ(c.Line != nullptr ? 1u : 0u, c.Line != nullptr ? Trace().CountOf(c.Line) : 0u);
    }
    // The host was not asked even once, so the refusal comes before the host scheduler is called
    // and there is nothing to take back from it.
    EXPECT_EQ(0u, m_Scheduler->Bindings().TriggerToObject);
    EXPECT_EQ(0u, HostCalls("AddTrigger"));
}

TEST_F(TriggerBindingTest, ATagTriggerTakesOnlyValuesOfItsTypes)
{
    struct Case
    {
        const char* Name;
        CAttributes Attributes;
        std::vector<std::wstring> Fields; // Tag, Condition, vt:ConditionValue, ConditionTag
        size_t TypeLines;
    };
    const Case cases[] = {
        {"all set",
         {{Tag::Tag::Id, Ref(L"1.2.3.4.5.6")},
          {Tag::Condition::Id, U32(5)},
          {Tag::ConditionValue::Id, CKyVariant(L"42")},
          {Tag::ConditionTag::Id, Ref(L"6.5.4.3.2.1")}},
         {L"1.2.3.4.5.6", L"5", L"50:42", L"6.5.4.3.2.1"},
         0},
        // Empty REFs become REFs of six zero parts.
        {"nothing set", {}, {L"0.0.0.0.0.0", L"0", L"0:", L"0.0.0.0.0.0"}, 0},
        {"a nested value",
         {{Tag::ConditionValue::Id, Nested(U32(7))}},
         {L"0.0.0.0.0.0", L"0", L"48:7", L"0.0.0.0.0.0"},
         0},
        {"wrong types",
         {{Tag::Tag::Id, U32(3)},
          {Tag::Condition::Id, CKyVariant(L"5")},
          {Tag::ConditionValue::Id, U32(42)},
          {Tag::ConditionTag::Id, CKyVariant(L"6.5.4.3.2.1")}},
         {L"<none>", L"0", L"0:", L"<none>"},
         4},
    };
    ASSERT_EQ(0, StartScheduler());
    uint32_t n = 20;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Trace().Clear();
        CreateObject(ReportTagTrigger::Name.c_str(), Id(n), c.Attributes);
        WaitForNotifications();
        CKyCompPtr<KESH::CKESHTagTriggerImpl> trigger = TagTrigger(Id(n++));
        // A tag trigger is bound even when all four of its values are refused. It has no attribute
        // it cannot do without, unlike the recurrent trigger with its periodicity.
        ASSERT_TRUE(trigger) << Trace().Dump();
        EXPECT_EQ(c.Fields, Fields(*trigger));
        // Each refused attribute is traced on its own, so the row with four wrong types gives four
        // lines.
        EXPECT_EQ(c.TypeLines, Trace().CountOf(kTypeLine)) << Trace().Dump();
    }
}

TEST_F(TriggerBindingTest, EveryFailedReadOfABindingIsTracedWithItsCall)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CreateObject(ReportTagTrigger::Name.c_str(), Id(21), {});
    // The two objects exist but stay unbound by this start, as the zero counts at the end show.
    // This is needed because AddTrigger answers 0 for an object already bound, without reading its
    // attributes again.
    ASSERT_EQ(0, StartScheduler(false));
    struct Case
    {
        CKyUUID Object;
        const char* Type;
        const char* Binding;
        // The order matters, because the position in this list is the number of the GetAttribute
        // call that is made to fail.
        std::vector<const char*> Reads; // in the order they are made
    };
    const Case cases[] = {
        {Id(20),
         "ReportRecurrentTrigger",
         "AddRecurrenceTrigger(pObject, attrAccess)",
         {"Type::Id, &varValueType", "Start::Id, &varValueStartTime", "End::Id, &varValueEndTime",
          "Periodicity::Id, &varValuePeriodicity", "WeekDays::Id, &varValueWeekdays",
          "DayNumber::Id, &varValueDayNumber", "WeekOfMonth::Id, &varValueWeekOfMonth",
          "Month::Id, &varValueMonth", "RangeEndMode::Id, &varRecurrenceRangeEndMode",
          "OccurrenceCount::Id, &varValueOccurrenceCount"}},
        {Id(21),
         "ReportTagTrigger",
         "AddTagTrigger(pObject, attrAccess)",
         {"Tag::Id, &varValueTag", "Condition::Id, &varValueCondition",
          "ConditionTag::Id, &varValueConditionTag", "ConditionValue::Id, &varValueConditionValue"}},
    };
    for (const Case& c : cases)
    {
        const std::string prefix = std::string("pAttributeAccess->GetAttribute(") + c.Type + "::Attributes::";
        for (uint32_t occurrence = 1; occurrence <= c.Reads.size(); ++occurrence)
        {
            SCOPED_TRACE(c.Reads[occurrence - 1]);
            // The injection of the round before is cleared first, so that only the chosen read
            // fails.
            Testing::Control().Failures().Reset();
            // The injection fails the call with the given number, counted from 1. Occurrence 4 on
            // the recurrent trigger lets Type, Start and End through and fails the read of
            // Periodicity.
            Testing::Control().Failures().FailCall("IAttributeAccess::GetAttribute", KY_R_ACCESS_DENIED,
                                                   occurrence);
            Trace().Clear();
            // The error of the read comes back unchanged, and AddTrigger is called directly, so
            // only the read and the binding around it are traced.
            EXPECT_EQ(KY_R_ACCESS_DENIED, m_Scheduler->AddTrigger(Committed(c.Object)));
            EXPECT_EQ((std::vector<std::string>{prefix + c.Reads[occurrence - 1] + ")", c.Binding}),
                      FailedCalls());
        }
    }
    Testing::Control().Failures().Reset();
    // After the fourteen failed attempts neither the maps nor the host may hold anything, so a
    // trigger is entered only once all its attributes have been read.
    EXPECT_EQ(0u, m_Scheduler->Bindings().TriggerToObject);
    EXPECT_EQ(0u, HostCalls("AddTrigger"));

    // The three look-ups before the binding fail without a word.
    for (const char* call : {"IObject::GetObjectType", "IObject::GetAttributeAccess"})
    {
        Testing::Control().Failures().FailCall(call, KY_R_ACCESS_DENIED);
        Trace().Clear();
        // The answer is a plain KY_R_FAIL and not the injected error, and nothing is traced. A
        // caller cannot tell from it which look-up failed.
        EXPECT_EQ(KY_R_FAIL, m_Scheduler->AddTrigger(Committed(Id(20))));
        EXPECT_TRUE(FailedCalls().empty()) << call;
        Testing::Control().Failures().Reset();
    }
    // The third look-up is injected through the type factory's control, not the object model's,
    // which is why it stands outside the loop.
    HostRuntime::TypeFactory::Control().Failures().FailCall("IObjectType::GetOstraObjectTypeId",
                                                            KY_R_ACCESS_DENIED);
    Trace().Clear();
    EXPECT_EQ(KY_R_FAIL, m_Scheduler->AddTrigger(Committed(Id(20))));
    EXPECT_TRUE(FailedCalls().empty());
    HostRuntime::TypeFactory::Control().Failures().Reset();
}

TEST_F(TriggerBindingTest, AHostSchedulerThatRefusesATriggerLeavesNothingBound)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CreateObject(ReportTagTrigger::Name.c_str(), Id(21), {});
    // With occurrence 0 the refusal applies to both AddTrigger calls, one for each trigger, and
    // not just to the first.
    HostRuntime::CScheduler::Control().Failures().FailCall("AddTrigger", KY_R_ACCESS_DENIED, 0);
    // The start succeeds although no trigger could be bound. The two failures show only in the
    // trace, three calls each.
    ASSERT_EQ(0, StartScheduler());
    EXPECT_EQ((std::vector<std::string>{"m_ptrScheduler->AddTrigger(ptrReccurentTrigger)",
                                        "AddRecurrenceTrigger(pObject, attrAccess)", "AddTrigger(pTrigger)",
                                        "m_ptrScheduler->AddTrigger(ptrTagTrigger)",
                                        "AddTagTrigger(pObject, attrAccess)", "AddTrigger(pTrigger)"}),
              FailedCalls());
    const CKESHSchedulerImpl::CBindings bindings = m_Scheduler->Bindings();
    // The counts are unsigned, so a sum of 0 means that each of the four maps is empty.
    EXPECT_EQ(0u, bindings.TriggerToObject + bindings.ObjectToTrigger + bindings.ObjectToRecurrentTrigger +
                      bindings.ObjectToTagTrigger);
    // An object left unbound is bound by a later announcement.
    HostRuntime::CScheduler::Control().Failures().Reset();
    // The notification is called directly, so its effect can be checked at once, without waiting.
    // It works because the refused trigger left no entry, which would have made this a second
    // announcement.
    m_Scheduler->OnCreate(Committed(Id(20)), false, Committed(kRuntime));
    EXPECT_TRUE(RecurrentTrigger(Id(20)));
}

TEST_F(TriggerBindingTest, ASecondAnnouncementOfABoundObjectChangesNothing)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    ASSERT_EQ(0, StartScheduler());
    // The test keeps a reference to the first trigger. If it were replaced, the new one could not
    // get the same address, so the comparison below is sound.
    CKyCompPtr<KESH::CKESHRecurrentTriggerImpl> first = RecurrentTrigger(Id(20));
    Trace().Clear();
    m_Scheduler->OnCreate(Committed(Id(20)), false, Committed(kRuntime));
    // Announcing a bound object again counts as success, not as an error. The host still has seen
    // only one AddTrigger, the one from the start-up.
    EXPECT_EQ(0, m_Scheduler->AddTrigger(Committed(Id(20))));
    EXPECT_EQ(1u, HostCalls("AddTrigger"));
    EXPECT_EQ(1u, m_Scheduler->Bindings().TriggerToObject);
    EXPECT_EQ(first, RecurrentTrigger(Id(20)));
    EXPECT_TRUE(FailedCalls().empty());
}

TEST_F(TriggerBindingTest, AChangedAttributeGoesToItsSetterAndTellsTheListeners)
{
    // Told is the number of times the listener hears of the change: 1 when the setter takes the
    // value, 0 when the value is refused. Line is the trace expected for a value that does not
    // reach the setter.
    struct Case
    {
        uint32_t AttributeId;
        CKyVariant Value;
        uint64_t Field;
        uint32_t Told;
        const char* Line = nullptr;
    };
    const uint64_t end = Ticks(2025, 6, 1);
    // The rows act on one trigger in turn, so a refused value must leave what an earlier row set:
    // periodicity 7 and month 11. The 267 is 256 + 11, so its low byte equals the month already
    // there. For this row it is Told 0 and the width line that show nothing was written.
    const Case cases[] = {
        {Recurrent::Type::Id, U32(2), 2, 1},
        {Recurrent::Start::Id, DateTime(kNow), kNow, 1},
        {Recurrent::End::Id, DateTime(end), end, 1},
        {Recurrent::Periodicity::Id, U32(7), 7, 1},
        // Refused by the setter, without a word: the old periodicity stays.
        {Recurrent::Periodicity::Id, U32(0), 7, 0},
        {Recurrent::WeekDays::Id, U32(0x15), 0x15, 1},
        {Recurrent::DayNumber::Id, U32(15), 15, 1},
        {Recurrent::WeekOfMonth::Id, U32(3), 3, 1},
        {Recurrent::Month::Id, U32(11), 11, 1},
        {Recurrent::Month::Id, U32(267), 11, 0, kWidthLine},
        {Recurrent::Month::Id, CKyVariant(L"12"), 11, 0, kTypeLine},
        {Recurrent::RangeEndMode::Id, U32(1), 1, 1},
        {Recurrent::OccurrenceCount::Id, U32(3), 3, 1},
        // The same value again still tells.
        {Recurrent::OccurrenceCount::Id, U32(3), 3, 1},
    };
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    ASSERT_EQ(0, StartScheduler());
    CKyCompPtr<KESH::CKESHRecurrentTriggerImpl> trigger = RecurrentTrigger(Id(20));
    ASSERT_TRUE(trigger);
    CCountingListener listener;
    // The registration is declared after the listener and so is destroyed before it. The trigger
    // is not left pointing at a listener that has gone.
    CRegistration registration(trigger, &listener);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.AttributeId);
        // The count starts anew in each round, so that Told can be given per row instead of as a
        // running total.
        listener.Told = 0;
        Trace().Clear();
        ChangeObject(Id(20), {{c.AttributeId, c.Value}});
        WaitForNotifications();
        EXPECT_EQ(c.Field, Field(*trigger, c.AttributeId));
        EXPECT_EQ(c.Told, listener.Told.load());
        EXPECT_TRUE(FailedCalls().empty());
        // A value of the wrong size or type is said; the setter's refusal is not.
        EXPECT_EQ(c.Line == kWidthLine ? 1u : 0u, Trace().CountOf(kWidthLine));
        EXPECT_EQ(c.Line == kTypeLine ? 1u : 0u, Trace().CountOf(kTypeLine));
    }
    // Attributes without a field, and objects without a trigger, change nothing.
    listener.Told = 0;
    // These calls go straight to the scheduler. Neither attribute fills a field of the trigger, so
    // no setter runs and the listener hears nothing.
    m_Scheduler->OnAttributeChanged(Committed(Id(20)), 106, CKyVariant(), U32(1));
    m_Scheduler->OnAttributeChanged(Committed(Id(20)), 2 /* Name */, CKyVariant(), CKyVariant(L"x"));
    EXPECT_EQ(0u, listener.Told.load());
}

TEST_F(TriggerBindingTest, ATagTriggersChangesGoToItsSetters)
{
    CreateObject(ReportTagTrigger::Name.c_str(), Id(20), {});
    ASSERT_EQ(0, StartScheduler());
    CKyCompPtr<KESH::CKESHTagTriggerImpl> trigger = TagTrigger(Id(20));
    ASSERT_TRUE(trigger);
    CCountingListener listener;
    CRegistration registration(trigger, &listener);
    // One change of the object carries four attributes, and the listener is told four times: each
    // attribute goes to its own setter, and each setter tells.
    ChangeObject(Id(20), {{Tag::Tag::Id, Ref(L"1.1.1.1.1.1")},
                          {Tag::Condition::Id, U32(3)},
                          {Tag::ConditionValue::Id, CKyVariant(L"10")},
                          {Tag::ConditionTag::Id, Ref(L"2.2.2.2.2.2")}});
    WaitForNotifications();
    EXPECT_EQ((std::vector<std::wstring>{L"1.1.1.1.1.1", L"3", L"50:10", L"2.2.2.2.2.2"}), Fields(*trigger));
    EXPECT_EQ(4u, listener.Told.load());
    listener.Told = 0;
    // An attribute that fills none of the four fields must not tell the listeners either.
    m_Scheduler->OnAttributeChanged(Committed(Id(20)), 100, CKyVariant(), U32(1));
    EXPECT_EQ(0u, listener.Told.load());
}

TEST_F(TriggerBindingTest, AChangeReadsTheObjectsTypeAndSaysWhenItCannot)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    ASSERT_EQ(0, StartScheduler());
    Trace().Clear();
    // Each injection fails one call. The first change stops at GetObjectType. The second gets its
    // object type and stops one step later, at the type id, so each call is traced once.
    Testing::Control().Failures().FailCall("IObject::GetObjectType", KY_R_ACCESS_DENIED);
    m_Scheduler->OnAttributeChanged(Committed(Id(20)), Recurrent::Month::Id, CKyVariant(), U32(3));
    HostRuntime::TypeFactory::Control().Failures().FailCall("IObjectType::GetOstraObjectTypeId",
                                                            KY_R_ACCESS_DENIED);
    m_Scheduler->OnAttributeChanged(Committed(Id(20)), Recurrent::Month::Id, CKyVariant(), U32(3));
    EXPECT_EQ((std::vector<std::string>{"pObject->GetObjectType(&ptrObjectType)",
                                        "ptrObjectType->GetOstraObjectTypeId(&ostraObjectTypeId)"}),
              FailedCalls());
    // The month is still 0, though both changes set it to 3. Without the type, the scheduler does
    // not touch the trigger.
    EXPECT_EQ(0u, Field(*RecurrentTrigger(Id(20)), Recurrent::Month::Id));
}

TEST_F(TriggerBindingTest, ADeletedTriggerLeavesTheHostSchedulerAndEveryMap)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CreateObject(ReportTagTrigger::Name.c_str(), Id(21), {});
    CreateObject(ReportContextTrigger::Name.c_str(), Id(22), {});
    ASSERT_EQ(0, StartScheduler());
    ASSERT_EQ(2u, m_Scheduler->Bindings().TriggerToObject);

    // This object was passed over at the start, so the scheduler has no entry for it. Its deletion
    // must not lead to a RemoveTrigger for something the host does not know.
    DeleteObject(Id(22));
    WaitForNotifications();
    EXPECT_EQ(0u, HostCalls("RemoveTrigger")) << "a trigger that was never bound";

    for (const CKyUUID& id : {Id(20), Id(21)})
        DeleteObject(id);
    WaitForNotifications();
    const auto calls = HostRuntime::CScheduler::Control().Calls().Calls();
    std::vector<std::string> removed;
    for (const auto& call : calls)
        if (call.Call == "RemoveTrigger")
            removed.push_back(call.Detail);
    // The removals reach the host in the order of the deletions, each with the face for its own
    // kind of trigger.
    EXPECT_EQ((std::vector<std::string>{"recurrent", "tag"}), removed);
    const CKESHSchedulerImpl::CBindings bindings = m_Scheduler->Bindings();
    EXPECT_EQ(0u, bindings.TriggerToObject + bindings.ObjectToTrigger + bindings.ObjectToRecurrentTrigger +
                      bindings.ObjectToTagTrigger);
    const auto stats = HostScheduler()->Stats();
    // The host's counts show that the removals took effect there and were not merely called.
    EXPECT_EQ(0u, stats.RecurrentTriggers + stats.TagTriggers);
    EXPECT_TRUE(FailedCalls().empty()) << Trace().Dump();
}

TEST_F(TriggerBindingTest, AResetDropsEveryBindingSoThatObjectsAreBoundAgain)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    CreateObject(ReportTagTrigger::Name.c_str(), Id(21), {});
    ASSERT_EQ(0, StartScheduler());
    // The old trigger is held on purpose: while it lives, its address cannot be reused, so the
    // later comparison can tell a new trigger from the old one.
    CKyCompPtr<KESH::CKESHRecurrentTriggerImpl> before = RecurrentTrigger(Id(20));

    m_Scheduler->OnReset();
    // The reset removes each trigger from the host as well as from the maps. If the old ones
    // stayed there, binding the objects again would leave two triggers for each.
    EXPECT_EQ(2u, HostCalls("RemoveTrigger"));
    const CKESHSchedulerImpl::CBindings bindings = m_Scheduler->Bindings();
    EXPECT_EQ(0u, bindings.TriggerToObject + bindings.ObjectToTrigger + bindings.ObjectToRecurrentTrigger +
                      bindings.ObjectToTagTrigger);
    auto stats = HostScheduler()->Stats();
    EXPECT_EQ(0u, stats.RecurrentTriggers + stats.TagTriggers);

    // Binding works again only because the maps were emptied. With the old entry still there, this
    // would be ignored as a second announcement.
    m_Scheduler->OnCreate(Committed(Id(20)), false, Committed(kRuntime));
    CKyCompPtr<KESH::CKESHRecurrentTriggerImpl> after = RecurrentTrigger(Id(20));
    ASSERT_TRUE(after);
    // The object gets a newly made trigger with its attributes read afresh, and the one from
    // before the reset is not used again.
    EXPECT_NE(before, after);
    stats = HostScheduler()->Stats();
    EXPECT_EQ(1u, stats.RecurrentTriggers);
}

TEST_F(TriggerBindingTest, NotificationsWithoutAnObjectAndTheReservedOnesDoNothing)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(20), DailyTrigger());
    ASSERT_EQ(0, StartScheduler());
    Trace().Clear();
    // A notification without an object is passed over silently. This differs from the null
    // arguments of Initialize, which are traced as failed preconditions, so the empty trace below
    // covers those too.
    m_Scheduler->OnCreate(nullptr, false, nullptr);
    m_Scheduler->OnAttributeChanged(nullptr, Recurrent::Month::Id, CKyVariant(), U32(3));
    m_Scheduler->OnDelete(nullptr);
    m_Scheduler->Reserved7();
    m_Scheduler->Reserved8();
    m_Scheduler->OnSynchronize(1, nullptr);
    // OnSynchronize is called once without a token and once with one, as neither may change the
    // bindings.
    KyTest::CCountingFake token;
    m_Scheduler->OnSynchronize(1, &token);
    // The bound trigger is there so that a notification acting on everything, as OnReset does,
    // would show up as a lost entry or a RemoveTrigger.
    EXPECT_EQ(1u, m_Scheduler->Bindings().TriggerToObject);
    EXPECT_EQ(0u, HostCalls("RemoveTrigger"));
    EXPECT_TRUE(FailedCalls().empty() && Preconditions().empty()) << Trace().Dump();
}
} // namespace
} // namespace SchedulerTest
