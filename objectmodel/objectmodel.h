// Name constants of the reporting object model, shared by the type
// registration, the service and the scheduler so that all of them name types,
// attributes and relations exactly as the registration did. Every constant is
// expanded from reportingobjectmodel.def.
//
// Per type T (its base B):
//   T::Name, T::BaseName                      texts; T::TypeId, T::Kind, T::Abstract
//   T::Attributes::A::Name                    every attribute of T, inherited ones and
//   T::Attributes::A::Provider                  relation attributes included; Provider is
//   T::Attributes::A::Id                        the provider's name (provided), the uuid
//                                               attribute's name (relation) or empty
//   T::Relations::R::Name, ::InverseName      every relation visible on T, owning and
//   T::Relations::R::UuidName, ::Id, ::UuidId   inverse side (the last three owning only)
//   OstraAttributes::T::A                     the attribute ids once more
//
// Inheritance is expressed by the namespaces themselves: T::Attributes nominates
// B::Attributes, so T::Attributes::GlobalId::Name is BaseObject's constant.
// The inverse side of a relation is declared on each target type as an alias of
// one shared pair of texts, which is why it can be declared again for every
// relation that targets the same type.
//
// The texts are built when the module is loaded, before the host can create a
// component, and stay unchanged until it is unloaded.
#pragma once

#include "framework/kystring.h"
#include <pi/objecttype.h>

#include <cstddef>
#include <cstdint>

namespace KyObjectModelDetail
{
// A text usable as a template argument.
template <size_t N> struct CFixedText
{
    char Text[N];
    constexpr CFixedText(const char (&text)[N])
    {
        for (size_t i = 0; i < N; ++i)
            Text[i] = text[i];
    }
};

// The inverse side of a relation: its own name and the owning side's name.
template <CFixedText InverseText, CFixedText OwningText> struct CInverseRelation
{
    static inline const CKyString Name{InverseText.Text};
    static inline const CKyString InverseName{OwningText.Text};
};
} // namespace KyObjectModelDetail

// The members every type declares; KY_OM_ROOT and KY_OM_TYPE differ only in
// what the type inherits.
#define KY_OM_TYPE_HEAD(Type, KindCode, TypeIdValue, AbstractFlag)                                           \
    namespace Type                                                                                           \
    {                                                                                                        \
    extern const CKyString Name;                                                                             \
    extern const CKyString BaseName;                                                                         \
    inline constexpr uint32_t TypeId = TypeIdValue;                                                          \
    inline constexpr PI::ObjectKind Kind = PI::ObjectKind::KindCode;                                         \
    inline constexpr bool Abstract = AbstractFlag != 0;                                                      \
    }
// The root inherits nothing; the empty namespaces are what its subtypes name.
#define KY_OM_ROOT(Type, KindCode, TypeIdValue, AbstractFlag)                                                \
    KY_OM_TYPE_HEAD(Type, KindCode, TypeIdValue, AbstractFlag)                                               \
    namespace Type::Attributes                                                                               \
    {                                                                                                        \
    }                                                                                                        \
    namespace Type::Relations                                                                                \
    {                                                                                                        \
    }                                                                                                        \
    namespace OstraAttributes::Type                                                                          \
    {                                                                                                        \
    }
#define KY_OM_TYPE(Type, Base, KindCode, TypeIdValue, AbstractFlag)                                          \
    KY_OM_TYPE_HEAD(Type, KindCode, TypeIdValue, AbstractFlag)                                               \
    namespace Type::Attributes                                                                               \
    {                                                                                                        \
    using namespace ::Base::Attributes;                                                                      \
    }                                                                                                        \
    namespace Type::Relations                                                                                \
    {                                                                                                        \
    using namespace ::Base::Relations;                                                                       \
    }                                                                                                        \
    namespace OstraAttributes::Type                                                                          \
    {                                                                                                        \
    using namespace ::OstraAttributes::Base;                                                                 \
    }
#define KY_OM_ATTRIBUTE_NAMES(Type, IdValue, Attribute)                                                      \
    namespace Type::Attributes::Attribute                                                                    \
    {                                                                                                        \
    extern const CKyString Name;                                                                             \
    extern const CKyString Provider;                                                                         \
    inline constexpr uint32_t Id = IdValue;                                                                  \
    }                                                                                                        \
    namespace OstraAttributes::Type                                                                          \
    {                                                                                                        \
    inline constexpr uint32_t Attribute = IdValue;                                                           \
    }
#define KY_OM_PROVIDED(Type, Id, Attribute, AttributeType, Provider)                                         \
    KY_OM_ATTRIBUTE_NAMES(Type, Id, Attribute)
#define KY_OM_STORED(Type, Id, Attribute, AttributeType) KY_OM_ATTRIBUTE_NAMES(Type, Id, Attribute)
#define KY_OM_INVERSE_ON_TARGET(Relation, Inverse, Target)                                                   \
    namespace Target::Relations                                                                              \
    {                                                                                                        \
    using Inverse = ::KyObjectModelDetail::CInverseRelation<#Inverse, #Relation>;                            \
    }
#define KY_OM_RELATION(Type, IdValue, Relation, UuidIdValue, UuidAttribute, Inverse, ToOneFlag, ...)         \
    KY_OM_ATTRIBUTE_NAMES(Type, IdValue, Relation)                                                           \
    namespace Type::Relations::Relation                                                                      \
    {                                                                                                        \
    extern const CKyString Name;                                                                             \
    extern const CKyString InverseName;                                                                      \
    extern const CKyString UuidName;                                                                         \
    inline constexpr uint32_t Id = IdValue;                                                                  \
    inline constexpr uint32_t UuidId = UuidIdValue;                                                          \
    inline constexpr bool ToOne = ToOneFlag != 0;                                                            \
    }                                                                                                        \
    KY_OM_FOR_EACH(KY_OM_INVERSE_ON_TARGET, Relation, Inverse, __VA_ARGS__)

// KY_OM_FOR_EACH(M, a, b, x1, x2, ...) expands to M(a, b, x1) M(a, b, x2) ...
// for up to six items.
#define KY_OM_FOR_EACH_1(M, a, b, x) M(a, b, x)
#define KY_OM_FOR_EACH_2(M, a, b, x, ...) M(a, b, x) KY_OM_FOR_EACH_1(M, a, b, __VA_ARGS__)
#define KY_OM_FOR_EACH_3(M, a, b, x, ...) M(a, b, x) KY_OM_FOR_EACH_2(M, a, b, __VA_ARGS__)
#define KY_OM_FOR_EACH_4(M, a, b, x, ...) M(a, b, x) KY_OM_FOR_EACH_3(M, a, b, __VA_ARGS__)
#define KY_OM_FOR_EACH_5(M, a, b, x, ...) M(a, b, x) KY_OM_FOR_EACH_4(M, a, b, __VA_ARGS__)
#define KY_OM_FOR_EACH_6(M, a, b, x, ...) M(a, b, x) KY_OM_FOR_EACH_5(M, a, b, __VA_ARGS__)
#define KY_OM_FOR_EACH_PICK(_1, _2, _3, _4, _5, _6, N, ...) N
#define KY_OM_FOR_EACH(M, a, b, ...)                                                                         \
    KY_OM_FOR_EACH_PICK(__VA_ARGS__, KY_OM_FOR_EACH_6, KY_OM_FOR_EACH_5, KY_OM_FOR_EACH_4, KY_OM_FOR_EACH_3, \
                        KY_OM_FOR_EACH_2, KY_OM_FOR_EACH_1, unused)                                          \
    (M, a, b, __VA_ARGS__)

#include "objectmodel/reportingobjectmodel.def"

#undef KY_OM_TYPE_HEAD
#undef KY_OM_ATTRIBUTE_NAMES
#undef KY_OM_INVERSE_ON_TARGET
