/*
 * Holds a tree of object types with their attributes and relations, and answers lookups by name,
 * id, ancestry and relation target. Types are defined base first, then attributes, relations and
 * target names are added to them, and lookups mostly climb from a type through its bases.
 * Definitions are owned by the type that declares them, while the name and id indexes hold plain
 * pointers into them. One mutex guards the indexes and the growing lists; methods ending in Locked
 * expect the caller to hold it. Changes also advance m_Generation, and a reset retires definitions
 * instead of destroying them.
 */
#include "typeregistry.h"

#include <algorithm>
#include <mutex>

namespace HostRuntime::TypeFactory
{
namespace
{
// The attribute provider of the framework's base types answers these two
// attributes from the object itself.
constexpr std::wstring_view ObjectAttributeProvider = L"PIOstraAttributeProvider";
constexpr std::wstring_view GlobalIdAttribute = L"GlobalId";
constexpr std::wstring_view RefAttribute = L"Ref";
// Stored attributes of the root type that the framework keeps up itself.
constexpr std::wstring_view CreationTimeAttribute = L"CreationTime";
constexpr std::wstring_view ModificationTimeAttribute = L"LastModificationTime";
// The id attribute of each root kind (SystemId, ObjectId, ...).
constexpr uint32_t NumericIdAttribute = 1;
// Business logics that tell a subtype by a number: the subtype's type id less
// the id of the type that defines the provided attribute.
constexpr std::wstring_view SubtypeNumberingLogics[] = {L"KESHReportTriggerBusinessLogic",
                                                        L"KESHReportStorageLocationBusinessLogic"};

bool IsSubtypeNumbering(std::wstring_view provider)
{
    return std::find(std::begin(SubtypeNumberingLogics), std::end(SubtypeNumberingLogics), provider) !=
           std::end(SubtypeNumberingLogics);
}

// A null type counts as no root, so callers can pass a base pointer without checking it first.
bool IsRootType(const CObjectTypeDef* type)
{
    return type != nullptr && type->Base() == nullptr;
}
} // namespace

CTypeRegistry& CTypeRegistry::Instance()
{
    // Built on the first call; the language lets one thread run the constructor while others wait
    // for it.
    static CTypeRegistry registry;
    return registry;
}

// --- types -----------------------------------------------------------------

const CObjectTypeDef* CTypeRegistry::FindTypeLocked(std::wstring_view name) const
{
    const auto found = m_ByName.find(name);
    return found != m_ByName.end() ? found->second : nullptr;
}

const CObjectTypeDef* CTypeRegistry::FindType(std::wstring_view name) const
{
    std::lock_guard lock(m_Mutex);
    return FindTypeLocked(name);
}

// Answers only when exactly one concrete type carries the id. Abstract types are not in this
// index, and an id shared by two concrete types gives null instead of an arbitrary pick.
const CObjectTypeDef* CTypeRegistry::FindTypeById(uint32_t typeId) const
{
    std::lock_guard lock(m_Mutex);
    const auto found = m_ConcreteById.find(typeId);
    return found != m_ConcreteById.end() && found->second.size() == 1 ? found->second.front() : nullptr;
}

// The list is a copy in order of definition, so a caller can walk it without the lock while
// further types are being defined.
std::vector<const CObjectTypeDef*> CTypeRegistry::Types() const
{
    std::lock_guard lock(m_Mutex);
    std::vector<const CObjectTypeDef*> types;
    types.reserve(m_Types.size());
    for (const auto& type : m_Types)
        types.push_back(type.get());
    return types;
}

size_t CTypeRegistry::TypeCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Types.size();
}

std::vector<const CObjectTypeDef*> CTypeRegistry::SelfAndDerived(const CObjectTypeDef& type) const
{
    std::lock_guard lock(m_Mutex);
    // The list doubles as the work queue: entries before next are expanded, those after it still
    // wait. The inner loop runs over m_Derived of a type and not over this vector, so growing it
    // does not disturb the iteration.
    std::vector<const CObjectTypeDef*> result{&type};
    // Breadth first over the subtype lists; a subtype is always defined after
    // its base, so sorting by position gives the order of definition.
    for (size_t next = 0; next < result.size(); ++next)
        for (const CObjectTypeDef* derived : result[next]->m_Derived)
            result.push_back(derived);
    // Breadth first order can differ from the order of definition. With A, B under A, C under B
    // and D under A defined in that order, the walk gives A, B, D, C and the sort restores A, B,
    // C, D.
    std::sort(result.begin(), result.end(),
              [](const CObjectTypeDef* a, const CObjectTypeDef* b) { return a->m_Position < b->m_Position; });
    return result;
}

// Climbs from the type to its root and then reverses, so the root comes first and the type itself
// last. It takes no lock, which lets methods that already hold m_Mutex call it; it reads only base
// links, which are set before a type is published.
std::vector<const CObjectTypeDef*> CTypeRegistry::Chain(const CObjectTypeDef& type)
{
    std::vector<const CObjectTypeDef*> chain;
    for (const CObjectTypeDef* t = &type; t != nullptr; t = t->m_Base)
        chain.push_back(t);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// Returns a copy, since AddBusinessLogic may grow the list once the lock is released. Only names
// added to this very type are given, not those of its bases.
std::vector<std::wstring> CTypeRegistry::BusinessLogics(const CObjectTypeDef& type) const
{
    std::lock_guard lock(m_Mutex);
    return type.m_BusinessLogics;
}

// --- attributes --------------------------------------------------------------

const CAttributeDef* CTypeRegistry::FindAttributeLocked(const CObjectTypeDef& type,
                                                        std::wstring_view name) const
{
    // The type's own index is tried before those of its bases, so the nearest definition is the
    // one returned.
    for (const CObjectTypeDef* t = &type; t != nullptr; t = t->m_Base)
    {
        const auto found = t->m_AttributesByName.find(name);
        if (found != t->m_AttributesByName.end())
            return found->second;
    }
    return nullptr;
}

const CAttributeDef* CTypeRegistry::FindAttributeLocked(const CObjectTypeDef& type, uint32_t id) const
{
    for (const CObjectTypeDef* t = &type; t != nullptr; t = t->m_Base)
    {
        const auto found = t->m_AttributesById.find(id);
        if (found != t->m_AttributesById.end())
            return found->second;
    }
    return nullptr;
}

const CAttributeDef* CTypeRegistry::FindAttribute(const CObjectTypeDef& type, std::wstring_view name) const
{
    std::lock_guard lock(m_Mutex);
    return FindAttributeLocked(type, name);
}

const CAttributeDef* CTypeRegistry::FindAttribute(const CObjectTypeDef& type, uint32_t id) const
{
    std::lock_guard lock(m_Mutex);
    return FindAttributeLocked(type, id);
}

// Lists inherited attributes before the type's own, and within one type keeps the order of
// addition. A relation contributes two entries here, the relation attribute and its uuid
// attribute.
std::vector<const CAttributeDef*> CTypeRegistry::Attributes(const CObjectTypeDef& type) const
{
    std::lock_guard lock(m_Mutex);
    std::vector<const CAttributeDef*> attributes;
    for (const CObjectTypeDef* t : Chain(type))
        for (const auto& attribute : t->m_Attributes)
            attributes.push_back(attribute.get());
    return attributes;
}

// --- relations ---------------------------------------------------------------

const CRelationDef* CTypeRegistry::FindRelation(const CObjectTypeDef& type, uint32_t relationId) const
{
    std::lock_guard lock(m_Mutex);
    for (const CObjectTypeDef* t = &type; t != nullptr; t = t->m_Base)
        for (const auto& relation : t->m_Relations)
            if (relation->Id == relationId)
                return relation.get();
    return nullptr;
}

std::vector<const CRelationDef*> CTypeRegistry::Relations(const CObjectTypeDef& type) const
{
    std::lock_guard lock(m_Mutex);
    std::vector<const CRelationDef*> relations;
    for (const CObjectTypeDef* t : Chain(type))
        for (const auto& relation : t->m_Relations)
            relations.push_back(relation.get());
    return relations;
}

std::vector<std::wstring> CTypeRegistry::TargetNames(const CRelationDef& relation) const
{
    std::lock_guard lock(m_Mutex);
    return relation.m_TargetNames;
}

// Target names may be added before the type they name exists. Such names are passed over here, so
// the result can be shorter than TargetNames and grow as types are defined.
std::vector<const CObjectTypeDef*> CTypeRegistry::Targets(const CRelationDef& relation) const
{
    std::lock_guard lock(m_Mutex);
    std::vector<const CObjectTypeDef*> targets;
    for (const std::wstring& name : relation.m_TargetNames)
        if (const CObjectTypeDef* target = FindTypeLocked(name))
            targets.push_back(target);
    return targets;
}

// Naming a type as target also admits its subtypes: the candidate's bases are climbed until one of
// their names is in the list. A relation without target names admits nothing.
bool CTypeRegistry::AdmitsLocked(const CRelationDef& relation, const CObjectTypeDef& type) const
{
    for (const CObjectTypeDef* t = &type; t != nullptr; t = t->m_Base)
        if (std::find(relation.m_TargetNames.begin(), relation.m_TargetNames.end(), t->m_Name) !=
            relation.m_TargetNames.end())
            return true;
    return false;
}

bool CTypeRegistry::Admits(const CRelationDef& relation, const CObjectTypeDef& type) const
{
    std::lock_guard lock(m_Mutex);
    return AdmitsLocked(relation, type);
}

// Appends the sides seen from a type, root first: a forward side for each relation it owns or
// inherits, and inverse sides for relations that target it or a base. Inverse relations with the
// same inverse name share one side, so two relations that both use the inverse name Parent give
// one side with two relations.
void CTypeRegistry::CollectSidesLocked(const CObjectTypeDef& type, std::vector<CRelationSide>& sides) const
{
    // The pointer leads into sides and is invalid after the next push_back, which is why the name
    // is looked up anew for each relation.
    auto sideNamed = [&sides](std::wstring_view name) -> CRelationSide*
    {
        for (CRelationSide& side : sides)
            if (side.Name == name)
                return &side;
        return nullptr;
    };
    for (const CObjectTypeDef* t : Chain(type))
    {
        for (const auto& relation : t->m_Relations)
            sides.push_back(CRelationSide{relation->Name, false, {relation.get()}});
        const auto targeted = m_TargetedBy.find(t->m_Name);
        if (targeted == m_TargetedBy.end())
            continue;
        // When the name already belongs to a forward side, the inverse relation is left out. A
        // relation that targets both a base and its subtype turns up twice in this walk, and the
        // search in the side's list keeps it from being entered again.
        for (const CRelationDef* relation : targeted->second)
        {
            CRelationSide* side = sideNamed(relation->InverseName);
            if (side == nullptr)
                sides.push_back(CRelationSide{relation->InverseName, true, {relation}});
            else if (side->Inverse && std::find(side->Relations.begin(), side->Relations.end(), relation) ==
                                          side->Relations.end())
                side->Relations.push_back(relation);
        }
    }
}

std::optional<CRelationSide> CTypeRegistry::FindRelationSide(const CObjectTypeDef& type,
                                                             std::wstring_view name) const
{
    std::lock_guard lock(m_Mutex);
    std::vector<CRelationSide> sides;
    CollectSidesLocked(type, sides);
    // A name can stand for both directions: if a base is targeted under the inverse name Items and
    // a subtype then defines a relation Items, the inverse side comes earlier in the list. The
    // first pass therefore looks for forward sides alone, and the second accepts what is left.
    // Moving out is fine because the list is local.
    for (CRelationSide& side : sides)
        if (side.Name == name && !side.Inverse)
            return std::move(side);
    for (CRelationSide& side : sides)
        if (side.Name == name)
            return std::move(side);
    return std::nullopt;
}

std::vector<CRelationSide> CTypeRegistry::RelationSides(const CObjectTypeDef& type) const
{
    std::lock_guard lock(m_Mutex);
    std::vector<CRelationSide> sides;
    CollectSidesLocked(type, sides);
    return sides;
}

// Goes from the type up to its root, so relations that name the type itself come before those that
// name a base. A relation naming both is listed once, at its nearest match.
std::vector<const CRelationDef*> CTypeRegistry::RelationsTargeting(const CObjectTypeDef& type) const
{
    std::lock_guard lock(m_Mutex);
    std::vector<const CRelationDef*> relations;
    for (const CObjectTypeDef* t = &type; t != nullptr; t = t->m_Base)
    {
        const auto targeted = m_TargetedBy.find(t->m_Name);
        if (targeted == m_TargetedBy.end())
            continue;
        for (const CRelationDef* relation : targeted->second)
            if (std::find(relations.begin(), relations.end(), relation) == relations.end())
                relations.push_back(relation);
    }
    return relations;
}

// --- values ------------------------------------------------------------------

bool CTypeRegistry::AutomaticValue(const CObjectTypeDef& type, const CAttributeDef& attribute,
                                   const CObjectFacts& facts, CKyVariant& value) const
{
    if (attribute.Kind == PI::AttributeKind::Provided)
    {
        if (attribute.Provider == ObjectAttributeProvider)
        {
            if (attribute.Name == GlobalIdAttribute)
            {
                value = CKyVariant::FromUUID(facts.GlobalId);
                return true;
            }
            if (attribute.Name == RefAttribute)
            {
                // A failed allocation has to throw: returning false would tell the caller that Ref
                // has no automatic value.
                KYREF ref = KyCreateREF();
                if (ref == nullptr)
                    throw std::bad_alloc();
                *ref = facts.Ref;
                KYVARIANT raw;
                KyVariantInit(&raw);
                raw.vt = KY_VT_REF;
                raw.refVal = ref;
                value.Attach(raw);
                return true;
            }
            return false;
        }
        // The owner must be the type itself or one of its bases, otherwise the difference of the
        // ids means nothing.
        if (IsSubtypeNumbering(attribute.Provider) && attribute.Owner != nullptr &&
            type.IsKindOf(*attribute.Owner))
        {
            // With an owner of type id 400, a subtype with id 403 gets 3 and the owner itself gets
            // 0. The subtraction is unsigned, so it relies on subtype ids not lying below the
            // owner's.
            value = CKyVariant::FromUInt32(type.m_TypeId - attribute.Owner->m_TypeId);
            return true;
        }
        return false;
    }
    if (attribute.Kind != PI::AttributeKind::Stored || attribute.Owner == nullptr)
        return false;
    // Name, owner and value type must all match. A subtype's attribute that happens to be called
    // CreationTime is thus treated as ordinary stored data.
    if (IsRootType(attribute.Owner) && attribute.Type == PI::AttributeType::DateTime)
    {
        if (attribute.Name == CreationTimeAttribute)
        {
            value = CKyVariant::FromDateTime(facts.CreationTime);
            return true;
        }
        if (attribute.Name == ModificationTimeAttribute)
        {
            value = CKyVariant::FromDateTime(facts.ModificationTime);
            return true;
        }
    }
    // The owner has to be a direct subtype of a root. An attribute with this id on the root itself
    // fails the test, because the root's base is null. Deeper types are covered too, since the
    // attribute they inherit still names that direct subtype as owner.
    if (attribute.Id == NumericIdAttribute && IsRootType(attribute.Owner->m_Base))
    {
        value = CKyVariant::FromUInt32(facts.NumericId);
        return true;
    }
    return false;
}

// --- definition --------------------------------------------------------------

KYRESULT CTypeRegistry::DefineType(std::wstring_view name, PI::ObjectKind kind, uint32_t typeId,
                                   uint32_t version, std::wstring_view baseName, bool isAbstract,
                                   CObjectTypeDef** defined)
{
    if (defined == nullptr)
        return KY_R_INVALID_POINTER;
    *defined = nullptr;
    std::lock_guard lock(m_Mutex);
    // Advanced under the lock and before the checks, so refused calls move it as well. Whoever
    // reads the new number with acquire ordering and then takes m_Mutex waits until the change is
    // complete.
    m_Generation.fetch_add(1, std::memory_order_release);
    if (name.empty() || FindTypeLocked(name) != nullptr)
        return KY_R_INVALID_ARGUMENTS;
    const CObjectTypeDef* base = nullptr;
    if (!baseName.empty())
    {
        base = FindTypeLocked(baseName);
        if (base == nullptr)
            return KY_R_INVALID_ARGUMENTS;
        // Below the root's direct subtypes every type keeps its root's kind.
        if (!IsRootType(base) && base->m_Kind != kind)
            return KY_R_INVALID_ARGUMENTS;
    }
    auto type = std::make_unique<CObjectTypeDef>();
    type->m_Name = name;
    type->m_Kind = kind;
    type->m_TypeId = typeId;
    type->m_Version = version;
    type->m_Abstract = isAbstract;
    type->m_Base = base;
    type->m_Position = m_Types.size();
    // Kept because type gives up its pointer when it is moved into m_Types, while the indexes and
    // the caller still need the address.
    CObjectTypeDef* raw = type.get();
    // Room is made in all the lists before anything is entered. The insertion into m_ByName is
    // then the last step that can run out of memory, and the push_backs after it do not allocate,
    // so a type is registered completely or not at all.
    m_Types.reserve(m_Types.size() + 1);
    if (base != nullptr)
        const_cast<CObjectTypeDef*>(base)->m_Derived.reserve(base->m_Derived.size() + 1);
    if (!isAbstract)
    {
        // This may create an empty list for a new id. If a later step throws, the empty list
        // stays, and FindTypeById treats it as not found because its size is not 1.
        std::vector<const CObjectTypeDef*>& sameId = m_ConcreteById[typeId];
        sameId.reserve(sameId.size() + 1);
    }
    m_ByName.emplace(raw->m_Name, raw);
    if (!isAbstract)
        m_ConcreteById[typeId].push_back(raw);
    m_Types.push_back(std::move(type));
    if (base != nullptr)
        const_cast<CObjectTypeDef*>(base)->m_Derived.push_back(raw);
    *defined = raw;
    return 0;
}

// Adds a stored or provided attribute; the relation kinds are refused because AddRelation creates
// them together with their relation. The object is filled in before the lock is taken, which keeps
// that work out of the locked section.
KYRESULT CTypeRegistry::AddAttribute(CObjectTypeDef& type, uint32_t id, std::wstring_view name,
                                     PI::AttributeKind kind, PI::AttributeType attributeType,
                                     std::wstring_view provider, const KYVARIANT* defaultValue)
{
    if (name.empty() || kind == PI::AttributeKind::Relation || kind == PI::AttributeKind::RelationUuid)
        return KY_R_INVALID_ARGUMENTS;
    if (kind == PI::AttributeKind::Provided && provider.empty())
        return KY_R_INVALID_ARGUMENTS;
    auto attribute = std::make_unique<CAttributeDef>();
    attribute->Id = id;
    attribute->Name = name;
    attribute->Kind = kind;
    attribute->Type = attributeType;
    attribute->Owner = &type;
    // A provided attribute keeps its provider and ignores a default value; for other kinds it is
    // the provider that is ignored.
    if (kind == PI::AttributeKind::Provided)
        attribute->Provider = provider;
    else if (defaultValue != nullptr)
        attribute->Default = CKyVariant(*defaultValue);

    std::lock_guard lock(m_Mutex);
    m_Generation.fetch_add(1, std::memory_order_release);
    // Id and name must each be unused in the type and its bases, since lookups climb that same
    // chain.
    if (FindAttributeLocked(type, id) != nullptr || FindAttributeLocked(type, name) != nullptr)
        return KY_R_INVALID_ARGUMENTS;
    const CAttributeDef* raw = attribute.get();
    // With room reserved, the final push_back cannot fail. Only the two index insertions can, and
    // if the second does, the first is undone; otherwise the name index would point to an
    // attribute that is destroyed as the exception leaves.
    type.m_Attributes.reserve(type.m_Attributes.size() + 1);
    type.m_AttributesByName.emplace(raw->Name, raw);
    try
    {
        type.m_AttributesById.emplace(raw->Id, raw);
    }
    catch (...)
    {
        type.m_AttributesByName.erase(raw->Name);
        throw;
    }
    type.m_Attributes.push_back(std::move(attribute));
    return 0;
}

// One relation appears as two attributes, one for the relation and one for its uuid, both pointing
// back to it. With id 20 and uuidId 21, FindAttribute answers to both numbers. Ids and names must
// therefore differ from each other as well as from those in the chain.
KYRESULT CTypeRegistry::AddRelation(CObjectTypeDef& type, uint32_t id, std::wstring_view name,
                                    uint32_t uuidId, std::wstring_view uuidName,
                                    std::wstring_view inverseName, bool toOne, CRelationDef** defined)
{
    if (defined == nullptr)
        return KY_R_INVALID_POINTER;
    *defined = nullptr;
    if (name.empty() || uuidName.empty() || inverseName.empty() || id == uuidId || name == uuidName)
        return KY_R_INVALID_ARGUMENTS;
    auto relation = std::make_unique<CRelationDef>();
    relation->Owner = &type;
    relation->Id = id;
    relation->UuidId = uuidId;
    relation->Name = name;
    relation->UuidName = uuidName;
    relation->InverseName = inverseName;
    relation->ToOne = toOne;
    auto relationAttribute = std::make_unique<CAttributeDef>();
    relationAttribute->Id = id;
    relationAttribute->Name = name;
    relationAttribute->Kind = PI::AttributeKind::Relation;
    relationAttribute->Owner = &type;
    // This address stays valid when the unique_ptr is later moved into m_Relations, as only the
    // pointer moves and not the relation.
    relationAttribute->Relation = relation.get();
    auto uuidAttribute = std::make_unique<CAttributeDef>();
    uuidAttribute->Id = uuidId;
    uuidAttribute->Name = uuidName;
    uuidAttribute->Kind = PI::AttributeKind::RelationUuid;
    uuidAttribute->Owner = &type;
    uuidAttribute->Relation = relation.get();

    std::lock_guard lock(m_Mutex);
    m_Generation.fetch_add(1, std::memory_order_release);
    if (FindAttributeLocked(type, id) != nullptr || FindAttributeLocked(type, name) != nullptr ||
        FindAttributeLocked(type, uuidId) != nullptr || FindAttributeLocked(type, uuidName) != nullptr)
        return KY_R_INVALID_ARGUMENTS;
    for (const CObjectTypeDef* t = &type; t != nullptr; t = t->m_Base)
        for (const auto& existing : t->m_Relations)
            if (existing->Name == name)
                return KY_R_INVALID_ARGUMENTS;
    // Two places for the attribute pair and one for the relation, so that no push_back after the
    // index insertions can throw.
    type.m_Attributes.reserve(type.m_Attributes.size() + 2);
    type.m_Relations.reserve(type.m_Relations.size() + 1);
    CRelationDef* raw = relation.get();
    // The indexes must not keep an entry of a definition that is dropped
    // because a later insertion runs out of memory.
    try
    {
        for (auto* attribute : {relationAttribute.get(), uuidAttribute.get()})
        {
            type.m_AttributesByName.emplace(attribute->Name, attribute);
            type.m_AttributesById.emplace(attribute->Id, attribute);
        }
    }
    catch (...)
    {
        // The exception may come from any of the four insertions, so each entry is looked up
        // again. It is erased only if it points to this attribute, which leaves entries of other
        // definitions alone.
        for (auto* attribute : {relationAttribute.get(), uuidAttribute.get()})
        {
            const auto byName = type.m_AttributesByName.find(attribute->Name);
            if (byName != type.m_AttributesByName.end() && byName->second == attribute)
                type.m_AttributesByName.erase(byName);
            const auto byId = type.m_AttributesById.find(attribute->Id);
            if (byId != type.m_AttributesById.end() && byId->second == attribute)
                type.m_AttributesById.erase(byId);
        }
        throw;
    }
    type.m_Attributes.push_back(std::move(relationAttribute));
    type.m_Attributes.push_back(std::move(uuidAttribute));
    type.m_Relations.push_back(std::move(relation));
    *defined = raw;
    return 0;
}

// Records the target by name, so the type may be defined later. Adding the same name twice
// succeeds without a second entry.
KYRESULT CTypeRegistry::AddTargetType(CRelationDef& relation, std::wstring_view typeName)
{
    if (typeName.empty())
        return KY_R_INVALID_ARGUMENTS;
    std::lock_guard lock(m_Mutex);
    m_Generation.fetch_add(1, std::memory_order_release);
    if (std::find(relation.m_TargetNames.begin(), relation.m_TargetNames.end(), typeName) !=
        relation.m_TargetNames.end())
        return 0;
    // Room first, so that the name and its index entry are added together or
    // not at all.
    relation.m_TargetNames.reserve(relation.m_TargetNames.size() + 1);
    auto targeted = m_TargetedBy.find(typeName);
    if (targeted == m_TargetedBy.end())
        targeted = m_TargetedBy.emplace(std::wstring(typeName), std::vector<const CRelationDef*>{}).first;
    targeted->second.reserve(targeted->second.size() + 1);
    // The string is built before either list changes, because copying the name can still run out
    // of memory. The move and the pointer append that follow do not allocate.
    std::wstring name(typeName);
    relation.m_TargetNames.push_back(std::move(name));
    targeted->second.push_back(&relation);
    return 0;
}

// Names are appended in order of calls without a check for duplicates, so adding one twice lists
// it twice.
KYRESULT CTypeRegistry::AddBusinessLogic(CObjectTypeDef& type, std::wstring_view name)
{
    if (name.empty())
        return KY_R_INVALID_ARGUMENTS;
    std::lock_guard lock(m_Mutex);
    m_Generation.fetch_add(1, std::memory_order_release);
    type.m_BusinessLogics.emplace_back(name);
    return 0;
}

// Empties the registry for a new set of definitions; positions start again at 0 because they come
// from the size of m_Types.
void CTypeRegistry::Reset()
{
    std::lock_guard lock(m_Mutex);
    m_Generation.fetch_add(1, std::memory_order_release);
    m_ByName.clear();
    m_ConcreteById.clear();
    m_TargetedBy.clear();
    // Ownership passes to m_Retired, so pointers handed out earlier still lead to live types,
    // attributes and relations. Name and id lookups no longer find them, and the retired list
    // grows with each reset of a filled registry.
    for (auto& type : m_Types)
        m_Retired.push_back(std::move(type));
    m_Types.clear();
}
} // namespace HostRuntime::TypeFactory
