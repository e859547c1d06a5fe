/*
 * Implements the counted objects through which a reply reads how a transfer went. Both arrays are
 * read by count and index, and what comes out belongs to the caller: a new string, a reference of
 * its own or a variant copy. The exception is ElementPtrAt, which lends a pointer into its array.
 * The three classes share one interface lookup, and the two id getters share one way of handing
 * out text.
 */
#include "transferresults.h"

namespace HostRuntime
{
namespace
{
// An id other than these two nulls *ppv, so a caller that ignores the result finds no stale
// pointer.
template <class Self> KYRESULT QueryFace(Self* self, const KYUUID& iid, const KYUUID& ownId, void** ppv)
{
    if (!ppv)
        return KY_R_INVALID_POINTER;
    if (KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, ownId))
    {
        self->AddRef();
        *ppv = self;
        return 0;
    }
    *ppv = nullptr;
    return KY_R_NO_INTERFACE;
}

// The text goes over as a C string, so it ends at the first embedded null character.
KYRESULT HandOut(const std::wstring& text, KYSTR* out)
{
    if (!out)
        return KY_R_INVALID_POINTER;
    *out = KyCreateString(text.c_str());
    return *out ? 0 : KY_R_OUT_OF_MEMORY;
}
} // namespace

CTransferResult::CTransferResult(std::wstring sourceId, std::wstring targetId)
    : m_SourceId(std::move(sourceId)), m_TargetId(std::move(targetId))
{
}

uint32_t CTransferResult::Release()
{
    // The callback deletes the object that holds m_RefCount, so no member may be touched after
    // this call.
    return m_RefCount.Release([this]() noexcept { delete this; });
}

KYRESULT CTransferResult::QueryInterface(const KYUUID& iid, void** ppv)
{
    return QueryFace(this, iid, PI::IID_IFileTransferResult, ppv);
}

KYRESULT CTransferResult::GetSourceId(KYSTR* sourceId)
{
    return HandOut(m_SourceId, sourceId);
}

KYRESULT CTransferResult::GetTargetId(KYSTR* targetId)
{
    return HandOut(m_TargetId, targetId);
}

CTransferResultArray::CTransferResultArray(std::vector<CKyCompPtr<PI::IFileTransferResult>> results)
    : m_Results(std::move(results))
{
}

uint32_t CTransferResultArray::Release()
{
    return m_RefCount.Release([this]() noexcept { delete this; });
}

KYRESULT CTransferResultArray::QueryInterface(const KYUUID& iid, void** ppv)
{
    return QueryFace(this, iid, PI::IID_IFileTransferResultArray, ppv);
}

KYRESULT CTransferResultArray::Count(uint32_t* count)
{
    if (!count)
        return KY_R_INVALID_ARGUMENTS;
    *count = static_cast<uint32_t>(m_Results.size());
    return 0;
}

KYRESULT CTransferResultArray::ElementAt(uint32_t index, PI::IFileTransferResult** element)
{
    // With two results, 0 and 1 pass and 2 is refused; an empty array refuses every index.
    if (!element || index >= m_Results.size())
        return KY_R_INVALID_ARGUMENTS;
    m_Results[index].CopyTo(element);
    return 0;
}

CVariantArray::CVariantArray(std::vector<CKyVariant> values) : m_Values(std::move(values)) {}

uint32_t CVariantArray::Release()
{
    return m_RefCount.Release([this]() noexcept { delete this; });
}

KYRESULT CVariantArray::QueryInterface(const KYUUID& iid, void** ppv)
{
    return QueryFace(this, iid, IID_IKyArrayVariant, ppv);
}

KYRESULT CVariantArray::Count(uint32_t* count)
{
    // Bad arguments answer KY_R_FAIL here, while the result array answers KY_R_INVALID_ARGUMENTS.
    if (!count)
        return KY_R_FAIL;
    *count = static_cast<uint32_t>(m_Values.size());
    return 0;
}

KYRESULT CVariantArray::ElementAt(uint32_t index, KYVARIANT* value)
{
    if (!value || index >= m_Values.size())
        return KY_R_FAIL;
    // Frees what the caller's variant holds before it is overwritten, so it must come in
    // initialised.
    const KYRESULT rc = KyVariantClear(value);
    if (rc < 0)
        return rc;
    return KyVariantCopy(value, m_Values[index].Ptr());
}

// The lent pointer ends with the array, so the caller must keep a reference while using it.
KYRESULT CVariantArray::ElementPtrAt(uint32_t index, KYVARIANT** value)
{
    if (!value || index >= m_Values.size())
        return KY_R_FAIL;
    *value = m_Values[index].GetAddress();
    return 0;
}
} // namespace HostRuntime
