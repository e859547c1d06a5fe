// The trigger objects: interfaces, every getter's null out-pointer (with and
// without a trace), setters that always tell the listeners, the periodicity
// that refuses 0, registration twice and unregistration, REF and variant
// ownership, and listeners released at the end.
#include "triggerfakes.h"

#include "service/keshservicelib/scheduler/keshrecurrenttriggerimpl.h"
#include "service/keshservicelib/scheduler/keshtagtriggerimpl.h"

#include "support/handletracking.h"
#include "support/tracecapture.h"

#include "framework/kycompptr.h"
#include "framework/kyhandles.h"
#include "framework/kyvariant.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{
using KESH::CKESHRecurrentTriggerImpl;
using KESH::CKESHTagTriggerImpl;
using TriggerTest::CFakeListener;

// Each test creates its triggers on the heap under a CKyCompPtr, calls them directly and reads the
// effect through getters, a fake listener or a trace capture. The handle tracking of the base
// class looks at what is left after the body, so a REF or variant that a trigger or a test fails
// to release shows up there, not in an expectation.
class TriggerObjects : public KyTest::CHandleTrackingTest
{
};

// One row per getter. A call receives both triggers and uses just one, so a single table and a
// single loop cover the two classes.
struct CGetterCase
{
    const char* Function;
    // Compared word for word with the trace, so the operand order counts: GetId writes "nullptr !=
    // pId" while the other rows put the pointer first.
    const char* Condition;
    std::function<KYRESULT(CKESHRecurrentTriggerImpl&, CKESHTagTriggerImpl&)> CallWithNull;
};

// The test derives the class name from the Function text, so a new row whose name begins with
// GetId or GetCondition is expected to come from the tag trigger.
const CGetterCase GetterCases[] = {
    {"GetRecurringType", "pType != nullptr", [](auto& r, auto&) { return r.GetRecurringType(nullptr); }},
    {"GetStartTime", "pStartTime != nullptr", [](auto& r, auto&) { return r.GetStartTime(nullptr); }},
    {"GetEndTime", "pEndTime != nullptr", [](auto& r, auto&) { return r.GetEndTime(nullptr); }},
    {"GetPeriodicity", "pPeriodicity != nullptr", [](auto& r, auto&) { return r.GetPeriodicity(nullptr); }},
    {"GetWeekDays", "pWeekdays != nullptr", [](auto& r, auto&) { return r.GetWeekDays(nullptr); }},
    {"GetDayNumber", "pDayNumber != nullptr", [](auto& r, auto&) { return r.GetDayNumber(nullptr); }},
    {"GetWeekOfMonth", "pWeekOfMonth != nullptr", [](auto& r, auto&) { return r.GetWeekOfMonth(nullptr); }},
    {"GetMonth", "pMonth != nullptr", [](auto& r, auto&) { return r.GetMonth(nullptr); }},
    {"GetRecurrenceRangeEndMode", "pRecurrenceRangeEndMode != nullptr",
     [](auto& r, auto&) { return r.GetRecurrenceRangeEndMode(nullptr); }},
    {"GetOccurrenceCount", "pOccurrenceCount != nullptr",
     [](auto& r, auto&) { return r.GetOccurrenceCount(nullptr); }},
    {"GetId", "nullptr != pId", [](auto&, auto& t) { return t.GetId(nullptr); }},
    {"GetCondition", "pCondition != nullptr", [](auto&, auto& t) { return t.GetCondition(nullptr); }},
    {"GetConditionValue", "pConditionValue != nullptr",
     [](auto&, auto& t) { return t.GetConditionValue(nullptr); }},
    {"GetConditionTag", "pConditionTag != nullptr",
     [](auto&, auto& t) { return t.GetConditionTag(nullptr); }},
};

// Makes 28 calls, 14 getters at two levels. The result must be the same at both levels; only the
// trace line may come and go.
TEST_F(TriggerObjects, NullOutPointersOfEveryGetter)
{
    CKyCompPtr<CKESHRecurrentTriggerImpl> recurrent(new CKESHRecurrentTriggerImpl());
    CKyCompPtr<CKESHTagTriggerImpl> tag(new CKESHTagTriggerImpl());
    // The precondition line has level 2: it is written at level 2 and filtered out at level 1.
    for (const uint32_t level : {2u, 1u})
        for (const CGetterCase& c : GetterCases)
        {
            // A fresh capture per call, so the line count below belongs to this getter alone.
            TraceCapture trace;
            trace.SetLevel("KESH", "KESHService", level);
            EXPECT_EQ(KY_R_INVALID_ARGUMENTS, c.CallWithNull(*recurrent, *tag)) << c.Function;
            const auto lines = trace.Lines("KESH", "KESHService");
            if (level < 2)
            {
                EXPECT_TRUE(lines.empty()) << c.Function;
                continue;
            }
            // Has to stop the test here, because lines[0] is read next.
            ASSERT_EQ(1u, lines.size()) << c.Function;
            // The prefix GetCondition also catches GetConditionValue and GetConditionTag.
            // GetMonth, for instance, matches neither prefix and gets the recurrent class.
            const std::string klass = std::string(c.Function).starts_with("GetId") ||
                                              std::string(c.Function).starts_with("GetCondition")
                                          ? "KESH::CKESHTagTriggerImpl::"
                                          : "KESH::CKESHRecurrentTriggerImpl::";
            EXPECT_EQ("Precondition unsatisfied. Function: " + klass + c.Function +
                          ", Condition: " + c.Condition + ". Will return KY_R_INVALID_ARGUMENTS",
                      lines[0].Text);
            EXPECT_EQ(2u, lines[0].Level());
        }
}

// Sets every field once with the listener registered, reads all of them back, and then tries the
// one value a setter refuses.
TEST_F(TriggerObjects, RecurrentSettersStoreAndAlwaysTell)
{
    CKyCompPtr<CKESHRecurrentTriggerImpl> trigger(new CKESHRecurrentTriggerImpl());
    CFakeListener listener;
    ASSERT_EQ(0, trigger->Register(&listener));
    trigger->SetRecurringType(3);
    // Every byte differs, so a time cut to 32 bits or with swapped halves would not compare equal.
    trigger->SetStartTime(0x0102030405060708ull);
    trigger->SetEndTime(0x1112131415161718ull);
    EXPECT_EQ(0, trigger->SetPeriodicity(7));
    trigger->SetWeekDays(0x7F);
    trigger->SetDayNumber(31);
    trigger->SetWeekOfMonth(5);
    trigger->SetMonth(12);
    trigger->SetRecurrenceRangeEndMode(2);
    trigger->SetOccurrenceCount(999);
    trigger->SetMonth(12); // the same value still tells
    // Ten different setters plus the repeated SetMonth make eleven calls; SetPeriodicity(7) counts
    // because it succeeded.
    EXPECT_EQ(11u, listener.Count());
    for (PI::ITrigger* told : listener.Told())
        EXPECT_EQ(static_cast<PI::ITrigger*>(trigger.Get()), told);

    // The out variables are shared between getters of the same width. Successive expected values
    // differ (u16 goes 7, 31, 999), so a getter that returns 0 without writing would leave the
    // previous value and fail.
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    EXPECT_EQ(0, trigger->GetRecurringType(&u32));
    EXPECT_EQ(3u, u32);
    EXPECT_EQ(0, trigger->GetStartTime(&u64));
    EXPECT_EQ(0x0102030405060708ull, u64);
    EXPECT_EQ(0, trigger->GetEndTime(&u64));
    EXPECT_EQ(0x1112131415161718ull, u64);
    EXPECT_EQ(0, trigger->GetPeriodicity(&u16));
    EXPECT_EQ(7u, u16);
    EXPECT_EQ(0, trigger->GetWeekDays(&u8));
    EXPECT_EQ(0x7Fu, u8);
    EXPECT_EQ(0, trigger->GetDayNumber(&u16));
    EXPECT_EQ(31u, u16);
    EXPECT_EQ(0, trigger->GetWeekOfMonth(&u32));
    EXPECT_EQ(5u, u32);
    EXPECT_EQ(0, trigger->GetMonth(&u8));
    EXPECT_EQ(12u, u8);
    EXPECT_EQ(0, trigger->GetRecurrenceRangeEndMode(&u32));
    EXPECT_EQ(2u, u32);
    EXPECT_EQ(0, trigger->GetOccurrenceCount(&u16));
    EXPECT_EQ(999u, u16);

    // Periodicity 0: refused, kept, nobody told.
    EXPECT_EQ(KY_R_FAIL, trigger->SetPeriodicity(0));
    // u16 still holds 999 from GetOccurrenceCount, so reading 7 proves both that the getter wrote
    // and that the refused 0 did not replace the old value.
    EXPECT_EQ(0, trigger->GetPeriodicity(&u16));
    EXPECT_EQ(7u, u16);
    EXPECT_EQ(11u, listener.Count());
    // The listener is declared after the trigger and is destroyed first, so the trigger must give
    // up its pointer before the body ends.
    EXPECT_EQ(0, trigger->Unregister(&listener));
}

// Follows a REF and a string variant in and out of the trigger: both getters hand the caller
// something of its own, which the caller then has to release.
TEST_F(TriggerObjects, TagValuesAndTheirOwnership)
{
    CKyCompPtr<CKESHTagTriggerImpl> trigger(new CKESHTagTriggerImpl());
    // A non-null start value, so the null below can only have been written by the getter.
    KYREF out = reinterpret_cast<KYREF>(1);
    EXPECT_EQ(0, trigger->GetConditionTag(&out));
    EXPECT_EQ(nullptr, out) << "no handle held: null";
    EXPECT_EQ(0, trigger->GetId(&out));
    EXPECT_EQ(nullptr, out);

    CKyREF tag = CKyREF::FromString(L"1.2.3.4.5.6");
    trigger->SetId(tag.Get());
    trigger->SetConditionTag(nullptr); // a REF of six zero parts
    trigger->SetCondition(6);
    CKyVariant value(L"42");
    trigger->SetConditionValue(value);

    CKyREF id;
    ASSERT_EQ(0, trigger->GetId(id.PutOut()));
    EXPECT_EQ(L"1.2.3.4.5.6", id.ToString().View());
    EXPECT_NE(tag.Get(), id.Get()) << "a new handle";
    CKyREF conditionTag;
    // Setting null is not the same as never setting: before, the getter gave a null pointer, now
    // it gives a real handle whose IsNull is true.
    ASSERT_EQ(0, trigger->GetConditionTag(conditionTag.PutOut()));
    ASSERT_TRUE(conditionTag);
    EXPECT_TRUE(conditionTag.IsNull());
    uint32_t condition = 0;
    EXPECT_EQ(0, trigger->GetCondition(&condition));
    EXPECT_EQ(6u, condition);

    KYVARIANT copy;
    copy.vt = KY_VT_UINT32; // overwritten, not cleared
    ASSERT_EQ(0, trigger->GetConditionValue(&copy));
    // strVal may be read only when the type is a string, hence the assertion before it.
    ASSERT_EQ(KY_VT_STR, copy.vt);
    EXPECT_STREQ(L"42", copy.strVal);
    // Different addresses show a deep copy: clearing the caller's variant cannot free the string
    // the trigger holds.
    EXPECT_NE(value.Get().strVal, copy.strVal);
    KyVariantClear(&copy);

    // Replaced values and REFs are released (the handle check at the end).
    CFakeListener listener;
    // Registered only now, so the four setters above are not counted and the two below give
    // exactly 2.
    ASSERT_EQ(0, trigger->Register(&listener));
    // The string variant gives way to an integer, so the trigger has to free its copy of "42"
    // here.
    trigger->SetConditionValue(CKyVariant::FromInt32(5));
    // The test keeps owning the handle in id, which releases it at the end of the body, so the
    // trigger needs its own.
    trigger->SetId(id.Get());
    EXPECT_EQ(2u, listener.Count());
    EXPECT_EQ(0, trigger->Unregister(&listener));
}

// The listeners are kept as a list, not a set: each registration holds one reference, gets one
// call per change and needs its own Unregister.
TEST_F(TriggerObjects, RegistrationRules)
{
    CKyCompPtr<CKESHRecurrentTriggerImpl> trigger(new CKESHRecurrentTriggerImpl());
    CFakeListener twice;
    CFakeListener other;
    ASSERT_EQ(0, trigger->Register(&twice));
    ASSERT_EQ(0, trigger->Register(&other));
    ASSERT_EQ(0, trigger->Register(&twice));
    // The fake counts only references taken by others, so two registrations read as 2.
    EXPECT_EQ(2u, twice.References());
    trigger->SetMonth(1);
    EXPECT_EQ(2u, twice.Count()) << "told once per registration";
    EXPECT_EQ(1u, other.Count());

    // Takes away one of the two registrations; the next change adds a single call, 2 + 1 = 3.
    EXPECT_EQ(0, trigger->Unregister(&twice));
    EXPECT_EQ(1u, twice.References());
    trigger->SetMonth(2);
    EXPECT_EQ(3u, twice.Count());

    TraceCapture trace;
    // Level 7 lets through far more than the level 2 precondition lines, which gives the count of
    // 0 for the unknown listener its meaning.
    trace.SetLevel("KESH", "KESHService", 7);
    CFakeListener never;
    EXPECT_EQ(KY_R_FAIL, trigger->Unregister(&never));
    EXPECT_EQ(0u, trace.Count()) << "no trace for an unknown listener";
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, trigger->Register(nullptr));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, trigger->Unregister(nullptr));
    ASSERT_EQ(2u, trace.Count());
    EXPECT_EQ("Precondition unsatisfied. Function: KESH::CKESHRecurrentTriggerImpl::Register, Condition: "
              "pConfigurationChange != nullptr. Will return KY_R_INVALID_ARGUMENTS",
              trace.Lines()[0].Text);
    EXPECT_EQ("Precondition unsatisfied. Function: KESH::CKESHRecurrentTriggerImpl::Unregister, Condition: "
              "pConfigurationChange != nullptr. Will return KY_R_INVALID_ARGUMENTS",
              trace.Lines()[1].Text);

    // The rest is released with the trigger.
    trigger = nullptr;
    // One registration of each listener was still in place, and destroying the trigger released
    // both.
    EXPECT_EQ(0u, twice.References());
    EXPECT_EQ(0u, other.References());
}

// The change must be told from a copy of the list and in a state where the trigger can be called
// again, since the action reads from it and alters its registrations.
TEST_F(TriggerObjects, AListenerMayReadAndUnregisterInsideTheChange)
{
    // Both listeners are declared before the trigger, so they are destroyed after it; staying is
    // never unregistered and relies on this.
    CFakeListener leaving;
    CFakeListener staying; // outlives the trigger that holds it
    CKyCompPtr<CKESHTagTriggerImpl> trigger(new CKESHTagTriggerImpl());
    uint32_t seen = 0;
    leaving.Action = [&](PI::ITrigger* told)
    {
        CKyCompPtr<PI::ITagTrigger> tag;
        CKyCompPtr<PI::ITrigger>(told).QueryInterface(PI::IID_ITagTrigger, tag);
        // Reads 4 during the first change, so the setter stores the value before it tells anyone.
        tag->GetCondition(&seen);
        // Drops the trigger's reference to the listener that is being called at this moment.
        told->Unregister(&leaving);
    };
    ASSERT_EQ(0, trigger->Register(&leaving));
    ASSERT_EQ(0, trigger->Register(&staying));
    trigger->SetCondition(4);
    trigger->SetCondition(5);
    // The second change no longer reaches leaving, so seen keeps 4 and does not become 5.
    EXPECT_EQ(4u, seen);
    EXPECT_EQ(1u, leaving.Count());
    EXPECT_EQ(2u, staying.Count()) << "the copied list still tells the others";
    EXPECT_EQ(0u, leaving.References());
}

TEST_F(TriggerObjects, Interfaces)
{
    CKyCompPtr<CKESHTagTriggerImpl> tag(new CKESHTagTriggerImpl());
    CKyCompPtr<CKESHRecurrentTriggerImpl> recurrent(new CKESHRecurrentTriggerImpl());
    // True only for success together with the object's own IKyUnknown address, so an interface
    // answered at another address would fail as well.
    const auto answers = [](IKyUnknown* object, const KYUUID& id)
    {
        void* out = nullptr;
        const KYRESULT rc = object->QueryInterface(id, &out);
        // A successful query adds a reference. It is given back at once, and the pointer stays
        // valid for the comparison because the caller's CKyCompPtr holds the object.
        if (out != nullptr)
            static_cast<IKyUnknown*>(out)->Release();
        return rc == 0 && out == static_cast<void*>(object);
    };
    EXPECT_TRUE(answers(tag.Get(), IID_IKyUnknown));
    EXPECT_TRUE(answers(tag.Get(), PI::IID_ITrigger));
    EXPECT_TRUE(answers(tag.Get(), PI::IID_ITagTrigger));
    EXPECT_FALSE(answers(tag.Get(), PI::IID_IRecurrentTrigger));
    EXPECT_TRUE(answers(recurrent.Get(), PI::IID_ITrigger));
    EXPECT_TRUE(answers(recurrent.Get(), PI::IID_IRecurrentTrigger));
    EXPECT_FALSE(answers(recurrent.Get(), PI::IID_ITagTrigger));
    EXPECT_EQ(KY_R_INVALID_POINTER, tag->QueryInterface(PI::IID_ITrigger, nullptr));
    // Three queries on the tag trigger succeeded and were released, and the failed ones must not
    // add a reference, which leaves only the test's own.
    EXPECT_EQ(1u, tag->RefCount());
}
} // namespace
