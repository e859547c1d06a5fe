// The snapshot arrays a file transfer hands to its reply: the system errors
// and the results. Built once, never changed, so they need no lock.
#pragma once

#include "host/hostsupport.h"

#include "framework/kyvariant.h"
#include <kycore/kycollections.h>
#include <pi/filetransfer.h>

#include <string>
#include <vector>

namespace HostRuntime
{
// Must be created with new, since the last Release deletes it. The texts are fixed at construction
// and every getter call makes its own string, so threads can read one instance at the same time.
class CTransferResult final : public PI::IFileTransferResult
{
public:
    CTransferResult(std::wstring sourceId, std::wstring targetId);
    virtual ~CTransferResult() = default;

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;
    KYRESULT GetSourceId(KYSTR* sourceId) override;
    KYRESULT GetTargetId(KYSTR* targetId) override;

private:
    HostSupport::CHostRefCount m_RefCount;
    const std::wstring m_SourceId;
    const std::wstring m_TargetId;
};

// Holds a reference to each result until it is destroyed; a result fetched through ElementAt can
// therefore outlive the array.
class CTransferResultArray final : public PI::IFileTransferResultArray
{
public:
    explicit CTransferResultArray(std::vector<CKyCompPtr<PI::IFileTransferResult>> results);
    virtual ~CTransferResultArray() = default;

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;
    KYRESULT Count(uint32_t* count) override;
    KYRESULT ElementAt(uint32_t index, PI::IFileTransferResult** element) override;

private:
    HostSupport::CHostRefCount m_RefCount;
    const std::vector<CKyCompPtr<PI::IFileTransferResult>> m_Results;
};

// Offers a value in two ways: ElementAt copies it into the caller's variant, ElementPtrAt gives
// the address of the stored one.
class CVariantArray final : public IKyArrayVariant
{
public:
    explicit CVariantArray(std::vector<CKyVariant> values);
    virtual ~CVariantArray() = default;

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;
    KYRESULT Count(uint32_t* count) override;
    KYRESULT ElementAt(uint32_t index, KYVARIANT* value) override;
    KYRESULT ElementPtrAt(uint32_t index, KYVARIANT** value) override;

private:
    HostSupport::CHostRefCount m_RefCount;
    // Not const, unlike the list of results, because ElementPtrAt hands out writable pointers to
    // the elements. Adding or removing elements after construction could leave those pointers
    // dangling.
    std::vector<CKyVariant> m_Values;
};
} // namespace HostRuntime
