// Object types of the host's object framework: the factory that holds them, the
// builders through which a module defines them, and the read side (object
// types, attribute and relation information) through which everybody asks
// about them afterwards.
//
// Definition (a module's initializer, called once by the host):
//   IObjectTypeFactory::CreateObjectType -> IObjectTypeBuilder
//   IObjectTypeBuilder::AddProvidedAttribute / AddAttribute / AddBusinessLogic
//   IObjectTypeBuilder::AddRelation -> IRelationBuilder::AddTargetType
// A type is known under its name as soon as CreateObjectType succeeds; a base
// type must be known by then, a relation target may be defined later.
//
// Every out-parameter receives one reference (or a new KYSTR that the receiver
// destroys); every text handed in is copied, so the caller may destroy it right
// after the call.
#pragma once

#include <kycore/kyunknown.h>
#include <pi/piarrays.h>

#include <cstdint>

namespace PI
{
// Attribute type codes of the object framework. These are not variant type
// codes: the comment names the variant type that values of the attribute carry.
enum class AttributeType : uint32_t
{
    DateTime = 5,             // KY_VT_DATETIME64
    Int32 = 10,               // KY_VT_INT32
    String = 12,              // KY_VT_STR
    TimeSpan = 13,            // KY_VT_TIMESPAN64
    UInt32 = 16,              // KY_VT_UINT32
    FileSize = 17,            // KY_VT_UINT16 (the 64-bit size)
    Uuid = 18,                // KY_VT_UUID
    Content = 19,             // KY_VT_BLOB
    MultiLanguageString = 20, // an interface answering IMultiLanguageString
    Bool = 21,                // KY_VT_BOOL
    Ref = 22,                 // KY_VT_REF
    Any = 23,                 // KY_VT_VARIANT or KY_VT_STR
    UInt32Set = 0x50          // UInt32 with the bit 0x40: a set of numbers
};

// Kind code of a type: the framework root type it descends from.
enum class ObjectKind : uint32_t
{
    BaseObject = 0,
    System = 1,
    Object = 2,
    Element = 3,
    SubElement = 4,
    Instance = 5
};

// How an attribute gets its value. A relation's id and its uuid attribute's id
// count as attribute ids of the owning type.
enum class AttributeKind : uint32_t
{
    Stored = 0,      // kept by the framework, written through attribute access
    Provided = 1,    // answered by the named provider component
    Relation = 2,    // the owning side of a relation
    RelationUuid = 3 // the global id(s) of the objects a relation links
};

struct IObjectType;
struct IAttributeInfo;
struct IRelationInfo;

inline constexpr KYUUID IID_IObjectTypeFactoryInitializer = {
    0xD30357E3, 0x88A2, 0x423B, {0x9A, 0x05, 0x40, 0x7C, 0x60, 0xA6, 0x75, 0x18}};
inline constexpr KYUUID IID_IObjectTypeFactory = {
    0xB203E949, 0x424F, 0x44D8, {0xB2, 0x81, 0x2F, 0x65, 0x9B, 0xA9, 0x07, 0xD2}};
inline constexpr KYUUID IID_IObjectType = {
    0x12AD86B7, 0x017C, 0x45D3, {0x94, 0x6F, 0x40, 0x37, 0x7E, 0x8A, 0x9C, 0xF6}};
// Callers reach builders only through CreateObjectType and AddRelation; the
// ids exist so that the objects answer QueryInterface like any other.
inline constexpr KYUUID IID_IObjectTypeBuilder = {
    0x9B143D86, 0x51BE, 0x4A8C, {0xA8, 0x95, 0x71, 0x0D, 0x45, 0x7D, 0x9A, 0x3E}};
inline constexpr KYUUID IID_IRelationBuilder = {
    0xA3C51DD8, 0x3B61, 0x4675, {0xA3, 0x81, 0x22, 0x5C, 0x26, 0x1F, 0x95, 0x09}};
inline constexpr KYUUID IID_IAttributeInfo = {
    0x2575C83B, 0x601A, 0x49EE, {0x81, 0xE9, 0xC7, 0xFB, 0xD5, 0xB7, 0xED, 0x71}};
inline constexpr KYUUID IID_IRelationInfo = {
    0xBC632CCD, 0x0C0C, 0x46CC, {0xBB, 0xBE, 0x0F, 0xF3, 0x34, 0x48, 0x82, 0x0F}};
inline constexpr KYUUID IID_IRelationInfoArray = {
    0xC35DF9B1, 0x5A8F, 0x421B, {0xB3, 0x05, 0x82, 0xFA, 0xEB, 0xA5, 0x48, 0x2F}};

struct IRelationInfoArray : IInterfaceArrayOf<IRelationInfo, IID_IRelationInfoArray>
{
protected:
    ~IRelationInfoArray() = default;
};

// Defines the target types of one relation.
struct IRelationBuilder : IKyUnknown
{
    // A type whose objects the relation may link; an abstract type admits the
    // objects of its concrete subtypes. The type may be defined later.
    virtual KYRESULT AddTargetType(const KYCHAR* typeName) = 0;

protected:
    ~IRelationBuilder() = default;
};

// Defines the members of one type. Ids are unique along one inheritance chain:
// an id or name that the type or one of its bases already has is refused with
// KY_R_INVALID_ARGUMENTS.
struct IObjectTypeBuilder : IKyUnknown
{
    // *name receives a new text: the name of the type being defined.
    virtual KYRESULT GetName(KYSTR* name) = 0;
    // An attribute whose value the named provider component answers.
    virtual KYRESULT AddProvidedAttribute(uint32_t id, const KYCHAR* name, AttributeType type,
                                          const KYCHAR* providerName) = 0;
    // A stored attribute; the default value is copied.
    virtual KYRESULT AddAttribute(uint32_t id, const KYCHAR* name, AttributeType type,
                                  KYVARIANT defaultValue) = 0;
    virtual KYRESULT AddBusinessLogic(const KYCHAR* name) = 0;
    // The owning side of a relation; toOne is 1 where it links at most one
    // object, 0 where any number. The inverse side is provided under
    // inverseName on every target type and its subtypes.
    virtual KYRESULT AddRelation(uint32_t relationId, const KYCHAR* name, uint32_t uuidAttributeId,
                                 const KYCHAR* uuidAttributeName, const KYCHAR* inverseName, uint32_t toOne,
                                 IRelationBuilder** relation) = 0;

protected:
    ~IObjectTypeBuilder() = default;
};

struct IObjectTypeFactory : IKyUnknown
{
    // version is 1 for every type of this framework. baseTypeName is "" for the
    // root type only. An existing name or an unknown base answers
    // KY_R_INVALID_ARGUMENTS.
    virtual KYRESULT CreateObjectType(const KYCHAR* name, ObjectKind kind, uint32_t typeId, uint32_t version,
                                      const KYCHAR* baseTypeName, uint8_t abstractFlag,
                                      IObjectTypeBuilder** builder) = 0;
    // KY_R_NOT_EXISTING for a name that no type has; *type is then null.
    virtual KYRESULT GetObjectType(const KYCHAR* name, IObjectType** type) = 0;
    // Every defined type, in the order of definition.
    virtual KYRESULT GetObjectTypes(IObjectTypeArray** types) = 0;

protected:
    ~IObjectTypeFactory() = default;
};

// Implemented by a module that defines types; the host calls it once with its
// factory.
struct IObjectTypeFactoryInitializer : IKyUnknown
{
    virtual KYRESULT OnInitialize(IObjectTypeFactory* factory) = 0;

protected:
    ~IObjectTypeFactoryInitializer() = default;
};

// One attribute of a type as the framework knows it: stored, provided, or the
// id or uuid attribute of an owning relation.
struct IAttributeInfo : IKyUnknown
{
    virtual KYRESULT GetName(KYSTR* name) = 0;
    virtual KYRESULT GetId(uint32_t* id) = 0;
    // The provider of a provided attribute; "" for every other kind.
    virtual KYRESULT GetProviderName(KYSTR* name) = 0;
    // The attribute type code. Relations and their uuid attributes have none:
    // KY_R_NOT_SUPPORTED.
    virtual KYRESULT GetType(AttributeType* type) = 0;
    virtual KYRESULT GetKind(AttributeKind* kind) = 0;

protected:
    ~IAttributeInfo() = default;
};

// One relation visible on a type: an owning side, defined with the type or one
// of its bases, or an inverse side, provided on the targets of an owning side.
struct IRelationInfo : IKyUnknown
{
    // The relation id; an inverse side has no ids of its own:
    // KY_R_NOT_SUPPORTED.
    virtual KYRESULT GetAttributeId(uint32_t* id) = 0;
    // The id of the uuid attribute; KY_R_NOT_SUPPORTED for an inverse side.
    virtual KYRESULT GetUuidAttributeId(uint32_t* id) = 0;
    virtual KYRESULT GetName(KYSTR* name) = 0;
    // The name of the other side.
    virtual KYRESULT GetInverseName(KYSTR* name) = 0;
    // "" for an inverse side.
    virtual KYRESULT GetUuidAttributeName(KYSTR* name) = 0;
    // An inverse side links any number of objects.
    virtual KYRESULT IsToOne(bool* toOne) = 0;
    virtual KYRESULT IsInverse(bool* inverse) = 0;
    // The types whose objects this side may link: the targets of an owning
    // side, the owning types of an inverse side. A listed type admits its
    // subtypes too.
    virtual KYRESULT GetTargetTypes(IObjectTypeArray** types) = 0;

protected:
    ~IRelationInfo() = default;
};

struct IObjectType : IKyUnknown
{
    // By name or id along the inheritance chain; relations and their uuid
    // attributes answer too. KY_R_NOT_EXISTING when the type has no such
    // attribute; *info is then null.
    virtual KYRESULT GetAttribute(const KYCHAR* name, IAttributeInfo** info) = 0;
    virtual KYRESULT GetAttribute(uint32_t id, IAttributeInfo** info) = 0;
    virtual KYRESULT GetName(KYSTR* name) = 0;
    virtual KYRESULT GetOstraObjectTypeId(uint32_t* typeId) = 0;
    virtual KYRESULT GetKind(ObjectKind* kind) = 0;
    virtual KYRESULT IsAbstract(bool* isAbstract) = 0;
    // The root type answers 0 and a null base.
    virtual KYRESULT GetBaseType(IObjectType** base) = 0;
    // True for the named type itself and for every type it derives from.
    virtual KYRESULT IsKindOf(const KYCHAR* typeName, bool* result) = 0;
    // An owning relation of the type or one of its bases, by relation id.
    // KY_R_NOT_EXISTING when there is none.
    virtual KYRESULT GetRelation(uint32_t relationId, IRelationInfo** info) = 0;
    // Any relation visible on the type, owning or inverse side, by name.
    virtual KYRESULT GetRelationByName(const KYCHAR* name, IRelationInfo** info) = 0;
    // The owning relations of the type and its bases, the root's first.
    virtual KYRESULT GetRelations(IRelationInfoArray** infos) = 0;

protected:
    ~IObjectType() = default;
};
} // namespace PI
