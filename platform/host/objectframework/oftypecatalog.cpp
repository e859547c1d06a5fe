/*
 * Turns the registry's type definitions into catalog records and answers attribute and relation
 * questions about them. Lookups by name, id or face all end in Record, which makes a type's record
 * at the first request and hands out the same pointer afterwards. Attribute questions go through
 * Facts, which keeps answers in per-type tables, while relation questions go to the registry each
 * time. One mutex guards the record map and another the growth of the tables; neither is held
 * while the registry is asked.
 */
#include "oftypecatalog.h"

#include <mutex>

namespace HostRuntime::ObjectFramework
{
CTypeCatalog::CTypeCatalog(TypeFactory::CTypeRegistry& registry) : m_Registry(registry) {}

const CTypeDef* CTypeCatalog::Record(const TypeFactory::CObjectTypeDef* source)
{
    if (source == nullptr)
        return nullptr;
    {
        // The shared lock must end with this block: the call for the base below locks the same
        // mutex again, and the insertion needs it exclusively.
        std::shared_lock lock(m_Mutex);
        if (auto found = m_Types.find(source); found != m_Types.end())
            return found->second.get();
    }
    // Bases first, so that every record's base is a record too.
    const CTypeDef* base = Record(source->Base());
    auto record = std::make_unique<CTypeDef>();
    record->Source = source;
    record->Name = source->Name();
    record->TypeId = source->TypeId();
    record->Abstract = source->IsAbstract();
    record->Base = base;
    record->Face = TypeFactory::CTypeRegistry::Interface(*source);
    // An inverse side lists relations that other types own, so it leaves Tree null.
    if (auto side = m_Registry.FindRelationSide(*source, TreeRelationName); side && !side->Inverse)
        record->Tree = side->Relations.front();

    std::unique_lock lock(m_Mutex);
    // Two threads may both have built a record for this source. The first insertion stays and the
    // later record is dropped, so both callers get the same pointer, and IsKindOf can compare
    // records by address.
    auto [entry, inserted] = m_Types.emplace(source, std::move(record));
    return entry->second.get();
}

const CTypeDef* CTypeCatalog::FindByName(std::wstring_view name)
{
    return Record(m_Registry.FindType(name));
}

const CTypeDef* CTypeCatalog::FindById(uint32_t typeId)
{
    return typeId == 0 ? nullptr : Record(m_Registry.FindTypeById(typeId));
}

const CTypeDef* CTypeCatalog::FindByFace(PI::IObjectType* type)
{
    return type == nullptr ? nullptr : Record(TypeFactory::CTypeRegistry::FromInterface(type));
}

const CAttributeTable::CEntry* CTypeCatalog::Facts(const CTypeDef* type, uint32_t attributeId) const
{
    if (type == nullptr)
        return nullptr;
    const uint64_t generation = m_Registry.Generation();
    const CAttributeTable* table = type->Attributes.load(std::memory_order_acquire);
    // The acquire load pairs with the release store below, so a reader that sees a table also sees
    // its finished entries.
    if (table != nullptr && table->Generation == generation)
        if (const CAttributeTable::CEntry* entry = table->Find(attributeId))
            return entry;

    // Asked before the registry is, so a change meanwhile leaves this table
    // behind a generation and the next question asks again.
    const CAttributeDef* attribute = m_Registry.FindAttribute(*type->Source, attributeId);
    // An unknown id is not entered in the table, so asking for it again reaches the registry
    // again.
    if (attribute == nullptr)
        return nullptr;
    const EAttributeRole role = RoleFromRegistry(type, *attribute);

    std::lock_guard lock(m_TablesMutex);
    // Read again under the lock, since another thread may have published meanwhile. If the table
    // held id 12 and two threads add 15 and 18, the second copies {12, 15} and publishes {12, 15,
    // 18}; working from its first read it would lose 15.
    table = type->Attributes.load(std::memory_order_acquire);
    auto grown = std::make_unique<CAttributeTable>();
    grown->Generation = generation;
    // Entries of another generation are not carried over; the new table then starts with this one
    // attribute.
    if (table != nullptr && table->Generation == generation)
    {
        if (const CAttributeTable::CEntry* entry = table->Find(attributeId))
            return entry;
        grown->Entries = table->Entries;
    }
    grown->Entries.push_back({attributeId, attribute, role});
    // The list owns the table before readers can see it. Growth of the list moves only the owning
    // pointers, so published tables and their entries stay where they are.
    m_Tables.push_back(std::move(grown));
    const CAttributeTable* published = m_Tables.back().get();
    type->Attributes.store(published, std::memory_order_release);
    return &published->Entries.back();
}

const CAttributeDef* CTypeCatalog::FindAttribute(const CTypeDef* type, uint32_t attributeId) const
{
    const CAttributeTable::CEntry* entry = Facts(type, attributeId);
    return entry != nullptr ? entry->Attribute : nullptr;
}

EAttributeRole CTypeCatalog::RoleOf(const CTypeDef* type, const CAttributeDef& attribute) const
{
    const CAttributeTable::CEntry* entry = Facts(type, attribute.Id);
    // The cached role counts only for this very definition: another definition with the same id is
    // classified from the registry instead.
    return entry != nullptr && entry->Attribute == &attribute ? entry->Role
                                                              : RoleFromRegistry(type, attribute);
}

EAttributeRole CTypeCatalog::RoleFromRegistry(const CTypeDef* type, const CAttributeDef& attribute) const
{
    if (attribute.Kind == PI::AttributeKind::Relation || attribute.Kind == PI::AttributeKind::RelationUuid)
        return EAttributeRole::Relation;
    // Only whether the registry has an automatic value matters here; the value computed from the
    // empty facts is discarded.
    CKyVariant probe;
    if (m_Registry.AutomaticValue(*type->Source, attribute, CObjectFacts{}, probe))
        return EAttributeRole::Automatic;
    return attribute.Kind == PI::AttributeKind::Provided ? EAttributeRole::Provided : EAttributeRole::Stored;
}

bool CTypeCatalog::AutomaticValue(const CTypeDef* type, const CAttributeDef& attribute,
                                  const CObjectFacts& facts, CKyVariant& value) const
{
    return m_Registry.AutomaticValue(*type->Source, attribute, facts, value);
}

const CRelationDef* CTypeCatalog::FindRelation(const CTypeDef* type, uint32_t relationId) const
{
    return type == nullptr ? nullptr : m_Registry.FindRelation(*type->Source, relationId);
}

const CRelationDef* CTypeCatalog::FindOwnedRelation(const CTypeDef* type, std::wstring_view name) const
{
    if (type == nullptr)
        return nullptr;
    auto side = m_Registry.FindRelationSide(*type->Source, name);
    // Yields the first relation of an owning side; a name that is visible only as an inverse side
    // gives null.
    return side && !side->Inverse && !side->Relations.empty() ? side->Relations.front() : nullptr;
}

std::vector<const CRelationDef*> CTypeCatalog::InverseRelations(const CTypeDef* type,
                                                                std::wstring_view name) const
{
    if (type == nullptr)
        return {};
    auto side = m_Registry.FindRelationSide(*type->Source, name);
    return side && side->Inverse ? side->Relations : std::vector<const CRelationDef*>{};
}

bool CTypeCatalog::Admits(const CRelationDef* relation, const CTypeDef* type) const
{
    return relation != nullptr && type != nullptr && m_Registry.Admits(*relation, *type->Source);
}

std::vector<const CTypeDef*> CTypeCatalog::SelfAndDerived(const CTypeDef* type)
{
    std::vector<const CTypeDef*> result;
    if (type == nullptr)
        return result;
    for (const TypeFactory::CObjectTypeDef* each : m_Registry.SelfAndDerived(*type->Source))
        result.push_back(Record(each));
    return result;
}
} // namespace HostRuntime::ObjectFramework
