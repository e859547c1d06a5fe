// Attribute writing: the value adjusted to the attribute's type code,
// validated, and written through the object's attribute access. Nothing is
// written before the last step, so a failure leaves the attribute as it was.
#include "framework/kyhandles.h"
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"
#include "service/keshservicelib/values/valuesupport.h"

#include <pi/objecttype.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

namespace KESH
{
namespace
{
using ValueSupport::Delivered;

constexpr const char* SetAttributeName = "KESH::CKESHService::SetAttribute";
constexpr const char* AdjustName = "KESH::CKESHService::AdjustAttributeType";

// The uploaded template reference: the file id's UTF-8 text and one zero byte.
CKyVariant UploadedTemplateReference(const CKyString& fileId)
{
    // c_str() ends its text with a zero byte, so size() + 1 bytes may be read from it. A file id
    // of 8 ASCII characters gives a blob of 9 bytes.
    const std::string utf8 = fileId.ToUtf8();
    CKyBlob blob(utf8.c_str(), utf8.size() + 1);
    // Nothing in this file catches this. When objects are created from attribute maps, the
    // exception reaches CreateObjectsFromIkyArrayIUnknown, which turns it into KY_R_OUT_OF_MEMORY
    // and rolls back.
    if (!blob)
        throw std::bad_alloc();
    return CKyVariant::FromBlob(std::move(blob));
}

// A value whose deep copy is the value itself: a type code the core library
// copies (texts, numbers, times, ids, blobs, interfaces), neither nested nor
// by reference.
bool IsPlain(const CKyVariant& value) noexcept
{
    // A type code must match one of these exactly. One that is not listed counts as not plain,
    // which makes SetAttribute work on a copy even where no adjustment is needed.
    static constexpr uint16_t plainTypes[] = {
        KY_VT_EMPTY, KY_VT_BOOL,       KY_VT_INT32,      KY_VT_UINT8, KY_VT_UINT32, KY_VT_UINT16, KY_VT_STR,
        KY_VT_UUID,  KY_VT_TIMESPAN64, KY_VT_DATETIME64, KY_VT_REF,   KY_VT_BLOB,   KY_VT_UNKNOWN};
    return std::find(std::begin(plainTypes), std::end(plainTypes), value.Get().vt) != std::end(plainTypes);
}
} // namespace

// Expects an id that is already routed: RouteAttributeValue sends relations elsewhere and makes
// the object the current one first, since a Content text is uploaded from inside this call. The
// type code read from the object's type decides the adjustment, and validation and the write then
// see the adjusted value.
KYRESULT CKESHService::SetAttribute(PI::ITransactionObject* object, uint32_t attributeId,
                                    const CKyVariant& given)
{
    if (object == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributeName, "object");
        return KY_R_INVALID_POINTER;
    }
    CKyCompPtr<PI::IObjectType> objectType;
    // objectType is used below without a null check of its own. Delivered gets both the result and
    // the pointer for that reason, and so it does for attributeInfo.
    KYRESULT rc = Delivered(object->GetObjectType(objectType.PutOut()), objectType);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "object->GetObjectType(&objectType)", rc,
                             SetAttributeName);
        return rc;
    }
    CKyCompPtr<PI::IAttributeInfo> attributeInfo;
    rc = Delivered(objectType->GetAttribute(attributeId, attributeInfo.PutOut()), attributeInfo);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectType->GetAttribute(attributeId, &attributeInfo)",
                             rc, SetAttributeName);
        return rc;
    }
    PI::AttributeType attributeType{};
    rc = attributeInfo->GetType(&attributeType);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "attributeInfo->GetType(&attributeType)", rc,
                             SetAttributeName);
        return rc;
    }
    // The value is written as given unless its type is adjusted. Only then is
    // it copied, or when the copy may differ from it: a nested or by-reference
    // value, whose copy the core library bounds.
    std::optional<CKyVariant> own;
    // A text given for an Int32 attribute is copied and converted, while an int32 given for it is
    // written straight from the caller's value. The caller's value keeps its type in both cases,
    // and RouteAttributeValue relies on that when it asks afterwards whether a text was given.
    if (!IsPlain(given) || Adjusts(given, static_cast<uint32_t>(attributeType)))
        own.emplace(given);
    // Bound before the adjustment, yet it sees the result, because AdjustAttributeType changes
    // *own in place. Validation and the write must use this reference and not the given value.
    const CKyVariant& value = own ? *own : given;
    // Without a copy there is nothing to convert and only the trace line is written. rc then still
    // holds the success of GetType, so the check below passes.
    if (own)
        rc = AdjustAttributeType(*own, static_cast<uint32_t>(attributeType));
    else
        TraceAdjustment(given, static_cast<uint32_t>(attributeType));
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "AdjustAttributeType(value, attributeType)", rc,
                             SetAttributeName);
        return rc;
    }
    CKyCompPtr<PI::IAttributeAccess> ptrAttributeAccess;
    rc = object->GetAttributeAccess(ptrAttributeAccess.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "object->GetAttributeAccess(&ptrAttributeAccess)", rc,
                             SetAttributeName);
        return rc;
    }
    // Success without an access object is answered as an invalid pointer, because the write below
    // goes through it.
    if (!ptrAttributeAccess)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetAttributeName, "ptrAttributeAccess");
        return KY_R_INVALID_POINTER;
    }
    // Has to come after the adjustment: for a Content text it sees the blob with the file id, not
    // the path.
    rc = AttributeValidation(objectType, attributeId, value);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "AttributeValidation(objectType, attributeId, value)",
                             rc, SetAttributeName);
        return rc;
    }
    rc = ptrAttributeAccess->SetAttribute(attributeId, value.Get());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrAttributeAccess->SetAttribute(attributeId, value)",
                             rc, SetAttributeName);
        return rc;
    }
    return KY_R_OK;
}

// Called from SetAttribute when no copy is made and from AdjustAttributeType otherwise, so a write
// leaves one such line either way, under the same function name.
void CKESHService::TraceAdjustment(const CKyVariant& value, uint32_t attributeType)
{
    if (auto line = KyTraceAt(KyTrace::ServiceEngine, 6))
        line.Format("%1: trying to adjust attribute for: attribute type:  %2 vt = 0x%3:x")
            .AddParam(AdjustName)
            .AddParam(attributeType)
            .AddParam(static_cast<uint32_t>(value.Type()))
            .Write();
}

// Used twice: SetAttribute asks it whether to copy, and AdjustAttributeType returns early when it
// says no. It must therefore agree with the switch there. A conversion added only to that switch
// would never be reached.
bool CKESHService::Adjusts(const CKyVariant& value, uint32_t attributeType)
{
    // An empty value stays empty for every attribute type and goes on to validation like that,
    // instead of being converted to a number or an id.
    if (value.IsEmpty())
        return false;
    switch (static_cast<PI::AttributeType>(attributeType))
    {
    // The two number types take any other type as something to convert: a uint32 or a text for an
    // Int32 attribute goes through ChangeType.
    case PI::AttributeType::Int32:
        return value.Type() != KY_VT_INT32;
    case PI::AttributeType::UInt32:
        return value.Type() != KY_VT_UINT32;
    // Only a text is converted for these three. A value of another type, such as a blob for
    // Content, passes as it is and is left to validation.
    case PI::AttributeType::Uuid:
    case PI::AttributeType::Ref:
    case PI::AttributeType::Content:
        return value.Type() == KY_VT_STR;
    default:
        return false;
    }
}

// Works in place, so the caller must own the value. In the Uuid, Ref and Content cases the value
// is replaced only after the conversion has succeeded.
KYRESULT CKESHService::AdjustAttributeType(CKyVariant& value, uint32_t attributeType)
{
    TraceAdjustment(value, attributeType);
    if (!Adjusts(value, attributeType))
        return KY_R_OK;

    switch (static_cast<PI::AttributeType>(attributeType))
    {
    case PI::AttributeType::Int32:
        if (const KYRESULT rc = value.ChangeType(KY_VT_INT32); rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "value.ChangeType(KY_VT_INT32)", rc, AdjustName);
            return rc;
        }
        return KY_R_OK;
    case PI::AttributeType::UInt32:
        if (const KYRESULT rc = value.ChangeType(KY_VT_UINT32); rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "value.ChangeType(KY_VT_UINT32)", rc, AdjustName);
            return rc;
        }
        return KY_R_OK;
    case PI::AttributeType::Uuid:
        if (value.Type() == KY_VT_STR)
        {
            const CKyUUID uuid{CKyString(value.Get())};
            // The null id is refused when it comes from a text. A value that already has the UUID
            // type does not get here, so its id is not checked by this test.
            if (uuid.IsNull())
            {
                KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, AdjustName, "!uuid.IsNull()");
                return KY_R_INVALID_ARGUMENTS;
            }
            value = CKyVariant::FromUUID(uuid);
        }
        return KY_R_OK;
    case PI::AttributeType::Ref:
        if (value.Type() == KY_VT_STR)
        {
            CKyREF id = CKyREF::FromString(value.Get().strVal);
            if (id.IsNull())
            {
                KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, AdjustName, "!id.IsNull()");
                return KY_R_INVALID_ARGUMENTS;
            }
            value = CKyVariant::FromREF(std::move(id));
        }
        return KY_R_OK;
    case PI::AttributeType::Content:
        if (value.Type() == KY_VT_STR)
        {
            // The text is the path of the file to upload, as the client gave it.
            CKyString src(value.Get());
            CKyString strFileId;
            // The upload happens here, before the attribute is validated and written. The id it
            // delivers is all that is kept; the path does not reach the attribute.
            const KYRESULT rc = UploadFile(src.GetHandle(), strFileId);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                     "UploadFile(CKyString(src.string()), &strFileId)", rc, AdjustName);
                return rc;
            }
            // The value changes from a text to a blob, the form in which Content is stored.
            value = UploadedTemplateReference(strFileId);
        }
        return KY_R_OK;
    default:
        return KY_R_OK;
    }
}
} // namespace KESH
