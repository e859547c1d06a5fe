// Creation of objects from attribute maps, and the routing of one value to
// attribute writing or relation writing. Every object of one call is created
// in one host transaction below the HmiRuntime object; the first failure rolls
// the whole transaction back, so a call leaves either all its objects or none.
//
// The automatically set attributes (m_AutomaticallySetAttributeIds) are never
// written on request: the routing drops them with a warning, also when a
// client names them through a relation's uuid attribute (ParentGlobalId is
// Parent once it is routed), and the change itself still succeeds.
#include "framework/kyclassname.h"
#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"
#include "service/keshservicelib/keshservice.h"
#include "service/keshservicelib/values/valuesupport.h"

#include <pi/objecttype.h>

#include <algorithm>

namespace KESH
{
namespace
{
using ValueSupport::Delivered;

constexpr const char* CreateObjectsName = "KESH::CKESHService::CreateObjectsFromIkyArrayIUnknown";
constexpr const char* CreateObjectName = "KESH::CKESHService::CreateObjectFromIKyUnknown";
constexpr const char* SetAttributesName = "KESH::CKESHService::SetAttributesAndRelations";
constexpr const char* GetIsRelationName = "KESH::CKESHService::GetIsRelation";
// The key under which a creation map gives the object's type. It is no attribute:
// CreateObjectFromIKyUnknown reads it, and the map form of SetAttributesAndRelations passes over
// it.
constexpr const KYCHAR* TypeNameAttribute = L"TypeName";

// The global id a creation map names: the null id for an empty value, the
// value's own UUID (none behind it: the null id), or the value changed to a
// UUID on a copy (the null id when that fails).
CKyUUID GlobalIdOf(const CKyVariant& value)
{
    if (value.IsEmpty())
        return CKyUUID();
    // Reads the UUID directly, without a copy. The pointer is tested first because the type code
    // alone does not say that there is an id behind it.
    if (value.Type() == KY_VT_UUID)
        return value.Get().uuidVal != nullptr ? CKyUUID(*value.Get().uuidVal) : CKyUUID();
    // ChangeType converts in place and the given value is const, hence the copy.
    CKyVariant copy(value);
    // The order matters: uuidVal may be read only once the conversion has succeeded and the type
    // code says that the value holds a UUID.
    if (copy.ChangeType(KY_VT_UUID) < 0 || copy.Type() != KY_VT_UUID || copy.Get().uuidVal == nullptr)
        return CKyUUID();
    return CKyUUID(*copy.Get().uuidVal);
}
} // namespace

// Runs the whole creation under the service lock: begin the transaction, create one object for
// each map, then let HandleTransaction commit or roll back. An array without elements commits an
// empty transaction and succeeds.
KYRESULT CKESHService::CreateObjectsFromIkyArrayIUnknown(IKyArrayIUnknown* objects)
{
    if (objects == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CreateObjectsName, "objects");
        return KY_R_INVALID_POINTER;
    }
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, CreateObjectsName);
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    // Declared after the lock, so it is destroyed before the lock is released. The upload notes
    // are thus swapped out and back while the lock is held, on every return path.
    const CTemplateUploadCall templateUploads(m_TemplateUploads);
    if (!m_TransactionManager)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, CreateObjectsName, "nullptr != m_TransactionManager",
                              "KY_R_NO_INIT");
        return KY_R_NO_INIT;
    }
    CKyCompPtr<PI::ITransaction> transaction;
    // From here on the transaction is open, and each path below must reach HandleTransaction. A
    // failed begin returns at once, as there is nothing to end.
    KYRESULT rc = BeginTransaction(transaction.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "BeginTransaction(&transaction)", rc, CreateObjectsName);
        return rc;
    }

    // res is the result of the work and decides between commit and rollback; rc is the result of
    // beginning and ending the transaction.
    KYRESULT res = KY_R_OK;
    // An exception that left this function would skip HandleTransaction and leave the transaction
    // open. Both handlers therefore turn it into a failure code, which leads to the rollback.
    try
    {
        // A count that cannot be read is answered: taking it as "nothing to
        // create" would commit an empty transaction and report success.
        uint32_t count = 0;
        res = objects->Count(&count);
        if (res < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objects->Count(&count)", res, CreateObjectsName);
            // Keeps the loop from running, so the failure in res goes straight to the rollback.
            count = 0;
        }
        else
            res = KY_R_OK;
        // Stops at the first failure. With three maps of which the second fails, the third is not
        // looked at and the first object goes with the rollback.
        for (uint32_t i = 0; i < count && res >= 0; ++i)
        {
            CKyCompPtr<IKyUnknown> element;
            res = objects->ElementAt(i, element.PutOut());
            if (res < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objects->ElementAt(i, &element)", res,
                                     CreateObjectsName);
                break;
            }
            // A null element is not tested here; the called method refuses it with
            // KY_R_INVALID_POINTER, which ends the loop like any other failure.
            res = CreateObjectFromIKyUnknown(transaction, element);
        }
    }
    catch (const std::bad_alloc&)
    {
        res = KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        res = KY_R_FAIL;
    }

    // Commits when res is a success and rolls back otherwise. It hands back res itself unless
    // ending the transaction fails, so a failure of the work also comes out as a negative rc.
    rc = HandleTransaction(transaction, res);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "HandleTransaction(transaction, res)", rc,
                             CreateObjectsName);
        return rc;
    }
    // Reached only when the work and the commit have both succeeded.
    return res;
}

// Creates one object from one map. Type name and global id are read and checked first, because
// Create needs both; the rest of the map is written to the new object afterwards. It does not roll
// back on failure: the object may already exist in the transaction, and the caller has to end it.
KYRESULT CKESHService::CreateObjectFromIKyUnknown(PI::ITransaction* transaction,
                                                  IKyUnknown* mapStrToVarUnknown)
{
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CreateObjectName, "transaction");
        return KY_R_INVALID_POINTER;
    }
    if (mapStrToVarUnknown == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, CreateObjectName, "mapStrToVarUnknown");
        return KY_R_INVALID_POINTER;
    }
    CKyCompPtr<IKyMapStringToVariant> mapStrToVar;
    // The result code is not kept; whether a map was delivered is decided by the pointer below.
    mapStrToVarUnknown->QueryInterface(IID_IKyMapStringToVariant, mapStrToVar.PutOutVoid());
    if (!mapStrToVar)
    {
        if (auto line = KyTraceAt(KyTrace::ServiceEngine, 2))
            line.Format("%1: not a IKyMapStringToVariant: %2")
                .AddParam(CreateObjectName)
                .AddParam(KyRuntimeClassName(mapStrToVarUnknown))
                .Write();
        return KY_R_NO_INTERFACE;
    }

    CKyString typeNameKey(TypeNameAttribute);
    CKyVariant typeNameVariant;
    KYRESULT rc = mapStrToVar->ValueAt(typeNameKey.GetHandle(), typeNameVariant.GetAddress());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "mapStrToVar->ValueAt(TypeNameAttribute, &typeNameVariant)", rc,
                             CreateObjectName);
        return rc;
    }
    // The value is taken as text whatever its type. One that gives no text is refused before
    // anything is created.
    const CKyString typeName(typeNameVariant.Get());
    if (typeName.IsEmpty())
    {
        KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, CreateObjectName, "!typeName.IsEmpty()");
        return KY_R_INVALID_ARGUMENTS;
    }

    // This key gets no special treatment later. Unlike the type name, it is looked up as an
    // attribute again when the map is written, and SkipAttribute decides whether it is dropped.
    CKyString globalIdKey(BaseObject::Attributes::GlobalId::Name.c_str());
    CKyVariant uuidVariant;
    rc = mapStrToVar->ValueAt(globalIdKey.GetHandle(), uuidVariant.GetAddress());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "mapStrToVar->ValueAt(BaseObject::Attributes::GlobalId::Name, &uuidVariant)", rc,
                             CreateObjectName);
        return rc;
    }
    // A missing id, an unreadable one and an explicit null id all arrive here as the null id, so
    // one test refuses them all.
    const CKyUUID uuid = GlobalIdOf(uuidVariant);
    if (uuid.IsNull())
    {
        KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, CreateObjectName, "!uuid.IsNull()");
        return KY_R_INVALID_ARGUMENTS;
    }

    CKyCompPtr<PI::ITransactionObject> hmiRuntime;
    // The parent is fetched through the same transaction in which the child is created.
    rc = Delivered(transaction->Get(m_RuntimeId, hmiRuntime.PutOut()), hmiRuntime);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "transaction->Get(m_RuntimeId, &hmiRuntime)", rc,
                             CreateObjectName);
        return rc;
    }
    KY_TRACE_DETAIL(KyTrace::ServiceEngine, CreateObjectName, "%1: Creating object of type %2 with id %3",
                    typeName, uuid);
    CKyCompPtr<PI::ITransactionObject> newObject;
    // The object gets the id chosen by the client, not a new one.
    rc = Delivered(transaction->Create(uuid, typeName.c_str(), hmiRuntime, newObject.PutOut()), newObject);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "transaction->Create(uuid, typeName, hmiRuntime, &newObject)", rc,
                             CreateObjectName);
        return rc;
    }
    // Comes after Create because attributes and relations are written to the new object. A failure
    // here leaves it partly filled until the caller rolls back.
    rc = SetAttributesAndRelations(transaction, newObject, mapStrToVar);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "SetAttributesAndRelations(transaction, newObject, mapStrToVar)", rc,
                             CreateObjectName);
        return rc;
    }
    return KY_R_OK;
}

// The form for a single value whose attribute id is already known. It takes the same path as the
// map form from SkipAttribute on, but has no name to pass along for the trace.
KYRESULT CKESHService::SetAttributesAndRelations(PI::ITransaction* transaction,
                                                 PI::ITransactionObject* object, uint32_t attributeId,
                                                 const CKyVariant& value)
{
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributesName, "transaction");
        return KY_R_INVALID_POINTER;
    }
    if (object == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributesName, "object");
        return KY_R_INVALID_POINTER;
    }
    // A dropped attribute counts as success, so the client's change goes on without it.
    if (SkipAttribute(attributeId, value))
        return KY_R_OK;
    return RouteAttributeValue(transaction, object, attributeId, value, nullptr);
}

// The form for a whole map: each key is resolved to an attribute id through the object's type,
// then dropped or routed. It stops at the first failure and leaves the values before it written in
// the transaction, so the caller must roll back.
KYRESULT CKESHService::SetAttributesAndRelations(PI::ITransaction* transaction,
                                                 PI::ITransactionObject* object,
                                                 IKyMapStringToVariant* mapStrToVar)
{
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributesName, "transaction");
        return KY_R_INVALID_POINTER;
    }
    if (object == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributesName, "object");
        return KY_R_INVALID_POINTER;
    }
    if (mapStrToVar == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributesName, "mapStrToVar");
        return KY_R_INVALID_POINTER;
    }
    uint32_t attributeCount = 0;
    KYRESULT rc = mapStrToVar->Count(&attributeCount);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "mapStrToVar->Count(&attributeCount)", rc,
                             SetAttributesName);
        return rc;
    }
    // Fetched once before the loop, as all keys belong to the same object.
    CKyCompPtr<PI::IObjectType> objectType;
    rc = Delivered(object->GetObjectType(objectType.PutOut()), objectType);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "object->GetObjectType(&objectType)", rc,
                             SetAttributesName);
        return rc;
    }

    for (uint32_t i = 0; i < attributeCount; ++i)
    {
        // Starts as null so that the handle can be attached whatever KeyAt does.
        KYSTR nameHandle = nullptr;
        rc = mapStrToVar->KeyAt(i, &nameHandle);
        CKyString name;
        // Attached before rc is looked at, so that name owns the handle on the failure path too.
        name.Attach(nameHandle);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "mapStrToVar->KeyAt(i, &name)", rc,
                                 SetAttributesName);
            return rc;
        }
        CKyVariant value;
        rc = mapStrToVar->ValueAt(name.GetHandle(), value.GetAddress());
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "mapStrToVar->ValueAt(name, &value)", rc,
                                 SetAttributesName);
            return rc;
        }
        // Starts as unequal. A comparison that fails therefore treats the key as an ordinary
        // attribute instead of passing over it.
        int32_t comparison = 1;
        if (KyCompareString(name.c_str(), TypeNameAttribute, &comparison) >= 0 && comparison == 0)
            continue;

        // A key that names no attribute of the type (an inverse side such as a
        // trigger's "ReportTasks" among them: the type lists owning sides only)
        // fails here, and the caller rolls the whole transaction back.
        CKyCompPtr<PI::IAttributeInfo> attributeInfo;
        rc = Delivered(objectType->GetAttribute(name.c_str(), attributeInfo.PutOut()), attributeInfo);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectType->GetAttribute(name, &attributeInfo)", rc,
                                 SetAttributesName);
            return rc;
        }
        uint32_t attributeId = 0;
        // SkipAttribute and the routing work with ids, so the name has to be resolved first. An
        // unknown name fails even when its value is empty.
        rc = attributeInfo->GetId(&attributeId);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "attributeInfo->GetId(&attributeId)", rc,
                                 SetAttributesName);
            return rc;
        }
        if (SkipAttribute(attributeId, value))
            continue;
        // The name serves the trace only. A failure is returned without another trace line,
        // because the routing has already written one.
        rc = RouteAttributeValue(transaction, object, attributeId, value, &name);
        if (rc < 0)
            return rc;
    }
    return KY_R_OK;
}

// Both forms of SetAttributesAndRelations end here. GetIsRelation decides where the value goes: to
// SetRelation, or to SetAttribute with the object noted as the current one for an upload.
// SkipAttribute must already have been asked for the given id; only an id changed by the routing
// is checked again here.
KYRESULT CKESHService::RouteAttributeValue(PI::ITransaction* transaction, PI::ITransactionObject* object,
                                           uint32_t attributeId, const CKyVariant& value,
                                           const CKyString* attributeName)
{
    if (auto line = KyTraceAt(KyTrace::ServiceEngine, 6))
    {
        // %2 is the name when there is one and the id otherwise, and %4 is the type code in
        // hexadecimal. The text of the value is built only when this trace level is on.
        line.Format("%1: set attribute %2 %3 (vt = 0x%4:x)").AddParam(SetAttributesName);
        if (attributeName != nullptr)
            line.AddParam(*attributeName);
        else
            line.AddParam(attributeId);
        line.AddParam(CKyString(value.Get())).AddParam(static_cast<uint32_t>(value.Type())).Write();
    }
    // The pointer is tested as well, since an interface value may hold null and has no class name
    // then.
    if (value.Type() == KY_VT_UNKNOWN && value.Get().punkVal != nullptr)
    {
        if (auto line = KyTraceAt(KyTrace::ServiceEngine, 6))
            line.Format("%1:   is an IKyUnknown of type %2")
                .AddParam(SetAttributesName)
                .AddParam(KyRuntimeClassName(value.Get().punkVal))
                .Write();
    }

    // A copy, because GetIsRelation may overwrite it. If attribute 20 is the uuid attribute of
    // relation 10, routedId becomes 10 while attributeId stays 20, and the difference shows that
    // the id was changed.
    uint32_t routedId = attributeId;
    bool isRelation = false;
    KYRESULT rc = GetIsRelation(object, routedId, isRelation);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetIsRelation(object, attributeId, isRelation)", rc,
                             SetAttributesName);
        return rc;
    }
    // A uuid attribute is its relation from here on, and that relation may be
    // one that is set automatically (ParentGlobalId names Parent).
    if (isRelation && routedId != attributeId && SkipAttribute(routedId, value))
        return KY_R_OK;
    // The routed id is passed on, so a relation named by its uuid attribute is written as the
    // relation itself. Nothing below applies to relations.
    if (isRelation)
    {
        rc = SetRelation(transaction, object, routedId, value);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "SetRelation(transaction, object, attributeId, value)", rc,
                                 SetAttributesName);
            return rc;
        }
        return KY_R_OK;
    }
    {
        // An upload of this value knows whose it is.
        const CTemplateWrite write(m_TemplateUploads, object);
        // The inner block ends the write right after this call, so the former current object is
        // back before the checks below, also when an exception is thrown.
        rc = SetAttribute(object, routedId, value);
    }
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "SetAttribute(object, attributeId, value)", rc,
                             SetAttributesName);
        return rc;
    }
    // A text was uploaded, and the upload noted its file; any other Content
    // names its file as it stands.
    if (routedId == OstraAttributes::ReportTemplate::Content && value.Type() != KY_VT_STR)
    {
        // The type tested is that of the given value. SetAttribute converts a copy, so an uploaded
        // text is still a text here and is not noted twice. The note is made only after the write
        // has succeeded; if it fails, the value is already in the transaction and the caller has
        // to roll back.
        rc = NoteTemplateFileNamed(object, value);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "NoteTemplateFileNamed(object, value)", rc,
                                 SetAttributesName);
            return rc;
        }
    }
    return KY_R_OK;
}

// True means that the value is dropped and the call still succeeds. There are two such cases: an
// attribute that is set automatically, which is traced as a warning, and an empty Name, which is
// dropped silently.
bool CKESHService::SkipAttribute(uint32_t attributeId, const CKyVariant& value)
{
    if (std::find(m_AutomaticallySetAttributeIds.begin(), m_AutomaticallySetAttributeIds.end(),
                  attributeId) != m_AutomaticallySetAttributeIds.end())
    {
        KY_TRACE(KyTrace::ServiceEngine, 3,
                 "%1: attribute %2 needs to be set automatically. Please remove them from the attribute list",
                 "KESH::CKESHService::SkipAttribute", attributeId);
        return true;
    }
    // Only a value without a type counts as empty here. A text of length zero has the type
    // KY_VT_STR and is written as a Name, and an empty value for another attribute is passed on.
    return attributeId == NamedObject::Attributes::Name::Id && value.Type() == KY_VT_EMPTY;
}

// Tells whether an id belongs to a relation of the object's type, either as the relation's own id
// or as its uuid attribute. In the second case attributeId is changed to the relation's id, so the
// caller must keep the original if it still needs it.
KYRESULT CKESHService::GetIsRelation(PI::ITransactionObject* object, uint32_t& attributeId, bool& isRelation)
{
    // Set before the first check, so that it is false on every failure path as well as when
    // nothing matches.
    isRelation = false;
    if (object == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, GetIsRelationName, "object");
        return KY_R_INVALID_POINTER;
    }
    CKyCompPtr<PI::IObjectType> type;
    KYRESULT rc = Delivered(object->GetObjectType(type.PutOut()), type);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "object->GetObjectType(&type)", rc, GetIsRelationName);
        return rc;
    }
    CKyCompPtr<PI::IRelationInfoArray> relationInfos;
    rc = type->GetRelations(relationInfos.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "type->GetRelations(&relationInfos)", rc,
                             GetIsRelationName);
        return rc;
    }
    // A type that delivers no list has no relations, so the id is that of a plain attribute.
    if (!relationInfos)
        return KY_R_OK;
    // A count that cannot be read is answered: taking it as "no relation"
    // would write a relation value as an attribute.
    uint32_t count = 0;
    rc = relationInfos->Count(&count);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "relationInfos->Count(&count)", rc, GetIsRelationName);
        return rc;
    }
    // The first match ends the search. A relation that cannot be read before that fails the call,
    // since it might have been the one looked for.
    for (uint32_t i = 0; i < count; ++i)
    {
        CKyCompPtr<PI::IRelationInfo> relationInfo;
        rc = Delivered(relationInfos->ElementAt(i, relationInfo.PutOut()), relationInfo);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "relationInfos->ElementAt(i, &relationInfo)", rc,
                                 GetIsRelationName);
            return rc;
        }
        uint32_t relationId = 0;
        rc = relationInfo->GetAttributeId(&relationId);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "relationInfo->GetAttributeId(&relationId)", rc,
                                 GetIsRelationName);
            return rc;
        }
        // The relation's own id is compared first. On a match attributeId stays as it is and the
        // uuid attribute is not asked for.
        if (relationId == attributeId)
        {
            isRelation = true;
            return KY_R_OK;
        }
        uint32_t uuidId = 0;
        rc = relationInfo->GetUuidAttributeId(&uuidId);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "relationInfo->GetUuidAttributeId(&uuidId)", rc,
                                 GetIsRelationName);
            return rc;
        }
        if (uuidId == attributeId)
        {
            // For a relation with id 10 and uuid attribute 20, a call with 20 leaves with 10.
            // SetRelation then gets the same id whichever of the two the client named.
            attributeId = relationId;
            isRelation = true;
            return KY_R_OK;
        }
    }
    // No relation matched: isRelation is still false and attributeId unchanged, so the value is
    // written as an attribute.
    return KY_R_OK;
}
} // namespace KESH
