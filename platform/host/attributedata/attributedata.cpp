/*
 * Reads one attribute of an object and then serves the result through getters. ReadAttribute
 * collects the object's id and the value without holding the adapter's mutex and stores them
 * together at the end, so a failed read leaves the former answer in place. To-many relations are
 * read as an array of linked ids, other attributes through the object's attribute access. The
 * getters share one order: the control, the pointer check, then the stored state under the mutex,
 * with KY_R_NO_INIT until a read has succeeded.
 */
#include "attributedata.h"

#include "host/hostplugin.h"
#include "host/typefactory/typeregistry.h"

#include "framework/kyarray.h"
#include "framework/kycompptr.h"
#include <pi/objectframework.h>
#include <pi/piarrays.h>

#include <string>
#include <utility>

namespace HostRuntime
{
namespace
{
void ResetAttributeDataAdapter()
{
    // Resets the shared control; adapters that are still alive keep the answer they hold.
    CAttributeDataAdapter::Control().Reset();
}

const HostPluginRegistrar s_Registrar(PI::CN_OstraAttributeDataAdapter, &CAttributeDataAdapter::Create,
                                      &ResetAttributeDataAdapter);

// The to-many relation that the attribute id names on the object's type (as
// its own id or as its uuid attribute); null for every other attribute, and
// for a type the host's registry did not make.
const TypeFactory::CRelationDef* ToManyRelation(PI::IObject* object, uint32_t attributeId)
{
    CKyCompPtr<PI::IObjectType> type;
    // A failed type lookup is not reported from here. It counts as "not a to-many relation", and
    // ReadValue goes on to the attribute access, whose own result then decides.
    if (object->GetObjectType(type.PutOut()) < 0 || !type)
        return nullptr;
    const TypeFactory::CObjectTypeDef* definition = TypeFactory::CTypeRegistry::FromInterface(type);
    if (definition == nullptr)
        return nullptr;
    const TypeFactory::CAttributeDef* attribute =
        TypeFactory::CTypeRegistry::Instance().FindAttribute(*definition, attributeId);
    // A to-one relation is left to the attribute access as well, so it yields whatever that
    // returns and not an array.
    if (attribute == nullptr || attribute->Relation == nullptr || attribute->Relation->ToOne)
        return nullptr;
    return attribute->Relation;
}

// The global ids of the objects that the relation links, in link order, as
// an interface value holding an IKyArrayUUID.
KYRESULT ReadLinkedIds(PI::IObject* object, const TypeFactory::CRelationDef& relation, CKyVariant& value)
{
    // The value is assigned in the last step, so an error at one link discards the ids gathered
    // before it and leaves value untouched.
    CKyCompPtr<PI::ILinkAccess> links;
    KYRESULT rc = object->GetLinkAccess(links.PutOut());
    if (rc < 0)
        return rc;
    // A success code without an interface is turned into an error here, before the pointer is
    // used; the collection and its elements are checked the same way.
    if (!links)
        return KY_R_UNEXPECTED;
    CKyCompPtr<PI::ILinkedObjectCollection> linked;
    if ((rc = links->GetLinkedObjects(relation.Name.c_str(), linked.PutOut())) < 0)
        return rc;
    if (!linked)
        return KY_R_UNEXPECTED;
    uint32_t count = 0;
    if ((rc = linked->Count(&count)) < 0)
        return rc;
    using Array = KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>;
    CKyCompPtr<Array> ids(new Array());
    // Room for all ids is made once. With a count of 0 the loop is skipped and the result is an
    // empty array, not an empty value.
    ids->Reserve(count);
    for (uint32_t index = 0; index < count; ++index)
    {
        CKyCompPtr<PI::IObject> target;
        if ((rc = linked->ElementAt(index, target.PutOut())) < 0)
            return rc;
        if (!target)
            return KY_R_UNEXPECTED;
        KYUUID id{};
        if ((rc = target->GetUuid(&id)) < 0)
            return rc;
        ids->Append(CKyUUID(id));
    }
    value = CKyVariant::FromUnknown(static_cast<IKyArrayUUID*>(ids.Get()));
    return KY_R_OK;
}

KYRESULT ReadValue(PI::IObject* object, uint32_t attributeId, CKyVariant& value)
{
    // The relation test has to come first: the attribute access does not read to-many relations,
    // so those ids must not reach it.
    if (const TypeFactory::CRelationDef* relation = ToManyRelation(object, attributeId))
        return ReadLinkedIds(object, *relation, value);
    CKyCompPtr<PI::IAttributeAccess> access;
    KYRESULT rc = object->GetAttributeAccess(access.PutOut());
    if (rc < 0)
        return rc;
    if (!access)
        return KY_R_UNEXPECTED;
    return access->GetAttribute(attributeId, value.PutOut());
}
} // namespace

HostSupport::CPluginControl& CAttributeDataAdapter::Control()
{
    // Built on the first call, so it is ready whenever another static initialiser asks for it.
    static HostSupport::CPluginControl control("PIOstraAttributeDataAdapter");
    return control;
}

HostSupport::CHostInstanceList<CAttributeDataAdapter>& CAttributeDataAdapter::Instances()
{
    static HostSupport::CHostInstanceList<CAttributeDataAdapter> instances;
    return instances;
}

KYRESULT CAttributeDataAdapter::Create(IKyUnknown** out) noexcept
{
    return CreateAs(out);
}

KYRESULT CAttributeDataAdapter::QueryInterface(const KYUUID& iid, void** ppv)
{
    if (ppv == nullptr)
        return KY_R_INVALID_POINTER;
    // Answers for the interface that the adapter's own one extends; other ids go to the base
    // class. The reference is added before the pointer is handed out, and the caller releases it.
    if (KyIsEqualUUID(iid, PI::IID_IAttributeData))
    {
        AddRef();
        *ppv = static_cast<PI::IAttributeData*>(this);
        return KY_R_OK;
    }
    return CHostObjectBase::QueryInterface(iid, ppv);
}

// The call recording allocates: every answer is guarded, like GetValue.
KYRESULT CAttributeDataAdapter::GetErrorCode(KYRESULT* pErrorCode)
{
    return HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            // The control comes before the pointer check, so a refusal set by a test is returned
            // even for a null pointer.
            const KYRESULT rc = Control().Enter("GetErrorCode");
            if (rc < 0)
                return rc;
            if (pErrorCode == nullptr)
                return KY_R_INVALID_POINTER;
            std::lock_guard lock(m_Mutex);
            // Tells "never read" apart from a stored result of 0, which is also the field's
            // initial value. Since failed reads store nothing, the code handed out after a read is
            // KY_R_OK.
            if (!m_Read)
                return KY_R_NO_INIT;
            *pErrorCode = m_ErrorCode;
            return KY_R_OK;
        });
}

KYRESULT CAttributeDataAdapter::GetId(KYUUID* pId)
{
    return HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = Control().Enter("GetId");
            if (rc < 0)
                return rc;
            if (pId == nullptr)
                return KY_R_INVALID_POINTER;
            // Taken after the control has answered, so the mutex covers just the check and the
            // copy of the id.
            std::lock_guard lock(m_Mutex);
            if (!m_Read)
                return KY_R_NO_INIT;
            *pId = m_ObjectId;
            return KY_R_OK;
        });
}

KYRESULT CAttributeDataAdapter::Reserved5(void*)
{
    // Answers without entering the control, so tests can neither refuse this call nor find it
    // recorded.
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CAttributeDataAdapter::GetAttributeId(uint32_t* pAttributeId)
{
    return HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = Control().Enter("GetAttributeId");
            if (rc < 0)
                return rc;
            if (pAttributeId == nullptr)
                return KY_R_INVALID_POINTER;
            std::lock_guard lock(m_Mutex);
            // The flag decides here, because the id's initial 0 could not be told from an
            // attribute id of 0.
            if (!m_Read)
                return KY_R_NO_INIT;
            *pAttributeId = m_AttributeId;
            return KY_R_OK;
        });
}

KYRESULT CAttributeDataAdapter::GetValue(KYVARIANT* pValue)
{
    return HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = Control().Enter("GetValue");
            if (rc < 0)
                return rc;
            if (pValue == nullptr)
                return KY_R_INVALID_POINTER;
            // Held during the copy too, so a ReadAttribute on another thread cannot replace
            // m_Value halfway through.
            std::lock_guard lock(m_Mutex);
            if (!m_Read)
                return KY_R_NO_INIT;
            // Like the framework's attribute access, the caller's variant is
            // overwritten (it hands an empty one) and a failed copy writes
            // nothing.
            CKyVariant copy;
            // Copied rather than moved, so the adapter keeps its answer and can give it again.
            const KYRESULT copied = KyVariantCopy(copy.GetAddress(), m_Value.Ptr());
            if (copied < 0)
                return copied;
            *pValue = copy.Detach();
            return KY_R_OK;
        });
}

KYRESULT CAttributeDataAdapter::ReadAttribute(PI::IObject* object, uint32_t attributeId)
{
    return HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            KYRESULT rc = Control().Enter("ReadAttribute", std::to_string(attributeId));
            if (rc < 0)
                return rc;
            if (object == nullptr)
                return KY_R_INVALID_POINTER;
            KYUUID objectId{};
            // The id is fetched before the value, so an object that cannot name itself fails the
            // read early.
            if ((rc = object->GetUuid(&objectId)) < 0)
                return rc;
            CKyVariant value;
            if ((rc = ReadValue(object, attributeId, value)) < 0)
                return rc;
            // Locked only now, because the calls into the object may take long and must not block
            // the getters. When two reads overlap, the one that gets here last leaves its answer.
            std::lock_guard lock(m_Mutex);
            // From here on nothing returns early, so the flag and the four fields change as one
            // under the lock.
            m_Read = true;
            m_ErrorCode = KY_R_OK;
            m_ObjectId = objectId;
            m_AttributeId = attributeId;
            m_Value = std::move(value);
            return KY_R_OK;
        });
}
} // namespace HostRuntime
