// The component that defines the reporting object model in the host's object
// type factory. The host creates it through the module's class factory, asks it
// for PI::IObjectTypeFactoryInitializer and calls OnInitialize once with its
// factory. It keeps no state: one instance serves any number of calls.
#pragma once

#include "framework/kycomponent.h"
#include "kycore/kyresult.h"
#include "framework/kyuuid.h"
#include <kycore/kyunknown.h>
#include <pi/objecttype.h>

#include <cstdint>

namespace KyObjectModel
{
struct CTypeDefinition;
}

inline constexpr CKyUUID CLSID_ObjectTypeFactoryInitializerImpl{
    0x8DCD82DF, 0x4A38, 0x438F, {0xAA, 0x1F, 0x17, 0xDF, 0xCF, 0x12, 0x36, 0x78}};

class CObjectTypeFactoryInitializerImpl : public CKyCoClass,
                                          public PI::IObjectTypeFactoryInitializer,
                                          public CKyAtomicRefCount
{
public:
    // The class factory: a new instance answering iid with the caller's one
    // reference in *out.
    static KYRESULT CreateComponent(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out);

    CObjectTypeFactoryInitializerImpl() noexcept = default;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    // Defines the 27 types in order. 0 when all are defined; otherwise the
    // first failure unchanged, with the types before it left defined.
    KYRESULT OnInitialize(PI::IObjectTypeFactory* factory) override;

    // One type each, in the order OnInitialize calls them.
#define KY_OM_TYPE(Type, Base, Kind, TypeId, Abstract)                                                       \
    KYRESULT Initialize##Type(PI::IObjectTypeFactory* factory);
#include "objectmodel/reportingobjectmodel.def"

protected:
    ~CObjectTypeFactoryInitializerImpl() override = default;

private:
    // The definition steps of one type; function is the qualified name of the
    // Initialize member that the failure lines carry.
    static KYRESULT InitializeType(PI::IObjectTypeFactory* factory,
                                   const KyObjectModel::CTypeDefinition& type, const KYCHAR* function);
};
