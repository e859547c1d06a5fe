// A transaction of the object store: an overlay on the committed objects.
//
// The overlay holds the objects the transaction created, the attribute values
// and relation lists it changed, and the objects it deleted. It reads through
// to the committed state for everything it did not change, so it sees its own
// changes; nobody else sees them until the commit hands the overlay to the
// store as one change set.
//
// States (m_State), and the one operation that moves between each pair:
//
//   Open   --CommitTransaction or RollbackTransaction accepted (BeginEnd)--> Ending
//   Ending --the answer of that call (Finish)--> Finished
//
// Only an Open transaction can be changed or read; Ending and Finished refuse
// every use with KY_R_INVALID_OBJECT_STATE, also through the faces it handed
// out. A commit takes the overlay as its change set (TakeChanges) while Ending.
#pragma once

#include "ofobjects.h"
#include "ofstore.h"

#include <pi/objectframework.h>

#include <atomic>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace HostRuntime::ObjectFramework
{
class CStoreTransaction;

// An object as one transaction sees it. Every call that hands one out hands
// out a face of its own; all faces of one object share the overlay entry. A
// face let go keeps no hold on its transaction and waits in the transaction's
// spare slot, so the next face handed out reuses its memory.
class CTransactionObject final : public PI::ITransactionObject,
                                 public PI::IAttributeAccess,
                                 public PI::ILinkAccess
{
public:
    CTransactionObject(CStoreTransaction* transaction, ObjectSerial serial, const CTypeDef* type,
                       const CKyUUID& globalId, const CRefKey& ref);
    CTransactionObject(const CTransactionObject&) = delete;
    CTransactionObject& operator=(const CTransactionObject&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT GetAttributeAccess(PI::IAttributeAccess** ppAttributeAccess) override;
    KYRESULT GetLinkAccess(PI::ILinkAccess** ppLinkAccess) override;
    KYRESULT GetObjectType(PI::IObjectType** ppObjectType) override;
    KYRESULT GetUuid(KYUUID* pUuid) override;
    KYRESULT GetRef(KYREF* pRef) override;

    KYRESULT GetAttribute(uint32_t attributeId, KYVARIANT* pValue) override;
    KYRESULT SetAttribute(uint32_t attributeId, const KYVARIANT& value) override;

    KYRESULT GetLinkedObjects(PI::IRelationInfo* relation, PI::ILinkCollection** ppLinks) override;
    KYRESULT GetLinkedObjects(const KYCHAR* relationName, PI::ILinkedObjectCollection** ppLinks) override;

    CStoreTransaction* Transaction() const noexcept;
    ObjectSerial Serial() const noexcept { return m_Serial; }

private:
    friend class CStoreTransaction;

    ~CTransactionObject();
    // A spare face made a face of the object again (it holds no reference).
    void Reuse(CStoreTransaction* transaction, ObjectSerial serial, const CTypeDef* type,
               const CKyUUID& globalId, const CRefKey& ref);

    HostSupport::CHostRefCount m_RefCount;
    CKyCompPtr<CStoreTransaction> m_Transaction;
    ObjectSerial m_Serial;
    const CTypeDef* m_Type;
    CKyUUID m_GlobalId;
    CRefKey m_Ref;
};

// The links of one relation of one object in one transaction.
class CLinkCollection final : public PI::ILinkCollection
{
public:
    CLinkCollection(CStoreTransaction* transaction, ObjectSerial serial, const CRelationDef* relation);

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT Add(PI::ITransactionObject* object) override;
    KYRESULT Count(uint32_t* pCount) override;
    KYRESULT ElementAt(uint32_t index, PI::ITransactionObject** ppObject) override;
    KYRESULT Remove(PI::ITransactionObject* object) override;
    KYRESULT Clear() override;

private:
    ~CLinkCollection();

    HostSupport::CHostRefCount m_RefCount;
    CKyCompPtr<CStoreTransaction> m_Transaction;
    const ObjectSerial m_Serial;
    const CRelationDef* const m_Relation;
};

class CStoreTransaction final : public PI::ITransaction
{
public:
    explicit CStoreTransaction(std::shared_ptr<CObjectStore> store);
    CStoreTransaction(const CStoreTransaction&) = delete;
    CStoreTransaction& operator=(const CStoreTransaction&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT Create(const KYUUID& globalId, uint32_t objectTypeId, PI::ITransactionObject* parent,
                    PI::ITransactionObject** ppObject) override;
    KYRESULT Create(const KYUUID& globalId, const KYCHAR* typeName, PI::ITransactionObject* parent,
                    PI::ITransactionObject** ppObject) override;
    KYRESULT Delete(PI::ITransactionObject* object) override;
    KYRESULT Get(const KYUUID& globalId, PI::ITransactionObject** ppObject) override;
    KYRESULT Get(KYREF ref, PI::ITransactionObject** ppObject) override;

    CObjectStore& Store() const noexcept { return *m_Store; }
    const std::shared_ptr<CObjectStore>& StorePtr() const noexcept { return m_Store; }

    // Open -> Ending: the transaction takes no further use.
    KYRESULT BeginEnd();
    // While Ending: the overlay as one change set (it leaves the overlay).
    CChangeSet TakeChanges();
    // -> Finished, dropping whatever the overlay still holds.
    void Finish();
    bool IsOpen() const;

    // What the faces ask; each takes the transaction's lock.
    KYRESULT ReadAttribute(ObjectSerial serial, const CAttributeDef& attribute, CKyVariant& value);
    KYRESULT WriteAttribute(ObjectSerial serial, const CAttributeDef& attribute, const KYVARIANT& value);
    KYRESULT ReadLinks(ObjectSerial serial, const CRelationDef* relation,
                       std::vector<ObjectSerial>& targets) const;
    KYRESULT LinkAt(ObjectSerial serial, const CRelationDef* relation, uint32_t index,
                    PI::ITransactionObject** ppObject);
    KYRESULT AddLink(ObjectSerial serial, const CRelationDef* relation, CTransactionObject* target);
    KYRESULT RemoveLink(ObjectSerial serial, const CRelationDef* relation, CTransactionObject* target);
    KYRESULT ClearLinks(ObjectSerial serial, const CRelationDef* relation);

private:
    friend class CTransactionObject;

    enum class EState
    {
        Open,
        Ending,
        Finished
    };

    struct CEntry
    {
        ObjectSerial Serial = 0;
        const CTypeDef* Type = nullptr;
        CKyUUID GlobalId;
        CRefKey Ref;
        CKyCompPtr<CStoreObject> Committed; // null for objects made here
        bool Deleted = false;
        uint64_t ReadVersion = 0;
        std::vector<CAttributeValue> Attributes; // changed (or, when made here, all) values
        std::vector<CLinkList> Links;            // relations whose list changed
        // Links added here that name this object, as (linking object,
        // relation): a hint, checked against the linking object's list.
        std::vector<std::pair<ObjectSerial, const CRelationDef*>> Incoming;
    };

    ~CStoreTransaction();

    KYRESULT CreateChecked(const KYUUID& globalId, const CTypeDef* type, PI::ITransactionObject* parent,
                           PI::ITransactionObject** ppObject);
    // The entry of a live object, made from the committed object on first
    // use; null when neither the transaction nor the store has it.
    CEntry* EntryLocked(ObjectSerial serial);
    CEntry* AddEntryLocked(CEntry entry);
    const CEntry* FindLocked(ObjectSerial serial) const;
    bool IsLiveLocked(ObjectSerial serial) const;
    const CTypeDef* TypeOfLocked(ObjectSerial serial) const;
    // The serial of a face of this transaction whose object is live; 0 when
    // it is another transaction's, deleted or not an object of the stand-in.
    ObjectSerial SerialOfLocked(const CTransactionObject* object) const;
    std::vector<ObjectSerial>* LinksForWriteLocked(CEntry& entry, const CRelationDef* relation);
    std::vector<ObjectSerial> LinksLocked(ObjectSerial serial, const CRelationDef* relation) const;
    void CollectBelowLocked(ObjectSerial serial, std::vector<ObjectSerial>& out,
                            std::unordered_set<ObjectSerial>& seen);
    std::vector<std::pair<ObjectSerial, const CRelationDef*>> IncomingLocked(ObjectSerial serial) const;
    KYRESULT HandOut(ObjectSerial serial, PI::ITransactionObject** ppObject);
    KYRESULT HandOut(const CEntry& entry, PI::ITransactionObject** ppObject);
    KYRESULT HandOutFace(ObjectSerial serial, const CTypeDef* type, const CKyUUID& globalId,
                         const CRefKey& ref, PI::ITransactionObject** ppObject);
    // A face whose last reference went: kept as the spare (the one it
    // replaces is freed).
    void Recycle(CTransactionObject* face) noexcept;

    HostSupport::CHostRefCount m_RefCount;
    const std::shared_ptr<CObjectStore> m_Store;
    mutable std::mutex m_Mutex;
    EState m_State = EState::Open;
    // m_State == Open, for the faces' checks that need no lock (the answer is
    // a moment's, with the lock as without).
    std::atomic<bool> m_Open{true};
    // The entries lie in blocks of EntryBlock, in the order they were made,
    // never moving, and are found by serial through m_Entries. Blocks rather
    // than one node each: the overlay of a transaction with many creations is
    // then freed in a few large pieces instead of a walk over scattered ones.
    static constexpr size_t EntryBlock = 256;
    std::vector<std::unique_ptr<CEntry[]>> m_EntryBlocks;
    size_t m_EntryCount = 0;
    // The two indexes with a node per object take their memory from the
    // arena, which the transaction frees in one piece: nodes freed one by one
    // would be a walk over memory gone cold by the time a large commit ends.
    std::pmr::monotonic_buffer_resource m_Arena;
    std::pmr::unordered_map<ObjectSerial, CEntry*> m_Entries{&m_Arena};
    std::vector<CEntry*> m_Created;      // in creation order
    std::vector<CEntry*> m_Touched;      // committed objects, first change first
    std::vector<ObjectSerial> m_Deleted; // committed objects
    std::pmr::unordered_map<CKyUUID, CEntry*> m_CreatedByUuid{&m_Arena};
    // A face let go, for the next HandOut; taken and put back by exchange,
    // so a face released on any thread needs no lock.
    std::atomic<CTransactionObject*> m_SpareFace{nullptr};
};
} // namespace HostRuntime::ObjectFramework
