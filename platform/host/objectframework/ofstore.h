// The object store of one storage instance: the committed objects, their
// indexes, the commit that applies a transaction's change set, the storage back
// end that every committed change set is handed to, and the subscriptions.
//
// One store exists per storage instance name in the process; every framework
// instance that opens the instance shares it, so a restarted service finds what
// an earlier one committed.
//
// Locks, always taken in this order:
//   m_CommitMutex   serialises commits (validation, back end, apply, queuing of
//                   the notifications), so commit order is notification order;
//   m_StateMutex    shared for every read of committed state, exclusive while a
//                   commit applies its changes or a subscription changes; a
//                   lookup by global id reads through m_IndexGate instead and
//                   takes it only while a writer changes the index.
// Only the storage back end is called while m_CommitMutex is held, and nothing
// is called while m_StateMutex is held; the notifications run on the store's
// own delivery thread, after the commit, and what a commit releases (sinks,
// values, deleted objects) goes after both locks.
#pragma once

#include "host/hostsupport.h"
#include "ofsharedlock.h"
#include "oftypecatalog.h"
#include "ofuuidindex.h"

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include <pi/objectframework.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace HostRuntime::ObjectFramework
{
class CStoreObject;
class CObjectStore;

// Store-wide number of an object: unique, never reused, growing with each
// creation, so it also gives the creation order.
using ObjectSerial = uint64_t;

struct CAttributeValue
{
    uint32_t Id = 0;
    CKyVariant Value;
};

// Serials in ascending order, each with a value. New objects have the highest
// serials, so an insertion is nearly always an append; a removal marks its
// entry, and the list is compacted once half of it is marked. Reading in
// serial order is reading in creation order, from contiguous memory.
template <class Value> class CSerialIndex
{
public:
    void Insert(ObjectSerial serial, Value value)
    {
        if (m_Entries.empty() || m_Entries.back().Serial < serial)
        {
            m_Entries.push_back(CEntry{serial, value, true});
            return;
        }
        auto at = Find(serial);
        if (at != m_Entries.end() && at->Serial == serial)
        {
            if (!at->Alive)
                --m_Dead;
            at->Alive = true;
            at->Item = value;
            return;
        }
        m_Entries.insert(at, CEntry{serial, value, true});
    }
    bool Erase(ObjectSerial serial)
    {
        auto at = Find(serial);
        if (at == m_Entries.end() || at->Serial != serial || !at->Alive)
            return false;
        at->Alive = false;
        at->Item = Value{};
        if (++m_Dead > 16 && m_Dead * 2 > m_Entries.size())
        {
            std::erase_if(m_Entries, [](const CEntry& entry) { return !entry.Alive; });
            m_Dead = 0;
        }
        return true;
    }
    size_t Size() const noexcept { return m_Entries.size() - m_Dead; }
    bool Empty() const noexcept { return Size() == 0; }
    template <class Visit> void ForEach(Visit&& visit) const
    {
        for (const CEntry& entry : m_Entries)
            if (entry.Alive)
                visit(entry.Serial, entry.Item);
    }

private:
    struct CEntry
    {
        ObjectSerial Serial;
        Value Item;
        bool Alive;
    };
    typename std::vector<CEntry>::iterator Find(ObjectSerial serial)
    {
        return std::lower_bound(m_Entries.begin(), m_Entries.end(), serial,
                                [](const CEntry& entry, ObjectSerial wanted)
                                { return entry.Serial < wanted; });
    }

    std::vector<CEntry> m_Entries;
    size_t m_Dead = 0;
};

// The objects one owning relation of an object links, in link order.
struct CLinkList
{
    const CRelationDef* Relation = nullptr;
    std::vector<ObjectSerial> Targets;
};

struct CRefKey
{
    uint32_t Parts[6] = {};
    friend bool operator==(const CRefKey&, const CRefKey&) = default;
};

// Committed state of one object. Guarded by the store's m_StateMutex.
struct CCommittedState
{
    std::vector<CAttributeValue> Attributes;
    std::vector<CLinkList> Links;
    // Who links this object, per owning relation, in the linking objects'
    // creation order.
    std::vector<std::pair<const CRelationDef*, CSerialIndex<bool>>> Inverse;
    ObjectSerial Parent = 0;
    // Grows with every commit that changes the object; a transaction that
    // read it at another version cannot commit changes of it.
    uint64_t Version = 1;
    int64_t CreationTime = 0;
    int64_t ModificationTime = 0;
    bool Deleted = false;
};

// What one commit changes, in the form a storage back end receives it.
struct CCreatedObject
{
    ObjectSerial Serial = 0;
    CKyUUID GlobalId;
    CRefKey Ref;
    const CTypeDef* Type = nullptr;
    std::vector<CAttributeValue> Attributes;
};
struct CAttributeChange
{
    ObjectSerial Serial = 0;
    uint32_t Id = 0;
    CKyVariant Value;
};
// The whole new list of one relation of one object.
struct CLinkChange
{
    ObjectSerial Serial = 0;
    const CRelationDef* Relation = nullptr;
    std::vector<ObjectSerial> Targets;
};
struct CChangeSet
{
    int64_t Time = 0;
    std::vector<CCreatedObject> Created;
    std::vector<CAttributeChange> Changed;
    std::vector<CLinkChange> Links;
    // Deleting an object deletes the objects below it and every link to and
    // from each of them; the store completes this list before the back end
    // sees it, so it names every object that goes.
    std::vector<ObjectSerial> Deleted;
    // The version at which the transaction read each existing object it
    // changes or deletes.
    std::unordered_map<ObjectSerial, uint64_t> ReadVersions;

    bool Empty() const noexcept
    {
        return Created.empty() && Changed.empty() && Links.empty() && Deleted.empty();
    }
};

// What a storage back end hands the store when it opens. An object's REF is
// made from its serial, as when it was created.
struct CStoredObject
{
    ObjectSerial Serial = 0;
    CKyUUID GlobalId;
    std::wstring TypeName;
    int64_t CreationTime = 0;
    int64_t ModificationTime = 0;
    std::vector<CAttributeValue> Attributes;
    uint64_t Version = 1;
};
struct CStoredLinks
{
    ObjectSerial Serial = 0;
    std::wstring OwnerTypeName; // the type that defines the relation
    uint32_t RelationId = 0;
    std::vector<ObjectSerial> Targets;
};
struct CStorageContents
{
    std::vector<CStoredObject> Objects; // in creation order
    std::vector<CStoredLinks> Links;
    // The serial the next creation gets, as kept by the back end (0: none
    // kept); never below what the objects need.
    ObjectSerial NextSerial = 0;
    // The number every REF of the store carries. The store proposes its own;
    // a back end that kept one from an earlier run answers that, so REFs stay
    // valid across restarts.
    uint32_t RefNumber = 0;
};

// Where committed change sets go. The store calls Load once when it opens and
// Store for every commit, with the commit lock held and before anything is
// applied in memory: a failure of Store fails the commit with nothing applied.
// Close comes once the store is cleared (commit lock held), and releases what
// the back end holds outside the process, so the same storage can be opened
// again.
class IStorageBackend
{
public:
    virtual ~IStorageBackend() = default;
    virtual KYRESULT Load(CStorageContents& contents) = 0;
    virtual KYRESULT Store(const CChangeSet& changes) = 0;
    virtual void Close() {}
};

using StorageBackendFactory =
    std::function<std::unique_ptr<IStorageBackend>(const std::wstring& instanceName)>;

// Keeps everything in the store's memory; it counts what it was handed.
class CMemoryStorageBackend final : public IStorageBackend
{
public:
    KYRESULT Load(CStorageContents&) override { return KY_R_OK; }
    KYRESULT Store(const CChangeSet&) override
    {
        ++m_Stored;
        return KY_R_OK;
    }
    uint64_t StoredChangeSets() const noexcept { return m_Stored; }

private:
    uint64_t m_Stored = 0;
};

// One subscription of a sink on an object.
//
// The delivery thread calls the sink between BeginCall and EndCall; End stops
// further calls and waits for one in progress, so that once it returns the
// sink's owner may tear down what the sink uses. A call in progress on the
// ending thread itself (the sink ends its own subscription while it is told)
// is not waited for: End returns at once and no further call starts.
struct CSubscription
{
    CKyCompPtr<PI::IObjectNotification> Sink;
    bool AllTypes = true;
    std::vector<const CTypeDef*> Filter;

    bool Matches(const CTypeDef* type) const noexcept;

    // False once the subscription has ended; true: the caller tells the sink,
    // then calls EndCall.
    bool BeginCall();
    void EndCall();
    // Ends the subscription without waiting (the store is closing).
    void Deactivate();
    // Ends the subscription and waits for a call in progress on another
    // thread. Never called with a lock of the store held.
    void End();

private:
    std::mutex m_CallMutex;
    std::condition_variable m_CallEnded;
    bool m_Active = true;
    // The thread that tells the sink now; empty between calls.
    std::thread::id m_Caller;
};

// Lets lookups by global id read the index without the state lock. A reader
// marks itself inside (an exchange on a record of its thread, which no other
// reader touches), checks that the gate is open,
// reads the index and takes its reference; a writer that changes the index
// holds the state lock exclusively, closes the gate and waits until no reader
// is inside, so no reader ever sees the index, its slot array or an object
// the index drops while they change. A reader that finds the gate closed
// reads under the state lock instead, that is after the writer.
//
// The records are the process's, one per thread that ever read, reused after
// the thread ends and never freed; a reader's section holds no lock and calls
// nothing, so a closing writer waits for a few instructions at most.
class CIndexGate
{
public:
    // Enters a reader's section; false (and not inside) when the gate is
    // closed. Hidden, so the store's lookup calls it directly.
    __attribute__((visibility("hidden"))) bool Enter() const noexcept;
    __attribute__((visibility("hidden"))) void Leave() const noexcept;

    // Writer side, with the state lock held exclusively.
    __attribute__((visibility("hidden"))) void Close() noexcept;
    __attribute__((visibility("hidden"))) void Open() noexcept;

private:
    std::atomic<bool> m_Closed{false};
};

// Closes the gate for as long as it lives, when asked to.
class CIndexWrite
{
public:
    CIndexWrite(CIndexGate& gate, bool close) noexcept : m_Gate(close ? &gate : nullptr)
    {
        if (m_Gate != nullptr)
            m_Gate->Close();
    }
    ~CIndexWrite() { Done(); }
    // Opens the gate now; call it before the state lock goes, so the gate is
    // never open while the next writer changes the index.
    void Done() noexcept
    {
        if (m_Gate != nullptr)
            std::exchange(m_Gate, nullptr)->Open();
    }
    CIndexWrite(const CIndexWrite&) = delete;
    CIndexWrite& operator=(const CIndexWrite&) = delete;

private:
    CIndexGate* m_Gate;
};

class CObjectStore : public std::enable_shared_from_this<CObjectStore>
{
public:
    CObjectStore(std::wstring instanceName, std::unique_ptr<CTypeCatalog> catalog,
                 std::unique_ptr<IStorageBackend> backend, uint32_t number);
    ~CObjectStore();
    CObjectStore(const CObjectStore&) = delete;
    CObjectStore& operator=(const CObjectStore&) = delete;

    // Reads the types and what the back end holds.
    KYRESULT Open();
    // Drops every object and subscription and stops the delivery thread; the
    // store is empty afterwards.
    void Clear();

    const std::wstring& InstanceName() const noexcept { return m_InstanceName; }
    CTypeCatalog& Catalog() noexcept { return *m_Catalog; }
    IStorageBackend& Backend() noexcept { return *m_Backend; }

    ObjectSerial NewSerial() noexcept { return m_NextSerial.fetch_add(1, std::memory_order_relaxed); }
    CRefKey RefFor(ObjectSerial serial) const noexcept;
    int64_t Now() const;

    // Reads of committed state; each takes the shared lock but FindByUuid,
    // which reads through the index gate and takes the lock only while a
    // writer changes the index (hidden: the model's lookup calls it directly).
    __attribute__((visibility("hidden"))) CKyCompPtr<CStoreObject> FindByUuid(const KYUUID& id) const;
    CKyCompPtr<CStoreObject> FindByRef(const CRefKey& ref) const;
    CKyCompPtr<CStoreObject> FindBySerial(ObjectSerial serial) const;
    bool IsUuidTaken(const KYUUID& id) const;
    // Objects of the type and of its derived types, in creation order.
    std::vector<CKyCompPtr<PI::IObject>> ObjectsOfType(const CTypeDef* type) const;
    size_t ObjectCount() const;
    // The committed objects as text, one line per object in global id order:
    // its id, type, parent's id, stored attributes by id and links by
    // relation (target ids in link order). Serials, REFs, versions and times
    // are left out, so two stores that hold the same configuration give the
    // same text however they came to hold it.
    std::string Dump() const;
    // One value as Dump writes it: the type code, ':' and the value.
    static std::string DumpValue(const KYVARIANT& value);

    // Reads of one object's committed state.
    bool ReadStored(const CStoreObject& object, uint32_t id, CKyVariant& value) const;
    std::vector<ObjectSerial> ReadLinks(const CStoreObject& object, const CRelationDef* relation) const;
    uint64_t ReadVersion(const CStoreObject& object, bool* deleted = nullptr) const;
    ObjectSerial ReadParent(const CStoreObject& object) const;
    int64_t ReadTime(const CStoreObject& object, bool creation) const;
    // (source, relation) of every committed link to the object.
    std::vector<std::pair<ObjectSerial, const CRelationDef*>> ReadIncoming(const CStoreObject& object) const;
    // The committed objects that the relation named so links to or from the
    // object: an owning relation of its type, or an inverse side visible on it.
    KYRESULT LinkedObjects(const CStoreObject& object, std::wstring_view relationName,
                           std::vector<CKyCompPtr<CStoreObject>>& out);

    // Validates, stores and applies one change set; 0 or the reason nothing
    // was applied. Once the back end holds the change the answer is 0: an
    // apply that fails then closes the store (Clear; a level-2 trace), so
    // later commits and subscriptions answer KY_R_INVALID_OBJECT_STATE.
    KYRESULT Commit(CChangeSet changes);

    KYRESULT Subscribe(CStoreObject& object, bool subscribe, bool allTypes,
                       std::vector<const CTypeDef*> filter, PI::IObjectNotification* sink);
    size_t SubscriptionCount() const;
    // Waits until every queued notification has been delivered.
    bool WaitNotificationsDelivered(std::chrono::milliseconds timeout) const;

    // The clock of creation and modification times (100-ns ticks since 1601).
    static void SetClock(std::function<int64_t()> clock);
    // Test hook: runs when an unsubscribe starts waiting for a notification in
    // progress.
    static void SetUnsubscribeWaitHook(std::function<void()> hook);
    // Test hook: runs where the apply of a stored change set first allocates.
    static void SetApplyHook(std::function<void()> hook);
    // Test hook: runs inside a lookup by global id that reads without the
    // state lock, between finding the object and taking its reference (null:
    // none).
    static void SetLookupHook(void (*hook)()) noexcept;

private:
    struct CNotification;

    // The change set, which the back end holds, into memory; may throw (out
    // of memory). Releases the commit lock.
    void ApplyStored(CChangeSet& changes, const std::vector<ObjectSerial>& createdSerials,
                     std::vector<CKyCompPtr<CStoreObject>>& created, std::unique_lock<std::mutex>& commit);
    // created: the serials of the objects the change set creates, ascending.
    KYRESULT ValidateLocked(CChangeSet& changes, const std::vector<ObjectSerial>& created) const;
    // KY_R_INVALID_OBJECT_STATE when a Parent link of the change set would put
    // an object below itself in the store's tree as it stands now.
    KYRESULT RingFreeLocked(const CChangeSet& changes, const std::vector<ObjectSerial>& created) const;
    void CollectBelowLocked(ObjectSerial serial, std::vector<ObjectSerial>& out,
                            std::unordered_set<ObjectSerial>& seen) const;
    CStoreObject* LiveLocked(ObjectSerial serial) const;
    void AddInverseLocked(ObjectSerial target, const CRelationDef* relation, ObjectSerial source);
    void RemoveInverseLocked(ObjectSerial target, const CRelationDef* relation, ObjectSerial source);
    void SetLinksLocked(CStoreObject& object, const CRelationDef* relation,
                        std::vector<ObjectSerial> targets);
    void RemoveObjectLocked(CStoreObject& object, std::vector<CKyCompPtr<CStoreObject>>& released);
    void InsertObjectLocked(CKyCompPtr<CStoreObject> object);
    // The sinks that hear of an event of an object whose ancestors (nearest
    // first) are given, each once.
    void MatchLocked(const CStoreObject& object, const std::vector<ObjectSerial>& ancestors,
                     std::vector<std::shared_ptr<CSubscription>>& out) const;
    std::vector<ObjectSerial> AncestorsLocked(const CStoreObject& object) const;

    const std::wstring m_InstanceName;
    std::unique_ptr<CTypeCatalog> m_Catalog;
    std::unique_ptr<IStorageBackend> m_Backend;
    // The REF number; set before the store is shared (Open) and fixed after.
    uint32_t m_Number;
    std::atomic<ObjectSerial> m_NextSerial{1};
    // Set by Clear: a cleared store takes no commit and no subscription.
    bool m_Closed = false;

    std::mutex m_CommitMutex;
    mutable CSharedLock m_StateMutex;
    std::unordered_map<ObjectSerial, CKyCompPtr<CStoreObject>> m_BySerial;
    // Changed only with m_StateMutex held exclusively and m_IndexGate closed;
    // read under either.
    CUuidIndex<CStoreObject> m_ByUuid;
    mutable CIndexGate m_IndexGate;
    // Per exact type, in creation order.
    std::unordered_map<const CTypeDef*, CSerialIndex<CStoreObject*>> m_ByType;
    std::unordered_map<ObjectSerial, std::vector<std::shared_ptr<CSubscription>>> m_Subscriptions;

    HostSupport::CReplyDelivery m_Notifications;
};

// The stores of the process, by storage instance name.
class CStoreRegistry
{
public:
    static CStoreRegistry& Instance();

    // The store of the instance, opened on first use. persistent false: the
    // in-memory back end whatever is registered for the name.
    KYRESULT Open(const std::wstring& instanceName, bool persistent, std::shared_ptr<CObjectStore>& store);
    std::shared_ptr<CObjectStore> Find(const std::wstring& instanceName);
    // Empties and forgets every store.
    void Reset();

    void SetBackendFactory(const std::wstring& instanceName, StorageBackendFactory factory);
    void ClearBackendFactories();

private:
    std::mutex m_Mutex;
    // One opening at a time: a back end that locks its storage would refuse
    // a second opening of the same instance that ran meanwhile.
    std::mutex m_OpenMutex;
    std::map<std::wstring, std::shared_ptr<CObjectStore>> m_Stores;
    std::map<std::wstring, StorageBackendFactory> m_Factories;
    uint32_t m_NextNumber = 1;
};
} // namespace HostRuntime::ObjectFramework
