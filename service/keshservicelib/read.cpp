// Attribute reads: requests grouped by object, each attribute read through a
// new instance of the host's attribute data adapter, all answers handed to the
// reply at once. An object that is not found is answered by no-data answers.
#include "framework/kyarray.h"
#include "framework/kyclassname.h"
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"
#include "service/keshservicelib/noattributedata.h"

#include <veld/veldfoundation.h>

#include <new>
#include <utility>

namespace KESH
{
namespace
{
using CAnswerArrayImpl = KyInternal::CKyArrayInterfaceImpl<PI::IAttributeDataArray>;

// The answers as a new array; when no storage can be had for it, an empty
// one (or none at all), and the read's result becomes KY_R_OUT_OF_MEMORY.
CKyCompPtr<PI::IAttributeDataArray>
MakeAnswerArray(const std::vector<CKyCompPtr<PI::IAttributeData>>& answers, KYRESULT& result) noexcept
{
    // A throw at any step of the filling, whatever its type, leads to the fallback below; a half
    // filled array is dropped and never returned, so the reply gets either all collected answers
    // or none.
    try
    {
        CKyCompPtr<CAnswerArrayImpl> array(new CAnswerArrayImpl());
        array->Reserve(answers.size());
        for (const CKyCompPtr<PI::IAttributeData>& answer : answers)
            array->Append(answer);
        return CKyCompPtr<PI::IAttributeDataArray>(array.Get());
    }
    catch (...)
    {
        // This replaces whatever the collection reported, an earlier failure code included.
        result = KY_R_OUT_OF_MEMORY;
    }
    try
    {
        // An empty array needs far less storage than a long list, so this can succeed where the
        // first try failed, and the reply then still gets an array to look at.
        return CKyCompPtr<PI::IAttributeDataArray>(new CAnswerArrayImpl());
    }
    catch (...)
    {
        // The read goes on with a null array: the reply is called all the same and learns of the
        // failure from the result.
        return nullptr;
    }
}

// Reads the answer back (attribute id, error code, value) at every trace
// level, then writes its detail lines; silent when it cannot tell one of them.
void TraceAnswer(PI::IAttributeData* answer, const char* function)
{
    uint32_t attributeId = 0;
    KYRESULT errorCode = 0;
    CKyVariant value;
    // The answer is already in the caller's list by now, so leaving here costs only the trace
    // lines.
    if (answer->GetAttributeId(&attributeId) < 0 || answer->GetErrorCode(&errorCode) < 0 ||
        answer->GetValue(value.PutOut()) < 0)
        return;
    KY_TRACE_DETAIL(KyTrace::ServiceEngine, function, "%1: id 0x%2:x, res 0x%3:x, vt 0x%4:x %5", attributeId,
                    static_cast<uint32_t>(errorCode), value.Type(), CKyString(value.Get()));
    // The type is tested first because punkVal means something only for KY_VT_UNKNOWN, and even
    // then it may be null.
    if (value.Type() == KY_VT_UNKNOWN && value.Get().punkVal != nullptr)
        KY_TRACE_DETAIL(KyTrace::ServiceEngine, function, "%1:   is an IKyUnknown of type %2",
                        KyRuntimeClassName(value.Get().punkVal));
}
} // namespace

// Apart from a null reply the outcome goes to the reply, exactly once, and the
// answer is 0. The lock is held while collecting and while the reply is
// called, so no commit interleaves with a read.
KYRESULT CKESHService::ReadAttributes(PI::IAttributeReadDataArray* pRequests,
                                      PI::IReadAttributesReply* pReplyCb)
{
    constexpr const char* function = "KESH::CKESHService::ReadAttributes";
    if (pReplyCb == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "pReplyCb");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        // The mutex must be recursive, as both collecting steps lock it again on this thread.
        // Declared first, the lock is destroyed last, so the array, the answers and the ids are
        // released while it is still held.
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
        KESHRequestedAttributeIds requestedIds;
        std::vector<CKyCompPtr<PI::IAttributeData>> answers;
        // A failure here skips the second step, and the reply gets the code with no answers. A
        // null request array is no failure: it ends as KY_R_OK with an empty array.
        KYRESULT result = CollectRequestedAttributeIds(pRequests, requestedIds);
        if (result >= 0)
            result = CollectRequestedAttributeResults(requestedIds, answers);
        // Must come before the reply, since it may still change the result. Answers gathered
        // before the second step failed are handed over too: if creating the adapter for the third
        // of five attributes fails, the reply gets the failure code together with the entries made
        // for the first two.
        CKyCompPtr<PI::IAttributeDataArray> array = MakeAnswerArray(answers, result);
        pReplyCb->OnReadResult(result, m_ServiceSystemId, array, false);
        // Says only that the reply was called; whether the read worked is told by the result
        // passed to it.
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        // The collecting steps turn their own exceptions into codes, so what arrives here was
        // thrown around them or by the reply, and the caller learns of it from the return value.
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// A request array that cannot tell its count or an element, and an element
// that is missing although the array answered it, end the collection with
// that failure: nothing of a broken request is guessed.
KYRESULT CKESHService::CollectRequestedAttributeIds(PI::IAttributeReadDataArray* pRequests,
                                                    KESHRequestedAttributeIds& requestedIds)
{
    constexpr const char* function = "KESH::CKESHService::CollectRequestedAttributeIds";
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        // Tested before the null check, so a service that is not initialized answers KY_R_NO_INIT
        // even when nothing is requested.
        if (!CheckInitialized(function))
            return KY_R_NO_INIT;
        if (pRequests == nullptr)
            return KY_R_OK;
        uint32_t count = 0;
        KYRESULT rc = pRequests->Count(&count);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "attributeReadDataArray->Count(&count)", rc,
                                 function);
            return rc;
        }
        // The map is filled as the loop goes and is not emptied on failure; ReadAttributes does
        // not use it then.
        for (uint32_t index = 0; index < count; ++index)
        {
            CKyCompPtr<PI::IAttributeReadData> attributeReadData;
            rc = pRequests->ElementAt(index, attributeReadData.PutOut());
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                     "attributeReadDataArray->ElementAt(index, &attributeReadData)", rc,
                                     function);
                return rc;
            }
            if (!attributeReadData)
            {
                KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "nullptr != attributeReadData",
                                      "KY_R_UNEXPECTED");
                return KY_R_UNEXPECTED;
            }
            // Both ids are fetched before the map is touched, so a request that fails halfway adds
            // no object with an empty list.
            CKyUUID objectId;
            rc = attributeReadData->GetObjectId(&objectId);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "attributeReadData->GetObjectId(&objectId)", rc,
                                     function);
                return rc;
            }
            uint32_t attributeId = 0;
            rc = attributeReadData->GetAttributeId(&attributeId);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                     "attributeReadData->GetAttributeId(&attributeId)", rc, function);
                return rc;
            }
            // The first request for an object creates its list, and duplicates are kept. Requests
            // (A,1), (B,7), (A,2), (A,1) become A: 1, 2, 1 and B: 7, so each object is looked up
            // once, attribute 1 of A is read twice, and the answers follow the grouping, not the
            // order of the requests.
            requestedIds[objectId].push_back(attributeId);
        }
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// Failures weigh differently here. An object that cannot be found costs only its own attributes, a
// failed read only that attribute, but an adapter that cannot be had ends the whole collection.
// Entries are appended as they come and stay in the list on every early return.
KYRESULT CKESHService::CollectRequestedAttributeResults(const KESHRequestedAttributeIds& requestedIds,
                                                        std::vector<CKyCompPtr<PI::IAttributeData>>& answers)
{
    constexpr const char* function = "KESH::CKESHService::CollectRequestedAttributeResults";
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        if (!CheckInitialized(function))
            return KY_R_NO_INIT;
        KY_TRACE_DETAIL(KyTrace::ServiceEngine, function, "%1: %2 objects requested",
                        static_cast<uint32_t>(requestedIds.size()));
        for (const auto& [objectId, attributeIds] : requestedIds)
        {
            KY_TRACE_DETAIL(KyTrace::ServiceEngine, function, "%1: %2 attributes requested for object id %3",
                            static_cast<uint32_t>(attributeIds.size()), objectId);
            CKyCompPtr<PI::IObject> object;
            KYRESULT rc = GetObjectByGlobalId(objectId, object.PutOut());
            if (rc < 0)
            {
                KY_TRACE(KyTrace::ServiceEngine, 3, "%1: Failed to get object with id %2 with %3", function,
                         objectId, CKyErrorFormatter(rc, __FILE__, function));
                // Each requested attribute gets its own entry carrying the lookup's code: an
                // object asked for attributes 3 and 9 yields two.
                for (uint32_t attributeId : attributeIds)
                {
                    CKyCompPtr<PI::IAttributeData> noData(
                        new CKESHNoAttributeData(rc, objectId, attributeId));
                    answers.push_back(std::move(noData));
                }
                continue;
            }
            // Success without an object is not taken as "not found": it ends the collection,
            // objects still to come included.
            if (!object)
            {
                KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "nullptr != object",
                                      "KY_R_UNEXPECTED");
                return KY_R_UNEXPECTED;
            }
            for (uint32_t attributeId : attributeIds)
            {
                // A new adapter for every attribute: each one is the answer of
                // its own read.
                CKyCompPtr<IKyUnknown> adapterUnkn;
                rc = CreateMainPluginByKey(PI::CN_OstraAttributeDataAdapter, adapterUnkn.PutOut());
                // A success code with a null pointer becomes a failure, because the pointer is
                // dereferenced right after the check.
                if (rc >= 0 && !adapterUnkn)
                    rc = KY_R_UNEXPECTED;
                if (rc < 0)
                {
                    KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                         "CreateMainPluginByKey(CKyString(L\"PIOstraAttributeDataAdapter\"), "
                                         "&adapterUnkn)",
                                         rc, function);
                    return rc;
                }
                CKyCompPtr<PI::IOstraAttributeDataAdapter> adapter;
                rc = adapterUnkn->QueryInterface(PI::IID_IOstraAttributeDataAdapter, adapter.PutOutVoid());
                if (rc >= 0 && !adapter)
                    rc = KY_R_UNEXPECTED;
                if (rc < 0)
                {
                    KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                         "adapterUnkn->QueryInterface(PI::IID_IOstraAttributeDataAdapter, "
                                         "(IKyUnknown**)&adapter)",
                                         rc, function);
                    return rc;
                }
                rc = adapter->ReadAttribute(object, attributeId);
                if (rc < 0)
                {
                    KY_TRACE(KyTrace::ServiceEngine, 3,
                             "%1: Failed to get attributeId %2 (0x%2:x) of objectId %3 with %4", function,
                             attributeId, objectId, CKyErrorFormatter(rc, __FILE__, function));
                    // This attribute gets no entry, so there can be fewer answers than requests;
                    // the trace line above is the only record of it.
                    continue;
                }
                // The adapter itself is the answer, seen through its other interface; the
                // reference kept in the list lets it outlive this pass of the loop.
                CKyCompPtr<PI::IAttributeData> answer(static_cast<PI::IAttributeData*>(adapter.Get()));
                // Copied, not moved, because the trace below still needs the pointer.
                answers.push_back(answer);
                TraceAnswer(answer, function);
            }
        }
        // Reached even when objects were missing or reads failed; success means that the loop ran
        // to its end.
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}
} // namespace KESH
