// What the object store knows about object types: the host's type registry,
// seen through the few questions the store asks, so the store hard-codes no
// type. The registry's records live as long as the process; the catalog adds
// one small record per type (its face for modules and its tree relation) and
// keeps plain pointers to both.
#pragma once

#include "host/typefactory/typeregistry.h"

#include "framework/kycompptr.h"
#include "framework/kyvariant.h"
#include "kycore/kyresult.h"
#include <pi/objecttype.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace HostRuntime::ObjectFramework
{
using CRelationDef = TypeFactory::CRelationDef;
using CAttributeDef = TypeFactory::CAttributeDef;
using CObjectFacts = TypeFactory::CObjectFacts;

// The object tree of the framework's base types is the relation of this name:
// an object's parent is the one object it links there.
inline constexpr std::wstring_view TreeRelationName = L"Parent";

inline bool IsTree(const CRelationDef* relation) noexcept
{
    return relation != nullptr && relation->Name == TreeRelationName;
}

// How the framework treats an attribute of an object.
enum class EAttributeRole
{
    Stored,    // written by request and kept
    Automatic, // answered by the framework or a provider from the object's facts
    Provided,  // answered by a provider component this framework does not run
    Relation   // the id or the uuid attribute of an owning relation
};

// The attributes of one type that were asked for, with their roles, as the
// registry answered them in one generation. A table is never changed once
// published; a question it cannot answer publishes a larger copy.
struct CAttributeTable
{
    struct CEntry
    {
        uint32_t Id = 0;
        const CAttributeDef* Attribute = nullptr;
        EAttributeRole Role = EAttributeRole::Stored;
    };

    uint64_t Generation = 0;
    std::vector<CEntry> Entries;

    const CEntry* Find(uint32_t id) const noexcept
    {
        for (const CEntry& entry : Entries)
            if (entry.Id == id)
                return &entry;
        return nullptr;
    }
};

struct CTypeDef
{
    const TypeFactory::CObjectTypeDef* Source = nullptr;
    std::wstring Name;
    uint32_t TypeId = 0;
    bool Abstract = false;
    const CTypeDef* Base = nullptr;
    CKyCompPtr<PI::IObjectType> Face;
    // The owning relation that holds the object's parent; null for types
    // that stand at the top of the tree.
    const CRelationDef* Tree = nullptr;
    // The catalog's current table of the type's attributes; null until asked.
    mutable std::atomic<const CAttributeTable*> Attributes{nullptr};

    bool IsKindOf(const CTypeDef* other) const noexcept
    {
        for (const CTypeDef* type = this; type != nullptr; type = type->Base)
            if (type == other)
                return true;
        return false;
    }
};

class CTypeCatalog
{
public:
    explicit CTypeCatalog(TypeFactory::CTypeRegistry& registry);
    CTypeCatalog(const CTypeCatalog&) = delete;
    CTypeCatalog& operator=(const CTypeCatalog&) = delete;

    // Null when the registry knows no type of the name.
    const CTypeDef* FindByName(std::wstring_view name);
    // The one concrete type with the numeric object type id; null for 0, for
    // an unknown id and for an id that several concrete types share.
    const CTypeDef* FindById(uint32_t typeId);
    // The catalog's record of a type interface that the registry made.
    const CTypeDef* FindByFace(PI::IObjectType* type);

    // The attribute of the type (or its bases) with the id; relations and
    // their uuid attributes answer too. Null when the type has none.
    const CAttributeDef* FindAttribute(const CTypeDef* type, uint32_t attributeId) const;
    EAttributeRole RoleOf(const CTypeDef* type, const CAttributeDef& attribute) const;
    // The entry of the attribute in the type's table of the registry's current
    // generation, added when missing; null when the type has no such attribute.
    // Lock-free once the attribute has been asked for.
    const CAttributeTable::CEntry* Facts(const CTypeDef* type, uint32_t attributeId) const;
    // The framework's or the provider's value of an automatic attribute.
    bool AutomaticValue(const CTypeDef* type, const CAttributeDef& attribute, const CObjectFacts& facts,
                        CKyVariant& value) const;

    // An owning relation of the type or a base.
    const CRelationDef* FindRelation(const CTypeDef* type, uint32_t relationId) const;
    const CRelationDef* FindOwnedRelation(const CTypeDef* type, std::wstring_view name) const;
    // The owning relations of other types whose inverse side is visible on the
    // type under the name.
    std::vector<const CRelationDef*> InverseRelations(const CTypeDef* type, std::wstring_view name) const;
    // Whether the relation may link an object of the type.
    bool Admits(const CRelationDef* relation, const CTypeDef* type) const;

    // The type and every type derived from it, in definition order.
    std::vector<const CTypeDef*> SelfAndDerived(const CTypeDef* type);

private:
    const CTypeDef* Record(const TypeFactory::CObjectTypeDef* source);
    EAttributeRole RoleFromRegistry(const CTypeDef* type, const CAttributeDef& attribute) const;

    TypeFactory::CTypeRegistry& m_Registry;
    mutable std::shared_mutex m_Mutex;
    std::unordered_map<const TypeFactory::CObjectTypeDef*, std::unique_ptr<CTypeDef>> m_Types;
    // Every attribute table ever published, kept until the catalog goes: a
    // reader may still hold one that a newer table replaced.
    mutable std::mutex m_TablesMutex;
    mutable std::vector<std::unique_ptr<CAttributeTable>> m_Tables;
};
} // namespace HostRuntime::ObjectFramework
