// The transaction error report a commit hands back to the host: the report
// (one entry per processed transaction), the transaction entry (its id, its
// code and one entry per processed item) and the item entry (its id and the
// result of processing it).
//
// The service builds a report in one pass: it creates each entry, writes its
// id and code directly (there are no setters), appends it, and only then hands
// the report out. Afterwards nothing changes but the report's list, which the
// report guards with its own lock so the host may read it from any thread; the
// transaction and item entries are read-only once handed out and take no lock.
#pragma once

#include "framework/kycomponent.h"
#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "kycore/kyresult.h"
#include <pi/configurationdata.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace KESH
{
class CKESHTransactionErrorDataArray final : public PI::IOstraTransactionErrorDataArray,
                                             public CKyAtomicRefCount
{
public:
    CKESHTransactionErrorDataArray() = default;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT Count(uint32_t* pCount) override;
    KYRESULT ElementAt(uint32_t index, PI::IOstraTransactionErrorData** ppElement) override;

    // Appends at the end, the list holding one reference.
    KYRESULT Append(PI::IOstraTransactionErrorData* pItem);

private:
    ~CKESHTransactionErrorDataArray() override = default;

    std::recursive_mutex m_Mutex;
    std::vector<CKyCompPtr<PI::IOstraTransactionErrorData>> m_List;
};

class CKESHTransactionItemErrorData;

class CKESHTransactionErrorData final : public PI::IOstraTransactionErrorData, public CKyAtomicRefCount
{
public:
    CKESHTransactionErrorData() = default;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT GetId(KYUUID* pUUID) override;
    // A new array holding the item entries appended so far.
    KYRESULT GetItems(PI::IOstraTransactionItemErrorDataArray** ppItems) override;
    KYRESULT GetErrorCode(KYRESULT* pErrorCode) override;

    // Appends the object when it answers PI::IOstraTransactionItemErrorData;
    // anything else is skipped. Answers 0 either way.
    KYRESULT Append(IKyUnknown* pItem);
    // Appends an item entry of the service's own, taking over its reference.
    KYRESULT Append(CKyCompPtr<CKESHTransactionItemErrorData>&& item);
    // Room for the entries of a transaction of that many items, up to a
    // bound (the count is the host's); nothing when there is no memory for it.
    void Reserve(uint32_t items) noexcept;

    // Written by the service before the entry is appended anywhere.
    CKyUUID m_Id{};

private:
    std::vector<CKyCompPtr<PI::IOstraTransactionItemErrorData>> m_Items;

public:
    KYRESULT m_ErrorCode = KY_R_OK;

private:
    ~CKESHTransactionErrorData() override = default;
};

class CKESHTransactionItemErrorData final : public PI::IOstraTransactionItemErrorData,
                                            public CKyAtomicRefCount
{
public:
    CKESHTransactionItemErrorData() = default;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT GetId(KYUUID* pUUID) override;
    KYRESULT GetErrorCode(KYRESULT* pErrorCode) override;

    // Written by the service before the entry is appended anywhere.
    CKyUUID m_Id{};
    KYRESULT m_ErrorCode = KY_R_OK;

private:
    ~CKESHTransactionItemErrorData() override = default;
};
} // namespace KESH
