// The reporting object model as the rest of the system sees it: the name
// constants, and the model that the initializer leaves in the host's registry,
// checked against facts stated independently of the definition table.
#include "objectmodel/objectmodel.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"

#include "framework/kycompptr.h"
#include "host/hostplugin.h"
#include "host/typefactory/typeregistry.h"
#include <pi/objecttype.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace HostRuntime::TypeFactory;

namespace
{
// One row of a name check: a constant from the object model headers beside the literal text it
// must hold. The literal is typed out here, so a wrong constant cannot confirm itself.
struct CNamedConstant
{
    // Held by reference, so the row looks at the model's own string object. A reference member
    // must be bound at initialization, which means a row that leaves it out does not compile.
    const CKyString& Constant;
    const wchar_t* Text;
};

// Spells out the full constant family of one type, while the next test samples the other families.
// Two constants for the type itself, eleven attributes with two each, and seven for the relations
// (three for Parent, two each for Children and ReportTasks) give 2 + 22 + 7 = 31.
TEST(NameConstants, ReportTriggerHasItsThirtyOneTexts)
{
    // The Parent attribute differs from the others in that its Provider is the name of the
    // relation's uuid attribute. ParentGlobalId therefore has to read the same here and in the
    // UuidName row of Relations::Parent further down.
    const CNamedConstant constants[] = {
        {ReportTrigger::Name, L"ReportTrigger"},
        {ReportTrigger::BaseName, L"NamedObject"},
        {ReportTrigger::Attributes::Ref::Name, L"Ref"},
        {ReportTrigger::Attributes::Ref::Provider, L"PIOstraAttributeProvider"},
        {ReportTrigger::Attributes::Author::Name, L"Author"},
        {ReportTrigger::Attributes::Author::Provider, L""},
        {ReportTrigger::Attributes::CreationTime::Name, L"CreationTime"},
        {ReportTrigger::Attributes::CreationTime::Provider, L""},
        {ReportTrigger::Attributes::LastModificationTime::Name, L"LastModificationTime"},
        {ReportTrigger::Attributes::LastModificationTime::Provider, L""},
        {ReportTrigger::Attributes::GlobalId::Name, L"GlobalId"},
        {ReportTrigger::Attributes::GlobalId::Provider, L"PIOstraAttributeProvider"},
        {ReportTrigger::Attributes::ObjectId::Name, L"ObjectId"},
        {ReportTrigger::Attributes::ObjectId::Provider, L""},
        {ReportTrigger::Attributes::Parent::Name, L"Parent"},
        {ReportTrigger::Attributes::Parent::Provider, L"ParentGlobalId"},
        {ReportTrigger::Attributes::Name::Name, L"Name"},
        {ReportTrigger::Attributes::Name::Provider, L""},
        {ReportTrigger::Attributes::DisplayName::Name, L"DisplayName"},
        {ReportTrigger::Attributes::DisplayName::Provider, L""},
        {ReportTrigger::Attributes::Description::Name, L"Description"},
        {ReportTrigger::Attributes::Description::Provider, L""},
        {ReportTrigger::Attributes::DataType::Name, L"DataType"},
        {ReportTrigger::Attributes::DataType::Provider, L"KESHReportTriggerBusinessLogic"},
        {ReportTrigger::Relations::Parent::Name, L"Parent"},
        {ReportTrigger::Relations::Parent::InverseName, L"Children"},
        {ReportTrigger::Relations::Parent::UuidName, L"ParentGlobalId"},
        {ReportTrigger::Relations::Children::Name, L"Children"},
        {ReportTrigger::Relations::Children::InverseName, L"Parent"},
        {ReportTrigger::Relations::ReportTasks::Name, L"ReportTasks"},
        {ReportTrigger::Relations::ReportTasks::InverseName, L"Triggers"},
    };
    // The array length is a constant expression, so adding or dropping a row stops the build until
    // this number and the test's name are brought into line.
    static_assert(std::size(constants) == 31);
    // The expected text is wrapped in a std::wstring so that characters are compared. With a plain
    // pointer on both sides EXPECT_EQ would compare addresses and fail even for equal texts.
    for (const CNamedConstant& constant : constants)
        EXPECT_EQ(std::wstring(constant.Text), constant.Constant.c_str());
}

// Samples constants from the other types and then pins a selection of numeric ids. Names are
// compared when the test runs, ids when it is compiled.
TEST(NameConstants, FamiliesAcrossTheModel)
{
    // Several rows cover a relation from both ends. ReportTask's Template has the inverse
    // ReportTasks, and ReportTemplate's ReportTasks has the inverse Template; renaming one end
    // alone breaks the pair. Likewise the Provider of the Template attribute and the UuidName of
    // the Template relation must both be TemplateGlobalId.
    const CNamedConstant constants[] = {
        {BaseObject::BaseName, L""},
        {HmiRuntime::BaseName, L"System"},
        {ReportTask::Attributes::Template::Provider, L"TemplateGlobalId"},
        {ReportTask::Relations::Template::InverseName, L"ReportTasks"},
        {ReportTask::Relations::Template::UuidName, L"TemplateGlobalId"},
        {ReportTask::Relations::ReportList::InverseName, L"ReportTask"},
        {ReportTemplate::Relations::ReportTasks::InverseName, L"Template"},
        {ReportEmailStorageLocation::Relations::ReportTasks::InverseName, L"StorageLocations"},
        {ReportList::Relations::ReportTask::InverseName, L"ReportList"},
        {ReportFile::Relations::Report::InverseName, L"Files"},
        {Report::Relations::Files::Name, L"Files"},
        {Report::Relations::ReportList::InverseName, L"Reports"},
        {HmiRuntime::Relations::Children::InverseName, L"Parent"},
        {ReportFileSystemStorageLocation::Attributes::Path::Name, L"Path"},
        {ReportStorageLocation::Attributes::DataType::Provider, L"KESHReportStorageLocationBusinessLogic"},
    };
    for (const CNamedConstant& constant : constants)
        EXPECT_EQ(std::wstring(constant.Text), constant.Constant.c_str());

    // These ids are checked by the compiler, so they must stay constant expressions, and a
    // renumbered attribute breaks the build of this program before a test can run.
    static_assert(ReportTask::Attributes::Enable::Id == 68);
    // The id 2 comes from NamedObject, where Name is defined. The constants of a derived type
    // repeat inherited attributes under the same number, next to own ones such as Enable with 68.
    static_assert(ReportTask::Attributes::Name::Id == 2);
    static_assert(ReportTask::Attributes::Template::Id == 64);
    // The attributes that the concrete trigger types add start at 96. The first and the last are
    // pinned here: Tag is 96 and ConditionTag, the fourth, is 99.
    static_assert(ReportTagTrigger::Attributes::Tag::Id == 96 &&
                  ReportTagTrigger::Attributes::ConditionTag::Id == 99);
    // Type reuses 96 although Tag has it too. That is allowed because the two trigger types are
    // siblings and neither inherits from the other. Ten attributes from 96 on end at 105.
    static_assert(ReportRecurrentTrigger::Attributes::Type::Id == 96 &&
                  ReportRecurrentTrigger::Attributes::OccurrenceCount::Id == 105);
    // OstraAttributes is a second set of id constants for the same attributes. Its numbers must
    // agree with those the registry tests expect: FileURI 64 and Downloadable 66 on ReportFile.
    static_assert(OstraAttributes::ReportFile::Downloadable == 66 &&
                  OstraAttributes::ReportFile::FileURI == 64);
    static_assert(OstraAttributes::ReportTemplate::Content == 64 &&
                  OstraAttributes::ReportTemplate::Name == 2);
    static_assert(OstraAttributes::ReportTask::Name == 2);
    static_assert(ReportRecurrentTrigger::TypeId == 0x1B0003 && ReportList::TypeId == 0x1B0014);
}

// The model as the initializer leaves it in the host's registry.
class ReportingModelTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, because the tests read one registry that the process shares.
    // They only query it, so they can run in any order; a test that changed the registry would
    // disturb the ones after it.
    static void SetUpTestSuite()
    {
        // The reset has to precede the initializer run, since the tests below compare the complete
        // list of types, including its length and order.
        HostRuntimeResetPlugins();
        void* out = nullptr;
        // The component is requested as IID_IKyUnknown, and the cast of the untyped pointer two
        // statements below relies on exactly that. Asking for another interface here would require
        // a different cast there.
        ASSERT_EQ(0, CObjectTypeFactoryInitializerImpl::CreateComponent(
                         CLSID_ObjectTypeFactoryInitializerImpl, IID_IKyUnknown, nullptr, &out));
        CKyCompPtr<IKyUnknown> initializer;
        initializer.Attach(static_cast<IKyUnknown*>(out));
        ASSERT_EQ(0, RunTypeInitializer(initializer));
    }
    static void TearDownTestSuite() { HostRuntimeResetPlugins(); }

    static CTypeRegistry& Registry() { return CTypeRegistry::Instance(); }
    // Looks a type up by name for tests that cannot go on without it. It throws because the ASSERT
    // macros only work in functions returning void; GoogleTest reports the exception as a failure
    // of the running test. The result refers to the registry's own object, so callers may compare
    // addresses.
    static const CObjectTypeDef& Type(const wchar_t* name)
    {
        const CObjectTypeDef* type = Registry().FindType(name);
        if (type == nullptr)
            throw std::runtime_error("no type " + HostSupport::ToUtf8(name));
        return *type;
    }
};

// The attribute type codes by attribute name; where one name has different
// codes on different types, the types are named.
PI::AttributeType ExpectedTypeCode(const std::wstring& type, const std::wstring& attribute)
{
    using T = PI::AttributeType;
    // Built on the first call and kept, since the lookup runs once for each stored or provided
    // attribute in the model. A name may appear here only if it has the same code on every type
    // that defines it.
    static const std::map<std::wstring, T> byName = {{L"CreationTime", T::DateTime},
                                                     {L"LastModificationTime", T::DateTime},
                                                     {L"Start", T::DateTime},
                                                     {L"End", T::DateTime},
                                                     {L"GenerationStartTime", T::DateTime},
                                                     {L"GenerationEndTime", T::DateTime},
                                                     {L"Author", T::String},
                                                     {L"Name", T::String},
                                                     {L"Path", T::String},
                                                     {L"Url", T::String},
                                                     {L"CertificateName", T::String},
                                                     {L"ServerAddress", T::String},
                                                     {L"SenderCertificateName", T::String},
                                                     {L"SenderAddress", T::String},
                                                     {L"SenderName", T::String},
                                                     {L"RecipientAddress", T::String},
                                                     {L"RecipientName", T::String},
                                                     {L"Subject", T::String},
                                                     {L"Body", T::String},
                                                     {L"ReportFileNameTemplate", T::String},
                                                     {L"TaskName", T::String},
                                                     {L"FileURI", T::String},
                                                     {L"Offset", T::TimeSpan},
                                                     {L"SystemId", T::UInt32},
                                                     {L"ObjectId", T::UInt32},
                                                     {L"ElementId", T::UInt32},
                                                     {L"SubElementId", T::UInt32},
                                                     {L"InstanceId", T::UInt32},
                                                     {L"DataType", T::UInt32},
                                                     {L"Type", T::UInt32},
                                                     {L"Periodicity", T::UInt32},
                                                     {L"WeekDays", T::UInt32},
                                                     {L"DayNumber", T::UInt32},
                                                     {L"WeekOfMonth", T::UInt32},
                                                     {L"Month", T::UInt32},
                                                     {L"RangeEndMode", T::UInt32},
                                                     {L"OccurrenceCount", T::UInt32},
                                                     {L"ConditionLanguage", T::UInt32},
                                                     {L"OffsetType", T::UInt32},
                                                     {L"ServerPort", T::UInt32},
                                                     {L"FileType", T::UInt32},
                                                     {L"FileSize", T::FileSize},
                                                     {L"GlobalId", T::Uuid},
                                                     {L"ContextDefinition", T::Uuid},
                                                     {L"Content", T::Content},
                                                     {L"CertificateContent", T::Content},
                                                     {L"SenderCertificateContent", T::Content},
                                                     {L"DisplayName", T::MultiLanguageString},
                                                     {L"Description", T::MultiLanguageString},
                                                     {L"Enable", T::Bool},
                                                     {L"Downloadable", T::Bool},
                                                     {L"Ref", T::Ref},
                                                     {L"Tag", T::Ref},
                                                     {L"ConditionTag", T::Ref},
                                                     {L"VopNode", T::Ref},
                                                     {L"ConditionValue", T::Any},
                                                     {L"ConditionSystems", T::UInt32Set}};
    // Condition is the one name whose code depends on the type, so it is decided before the map is
    // consulted: String on ReportAlarmTrigger, UInt32 on ReportTagTrigger and
    // ReportContextTrigger.
    if (attribute == L"Condition")
        return type == L"ReportAlarmTrigger" ? T::String : T::UInt32;
    const auto found = byName.find(attribute);
    // An attribute without an entry ends the test with its name in the message. Whoever adds an
    // attribute to the model therefore has to state its expected code here.
    if (found == byName.end())
        throw std::runtime_error("no expected code for " + HostSupport::ToUtf8(attribute.c_str()));
    return found->second;
}

// Every type as the model states it, in the order of definition.
TEST_F(ReportingModelTest, EveryTypeWithItsBaseKindIdAndBusinessLogics)
{
    // One expected type. Logics holds only what the type itself registers: ReportTagTrigger
    // expects an empty list although its base ReportTrigger has two entries, so BusinessLogics
    // must not mix in inherited ones.
    struct CType
    {
        const wchar_t* Name;
        const wchar_t* Base; // null for the root
        PI::ObjectKind Kind;
        // Zero for the ten general base types and for HmiRuntime, so zero does not identify a type
        // by itself. The remaining types have distinct ids from 0x1B0001 on, with gaps, and not in
        // strictly rising order: ReportList with 0x1B0014 is defined before Report with 0x1B0012.
        uint32_t TypeId;
        std::vector<std::wstring> Logics;
    };
    using K = PI::ObjectKind;
    const std::wstring id = L"PIOstraIdBusinessLogic";
    const std::wstring name = L"PINameBusinessLogic";
    const CType expected[] = {
        {L"BaseObject", nullptr, K::BaseObject, 0, {}},
        {L"System", L"BaseObject", K::System, 0, {}},
        {L"Object", L"BaseObject", K::Object, 0, {}},
        {L"NamedObject", L"Object", K::Object, 0, {}},
        {L"Element", L"BaseObject", K::Element, 0, {}},
        {L"NamedElement", L"Element", K::Element, 0, {}},
        {L"SubElement", L"BaseObject", K::SubElement, 0, {}},
        {L"NamedSubElement", L"SubElement", K::SubElement, 0, {}},
        {L"Instance", L"BaseObject", K::Instance, 0, {}},
        {L"NamedInstance", L"Instance", K::Instance, 0, {}},
        {L"HmiRuntime", L"System", K::System, 0, {id}},
        {L"ReportTemplate", L"NamedObject", K::Object, 0x1B0001, {id, name}},
        {L"ReportTrigger", L"NamedObject", K::Object, 0x1B0002, {id, name}},
        {L"ReportRecurrentTrigger", L"ReportTrigger", K::Object, 0x1B0003, {}},
        {L"ReportTagTrigger", L"ReportTrigger", K::Object, 0x1B0004, {}},
        {L"ReportContextTrigger", L"ReportTrigger", K::Object, 0x1B0005, {}},
        {L"ReportAlarmTrigger", L"ReportTrigger", K::Object, 0x1B0006, {}},
        {L"ReportShiftTrigger", L"ReportTrigger", K::Object, 0x1B0007, {}},
        {L"ReportJobOrderTrigger", L"ReportTrigger", K::Object, 0x1B0008, {}},
        {L"ReportStorageLocation", L"NamedObject", K::Object, 0x1B0009, {id, name}},
        {L"ReportFileSystemStorageLocation", L"ReportStorageLocation", K::Object, 0x1B000A, {}},
        {L"ReportWebDavStorageLocation", L"ReportStorageLocation", K::Object, 0x1B000B, {}},
        {L"ReportEmailStorageLocation", L"ReportStorageLocation", K::Object, 0x1B000C, {}},
        {L"ReportTask", L"NamedObject", K::Object, 0x1B0010, {id, name, L"KESHReportTaskBusinessLogic"}},
        {L"ReportList", L"Object", K::Object, 0x1B0014, {id}},
        {L"Report", L"Element", K::Element, 0x1B0012, {id, L"KESHReportBusinessLogic"}},
        {L"ReportFile", L"SubElement", K::SubElement, 0x1B0013, {id, L"KESHReportFileBusinessLogic"}},
    };
    const std::vector<const CObjectTypeDef*> types = Registry().Types();
    // Must be an ASSERT, because the loop indexes the expected table by the registry's size and
    // would read past its end if the registry held more types. Rows are matched by position, so a
    // new type needs its row at the place where it is defined.
    ASSERT_EQ(std::size(expected), types.size());
    for (size_t i = 0; i < types.size(); ++i)
    {
        const CType& want = expected[i];
        const CObjectTypeDef& type = *types[i];
        SCOPED_TRACE(HostSupport::ToUtf8(want.Name));
        EXPECT_EQ(want.Name, type.Name());
        // The root is treated apart because the other branch reads the name of the base. There the
        // ASSERT ends the test before a null base could be dereferenced.
        if (want.Base == nullptr)
        {
            EXPECT_EQ(nullptr, type.Base());
        }
        else
        {
            ASSERT_NE(nullptr, type.Base());
            EXPECT_EQ(want.Base, type.Base()->Name());
        }
        EXPECT_EQ(want.Kind, type.Kind());
        EXPECT_EQ(want.TypeId, type.TypeId());
        EXPECT_EQ(1u, type.Version());
        // The vectors are compared element by element, so the order of registration counts as
        // well: the id logic comes first, then the name logic, then the type's own one, as on
        // ReportTask.
        EXPECT_EQ(want.Logics, Registry().BusinessLogics(type));
    }
}

// The own stored and provided attributes of each type in the order of
// definition, as "id name" with the provider in brackets; a stored attribute
// has an empty default.
TEST_F(ReportingModelTest, OwnAttributesWithTheirIdsAndProviders)
{
    const std::pair<const wchar_t*, std::vector<std::wstring>> expected[] = {
        {L"BaseObject",
         {L"13 Ref [PIOstraAttributeProvider]", L"16 Author", L"17 CreationTime", L"18 LastModificationTime",
          L"19 GlobalId [PIOstraAttributeProvider]"}},
        {L"System", {L"1 SystemId"}},
        {L"Object", {L"1 ObjectId"}},
        {L"NamedObject", {L"2 Name", L"3 DisplayName", L"20 Description"}},
        {L"Element", {L"1 ElementId"}},
        {L"NamedElement", {L"2 Name", L"3 DisplayName", L"20 Description"}},
        {L"SubElement", {L"1 SubElementId"}},
        {L"NamedSubElement", {L"2 Name", L"3 DisplayName", L"20 Description"}},
        {L"Instance", {L"1 InstanceId"}},
        {L"NamedInstance", {L"2 Name", L"3 DisplayName", L"20 Description"}},
        {L"HmiRuntime", {}},
        {L"ReportTemplate", {L"64 Content"}},
        {L"ReportTrigger", {L"4 DataType [KESHReportTriggerBusinessLogic]"}},
        {L"ReportRecurrentTrigger",
         {L"96 Type", L"97 Start", L"98 End", L"99 Periodicity", L"100 WeekDays", L"101 DayNumber",
          L"102 WeekOfMonth", L"103 Month", L"104 RangeEndMode", L"105 OccurrenceCount"}},
        {L"ReportTagTrigger", {L"96 Tag", L"97 Condition", L"98 ConditionValue", L"99 ConditionTag"}},
        {L"ReportContextTrigger",
         {L"96 ContextDefinition", L"97 Condition", L"98 ConditionValue", L"99 ConditionTag"}},
        {L"ReportAlarmTrigger", {L"96 Condition", L"97 ConditionLanguage", L"98 ConditionSystems"}},
        {L"ReportShiftTrigger", {L"96 VopNode", L"97 Offset", L"98 OffsetType"}},
        {L"ReportJobOrderTrigger", {L"96 VopNode"}},
        {L"ReportStorageLocation", {L"4 DataType [KESHReportStorageLocationBusinessLogic]"}},
        {L"ReportFileSystemStorageLocation", {L"96 Path"}},
        {L"ReportWebDavStorageLocation", {L"96 Url", L"97 CertificateName", L"98 CertificateContent"}},
        {L"ReportEmailStorageLocation",
         {L"96 ServerAddress", L"97 ServerPort", L"98 SenderCertificateName", L"99 SenderCertificateContent",
          L"100 SenderAddress", L"101 SenderName", L"102 RecipientAddress", L"103 RecipientName",
          L"104 Subject", L"105 Body"}},
        {L"ReportTask", {L"67 ReportFileNameTemplate", L"68 Enable", L"69 FileType"}},
        {L"ReportList", {}},
        {L"Report", {L"64 GenerationStartTime", L"65 GenerationEndTime", L"66 TaskName"}},
        {L"ReportFile", {L"64 FileURI", L"65 FileSize", L"66 Downloadable", L"67 FileType"}},
    };
    // Rebuilds the text form of each type's attributes from the registry and compares whole lists,
    // so a missing, additional or reordered attribute shows up as readable text in the failure.
    for (const auto& [typeName, attributes] : expected)
    {
        SCOPED_TRACE(HostSupport::ToUtf8(typeName));
        const CObjectTypeDef& type = Type(typeName);
        std::vector<std::wstring> own;
        for (const CAttributeDef* attribute : Registry().Attributes(type))
        {
            // Attributes also yields inherited entries and both attributes that belong to a
            // relation. Dropping them explains gaps in the expected ids: on ReportTask, 64 to 66,
            // 70 to 73 and 80 belong to relations, which leaves 67, 68 and 69.
            if (attribute->Owner != &type || attribute->Kind == PI::AttributeKind::Relation ||
                attribute->Kind == PI::AttributeKind::RelationUuid)
                continue;
            std::wstring text = std::to_wstring(attribute->Id) + L" " + attribute->Name;
            // With relation entries already skipped, the kind decides between the two forms:
            // Content on ReportTemplate becomes "64 Content", while DataType on ReportTrigger gets
            // its provider appended in brackets.
            if (attribute->Kind == PI::AttributeKind::Provided)
                text += L" [" + attribute->Provider + L"]";
            else
                EXPECT_EQ(KY_VT_EMPTY, attribute->Default.Type()) << HostSupport::ToUtf8(text.c_str());
            own.push_back(text);
        }
        EXPECT_EQ(attributes, own);
    }
}

// The owning relations as the model states them, each with its targets in
// order; no other type defines one.
TEST_F(ReportingModelTest, OwnedRelationsWithTheirUuidAttributesAndTargets)
{
    // One expected relation, described from the side that defines it. A relation takes two
    // attribute ids on its owner: ReportTask reaches its template through 64, Template, and holds
    // the matching uuid attribute under 70, TemplateGlobalId.
    struct CRelation
    {
        const wchar_t* Owner;
        uint32_t Id;
        const wchar_t* Name;
        uint32_t UuidId;
        const wchar_t* UuidName;
        // The name under which the target type sees the relation. Several relations may share one:
        // the Parent relations of Object, Element, SubElement and Instance all appear as Children
        // on the other end.
        const wchar_t* Inverse;
        bool ToOne;
        std::vector<std::wstring> Targets;
    };
    // Shared by Element and SubElement only. An Object admits just a System as parent, and an
    // Instance admits a SubElement but no other Instance, so those two rows spell out their own
    // lists.
    const std::vector<std::wstring> anyParent = {L"System", L"Object", L"Element", L"Instance"};
    const CRelation expected[] = {
        {L"Object", 6, L"Parent", 21, L"ParentGlobalId", L"Children", true, {L"System"}},
        {L"Element", 6, L"Parent", 21, L"ParentGlobalId", L"Children", true, anyParent},
        {L"SubElement", 6, L"Parent", 21, L"ParentGlobalId", L"Children", true, anyParent},
        {L"Instance",
         6,
         L"Parent",
         21,
         L"ParentGlobalId",
         L"Children",
         true,
         {L"System", L"Object", L"Element", L"SubElement"}},
        {L"ReportTask", 64, L"Template", 70, L"TemplateGlobalId", L"ReportTasks", true, {L"ReportTemplate"}},
        {L"ReportTask",
         65,
         L"StorageLocations",
         71,
         L"StorageLocationGlobalIds",
         L"ReportTasks",
         false,
         {L"ReportStorageLocation"}},
        {L"ReportTask", 66, L"Triggers", 72, L"TriggerGlobalIds", L"ReportTasks", false, {L"ReportTrigger"}},
        {L"ReportTask", 73, L"ReportList", 80, L"ReportListGlobalId", L"ReportTask", true, {L"ReportList"}},
        {L"ReportList", 65, L"Reports", 66, L"ReportGlobalIds", L"ReportList", false, {L"Report"}},
        {L"Report", 67, L"Files", 68, L"FileGlobalIds", L"Report", false, {L"ReportFile"}},
    };
    std::vector<const CRelationDef*> defined;
    // Relations includes inherited ones, so without the owner check Object.Parent would be
    // collected again for each type derived from Object. What remains is ordered by type
    // definition and then by relation within the type, which is the order of the expected rows.
    for (const CObjectTypeDef* type : Registry().Types())
        for (const CRelationDef* relation : Registry().Relations(*type))
            if (relation->Owner == type)
                defined.push_back(relation);
    // Stops the test on a different count, since the loop reads both lists with the same index.
    ASSERT_EQ(std::size(expected), defined.size());
    for (size_t i = 0; i < defined.size(); ++i)
    {
        const CRelation& want = expected[i];
        const CRelationDef& relation = *defined[i];
        SCOPED_TRACE(HostSupport::ToUtf8(want.Owner) + "." + HostSupport::ToUtf8(want.Name));
        EXPECT_EQ(want.Owner, relation.Owner->Name());
        EXPECT_EQ(want.Id, relation.Id);
        EXPECT_EQ(want.Name, relation.Name);
        EXPECT_EQ(want.UuidId, relation.UuidId);
        EXPECT_EQ(want.UuidName, relation.UuidName);
        EXPECT_EQ(want.Inverse, relation.InverseName);
        EXPECT_EQ(want.ToOne, relation.ToOne);
        EXPECT_EQ(want.Targets, Registry().TargetNames(relation));
    }
}

// Walks the registry and not a list of its own, so a newly added attribute is checked without any
// change here, provided that ExpectedTypeCode knows its name.
TEST_F(ReportingModelTest, EveryAttributeHasTheTypeCodeOfItsValues)
{
    size_t checked = 0;
    for (const CObjectTypeDef* type : Registry().Types())
        for (const CAttributeDef* attribute : Registry().Attributes(*type))
        {
            if (attribute->Owner != type || attribute->Kind == PI::AttributeKind::Relation ||
                attribute->Kind == PI::AttributeKind::RelationUuid)
                continue;
            EXPECT_EQ(ExpectedTypeCode(type->Name(), attribute->Name), attribute->Type)
                << HostSupport::ToUtf8(type->Name().c_str()) << "."
                << HostSupport::ToUtf8(attribute->Name.c_str());
            ++checked;
        }
    // Guards against a loop that passes because it saw too little. The number is the total of the
    // entries in the own attributes test, for example 5 on BaseObject, 10 on
    // ReportRecurrentTrigger and 4 on ReportFile; it has to change together with that table.
    EXPECT_EQ(74u, checked);
}

TEST_F(ReportingModelTest, IdsAreUniqueAlongEveryChainAndEveryTargetIsDefined)
{
    // The sets start empty for each type, because uniqueness is required within one inheritance
    // chain only. Siblings may share a number, as the trigger types do with 96, but no type may
    // reuse one that it inherits.
    for (const CObjectTypeDef* type : Registry().Types())
    {
        std::set<uint32_t> ids;
        std::set<std::wstring> names;
        for (const CAttributeDef* attribute : Registry().Attributes(*type))
        {
            // insert reports false in second when the id is already present. Relation and uuid
            // attributes are not filtered out here, so they compete for the same numbers as stored
            // ones.
            EXPECT_TRUE(ids.insert(attribute->Id).second)
                << HostSupport::ToUtf8(type->Name().c_str()) << " id " << attribute->Id;
            EXPECT_TRUE(names.insert(attribute->Name).second) << HostSupport::ToUtf8(attribute->Name.c_str());
        }
        // Compares the targets as written with the targets as types: each name must have its
        // resolved type, so both lists have to be equally long.
        for (const CRelationDef* relation : Registry().Relations(*type))
            EXPECT_EQ(Registry().TargetNames(*relation).size(), Registry().Targets(*relation).size())
                << HostSupport::ToUtf8(relation->Name.c_str());
    }
}

TEST_F(ReportingModelTest, AbstractFlagsAndTypeIds)
{
    const std::set<std::wstring> abstractTypes = {
        L"BaseObject", L"System",        L"Object",        L"NamedObject",
        L"Element",    L"NamedElement",  L"SubElement",    L"NamedSubElement",
        L"Instance",   L"NamedInstance", L"ReportTrigger", L"ReportStorageLocation"};
    // The equality works in both directions: a listed type must be abstract, and a type outside
    // the list must not be.
    for (const CObjectTypeDef* type : Registry().Types())
        EXPECT_EQ(abstractTypes.count(type->Name()) == 1, type->IsAbstract())
            << HostSupport::ToUtf8(type->Name().c_str());
    // Compares addresses, so the lookup by id has to return the very object that the lookup by
    // name finds, not an equal copy.
    EXPECT_EQ(&Type(L"ReportRecurrentTrigger"), Registry().FindTypeById(0x1B0003));
    EXPECT_EQ(&Type(L"ReportFile"), Registry().FindTypeById(0x1B0013));
    // Eleven types carry the id 0, and HmiRuntime is the only one of them that is not abstract.
    // The lookup must pick it and not BaseObject, which is defined first.
    EXPECT_EQ(&Type(L"HmiRuntime"), Registry().FindTypeById(0));
    // This id lies in the gap between ReportEmailStorageLocation with 0x1B000C and ReportTask with
    // 0x1B0010, so an unknown id has to give null and not a neighbouring type.
    EXPECT_EQ(nullptr, Registry().FindTypeById(0x1B000D));
}

TEST_F(ReportingModelTest, TheSameIdMeansDifferentMembersOnDifferentChains)
{
    struct CCase
    {
        const wchar_t* Type;
        uint32_t Id;
        const wchar_t* Attribute;
        PI::AttributeKind Kind;
    };
    // An id has a meaning only together with its type: 64 stands for four different members here,
    // and 1 for two. Some rows reach inherited members, such as DataType on ReportTagTrigger,
    // which ReportTrigger defines, and ParentGlobalId on NamedInstance, which Instance defines.
    const CCase cases[] = {
        // On ReportTemplate, 64 is its Content, not the far end of ReportTask.Template.
        {L"ReportTemplate", 64, L"Content", PI::AttributeKind::Stored},
        {L"ReportTask", 64, L"Template", PI::AttributeKind::Relation},
        {L"ReportTask", 70, L"TemplateGlobalId", PI::AttributeKind::RelationUuid},
        {L"ReportTask", 80, L"ReportListGlobalId", PI::AttributeKind::RelationUuid},
        {L"Report", 64, L"GenerationStartTime", PI::AttributeKind::Stored},
        {L"ReportFile", 64, L"FileURI", PI::AttributeKind::Stored},
        {L"ReportList", 66, L"ReportGlobalIds", PI::AttributeKind::RelationUuid},
        {L"ReportTagTrigger", 4, L"DataType", PI::AttributeKind::Provided},
        {L"HmiRuntime", 1, L"SystemId", PI::AttributeKind::Stored},
        {L"ReportFile", 1, L"SubElementId", PI::AttributeKind::Stored},
        {L"NamedInstance", 21, L"ParentGlobalId", PI::AttributeKind::RelationUuid},
    };
    // This test goes through the factory and type interfaces that clients use, and turns to the
    // registry only to identify what came back.
    CKyCompPtr<PI::IObjectTypeFactory> factory = CreateFactory();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(HostSupport::ToUtf8(c.Type));
        CKyCompPtr<PI::IObjectType> type;
        ASSERT_EQ(0, factory->GetObjectType(c.Type, type.PutOut()));
        CKyCompPtr<PI::IAttributeInfo> byId;
        CKyCompPtr<PI::IAttributeInfo> byName;
        ASSERT_EQ(0, type->GetAttribute(c.Id, byId.PutOut()));
        ASSERT_EQ(0, type->GetAttribute(c.Attribute, byName.PutOut()));
        // Leads from the interface back to the definition behind it. Looking up by id and by name
        // must end at the same definition object, which the pointer comparison below checks.
        const CAttributeDef* attribute = CTypeRegistry::FromInterface(byId);
        ASSERT_NE(nullptr, attribute);
        EXPECT_EQ(attribute, CTypeRegistry::FromInterface(byName));
        EXPECT_EQ(c.Attribute, attribute->Name);
        EXPECT_EQ(c.Kind, attribute->Kind);
    }
    // HmiRuntime defines no Parent of its own and inherits none.
    CKyCompPtr<PI::IObjectType> runtime;
    ASSERT_EQ(0, factory->GetObjectType(L"HmiRuntime", runtime.PutOut()));
    CKyCompPtr<PI::IAttributeInfo> parent;
    // Id 6 is Parent on Object, Element, SubElement and Instance. HmiRuntime descends from System,
    // so the number is unknown on its chain and must be answered with an error code.
    EXPECT_EQ(KY_R_NOT_EXISTING, runtime->GetAttribute(6u, parent.PutOut()));
}

TEST_F(ReportingModelTest, RelationsVisibleOnEachType)
{
    struct CCase
    {
        const wchar_t* Type;
        std::vector<std::wstring> Sides; // "(i)" marks an inverse side
    };
    // Sides of a base type come before those a derived type adds, and at each level the type's own
    // relations precede the inverse ones. Inverse sides of the same name are merged: four Parent
    // relations target System, yet HmiRuntime shows a single Children. BaseObject shows none,
    // because no relation names it as a target.
    const CCase cases[] = {
        {L"BaseObject", {}},
        {L"HmiRuntime", {L"Children(i)"}},
        {L"NamedElement", {L"Parent", L"Children(i)"}},
        {L"ReportTemplate", {L"Parent", L"Children(i)", L"ReportTasks(i)"}},
        {L"ReportShiftTrigger", {L"Parent", L"Children(i)", L"ReportTasks(i)"}},
        {L"ReportWebDavStorageLocation", {L"Parent", L"Children(i)", L"ReportTasks(i)"}},
        {L"ReportTask",
         {L"Parent", L"Children(i)", L"Template", L"StorageLocations", L"Triggers", L"ReportList"}},
        {L"ReportList", {L"Parent", L"Children(i)", L"Reports", L"ReportTask(i)"}},
        {L"Report", {L"Parent", L"Children(i)", L"Files", L"ReportList(i)"}},
        {L"ReportFile", {L"Parent", L"Children(i)", L"Report(i)"}},
    };
    for (const CCase& c : cases)
    {
        std::vector<std::wstring> sides;
        for (const CRelationSide& side : Registry().RelationSides(Type(c.Type)))
            sides.push_back(side.Name + (side.Inverse ? L"(i)" : L""));
        EXPECT_EQ(c.Sides, sides) << HostSupport::ToUtf8(c.Type);
    }

    // The scheduler's road: from a trigger of any kind to its tasks.
    const auto tasks = Registry().FindRelationSide(Type(L"ReportTagTrigger"), L"ReportTasks");
    ASSERT_TRUE(tasks);
    // A side can collect several relations, as Children does, so the count matters. Only
    // ReportTask.Triggers targets ReportTrigger, which leaves one here, and the ASSERT also
    // protects the index access that follows.
    ASSERT_EQ(1u, tasks->Relations.size());
    EXPECT_EQ(L"Triggers", tasks->Relations[0]->Name);
    EXPECT_EQ(&Type(L"ReportTask"), tasks->Relations[0]->Owner);
    // 65 is StorageLocations on ReportTask. Its only target is the abstract ReportStorageLocation,
    // so admitting the e-mail type shows that derived types count, while ReportTemplate lies
    // outside that branch.
    const CRelationDef* locations = Registry().FindRelation(Type(L"ReportTask"), 65);
    ASSERT_NE(nullptr, locations);
    EXPECT_TRUE(Registry().Admits(*locations, Type(L"ReportEmailStorageLocation")));
    EXPECT_FALSE(Registry().Admits(*locations, Type(L"ReportTemplate")));
    // The Parent of a report file admits a report, which is an Element.
    EXPECT_TRUE(Registry().Admits(*Registry().FindRelation(Type(L"ReportFile"), 6), Type(L"Report")));
    // ReportTask inherits its Parent from Object, whose only target is System. The same report
    // that may be the parent of a file is therefore refused as the parent of a task.
    EXPECT_FALSE(Registry().Admits(*Registry().FindRelation(Type(L"ReportTask"), 6), Type(L"Report")));
}

TEST_F(ReportingModelTest, DerivedTypesAndDiscriminators)
{
    std::vector<std::wstring> triggers;
    // The type itself comes first, followed by its descendants in the order of definition; the
    // comparison below depends on that order.
    for (const CObjectTypeDef* type : Registry().SelfAndDerived(Type(L"ReportTrigger")))
        triggers.push_back(type->Name());
    EXPECT_EQ((std::vector<std::wstring>{L"ReportTrigger", L"ReportRecurrentTrigger", L"ReportTagTrigger",
                                         L"ReportContextTrigger", L"ReportAlarmTrigger",
                                         L"ReportShiftTrigger", L"ReportJobOrderTrigger"}),
              triggers);

    // The DataType values that the service's checks expect of each kind.
    const std::pair<const wchar_t*, uint32_t> discriminators[] = {
        {L"ReportRecurrentTrigger", 1},      {L"ReportTagTrigger", 2},
        {L"ReportContextTrigger", 3},        {L"ReportShiftTrigger", 5},
        {L"ReportJobOrderTrigger", 6},       {L"ReportFileSystemStorageLocation", 1},
        {L"ReportWebDavStorageLocation", 2}, {L"ReportEmailStorageLocation", 3}};
    // The values are distinct only within one family: 1 means ReportRecurrentTrigger among the
    // triggers and ReportFileSystemStorageLocation among the storage locations. A reader of
    // DataType must already know which family it has.
    for (const auto& [name, expected] : discriminators)
    {
        const CObjectTypeDef& type = Type(name);
        // Id 4 is defined on ReportTrigger and on ReportStorageLocation, so for each listed type
        // the search has to climb to the base to find it.
        const CAttributeDef* dataType = Registry().FindAttribute(type, 4u);
        ASSERT_NE(nullptr, dataType) << HostSupport::ToUtf8(name);
        CKyVariant value;
        // DataType is a provided attribute, and its value depends on the concrete type passed in,
        // not on the base that defines the attribute. Empty object facts are enough, since the
        // type alone determines the result.
        ASSERT_TRUE(Registry().AutomaticValue(type, *dataType, CObjectFacts{}, value))
            << HostSupport::ToUtf8(name);
        // Checks the variant's own type before the number is read, so a value that merely converts
        // to the expected number does not pass. UInt32 is also the code that ExpectedTypeCode
        // states for DataType.
        EXPECT_EQ(KY_VT_UINT32, value.Type());
        EXPECT_EQ(expected, value.ToUInt32()) << HostSupport::ToUtf8(name);
    }
}
} // namespace
