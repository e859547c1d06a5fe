// The texts of the object model's name constants, built from their UTF-8 text
// when the module is loaded. All of them live in this one file, so they are
// built in the order of the model.
#include "objectmodel/objectmodel.h"

#define KY_OM_TYPE(Type, Base, Kind, TypeId, Abstract)                                                       \
    const CKyString Type::Name{#Type};                                                                       \
    const CKyString Type::BaseName{#Base};
#define KY_OM_PROVIDED(Type, Id, Attribute, AttributeType, ProviderName)                                     \
    const CKyString Type::Attributes::Attribute::Name{#Attribute};                                           \
    const CKyString Type::Attributes::Attribute::Provider{#ProviderName};
#define KY_OM_STORED(Type, Id, Attribute, AttributeType)                                                     \
    const CKyString Type::Attributes::Attribute::Name{#Attribute};                                           \
    const CKyString Type::Attributes::Attribute::Provider{""};
#define KY_OM_RELATION(Type, Id, Relation, UuidId, UuidAttribute, Inverse, ToOne, ...)                       \
    const CKyString Type::Attributes::Relation::Name{#Relation};                                             \
    const CKyString Type::Attributes::Relation::Provider{#UuidAttribute};                                    \
    const CKyString Type::Relations::Relation::Name{#Relation};                                              \
    const CKyString Type::Relations::Relation::InverseName{#Inverse};                                        \
    const CKyString Type::Relations::Relation::UuidName{#UuidAttribute};
#include "objectmodel/reportingobjectmodel.def"
