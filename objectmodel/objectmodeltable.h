// The definition tables of the reporting object model, expanded from
// reportingobjectmodel.def: one entry per type in the order of definition,
// each with its attributes, owned relations and business logics in the order
// of their calls. The names point at the name constants of objectmodel.h; the
// target type and business-logic names are the literal texts of the model.
#pragma once

#include "objectmodel/objectmodel.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace KyObjectModel
{
struct CAttributeDefinition
{
    uint32_t Id;
    PI::AttributeType Type;
    const CKyString* Name;
    // The provider's name; null for a stored attribute.
    const CKyString* Provider;
    const char* Text;
};

struct CRelationDefinition
{
    uint32_t Id;
    uint32_t UuidId;
    uint32_t ToOne;
    const CKyString* Name;
    const CKyString* UuidName;
    const CKyString* InverseName;
    std::span<const char* const> Targets;
    const char* Text;
};

struct CTypeDefinition
{
    const CKyString* Name;
    const CKyString* BaseName;
    PI::ObjectKind Kind;
    uint32_t TypeId;
    uint8_t Abstract;
    std::span<const CAttributeDefinition> Attributes;
    std::span<const CRelationDefinition> Relations;
    std::span<const char* const> BusinessLogics;
    const char* Text;
};

namespace Detail
{
// Every list below ends with an empty entry so that a type without members
// still has a (non-empty) array; the entry is not part of the list.
template <class T, size_t N> constexpr std::span<const T> WithoutEnd(const T (&entries)[N]) noexcept
{
    return std::span<const T>(entries, N - 1);
}

// clang-format off
#define KY_OM_TARGET_TEXT(Unused1, Unused2, Target) #Target,
#define KY_OM_RELATION(Type, Id, Relation, UuidId, UuidAttribute, Inverse, ToOne, ...) \
    inline constexpr const char* const Type##_##Relation##_Targets[] = { \
        KY_OM_FOR_EACH(KY_OM_TARGET_TEXT, _, _, __VA_ARGS__)};
#include "objectmodel/reportingobjectmodel.def"
#undef KY_OM_TARGET_TEXT

#define KY_OM_TYPE(Type, Base, Kind, TypeId, Abstract) \
    inline constexpr CAttributeDefinition Type##_Attributes[] = {
#define KY_OM_PROVIDED(Type, Id, Attribute, TypeCode, ProviderName) \
        {Id, PI::AttributeType::TypeCode, &::Type::Attributes::Attribute::Name, \
         &::Type::Attributes::Attribute::Provider, #Attribute},
#define KY_OM_STORED(Type, Id, Attribute, TypeCode) \
        {Id, PI::AttributeType::TypeCode, &::Type::Attributes::Attribute::Name, nullptr, #Attribute},
#define KY_OM_END(Type) {}};
#include "objectmodel/reportingobjectmodel.def"

#define KY_OM_TYPE(Type, Base, Kind, TypeId, Abstract) \
    inline constexpr CRelationDefinition Type##_Relations[] = {
#define KY_OM_RELATION(Type, Id, Relation, UuidId, UuidAttribute, Inverse, ToOne, ...) \
        {Id, UuidId, ToOne, &::Type::Relations::Relation::Name, &::Type::Relations::Relation::UuidName, \
         &::Type::Relations::Relation::InverseName, Type##_##Relation##_Targets, #Relation},
#define KY_OM_END(Type) {}};
#include "objectmodel/reportingobjectmodel.def"

#define KY_OM_TYPE(Type, Base, Kind, TypeId, Abstract) \
    inline constexpr const char* const Type##_Logics[] = {
#define KY_OM_LOGIC(Type, BusinessLogic) #BusinessLogic,
#define KY_OM_END(Type) nullptr};
#include "objectmodel/reportingobjectmodel.def"
// clang-format on
} // namespace Detail

// The types in the order of definition.
inline constexpr CTypeDefinition Types[] = {
#define KY_OM_TYPE(Type, Base, KindCode, TypeIdValue, AbstractFlag)                                          \
    {&::Type::Name,                                                                                          \
     &::Type::BaseName,                                                                                      \
     PI::ObjectKind::KindCode,                                                                               \
     TypeIdValue,                                                                                            \
     AbstractFlag,                                                                                           \
     Detail::WithoutEnd(Detail::Type##_Attributes),                                                          \
     Detail::WithoutEnd(Detail::Type##_Relations),                                                           \
     Detail::WithoutEnd(Detail::Type##_Logics),                                                              \
     #Type},
#include "objectmodel/reportingobjectmodel.def"
};

// The position of each type in Types, named after the type.
enum class TypeIndex : size_t
{
#define KY_OM_TYPE(Type, Base, Kind, TypeId, Abstract) Type,
#include "objectmodel/reportingobjectmodel.def"
};

inline constexpr const CTypeDefinition& TypeAt(TypeIndex index) noexcept
{
    return Types[static_cast<size_t>(index)];
}
} // namespace KyObjectModel
