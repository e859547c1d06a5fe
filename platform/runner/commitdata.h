// The configuration changes the host program hands to the service's Commit:
// one transaction of create, set-attribute and delete items, and the reply
// that receives the outcome with the transaction error report.
#pragma once

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include <kycore/kycollections.h>
#include <pi/configurationdata.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace ReportingHost
{
// One item as the program built it.
struct CItemDraft
{
    uint32_t Type = PI::TransactionItemType::Create;
    CKyUUID ItemId;
    CKyUUID ObjectId;
    uint32_t ObjectTypeId = 0;
    CKyUUID ParentId;         // create: null for none
    uint32_t AttributeId = 0; // set
    CKyVariant Value;         // set
};

// A new ITransactionDataArray with one transaction (of the id) holding the
// items in order; one reference.
CKyCompPtr<PI::ITransactionDataArray> MakeTransactions(const CKyUUID& transactionId,
                                                       const std::vector<CItemDraft>& items);

// A new read-only IKyArrayVariant of copies of the values; one reference.
CKyCompPtr<IKyArrayVariant> MakeVariantArray(const std::vector<CKyVariant>& values);

// The reply of one Commit. The service calls it once, on the committing
// thread or on another.
class CCommitReply final : public PI::IConfigurationReply
{
public:
    static CKyCompPtr<CCommitReply> Create();

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;
    KYRESULT OnCommitResult(KYRESULT result, uint32_t systemId, PI::IOstraTransactionErrorDataArray* report,
                            bool moreToCome) override;

    struct COutcome
    {
        KYRESULT Result = 0;
        uint32_t SystemId = 0;
        // Per item id, the code its entry reports; items without an entry
        // were not processed.
        std::map<CKyUUID, KYRESULT> ItemCodes;
        uint32_t TransactionEntries = 0;
    };
    // The outcome once the reply was called; nothing after the time-out.
    std::optional<COutcome> Wait(std::chrono::milliseconds timeout);

private:
    CCommitReply() = default;
    ~CCommitReply() = default;

    std::atomic<uint32_t> m_Count{0};
    std::mutex m_Mutex;
    std::condition_variable m_Called;
    std::optional<COutcome> m_Outcome;
};
} // namespace ReportingHost
