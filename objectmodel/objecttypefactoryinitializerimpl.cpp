#include "objectmodel/objecttypefactoryinitializerimpl.h"

#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include "framework/kytrace.h"
#include "objectmodel/objectmodeltable.h"

#include <new>
#include <string>

namespace
{
// Every line of the type definition is an error line of the service engine
// whose one parameter, %1, is the qualified name of the writing function; the
// names of the type and its member are part of the format. member may be null.
void TraceDefinitionError(const KYCHAR* function, const char* what, const char* typeName,
                          const char* member) noexcept
{
    try
    {
        if (auto line = KyTraceAt(KyTrace::ServiceEngine, 2))
        {
            std::string format = "%1 ";
            format += what;
            format += ' ';
            format += typeName;
            if (member != nullptr)
            {
                format += '.';
                format += member;
            }
            line.Format(format.c_str());
            line.AddParam(function);
            line.Write();
        }
    }
    catch (...)
    {
        // A line that cannot be built is dropped; the result is what counts.
    }
}

// The steps of one type definition after CreateObjectType. Each answers the
// first failing call's result unchanged.
KYRESULT DefineAttributes(PI::IObjectTypeBuilder* builder, const KyObjectModel::CTypeDefinition& type,
                          const KYCHAR* function)
{
    for (const KyObjectModel::CAttributeDefinition& attribute : type.Attributes)
    {
        KYRESULT rc = 0;
        if (attribute.Provider != nullptr)
        {
            rc = builder->AddProvidedAttribute(attribute.Id, attribute.Name->c_str(), attribute.Type,
                                               attribute.Provider->c_str());
        }
        else
        {
            KYVARIANT empty;
            KyVariantInit(&empty);
            rc = builder->AddAttribute(attribute.Id, attribute.Name->c_str(), attribute.Type, empty);
            KyVariantClear(&empty);
        }
        if (rc < 0)
        {
            TraceDefinitionError(function, "Error adding attribute name", type.Text, attribute.Text);
            return rc;
        }
    }
    return 0;
}

// relationBuilder belongs to the caller: each relation's definition object is
// released when the next relation is added, the last one when the caller's
// definition ends.
KYRESULT DefineRelations(PI::IObjectTypeBuilder* builder, const KyObjectModel::CTypeDefinition& type,
                         CKyCompPtr<PI::IRelationBuilder>& relationBuilder, const KYCHAR* function)
{
    for (const KyObjectModel::CRelationDefinition& relation : type.Relations)
    {
        const KYRESULT rc = builder->AddRelation(relation.Id, relation.Name->c_str(), relation.UuidId,
                                                 relation.UuidName->c_str(), relation.InverseName->c_str(),
                                                 relation.ToOne, relationBuilder.PutOut());
        if (rc < 0)
        {
            TraceDefinitionError(function, "Error adding relation", type.Text, relation.Text);
            return rc;
        }
        // A factory that takes the relation but hands out no definition object
        // leaves nothing to add the targets to.
        if (!relationBuilder)
            continue;
        for (const char* target : relation.Targets)
        {
            // A target that the factory refuses does not fail the type.
            const CKyString targetName(target);
            (void)relationBuilder->AddTargetType(targetName.c_str());
        }
    }
    return 0;
}

KYRESULT DefineBusinessLogics(PI::IObjectTypeBuilder* builder, const KyObjectModel::CTypeDefinition& type,
                              const KYCHAR* function)
{
    for (const char* logic : type.BusinessLogics)
    {
        const CKyString logicName(logic);
        const KYRESULT rc = builder->AddBusinessLogic(logicName.c_str());
        if (rc < 0)
        {
            TraceDefinitionError(function, "Error adding businesslogic", type.Text, logic);
            return rc;
        }
    }
    return 0;
}

using InitializeMember = KYRESULT (CObjectTypeFactoryInitializerImpl::*)(PI::IObjectTypeFactory*);

struct CInitializeStep
{
    InitializeMember Member;
    const char* TypeName;
};

constexpr CInitializeStep InitializeSteps[] = {
#define KY_OM_TYPE(Type, Base, Kind, TypeId, Abstract)                                                       \
    {&CObjectTypeFactoryInitializerImpl::Initialize##Type, #Type},
#include "objectmodel/reportingobjectmodel.def"
};
} // namespace

KYRESULT CObjectTypeFactoryInitializerImpl::CreateComponent(const KYUUID& classId, const KYUUID& iid,
                                                            KYSTR name, void** out)
{
    return KyCreateCoClassInstance<CObjectTypeFactoryInitializerImpl>(classId, iid, name, out);
}

uint32_t CObjectTypeFactoryInitializerImpl::AddRef()
{
    return IncrementRef();
}

uint32_t CObjectTypeFactoryInitializerImpl::Release()
{
    return ReleaseCoClass(*this);
}

KYRESULT CObjectTypeFactoryInitializerImpl::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(
        iid, ppv, {KyFace<PI::IObjectTypeFactoryInitializer>(PI::IID_IObjectTypeFactoryInitializer, this)});
}

KYRESULT CObjectTypeFactoryInitializerImpl::OnInitialize(PI::IObjectTypeFactory* factory)
{
    if (factory == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, "CObjectTypeFactoryInitializerImpl::OnInitialize",
                                   "factory");
        return KY_R_INVALID_POINTER;
    }
    for (const CInitializeStep& step : InitializeSteps)
    {
        KYRESULT rc = 0;
        try
        {
            rc = (this->*step.Member)(factory);
        }
        catch (const std::bad_alloc&)
        {
            rc = KY_R_OUT_OF_MEMORY;
        }
        catch (...)
        {
            rc = KY_R_UNEXPECTED;
        }
        if (rc < 0)
        {
            TraceDefinitionError(L"CObjectTypeFactoryInitializerImpl::OnInitialize",
                                 "Failed to initialize ObjectType", step.TypeName, nullptr);
            return rc;
        }
    }
    return 0;
}

KYRESULT CObjectTypeFactoryInitializerImpl::InitializeType(PI::IObjectTypeFactory* factory,
                                                           const KyObjectModel::CTypeDefinition& type,
                                                           const KYCHAR* function)
{
    if (factory == nullptr)
        return KY_R_INVALID_POINTER;
    // Both are released on every way out of the definition, an exception
    // included: the relation's definition object first, then the type's.
    CKyCompPtr<PI::IObjectTypeBuilder> builder;
    CKyCompPtr<PI::IRelationBuilder> relationBuilder;
    KYRESULT rc = factory->CreateObjectType(type.Name->c_str(), type.Kind, type.TypeId, 1,
                                            type.BaseName->c_str(), type.Abstract, builder.PutOut());
    // Success without a definition object leaves a type that cannot be
    // completed; the model would silently lack its members.
    if (rc >= 0 && !builder)
        rc = KY_R_UNEXPECTED;
    if (rc < 0)
    {
        TraceDefinitionError(function, "Error creating ObjectType", type.Text, nullptr);
        return rc;
    }
    rc = DefineAttributes(builder, type, function);
    if (rc >= 0)
        rc = DefineRelations(builder, type, relationBuilder, function);
    if (rc >= 0)
        rc = DefineBusinessLogics(builder, type, function);
    return rc < 0 ? rc : 0;
}

#define KY_OM_TYPE(Type, Base, Kind, TypeId, Abstract)                                                       \
    KYRESULT CObjectTypeFactoryInitializerImpl::Initialize##Type(PI::IObjectTypeFactory* factory)            \
    {                                                                                                        \
        return InitializeType(factory, KyObjectModel::TypeAt(KyObjectModel::TypeIndex::Type),                \
                              L"CObjectTypeFactoryInitializerImpl::Initialize" #Type);                       \
    }
#include "objectmodel/reportingobjectmodel.def"
