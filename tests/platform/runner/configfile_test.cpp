// Configuration files of the host program: how JSON values are typed by their
// attribute, and what makes a file unusable. The object model is the module's
// own, defined in the host's registry by its initializer.
#include "configfile.h"

#include "support/hostfixture.h"

#include "framework/keshservicemodule.h"
#include "host/scheduler/recurrence.h"
#include "host/typefactory/typeregistry.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace
{
namespace fs = std::filesystem;
namespace TF = HostRuntime::TypeFactory;
using ReportingHost::CConfigPlan;
using ReportingHost::CModelSnapshot;

// The tests pass this fixed instant wherever the code takes the current time, so relative times
// have one exact result whatever the clock says. With the ten million ticks a second used further
// down, "now+20s" must come out as Now + 200'000'000.
constexpr uint64_t Now = 133'000'000'000'000'000ull; // some moment in 2022
// SetUp enters this GUID into m_Model. Some rows below spell it out inside their JSON instead of
// using the constant, so both have to be changed together, or those rows turn into references to
// an object the model lacks.
const char* const ExistingTrigger = "{5A3D0003-0000-4000-8000-000000000003}";

class ConfigFileTest : public KyTest::FreshHostTest
{
protected:
    // The steps build on each other: the module is initialized before its type initializer is
    // created, and the initializer has to run before FindType can find ReportTagTrigger. A failed
    // ASSERT here makes the test framework skip the test body, while TearDown still runs.
    void SetUp() override
    {
        FreshHostTest::SetUp();
        ASSERT_EQ(KY_R_OK, KyInitModule());
        CKyCompPtr<IKyUnknown> initializer;
        ASSERT_EQ(KY_R_OK, KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr,
                                                  IID_IKyUnknown, nullptr, initializer.PutOutVoid()));
        ASSERT_EQ(KY_R_OK, TF::RunTypeInitializer(initializer));
        const TF::CObjectTypeDef* tagTrigger = Registry().FindType(L"ReportTagTrigger");
        ASSERT_NE(nullptr, tagTrigger);
        // This is the one object that exists outside the files under test. Its REF text is what a
        // GUID turns into where a REF is wanted: ConditionTag given as this GUID is expected as
        // "1.7.0.0.0.42".
        m_Model[CKyUUID(CKyString(ExistingTrigger))] = {tagTrigger, "1.7.0.0.0.42", CKyUUID(), true};
    }
    // The reverse of SetUp: the module goes first, then the host under it. The check is an EXPECT,
    // so the base class still cleans up when the module reports a failure.
    void TearDown() override
    {
        EXPECT_EQ(KY_R_OK, KyExitModule());
        FreshHostTest::TearDown();
    }

    static const TF::CTypeRegistry& Registry() { return TF::CTypeRegistry::Instance(); }

    // Finds the definition TypeValue needs, by type name and then by attribute name. ASSERT cannot
    // be used in a function that returns a value, so a wrong name is recorded as a failure, the
    // null pointer is guarded, and the caller still gets a usable reference.
    const TF::CAttributeDef& Attribute(const wchar_t* type, const wchar_t* name)
    {
        const TF::CObjectTypeDef* def = Registry().FindType(type);
        EXPECT_NE(nullptr, def) << CKyString(type).ToUtf8();
        const TF::CAttributeDef* attribute = def ? Registry().FindAttribute(*def, name) : nullptr;
        EXPECT_NE(nullptr, attribute) << CKyString(name).ToUtf8();
        // Static because a reference to it is returned; a plain local would be gone before the
        // caller reads it.
        static const TF::CAttributeDef none;
        return attribute ? *attribute : none;
    }

    // Files go directly under Host().Root(), the same folder the tests give TypeValue as the base
    // for relative names. That is why a value of "template.txt" finds the file written here.
    fs::path Write(const std::string& name, const std::string& content)
    {
        const fs::path file = Host().Root() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned. An existing file of that name is
        // replaced, which the loops rely on when they reuse one name.
        std::ofstream(file) << content;
        return file;
    }

    // The test framework builds a new fixture for each test, so what SetUp puts in here is not
    // carried from one test to the next.
    CModelSnapshot m_Model;
};

TEST_F(ConfigFileTest, ValuesAreTypedByTheirAttribute)
{
    // Has to exist before the loop, because a Content value is accepted only if the file it names
    // can be read. The row with "missing.txt" relies on that name not being written.
    Write("template.txt", "a template");
    struct CCase
    {
        const wchar_t* Type;
        const wchar_t* Attribute;
        const char* Json;
        uint16_t Vt;      // expected type word; KY_VT_EMPTY also for a refusal
        const char* Text; // the value as text, or a part of the refusal
        // Vt cannot tell the two apart: an accepted null and a refused value both leave
        // KY_VT_EMPTY. For Name, null is accepted as empty while 7 is refused, and this flag
        // carries the difference.
        bool Refused;
    };
    // Rows sit on both sides of a limit where there is one: Periodicity refuses -1 and 4294967296,
    // the neighbours of the unsigned 32-bit range. "2030-02-30" has the right form but names no
    // day. ConditionValue takes the number 100 and the text "100" alike and stores a text. A list
    // with one bad element is refused as a whole, and the error quotes that element.
    const CCase cases[] = {
        {L"ReportTask", L"Name", R"("Daily")", KY_VT_STR, "Daily", false},
        {L"ReportTask", L"Name", "null", KY_VT_EMPTY, "", false},
        {L"ReportTask", L"Name", "7", KY_VT_EMPTY, "expects a text", true},
        {L"ReportTask", L"Enable", "true", KY_VT_BOOL, "", false},
        {L"ReportTask", L"Enable", R"("yes")", KY_VT_EMPTY, "expects true or false", true},
        {L"ReportRecurrentTrigger", L"Periodicity", "999", KY_VT_UINT32, "999", false},
        {L"ReportRecurrentTrigger", L"Periodicity", "-1", KY_VT_EMPTY, "from 0 to 4294967295", true},
        {L"ReportRecurrentTrigger", L"Periodicity", "4294967296", KY_VT_EMPTY, "from 0 to 4294967295", true},
        {L"ReportRecurrentTrigger", L"Start", R"("2030-01-31T08:00:00Z")", KY_VT_DATETIME64,
         "2030-01-31T08:00:00", false},
        {L"ReportRecurrentTrigger", L"Start", R"("2030-02-30T08:00:00Z")", KY_VT_EMPTY, "a date and time",
         true},
        {L"ReportRecurrentTrigger", L"Start", R"("tomorrow")", KY_VT_EMPTY, "a date and time", true},
        {L"ReportTagTrigger", L"Tag", R"("1.0.0.0.0.1")", KY_VT_REF, "1.0.0.0.0.1", false},
        {L"ReportTagTrigger", L"Tag", R"("1.2.3")", KY_VT_EMPTY, "a REF", true},
        {L"ReportTagTrigger", L"ConditionTag", R"("{5A3D0003-0000-4000-8000-000000000003}")", KY_VT_REF,
         "1.7.0.0.0.42", false},
        {L"ReportTagTrigger", L"ConditionTag", R"("{5A3D0009-0000-4000-8000-000000000009}")", KY_VT_EMPTY,
         "not in the model yet", true},
        {L"ReportTagTrigger", L"ConditionValue", R"("100")", KY_VT_STR, "100", false},
        {L"ReportTagTrigger", L"ConditionValue", "100", KY_VT_STR, "100", false},
        {L"ReportTask", L"Template", R"("{5A3D0001-0000-4000-8000-000000000001}")", KY_VT_UUID,
         "{5A3D0001-0000-4000-8000-000000000001}", false},
        {L"ReportTask", L"TemplateGlobalId", R"("{5A3D0001-0000-4000-8000-000000000001}")", KY_VT_UUID,
         "{5A3D0001-0000-4000-8000-000000000001}", false},
        {L"ReportTask", L"Triggers", R"(["{5A3D0002-0000-4000-8000-000000000002}", "1.0.0.0.0.9"])",
         KY_VT_UNKNOWN, "", false},
        {L"ReportTask", L"Triggers", R"(["{5A3D0002-0000-4000-8000-000000000002}", "later"])", KY_VT_EMPTY,
         "'later' is neither a GUID nor a REF", true},
        {L"ReportTemplate", L"Content", R"("template.txt")", KY_VT_STR, "template.txt", false},
        {L"ReportTemplate", L"Content", R"("missing.txt")", KY_VT_EMPTY, "cannot be read", true},
        {L"ReportTask", L"DisplayName", R"("Daily")", KY_VT_EMPTY, "cannot be given", true},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Json);
        CKyVariant value;
        std::string error;
        const bool typed =
            ReportingHost::TypeValue(Attribute(c.Type, c.Attribute), nlohmann::json::parse(c.Json), Now,
                                     Host().Root(), m_Model, value, error);
        EXPECT_EQ(!c.Refused, typed) << error;
        EXPECT_EQ(c.Vt, value.Get().vt);
        if (c.Refused)
        {
            // Just a part of the message is compared, so a row fixes the reason for the refusal
            // and not the full wording around it.
            EXPECT_NE(std::string::npos, error.find(c.Text)) << error;
        }
        else if (c.Vt != KY_VT_UNKNOWN && c.Vt != KY_VT_EMPTY && c.Vt != KY_VT_BOOL)
        {
            // Arrays, empty values and booleans are left out above because their rows give no text
            // to look for; the array's contents have a test of their own below.
            EXPECT_NE(std::string::npos, CKyString(value.Get()).ToUtf8().find(c.Text))
                << CKyString(value.Get()).ToUtf8();
        }
    }
}

// No attribute of the model is a signed 32-bit number; the typing is checked
// on one defined here.
TEST_F(ConfigFileTest, ASigned32BitNumberIsNeverWrappedFromALargerOne)
{
    // Type is the one field set and the rest keep their defaults, which makes the number's range
    // the thing under test.
    TF::CAttributeDef signed32;
    signed32.Type = PI::AttributeType::Int32;
    // Each integer here would turn into a plausible number if it were simply cut to 32 bits:
    // 18446744073709551615 to -1, 9223372036854775808 to 0, 2147483648 to -2147483648 and
    // -2147483649 to 2147483647. "1.0" is whole but is parsed as a floating-point number, and is
    // refused for that.
    for (const char* json :
         {"18446744073709551615", "9223372036854775808", "2147483648", "-2147483649", "1.0"})
    {
        CKyVariant value;
        std::string error;
        EXPECT_FALSE(ReportingHost::TypeValue(signed32, nlohmann::json::parse(json), Now, Host().Root(),
                                              m_Model, value, error))
            << json;
        EXPECT_NE(std::string::npos, error.find("expects a 32-bit integer")) << error;
    }
    // The two ends of the range and zero have to pass, so the refusals above cannot come from a
    // limit that is one too narrow.
    for (const auto& [json, number] :
         {std::pair{"2147483647", 2147483647}, std::pair{"-2147483648", INT32_MIN}, std::pair{"0", 0}})
    {
        CKyVariant value;
        std::string error;
        ASSERT_TRUE(ReportingHost::TypeValue(signed32, nlohmann::json::parse(json), Now, Host().Root(),
                                             m_Model, value, error))
            << error;
        EXPECT_EQ(number, value.Get().lVal) << json;
    }
}

TEST_F(ConfigFileTest, RelationListsBecomeArraysOfTheirObjects)
{
    CKyVariant value;
    std::string error;
    // An ASSERT, because the steps below unpack the value and would follow a pointer that was
    // never set if the typing had failed.
    ASSERT_TRUE(ReportingHost::TypeValue(
        Attribute(L"ReportTask", L"Triggers"),
        nlohmann::json::parse(R"(["{5A3D0002-0000-4000-8000-000000000002}", "1.0.0.0.0.9"])"), Now,
        Host().Root(), m_Model, value, error))
        << error;
    ASSERT_EQ(KY_VT_UNKNOWN, value.Get().vt);
    CKyCompPtr<IKyArrayVariant> array;
    // punkVal is valid only for a value of type KY_VT_UNKNOWN, so the type is asserted first. The
    // list is then read through the array interface the object hands out.
    ASSERT_EQ(KY_R_OK, value.Get().punkVal->QueryInterface(IID_IKyArrayVariant, array.PutOutVoid()));
    uint32_t count = 0;
    ASSERT_EQ(KY_R_OK, array->Count(&count));
    ASSERT_EQ(2u, count);
    CKyVariant first;
    CKyVariant second;
    ASSERT_EQ(KY_R_OK, array->ElementAt(0, first.PutOut()));
    ASSERT_EQ(KY_R_OK, array->ElementAt(1, second.PutOut()));
    // Each element is typed by its own form and keeps its place: the GUID written first is a UUID
    // at index 0, the REF written second is a REF at index 1. One list may mix the two.
    EXPECT_EQ(KY_VT_UUID, first.Get().vt);
    EXPECT_EQ(KY_VT_REF, second.Get().vt);
}

TEST_F(ConfigFileTest, DateAndTimesTakeOnlyTheDocumentedForms)
{
    constexpr int64_t Second = 10'000'000;
    HostRuntime::CCivilTime civil;
    civil.Year = 2030;
    civil.Month = 1;
    civil.Day = 31;
    civil.Hour = 8;
    // The expected instant comes from the host runtime's own calendar conversion, so the parser is
    // checked against the arithmetic the runtime uses and not against a number typed in by hand.
    const auto at8 = static_cast<int64_t>(HostRuntime::TicksFromCivil(civil));
    struct CCase
    {
        const char* Text;
        int64_t Ticks; // what it names
    };
    // An offset is subtracted to reach UTC: 09:00+01:00 is 08:00, 03:30-04:30 is 08:00, and
    // 07:00+23:00 on 1 February goes back over midnight to 08:00 on 31 January. A fraction may
    // have up to seven digits, the size of one tick: .5 adds 5'000'000 ticks and .1234567 adds
    // 1'234'567. Leading zeros in a relative time do not change its value.
    const CCase cases[] = {
        {"now", static_cast<int64_t>(Now)},
        {"now+20s", static_cast<int64_t>(Now) + 20 * Second},
        {"now+5m", static_cast<int64_t>(Now) + 300 * Second},
        {"now-1h", static_cast<int64_t>(Now) - 3600 * Second},
        {"now+1d", static_cast<int64_t>(Now) + 86400 * Second},
        {"now+0020s", static_cast<int64_t>(Now) + 20 * Second},
        {"2030-01-31T08:00:00Z", at8},
        {"2030-01-31T08:00:00.5Z", at8 + Second / 2},
        {"2030-01-31T08:00:00.1234567Z", at8 + 1'234'567},
        // An offset is converted to UTC.
        {"2030-01-31T09:00:00+01:00", at8},
        {"2030-01-31T03:30:00-04:30", at8},
        {"2030-01-31T08:00:00+00:00", at8},
        {"2030-02-01T07:00:00+23:00", at8},
    };
    for (const CCase& c : cases)
    {
        uint64_t ticks = 0;
        ASSERT_TRUE(ReportingHost::ParseDateTime(c.Text, Now, ticks)) << c.Text;
        EXPECT_EQ(c.Ticks, static_cast<int64_t>(ticks)) << c.Text;
    }
    // Some of these look valid until they are worked out. 1601-01-01T00:30+01:00 is still 1600 in
    // UTC, and 9999-12-31T23:30-01:00 is already the year 10000. "now+36500000d" is about 3.15e19
    // ticks, more than 64 bits hold, so it must be refused and not wrapped. Eight fraction digits
    // are finer than a tick.
    for (const char* bad :
         {// Relative times: a sign, decimal digits and a unit, nothing else.
          "now+", "now+x", "now*2", "now+5y", "now+20", "now+1.5s", "now+0x10", "now+0x10s", "now+1e3s",
          "now+ 5s", "now+-5s", "now++5s", "now+5S", "now+5sec", "now 5s", "nowish", "Now",
          "now+99999999999999999999d", "now+36500000d", "now-100000000d",
          // Dates: four, then two digits a field, then Z or +HH:MM.
          "2030-1-1T1:1:1Z", "2030-01-31T08:00:00", "2030-01-31 08:00:00Z", "2030-01-31t08:00:00Z",
          "2030-01-31T08:00:00z", " 2030-01-31T08:00:00Z", "+2030-01-31T08:00:00Z", "2030-01-31T08:00:00Z ",
          "02030-01-31T08:00:00Z", "2030-01-31T08:00Z", "2030-01-31T08:00:00+0100", "2030-01-31T08:00:00+01",
          "2030-01-31T08:00:00+01:00Z", "2030-01-31T08:00:00+24:00", "2030-01-31T08:00:00+01:60",
          "2030-01-31T08:00:00.Z", "2030-01-31T08:00:00.12345678Z", "2030-01-31T08:00:60Z",
          "2030-13-01T00:00:00Z", "2030-02-30T08:00:00Z", "2030-0a-01T00:00:00Z", "+030-01-31T08:00:00Z",
          // UTC outside the years 1601 to 9999.
          "1600-12-31T23:59:59Z", "1601-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"})
    {
        uint64_t ticks = 0;
        EXPECT_FALSE(ReportingHost::ParseDateTime(bad, Now, ticks)) << bad;
    }
}

TEST_F(ConfigFileTest, AFileThatCannotBeUsedNamesTheItemAndTheFault)
{
    struct CCase
    {
        const char* Content;
        const char* Message;
    };
    // Items are counted from 1, so a fault in the second one reads "item 2". Most rows that set an
    // attribute first create the object, since its type has to be known before the attribute name
    // and value can be judged. ReportTrigger is refused like the unknown ReportThing, although
    // other tests show it as the base of the trigger types.
    const CCase cases[] = {
        {"{\"items\": [", "not valid JSON"},
        {"{\"things\": []}", "unknown key \"things\" in the file; the keys it may hold: items, description"},
        {"{\"description\": \"nothing\"}", "has no \"items\" list"},
        {"{\"items\": 3}", "\"items\" is not a list"},
        {"3", "is neither {\"items\": [...]} nor a list of items"},
        {"\"items\"", "is neither {\"items\": [...]} nor a list of items"},
        {"[7]", "item 1: is not an object"},
        {R"([{"create": "ReportTask", "delete": "{5A3D0001-0000-4000-8000-000000000001}"}])",
         "item 1: must hold exactly one of"},
        {R"([{"create": "ReportTask", "id": "{1}"}])", "item 1: \"id\": '{1}' is not a GUID"},
        {R"([{"create": "ReportThing", "id": "{5A3D0001-0000-4000-8000-000000000001}"}])",
         "item 1: 'ReportThing' is not a report object type that can be created"},
        {R"([{"create": "ReportTrigger", "id": "{5A3D0001-0000-4000-8000-000000000001}"}])",
         "item 1: 'ReportTrigger' is not a report object type"},
        {R"([{"create": "ReportTask", "id": "{5A3D0001-0000-4000-8000-000000000001}"},
             {"set": "{5A3D0001-0000-4000-8000-000000000001}", "attribute": "Colour", "value": 1}])",
         "item 2: ReportTask has no attribute 'Colour'"},
        {R"([{"set": "{5A3D0001-0000-4000-8000-000000000001}", "attribute": "Name", "value": "x"}])",
         "item 1: the object {5A3D0001-0000-4000-8000-000000000001} is neither created by this file nor in "
         "the "
         "model"},
        {R"([{"create": "ReportTask", "id": "{5A3D0001-0000-4000-8000-000000000001}"},
             {"set": "{5A3D0001-0000-4000-8000-000000000001}", "attribute": "Enable"}])",
         "item 2: has no \"value\""},
        {R"([{"create": "ReportTask", "id": "{5A3D0001-0000-4000-8000-000000000001}"},
             {"set": "{5A3D0001-0000-4000-8000-000000000001}", "attribute": "Enable", "value": 1}])",
         "item 2: Enable of ReportTask expects true or false, not 1"},
    };
    for (const CCase& c : cases)
    {
        const fs::path file = Write("bad.json", c.Content);
        CConfigPlan plan;
        std::string error;
        EXPECT_FALSE(ReportingHost::LoadConfigFile(file, Now, m_Model, plan, error)) << c.Content;
        // Every message has to carry the file's name as well as the fault. The name stays the same
        // from row to row because Write replaces the previous content.
        EXPECT_NE(std::string::npos, error.find("bad.json: ")) << error;
        EXPECT_NE(std::string::npos, error.find(c.Message)) << error;
    }
    CConfigPlan plan;
    std::string error;
    EXPECT_FALSE(ReportingHost::LoadConfigFile(Host().Root() / "absent.json", Now, m_Model, plan, error));
    EXPECT_NE(std::string::npos, error.find("absent.json: cannot be read")) << error;
}

TEST_F(ConfigFileTest, TheSampleBecomesItsItemsInOrder)
{
    CConfigPlan plan;
    std::string error;
    // The model passed is empty, so the sample has to create each object it refers to; a reference
    // to something outside the file would make the load fail here.
    ASSERT_TRUE(ReportingHost::LoadConfigFile(fs::path(REPORTING_SAMPLE_DIR) / "sample-configuration.json",
                                              Now, {}, plan, error))
        << error;
    ASSERT_EQ(5u, plan.CreatedIds.size());
    ASSERT_FALSE(plan.Items.empty());
    EXPECT_EQ(PI::TransactionItemType::Create, plan.Items.front().Draft.Type);
    EXPECT_EQ(0x1B0001u, plan.Items.front().Draft.ObjectTypeId);
    size_t sets = 0;
    bool sawStart = false;
    for (const ReportingHost::CPlannedItem& item : plan.Items)
    {
        EXPECT_FALSE(item.Draft.ItemId.IsNull());
        if (item.Draft.Type != PI::TransactionItemType::SetAttribute)
            continue;
        ++sets;
        EXPECT_NE(0u, item.Draft.AttributeId) << item.Description;
        // Searching backwards from position 0 matches only at the start, so this is a prefix test.
        // It picks out the one item whose value depends on Now.
        if (item.Description.rfind("set Start of ReportRecurrentTrigger", 0) == 0)
        {
            sawStart = true;
            EXPECT_EQ(KY_VT_DATETIME64, item.Draft.Value.Get().vt);
            // The sample's start is "now+20s", resolved while loading against the Now passed in
            // and not when the plan is carried out. That makes the tick count exact.
            EXPECT_EQ(Now + 20 * HostRuntime::TicksPerSecond,
                      static_cast<uint64_t>(item.Draft.Value.Get().llVal));
        }
    }
    // Holds only if everything besides the five creates is a set item; a delete in the sample
    // would make the two sides differ.
    EXPECT_EQ(plan.Items.size() - 5, sets);
    // Without this flag, renaming the attribute or type in the description would skip the checks
    // in the loop and the test would still pass.
    EXPECT_TRUE(sawStart);
}
} // namespace

namespace
{
// What needs an existing object waits for the model; everything else is
// refused by the check before the project is touched, as by the full load.
TEST_F(ConfigFileTest, ThePrecheckDefersOnlyWhatNeedsAnExistingObject)
{
    // Goes first in each file the loop writes. It gives the row's own item the number 2 and gives
    // the object in 'created' a known type, so its attributes can be checked without a model.
    const std::string create =
        R"({"create": "ReportTagTrigger", "id": "{5A3D0001-0000-4000-8000-000000000001}"})";
    // The value is inserted as raw JSON, so callers bring their own quotes. One row uses this to
    // add a further key: the value "x", "colour": 1 closes the text and continues the item.
    const auto set = [](const char* object, const char* attribute, const char* value)
    {
        return std::string(R"({"set": ")") + object + R"(", "attribute": ")" + attribute + R"(", "value": )" +
               value + "}";
    };
    const char* const created = "{5A3D0001-0000-4000-8000-000000000001}";
    struct CCase
    {
        std::string Item;
        bool Precheck;  // passes the check without existing objects
        bool WithModel; // passes the full load on the fixture's model
        const char* Message;
    };
    // Three outcomes occur: accepted by both, passed by the precheck but refused with the model,
    // and refused by both. The middle one is the deferral: the precheck cannot know whether
    // {5A3D0009-...} exists, so it lets the item through and the full load decides. A row set on
    // ExistingTrigger can still fail early when the fault lies in the item's own form, such as a
    // missing value.
    const CCase cases[] = {
        // The model's tag trigger, and a REF given as its GUID.
        {set(ExistingTrigger, "Name", R"("Renamed")"), true, true, ""},
        {set(created, "ConditionTag", R"("{5A3D0003-0000-4000-8000-000000000003}")"), true, true, ""},
        {set("{5A3D0009-0000-4000-8000-000000000009}", "Name", R"("x")"), true, false,
         "is neither created by this file nor in the model"},
        {set(created, "ConditionTag", R"("{5A3D0009-0000-4000-8000-000000000009}")"), true, false,
         "not in the model yet"},
        // Whatever an object of the file or the form of an item shows.
        {set(created, "Nmae", R"("x")"), false, false, "has no attribute 'Nmae'; did you mean 'Name'?"},
        {set(created, "Name", "7"), false, false, "Name of ReportTagTrigger expects a text, not 7"},
        {set(ExistingTrigger, "Name", R"("x", "colour": 1)"), false, false, "unknown key \"colour\""},
        {set("{1}", "Name", R"("x")"), false, false, "'{1}' is not a GUID"},
        {R"({"set": "{5A3D0003-0000-4000-8000-000000000003}", "attribute": "Name"})", false, false,
         "has no \"value\""},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Item);
        const fs::path file = Write("items.json", "{\"items\": [" + create + ", " + c.Item + "]}");
        std::string error;
        // The precheck is given no model, so it has to pass a reference it cannot resolve and
        // refuse what the file alone shows to be wrong.
        EXPECT_EQ(c.Precheck, ReportingHost::PrecheckConfigFile(file, Now, error)) << error;
        if (!c.Precheck)
        {
            EXPECT_NE(std::string::npos, error.find("items.json: item 2: ")) << error;
            EXPECT_NE(std::string::npos, error.find(c.Message)) << error;
        }
        CConfigPlan plan;
        EXPECT_EQ(c.WithModel, ReportingHost::LoadConfigFile(file, Now, m_Model, plan, error)) << error;
        EXPECT_NE(std::string::npos, error.find(c.Message)) << error;
        // Two items are the leading create and the row's own. After a refusal the plan must be
        // empty, so the good create in front does not survive the bad item behind it.
        EXPECT_EQ(c.WithModel ? 2u : 0u, plan.Items.size());
    }
}

// Configuration files and template sources alike: a regular file only, opened
// without blocking, and a configuration file of at most 64 MiB.
TEST_F(ConfigFileTest, OnlyRegularFilesAreRead)
{
    // Nothing writes to this pipe. An ordinary open for reading would wait for a writer, so a
    // reader that blocks would hang here instead of failing. The link shows that the target's kind
    // decides, not the link's.
    const fs::path pipe = Host().Root() / "pipe";
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
    fs::create_symlink(pipe, Host().Root() / "link-to-pipe");
    fs::create_directories(Host().Root() / "folder");
    const fs::path large = Write("large.json", "");
    // Setting the size avoids writing 64 MiB of data. The two files sit on either side of the
    // limit: 67108864 bytes are read, and 67108865 are refused with that number in the message.
    fs::resize_file(large, ReportingHost::MaxConfigFileBytes + 1);
    const fs::path limit = Write("limit.json", "[]");
    fs::resize_file(limit, ReportingHost::MaxConfigFileBytes);
    struct CCase
    {
        fs::path File;
        const char* Why; // empty: read
    };
    const CCase cases[] = {
        {pipe, "is not a regular file"},
        {Host().Root() / "link-to-pipe", "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {"/dev/tty", ""}, // refused either way: no terminal, or not a regular file
        {Host().Root() / "folder", "is a folder, not a regular file"},
        {Host().Root() / "absent", "cannot be read: No such file or directory"},
        {large, "is larger than 64 MiB (67108865 bytes)"},
        {limit, ""},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.File.string());
        std::string content;
        std::string why;
        const bool read =
            ReportingHost::ReadRegularFile(c.File, ReportingHost::MaxConfigFileBytes, content, why);
        // What the terminal device answers depends on where the test runs, so only the refusal is
        // checked and its reason is not.
        if (c.File == "/dev/tty")
        {
            EXPECT_FALSE(read);
            continue;
        }
        EXPECT_EQ(*c.Why == '\0', read) << why;
        EXPECT_EQ(c.Why, why);
        EXPECT_EQ(read ? ReportingHost::MaxConfigFileBytes : 0, content.size());
        // This check takes no size limit, so the file one byte over the limit counts as readable
        // here although ReadRegularFile refused it. The typing of a template's source, below,
        // accepts it in the same way.
        EXPECT_EQ(*c.Why == '\0' || c.File == large, ReportingHost::IsReadableRegularFile(c.File, why));

        // The same file as a template's source.
        CKyVariant value;
        const bool typed = ReportingHost::TypeValue(Attribute(L"ReportTemplate", L"Content"),
                                                    nlohmann::json(c.File.string()), Now, Host().Root(),
                                                    m_Model, value, why);
        EXPECT_EQ(*c.Why == '\0' || c.File == large, typed) << why;
        if (!typed)
        {
            EXPECT_NE(std::string::npos, why.find("names the file '" + c.File.string() + "', which " + c.Why))
                << why;
        }
    }
}

// A value of any depth handed to the typing is described from its top only
// (a file never gets there: the parser refuses the nesting).
TEST_F(ConfigFileTest, ADeepValueIsDescribedWithoutDescendingIntoIt)
{
    nlohmann::json deep = nlohmann::json::array();
    nlohmann::json* inner = &deep;
    // Built by a loop and a pointer to the innermost array, which needs no recursion. The pointer
    // stays valid because nothing more is added to an array once the loop has moved into its
    // child.
    for (int level = 0; level < 100'000; ++level)
    {
        inner->push_back(nlohmann::json::array());
        inner = &inner->back();
    }
    // Two ways to the same refusal: Name wants a text and gets a list, while Triggers wants a list
    // and finds another list as its element.
    for (const wchar_t* attribute : {L"Name", L"Triggers"})
    {
        CKyVariant value;
        std::string error;
        EXPECT_FALSE(ReportingHost::TypeValue(Attribute(L"ReportTask", attribute), deep, Now, Host().Root(),
                                              m_Model, value, error));
        EXPECT_NE(std::string::npos, error.find("not [")) << error;
        // Written out in full the value would take more than 200'000 brackets, so a short message
        // shows that the description stopped near the top.
        EXPECT_LT(error.size(), 200u) << error;
    }
}
} // namespace
