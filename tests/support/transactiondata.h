// The host's side of a commit: the transactions and items a host hands to the
// service's Commit, and a recording configuration callback that reads the
// report back. Header-only, so the benchmarks build batches the same way.
//
//   KyTest::CBatch batch;
//   auto& t = batch.Add(transactionId);
//   t.Create(itemId, objectId, 0x1B0010);             // under the HmiRuntime object
//   t.Set(itemId2, objectId, 2, CKyVariant(L"Daily"));
//   t.Delete(itemId3, otherId);
//   t.Fail("GetTransactionItems", KY_R_FAIL);          // one call answers a failure
//   CKyCompPtr<PI::ITransactionDataArray> array = batch.Build();
//
// Every object counts its references and deletes itself at 0; ElementAt hands
// out one reference. A call named in a Fail rule answers that code instead of
// its value; the names are the interface operations ("Count", "ElementAt",
// "GetId", "GetObjectId", "GetObjectTypeId", "GetType", "GetParentId",
// "GetAttributeId", "GetNewValue", "GetTransactionItems", and "QueryInterface"
// for the item's own interface). A null element is handed out with success
// where the batch holds one (AddNull).
#pragma once

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "kycore/kyresult.h"
#include <pi/configurationdata.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KyTest
{
// The failure rules of one host object.
class CHostCallFailures
{
public:
    // The first rule for a call wins, so a second Fail with the same name changes nothing. Only
    // the pointer to the name is stored, so it must outlive this object; string literals do.
    void Fail(const char* call, KYRESULT result) { m_Rules.emplace_back(call, result); }
    // The failure for call, or 0.
    KYRESULT For(const char* call) const noexcept
    {
        // Names are compared by their text, not by address. Callers act on a negative code only,
        // so a rule with a zero or positive result leaves the normal answer in place.
        for (const auto& rule : m_Rules)
            if (std::strcmp(rule.first, call) == 0)
                return rule.second;
        return KY_R_OK;
    }

private:
    std::vector<std::pair<const char*, KYRESULT>> m_Rules;
};

// Reference counting and failure rules shared by the host objects here. Each derived class
// supplies QueryInterface and asks Failures.For under its own call names before it answers.
template <class I> class THostDataObject : public I
{
public:
    uint32_t AddRef() override { return m_Count.fetch_add(1) + 1; }
    uint32_t Release() override
    {
        // fetch_sub gives the count before the subtraction: with one reference left it returns 1,
        // remaining is 0 and the object deletes itself. The local copy is what gets returned,
        // because no member may be read after that.
        const uint32_t remaining = m_Count.fetch_sub(1) - 1;
        if (remaining == 0)
            delete this;
        return remaining;
    }

    // Public so that the builders can set rules after the object has been constructed.
    CHostCallFailures Failures;

protected:
    // Virtual so that "delete this" in Release runs the derived destructor and frees the drafts
    // and element pointers held there.
    virtual ~THostDataObject() = default;

private:
    // Starts at 0, not 1: a new object has no owner until someone calls AddRef, so it must go into
    // a counting pointer at once.
    std::atomic<uint32_t> m_Count{0};
};

// What one item says; the item's interface follows from Type (0 create,
// 1 set attribute, 2 delete, anything else only PI::ITransactionItemData).
struct CItemDraft
{
    uint32_t Type = PI::TransactionItemType::Create;
    CKyUUID Id;
    CKyUUID ObjectId;
    uint32_t ObjectTypeId = 0;
    // Read only by CCreateItem, as AttributeId and Value are read only by CSetAttributeItem. For
    // other types these fields keep their defaults and no getter reaches them.
    CKyUUID ParentId;
    uint32_t AttributeId = 0;
    CKyVariant Value;
};

// Common part of the items: it answers the getters from the draft and recognises the one specific
// interface id given as ownId. The derived classes add only the getters of their own interface.
template <class I> class TTransactionItem : public THostDataObject<I>
{
public:
    TTransactionItem(CItemDraft draft, const KYUUID& ownId) : m_Draft(std::move(draft)), m_OwnId(ownId) {}

    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        const bool own = KyIsEqualUUID(iid, m_OwnId);
        // The rule applies to the item's own interface only. A create item with this rule still
        // answers IID_ITransactionItemData, so a caller can read its type and ids and then fail on
        // the step to the specific interface.
        if (own && this->Failures.For("QueryInterface") < 0)
            return this->Failures.For("QueryInterface");
        if (own || KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, PI::IID_ITransactionItemData))
        {
            this->AddRef();
            *ppv = static_cast<I*>(this);
            return KY_R_OK;
        }
        return KY_R_NO_INTERFACE;
    }

    KYRESULT GetId(KYUUID* pId) override { return Answer("GetId", pId, m_Draft.Id); }
    KYRESULT GetObjectId(KYUUID* pObjectId) override
    {
        return Answer("GetObjectId", pObjectId, m_Draft.ObjectId);
    }
    KYRESULT GetObjectTypeId(uint32_t* pObjectTypeId) override
    {
        return Answer("GetObjectTypeId", pObjectTypeId, m_Draft.ObjectTypeId);
    }
    KYRESULT GetType(uint32_t* pType) override { return Answer("GetType", pType, m_Draft.Type); }

protected:
    // Shared body of the simple getters. A null out pointer is reported before any failure rule is
    // looked at, and on either failure the caller's variable stays unwritten.
    template <class T, class V> KYRESULT Answer(const char* call, T* out, const V& value)
    {
        if (out == nullptr)
            return KY_R_INVALID_POINTER;
        if (const KYRESULT rc = this->Failures.For(call); rc < 0)
            return rc;
        *out = value;
        return KY_R_OK;
    }

    CItemDraft m_Draft;

private:
    KYUUID m_OwnId;
};

class CCreateItem final : public TTransactionItem<PI::ICreateTransactionItem>
{
public:
    explicit CCreateItem(CItemDraft draft)
        : TTransactionItem(std::move(draft), PI::IID_ICreateTransactionItem)
    {
    }
    KYRESULT GetParentId(KYUUID* pParentId) override
    {
        return Answer("GetParentId", pParentId, m_Draft.ParentId);
    }
};

class CSetAttributeItem final : public TTransactionItem<PI::ISetAttributeTransactionItem>
{
public:
    explicit CSetAttributeItem(CItemDraft draft)
        : TTransactionItem(std::move(draft), PI::IID_ISetAttributeTransactionItem)
    {
    }
    KYRESULT GetAttributeId(uint32_t* pAttributeId) override
    {
        return Answer("GetAttributeId", pAttributeId, m_Draft.AttributeId);
    }
    KYRESULT GetNewValue(KYVARIANT* pValue) override
    {
        if (pValue == nullptr)
            return KY_R_INVALID_POINTER;
        if (const KYRESULT rc = Failures.For("GetNewValue"); rc < 0)
            return rc;
        // Does not go through Answer, because the value is copied with KyVariantCopy, whose own
        // result is passed on to the caller.
        return KyVariantCopy(pValue, &m_Draft.Value.Get());
    }
};

class CDeleteItem final : public TTransactionItem<PI::IDeleteTransactionItem>
{
public:
    explicit CDeleteItem(CItemDraft draft)
        : TTransactionItem(std::move(draft), PI::IID_IDeleteTransactionItem)
    {
    }
};

// An item of a type the service does not know: only the common interface.
class CPlainItem final : public TTransactionItem<PI::ITransactionItemData>
{
public:
    // The own id here is the common interface itself, so a "QueryInterface" rule on such an item
    // refuses IID_ITransactionItemData, which the other item classes still answer.
    explicit CPlainItem(CItemDraft draft) : TTransactionItem(std::move(draft), PI::IID_ITransactionItemData)
    {
    }
};

// One array class for both levels, transactions and the items within them. ArrayId is a reference
// template argument, so it must name an object with static storage.
template <class Array, class Element, const KYUUID& ArrayId>
class THostArray final : public THostDataObject<Array>
{
public:
    explicit THostArray(std::vector<CKyCompPtr<Element>> elements) : m_Elements(std::move(elements)) {}

    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        if (!KyIsEqualUUID(iid, IID_IKyUnknown) && !KyIsEqualUUID(iid, ArrayId))
            return KY_R_NO_INTERFACE;
        this->AddRef();
        *ppv = static_cast<Array*>(this);
        return KY_R_OK;
    }
    KYRESULT Count(uint32_t* pCount) override
    {
        if (pCount == nullptr)
            return KY_R_INVALID_POINTER;
        if (const KYRESULT rc = this->Failures.For("Count"); rc < 0)
            return rc;
        *pCount = static_cast<uint32_t>(m_Elements.size());
        return KY_R_OK;
    }
    KYRESULT ElementAt(uint32_t index, Element** ppElement) override
    {
        if (ppElement == nullptr)
            return KY_R_INVALID_POINTER;
        *ppElement = nullptr;
        // The range is checked before the rule, so an index past the end gives
        // KY_R_INVALID_ARGUMENTS whatever m_FailAt says.
        if (index >= m_Elements.size())
            return KY_R_INVALID_ARGUMENTS;
        // With three elements, m_FailAt 1 and an "ElementAt" rule, indexes 0 and 2 succeed, 1
        // gives the rule's code and 3 is out of range. A rule without a matching m_FailAt never
        // fires.
        if (const KYRESULT rc = m_FailAt == index ? this->Failures.For("ElementAt") : KY_R_OK; rc < 0)
            return rc;
        m_Elements[index].CopyTo(ppElement);
        return KY_R_OK;
    }
    // ElementAt fails (by its Fail rule) only at this index.
    uint32_t m_FailAt = UINT32_MAX;

private:
    std::vector<CKyCompPtr<Element>> m_Elements;
};

using CItemArray =
    THostArray<PI::ITransactionItemDataArray, PI::ITransactionItemData, PI::IID_ITransactionItemDataArray>;
using CTransactionArray =
    THostArray<PI::ITransactionDataArray, PI::ITransactionData, PI::IID_ITransactionDataArray>;

// A finished transaction: its id and one item array, which CTransactionDraft::Build fills and
// passes in.
class CTransactionData final : public THostDataObject<PI::ITransactionData>
{
public:
    CTransactionData(const KYUUID& id, CKyCompPtr<CItemArray> items) : m_Id(id), m_Items(std::move(items)) {}

    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        if (!KyIsEqualUUID(iid, IID_IKyUnknown) && !KyIsEqualUUID(iid, PI::IID_ITransactionData))
            return KY_R_NO_INTERFACE;
        AddRef();
        *ppv = static_cast<PI::ITransactionData*>(this);
        return KY_R_OK;
    }
    KYRESULT GetId(KYUUID* pId) override
    {
        if (pId == nullptr)
            return KY_R_INVALID_POINTER;
        if (const KYRESULT rc = Failures.For("GetId"); rc < 0)
            return rc;
        *pId = m_Id;
        return KY_R_OK;
    }
    KYRESULT GetTransactionItems(PI::ITransactionItemDataArray** ppItems) override
    {
        if (ppItems == nullptr)
            return KY_R_INVALID_POINTER;
        *ppItems = nullptr;
        if (const KYRESULT rc = Failures.For("GetTransactionItems"); rc < 0)
            return rc;
        // Every successful call hands out the same array with one more reference, which the caller
        // must release. The array is used without a null check, so the constructor must be given
        // one.
        m_Items->AddRef();
        *ppItems = m_Items.Get();
        return KY_R_OK;
    }

private:
    KYUUID m_Id;
    CKyCompPtr<CItemArray> m_Items;
};

// One transaction while a batch is built.
class CTransactionDraft
{
public:
    explicit CTransactionDraft(const KYUUID& id) : m_Id(id) {}

    CTransactionDraft& Create(const KYUUID& itemId, const KYUUID& objectId, uint32_t objectTypeId,
                              const KYUUID& parentId = CKyUUID())
    {
        // Fields that do not belong to this kind of item are left at their defaults, here
        // AttributeId and Value.
        CItemDraft draft;
        draft.Type = PI::TransactionItemType::Create;
        draft.Id = itemId;
        draft.ObjectId = objectId;
        draft.ObjectTypeId = objectTypeId;
        draft.ParentId = parentId;
        return Add(std::move(draft));
    }
    CTransactionDraft& Set(const KYUUID& itemId, const KYUUID& objectId, uint32_t attributeId,
                           CKyVariant value)
    {
        CItemDraft draft;
        draft.Type = PI::TransactionItemType::SetAttribute;
        draft.Id = itemId;
        draft.ObjectId = objectId;
        draft.AttributeId = attributeId;
        draft.Value = std::move(value);
        return Add(std::move(draft));
    }
    CTransactionDraft& Delete(const KYUUID& itemId, const KYUUID& objectId)
    {
        CItemDraft draft;
        draft.Type = PI::TransactionItemType::Delete;
        draft.Id = itemId;
        draft.ObjectId = objectId;
        return Add(std::move(draft));
    }
    CTransactionDraft& Add(CItemDraft draft)
    {
        // Type picks the class and so the interface the item offers. GetType still reports the
        // draft's number: a draft with an unlisted Type becomes a CPlainItem that answers with
        // that same number.
        switch (draft.Type)
        {
        case PI::TransactionItemType::Create:
            Keep(new CCreateItem(std::move(draft)));
            break;
        case PI::TransactionItemType::SetAttribute:
            Keep(new CSetAttributeItem(std::move(draft)));
            break;
        case PI::TransactionItemType::Delete:
            Keep(new CDeleteItem(std::move(draft)));
            break;
        default:
            Keep(new CPlainItem(std::move(draft)));
            break;
        }
        return *this;
    }
    CTransactionDraft& AddNull()
    {
        // Both vectors grow together, so the entry at one index in each belongs to the same item.
        m_Items.emplace_back();
        m_ItemFailures.push_back(nullptr);
        return *this;
    }
    void Reserve(size_t items)
    {
        m_Items.reserve(items);
        m_ItemFailures.reserve(items);
    }

    // A failure rule on the last item added.
    CTransactionDraft& FailItem(const char* call, KYRESULT result)
    {
        // Applies to the entry added last, which must be a real item: the list may not be empty
        // and its last entry may not come from AddNull. The rule goes straight into the item, so
        // it also shows in transactions already built.
        m_ItemFailures.back()->Fail(call, result);
        return *this;
    }
    // A failure rule on the transaction ("GetId", "GetTransactionItems") or on
    // its item array ("Count"; "ElementAt" at the index given).
    CTransactionDraft& Fail(const char* call, KYRESULT result, uint32_t index = 0)
    {
        // These two calls are answered by the item array, not by the transaction, so their rules
        // are kept apart and copied to the array in Build.
        if (std::strcmp(call, "Count") == 0 || std::strcmp(call, "ElementAt") == 0)
        {
            m_ArrayFailures.Fail(call, result);
            // There is one index for the whole array. A later "Count" or "ElementAt" call
            // overwrites it, and leaving out the index sets it to 0.
            m_FailAt = index;
        }
        else
            m_TransactionFailures.Fail(call, result);
        return *this;
    }

    // Can be called more than once. Each call makes a new array and transaction and copies the
    // rules as they are now, so a later Fail does not reach them; the items themselves are shared
    // between the results.
    CKyCompPtr<PI::ITransactionData> Build() const
    {
        CKyCompPtr<CItemArray> items(new CItemArray(m_Items));
        items->Failures = m_ArrayFailures;
        items->m_FailAt = m_FailAt;
        CKyCompPtr<CTransactionData> transaction(new CTransactionData(m_Id, items));
        transaction->Failures = m_TransactionFailures;
        return CKyCompPtr<PI::ITransactionData>(transaction.Get());
    }

private:
    // A template because Failures sits in THostDataObject<I>, a different base for each item
    // interface, and cannot be reached through PI::ITransactionItemData.
    template <class Item> void Keep(Item* item)
    {
        // Ownership is taken first. The address stored next stays valid when the vectors grow,
        // since only the pointers move and the item stays where it is.
        m_Items.emplace_back(item);
        m_ItemFailures.push_back(&item->Failures);
    }

    KYUUID m_Id;
    std::vector<CKyCompPtr<PI::ITransactionItemData>> m_Items;
    // The rules of each item, beside it (null for a null element).
    std::vector<CHostCallFailures*> m_ItemFailures;
    CHostCallFailures m_TransactionFailures;
    CHostCallFailures m_ArrayFailures;
    uint32_t m_FailAt = UINT32_MAX;
};

// The transactions of one Commit call.
class CBatch
{
public:
    CTransactionDraft& Add(const KYUUID& transactionId)
    {
        // Each draft has its own allocation, so the reference returned stays good when later calls
        // to Add make the vector grow. It ends with the batch.
        m_Transactions.push_back(std::make_unique<CTransactionDraft>(transactionId));
        return *m_Transactions.back();
    }
    void AddNull() { m_Transactions.push_back(nullptr); }
    // A failure rule on the transaction array ("Count"; "ElementAt" at index).
    void Fail(const char* call, KYRESULT result, uint32_t index = 0)
    {
        m_Failures.Fail(call, result);
        // Set on every call, even for "Count", so an "ElementAt" rule with its index should be the
        // last one given.
        m_FailAt = index;
    }

    CKyCompPtr<PI::ITransactionDataArray> Build() const
    {
        std::vector<CKyCompPtr<PI::ITransactionData>> transactions;
        transactions.reserve(m_Transactions.size());
        // A null entry becomes a null element rather than being dropped, so the positions in the
        // array match the order of the Add and AddNull calls.
        for (const auto& transaction : m_Transactions)
            transactions.push_back(transaction ? transaction->Build() : CKyCompPtr<PI::ITransactionData>());
        CKyCompPtr<CTransactionArray> array(new CTransactionArray(std::move(transactions)));
        array->Failures = m_Failures;
        array->m_FailAt = m_FailAt;
        // The returned pointer holds its own reference, so the array outlives the local one and
        // does not depend on the batch staying alive.
        return CKyCompPtr<PI::ITransactionDataArray>(array.Get());
    }

private:
    std::vector<std::unique_ptr<CTransactionDraft>> m_Transactions;
    CHostCallFailures m_Failures;
    uint32_t m_FailAt = UINT32_MAX;
};

// What the report said, read through the host's interfaces.
struct CReportedItem
{
    CKyUUID Id;
    // Starts at 1, which differs from KY_R_OK, so a code that was never written does not read as
    // success.
    KYRESULT Code = 1;
};
struct CReportedTransaction
{
    CKyUUID Id;
    KYRESULT Code = 1;
    std::vector<CReportedItem> Items;
};

// The configuration callback: records each call and reads the report at once
// (the service drops its own reference when Commit returns).
class CRecordingConfigurationReply final : public THostDataObject<PI::IConfigurationReply>
{
public:
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        if (!KyIsEqualUUID(iid, IID_IKyUnknown) && !KyIsEqualUUID(iid, PI::IID_IConfigurationReply))
            return KY_R_NO_INTERFACE;
        AddRef();
        *ppv = static_cast<PI::IConfigurationReply*>(this);
        return KY_R_OK;
    }

    KYRESULT OnCommitResult(KYRESULT result, uint32_t systemId, PI::IOstraTransactionErrorDataArray* report,
                            bool moreToCome) override
    {
        // Held while the report is read, so a test that takes m_Mutex sees one call's fields as a
        // whole. The mutex is not recursive: nothing called from here may come back into this
        // method.
        std::lock_guard lock(m_Mutex);
        // Calls adds up over the object's life, while the other fields describe the latest call
        // only.
        ++Calls;
        Result = result;
        SystemId = systemId;
        MoreToCome = moreToCome;
        Report = report;
        // Cleared before the early return below, so a call without a readable report leaves no
        // entries from the call before it.
        Entries.clear();
        uint32_t count = 0;
        // A missing report or a failing Count is not passed back as an error; the callback still
        // answers KY_R_OK with Entries empty.
        if (report == nullptr || report->Count(&count) < 0)
            return KY_R_OK;
        for (uint32_t i = 0; i < count; ++i)
        {
            CKyCompPtr<PI::IOstraTransactionErrorData> entry;
            // An entry that fails or is null is skipped, so Entries can be shorter than the
            // report's count: with three entries and a failure at index 1, two are recorded and
            // the third lands at position 1.
            if (report->ElementAt(i, entry.PutOut()) < 0 || !entry)
                continue;
            CReportedTransaction reported;
            // The results of these getters are not checked. If one fails without writing, the
            // field keeps its initial value, for the code 1.
            entry->GetId(&reported.Id);
            entry->GetErrorCode(&reported.Code);
            CKyCompPtr<PI::IOstraTransactionItemErrorDataArray> items;
            uint32_t itemCount = 0;
            // A transaction whose items cannot be read is still recorded, with its id and code and
            // an empty Items.
            if (entry->GetItems(items.PutOut()) >= 0 && items && items->Count(&itemCount) >= 0)
            {
                for (uint32_t j = 0; j < itemCount; ++j)
                {
                    CKyCompPtr<PI::IOstraTransactionItemErrorData> item;
                    if (items->ElementAt(j, item.PutOut()) < 0 || !item)
                        continue;
                    CReportedItem reportedItem;
                    item->GetId(&reportedItem.Id);
                    item->GetErrorCode(&reportedItem.Code);
                    reported.Items.push_back(reportedItem);
                }
            }
            Entries.push_back(std::move(reported));
        }
        return KY_R_OK;
    }

    // Public so that a test can lock it before reading the fields below when the callback may come
    // from another thread.
    std::mutex m_Mutex;
    uint32_t Calls = 0;
    KYRESULT Result = 1;
    uint32_t SystemId = 0;
    // Starts true, so it reads false only after a call that passed false; before the first call it
    // cannot be taken for a finished commit.
    bool MoreToCome = true;
    CKyCompPtr<PI::IOstraTransactionErrorDataArray> Report;
    std::vector<CReportedTransaction> Entries;
};
} // namespace KyTest
