// The object-model initializer against the host's type factory: the calls it
// makes, their order, the lines it writes when the factory refuses, and what
// it leaves defined.
#include "framework/keshservicemodule.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"

#include "framework/kycompptr.h"
#include "host/hostplugin.h"
#include "host/typefactory/typeregistry.h"
#include "support/tracecapture.h"
#include <pi/objecttype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using HostRuntime::TypeFactory::Control;
using HostRuntime::TypeFactory::CTypeRegistry;
using HostRuntime::TypeFactory::LiveBuilderCount;

namespace
{
class InitializerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The tests count types and calls from zero, so state a previous test left with the host
        // has to go before the factory is created.
        HostRuntimeResetPlugins();
        m_Factory = HostRuntime::TypeFactory::CreateFactory();
        void* out = nullptr;
        ASSERT_EQ(0, CObjectTypeFactoryInitializerImpl::CreateComponent(
                         CLSID_ObjectTypeFactoryInitializerImpl, PI::IID_IObjectTypeFactoryInitializer,
                         nullptr, &out));
        // Attach takes over the reference CreateComponent handed out, without adding one; the last
        // test relies on this when it sees AddRef answer 2.
        m_Initializer.Attach(static_cast<PI::IObjectTypeFactoryInitializer*>(out));
        // Well above the level 2 of the error lines, so a test that expects no lines would also
        // notice less severe ones.
        m_Trace.SetLevel("KESH", "KESHService", 7);
    }
    void TearDown() override
    {
        // Both references go before the live builders are counted. Each test of this fixture thus
        // also checks that no definition object is left over, after refusals and exceptions too.
        m_Initializer.Release();
        m_Factory.Release();
        EXPECT_EQ(0u, LiveBuilderCount());
        HostRuntimeResetPlugins();
    }

    // The recorded calls as "Call(detail)".
    static std::vector<std::string> Calls()
    {
        std::vector<std::string> calls;
        for (const HostSupport::CRecordedCall& call : Control().Calls().Calls())
            calls.push_back(call.Call + "(" + call.Detail + ")");
        return calls;
    }
    // The calls of one type's definition: from its CreateObjectType to the
    // release of its definition object.
    static std::vector<std::string> CallsOf(const std::string& type)
    {
        const std::vector<std::string> calls = Calls();
        std::vector<std::string> slice;
        bool inside = false;
        for (const std::string& call : calls)
        {
            // rfind with position 0 is a prefix test. The comma after the name keeps Report from
            // matching the creation of ReportTask.
            if (call.rfind("CreateObjectType(" + type + ",", 0) == 0)
                inside = true;
            if (inside)
                slice.push_back(call);
            // Checked after the push, so the closing release belongs to the slice. If it is
            // missing, the slice runs on into the following types and the comparison fails.
            if (inside && call == "ReleaseObjectTypeBuilder(" + type + ")")
                break;
        }
        return slice;
    }
    std::vector<std::string> ServiceLines() const
    {
        std::vector<std::string> lines;
        for (const TraceCapture::Line& line : m_Trace.Lines("KESH", "KESHService"))
            lines.push_back(line.Text);
        return lines;
    }

    TraceCapture m_Trace;
    CKyCompPtr<PI::IObjectTypeFactory> m_Factory;
    CKyCompPtr<PI::IObjectTypeFactoryInitializer> m_Initializer;
};

// The 27 types of the report configuration, in the order of definition.
const std::vector<std::wstring> ModelTypes = {L"BaseObject",
                                              L"System",
                                              L"Object",
                                              L"NamedObject",
                                              L"Element",
                                              L"NamedElement",
                                              L"SubElement",
                                              L"NamedSubElement",
                                              L"Instance",
                                              L"NamedInstance",
                                              L"HmiRuntime",
                                              L"ReportTemplate",
                                              L"ReportTrigger",
                                              L"ReportRecurrentTrigger",
                                              L"ReportTagTrigger",
                                              L"ReportContextTrigger",
                                              L"ReportAlarmTrigger",
                                              L"ReportShiftTrigger",
                                              L"ReportJobOrderTrigger",
                                              L"ReportStorageLocation",
                                              L"ReportFileSystemStorageLocation",
                                              L"ReportWebDavStorageLocation",
                                              L"ReportEmailStorageLocation",
                                              L"ReportTask",
                                              L"ReportList",
                                              L"Report",
                                              L"ReportFile"};

// Names in the order the registry lists them. The tests compare them with ModelTypes as a whole,
// so a swapped pair fails as well as a missing type.
std::vector<std::wstring> DefinedTypeNames()
{
    std::vector<std::wstring> names;
    for (const auto* type : CTypeRegistry::Instance().Types())
        names.push_back(type->Name());
    return names;
}

TEST(InitializerThroughTheModule, DefinesAllTypesInTheHostFactory)
{
    HostRuntimeResetPlugins();
    CKyCompPtr<IKyUnknown> initializer;
    // Goes from class id to IKyUnknown through the module's entry point, where the fixture calls
    // CreateComponent directly.
    ASSERT_EQ(0, KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr, IID_IKyUnknown,
                                        nullptr, initializer.PutOutVoid()));
    EXPECT_EQ(0, HostRuntime::TypeFactory::RunTypeInitializer(initializer));
    EXPECT_EQ(ModelTypes, DefinedTypeNames());
    for (const std::wstring& name : ModelTypes)
    {
        CKyCompPtr<PI::IObjectType> type;
        EXPECT_EQ(0, HostRuntime::TypeFactory::CreateFactory()->GetObjectType(name.c_str(), type.PutOut()));
    }
    // Given back before KyExitModule, so this test holds no object of the module when the module
    // shuts down.
    initializer.Release();
    EXPECT_EQ(0, KyExitModule());
    EXPECT_EQ(0u, LiveBuilderCount());
    HostRuntimeResetPlugins();
}

struct CSequence
{
    const char* Type;
    std::vector<std::string> Calls;
};

TEST_F(InitializerTest, EachShapeOfDefinitionMakesExactlyItsCalls)
{
    // Details list the arguments in order: CreateObjectType(Element,3,0x0,1,BaseObject,1) is the
    // name, kind 3, type id 0, version 1, base BaseObject and abstract 1. A relation has its id
    // and name, uuid id and uuid name, inverse name and the to-one flag. Where a type has both
    // relations and business logics, the last relation's definition object is released only after
    // the business logics, while earlier ones go before the next AddRelation.
    const CSequence sequences[] = {
        {"BaseObject",
         {"CreateObjectType(BaseObject,0,0x0,1,,1)",
          "AddProvidedAttribute(13,Ref,22,PIOstraAttributeProvider)", "AddAttribute(16,Author,12,empty)",
          "AddAttribute(17,CreationTime,5,empty)", "AddAttribute(18,LastModificationTime,5,empty)",
          "AddProvidedAttribute(19,GlobalId,18,PIOstraAttributeProvider)",
          "ReleaseObjectTypeBuilder(BaseObject)"}},
        {"Element",
         {"CreateObjectType(Element,3,0x0,1,BaseObject,1)", "AddAttribute(1,ElementId,16,empty)",
          "AddRelation(6,Parent,21,ParentGlobalId,Children,1)", "AddTargetType(System)",
          "AddTargetType(Object)", "AddTargetType(Element)", "AddTargetType(Instance)",
          "ReleaseRelationBuilder(Element.Parent)", "ReleaseObjectTypeBuilder(Element)"}},
        {"HmiRuntime",
         {"CreateObjectType(HmiRuntime,1,0x0,1,System,0)", "AddBusinessLogic(PIOstraIdBusinessLogic)",
          "ReleaseObjectTypeBuilder(HmiRuntime)"}},
        {"ReportTask",
         {"CreateObjectType(ReportTask,2,0x1B0010,1,NamedObject,0)",
          "AddAttribute(67,ReportFileNameTemplate,12,empty)",
          "AddAttribute(68,Enable,21,empty)",
          "AddAttribute(69,FileType,16,empty)",
          "AddRelation(64,Template,70,TemplateGlobalId,ReportTasks,1)",
          "AddTargetType(ReportTemplate)",
          "ReleaseRelationBuilder(ReportTask.Template)",
          "AddRelation(65,StorageLocations,71,StorageLocationGlobalIds,ReportTasks,0)",
          "AddTargetType(ReportStorageLocation)",
          "ReleaseRelationBuilder(ReportTask.StorageLocations)",
          "AddRelation(66,Triggers,72,TriggerGlobalIds,ReportTasks,0)",
          "AddTargetType(ReportTrigger)",
          "ReleaseRelationBuilder(ReportTask.Triggers)",
          "AddRelation(73,ReportList,80,ReportListGlobalId,ReportTask,1)",
          "AddTargetType(ReportList)",
          "AddBusinessLogic(PIOstraIdBusinessLogic)",
          "AddBusinessLogic(PINameBusinessLogic)",
          "AddBusinessLogic(KESHReportTaskBusinessLogic)",
          "ReleaseRelationBuilder(ReportTask.ReportList)",
          "ReleaseObjectTypeBuilder(ReportTask)"}},
        {"ReportList",
         {"CreateObjectType(ReportList,2,0x1B0014,1,Object,0)",
          "AddRelation(65,Reports,66,ReportGlobalIds,ReportList,0)", "AddTargetType(Report)",
          "AddBusinessLogic(PIOstraIdBusinessLogic)", "ReleaseRelationBuilder(ReportList.Reports)",
          "ReleaseObjectTypeBuilder(ReportList)"}},
    };
    ASSERT_EQ(0, m_Initializer->OnInitialize(m_Factory));
    for (const CSequence& sequence : sequences)
        EXPECT_EQ(sequence.Calls, CallsOf(sequence.Type)) << sequence.Type;
    EXPECT_TRUE(ServiceLines().empty());
    // The factory is used, not kept: only the fixture's reference is left.
    EXPECT_EQ(2u, m_Factory->AddRef());
    EXPECT_EQ(1u, m_Factory->Release());
}

TEST_F(InitializerTest, RefusedTargetTypesDoNotFailTheDefinition)
{
    Control().Failures().FailCall("AddTargetType", KY_R_ACCESS_DENIED, 0);
    EXPECT_EQ(0, m_Initializer->OnInitialize(m_Factory));
    EXPECT_TRUE(ServiceLines().empty()) << m_Trace.Dump();
    EXPECT_EQ(ModelTypes, DefinedTypeNames());
    // Every target of every relation was asked for, and the definitions went
    // on with the next relation and the business logics.
    EXPECT_EQ(19u, Control().Failures().CallCount("AddTargetType"));
    // Of the 10 relations, the sequences above show 1 for Element, 4 for ReportTask and 1 for
    // ReportList. Element.Parent asks for 4 targets and the other five for one each, which makes 9
    // of the 19.
    EXPECT_EQ(10u, Control().Failures().CallCount("AddRelation"));
    // ReportTask adds its three business logics after its last relation, so finding them shows
    // that the refused targets did not cut the definition short.
    EXPECT_EQ(
        3u,
        CTypeRegistry::Instance().BusinessLogics(*CTypeRegistry::Instance().FindType(L"ReportTask")).size());
}

TEST_F(InitializerTest, BasesAreDefinedBeforeTheirSubtypes)
{
    ASSERT_EQ(0, m_Initializer->OnInitialize(m_Factory));
    // Names already seen, in call order. A type's own name is added after its check, so a type
    // naming itself as base would fail too.
    std::vector<std::string> defined;
    for (const HostSupport::CRecordedCall& call : Control().Calls().Calls())
    {
        if (call.Call != "CreateObjectType")
            continue;
        // name,kind,id,version,base,abstract
        std::vector<std::string> fields;
        size_t start = 0;
        // Splits at each comma and keeps empty fields: BaseObject,0,0x0,1,,1 gives six, with
        // fields[4] empty because there is no base. The last field has no comma after it and is
        // added below the loop.
        for (size_t comma; (comma = call.Detail.find(',', start)) != std::string::npos; start = comma + 1)
            fields.push_back(call.Detail.substr(start, comma - start));
        fields.push_back(call.Detail.substr(start));
        ASSERT_EQ(6u, fields.size()) << call.Detail;
        if (!fields[4].empty())
        {
            EXPECT_NE(std::find(defined.begin(), defined.end(), fields[4]), defined.end())
                << fields[0] << " before its base " << fields[4];
        }
        defined.push_back(fields[0]);
    }
    // Guards the loop itself: with no recorded calls the checks above would pass without having
    // looked at anything.
    EXPECT_EQ(27u, defined.size());
}

// One refused call and what must follow from it: the line of the type's own definition step, the
// type named in OnInitialize's line and the number of types the registry then holds.
struct CInjectedFailure
{
    const char* Call;
    // Counted from 1 over the whole run, not per type: CreateObjectType 13 is the thirteenth entry
    // of ModelTypes, and AddProvidedAttribute 3 falls on ReportTrigger because BaseObject makes
    // the first two.
    uint32_t Occurrence;
    const char* DefinitionLine;
    const char* Type;
    size_t TypesLeft; // defined when OnInitialize returns, the failing one included as far as it got
};

// TypesLeft depends on the kind of call. ReportTrigger is type 13: refusing its creation leaves 12
// types, refusing one of its attributes leaves 13, since the type was created before. A type or
// member added earlier in the model shifts the occurrences and counts here.
const CInjectedFailure InjectedFailures[] = {
    {"CreateObjectType", 13,
     "CObjectTypeFactoryInitializerImpl::InitializeReportTrigger Error creating ObjectType ReportTrigger",
     "ReportTrigger", 12},
    {"CreateObjectType", 2,
     "CObjectTypeFactoryInitializerImpl::InitializeSystem Error creating ObjectType System", "System", 1},
    {"AddProvidedAttribute", 3,
     "CObjectTypeFactoryInitializerImpl::InitializeReportTrigger Error adding attribute name "
     "ReportTrigger.DataType",
     "ReportTrigger", 13},
    {"AddAttribute", 46,
     "CObjectTypeFactoryInitializerImpl::InitializeReportJobOrderTrigger Error adding attribute name "
     "ReportJobOrderTrigger.VopNode",
     "ReportJobOrderTrigger", 19},
    {"AddRelation", 6,
     "CObjectTypeFactoryInitializerImpl::InitializeReportTask Error adding relation "
     "ReportTask.StorageLocations",
     "ReportTask", 24},
    {"AddBusinessLogic", 1,
     "CObjectTypeFactoryInitializerImpl::InitializeHmiRuntime Error adding businesslogic "
     "HmiRuntime.PIOstraIdBusinessLogic",
     "HmiRuntime", 11},
    {"AddBusinessLogic", 13,
     "CObjectTypeFactoryInitializerImpl::InitializeReport Error adding businesslogic "
     "Report.KESHReportBusinessLogic",
     "Report", 26},
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of CInjectedFailure;
// a parameter then shows as AddAttribute #46 instead of raw bytes.
void PrintTo(const CInjectedFailure& failure, std::ostream* out)
{
    *out << failure.Call << " #" << failure.Occurrence;
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test beside the one InitializerTest has.
class InjectedFailureTest : public InitializerTest, public ::testing::WithParamInterface<CInjectedFailure>
{
};

TEST_P(InjectedFailureTest, StopsAtTheFailingCallWithTwoLinesAndTheFactorysResult)
{
    const CInjectedFailure& failure = GetParam();
    constexpr KYRESULT refusal = KY_R_ACCESS_DENIED;
    Control().Failures().FailCall(failure.Call, refusal, failure.Occurrence);

    EXPECT_EQ(refusal, m_Initializer->OnInitialize(m_Factory));

    const std::vector<TraceCapture::Line> lines = m_Trace.Lines("KESH", "KESHService");
    // First the type's definition step reports the refused call, then OnInitialize names the type
    // that failed; the checks below fix this order.
    ASSERT_EQ(2u, lines.size()) << m_Trace.Dump();
    EXPECT_EQ(failure.DefinitionLine, lines[0].Text);
    EXPECT_EQ(
        std::string("CObjectTypeFactoryInitializerImpl::OnInitialize Failed to initialize ObjectType ") +
            failure.Type,
        lines[1].Text);
    for (const TraceCapture::Line& line : lines)
    {
        EXPECT_EQ(2u, line.Level());
        ASSERT_EQ(1u, line.Params.size());
        EXPECT_EQ(static_cast<uint32_t>(OKAMTRACE_KIND_WTEXT), line.Params[0].Kind);
    }

    // The earlier types stay; nothing is called after the refused call but
    // the releases of the definition objects.
    const std::vector<std::wstring> expectedTypes(ModelTypes.begin(),
                                                  ModelTypes.begin() + static_cast<long>(failure.TypesLeft));
    EXPECT_EQ(expectedTypes, DefinedTypeNames());
    const std::vector<HostSupport::CRecordedCall> calls = Control().Calls().Calls();
    // Searches from the end past the releases. After AddRelation 6 is refused, for instance, the
    // ReportTask definition object is still released, but the last other call must be that
    // AddRelation.
    auto last = std::find_if(calls.rbegin(), calls.rend(),
                             [](const HostSupport::CRecordedCall& call)
                             { return call.Call.rfind("Release", 0) != 0; });
    ASSERT_NE(last, calls.rend());
    EXPECT_EQ(failure.Call, last->Call);
    // Equal only if the refused call was the last of its kind: no retry and no further type.
    EXPECT_EQ(failure.Occurrence, Control().Failures().CallCount(failure.Call));
    EXPECT_EQ(0u, LiveBuilderCount());
}

// Test names may hold only letters, digits and underscores and must differ, so call and occurrence
// are joined, as in AddRelation6; the form PrintTo writes would not be accepted.
INSTANTIATE_TEST_SUITE_P(Steps, InjectedFailureTest, ::testing::ValuesIn(InjectedFailures),
                         [](const ::testing::TestParamInfo<CInjectedFailure>& param)
                         { return std::string(param.param.Call) + std::to_string(param.param.Occurrence); });

TEST_F(InitializerTest, BelowErrorLevelTheSameFailureWritesNothing)
{
    // Overrides the 7 of SetUp. The error lines are level 2 and so fall away, while the result and
    // the number of types stay as in the first injected failure.
    m_Trace.SetLevel("KESH", "KESHService", 1);
    Control().Failures().FailCall("CreateObjectType", KY_R_ACCESS_DENIED, 13);
    EXPECT_EQ(KY_R_ACCESS_DENIED, m_Initializer->OnInitialize(m_Factory));
    EXPECT_TRUE(ServiceLines().empty()) << m_Trace.Dump();
    EXPECT_EQ(12u, CTypeRegistry::Instance().TypeCount());
}

TEST_F(InitializerTest, NullFactoryDefinesNothing)
{
    EXPECT_EQ(KY_R_INVALID_POINTER, m_Initializer->OnInitialize(nullptr));
    // The pointer is checked before any definition, so the registry stays empty and the
    // precondition line is the only one.
    EXPECT_EQ(0u, CTypeRegistry::Instance().TypeCount());
    EXPECT_EQ(
        std::vector<std::string>{
            "Precondition unsatisfied. Function: CObjectTypeFactoryInitializerImpl::OnInitialize, "
            "Condition: nullptr != factory. Will return KY_R_INVALID_POINTER"},
        ServiceLines());
}

// A factory that passes everything to the host's and misbehaves at one point:
// it answers success without a definition object for one type, without a
// relation definition object for one relation, or throws.
class CMisbehavingFactory final : public PI::IObjectTypeFactory
{
public:
    enum class EMode
    {
        NoTypeBuilder,
        NoRelationBuilder,
        Throw
    };

    // The host pointer is borrowed without AddRef and must outlive this object, which the
    // fixture's m_Factory does.
    CMisbehavingFactory(PI::IObjectTypeFactory* host, EMode mode, std::wstring name)
        : m_Host(host), m_Mode(mode), m_Name(std::move(name))
    {
    }

    // Not counted, since the tests keep the object on the stack: a Release must never delete it.
    // The fixed 1 says nothing about actual references.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    KYRESULT QueryInterface(const KYUUID&, void** ppv) override
    {
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }
    KYRESULT CreateObjectType(const KYCHAR* name, PI::ObjectKind kind, uint32_t typeId, uint32_t version,
                              const KYCHAR* baseTypeName, uint8_t abstractFlag,
                              PI::IObjectTypeBuilder** builder) override
    {
        // The host creates the type first, whatever the mode. So the type is registered even when
        // this call then throws or hands out no object.
        const KYRESULT rc =
            m_Host->CreateObjectType(name, kind, typeId, version, baseTypeName, abstractFlag, builder);
        // A refusal is passed on as it is. The comparison is by characters, not by pointer, and
        // lets every type but the named one through unchanged.
        if (rc < 0 || m_Name != name)
            return rc;
        // The host's builder is released before the pointer is cleared; otherwise it would stay
        // alive and the LiveBuilderCount check in TearDown would fail. In the throwing mode
        // *builder is already filled, so the caller has to release it although the call threw.
        if (m_Mode == EMode::NoTypeBuilder)
        {
            (*builder)->Release();
            *builder = nullptr;
        }
        else if (m_Mode == EMode::NoRelationBuilder)
            *builder = new CNoRelationBuilder(*builder);
        else
            throw std::runtime_error("host failure");
        return rc;
    }
    KYRESULT GetObjectType(const KYCHAR* name, PI::IObjectType** type) override
    {
        return m_Host->GetObjectType(name, type);
    }
    KYRESULT GetObjectTypes(PI::IObjectTypeArray** types) override { return m_Host->GetObjectTypes(types); }

private:
    // Takes over the host's builder; defines relations without handing out
    // their definition objects.
    class CNoRelationBuilder final : public PI::IObjectTypeBuilder
    {
    public:
        // No AddRef: the host's reference moves in here, and m_Count starts at 1 for the reference
        // the caller of CreateObjectType receives.
        explicit CNoRelationBuilder(PI::IObjectTypeBuilder* host) : m_HostBuilder(host) {}

        uint32_t AddRef() override { return ++m_Count; }
        uint32_t Release() override
        {
            // Kept in a local because m_Count is gone after the delete.
            const uint32_t count = --m_Count;
            if (count == 0)
            {
                m_HostBuilder->Release();
                delete this;
            }
            return count;
        }
        KYRESULT QueryInterface(const KYUUID&, void** ppv) override
        {
            *ppv = nullptr;
            return KY_R_NO_INTERFACE;
        }
        KYRESULT GetName(KYSTR* name) override { return m_HostBuilder->GetName(name); }
        KYRESULT AddProvidedAttribute(uint32_t id, const KYCHAR* name, PI::AttributeType type,
                                      const KYCHAR* provider) override
        {
            return m_HostBuilder->AddProvidedAttribute(id, name, type, provider);
        }
        KYRESULT AddAttribute(uint32_t id, const KYCHAR* name, PI::AttributeType type,
                              KYVARIANT value) override
        {
            return m_HostBuilder->AddAttribute(id, name, type, value);
        }
        KYRESULT AddBusinessLogic(const KYCHAR* name) override
        {
            return m_HostBuilder->AddBusinessLogic(name);
        }
        KYRESULT AddRelation(uint32_t id, const KYCHAR* name, uint32_t uuidId, const KYCHAR* uuidName,
                             const KYCHAR* inverseName, uint32_t toOne,
                             PI::IRelationBuilder** relation) override
        {
            const KYRESULT rc =
                m_HostBuilder->AddRelation(id, name, uuidId, uuidName, inverseName, toOne, relation);
            // The relation itself stays defined in the host. Its definition object is released
            // before the pointer is cleared, as nobody could release it afterwards, and the host's
            // code is kept, so the caller sees success with a null pointer.
            if (rc >= 0 && *relation != nullptr)
            {
                (*relation)->Release();
                *relation = nullptr;
            }
            return rc;
        }

    private:
        // Private, so the object can be destroyed only by its own Release, not by an outside
        // delete or by leaving a scope.
        ~CNoRelationBuilder() = default;
        PI::IObjectTypeBuilder* m_HostBuilder;
        uint32_t m_Count = 1;
    };

    PI::IObjectTypeFactory* m_Host;
    EMode m_Mode;
    std::wstring m_Name;
};

TEST_F(InitializerTest, SuccessWithoutADefinitionObjectIsAFailure)
{
    CMisbehavingFactory factory(m_Factory, CMisbehavingFactory::EMode::NoTypeBuilder, L"ReportTrigger");
    // The factory's own code was a success and cannot be passed on here, so the missing object
    // gets a failure code.
    EXPECT_EQ(KY_R_UNEXPECTED, m_Initializer->OnInitialize(&factory));
    EXPECT_EQ(
        (std::vector<std::string>{
            "CObjectTypeFactoryInitializerImpl::InitializeReportTrigger Error creating ObjectType "
            "ReportTrigger",
            "CObjectTypeFactoryInitializerImpl::OnInitialize Failed to initialize ObjectType ReportTrigger"}),
        ServiceLines());
    // ReportTrigger is known but got none of its members.
    EXPECT_EQ(13u, CTypeRegistry::Instance().TypeCount());
    // Both belong to BaseObject; a third would be ReportTrigger.DataType.
    EXPECT_EQ(2u, Control().Failures().CallCount("AddProvidedAttribute"));
}

TEST_F(InitializerTest, ARelationWithoutADefinitionObjectGetsNoTargetsAndTheTypeGoesOn)
{
    CMisbehavingFactory factory(m_Factory, CMisbehavingFactory::EMode::NoRelationBuilder, L"ReportTask");
    EXPECT_EQ(0, m_Initializer->OnInitialize(&factory));
    EXPECT_TRUE(ServiceLines().empty()) << m_Trace.Dump();
    // Unlike a missing type object, a missing relation object is tolerated: the remaining types
    // follow and no line is written.
    EXPECT_EQ(27u, CTypeRegistry::Instance().TypeCount());
    const auto* task = CTypeRegistry::Instance().FindType(L"ReportTask");
    ASSERT_NE(nullptr, task);
    const auto relations = CTypeRegistry::Instance().Relations(*task);
    ASSERT_EQ(5u, relations.size()); // Parent, then the four of ReportTask
    // Starts at 1 since Parent is not among the relations ReportTask's own definition adds, and so
    // did not pass through the wrapped builder.
    for (size_t i = 1; i < relations.size(); ++i)
        EXPECT_TRUE(CTypeRegistry::Instance().TargetNames(*relations[i]).empty());
    EXPECT_EQ(3u, CTypeRegistry::Instance().BusinessLogics(*task).size());
}

TEST_F(InitializerTest, AnExceptionOfTheFactoryEndsTheDefinitionWithAResult)
{
    CMisbehavingFactory factory(m_Factory, CMisbehavingFactory::EMode::Throw, L"ReportTask");
    EXPECT_EQ(KY_R_UNEXPECTED, m_Initializer->OnInitialize(&factory));
    // One line, not two: the exception skips the report of the type's definition step, and
    // OnInitialize alone names the type.
    EXPECT_EQ(std::vector<std::string>{"CObjectTypeFactoryInitializerImpl::OnInitialize Failed to initialize "
                                       "ObjectType ReportTask"},
              ServiceLines());
    // ReportTask, type 24, is included, as the host had created it before the throw.
    EXPECT_EQ(24u, CTypeRegistry::Instance().TypeCount());
}

// An interface id with its expected answer; What only labels a failing check.
struct CQuery
{
    const char* What;
    KYUUID Id;
    KYRESULT Result;
};

TEST_F(InitializerTest, AnswersOnlyItsInterfaceAndIKyUnknown)
{
    const CQuery queries[] = {
        {"IKyUnknown", IID_IKyUnknown, 0},
        {"IObjectTypeFactoryInitializer", PI::IID_IObjectTypeFactoryInitializer, 0},
        {"IObjectTypeFactory", PI::IID_IObjectTypeFactory, KY_R_NO_INTERFACE},
        {"IKyComponentLifecycle", IID_IKyComponentLifecycle, KY_R_NO_INTERFACE},
    };
    for (const CQuery& query : queries)
    {
        // Neither null nor a real object, so the null check shows that a refused query writes to
        // the pointer.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(query.Result, m_Initializer->QueryInterface(query.Id, &out)) << query.What;
        if (query.Result == 0)
        {
            // Both accepted ids yield the same pointer. The reference each query adds is given
            // back at once, which the count at the end depends on.
            EXPECT_EQ(static_cast<void*>(m_Initializer.Get()), out) << query.What;
            m_Initializer->Release();
        }
        else
        {
            EXPECT_EQ(nullptr, out) << query.What;
        }
    }
    EXPECT_EQ(KY_R_INVALID_POINTER, m_Initializer->QueryInterface(IID_IKyUnknown, nullptr));
    // Only the fixture's reference is left.
    EXPECT_EQ(2u, m_Initializer->AddRef());
    EXPECT_EQ(1u, m_Initializer->Release());
}
} // namespace
