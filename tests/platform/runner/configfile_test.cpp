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

#include <fstream>

namespace
{
namespace fs = std::filesystem;
namespace TF = HostRuntime::TypeFactory;
using ReportingHost::CConfigPlan;
using ReportingHost::CModelSnapshot;

constexpr uint64_t Now = 133'000'000'000'000'000ull; // some moment in 2022
const char* const ExistingTrigger = "{5A3D0003-0000-4000-8000-000000000003}";

class ConfigFileTest : public KyTest::FreshHostTest
{
protected:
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
        m_Model[CKyUUID(CKyString(ExistingTrigger))] = {tagTrigger, "1.7.0.0.0.42", CKyUUID(), true};
    }
    void TearDown() override
    {
        EXPECT_EQ(KY_R_OK, KyExitModule());
        FreshHostTest::TearDown();
    }

    static const TF::CTypeRegistry& Registry() { return TF::CTypeRegistry::Instance(); }

    const TF::CAttributeDef& Attribute(const wchar_t* type, const wchar_t* name)
    {
        const TF::CObjectTypeDef* def = Registry().FindType(type);
        EXPECT_NE(nullptr, def) << CKyString(type).ToUtf8();
        const TF::CAttributeDef* attribute = def ? Registry().FindAttribute(*def, name) : nullptr;
        EXPECT_NE(nullptr, attribute) << CKyString(name).ToUtf8();
        static const TF::CAttributeDef none;
        return attribute ? *attribute : none;
    }

    fs::path Write(const std::string& name, const std::string& content)
    {
        const fs::path file = Host().Root() / name;
        std::ofstream(file) << content;
        return file;
    }

    CModelSnapshot m_Model;
};

TEST_F(ConfigFileTest, ValuesAreTypedByTheirAttribute)
{
    Write("template.txt", "a template");
    struct CCase
    {
        const wchar_t* Type;
        const wchar_t* Attribute;
        const char* Json;
        uint16_t Vt;      // expected type word; KY_VT_EMPTY also for a refusal
        const char* Text; // the value as text, or a part of the refusal
        bool Refused;
    };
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
            EXPECT_NE(std::string::npos, error.find(c.Text)) << error;
        }
        else if (c.Vt != KY_VT_UNKNOWN && c.Vt != KY_VT_EMPTY && c.Vt != KY_VT_BOOL)
        {
            EXPECT_NE(std::string::npos, CKyString(value.Get()).ToUtf8().find(c.Text))
                << CKyString(value.Get()).ToUtf8();
        }
    }
}

TEST_F(ConfigFileTest, RelationListsBecomeArraysOfTheirObjects)
{
    CKyVariant value;
    std::string error;
    ASSERT_TRUE(ReportingHost::TypeValue(
        Attribute(L"ReportTask", L"Triggers"),
        nlohmann::json::parse(R"(["{5A3D0002-0000-4000-8000-000000000002}", "1.0.0.0.0.9"])"), Now,
        Host().Root(), m_Model, value, error))
        << error;
    ASSERT_EQ(KY_VT_UNKNOWN, value.Get().vt);
    CKyCompPtr<IKyArrayVariant> array;
    ASSERT_EQ(KY_R_OK, value.Get().punkVal->QueryInterface(IID_IKyArrayVariant, array.PutOutVoid()));
    uint32_t count = 0;
    ASSERT_EQ(KY_R_OK, array->Count(&count));
    ASSERT_EQ(2u, count);
    CKyVariant first;
    CKyVariant second;
    ASSERT_EQ(KY_R_OK, array->ElementAt(0, first.PutOut()));
    ASSERT_EQ(KY_R_OK, array->ElementAt(1, second.PutOut()));
    EXPECT_EQ(KY_VT_UUID, first.Get().vt);
    EXPECT_EQ(KY_VT_REF, second.Get().vt);
}

TEST_F(ConfigFileTest, RelativeDateAndTimesCountFromNow)
{
    struct CCase
    {
        const char* Text;
        int64_t Seconds;
    };
    const CCase cases[] = {{"now", 0},        {"now+20s", 20},   {"now+20", 20}, {"now+5m", 300},
                           {"now-1h", -3600}, {"now+1d", 86400}, {"now+1.5s", 0}};
    for (const CCase& c : cases)
    {
        uint64_t ticks = 0;
        ASSERT_TRUE(ReportingHost::ParseDateTime(c.Text, Now, ticks)) << c.Text;
        const int64_t expected = std::string(c.Text) == "now+1.5s" ? 15'000'000 : c.Seconds * 10'000'000;
        EXPECT_EQ(static_cast<int64_t>(Now) + expected, static_cast<int64_t>(ticks)) << c.Text;
    }
    for (const char* bad :
         {"now+", "now+x", "now*2", "now+5y", "2030-01-31T08:00:00", "2030-13-01T00:00:00Z"})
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
    const CCase cases[] = {
        {"{\"items\": [", "not valid JSON"},
        {"{\"things\": []}", "has no \"items\" list"},
        {"{\"items\": 3}", "\"items\" is not a list"},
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
        if (item.Description.rfind("set Start of ReportRecurrentTrigger", 0) == 0)
        {
            sawStart = true;
            EXPECT_EQ(KY_VT_DATETIME64, item.Draft.Value.Get().vt);
            EXPECT_EQ(Now + 20 * HostRuntime::TicksPerSecond,
                      static_cast<uint64_t>(item.Draft.Value.Get().llVal));
        }
    }
    EXPECT_EQ(plan.Items.size() - 5, sets);
    EXPECT_TRUE(sawStart);
}
} // namespace
