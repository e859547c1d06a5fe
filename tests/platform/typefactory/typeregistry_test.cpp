// The host's type registry, filled through its factory by a small model of
// the tests' own (the module's model is checked in tests/objectmodel).
#include "host/hostplugin.h"
#include "host/typefactory/typeregistry.h"

#include "framework/kycompptr.h"
#include "framework/kyvariant.h"
#include <kycore/kycore.h>
#include <pi/objecttype.h>
#include <veld/veldfoundation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace HostRuntime::TypeFactory;

namespace
{
// Takes over the string: the text is copied first and the original destroyed after that, so the
// caller must not use it again. Null gives an empty text.
std::wstring TakeText(KYSTR text)
{
    std::wstring result = text != nullptr ? text : L"";
    KyDestroyString(text);
    return result;
}

// The registry is shared by the whole process, so each test starts and ends with a reset. A test
// has to let go of its builders before TearDown, which counts those still alive; locals of the
// test body are gone by then.
class TypeRegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        HostRuntimeResetPlugins();
        m_Factory = CreateFactory();
    }
    void TearDown() override
    {
        // Released before the count and the reset, so that the fixture itself holds on to nothing
        // of the registry.
        m_Factory.Release();
        EXPECT_EQ(0u, LiveBuilderCount());
        HostRuntimeResetPlugins();
    }

    // Uses EXPECT because an ASSERT needs a function that returns nothing. The caller owns the
    // builder, and the type counts as being built for as long as it is held.
    CKyCompPtr<PI::IObjectTypeBuilder> Define(const wchar_t* name, PI::ObjectKind kind, uint32_t typeId,
                                              const wchar_t* base, bool isAbstract)
    {
        CKyCompPtr<PI::IObjectTypeBuilder> builder;
        EXPECT_EQ(
            0, m_Factory->CreateObjectType(name, kind, typeId, 1, base, isAbstract ? 1 : 0, builder.PutOut()))
            << "type " << HostSupport::ToUtf8(name);
        return builder;
    }
    // Adds an attribute without a default: the empty variant stands for none.
    static void Stored(PI::IObjectTypeBuilder* builder, uint32_t id, const wchar_t* name,
                       PI::AttributeType type)
    {
        KYVARIANT empty;
        KyVariantInit(&empty);
        EXPECT_EQ(0, builder->AddAttribute(id, name, type, empty));
    }
    static void Relation(PI::IObjectTypeBuilder* builder, uint32_t id, const wchar_t* name, uint32_t uuidId,
                         const wchar_t* uuidName, const wchar_t* inverse, bool toOne,
                         std::initializer_list<const wchar_t*> targets)
    {
        // The ASSERT below leaves the function when the relation is refused, so the loop does not
        // run on a null builder.
        CKyCompPtr<PI::IRelationBuilder> relation;
        ASSERT_EQ(
            0, builder->AddRelation(id, name, uuidId, uuidName, inverse, toOne ? 1 : 0, relation.PutOut()));
        // Targets go in by name and need not be defined yet; DefineModel depends on this for
        // Frame.
        for (const wchar_t* target : targets)
            EXPECT_EQ(0, relation->AddTargetType(target));
    }

    // Root; Holder (concrete, System kind); Item with Owner -> Holder; the
    // abstract Shape numbering Circle and Square; Drawing with Shapes ->
    // Shape and Frame -> Frame, which is defined after it.
    void DefineModel(bool withFrame = true)
    {
        {
            // The blocks in this function end the life of each builder, so no type is still being
            // built when the model is done.
            auto root = Define(L"Root", PI::ObjectKind::BaseObject, 0, L"", true);
            EXPECT_EQ(0, root->AddProvidedAttribute(13, L"Ref", PI::AttributeType::Ref,
                                                    L"PIOstraAttributeProvider"));
            Stored(root, 17, L"CreationTime", PI::AttributeType::DateTime);
            Stored(root, 18, L"LastModificationTime", PI::AttributeType::DateTime);
            EXPECT_EQ(0, root->AddProvidedAttribute(19, L"GlobalId", PI::AttributeType::Uuid,
                                                    L"PIOstraAttributeProvider"));
        }
        // The temporary builder lives to the end of the statement, which is just long enough for
        // this one attribute. Id 1 is used again by Item below; that is allowed because neither
        // type is in the other's chain.
        Stored(Define(L"Holder", PI::ObjectKind::System, 0, L"Root", false), 1, L"HolderId",
               PI::AttributeType::UInt32);
        {
            auto item = Define(L"Item", PI::ObjectKind::Object, 0, L"Root", true);
            Stored(item, 1, L"ItemId", PI::AttributeType::UInt32);
            // A relation takes two ids, 6 for the relation itself and 21 for the uuids of its
            // target. Both are inherited by all types below Item.
            Relation(item, 6, L"Owner", 21, L"OwnerGlobalId", L"Items", true, {L"Holder"});
        }
        {
            // The type id 0x10 is the base number for DataType: Circle's 0x11 and Square's 0x13
            // are counted from it.
            auto shape = Define(L"Shape", PI::ObjectKind::Object, 0x10, L"Item", true);
            EXPECT_EQ(0, shape->AddProvidedAttribute(4, L"DataType", PI::AttributeType::UInt32,
                                                     L"KESHReportTriggerBusinessLogic"));
            EXPECT_EQ(0, shape->AddBusinessLogic(L"ShapeLogic"));
        }
        // Circle and Square both use id 64 for an attribute of their own, as Drawing and Frame do
        // further down; siblings do not share a chain.
        Stored(Define(L"Circle", PI::ObjectKind::Object, 0x11, L"Shape", false), 64, L"Radius",
               PI::AttributeType::UInt32);
        Stored(Define(L"Square", PI::ObjectKind::Object, 0x13, L"Shape", false), 64, L"Side",
               PI::AttributeType::UInt32);
        {
            auto drawing = Define(L"Drawing", PI::ObjectKind::Object, 0x20, L"Item", false);
            Stored(drawing, 64, L"Title", PI::AttributeType::String);
            Relation(drawing, 65, L"Shapes", 66, L"ShapeGlobalIds", L"Drawings", false, {L"Shape"});
            // Frame does not exist yet at this point. With withFrame false the target stays open,
            // and a test can define it later.
            Relation(drawing, 67, L"Frame", 68, L"FrameGlobalId", L"FramedDrawings", true, {L"Frame"});
        }
        if (withFrame)
            Stored(Define(L"Frame", PI::ObjectKind::Object, 0x30, L"Item", false), 64, L"Color",
                   PI::AttributeType::UInt32);
    }

    // Asks the factory for a face on every call, so a test can compare what separate requests are
    // given.
    CKyCompPtr<PI::IObjectType> Type(const wchar_t* name)
    {
        CKyCompPtr<PI::IObjectType> type;
        EXPECT_EQ(0, m_Factory->GetObjectType(name, type.PutOut())) << HostSupport::ToUtf8(name);
        return type;
    }
    // Returns the registry's own record and not a copy, so tests can compare addresses to check
    // that two answers mean the same type.
    static const CObjectTypeDef& Record(const wchar_t* name)
    {
        const CObjectTypeDef* type = CTypeRegistry::Instance().FindType(name);
        EXPECT_NE(nullptr, type) << HostSupport::ToUtf8(name);
        return *type;
    }

    CKyCompPtr<PI::IObjectTypeFactory> m_Factory;
};

struct CAttributeExpectation
{
    const wchar_t* Type;
    const wchar_t* Name; // asked by name ...
    uint32_t Id;         // ... and by id: both must give this attribute
    PI::AttributeKind Kind;
    // 0, or KY_R_NOT_SUPPORTED for relations and their uuid attributes, which have no plain type.
    // AttributeType is compared only when this is 0.
    KYRESULT TypeResult; // GetType
    PI::AttributeType AttributeType;
};

TEST_F(TypeRegistryTest, AttributesResolveByNameAndIdAlongTheChainRelationsIncluded)
{
    DefineModel();
    // The first four Circle rows take one attribute from each level of its chain: Root, Item,
    // Shape and Circle itself. The relation rows do the same for inherited and own relations, with
    // both ids of a pair.
    constexpr CAttributeExpectation cases[] = {
        {L"Circle", L"GlobalId", 19, PI::AttributeKind::Provided, 0, PI::AttributeType::Uuid},
        {L"Circle", L"ItemId", 1, PI::AttributeKind::Stored, 0, PI::AttributeType::UInt32},
        {L"Circle", L"DataType", 4, PI::AttributeKind::Provided, 0, PI::AttributeType::UInt32},
        {L"Circle", L"Radius", 64, PI::AttributeKind::Stored, 0, PI::AttributeType::UInt32},
        {L"Circle", L"Owner", 6, PI::AttributeKind::Relation, KY_R_NOT_SUPPORTED, {}},
        {L"Holder", L"HolderId", 1, PI::AttributeKind::Stored, 0, PI::AttributeType::UInt32},
        {L"Drawing", L"Shapes", 65, PI::AttributeKind::Relation, KY_R_NOT_SUPPORTED, {}},
        {L"Drawing", L"ShapeGlobalIds", 66, PI::AttributeKind::RelationUuid, KY_R_NOT_SUPPORTED, {}},
        {L"Drawing", L"OwnerGlobalId", 21, PI::AttributeKind::RelationUuid, KY_R_NOT_SUPPORTED, {}},
    };
    for (const CAttributeExpectation& expected : cases)
    {
        SCOPED_TRACE(HostSupport::ToUtf8(expected.Type) + "." + HostSupport::ToUtf8(expected.Name));
        const auto type = Type(expected.Type);
        CKyCompPtr<PI::IAttributeInfo> byName;
        CKyCompPtr<PI::IAttributeInfo> byId;
        ASSERT_EQ(0, type->GetAttribute(expected.Name, byName.PutOut()));
        ASSERT_EQ(0, type->GetAttribute(expected.Id, byId.PutOut()));
        // Compares the records behind the two answers, so it does not matter here whether the same
        // object was handed out twice.
        EXPECT_EQ(CTypeRegistry::FromInterface(byName), CTypeRegistry::FromInterface(byId));
        uint32_t id = 0;
        KYSTR name = nullptr;
        PI::AttributeKind kind{};
        // The id is asked of the object found by name, and the name of the one found by id, so a
        // mix-up in either lookup shows.
        EXPECT_EQ(0, byName->GetId(&id));
        EXPECT_EQ(expected.Id, id);
        EXPECT_EQ(0, byId->GetName(&name));
        EXPECT_EQ(expected.Name, TakeText(name));
        EXPECT_EQ(0, byId->GetKind(&kind));
        EXPECT_EQ(expected.Kind, kind);
        PI::AttributeType attributeType{};
        EXPECT_EQ(expected.TypeResult, byId->GetType(&attributeType));
        if (expected.TypeResult == 0)
        {
            EXPECT_EQ(expected.AttributeType, attributeType);
        }
    }
}

TEST_F(TypeRegistryTest, UnknownAttributesAndTypesAnswerNotExistingWithANullOut)
{
    DefineModel();
    const auto circle = Type(L"Circle");
    // A value that is neither null nor a real object, so the null check proves that the failing
    // call wrote the out parameter. It is a raw pointer because a smart pointer would try to
    // release this address.
    PI::IAttributeInfo* info = reinterpret_cast<PI::IAttributeInfo*>(0x1);
    // Drawing's relation ids are not attributes of the shapes it links.
    EXPECT_EQ(KY_R_NOT_EXISTING, circle->GetAttribute(65u, &info));
    EXPECT_EQ(nullptr, info);
    EXPECT_EQ(KY_R_NOT_EXISTING, circle->GetAttribute(L"Title", &info));
    PI::IObjectType* type = reinterpret_cast<PI::IObjectType*>(0x1);
    // The out pointer of the type lookup starts as a bogus address as well and must come back
    // null.
    EXPECT_EQ(KY_R_NOT_EXISTING, m_Factory->GetObjectType(L"Triangle", &type));
    EXPECT_EQ(nullptr, type);
    PI::IRelationInfo* relation = reinterpret_cast<PI::IRelationInfo*>(0x1);
    EXPECT_EQ(KY_R_NOT_EXISTING, circle->GetRelation(65u, &relation));
    EXPECT_EQ(nullptr, relation);
    // Id 19 exists on Root, so the missing out pointer is the only reason to fail.
    EXPECT_EQ(KY_R_INVALID_POINTER, circle->GetAttribute(19u, nullptr));
}

TEST_F(TypeRegistryTest, TypeFactsAndDerivedTypes)
{
    DefineModel();
    // Circle is the sample because it has both an abstract base and a type id of its own.
    const auto circle = Type(L"Circle");
    uint32_t typeId = 0;
    bool flag = false;
    EXPECT_EQ(0, circle->GetOstraObjectTypeId(&typeId));
    EXPECT_EQ(0x11u, typeId);
    EXPECT_EQ(0, circle->IsKindOf(L"Item", &flag));
    EXPECT_TRUE(flag);
    // The flag was true from the call before, so the false has to come from this one.
    EXPECT_EQ(0, circle->IsKindOf(L"Drawing", &flag));
    EXPECT_FALSE(flag);
    EXPECT_EQ(0, Type(L"Shape")->IsAbstract(&flag));
    EXPECT_TRUE(flag);
    CKyCompPtr<PI::IObjectType> base;
    EXPECT_EQ(0, circle->GetBaseType(base.PutOut()));
    EXPECT_EQ(&Record(L"Shape"), CTypeRegistry::FromInterface(base));
    // Having no base is not an error: the call succeeds and gives null. Base held Shape before, so
    // the null was written by this call.
    EXPECT_EQ(0, Type(L"Root")->GetBaseType(base.PutOut()));
    EXPECT_EQ(nullptr, base.Get());

    std::vector<std::wstring> names;
    for (const CObjectTypeDef* type : CTypeRegistry::Instance().SelfAndDerived(Record(L"Item")))
        names.push_back(type->Name());
    // The type itself comes first. Holder is not in the list: it derives from Root and not from
    // Item.
    EXPECT_EQ((std::vector<std::wstring>{L"Item", L"Shape", L"Circle", L"Square", L"Drawing", L"Frame"}),
              names);

    // Numeric ids name concrete types only, and only when one type has the id.
    EXPECT_EQ(&Record(L"Circle"), CTypeRegistry::Instance().FindTypeById(0x11));
    // 0x10 belongs to Shape, which is abstract, so the number finds nothing.
    EXPECT_EQ(nullptr, CTypeRegistry::Instance().FindTypeById(0x10));
    // Root, Holder and Item all have the id 0, but Root and Item are abstract. That leaves Holder
    // as the only concrete type with it, so the answer is unambiguous.
    EXPECT_EQ(&Record(L"Holder"), CTypeRegistry::Instance().FindTypeById(0));
}

TEST_F(TypeRegistryTest, OwningRelationsAlongTheChain)
{
    DefineModel();
    CKyCompPtr<PI::IRelationInfoArray> infos;
    ASSERT_EQ(0, Type(L"Drawing")->GetRelations(infos.PutOut()));
    uint32_t count = 0;
    ASSERT_EQ(0, infos->Count(&count));
    // Pairs of relation id and uuid id, in the order the array gives them, so the check covers the
    // order as well.
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    for (uint32_t i = 0; i < count; ++i)
    {
        CKyCompPtr<PI::IRelationInfo> info;
        ASSERT_EQ(0, infos->ElementAt(i, info.PutOut()));
        uint32_t id = 0;
        uint32_t uuidId = 0;
        EXPECT_EQ(0, info->GetAttributeId(&id));
        EXPECT_EQ(0, info->GetUuidAttributeId(&uuidId));
        ids.emplace_back(id, uuidId);
    }
    // Inherited relations come before own ones: Owner of Item with 6 and 21, then Drawing's two in
    // the order they were defined.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{6, 21}, {65, 66}, {67, 68}}), ids);

    CKyCompPtr<PI::IRelationInfo> frame;
    // The target Frame was defined after this relation, which makes no difference to the
    // relation's own facts.
    ASSERT_EQ(0, Type(L"Drawing")->GetRelation(67u, frame.PutOut()));
    bool toOne = false;
    KYSTR inverse = nullptr;
    EXPECT_EQ(0, frame->IsToOne(&toOne));
    EXPECT_TRUE(toOne);
    EXPECT_EQ(0, frame->GetInverseName(&inverse));
    EXPECT_EQ(L"FramedDrawings", TakeText(inverse));
}

// The answers of a type are made once and handed out counted while the model
// stays as it is; a definition makes them anew, a reset lets them go.
TEST_F(TypeRegistryTest, AnswersAreKeptUntilTheModelChangesAndGoAtReset)
{
    DefineModel();
    // The face from Type() is gone when this returns, so what is kept between two calls is not
    // kept by the test.
    auto relationsOf = [&](const wchar_t* name)
    {
        CKyCompPtr<PI::IRelationInfoArray> infos;
        EXPECT_EQ(0, Type(name)->GetRelations(infos.PutOut()));
        return infos;
    };
    auto countOf = [](PI::IRelationInfoArray* infos)
    {
        uint32_t count = 0;
        EXPECT_EQ(0, infos->Count(&count));
        return count;
    };
    const CKyCompPtr<PI::IRelationInfoArray> kept = relationsOf(L"Drawing");
    // The same array object, and not just one with equal contents.
    EXPECT_EQ(kept.Get(), relationsOf(L"Drawing").Get());
    CKyCompPtr<PI::IAttributeInfo> title;
    CKyCompPtr<PI::IAttributeInfo> again;
    // Asking by id and asking by name must lead to one kept object.
    ASSERT_EQ(0, Type(L"Drawing")->GetAttribute(64u, title.PutOut()));
    ASSERT_EQ(0, Type(L"Drawing")->GetAttribute(L"Title", again.PutOut()));
    EXPECT_EQ(title.Get(), again.Get());

    // A type still being defined: what it gains is answered at once.
    auto sketch = Define(L"Sketch", PI::ObjectKind::Object, 0x40, L"Item", false);
    CKyCompPtr<PI::IAttributeInfo> pen;
    // Asked before the attribute exists, so that a kept "not existing" would show up after the
    // definition below.
    EXPECT_EQ(KY_R_NOT_EXISTING, Type(L"Sketch")->GetAttribute(70u, pen.PutOut()));
    // The one relation is Owner, inherited from Item; with Layers added it becomes two.
    EXPECT_EQ(1u, countOf(relationsOf(L"Sketch")));
    Stored(sketch, 70, L"Pen", PI::AttributeType::UInt32);
    Relation(sketch, 71, L"Layers", 72, L"LayerGlobalIds", L"Sketches", false, {L"Frame"});
    EXPECT_EQ(0, Type(L"Sketch")->GetAttribute(70u, pen.PutOut()));
    EXPECT_EQ(2u, countOf(relationsOf(L"Sketch")));
    // The array from before the change still answers its three relations, and the one made anew
    // for the unchanged Drawing has three too.
    EXPECT_EQ(countOf(kept), countOf(relationsOf(L"Drawing")));

    // Held by the test and by the registry; after a reset by the test alone.
    const CKyCompPtr<PI::IRelationInfoArray> current = relationsOf(L"Drawing");
    // AddRef returns the new count: one for current, one for the registry and one for this call
    // make 3. After the reset the registry's share is gone and the same probe gives 2.
    EXPECT_EQ(3u, current->AddRef());
    current->Release();
    // The builder goes before the reset, so that no type is still being built when the registry is
    // emptied.
    sketch.Release();
    HostRuntimeResetPlugins();
    EXPECT_EQ(2u, current->AddRef());
    current->Release();
}

// A face held across changes of the model (the object framework keeps one per
// type) answers what the model holds now, never what it kept before.
TEST_F(TypeRegistryTest, AHeldFaceAnswersTheModelAsItChanges)
{
    DefineModel();
    auto sketch = Define(L"Sketch", PI::ObjectKind::Object, 0x40, L"Item", false);
    // Taken while the type is still being built, so the face lives through the definitions below.
    const CKyCompPtr<PI::IObjectType> held = Type(L"Sketch");
    auto relationCount = [&]
    {
        CKyCompPtr<PI::IRelationInfoArray> infos;
        uint32_t count = 0;
        EXPECT_EQ(0, held->GetRelations(infos.PutOut()));
        EXPECT_EQ(0, infos->Count(&count));
        return count;
    };
    CKyCompPtr<PI::IAttributeInfo> pen;
    // Makes the face answer once before the change. Without these early questions there would be
    // nothing kept that could be out of date.
    EXPECT_EQ(KY_R_NOT_EXISTING, held->GetAttribute(70u, pen.PutOut()));
    EXPECT_EQ(1u, relationCount());
    CKyCompPtr<PI::IAttributeInfo> itemId;
    CKyCompPtr<PI::IAttributeInfo> again;
    ASSERT_EQ(0, held->GetAttribute(1u, itemId.PutOut()));
    ASSERT_EQ(0, held->GetAttribute(1u, again.PutOut()));
    // While the model stands still, the same object is handed out on each request.
    EXPECT_EQ(itemId.Get(), again.Get());

    Stored(sketch, 70, L"Pen", PI::AttributeType::UInt32);
    Relation(sketch, 71, L"Layers", 72, L"LayerGlobalIds", L"Sketches", false, {L"Frame"});
    EXPECT_EQ(2u, relationCount());
    ASSERT_EQ(0, held->GetAttribute(70u, pen.PutOut()));
    uint32_t id = 0;
    EXPECT_EQ(0, pen->GetId(&id));
    EXPECT_EQ(70u, id);
    // Only the id is compared now, not the object: after a change the answer may be made anew, but
    // it must still mean ItemId.
    ASSERT_EQ(0, held->GetAttribute(1u, again.PutOut()));
    EXPECT_EQ(0, again->GetId(&id));
    EXPECT_EQ(1u, id);
}

// A face held while the model changes again and again (the object framework
// keeps one per type for as long as its store lives) holds on to no more
// answers than a face made anew: what it kept for a generation that has
// passed goes.
TEST_F(TypeRegistryTest, AHeldFaceHoldsNoAnswersOfPassedModels)
{
    DefineModel();
    // Serves only to change the model. Drawing, which the held face is for, does not change
    // itself.
    auto sketch = Define(L"Sketch", PI::ObjectKind::Object, 0x40, L"Item", false);
    const CKyCompPtr<PI::IObjectType> held = Type(L"Drawing");
    CKyCompPtr<PI::IRelationInfo> shapes;
    // The object watched below: each set of answers that refers to it adds to its count, so
    // answers piling up would show there.
    ASSERT_EQ(0, held->GetRelation(65u, shapes.PutOut()));
    // The count is read by taking a reference and giving it back, so it includes the probe's own.
    // That does no harm, as only two such readings are compared.
    auto holdsOn = [](IKyUnknown* face)
    {
        const uint32_t count = face->AddRef();
        face->Release();
        return count;
    };
    // The array and the attribute are let go at the end of each round, so any reference left after
    // it is held by the face or the registry.
    auto ask = [&]
    {
        CKyCompPtr<PI::IRelationInfoArray> infos;
        EXPECT_EQ(0, held->GetRelations(infos.PutOut()));
        CKyCompPtr<PI::IAttributeInfo> title;
        EXPECT_EQ(0, held->GetAttribute(64u, title.PutOut()));
    };
    ask();
    // Read after the first round, when the answers for the present model are in place; read
    // earlier, it would be too low to compare with.
    const uint32_t before = holdsOn(shapes);
    for (int change = 0; change < 100; ++change)
    {
        // Each call gives a new name and so changes the model, which makes the answers kept for
        // Drawing those of a passed generation. A face that kept them all would raise the count
        // over the 100 rounds.
        EXPECT_EQ(0, sketch->AddBusinessLogic((L"Logic" + std::to_wstring(change)).c_str()));
        ask();
    }
    EXPECT_EQ(before, holdsOn(shapes));
    sketch.Release();
}

TEST_F(TypeRegistryTest, InverseSideIsVisibleOnTargetsAndTheirSubtypesWithoutIds)
{
    DefineModel();
    // Shape is the target named in the relation; Circle and Square see the inverse side only
    // because they derive from it.
    for (const wchar_t* typeName : {L"Shape", L"Circle", L"Square"})
    {
        SCOPED_TRACE(HostSupport::ToUtf8(typeName));
        CKyCompPtr<PI::IRelationInfo> drawings;
        ASSERT_EQ(0, Type(typeName)->GetRelationByName(L"Drawings", drawings.PutOut()));
        bool inverse = false;
        uint32_t id = 77;
        KYSTR name = nullptr;
        EXPECT_EQ(0, drawings->IsInverse(&inverse));
        EXPECT_TRUE(inverse);
        // Only the owning side has ids. The inverse side is reached by name, so both id getters
        // refuse.
        EXPECT_EQ(KY_R_NOT_SUPPORTED, drawings->GetAttributeId(&id));
        EXPECT_EQ(KY_R_NOT_SUPPORTED, drawings->GetUuidAttributeId(&id));
        EXPECT_EQ(0, drawings->GetInverseName(&name));
        // Seen from the inverse side, the inverse name is the name of the owning relation.
        EXPECT_EQ(L"Shapes", TakeText(name));
        CKyCompPtr<PI::IObjectTypeArray> linked;
        // The targets are turned round as well: on this side they are the types that own the
        // relation, here Drawing alone.
        ASSERT_EQ(0, drawings->GetTargetTypes(linked.PutOut()));
        uint32_t count = 0;
        ASSERT_EQ(0, linked->Count(&count));
        ASSERT_EQ(1u, count);
        CKyCompPtr<PI::IObjectType> owner;
        ASSERT_EQ(0, linked->ElementAt(0, owner.PutOut()));
        EXPECT_EQ(&Record(L"Drawing"), CTypeRegistry::FromInterface(owner));
    }
    CKyCompPtr<PI::IRelationInfo> none;
    // Drawing has Shapes as its own relation, and the inverse name does not exist on the owner.
    EXPECT_EQ(KY_R_NOT_EXISTING, Type(L"Drawing")->GetRelationByName(L"Drawings", none.PutOut()));

    // Every type of the chain contributes its sides, root's first: Circle
    // inherits Owner and lies below Shape, which Drawing's Shapes targets.
    std::vector<std::wstring> sides;
    for (const CRelationSide& side : CTypeRegistry::Instance().RelationSides(Record(L"Circle")))
        sides.push_back(side.Name + (side.Inverse ? L"(inverse)" : L""));
    // Frame's inverse side FramedDrawings is missing here because Frame is not in the chain of
    // Circle.
    EXPECT_EQ((std::vector<std::wstring>{L"Owner", L"Drawings(inverse)"}), sides);
    // A side carries a list of relations, as several types could use one inverse name on the same
    // target. Here only Item's Owner leads to Holder.
    const auto items = CTypeRegistry::Instance().FindRelationSide(Record(L"Holder"), L"Items");
    ASSERT_TRUE(items);
    ASSERT_EQ(1u, items->Relations.size());
    EXPECT_EQ(L"Owner", items->Relations[0]->Name);
}

TEST_F(TypeRegistryTest, TargetsDefinedLaterResolveOnceDefinedAndAbstractTargetsAdmitSubtypes)
{
    // Leaves Frame undefined, although Drawing's relation 67 already names it.
    DefineModel(false);
    CTypeRegistry& registry = CTypeRegistry::Instance();
    // These records are fetched before Frame is defined and used after it, so a new type must not
    // move or replace them.
    const CRelationDef* frame = registry.FindRelation(Record(L"Drawing"), 67);
    const CRelationDef* shapes = registry.FindRelation(Record(L"Drawing"), 65);
    ASSERT_NE(nullptr, frame);
    ASSERT_NE(nullptr, shapes);
    // The names are known from the definition on, while the list of types stays empty as long as
    // no type of that name exists.
    EXPECT_EQ(std::vector<std::wstring>{L"Frame"}, registry.TargetNames(*frame));
    EXPECT_TRUE(registry.Targets(*frame).empty());

    Stored(Define(L"Frame", PI::ObjectKind::Object, 0x30, L"Item", false), 64, L"Color",
           PI::AttributeType::UInt32);
    // The same relation record now resolves, with nothing done to the relation itself: the lookup
    // goes by name at the time of asking.
    EXPECT_EQ(std::vector<const CObjectTypeDef*>{&Record(L"Frame")}, registry.Targets(*frame));
    EXPECT_TRUE(registry.Admits(*frame, Record(L"Frame")));
    EXPECT_TRUE(registry.Admits(*shapes, Record(L"Circle")));
    // The abstract target itself is admitted too, not just the concrete types below it.
    EXPECT_TRUE(registry.Admits(*shapes, Record(L"Shape")));
    EXPECT_FALSE(registry.Admits(*shapes, Record(L"Frame")));
    // Item is the base of Shape. Admission goes down the chain and not up, or else a Drawing would
    // pass as a Shape.
    EXPECT_FALSE(registry.Admits(*shapes, Record(L"Item")));
}

struct CRefusal
{
    const char* What;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get all
    // they need as arguments.
    KYRESULT (*Attempt)(PI::IObjectTypeFactory* factory, PI::IObjectTypeBuilder* circle);
};

TEST_F(TypeRegistryTest, DefinitionsThatBreakTheModelAreRefused)
{
    DefineModel();
    CKyCompPtr<PI::IObjectTypeBuilder> circle;
    // A second builder on an existing type is not to be had; refusals are
    // tried on a fresh subtype of Circle instead.
    ASSERT_EQ(0, m_Factory->CreateObjectType(L"BigCircle", PI::ObjectKind::Object, 0x12, 1, L"Circle", 0,
                                             circle.PutOut()));
    // Each attempt breaks one rule, and its other ids and names are free, so the refusal can only
    // come from the rule in the title. Since none of them succeeds, ids such as 71 can be used in
    // more than one row.
    const CRefusal cases[] = {
        {"an existing type name",
         [](PI::IObjectTypeFactory* f, PI::IObjectTypeBuilder*)
         {
             CKyCompPtr<PI::IObjectTypeBuilder> b;
             return f->CreateObjectType(L"Circle", PI::ObjectKind::Object, 0x40, 1, L"Shape", 0, b.PutOut());
         }},
        {"an unknown base",
         [](PI::IObjectTypeFactory* f, PI::IObjectTypeBuilder*)
         {
             CKyCompPtr<PI::IObjectTypeBuilder> b;
             return f->CreateObjectType(L"Oval", PI::ObjectKind::Object, 0x40, 1, L"Ellipse", 0, b.PutOut());
         }},
        {"a kind other than the base's",
         [](PI::IObjectTypeFactory* f, PI::IObjectTypeBuilder*)
         {
             CKyCompPtr<PI::IObjectTypeBuilder> b;
             // Below Root, DefineModel uses the kinds Object and System side by side. Below Shape,
             // which is an Object, another kind is refused.
             return f->CreateObjectType(L"Oval", PI::ObjectKind::Element, 0x40, 1, L"Shape", 0, b.PutOut());
         }},
        {"an id of the chain",
         [](PI::IObjectTypeFactory*, PI::IObjectTypeBuilder* b)
         {
             KYVARIANT empty{};
             // 64 is Circle's Radius, one level up, while the name Diameter is free.
             return b->AddAttribute(64, L"Diameter", PI::AttributeType::UInt32, empty);
         }},
        {"a name of the chain", [](PI::IObjectTypeFactory*, PI::IObjectTypeBuilder* b)
         { return b->AddProvidedAttribute(70, L"Radius", PI::AttributeType::UInt32, L"X"); }},
        {"a relation id of the chain",
         [](PI::IObjectTypeFactory*, PI::IObjectTypeBuilder* b)
         {
             CKyCompPtr<PI::IRelationBuilder> r;
             // 21 is the uuid id of Item's Owner, so the second id of an inherited relation is
             // taken as well.
             return b->AddRelation(21, L"Center", 71, L"CenterGlobalId", L"Circles", 1, r.PutOut());
         }},
        {"a relation name of the chain",
         [](PI::IObjectTypeFactory*, PI::IObjectTypeBuilder* b)
         {
             CKyCompPtr<PI::IRelationBuilder> r;
             return b->AddRelation(71, L"Owner", 72, L"OwnerIds", L"Circles", 1, r.PutOut());
         }},
        {"an empty business logic",
         [](PI::IObjectTypeFactory*, PI::IObjectTypeBuilder* b) { return b->AddBusinessLogic(L""); }},
    };
    // Counted before the attempts and compared after them, to show that a refused definition
    // leaves nothing half done behind.
    const size_t types = CTypeRegistry::Instance().TypeCount();
    const size_t attributes = CTypeRegistry::Instance().Attributes(Record(L"BigCircle")).size();
    for (const CRefusal& refusal : cases)
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, refusal.Attempt(m_Factory, circle)) << refusal.What;
    EXPECT_EQ(types, CTypeRegistry::Instance().TypeCount());
    EXPECT_EQ(attributes, CTypeRegistry::Instance().Attributes(Record(L"BigCircle")).size());

    // The same id on another chain is no conflict.
    KYVARIANT empty{};
    // 65 is Drawing's Shapes, and Drawing is not in this chain. The success also shows that the
    // builder still works after all the refusals.
    EXPECT_EQ(0, circle->AddAttribute(65, L"Diameter", PI::AttributeType::UInt32, empty));
}

TEST_F(TypeRegistryTest, TextsAndDefaultsAreCopied)
{
    // Strings of the test's own, not literals, so that they can be destroyed before the registry
    // is asked.
    KYSTR name = KyCreateString(L"Root");
    KYSTR attribute = KyCreateString(L"Weight");
    CKyCompPtr<PI::IObjectTypeBuilder> root;
    ASSERT_EQ(0, m_Factory->CreateObjectType(name, PI::ObjectKind::BaseObject, 0, 1, L"", 1, root.PutOut()));
    CKyVariant weight = CKyVariant::FromUInt32(42);
    ASSERT_EQ(0, root->AddAttribute(7, attribute, PI::AttributeType::UInt32, weight.Get()));
    // From here on a registry that had kept the pointers would read freed memory. The name, the
    // attribute's name and the default all have to be copies by now.
    KyDestroyString(name);
    KyDestroyString(attribute);
    weight.Clear();

    const CAttributeDef* stored = CTypeRegistry::Instance().FindAttribute(Record(L"Root"), L"Weight");
    ASSERT_NE(nullptr, stored);
    // The type is checked along with the number, so a default that was turned into another integer
    // type would fail.
    EXPECT_EQ(KY_VT_UINT32, stored->Default.Type());
    EXPECT_EQ(42u, stored->Default.ToUInt32());
}

TEST_F(TypeRegistryTest, AutomaticValuesOfTheFrameworkAndTheProviders)
{
    DefineModel();
    // Each fact has a value of its own, so an attribute that is filled from the wrong one gives a
    // wrong number.
    CObjectFacts facts;
    facts.GlobalId = KYUUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    facts.Ref = KYREFDATA{{1, 2, 3, 4, 5, 6}};
    facts.NumericId = 9;
    facts.CreationTime = 1000;
    facts.ModificationTime = 2000;
    CTypeRegistry& registry = CTypeRegistry::Instance();

    struct CCase
    {
        const wchar_t* Type;
        const wchar_t* Attribute;
        uint16_t Vt;   // KY_VT_EMPTY: no automatic value
        uint64_t Bits; // the value for the integer kinds
    };
    // The two DataType rows follow from the type ids: 0x11 - 0x10 = 1 for Circle and 0x13 - 0x10 =
    // 3 for Square. Radius and Shapes have no automatic value and stay empty.
    const CCase cases[] = {
        {L"Circle", L"ItemId", KY_VT_UINT32, 9},
        {L"Holder", L"HolderId", KY_VT_UINT32, 9},
        {L"Circle", L"CreationTime", KY_VT_DATETIME64, 1000},
        {L"Circle", L"LastModificationTime", KY_VT_DATETIME64, 2000},
        // The subtype's number: its type id less that of the type defining DataType.
        {L"Circle", L"DataType", KY_VT_UINT32, 1},
        {L"Square", L"DataType", KY_VT_UINT32, 3},
        {L"Circle", L"Radius", KY_VT_EMPTY, 0},
        {L"Drawing", L"Shapes", KY_VT_EMPTY, 0},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(HostSupport::ToUtf8(c.Type) + "." + HostSupport::ToUtf8(c.Attribute));
        const CAttributeDef* attribute = registry.FindAttribute(Record(c.Type), c.Attribute);
        ASSERT_NE(nullptr, attribute);
        CKyVariant value;
        // The return value says whether there is an automatic value; without one, the variant must
        // still be empty, which the next check covers.
        EXPECT_EQ(c.Vt != KY_VT_EMPTY, registry.AutomaticValue(Record(c.Type), *attribute, facts, value));
        EXPECT_EQ(c.Vt, value.Type());
        if (c.Vt != KY_VT_EMPTY)
        {
            // The 64-bit member is read for KY_VT_UINT32 too, so the upper half has to be zero for
            // the comparison to hold.
            EXPECT_EQ(c.Bits, value.Get().ullVal);
        }
    }

    CKyVariant globalId;
    // Ids 19 and 13 are defined on Root, so Frame gets both through two levels of inheritance.
    ASSERT_TRUE(registry.AutomaticValue(Record(L"Frame"), *registry.FindAttribute(Record(L"Frame"), 19u),
                                        facts, globalId));
    ASSERT_EQ(KY_VT_UUID, globalId.Type());
    // Compared by value, since the variant holds a pointer to a uuid.
    EXPECT_TRUE(KyIsEqualUUID(facts.GlobalId, *globalId.Get().uuidVal));
    CKyVariant ref;
    ASSERT_TRUE(registry.AutomaticValue(Record(L"Frame"), *registry.FindAttribute(Record(L"Frame"), 13u),
                                        facts, ref));
    ASSERT_EQ(KY_VT_REF, ref.Type());
    // The last of the six parts, which shows that the REF was copied to its end.
    EXPECT_EQ(6u, ref.Get().refVal->Parts[5]);
}

TEST_F(TypeRegistryTest, RefusedCallChangesNothingAndEveryCallIsRecorded)
{
    // The 2 picks the second AddAttribute call: the one for id 16 goes through, and the one for id
    // 17 is refused.
    Control().Failures().FailCall("AddAttribute", KY_R_ACCESS_DENIED, 2);
    {
        auto root = Define(L"Root", PI::ObjectKind::BaseObject, 0, L"", true);
        KYVARIANT empty{};
        EXPECT_EQ(0, root->AddAttribute(16, L"Author", PI::AttributeType::String, empty));
        EXPECT_EQ(KY_R_ACCESS_DENIED,
                  root->AddAttribute(17, L"CreationTime", PI::AttributeType::DateTime, empty));
        // The refusal does not end the builder: it lives on until the block closes.
        EXPECT_EQ(1u, LiveBuilderCount());
    }
    // The lookup goes straight to the registry, so it shows what was stored and not what the
    // builder answered.
    EXPECT_EQ(nullptr, CTypeRegistry::Instance().FindAttribute(Record(L"Root"), 17u));
    EXPECT_NE(nullptr, CTypeRegistry::Instance().FindAttribute(Record(L"Root"), 16u));

    std::vector<std::string> calls;
    for (const HostSupport::CRecordedCall& call : Control().Calls().Calls())
        calls.push_back(call.Call + "(" + call.Detail + ")");
    // The refused call is in the list like the others, and the last entry comes from the builder's
    // release at the end of the block. Type() may only be used after this check, as the list must
    // match exactly.
    EXPECT_EQ(
        (std::vector<std::string>{"CreateObjectType(Root,0,0x0,1,,1)", "AddAttribute(16,Author,12,empty)",
                                  "AddAttribute(17,CreationTime,5,empty)", "ReleaseObjectTypeBuilder(Root)"}),
        calls);

    // Refused reads hand out nothing either.
    Control().Failures().FailCall("IObjectType::GetAttribute", KY_R_FAIL, 1);
    // Id 16 does exist, so both the failure and the null come from the refusal set up above, which
    // hits the next GetAttribute call.
    PI::IAttributeInfo* info = reinterpret_cast<PI::IAttributeInfo*>(0x1);
    EXPECT_EQ(KY_R_FAIL, Type(L"Root")->GetAttribute(16u, &info));
    EXPECT_EQ(nullptr, info);
}

TEST_F(TypeRegistryTest, EveryInstanceOfThePluginKeyWorksOnTheOneRegistry)
{
    // SetUp has just reset the plugins, so this test registers them before it asks for one by key.
    ASSERT_EQ(0, HostRuntimeRegisterPlugins());
    CKyCompPtr<IKyUnknown> first;
    CKyCompPtr<IKyUnknown> second;
    // Two separate requests for the same key: one instance will write and the other will read.
    ASSERT_EQ(0, CreateMainPluginByKey(L"PIObjectTypeFactory", first.PutOut()));
    ASSERT_EQ(0, CreateMainPluginByKey(L"PIObjectTypeFactory", second.PutOut()));
    CKyCompPtr<PI::IObjectTypeFactory> writer;
    CKyCompPtr<PI::IObjectTypeFactory> reader;
    ASSERT_EQ(0, first.QueryInterface(PI::IID_IObjectTypeFactory, writer));
    ASSERT_EQ(0, second.QueryInterface(PI::IID_IObjectTypeFactory, reader));
    CKyCompPtr<IKyComponentLifecycle> lifecycle;
    // The factory does not offer the lifecycle interface, and a query for it has to say so.
    EXPECT_EQ(KY_R_NO_INTERFACE, first.QueryInterface(IID_IKyComponentLifecycle, lifecycle));

    CKyCompPtr<PI::IObjectTypeBuilder> builder;
    ASSERT_EQ(0,
              writer->CreateObjectType(L"Root", PI::ObjectKind::BaseObject, 0, 1, L"", 1, builder.PutOut()));
    // The writer is done with the type before the other instance asks for it, so the answer cannot
    // depend on an open builder.
    builder.Release();
    CKyCompPtr<PI::IObjectType> root;
    EXPECT_EQ(0, reader->GetObjectType(L"Root", root.PutOut()));
    // The face given by the second instance leads to the very record the first one created.
    EXPECT_EQ(&Record(L"Root"), CTypeRegistry::FromInterface(root));
}
} // namespace
