/*
 * Wraps plain drafts in the reference-counted interfaces that a commit takes, and collects the
 * result that comes back. The data is nested: an array holds one transaction, which holds an array
 * of items, and each layer owns a reference to the one below, so releasing the outermost pointer
 * can free the whole tree. The objects offer no setters and are filled in their constructors. The
 * reply works the other way round: the service calls it with a result, which it copies into plain
 * data under a lock, and a waiting thread picks that up.
 */
#include "commitdata.h"

#include <atomic>
#include <new>
#include <utility>

namespace ReportingHost
{
namespace
{
// Reference count and interface query of the small host objects below: each
// answers IKyUnknown and the ids it lists, all with its one face.
template <class Interface> class CHostObject : public Interface
{
public:
    // Relaxed order is enough here: whoever adds a reference already reaches the object through a
    // valid pointer, so no other data has to be synchronised. fetch_add returns the old count,
    // hence the + 1.
    uint32_t AddRef() override { return m_Count.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override
    {
        // acq_rel: the last release sees every write made through other
        // references before it deletes.
        const uint32_t count = m_Count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0)
            delete this;
        return count;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        // Each derived class extends Answers with its own ids. The same pointer serves all of
        // them, which holds only while the interfaces of a class form a single inheritance chain.
        if (KyIsEqualUUID(iid, IID_IKyUnknown) || Answers(iid))
        {
            *ppv = static_cast<Interface*>(this);
            // The caller receives its own reference and must release it.
            AddRef();
            return KY_R_OK;
        }
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }

protected:
    // Protected, so that outside code cannot delete an object that others still reference;
    // virtual, because Release deletes through this base and the members of the derived class must
    // be destroyed too.
    virtual ~CHostObject() = default;
    virtual bool Answers(const KYUUID& iid) const = 0;

private:
    // Starts at 0, so a new object belongs to nobody until Own wraps it. A bare AddRef and Release
    // pair before that would delete it.
    std::atomic<uint32_t> m_Count{0};
};

template <class Interface> class CItem : public CHostObject<Interface>
{
public:
    // The braces fill the draft by position, so their order has to follow the declaration of
    // CItemDraft. A field added there must be added here as well, or the item will not carry it.
    explicit CItem(const CItemDraft& draft)
        : m_Draft{draft.Type,     draft.ItemId,      draft.ObjectId, draft.ObjectTypeId,
                  draft.ParentId, draft.AttributeId, draft.Value}
    {
    }

    KYRESULT GetId(KYUUID* pId) override { return Out(pId, m_Draft.ItemId); }
    KYRESULT GetObjectId(KYUUID* pObjectId) override { return Out(pObjectId, m_Draft.ObjectId); }
    KYRESULT GetObjectTypeId(uint32_t* pObjectTypeId) override
    {
        return Out(pObjectTypeId, m_Draft.ObjectTypeId);
    }
    KYRESULT GetType(uint32_t* pType) override { return Out(pType, m_Draft.Type); }

protected:
    // Shared by the getters: refuses a null target and otherwise assigns, which also converts
    // between the stored type and the interface's type, such as CKyUUID to KYUUID.
    template <class T, class V> static KYRESULT Out(T* out, const V& value)
    {
        if (out == nullptr)
            return KY_R_INVALID_POINTER;
        *out = value;
        return KY_R_OK;
    }
    bool Answers(const KYUUID& iid) const override
    {
        return KyIsEqualUUID(iid, PI::IID_ITransactionItemData);
    }

    CItemDraft m_Draft;
};

class CCreateItem final : public CItem<PI::ICreateTransactionItem>
{
public:
    using CItem::CItem;
    KYRESULT GetParentId(KYUUID* pParentId) override { return Out(pParentId, m_Draft.ParentId); }

private:
    // Adds to the base answer instead of replacing it. Without the call to CItem::Answers, a query
    // for the general item interface would fail on a create item.
    bool Answers(const KYUUID& iid) const override
    {
        return CItem::Answers(iid) || KyIsEqualUUID(iid, PI::IID_ICreateTransactionItem);
    }
};

class CSetItem final : public CItem<PI::ISetAttributeTransactionItem>
{
public:
    using CItem::CItem;
    KYRESULT GetAttributeId(uint32_t* pAttributeId) override
    {
        return Out(pAttributeId, m_Draft.AttributeId);
    }
    // Overwrites the target without freeing what it held, so the caller should pass a variant that
    // owns nothing yet. A failed copy is reported through the return value.
    KYRESULT GetNewValue(KYVARIANT* pValue) override
    {
        if (pValue == nullptr)
            return KY_R_INVALID_POINTER;
        // The caller owns and clears what it gets: a deep copy.
        KyVariantInit(pValue);
        return KyVariantCopy(pValue, m_Draft.Value.Ptr());
    }

private:
    bool Answers(const KYUUID& iid) const override
    {
        return CItem::Answers(iid) || KyIsEqualUUID(iid, PI::IID_ISetAttributeTransactionItem);
    }
};

class CDeleteItem final : public CItem<PI::IDeleteTransactionItem>
{
public:
    using CItem::CItem;

private:
    bool Answers(const KYUUID& iid) const override
    {
        return CItem::Answers(iid) || KyIsEqualUUID(iid, PI::IID_IDeleteTransactionItem);
    }
};

// Count and ElementAt over a fixed list of interface pointers.
template <class ArrayInterface, class Element, const KYUUID& ArrayId>
class CPointerArray final : public CHostObject<ArrayInterface>
{
public:
    // Takes the vector by value and moves it in, so the array holds its own references. ElementAt
    // calls AddRef on the entries without a test, so none of them may be null.
    explicit CPointerArray(std::vector<CKyCompPtr<Element>> elements) : m_Elements(std::move(elements)) {}

    KYRESULT Count(uint32_t* pCount) override
    {
        if (pCount == nullptr)
            return KY_R_INVALID_POINTER;
        *pCount = static_cast<uint32_t>(m_Elements.size());
        return KY_R_OK;
    }
    KYRESULT ElementAt(uint32_t index, Element** ppElement) override
    {
        if (ppElement == nullptr)
            return KY_R_INVALID_POINTER;
        *ppElement = nullptr;
        // Valid indexes run from 0 to size - 1: with three elements, index 3 is refused and the
        // caller's pointer is already null by then.
        if (index >= m_Elements.size())
            return KY_R_INVALID_ARGUMENTS;
        *ppElement = m_Elements[index].Get();
        (*ppElement)->AddRef();
        return KY_R_OK;
    }

private:
    bool Answers(const KYUUID& iid) const override { return KyIsEqualUUID(iid, ArrayId); }

    std::vector<CKyCompPtr<Element>> m_Elements;
};

using CItemArray =
    CPointerArray<PI::ITransactionItemDataArray, PI::ITransactionItemData, PI::IID_ITransactionItemDataArray>;
using CTransactionArray =
    CPointerArray<PI::ITransactionDataArray, PI::ITransactionData, PI::IID_ITransactionDataArray>;

class CTransaction final : public CHostObject<PI::ITransactionData>
{
public:
    CTransaction(const CKyUUID& id, CKyCompPtr<PI::ITransactionItemDataArray> items)
        : m_Id(id), m_Items(std::move(items))
    {
    }

    KYRESULT GetId(KYUUID* pId) override
    {
        if (pId == nullptr)
            return KY_R_INVALID_POINTER;
        *pId = m_Id;
        return KY_R_OK;
    }
    // Hands out the one shared item array with an added reference, not a copy, so repeated calls
    // return the same object. The items pointer given to the constructor must not be null.
    KYRESULT GetTransactionItems(PI::ITransactionItemDataArray** ppItems) override
    {
        if (ppItems == nullptr)
            return KY_R_INVALID_POINTER;
        *ppItems = m_Items.Get();
        (*ppItems)->AddRef();
        return KY_R_OK;
    }

private:
    bool Answers(const KYUUID& iid) const override { return KyIsEqualUUID(iid, PI::IID_ITransactionData); }

    CKyUUID m_Id;
    CKyCompPtr<PI::ITransactionItemDataArray> m_Items;
};

class CVariantArray final : public CHostObject<IKyArrayVariant>
{
public:
    explicit CVariantArray(std::vector<CKyVariant> values) : m_Values(std::move(values)) {}

    KYRESULT Count(uint32_t* count) override
    {
        if (count == nullptr)
            return KY_R_FAIL;
        *count = static_cast<uint32_t>(m_Values.size());
        return KY_R_OK;
    }
    KYRESULT ElementAt(uint32_t index, KYVARIANT* value) override
    {
        if (value == nullptr || index >= m_Values.size())
            return KY_R_FAIL;
        // Unlike GetNewValue of a set item, this releases the old content first, so the caller has
        // to pass an initialised variant. In a loop, the same variable can then be reused for each
        // element.
        KyVariantClear(value);
        return KyVariantCopy(value, m_Values[index].Ptr());
    }
    // Lends a pointer into the array instead of a copy. It stays valid only as long as the array
    // lives, and the caller must not clear it, as that would change the stored value.
    KYRESULT ElementPtrAt(uint32_t index, KYVARIANT** value) override
    {
        if (value == nullptr || index >= m_Values.size())
            return KY_R_FAIL;
        *value = m_Values[index].GetAddress();
        return KY_R_OK;
    }

private:
    bool Answers(const KYUUID& iid) const override { return KyIsEqualUUID(iid, IID_IKyArrayVariant); }

    std::vector<CKyVariant> m_Values;
};

template <class Interface, class Object> CKyCompPtr<Interface> Own(Object* object)
{
    // The new object starts at 0; the owning pointer takes the first reference.
    return CKyCompPtr<Interface>(static_cast<Interface*>(object));
}
} // namespace

// Builds the tree from the inside out, since each layer takes the finished layer below in its
// constructor. The items keep the order of the drafts, and an empty list still gives one
// transaction, with zero items.
CKyCompPtr<PI::ITransactionDataArray> MakeTransactions(const CKyUUID& transactionId,
                                                       const std::vector<CItemDraft>& items)
{
    std::vector<CKyCompPtr<PI::ITransactionItemData>> elements;
    elements.reserve(items.size());
    for (const CItemDraft& draft : items)
    {
        // Each draft type needs its own class because a create must offer its parent and a set
        // item its attribute and value. Any type other than these two becomes a delete, so a new
        // type needs its own case here.
        switch (draft.Type)
        {
        case PI::TransactionItemType::Create:
            elements.push_back(Own<PI::ITransactionItemData>(new CCreateItem(draft)));
            break;
        case PI::TransactionItemType::SetAttribute:
            elements.push_back(Own<PI::ITransactionItemData>(new CSetItem(draft)));
            break;
        default:
            elements.push_back(Own<PI::ITransactionItemData>(new CDeleteItem(draft)));
            break;
        }
    }
    auto itemArray = Own<PI::ITransactionItemDataArray>(new CItemArray(std::move(elements)));
    std::vector<CKyCompPtr<PI::ITransactionData>> transactions;
    transactions.push_back(Own<PI::ITransactionData>(new CTransaction(transactionId, std::move(itemArray))));
    return Own<PI::ITransactionDataArray>(new CTransactionArray(std::move(transactions)));
}

// The values are copied, so the caller's vector may change or go away afterwards.
CKyCompPtr<IKyArrayVariant> MakeVariantArray(const std::vector<CKyVariant>& values)
{
    return Own<IKyArrayVariant>(new CVariantArray(values));
}

CKyCompPtr<CCommitReply> CCommitReply::Create()
{
    return CKyCompPtr<CCommitReply>(new CCommitReply());
}

uint32_t CCommitReply::AddRef()
{
    return m_Count.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t CCommitReply::Release()
{
    const uint32_t count = m_Count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        delete this;
    return count;
}

KYRESULT CCommitReply::QueryInterface(const KYUUID& iid, void** ppv)
{
    if (ppv == nullptr)
        return KY_R_INVALID_POINTER;
    if (KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, PI::IID_IConfigurationReply))
    {
        *ppv = static_cast<PI::IConfigurationReply*>(this);
        AddRef();
        return KY_R_OK;
    }
    *ppv = nullptr;
    return KY_R_NO_INTERFACE;
}

// Reads the report into a local outcome first and takes the lock only to store it, so calls into
// the report never run with the mutex held. Exceptions are turned into result codes and do not
// cross the interface; in that case no outcome is stored and a waiting thread runs into its
// timeout.
KYRESULT CCommitReply::OnCommitResult(KYRESULT result, uint32_t systemId,
                                      PI::IOstraTransactionErrorDataArray* report, bool /*moreToCome*/)
{
    try
    {
        COutcome outcome;
        outcome.Result = result;
        outcome.SystemId = systemId;
        uint32_t transactions = 0;
        // The overall result counts even without a report: with a null or unreadable one the
        // outcome simply has no item codes.
        if (report != nullptr && report->Count(&transactions) >= 0)
        {
            outcome.TransactionEntries = transactions;
            for (uint32_t t = 0; t < transactions; ++t)
            {
                CKyCompPtr<PI::IOstraTransactionErrorData> entry;
                // An entry that cannot be read is skipped and the rest is still used. Its items
                // then have no code, which ApplyFile shows as "not processed".
                if (report->ElementAt(t, entry.PutOut()) < 0 || !entry)
                    continue;
                CKyCompPtr<PI::IOstraTransactionItemErrorDataArray> itemEntries;
                uint32_t count = 0;
                if (entry->GetItems(itemEntries.PutOut()) < 0 || !itemEntries ||
                    itemEntries->Count(&count) < 0)
                    continue;
                for (uint32_t i = 0; i < count; ++i)
                {
                    CKyCompPtr<PI::IOstraTransactionItemErrorData> item;
                    KYUUID id{};
                    KYRESULT code = 0;
                    if (itemEntries->ElementAt(i, item.PutOut()) < 0 || !item || item->GetId(&id) < 0 ||
                        item->GetErrorCode(&code) < 0)
                        continue;
                    // emplace keeps the first code for an id; a later entry with the same id
                    // changes nothing.
                    outcome.ItemCodes.emplace(CKyUUID(id), code);
                }
            }
        }
        {
            std::lock_guard lock(m_Mutex);
            // The first result wins. Later calls are answered with KY_R_OK but leave it alone, so
            // a waiter cannot see the outcome change.
            if (!m_Outcome)
                m_Outcome = std::move(outcome);
        }
        // Called after the lock is released, so that a woken thread does not block at once on the
        // mutex.
        m_Called.notify_all();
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

// Gives an empty optional if no result came in time. The outcome is copied out under the lock and
// stays stored, so a second call returns it again without waiting.
std::optional<CCommitReply::COutcome> CCommitReply::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Mutex);
    // The condition is tested before sleeping and after each wake-up. A result that arrived before
    // Wait was called is therefore not missed, and a spurious wake-up does not end the wait.
    m_Called.wait_for(lock, timeout, [this] { return m_Outcome.has_value(); });
    return m_Outcome;
}
} // namespace ReportingHost
