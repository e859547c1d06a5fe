// Relation writing: the objects a value names are decoded into a list of REFs
// and a list of UUIDs, then the relation's link collection is cleared and
// filled with them, REFs first. Decoding comes before the collection is
// touched, so a value that cannot be read, or an array that cannot be counted
// or read, leaves the relation as it was.
#include "framework/kyclassname.h"
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"
#include "service/keshservicelib/values/valuesupport.h"

#include <pi/objecttype.h>

namespace KESH
{
namespace
{
using ValueSupport::Delivered;

// These qualified names go to the trace macros as the reporting operation. Inside a lambda, such
// as the one in DecodeUnknownToLinkedObjectId, a line therefore still carries the name of the
// method around it.
constexpr const char* SetRelationName = "KESH::CKESHService::SetRelation";
constexpr const char* DecodeName = "KESH::CKESHService::DecodeLinkedObjectIds";
constexpr const char* DecodeStringName = "KESH::CKESHService::DecodeStringToLinkedObjectId";
constexpr const char* DecodeUnknownName = "KESH::CKESHService::DecodeUnknownToLinkedObjectId";

// Arrays may hold arrays; one below this many others is refused.
constexpr uint32_t MaxArrayDepth = 16;
// Values one decoding may visit in all, the value itself, arrays and their
// elements included: arrays that share their sub-arrays would otherwise be
// walked once per path, four to the fifteenth times for a fan-out of four.
constexpr uint32_t MaxDecodedValues = 65536;
} // namespace

// Everything that can fail without harm comes first: pointers, type, relation, link collection and
// decoding. Only then is the collection cleared and refilled. A new check belongs above the Clear
// call, because no error below it puts the former links back.
KYRESULT CKESHService::SetRelation(PI::ITransaction* transaction, PI::ITransactionObject* object,
                                   uint32_t relationId, const CKyVariant& value)
{
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetRelationName, "transaction");
        return KY_R_INVALID_POINTER;
    }
    if (object == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, SetRelationName, "object");
        return KY_R_INVALID_POINTER;
    }
    CKyCompPtr<PI::IObjectType> objectType;
    // Code and pointer go through Delivered together, and its answer alone is tested before
    // objectType is dereferenced further down. relationInfo and linkCollection instead get a null
    // test of their own.
    KYRESULT rc = Delivered(object->GetObjectType(objectType.PutOut()), objectType);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "object->GetObjectType(&objectType)", rc,
                             SetRelationName);
        return rc;
    }
    CKyCompPtr<PI::ILinkAccess> linkAccess;
    rc = Delivered(object->GetLinkAccess(linkAccess.PutOut()), linkAccess);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "object->GetLinkAccess(&linkAccess)", rc,
                             SetRelationName);
        return rc;
    }
    // The routing found the relation among the type's relations just before;
    // a type that then does not deliver it is answered, not written through.
    CKyCompPtr<PI::IRelationInfo> relationInfo;
    rc = objectType->GetRelation(relationId, relationInfo.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectType->GetRelation(relationId, &relationInfo)", rc,
                             SetRelationName);
        return rc;
    }
    // Tested apart from rc so that a failing call keeps its own code, while a success without a
    // relation is answered with KY_R_UNEXPECTED.
    if (!relationInfo)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, SetRelationName, "nullptr != relationInfo",
                              "KY_R_UNEXPECTED");
        return KY_R_UNEXPECTED;
    }
    CKyCompPtr<PI::ILinkCollection> linkCollection;
    rc = linkAccess->GetLinkedObjects(relationInfo, linkCollection.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "linkAccess->GetLinkedObjects(relationInfo, &linkCollection)", rc,
                             SetRelationName);
        return rc;
    }
    // Clear and Add are called through this pointer, so a success that brought no collection has
    // to end here.
    if (!linkCollection)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, SetRelationName, "nullptr != linkCollection",
                              "KY_R_UNEXPECTED");
        return KY_R_UNEXPECTED;
    }

    // The text form of the value is built inside the if, so it costs nothing when level 6 is not
    // traced.
    if (auto line = KyTraceAt(KyTrace::ServiceEngine, 6))
    {
        line.Format("%1: relation %2 %3 (vt = 0x%4:x)")
            .AddParam(SetRelationName)
            .AddParam(relationId)
            .AddParam(CKyString(value.Get()))
            .AddParam(static_cast<uint32_t>(value.Type()))
            .Write();
    }
    // The type is tested before punkVal is read, and a null pointer skips the line, as there is no
    // object whose class could be named.
    if (value.Type() == KY_VT_UNKNOWN && value.Get().punkVal != nullptr)
    {
        if (auto line = KyTraceAt(KyTrace::ServiceEngine, 6))
            line.Format("%1:   is an IKyUnknown of type %2")
                .AddParam(SetRelationName)
                .AddParam(KyRuntimeClassName(value.Get().punkVal))
                .Write();
    }

    // The decoder appends and never sorts or removes duplicates, so an id named twice is looked up
    // and added twice below.
    std::vector<CKyREF> linkedObjectIds;
    std::vector<CKyUUID> linkedObjectUUIDs;
    // A success may leave both lists empty, for instance for a KY_VT_EMPTY value or an array with
    // a count of 0. The relation is then cleared and nothing is added, which is how a caller
    // empties it.
    rc = DecodeLinkedObjectIds(value, linkedObjectIds, linkedObjectUUIDs);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "DecodeLinkedObjectIds(value, linkedObjectIds, linkedObjectUUIDs)", rc,
                             SetRelationName);
        return rc;
    }
    // The former links are given up here. An error in either loop below returns at once, without
    // restoring them and without trying the remaining ids.
    rc = linkCollection->Clear();
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "linkCollection->Clear()", rc, SetRelationName);
        return rc;
    }

    for (const CKyREF& linkedObjectId : linkedObjectIds)
    {
        KY_TRACE_DETAIL(KyTrace::ServiceEngine, SetRelationName, "%1:   linked Id is %2", linkedObjectId);
        CKyCompPtr<PI::ITransactionObject> linkedObject;
        // A null REF is not filtered out beforehand. It is looked up like the others, and the
        // transaction's answer decides whether the writing goes on.
        rc = Delivered(transaction->Get(linkedObjectId.Get(), linkedObject.PutOut()), linkedObject);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "transactionObjectModel->Get(linkedObjectId, &linkedObject)", rc,
                                 SetRelationName);
            return rc;
        }
        rc = linkCollection->Add(linkedObject);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "linkCollection->Add(linkedObject)", rc,
                                 SetRelationName);
            return rc;
        }
    }
    // Two lists mean that the order of a mixed value is kept within each kind but not across them:
    // an array naming U1, R1, U2, with R1 a REF and the others UUIDs, is added as R1, U1, U2.
    for (const CKyUUID& linkedObjectUUID : linkedObjectUUIDs)
    {
        KY_TRACE_DETAIL(KyTrace::ServiceEngine, SetRelationName, "%1:   linked UUID is %2", linkedObjectUUID);
        CKyCompPtr<PI::ITransactionObject> linkedObject;
        rc = Delivered(transaction->Get(linkedObjectUUID, linkedObject.PutOut()), linkedObject);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "transactionObjectModel->Get(linkedObjectUUID, &linkedObject)", rc,
                                 SetRelationName);
            return rc;
        }
        rc = linkCollection->Add(linkedObject);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "linkCollection->Add(linkedObject)", rc,
                                 SetRelationName);
            return rc;
        }
    }
    return KY_R_OK;
}

// Turns one value into ids by its type and recurses through DecodeUnknownToLinkedObjectId for
// arrays. It appends to the lists and does not take entries back on failure, so after an error
// they may hold the ids of earlier elements and must be discarded, as SetRelation does.
KYRESULT CKESHService::DecodeLinkedObjectIds(const CKyVariant& value, std::vector<CKyREF>& linkedObjectIds,
                                             std::vector<CKyUUID>& linkedObjectUUIDs, uint32_t arrayDepth,
                                             uint32_t* decodedValues)
{
    // The outermost call owns the counter and nested calls receive its address. The local outlives
    // them all, because they return before this call does.
    uint32_t decodedHere = 0;
    if (decodedValues == nullptr)
        decodedValues = &decodedHere;
    // Counting comes before comparing, so the 65536th value is still decoded and the next is
    // refused. An array of 65535 strings just fits, as the array itself is counted as 1; with one
    // string more, the last is refused and the whole decoding fails.
    if (++*decodedValues > MaxDecodedValues)
    {
        KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, DecodeName, "decodedValues <= 65536");
        return KY_R_INVALID_ARGUMENTS;
    }
    KY_TRACE_DETAIL(KyTrace::ServiceEngine, DecodeName, "%1: linked object vt is %2",
                    static_cast<uint32_t>(value.Type()));
    const KYVARIANT& raw = value.Get();
    switch (value.Type())
    {
    // An empty value names no object and is no error. Inside an array such an element is passed
    // over and its neighbours are still decoded.
    case KY_VT_EMPTY:
        return KY_R_OK;
    // The depth is handed on unchanged because the array itself stands at this depth; it grows by
    // one for the elements.
    case KY_VT_UNKNOWN:
        return DecodeUnknownToLinkedObjectId(value, linkedObjectIds, linkedObjectUUIDs, arrayDepth,
                                             decodedValues);
    case KY_VT_UUID:
        // A UUID value without a UUID behind it names the null UUID.
        linkedObjectUUIDs.push_back(raw.uuidVal != nullptr ? CKyUUID(*raw.uuidVal) : CKyUUID());
        return KY_R_OK;
    case KY_VT_STR:
        return DecodeStringToLinkedObjectId(value, linkedObjectIds, linkedObjectUUIDs);
    case KY_VT_REF:
        // A value without a REF handle names the REF whose six parts are 0.
        linkedObjectIds.emplace_back(raw.refVal);
        return KY_R_OK;
    // A single element of another type, such as a KY_VT_UINT32, ends the decoding of every array
    // around it, since each level returns the failure upwards.
    default:
        return KY_R_NOT_IMPLEMENTED;
    }
}

// Reads the text both as a REF and as a UUID and accepts it when exactly one reading gives a
// non-null id. Nothing is appended otherwise.
KYRESULT CKESHService::DecodeStringToLinkedObjectId(const CKyVariant& value,
                                                    std::vector<CKyREF>& linkedObjectIds,
                                                    std::vector<CKyUUID>& linkedObjectUUIDs)
{
    const CKyString text(value.Get());
    CKyREF ref = CKyREF::FromString(text.c_str());
    const CKyUUID uuid(text);
    const bool isRef = !ref.IsNull();
    const bool isUuid = !uuid.IsNull();
    // A null result counts as "not readable", so a text spelling the null UUID is refused here,
    // although a KY_VT_UUID value holding it is accepted by DecodeLinkedObjectIds.
    if (!isRef && !isUuid)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1: failed to convert string to id: %2", DecodeStringName, text);
        return KY_R_INVALID_ARGUMENTS;
    }
    // With two valid readings there is no ground for choosing one, and a wrong choice would link a
    // different object.
    if (isRef && isUuid)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1: Unexpected ambiguous conversion to id: %2 / %3",
                 DecodeStringName, ref, uuid);
        return KY_R_INVALID_ARGUMENTS;
    }
    if (isRef)
        linkedObjectIds.push_back(std::move(ref));
    else
        linkedObjectUUIDs.push_back(uuid);
    return KY_R_OK;
}

// Asks the object for four array interfaces and reads each one it offers, in the order variant,
// string, REF, UUID. An object offering two of them contributes the elements of both. Elements go
// back through DecodeLinkedObjectIds, so the conversions and the limit on visited values apply to
// them as to a single value.
KYRESULT CKESHService::DecodeUnknownToLinkedObjectId(const CKyVariant& value,
                                                     std::vector<CKyREF>& linkedObjectIds,
                                                     std::vector<CKyUUID>& linkedObjectUUIDs,
                                                     uint32_t arrayDepth, uint32_t* decodedValues)
{
    // When called without a counter, the elements are counted but the array is not, since counting
    // happens in DecodeLinkedObjectIds.
    uint32_t decodedHere = 0;
    if (decodedValues == nullptr)
        decodedValues = &decodedHere;
    CKyCompPtr<IKyArrayVariant> varArray;
    CKyCompPtr<IKyArrayString> strArray;
    CKyCompPtr<IKyArrayREF> refArray;
    CKyCompPtr<IKyArrayUUID> uuidArray;
    // A value of another type yields a null pointer here and so ends in the KY_R_NOT_IMPLEMENTED
    // answer below, without its punkVal being read.
    const CKyCompPtr<IKyUnknown> unknown(value.Type() == KY_VT_UNKNOWN ? value.Get().punkVal : nullptr);
    if (unknown)
    {
        // The return codes are not looked at: a pointer that stays null is the sign that the
        // interface is not offered.
        unknown.QueryInterface(IID_IKyArrayVariant, varArray);
        unknown.QueryInterface(IID_IKyArrayString, strArray);
        unknown.QueryInterface(IID_IKyArrayREF, refArray);
        unknown.QueryInterface(IID_IKyArrayUUID, uuidArray);
    }
    if (!refArray && !varArray && !strArray && !uuidArray)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, DecodeUnknownName,
                              "(nullptr != refArray) || (nullptr != varArray) || (nullptr != strArray) || "
                              "(nullptr != uuidArray)",
                              "KY_R_NOT_IMPLEMENTED");
        return KY_R_NOT_IMPLEMENTED;
    }
    // Counting from 0 for the outermost array, depth 15 is the last one read, which makes sixteen
    // nested arrays. The test precedes the count, so even an array without elements is refused at
    // depth 16.
    if (arrayDepth >= MaxArrayDepth)
    {
        KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, DecodeUnknownName, "arrayDepth < 16");
        return KY_R_INVALID_ARGUMENTS;
    }
    const uint32_t elementDepth = arrayDepth + 1;

    // A count or an element that cannot be read is answered here, before the
    // relation is cleared: reading it as "no element" would empty the relation.
    auto traced = [](KYRESULT rc, const char* call)
    {
        // Codes of 0 and above pass through without a line. Handing rc back lets a call be traced
        // and tested in one expression.
        if (rc < 0)
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, call, rc, DecodeUnknownName);
        return rc;
    };
    auto countOf = [&](auto& array, const char* call, uint32_t& count)
    {
        // All four blocks share one count, so it is reset before each call and cannot carry over
        // the number of the array read before.
        count = 0;
        return traced(array->Count(&count), call);
    };
    uint32_t count = 0;
    KYRESULT rc = KY_R_OK;

    if (varArray)
    {
        if ((rc = countOf(varArray, "varArray->Count(&count)", count)) < 0)
            return rc;
        for (uint32_t i = 0; i < count; ++i)
        {
            CKyVariant var;
            if ((rc = traced(varArray->ElementAt(i, var.PutOut()), "varArray->ElementAt(i, &var)")) < 0)
                return rc;
            // An element that is itself an array comes back to this method one level deeper. On
            // failure each level writes its own line while returning, so the trace shows the
            // nesting.
            rc = DecodeLinkedObjectIds(var, linkedObjectIds, linkedObjectUUIDs, elementDepth, decodedValues);
            if ((rc = traced(rc, "DecodeLinkedObjectIds(var, linkedObjectIds, linkedObjectUUIDs)")) < 0)
                return rc;
        }
    }
    if (strArray)
    {
        if ((rc = countOf(strArray, "strArray->Count(&count)", count)) < 0)
            return rc;
        for (uint32_t i = 0; i < count; ++i)
        {
            KYSTR handle = nullptr;
            rc = strArray->ElementAt(i, &handle);
            CKyString text;
            // Attached before rc is tested, so that a handle delivered along with a failure also
            // has an owner when the method returns.
            text.Attach(handle);
            if ((rc = traced(rc, "strArray->ElementAt(i, &str)")) < 0)
                return rc;
            // An absent element reads as the empty text.
            const CKyVariant str(text);
            // Going through the general decoder instead of straight to
            // DecodeStringToLinkedObjectId makes each string count towards the limit on visited
            // values.
            rc = DecodeLinkedObjectIds(str, linkedObjectIds, linkedObjectUUIDs, elementDepth, decodedValues);
            if ((rc = traced(rc, "DecodeLinkedObjectIds(str, linkedObjectIds, linkedObjectUUIDs)")) < 0)
                return rc;
        }
    }
    if (refArray)
    {
        if ((rc = countOf(refArray, "refArray->Count(&count)", count)) < 0)
            return rc;
        for (uint32_t i = 0; i < count; ++i)
        {
            CKyREF ref;
            if ((rc = traced(refArray->ElementAt(i, ref.PutOut()), "refArray->ElementAt(i, &ref)")) < 0)
                return rc;
            // The element as a REF value of its own (a missing handle names
            // the REF whose six parts are 0).
            KYVARIANT element{};
            KyVariantInit(&element);
            element.vt = KY_VT_REF;
            // The handle moves from ref to element and then, by Attach, to refValue. Detach is
            // needed so that ref no longer owns it; otherwise two owners would release the same
            // handle.
            element.refVal = ref.Detach();
            CKyVariant refValue;
            refValue.Attach(element);
            rc = DecodeLinkedObjectIds(refValue, linkedObjectIds, linkedObjectUUIDs, elementDepth,
                                       decodedValues);
            if ((rc = traced(
                     rc, "DecodeLinkedObjectIds(CKyVariant(ref), linkedObjectIds, linkedObjectUUIDs)")) < 0)
                return rc;
        }
    }
    if (uuidArray)
    {
        if ((rc = countOf(uuidArray, "uuidArray->Count(&count)", count)) < 0)
            return rc;
        for (uint32_t i = 0; i < count; ++i)
        {
            CKyUUID uuid;
            if ((rc = traced(uuidArray->ElementAt(i, &uuid), "uuidArray->ElementAt(i, &uuid)")) < 0)
                return rc;
            rc = DecodeLinkedObjectIds(CKyVariant::FromUUID(uuid), linkedObjectIds, linkedObjectUUIDs,
                                       elementDepth, decodedValues);
            if ((rc = traced(
                     rc, "DecodeLinkedObjectIds(CKyVariant(uuid), linkedObjectIds, linkedObjectUUIDs)")) < 0)
                return rc;
        }
    }
    // Reached also when the arrays had no elements, which counts as a valid empty list.
    return KY_R_OK;
}
} // namespace KESH
