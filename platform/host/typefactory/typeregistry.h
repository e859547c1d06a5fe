// The host's registry of object types: one per host process, filled through
// the "PIObjectTypeFactory" plug-in by the initializer of a module (the host
// program, or a test, runs the module's OnInitialize against it). It knows no
// type of its own.
//
// This header is its C++ read side, for the other host plug-ins (the object
// framework, the attribute data adapter): types by name and by numeric id,
// base chains, attributes and relations along a chain, relation targets, the
// inverse sides, and the values that the framework and the attribute providers
// give attributes of an object. The same answers reach a module through
// PI::IObjectType (pi/objecttype.h); FromInterface maps those objects back.
//
// Lifetime: records are built once and never move or change their names, ids,
// base and flags, so callers keep plain pointers to them for as long as the
// process runs (a reset retires records, it does not free them). What grows
// while types are defined (members, targets, subtypes) is read only through
// the registry's operations, which take its lock.
//
// Definition rules (what CreateObjectType and the builders refuse, with
// KY_R_INVALID_ARGUMENTS): an empty or known type name; an unknown base; a
// kind other than the base's, below the root's direct subtypes; an attribute,
// relation or uuid attribute whose id or name the type's chain already has; an
// empty target type or business-logic name. Relation targets are kept by name
// and resolved when asked, so a target may be defined after the relation.
#pragma once

#include "framework/kycompptr.h"
#include "framework/kyvariant.h"
#include "host/hostsupport.h"
#include <kycore/kycore.h>
#include <pi/objecttype.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HostRuntime::TypeFactory
{
class CObjectTypeDef;
class CRelationDef;

// One attribute of a type. A relation defines two: its own id (kind Relation)
// and its uuid attribute (kind RelationUuid); both point at the relation.
struct CAttributeDef
{
    uint32_t Id = 0;
    std::wstring Name;
    PI::AttributeKind Kind = PI::AttributeKind::Stored;
    // Stored and Provided only.
    PI::AttributeType Type = PI::AttributeType::Any;
    // Provided only: the component that answers the value.
    std::wstring Provider;
    // Stored only: a copy of the default the definition gave.
    CKyVariant Default;
    const CObjectTypeDef* Owner = nullptr;
    const CRelationDef* Relation = nullptr;
};

// The owning side of a relation, defined with one type and inherited by its
// subtypes.
class CRelationDef
{
public:
    const CObjectTypeDef* Owner = nullptr;
    uint32_t Id = 0;
    uint32_t UuidId = 0;
    std::wstring Name;
    std::wstring UuidName;
    std::wstring InverseName;
    bool ToOne = false;

private:
    friend class CTypeRegistry;
    std::vector<std::wstring> m_TargetNames; // under the registry's lock
};

// A relation as one type sees it: its owning side (the type or a base defines
// it) or its inverse side (the type or a base is a target of owning sides with
// that inverse name; Relations lists them all, e.g. every Parent whose targets
// name the type for "Children"). An inverse side has no ids.
struct CRelationSide
{
    std::wstring Name;
    bool Inverse = false;
    std::vector<const CRelationDef*> Relations; // owning side: exactly one
};

class CObjectTypeDef
{
public:
    const std::wstring& Name() const noexcept { return m_Name; }
    PI::ObjectKind Kind() const noexcept { return m_Kind; }
    uint32_t TypeId() const noexcept { return m_TypeId; }
    uint32_t Version() const noexcept { return m_Version; }
    bool IsAbstract() const noexcept { return m_Abstract; }
    // Null for a root type.
    const CObjectTypeDef* Base() const noexcept { return m_Base; }
    // This type is other or derives from it.
    bool IsKindOf(const CObjectTypeDef& other) const noexcept
    {
        for (const CObjectTypeDef* type = this; type != nullptr; type = type->m_Base)
            if (type == &other)
                return true;
        return false;
    }

private:
    friend class CTypeRegistry;

    std::wstring m_Name;
    PI::ObjectKind m_Kind = PI::ObjectKind::BaseObject;
    uint32_t m_TypeId = 0;
    uint32_t m_Version = 0;
    bool m_Abstract = false;
    const CObjectTypeDef* m_Base = nullptr;
    size_t m_Position = 0; // in the order of definition

    // Under the registry's lock.
    std::vector<std::unique_ptr<CAttributeDef>> m_Attributes;
    std::map<std::wstring, const CAttributeDef*, std::less<>> m_AttributesByName;
    std::map<uint32_t, const CAttributeDef*> m_AttributesById;
    std::vector<std::unique_ptr<CRelationDef>> m_Relations;
    std::vector<std::wstring> m_BusinessLogics;
    std::vector<const CObjectTypeDef*> m_Derived;
};

// What the framework knows of one object, for the values it and the
// attribute providers give.
struct CObjectFacts
{
    KYUUID GlobalId{};
    KYREFDATA Ref{};
    // The value of the root kind's id attribute (SystemId, ObjectId, ...).
    uint32_t NumericId = 0;
    // KY_VT_DATETIME64 ticks.
    int64_t CreationTime = 0;
    int64_t ModificationTime = 0;
};

class HOSTSUPPORT_API CTypeRegistry
{
public:
    // The registry of this host process.
    static CTypeRegistry& Instance();

    CTypeRegistry() = default;
    CTypeRegistry(const CTypeRegistry&) = delete;
    CTypeRegistry& operator=(const CTypeRegistry&) = delete;

    // --- types ---
    const CObjectTypeDef* FindType(std::wstring_view name) const;
    // The one concrete type with the numeric id; null when none or several
    // concrete types have it.
    const CObjectTypeDef* FindTypeById(uint32_t typeId) const;
    // Every type in the order of definition.
    std::vector<const CObjectTypeDef*> Types() const;
    size_t TypeCount() const;
    // The type and every type derived from it, in the order of definition.
    std::vector<const CObjectTypeDef*> SelfAndDerived(const CObjectTypeDef& type) const;
    // From the root down to the type.
    static std::vector<const CObjectTypeDef*> Chain(const CObjectTypeDef& type);
    // Own business logics in the order of definition.
    std::vector<std::wstring> BusinessLogics(const CObjectTypeDef& type) const;

    // --- attributes (along the chain; relations and uuid attributes too) ---
    const CAttributeDef* FindAttribute(const CObjectTypeDef& type, std::wstring_view name) const;
    const CAttributeDef* FindAttribute(const CObjectTypeDef& type, uint32_t id) const;
    // Root's first; within a type in the order of definition.
    std::vector<const CAttributeDef*> Attributes(const CObjectTypeDef& type) const;

    // --- relations ---
    // An owning relation of the type or a base, by relation id.
    const CRelationDef* FindRelation(const CObjectTypeDef& type, uint32_t relationId) const;
    // The owning relations of the type and its bases, the root's first.
    std::vector<const CRelationDef*> Relations(const CObjectTypeDef& type) const;
    // Target names as defined, and the ones of them that are defined by now.
    std::vector<std::wstring> TargetNames(const CRelationDef& relation) const;
    std::vector<const CObjectTypeDef*> Targets(const CRelationDef& relation) const;
    // Whether the relation may link an object of the type: the type is a
    // target or derives from one (an abstract target admits its subtypes).
    bool Admits(const CRelationDef& relation, const CObjectTypeDef& type) const;
    // A relation visible on the type by name, owning side before inverse side.
    std::optional<CRelationSide> FindRelationSide(const CObjectTypeDef& type, std::wstring_view name) const;
    // Every relation visible on the type: for each type of the chain, root
    // first, its owning relations, then the inverse sides on it.
    std::vector<CRelationSide> RelationSides(const CObjectTypeDef& type) const;
    // Owning relations of any type that may link an object of the type.
    std::vector<const CRelationDef*> RelationsTargeting(const CObjectTypeDef& type) const;

    // --- values ---
    // The value that the framework or the attribute's provider gives an
    // object's attribute: the global id and the REF (from
    // "PIOstraAttributeProvider"), the root kind's id attribute, the creation
    // and modification times of the root type, and the DataType that a
    // business logic provides (the subtype's number: its type id less that of
    // the type that defines the attribute). False, with value untouched, for
    // an attribute that is written by request.
    bool AutomaticValue(const CObjectTypeDef& type, const CAttributeDef& attribute, const CObjectFacts& facts,
                        CKyVariant& value) const;

    // --- the faces handed to modules ---
    // A new PI::IObjectType of the type (one reference).
    static CKyCompPtr<PI::IObjectType> Interface(const CObjectTypeDef& type);
    // The record behind a face that this registry made; null for any other.
    static const CObjectTypeDef* FromInterface(PI::IObjectType* type);
    static const CAttributeDef* FromInterface(PI::IAttributeInfo* info);
    static const CRelationSide* FromInterface(PI::IRelationInfo* info);

    // --- definition (the factory's builders) ---
    KYRESULT DefineType(std::wstring_view name, PI::ObjectKind kind, uint32_t typeId, uint32_t version,
                        std::wstring_view baseName, bool isAbstract, CObjectTypeDef** defined);
    KYRESULT AddAttribute(CObjectTypeDef& type, uint32_t id, std::wstring_view name, PI::AttributeKind kind,
                          PI::AttributeType attributeType, std::wstring_view provider,
                          const KYVARIANT* defaultValue);
    KYRESULT AddRelation(CObjectTypeDef& type, uint32_t id, std::wstring_view name, uint32_t uuidId,
                         std::wstring_view uuidName, std::wstring_view inverseName, bool toOne,
                         CRelationDef** defined);
    KYRESULT AddTargetType(CRelationDef& relation, std::wstring_view typeName);
    KYRESULT AddBusinessLogic(CObjectTypeDef& type, std::wstring_view name);

    // Forgets every type, as in a fresh host. Records already handed out stay
    // readable (they are retired, not freed), but are no longer found.
    void Reset();

    // Changes with every definition call and reset (also a refused one): an
    // answer kept from an earlier generation may be out of date.
    uint64_t Generation() const noexcept { return m_Generation.load(std::memory_order_acquire); }

private:
    const CObjectTypeDef* FindTypeLocked(std::wstring_view name) const;
    const CAttributeDef* FindAttributeLocked(const CObjectTypeDef& type, std::wstring_view name) const;
    const CAttributeDef* FindAttributeLocked(const CObjectTypeDef& type, uint32_t id) const;
    bool AdmitsLocked(const CRelationDef& relation, const CObjectTypeDef& type) const;
    void CollectSidesLocked(const CObjectTypeDef& type, std::vector<CRelationSide>& sides) const;

    mutable std::mutex m_Mutex;
    std::atomic<uint64_t> m_Generation{0};
    std::vector<std::unique_ptr<CObjectTypeDef>> m_Types;
    std::map<std::wstring, CObjectTypeDef*, std::less<>> m_ByName;
    // Numeric id -> the concrete types that have it.
    std::map<uint32_t, std::vector<const CObjectTypeDef*>> m_ConcreteById;
    // Target type name -> owning relations that name it, in definition order.
    std::map<std::wstring, std::vector<const CRelationDef*>, std::less<>> m_TargetedBy;
    std::vector<std::unique_ptr<CObjectTypeDef>> m_Retired;
};

// The test controls of the "PIObjectTypeFactory" kind. Calls that can be
// refused and that are recorded, with their details:
//   "CreateObjectType"      name,kind,0xTYPEID,version,base,abstract
//   "AddProvidedAttribute"  id,name,type,provider
//   "AddAttribute"          id,name,type,default ("empty" or "vt=N")
//   "AddRelation"           id,name,uuidId,uuidName,inverse,toOne
//   "AddTargetType"         name
//   "AddBusinessLogic"      name
//   "GetObjectType"         name
//   "GetObjectTypes"
// Recorded only, when the last reference goes:
//   "ReleaseRelationBuilder"  the relation's owner.name
//   "ReleaseObjectTypeBuilder" the type's name
// Refusable only, never recorded (the service asks them all the time):
//   "IObjectType::GetAttribute", "IObjectType::GetOstraObjectTypeId",
//   "IObjectType::GetRelation", "IObjectType::GetRelations",
//   "IAttributeInfo::GetId", "IAttributeInfo::GetType",
//   "IRelationInfo::GetAttributeId", "IRelationInfo::GetUuidAttributeId".
// A refused call changes nothing and hands out nothing.
HOSTSUPPORT_API HostSupport::CPluginControl& Control();

// Definition objects (type and relation builders) alive right now.
HOSTSUPPORT_API uint32_t LiveBuilderCount();

// A new factory of the host's registry (one reference), as the plug-in key
// hands it out.
HOSTSUPPORT_API CKyCompPtr<PI::IObjectTypeFactory> CreateFactory();

// Runs a module's type initializer against the host's registry, as the host
// does once it has loaded the module: queries PI::IObjectTypeFactoryInitializer
// and calls OnInitialize with a new factory. Answers OnInitialize's result.
HOSTSUPPORT_API KYRESULT RunTypeInitializer(IKyUnknown* initializer);
} // namespace HostRuntime::TypeFactory
