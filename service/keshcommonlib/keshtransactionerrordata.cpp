/*
 * Holds the results of a commit as three nested, reference-counted levels: a report lists
 * transaction entries, and a transaction entry lists item entries. The commit code fills them from
 * the inside out, and the host reads them back through the interface getters. Each list keeps its
 * entries alive through smart pointers, so an entry the host has fetched can outlive the report.
 * The methods that allocate or lock turn exceptions into result codes, so none crosses the
 * interface.
 */
#include "service/keshcommonlib/keshtransactionerrordata.h"

#include "framework/kyarray.h"
#include "framework/kytrace.h"

#include <algorithm>

namespace KESH
{
// ---- the report ---------------------------------------------------------------

uint32_t CKESHTransactionErrorDataArray::AddRef()
{
    return IncrementRef();
}

uint32_t CKESHTransactionErrorDataArray::Release()
{
    // Only the call that takes the count to zero deletes. The result is held in a local because no
    // member may be touched after that.
    const uint32_t remaining = DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CKESHTransactionErrorDataArray::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(
        iid, ppv,
        {KyFace<PI::IOstraTransactionErrorDataArray>(PI::IID_IOstraTransactionErrorDataArray, this)});
}

KYRESULT CKESHTransactionErrorDataArray::Count(uint32_t* pCount)
{
    if (pCount == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::CommonLibEngine, "KESH::CKESHTransactionErrorDataArray::Count",
                                   "pCount");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        // Taken inside the try because locking a mutex can throw; such a failure is answered as
        // KY_R_FAIL.
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        *pCount = static_cast<uint32_t>(m_List.size());
        return KY_R_OK;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// Hands out one entry of the report. On every refusal *ppElement is left as it was, so the caller
// must go by the returned code.
KYRESULT CKESHTransactionErrorDataArray::ElementAt(uint32_t index, PI::IOstraTransactionErrorData** ppElement)
{
    if (ppElement == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::CommonLibEngine,
                                   "KESH::CKESHTransactionErrorDataArray::ElementAt", "ppElement");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        // With two entries, indexes 0 and 1 pass and index 2 is answered with KY_R_NOT_EXISTING.
        // The size is read under the same lock as the access, so the check still holds when the
        // element is used.
        if (index >= m_List.size())
        {
            KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::CKESHTransactionErrorDataArray::ElementAt",
                                  "index >= 0 && index < m_List.size()", "KY_R_NOT_EXISTING");
            return KY_R_NOT_EXISTING;
        }
        if (!m_List[index])
            return KY_R_NOT_EXISTING;
        // Copied out while the lock is held, since an Append on another thread may move the
        // vector's storage.
        m_List[index].CopyTo(ppElement);
        return KY_R_OK;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

KYRESULT CKESHTransactionErrorDataArray::Append(PI::IOstraTransactionErrorData* pItem)
{
    if (pItem == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::CommonLibEngine, "KESH::CKESHTransactionErrorDataArray::Append",
                                   "pItem");
        return KY_R_INVALID_POINTER;
    }
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        // If the vector cannot grow, it keeps its earlier entries unchanged and the caller gets
        // KY_R_OUT_OF_MEMORY.
        m_List.emplace_back(pItem);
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

// ---- one transaction ------------------------------------------------------------

uint32_t CKESHTransactionErrorData::AddRef()
{
    return IncrementRef();
}

uint32_t CKESHTransactionErrorData::Release()
{
    const uint32_t remaining = DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CKESHTransactionErrorData::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(
        iid, ppv, {KyFace<PI::IOstraTransactionErrorData>(PI::IID_IOstraTransactionErrorData, this)});
}

KYRESULT CKESHTransactionErrorData::GetId(KYUUID* pUUID)
{
    if (pUUID == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::CKESHTransactionErrorData::GetId",
                              "pUUID != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    *pUUID = m_Id;
    return KY_R_OK;
}

// Builds a separate array on each call, so a caller that changes the array does not change this
// entry. The item entries themselves are shared, not copied.
KYRESULT CKESHTransactionErrorData::GetItems(PI::IOstraTransactionItemErrorDataArray** ppItems)
{
    if (ppItems == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::CKESHTransactionErrorData::GetItems",
                              "ppItems != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    *ppItems = nullptr;
    try
    {
        using Items = KyInternal::CKyArrayInterfaceImpl<PI::IOstraTransactionItemErrorDataArray>;
        // The local pointer owns the array while it is filled. The caller's reference comes from
        // the QueryInterface below, so an exception or a refused query releases the array instead
        // of leaking it.
        CKyCompPtr<Items> items(new Items());
        items->Reserve(m_Items.size());
        for (const CKyCompPtr<PI::IOstraTransactionItemErrorData>& item : m_Items)
            items->Append(item);
        return items->QueryInterface(PI::IID_IOstraTransactionItemErrorDataArray,
                                     reinterpret_cast<void**>(ppItems));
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

// Two codes are in play: the returned one says whether the call worked, the one written to
// *pErrorCode is the stored result. Commit stores KY_R_OK there even when an item failed, so a
// reader has to go through the items as well.
KYRESULT CKESHTransactionErrorData::GetErrorCode(KYRESULT* pErrorCode)
{
    if (pErrorCode == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::CKESHTransactionErrorData::GetErrorCode",
                              "pErrorCode != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    *pErrorCode = m_ErrorCode;
    return KY_R_OK;
}

KYRESULT CKESHTransactionErrorData::Append(IKyUnknown* pItem)
{
    if (pItem == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::CKESHTransactionErrorData::Append",
                              "pItem != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    try
    {
        CKyCompPtr<PI::IOstraTransactionItemErrorData> item;
        // Both tests are needed: a query may fail, or succeed and still leave no pointer. Either
        // way nothing is added, which keeps null entries out of the list.
        if (pItem->QueryInterface(PI::IID_IOstraTransactionItemErrorData, item.PutOutVoid()) >= 0 && item)
            m_Items.push_back(std::move(item));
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

// ---- one item -------------------------------------------------------------------

uint32_t CKESHTransactionItemErrorData::AddRef()
{
    return IncrementRef();
}

uint32_t CKESHTransactionItemErrorData::Release()
{
    const uint32_t remaining = DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT CKESHTransactionItemErrorData::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(
        iid, ppv, {KyFace<PI::IOstraTransactionItemErrorData>(PI::IID_IOstraTransactionItemErrorData, this)});
}

KYRESULT CKESHTransactionItemErrorData::GetId(KYUUID* pUUID)
{
    if (pUUID == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::CKESHTransactionItemErrorData::GetId",
                              "pUUID != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    *pUUID = m_Id;
    return KY_R_OK;
}

KYRESULT CKESHTransactionItemErrorData::GetErrorCode(KYRESULT* pErrorCode)
{
    if (pErrorCode == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::CKESHTransactionItemErrorData::GetErrorCode",
                              "pErrorCode != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    *pErrorCode = m_ErrorCode;
    return KY_R_OK;
}

void CKESHTransactionErrorData::Reserve(uint32_t items) noexcept
{
    // The limit is 1,048,576 entries. A count of 5 reserves 5, a count of 3,000,000 reserves only
    // the limit, and the vector grows past it if that many entries really arrive.
    constexpr uint32_t MaxReserved = 1u << 20;
    // The method is noexcept, so an exception that got past this block would end the process. A
    // failed reservation costs only speed.
    try
    {
        m_Items.reserve(std::min(items, MaxReserved));
    }
    catch (...)
    {
        // The entries then find their room one by one.
    }
}

// Chosen when the caller moves in a pointer to the concrete entry type, as
// CreateTransactionResponse does. The type is known at compile time, so no interface query is
// made, and an empty pointer is refused instead of stored.
KYRESULT CKESHTransactionErrorData::Append(CKyCompPtr<CKESHTransactionItemErrorData>&& item)
{
    if (!item)
    {
        KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::CKESHTransactionErrorData::Append",
                              "pItem != nullptr", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    try
    {
        m_Items.push_back(CKyCompPtr<PI::IOstraTransactionItemErrorData>(std::move(item)));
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
