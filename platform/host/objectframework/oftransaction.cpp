/*
 * Records the changes of one transaction in an overlay over the committed store and turns them
 * into a change set when the transaction ends. Callers hold faces (CTransactionObject) and link
 * collections that carry little more than a serial and pass each read or write of attributes and
 * links on to CStoreTransaction. Reads ask the overlay first and the store second; the first write
 * to a committed object makes an overlay entry with the version it was read at. The overlay and
 * m_State are guarded by m_Mutex, and methods ending in Locked expect it to be held. Ending runs
 * in a fixed order: BeginEnd stops further work, TakeChanges moves the overlay out, and Finish
 * drops what is left.
 */
#include "oftransaction.h"

#include "framework/kycomponent.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

namespace HostRuntime::ObjectFramework
{
using HostSupport::Guarded;

namespace
{
// A plain scan, because link lists are kept in link order and not sorted by serial.
bool Contains(const std::vector<ObjectSerial>& items, ObjectSerial serial)
{
    return std::find(items.begin(), items.end(), serial) != items.end();
}

// The handle is read without a check, so the caller must have ruled out null, as Get does.
CRefKey KeyOf(KYREF ref)
{
    CRefKey key;
    for (int index = 0; index < 6; ++index)
        key.Parts[index] = ref->Parts[index];
    return key;
}
} // namespace

// ---- CTransactionObject ------------------------------------------------------

CTransactionObject::CTransactionObject(CStoreTransaction* transaction, ObjectSerial serial,
                                       const CTypeDef* type, const CKyUUID& globalId, const CRefKey& ref)
    : m_Transaction(transaction), m_Serial(serial), m_Type(type), m_GlobalId(globalId), m_Ref(ref)
{
}

CTransactionObject::~CTransactionObject() = default;

// Binds a recycled face to another object. Release had moved the face's hold on the transaction
// out, so the assignment takes a new one, and the same five fields the constructor sets are
// overwritten so that nothing of the former object remains.
void CTransactionObject::Reuse(CStoreTransaction* transaction, ObjectSerial serial, const CTypeDef* type,
                               const CKyUUID& globalId, const CRefKey& ref)
{
    m_Transaction = transaction;
    m_Serial = serial;
    m_Type = type;
    m_GlobalId = globalId;
    m_Ref = ref;
}

// The pointer comes without a reference of its own and is good for as long as the face is held. It
// mainly serves to test whether a face belongs to a given transaction.
CStoreTransaction* CTransactionObject::Transaction() const noexcept
{
    return m_Transaction.Get();
}

uint32_t CTransactionObject::AddRef()
{
    return m_RefCount.AddRef();
}

// A face whose count reaches zero is handed back for reuse instead of being deleted. Its hold on
// the transaction must leave it first: the transaction owns the spare face, so a spare that still
// held the transaction would keep both alive for good.
uint32_t CTransactionObject::Release()
{
    return m_RefCount.Release(
        [this]() noexcept
        {
            // The transaction may go with this last hold on it, and the spare
            // face with it: nothing of this face is touched after Recycle.
            CKyCompPtr<CStoreTransaction> transaction = std::move(m_Transaction);
            transaction->Recycle(this);
        });
}

// Each interface is a separate base with its own address, hence the casts before the pointer goes
// into a void pointer. IKyUnknown gets the ITransactionObject pointer whichever interface is
// asked, so two pointers can be compared for identity. The class's own IID gives the
// implementation itself, by which code here gets from an interface back to the face.
KYRESULT CTransactionObject::QueryInterface(const KYUUID& iid, void** ppv)
{
    if (ppv == nullptr)
        return KY_R_INVALID_POINTER;
    if (KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, PI::IID_ITransactionObject))
        *ppv = static_cast<PI::ITransactionObject*>(this);
    else if (KyIsEqualUUID(iid, PI::IID_IAttributeAccess))
        *ppv = static_cast<PI::IAttributeAccess*>(this);
    else if (KyIsEqualUUID(iid, PI::IID_ILinkAccess))
        *ppv = static_cast<PI::ILinkAccess*>(this);
    else if (KyIsEqualUUID(iid, IID_CTransactionObject))
        *ppv = this;
    else
    {
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }
    AddRef();
    return KY_R_OK;
}

// The face answers for its own attributes, so the caller gets this same object with one more
// reference, and holding the attribute access keeps the face and its transaction alive. EnterCall
// comes before the argument checks, so a refusal from it wins over a null pointer.
KYRESULT CTransactionObject::GetAttributeAccess(PI::IAttributeAccess** ppAttributeAccess)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ITransactionObject::GetAttributeAccess"));
    if (rc < 0)
        return rc;
    if (ppAttributeAccess == nullptr)
        return KY_R_INVALID_POINTER;
    if (!m_Transaction->IsOpen())
        return KY_R_INVALID_OBJECT_STATE;
    AddRef();
    *ppAttributeAccess = this;
    return KY_R_OK;
}

KYRESULT CTransactionObject::GetLinkAccess(PI::ILinkAccess** ppLinkAccess)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ITransactionObject::GetLinkAccess"));
    if (rc < 0)
        return rc;
    if (ppLinkAccess == nullptr)
        return KY_R_INVALID_POINTER;
    if (!m_Transaction->IsOpen())
        return KY_R_INVALID_OBJECT_STATE;
    AddRef();
    *ppLinkAccess = this;
    return KY_R_OK;
}

KYRESULT CTransactionObject::GetObjectType(PI::IObjectType** ppObjectType)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ITransactionObject::GetObjectType"));
    if (rc < 0)
        return rc;
    if (ppObjectType == nullptr)
        return KY_R_INVALID_POINTER;
    if (!m_Transaction->IsOpen())
        return KY_R_INVALID_OBJECT_STATE;
    m_Type->Face.CopyTo(ppObjectType);
    return KY_R_OK;
}

KYRESULT CTransactionObject::GetUuid(KYUUID* pUuid)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ITransactionObject::GetUuid"));
    if (rc < 0)
        return rc;
    if (pUuid == nullptr)
        return KY_R_INVALID_POINTER;
    // Reads the atomic flag without the lock. That is enough here, because the id was copied into
    // the face when it was handed out and does not depend on the overlay.
    if (!m_Transaction->IsOpen())
        return KY_R_INVALID_OBJECT_STATE;
    *pUuid = m_GlobalId;
    return KY_R_OK;
}

KYRESULT CTransactionObject::GetRef(KYREF* pRef)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ITransactionObject::GetRef"));
    if (rc < 0)
        return rc;
    if (pRef == nullptr)
        return KY_R_INVALID_POINTER;
    if (!m_Transaction->IsOpen())
        return KY_R_INVALID_OBJECT_STATE;
    return MakeRefHandle(m_Ref.Parts, pRef);
}

// An unknown attribute id answers KY_R_NOT_EXISTING even after the transaction has ended; for a
// known one ReadAttribute checks the state under the lock. The caller's variant is written only on
// success, overwritten without being cleared, and then owns the value.
KYRESULT CTransactionObject::GetAttribute(uint32_t attributeId, KYVARIANT* pValue)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            KYRESULT rc = EnterCall(HOST_CALL("IAttributeAccess::GetAttribute"));
            if (rc < 0)
                return rc;
            if (pValue == nullptr)
                return KY_R_INVALID_POINTER;
            const CAttributeDef* attribute =
                m_Transaction->Store().Catalog().FindAttribute(m_Type, attributeId);
            if (attribute == nullptr)
                return KY_R_NOT_EXISTING;
            // Stays empty if the attribute has no value yet; that still counts as success.
            CKyVariant value;
            if ((rc = m_Transaction->ReadAttribute(m_Serial, *attribute, value)) < 0)
                return rc;
            *pValue = value.Detach();
            return KY_R_OK;
        });
}

// The role decides whether a write is allowed at all. A relation attribute, for one, is refused
// here, and its links are changed through the link collection instead.
KYRESULT CTransactionObject::SetAttribute(uint32_t attributeId, const KYVARIANT& value)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("IAttributeAccess::SetAttribute"));
            if (rc < 0)
                return rc;
            const CAttributeTable::CEntry* facts =
                m_Transaction->Store().Catalog().Facts(m_Type, attributeId);
            if (facts == nullptr)
                return KY_R_NOT_EXISTING;
            // Only stored attributes are written; the others are answered.
            if (facts->Role != EAttributeRole::Stored)
                return KY_R_ACCESS_DENIED;
            return m_Transaction->WriteAttribute(m_Serial, *facts->Attribute, value);
        });
}

// The collection handed out keeps no list, only the transaction, the serial and the relation. It
// therefore shows later changes, and several collections of the same relation agree with each
// other.
KYRESULT CTransactionObject::GetLinkedObjects(PI::IRelationInfo* relation, PI::ILinkCollection** ppLinks)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            KYRESULT rc = EnterCall(HOST_CALL("ILinkAccess::GetLinkedObjects"));
            if (rc < 0)
                return rc;
            if (ppLinks == nullptr)
                return KY_R_INVALID_POINTER;
            *ppLinks = nullptr;
            if (relation == nullptr)
                return KY_R_INVALID_ARGUMENTS;
            if (!m_Transaction->IsOpen())
                return KY_R_INVALID_OBJECT_STATE;
            // The registry's own relation objects are known without a call, so a
            // refusal injected into the type factory's answers does not reach here.
            const CRelationDef* def = nullptr;
            if (const TypeFactory::CRelationSide* side = TypeFactory::CTypeRegistry::FromInterface(relation))
            {
                if (side->Inverse || side->Relations.empty())
                    return KY_R_NOT_SUPPORTED; // an inverse side: only its owning side changes
                def = side->Relations.front();
            }
            else
            {
                // A relation object of another implementation can only be asked for its id, which
                // is then looked up on this object's type.
                uint32_t relationId = 0;
                if ((rc = relation->GetAttributeId(&relationId)) < 0)
                    return KY_R_NOT_SUPPORTED;
                def = m_Transaction->Store().Catalog().FindRelation(m_Type, relationId);
            }
            // The id alone is not enough, since ids may repeat between types. If a relation with
            // id 3 of type A is passed to an object of type B that has its own relation 3, the
            // lookup on B finds B's definition, which differs from the one passed, and the answer
            // is KY_R_NOT_EXISTING.
            if (def == nullptr || m_Transaction->Store().Catalog().FindRelation(m_Type, def->Id) != def)
                return KY_R_NOT_EXISTING;
            CKyCompPtr<CLinkCollection> links(new CLinkCollection(m_Transaction, m_Serial, def));
            *ppLinks = links.Detach();
            return KY_R_OK;
        });
}

// Linked objects by relation name are not offered inside a transaction. The out pointer is cleared
// all the same, so a caller that ignores the result does not release a stray pointer.
KYRESULT CTransactionObject::GetLinkedObjects(const KYCHAR* relationName,
                                              PI::ILinkedObjectCollection** ppLinks)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ILinkAccess::GetLinkedObjects"));
    if (rc < 0)
        return rc;
    if (ppLinks == nullptr)
        return KY_R_INVALID_POINTER;
    *ppLinks = nullptr;
    return KY_R_NOT_SUPPORTED;
}

// ---- CLinkCollection ---------------------------------------------------------

CLinkCollection::CLinkCollection(CStoreTransaction* transaction, ObjectSerial serial,
                                 const CRelationDef* relation)
    : m_Transaction(transaction), m_Serial(serial), m_Relation(relation)
{
}

CLinkCollection::~CLinkCollection() = default;

uint32_t CLinkCollection::AddRef()
{
    return m_RefCount.AddRef();
}

uint32_t CLinkCollection::Release()
{
    return m_RefCount.Release([this]() noexcept { delete this; });
}

KYRESULT CLinkCollection::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<PI::ILinkCollection>(PI::IID_ILinkCollection, this)});
}

// Only faces of this implementation can be linked. Whether the face belongs to the same
// transaction is decided in AddLink, under the lock.
KYRESULT CLinkCollection::Add(PI::ITransactionObject* object)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ILinkCollection::Add"));
            if (rc < 0)
                return rc;
            if (object == nullptr)
                return KY_R_INVALID_POINTER;
            CKyCompPtr<CTransactionObject> target =
                ImplOf<CTransactionObject>(object, IID_CTransactionObject);
            if (!target)
                return KY_R_INVALID_ARGUMENTS;
            return m_Transaction->AddLink(m_Serial, m_Relation, target);
        });
}

KYRESULT CLinkCollection::Count(uint32_t* pCount)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            KYRESULT rc = EnterCall(HOST_CALL("ILinkCollection::Count"));
            if (rc < 0)
                return rc;
            if (pCount == nullptr)
                return KY_R_INVALID_POINTER;
            std::vector<ObjectSerial> targets;
            if ((rc = m_Transaction->ReadLinks(m_Serial, m_Relation, targets)) < 0)
                return rc;
            *pCount = static_cast<uint32_t>(targets.size());
            return KY_R_OK;
        });
}

// The index counts into the list as it stands at this call. After the first of the targets 5, 7, 9
// is removed, index 0 gives 7, so a loop that removes while it walks should run from the end or
// keep asking for index 0.
KYRESULT CLinkCollection::ElementAt(uint32_t index, PI::ITransactionObject** ppObject)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ILinkCollection::ElementAt"));
            if (rc < 0)
                return rc;
            if (ppObject == nullptr)
                return KY_R_INVALID_POINTER;
            *ppObject = nullptr;
            return m_Transaction->LinkAt(m_Serial, m_Relation, index, ppObject);
        });
}

KYRESULT CLinkCollection::Remove(PI::ITransactionObject* object)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ILinkCollection::Remove"));
            if (rc < 0)
                return rc;
            if (object == nullptr)
                return KY_R_INVALID_POINTER;
            CKyCompPtr<CTransactionObject> target =
                ImplOf<CTransactionObject>(object, IID_CTransactionObject);
            if (!target)
                return KY_R_INVALID_ARGUMENTS;
            return m_Transaction->RemoveLink(m_Serial, m_Relation, target);
        });
}

KYRESULT CLinkCollection::Clear()
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ILinkCollection::Clear"));
            if (rc < 0)
                return rc;
            return m_Transaction->ClearLinks(m_Serial, m_Relation);
        });
}

// ---- CStoreTransaction -------------------------------------------------------

CStoreTransaction::CStoreTransaction(std::shared_ptr<CObjectStore> store) : m_Store(std::move(store)) {}

// The spare face holds no reference to the transaction, so deleting it does not lead back into
// Release.
CStoreTransaction::~CStoreTransaction()
{
    delete m_SpareFace.exchange(nullptr);
}

// Keeps one face for the next handout and deletes the one that was waiting before it. Faces may be
// released on different threads, so the slot is changed by an atomic exchange and not under
// m_Mutex.
void CStoreTransaction::Recycle(CTransactionObject* face) noexcept
{
    delete m_SpareFace.exchange(face);
}

uint32_t CStoreTransaction::AddRef()
{
    return m_RefCount.AddRef();
}

uint32_t CStoreTransaction::Release()
{
    return m_RefCount.Release([this]() noexcept { delete this; });
}

KYRESULT CStoreTransaction::QueryInterface(const KYUUID& iid, void** ppv)
{
    if (ppv == nullptr)
        return KY_R_INVALID_POINTER;
    if (KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, PI::IID_ITransaction))
        *ppv = static_cast<PI::ITransaction*>(this);
    else if (KyIsEqualUUID(iid, IID_CStoreTransaction))
        *ppv = this;
    else
    {
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }
    AddRef();
    return KY_R_OK;
}

// Lets faces ask without taking m_Mutex. The transaction may end right after the answer, so
// methods that touch the overlay check m_State again once they hold the lock.
bool CStoreTransaction::IsOpen() const
{
    return m_Open.load(std::memory_order_acquire);
}

// Only the first caller gets from Open to Ending; a second commit or abort is told
// KY_R_INVALID_OBJECT_STATE. From here on the overlay stands still, because the methods that read
// or change it for a caller insist on the Open state.
KYRESULT CStoreTransaction::BeginEnd()
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    m_State = EState::Ending;
    m_Open.store(false, std::memory_order_release);
    return KY_R_OK;
}

// Moves values and link lists out of the overlay instead of copying them, so it is good for one
// call per transaction. In any state but Ending the result is empty.
CChangeSet CStoreTransaction::TakeChanges()
{
    CChangeSet changes;
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Ending)
        return changes;
    changes.Created.reserve(m_Created.size());
    // A created object with a parent brings at least its tree link, so the number of created
    // objects is a fair first guess.
    changes.Links.reserve(m_Created.size());
    // The order is that of creation, and the serials ascend, because Create draws the serial and
    // appends the entry under one lock. The store relies on ascending serials. No read version
    // goes along, as these objects have no committed state that could have changed.
    for (CEntry* made : m_Created)
    {
        CEntry& entry = *made;
        const ObjectSerial serial = entry.Serial;
        CCreatedObject created;
        created.Serial = serial;
        created.GlobalId = entry.GlobalId;
        created.Ref = entry.Ref;
        created.Type = entry.Type;
        created.Attributes = std::move(entry.Attributes);
        changes.Created.push_back(std::move(created));
        for (CLinkList& list : entry.Links)
            changes.Links.push_back(CLinkChange{serial, list.Relation, std::move(list.Targets)});
    }
    for (CEntry* touched : m_Touched)
    {
        CEntry& entry = *touched;
        const ObjectSerial serial = entry.Serial;
        // An entry can exist without a change: linking new object 12 to committed object 5 makes
        // an entry for 5 just to note the incoming link. Such an entry is skipped, so 5 gets no
        // read version here and a change of 5 by someone else does not fail this commit. Deleted
        // objects follow in the loop below.
        if (entry.Deleted || (entry.Attributes.empty() && entry.Links.empty()))
            continue;
        changes.ReadVersions.emplace(serial, entry.ReadVersion);
        for (CAttributeValue& attribute : entry.Attributes)
            changes.Changed.push_back(CAttributeChange{serial, attribute.Id, std::move(attribute.Value)});
        // Each list is the relation's whole new content, not a difference. An empty one therefore
        // removes all its links.
        for (CLinkList& list : entry.Links)
            changes.Links.push_back(CLinkChange{serial, list.Relation, std::move(list.Targets)});
    }
    // Only objects that were committed before are listed; one both created and deleted here leaves
    // no trace. The version goes along so that the commit can refuse to delete an object that has
    // changed since it was first touched.
    for (ObjectSerial serial : m_Deleted)
    {
        changes.Deleted.push_back(serial);
        changes.ReadVersions.emplace(serial, m_Entries.at(serial)->ReadVersion);
    }
    return changes;
}

// Ends the transaction from any state, after a commit as well as after a failure, and may run more
// than once. The maps and lists cleared here hold bare pointers into the entry blocks, so they
// must be emptied in the same locked section that takes the blocks away.
void CStoreTransaction::Finish()
{
    // The overlay holds committed objects and values: they go after the lock.
    std::vector<std::unique_ptr<CEntry[]>> entries;
    // Taken after the local above is declared, so it is released first and the entries are
    // destroyed with the mutex free.
    std::lock_guard lock(m_Mutex);
    m_State = EState::Finished;
    m_Open.store(false, std::memory_order_release);
    entries.swap(m_EntryBlocks);
    m_EntryCount = 0;
    m_Entries.clear();
    m_Created.clear();
    m_Touched.clear();
    m_Deleted.clear();
    m_CreatedByUuid.clear();
}

// Entries live in fixed-size blocks so that their addresses stay put while the overlay grows;
// m_Entries, m_Created, m_Touched and m_CreatedByUuid all point at them. With blocks of 4, for
// instance, the fifth entry opens a second block and takes slot 0, the seventh takes slot 2. The
// serial must not have an entry yet, because emplace would keep the old pointer.
CStoreTransaction::CEntry* CStoreTransaction::AddEntryLocked(CEntry entry)
{
    if (m_EntryCount % EntryBlock == 0)
        m_EntryBlocks.push_back(std::make_unique<CEntry[]>(EntryBlock));
    CEntry& stored = m_EntryBlocks.back()[m_EntryCount % EntryBlock];
    m_Entries.emplace(entry.Serial, &stored);
    stored = std::move(entry);
    ++m_EntryCount;
    return &stored;
}

// Also returns entries of deleted objects, so the caller has to look at Deleted. Null means that
// this transaction has no view of its own on the object and the store's state counts.
const CStoreTransaction::CEntry* CStoreTransaction::FindLocked(ObjectSerial serial) const
{
    auto found = m_Entries.find(serial);
    return found != m_Entries.end() ? found->second : nullptr;
}

// The overlay has the first word: an object deleted here is gone for this transaction although the
// store still has it until the commit.
bool CStoreTransaction::IsLiveLocked(ObjectSerial serial) const
{
    if (const CEntry* entry = FindLocked(serial))
        return !entry->Deleted;
    return static_cast<bool>(m_Store->FindBySerial(serial));
}

const CTypeDef* CStoreTransaction::TypeOfLocked(ObjectSerial serial) const
{
    if (const CEntry* entry = FindLocked(serial))
        return entry->Type;
    CKyCompPtr<CStoreObject> object = m_Store->FindBySerial(serial);
    return object ? object->Type() : nullptr;
}

// The way to write to an object. An existing entry is returned; otherwise a committed object gets
// one with its identity and current version. Null means the object is deleted here or gone from
// the store. The version is fixed at this first touch: if it was 7 and another commit makes it 8,
// changes made here can no longer be committed. Plain reads make no entry, so an object that was
// only read is not checked at commit.
CStoreTransaction::CEntry* CStoreTransaction::EntryLocked(ObjectSerial serial)
{
    if (auto found = m_Entries.find(serial); found != m_Entries.end())
        return found->second->Deleted ? nullptr : found->second;
    CKyCompPtr<CStoreObject> object = m_Store->FindBySerial(serial);
    if (!object)
        return nullptr;
    // Other commits may run between the lookup and this read, so an object that was found can be
    // deleted by now.
    bool deleted = false;
    const uint64_t version = m_Store->ReadVersion(*object, &deleted);
    if (deleted)
        return nullptr;
    CEntry entry;
    entry.Serial = serial;
    entry.Type = object->Type();
    entry.GlobalId = object->GlobalId();
    entry.Ref = object->Ref();
    entry.ReadVersion = version;
    entry.Committed = std::move(object);
    CEntry* stored = AddEntryLocked(std::move(entry));
    // Entries of committed objects are listed here and those of new objects in m_Created;
    // TakeChanges depends on this split.
    m_Touched.push_back(stored);
    return stored;
}

// Zero stands for a null face, a face of another transaction or an object that is no longer alive.
// The store numbers objects from 1, so no object has that serial.
ObjectSerial CStoreTransaction::SerialOfLocked(const CTransactionObject* object) const
{
    if (object == nullptr || object->Transaction() != this || !IsLiveLocked(object->Serial()))
        return 0;
    return object->Serial();
}

// The transaction's own list, once there is one, replaces the committed list as a whole. If 5 and
// 7 are committed and 5 was removed here, the overlay holds just 7, and that is the answer.
// Deleted is not looked at: a deleted entry of a committed object would answer the committed list,
// so the caller must have settled that the object is alive.
std::vector<ObjectSerial> CStoreTransaction::LinksLocked(ObjectSerial serial,
                                                         const CRelationDef* relation) const
{
    const CEntry* entry = FindLocked(serial);
    if (entry != nullptr)
    {
        for (const CLinkList& list : entry->Links)
            if (list.Relation == relation)
                return list.Targets;
        if (!entry->Committed)
            return {};
        return m_Store->ReadLinks(*entry->Committed, relation);
    }
    CKyCompPtr<CStoreObject> object = m_Store->FindBySerial(serial);
    return object ? m_Store->ReadLinks(*object, relation) : std::vector<ObjectSerial>{};
}

// Gives the transaction's own list of the relation, made on first use. Making it already counts as
// a change at commit, even if the content stays the same. The pointer reaches into entry.Links and
// holds only until another list is added to that entry.
std::vector<ObjectSerial>* CStoreTransaction::LinksForWriteLocked(CEntry& entry, const CRelationDef* relation)
{
    for (CLinkList& list : entry.Links)
        if (list.Relation == relation)
            return &list.Targets;
    CLinkList list;
    list.Relation = relation;
    // The commit replaces the whole list, so the copy has to start from the committed links;
    // starting empty would drop them.
    if (entry.Committed)
        list.Targets = m_Store->ReadLinks(*entry.Committed, relation);
    entry.Links.push_back(std::move(list));
    return &entry.Links.back().Targets;
}

// Finds who links the object as this transaction sees it. Candidates are the committed incoming
// links plus those noted here, and neither set shrinks when a link is removed, so each is checked
// against the source's present list. If 8 links 5 in the store and the transaction removes that
// link and adds one from 12, the candidates are 8 and 12, and only 12 remains.
std::vector<std::pair<ObjectSerial, const CRelationDef*>>
CStoreTransaction::IncomingLocked(ObjectSerial serial) const
{
    std::vector<std::pair<ObjectSerial, const CRelationDef*>> candidates;
    if (const CEntry* entry = FindLocked(serial); entry != nullptr && entry->Committed)
        candidates = m_Store->ReadIncoming(*entry->Committed);
    else if (!entry)
        if (CKyCompPtr<CStoreObject> object = m_Store->FindBySerial(serial))
            candidates = m_Store->ReadIncoming(*object);
    if (const CEntry* entry = FindLocked(serial))
        candidates.insert(candidates.end(), entry->Incoming.begin(), entry->Incoming.end());
    // Keep the links that the transaction's own view still has.
    std::vector<std::pair<ObjectSerial, const CRelationDef*>> incoming;
    std::set<std::pair<ObjectSerial, const CRelationDef*>> kept;
    for (const auto& candidate : candidates)
    {
        // A link that was removed and added again turns up as a candidate twice, and must be
        // reported once. Sources deleted in this transaction drop out as well.
        if (kept.count(candidate) != 0 || !IsLiveLocked(candidate.first))
            continue;
        if (Contains(LinksLocked(candidate.first, candidate.second), serial))
        {
            kept.insert(candidate);
            incoming.push_back(candidate);
        }
    }
    return incoming;
}

// A tree link points from child to parent, so the children are the sources of the incoming tree
// links. An object is appended after its children: with 2 and 3 below 1 and 4 below 2, the result
// is 4, 2, 3, 1 if 2 is visited first. The set of seen serials keeps an object reached twice from
// being listed twice and stops the recursion on a ring.
void CStoreTransaction::CollectBelowLocked(ObjectSerial serial, std::vector<ObjectSerial>& out,
                                           std::unordered_set<ObjectSerial>& seen)
{
    if (!seen.insert(serial).second)
        return;
    for (const auto& [source, relation] : IncomingLocked(serial))
        if (IsTree(relation))
            CollectBelowLocked(source, out, seen);
    out.push_back(serial);
}

// The overlay is asked first because the store does not know objects created here. Deleted is not
// checked, so the serial must belong to an object that is alive in this transaction.
KYRESULT CStoreTransaction::HandOut(ObjectSerial serial, PI::ITransactionObject** ppObject)
{
    if (const CEntry* entry = FindLocked(serial))
        return HandOut(*entry, ppObject);
    if (CKyCompPtr<CStoreObject> object = m_Store->FindBySerial(serial))
        return HandOutFace(serial, object->Type(), object->GlobalId(), object->Ref(), ppObject);
    return KY_R_NOT_EXISTING;
}

KYRESULT CStoreTransaction::HandOut(const CEntry& entry, PI::ITransactionObject** ppObject)
{
    return HandOutFace(entry.Serial, entry.Type, entry.GlobalId, entry.Ref, ppObject);
}

// Every handout gives a face with a single reference that belongs to the caller. Two handouts of
// the same object give two faces while the first is still held, so objects must be compared by
// serial and not by pointer.
KYRESULT CStoreTransaction::HandOutFace(ObjectSerial serial, const CTypeDef* type, const CKyUUID& globalId,
                                        const CRefKey& ref, PI::ITransactionObject** ppObject)
{
    // The exchange takes the spare out of its slot in one step, so two threads cannot end up with
    // the same face.
    CTransactionObject* spare = m_SpareFace.exchange(nullptr);
    if (spare != nullptr)
        spare->Reuse(this, serial, type, globalId, ref);
    else
        spare = new CTransactionObject(this, serial, type, globalId, ref);
    // A new face and a recycled one both arrive with a count of zero; this pointer takes the first
    // reference and Detach passes it to the caller.
    CKyCompPtr<CTransactionObject> face(spare);
    *ppObject = face.Detach();
    return KY_R_OK;
}

KYRESULT CStoreTransaction::Create(const KYUUID& globalId, uint32_t objectTypeId,
                                   PI::ITransactionObject* parent, PI::ITransactionObject** ppObject)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ITransaction::Create"));
            if (rc < 0)
                return rc;
            if (ppObject == nullptr)
                return KY_R_INVALID_POINTER;
            *ppObject = nullptr;
            // Type id 0 names no type: several framework types share it.
            const CTypeDef* type = m_Store->Catalog().FindById(objectTypeId);
            if (type == nullptr)
                return KY_R_INVALID_ARGUMENTS;
            return CreateChecked(globalId, type, parent, ppObject);
        });
}

KYRESULT CStoreTransaction::Create(const KYUUID& globalId, const KYCHAR* typeName,
                                   PI::ITransactionObject* parent, PI::ITransactionObject** ppObject)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ITransaction::Create"));
            if (rc < 0)
                return rc;
            if (ppObject == nullptr)
                return KY_R_INVALID_POINTER;
            *ppObject = nullptr;
            if (typeName == nullptr)
                return KY_R_INVALID_ARGUMENTS;
            const CTypeDef* type = m_Store->Catalog().FindByName(typeName);
            if (type == nullptr)
                return KY_R_INVALID_ARGUMENTS;
            return CreateChecked(globalId, type, parent, ppObject);
        });
}

KYRESULT CStoreTransaction::CreateChecked(const KYUUID& globalId, const CTypeDef* type,
                                          PI::ITransactionObject* parent, PI::ITransactionObject** ppObject)
{
    const CKyUUID id(globalId);
    if (id.IsNull() || type->Abstract)
        return KY_R_INVALID_ARGUMENTS;
    // Declared and resolved before the lock is taken, so the hold on the parent's face is also
    // given up after the lock is gone.
    CKyCompPtr<CTransactionObject> parentImpl;
    if (parent != nullptr)
    {
        parentImpl = ImplOf<CTransactionObject>(parent, IID_CTransactionObject);
        if (!parentImpl)
            return KY_R_INVALID_ARGUMENTS;
    }

    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    // Both places count: ids created here are unknown to the store, and the store does not know of
    // this transaction's deletions. An id whose committed object was deleted here is therefore
    // still taken until that deletion is committed.
    if (m_CreatedByUuid.count(id) != 0 || m_Store->IsUuidTaken(id))
        return KY_R_INVALID_ARGUMENTS;
    ObjectSerial parentSerial = 0;
    if (parentImpl)
    {
        // The parent is the one object of the type's tree relation, so it must
        // be an object that relation admits.
        parentSerial = SerialOfLocked(parentImpl);
        // Refuses a parent that is dead or of another transaction, any parent for a type without a
        // tree relation, and a parent whose type the relation does not admit.
        if (parentSerial == 0 || type->Tree == nullptr ||
            !m_Store->Catalog().Admits(type->Tree, TypeOfLocked(parentSerial)))
            return KY_R_INVALID_ARGUMENTS;
    }

    // Drawn only once the checks have passed. A serial is not given back if the transaction is
    // dropped later, so gaps in the numbering are normal.
    const ObjectSerial serial = m_Store->NewSerial();
    CEntry entry;
    entry.Serial = serial;
    entry.Type = type;
    entry.GlobalId = id;
    entry.Ref = m_Store->RefFor(serial);
    if (parentSerial != 0)
    {
        // Parenthood is an ordinary link of the child along its type's tree relation. The parent's
        // entry only notes where the link comes from, so that deleting the parent later in this
        // transaction finds the new child.
        entry.Links.push_back(CLinkList{type->Tree, {parentSerial}});
        if (CEntry* parentEntry = EntryLocked(parentSerial))
            parentEntry->Incoming.emplace_back(serial, type->Tree);
    }
    // The entry has no Committed object, and by that the other methods tell an object made here
    // from a committed one.
    CEntry* made = AddEntryLocked(std::move(entry));
    m_Created.push_back(made);
    m_CreatedByUuid.emplace(id, made);
    return HandOut(*made, ppObject);
}

KYRESULT CStoreTransaction::Delete(PI::ITransactionObject* object)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ITransaction::Delete"));
            if (rc < 0)
                return rc;
            if (object == nullptr)
                return KY_R_INVALID_POINTER;
            CKyCompPtr<CTransactionObject> impl = ImplOf<CTransactionObject>(object, IID_CTransactionObject);
            if (!impl || impl->Transaction() != this)
                return KY_R_INVALID_ARGUMENTS;

            std::lock_guard lock(m_Mutex);
            if (m_State != EState::Open)
                return KY_R_INVALID_OBJECT_STATE;
            // Reached when the object is already gone, for example deleted through another face or
            // together with its parent.
            if (SerialOfLocked(impl) == 0)
                return KY_R_NOT_EXISTING;

            // The object goes with everything below it, children first; every
            // link to one of them goes too.
            std::vector<ObjectSerial> doomed;
            std::unordered_set<ObjectSerial> seen;
            CollectBelowLocked(impl->Serial(), doomed, seen);
            for (ObjectSerial serial : doomed)
            {
                // IncomingLocked returns a list of its own, so entries may be added and edited
                // while the loop runs.
                for (const auto& [source, relation] : IncomingLocked(serial))
                {
                    if (seen.count(source) != 0)
                        continue;
                    // A surviving object that links a deleted one loses that link in its own list:
                    // if 9 links 5 and 7 and 5 goes, 9 is left with 7. That makes 9 a changed
                    // object, whose version is checked at commit too.
                    if (CEntry* linking = EntryLocked(source))
                        std::erase(*LinksForWriteLocked(*linking, relation), serial);
                }
                // Null if the object is already deleted here or another commit has removed it
                // meanwhile; then nothing is left to record.
                CEntry* entry = EntryLocked(serial);
                if (entry == nullptr)
                    continue;
                // The entry stays as a marker. Without it, lookups would fall through to the
                // store, where the object still exists until the commit.
                entry->Deleted = true;
                entry->Attributes.clear();
                entry->Links.clear();
                if (entry->Committed)
                    m_Deleted.push_back(serial);
                else
                {
                    // An object made here was never stored, so it just leaves the lists the change
                    // set is built from, and its global id can be used again in this transaction.
                    std::erase(m_Created, entry);
                    m_CreatedByUuid.erase(entry->GlobalId);
                }
            }
            return KY_R_OK;
        });
}

// Makes no overlay entry, so getting an object does not yet tie the commit to its version.
KYRESULT CStoreTransaction::Get(const KYUUID& globalId, PI::ITransactionObject** ppObject)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ITransaction::Get"));
            if (rc < 0)
                return rc;
            if (ppObject == nullptr)
                return KY_R_INVALID_POINTER;
            *ppObject = nullptr;
            std::lock_guard lock(m_Mutex);
            if (m_State != EState::Open)
                return KY_R_INVALID_OBJECT_STATE;
            const CKyUUID id(globalId);
            // Objects created here exist only in the overlay, so they are looked up before the
            // store.
            if (auto created = m_CreatedByUuid.find(id); created != m_CreatedByUuid.end())
                return HandOut(*created->second, ppObject);
            CKyCompPtr<CStoreObject> object = m_Store->FindByUuid(id);
            if (!object || !IsLiveLocked(object->Serial()))
                return KY_R_NOT_EXISTING;
            return HandOut(object->Serial(), ppObject);
        });
}

KYRESULT CStoreTransaction::Get(KYREF ref, PI::ITransactionObject** ppObject)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("ITransaction::Get"));
            if (rc < 0)
                return rc;
            if (ppObject == nullptr)
                return KY_R_INVALID_POINTER;
            *ppObject = nullptr;
            if (ref == nullptr)
                return KY_R_INVALID_ARGUMENTS;
            const CRefKey key = KeyOf(ref);
            std::lock_guard lock(m_Mutex);
            if (m_State != EState::Open)
                return KY_R_INVALID_OBJECT_STATE;
            // The REF of an object made here names its serial.
            const ObjectSerial serial = (static_cast<ObjectSerial>(key.Parts[4]) << 32) | key.Parts[5];
            // Part 4 holds the high and part 5 the low 32 bits of the serial: parts 1 and 2 give
            // 4294967298. The whole key is compared as well, because a REF from elsewhere may
            // carry the same serial. Committed objects are left to the store's own lookup.
            if (const CEntry* entry = FindLocked(serial);
                entry != nullptr && !entry->Committed && entry->Ref == key)
                return entry->Deleted ? KY_R_NOT_EXISTING : HandOut(serial, ppObject);
            CKyCompPtr<CStoreObject> object = m_Store->FindByRef(key);
            if (!object || !IsLiveLocked(object->Serial()))
                return KY_R_NOT_EXISTING;
            return HandOut(object->Serial(), ppObject);
        });
}

// Where the value comes from depends on the attribute's role. An attribute without a value leaves
// the caller's variant as it was and still answers KY_R_OK; failures are kept for an ended
// transaction, an object that is gone and a relation that cannot be read as one value.
KYRESULT CStoreTransaction::ReadAttribute(ObjectSerial serial, const CAttributeDef& attribute,
                                          CKyVariant& value)
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    const CEntry* entry = FindLocked(serial);
    if (entry != nullptr && entry->Deleted)
        return KY_R_NOT_EXISTING;
    // For an entry made by Create this is null, which the cases below take as having nothing
    // committed to fall back on.
    CKyCompPtr<CStoreObject> committed = entry != nullptr ? entry->Committed : m_Store->FindBySerial(serial);
    if (entry == nullptr && !committed)
        return KY_R_NOT_EXISTING;

    const CTypeCatalog& catalog = m_Store->Catalog();
    const CTypeDef* type = entry != nullptr ? entry->Type : committed->Type();
    switch (catalog.RoleOf(type, attribute))
    {
    case EAttributeRole::Stored:
        // A value written in this transaction hides the committed one; attributes not written here
        // are read from the store.
        if (entry != nullptr)
            for (const CAttributeValue& each : entry->Attributes)
                if (each.Id == attribute.Id)
                {
                    value = each.Value;
                    return KY_R_OK;
                }
        if (committed)
            m_Store->ReadStored(*committed, attribute.Id, value);
        return KY_R_OK;
    case EAttributeRole::Relation:
    {
        // Only a to-one relation can be read as a single value, namely the global id of its
        // target. A to-many relation has to be read through its link collection.
        if (attribute.Relation == nullptr || !attribute.Relation->ToOne)
            return KY_R_NOT_SUPPORTED;
        const std::vector<ObjectSerial> targets = LinksLocked(serial, attribute.Relation);
        if (targets.empty())
            return KY_R_OK;
        // The target may itself have been created here, where the store cannot find it.
        if (const CEntry* target = FindLocked(targets.front()))
            value = CKyVariant::FromUUID(target->GlobalId);
        else if (CKyCompPtr<CStoreObject> object = m_Store->FindBySerial(targets.front()))
            value = CKyVariant::FromUUID(object->GlobalId());
        return KY_R_OK;
    }
    case EAttributeRole::Automatic:
    {
        // An object made here has no times yet: the commit gives them.
        CObjectFacts facts;
        if (committed)
            facts = committed->Facts();
        else
        {
            facts.GlobalId = entry->GlobalId;
            std::copy(std::begin(entry->Ref.Parts), std::end(entry->Ref.Parts), facts.Ref.Parts);
            // Takes the low 32 bits of the serial, so 4294967298 gives 2.
            facts.NumericId = static_cast<uint32_t>(serial);
        }
        catalog.AutomaticValue(type, attribute, facts, value);
        return KY_R_OK;
    }
    case EAttributeRole::Provided:
        return KY_R_OK;
    }
    return KY_R_OK;
}

// Adds or replaces a value in the object's overlay entry; the store sees it at commit. The copy is
// made before the lock is taken, so a value that cannot be copied fails with the transaction
// unchanged.
KYRESULT CStoreTransaction::WriteAttribute(ObjectSerial serial, const CAttributeDef& attribute,
                                           const KYVARIANT& value)
{
    // A deep copy, also of what a by-reference value points to: the caller
    // destroys its own value right after the call.
    KYVARIANT raw;
    KyVariantInit(&raw);
    if (const KYRESULT rc = KyVariantCopyInd(&raw, &value); rc < 0)
        return rc;
    // Takes over the raw copy, so the early returns below free it.
    CKyVariant copy;
    copy.Attach(raw);
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    CEntry* entry = EntryLocked(serial);
    if (entry == nullptr)
        return KY_R_NOT_EXISTING;
    for (CAttributeValue& each : entry->Attributes)
        if (each.Id == attribute.Id)
        {
            // The swap leaves the former value in the local copy, which was declared before the
            // lock and is therefore freed after it is released. Replacing in place also keeps one
            // value per attribute id in the entry.
            each.Value.Swap(copy);
            return KY_R_OK;
        }
    if (entry->Attributes.empty())
        entry->Attributes.reserve(8);
    CAttributeValue& added = entry->Attributes.emplace_back();
    added.Id = attribute.Id;
    added.Value.Swap(copy);
    return KY_R_OK;
}

// Tells an object without links, which gives an empty list and KY_R_OK, from one that is gone,
// which gives KY_R_NOT_EXISTING.
KYRESULT CStoreTransaction::ReadLinks(ObjectSerial serial, const CRelationDef* relation,
                                      std::vector<ObjectSerial>& targets) const
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    if (!IsLiveLocked(serial))
        return KY_R_NOT_EXISTING;
    targets = LinksLocked(serial, relation);
    return KY_R_OK;
}

KYRESULT CStoreTransaction::LinkAt(ObjectSerial serial, const CRelationDef* relation, uint32_t index,
                                   PI::ITransactionObject** ppObject)
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    if (!IsLiveLocked(serial))
        return KY_R_NOT_EXISTING;
    const std::vector<ObjectSerial> targets = LinksLocked(serial, relation);
    // Valid indexes run from 0 to the count minus one; on an empty list even 0 is refused.
    if (index >= targets.size())
        return KY_R_INVALID_ARGUMENTS;
    return HandOut(targets[index], ppObject);
}

KYRESULT CStoreTransaction::AddLink(ObjectSerial serial, const CRelationDef* relation,
                                    CTransactionObject* target)
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    const ObjectSerial targetSerial = SerialOfLocked(target);
    if (targetSerial == 0 || !m_Store->Catalog().Admits(relation, TypeOfLocked(targetSerial)))
        return KY_R_INVALID_ARGUMENTS;
    if (IsTree(relation))
    {
        // No object may end up below itself.
        std::vector<ObjectSerial> chain;
        // Walks from the target up through its parents and refuses if it meets the object itself.
        // With 3 below 2 and 2 below 1, linking 1 to 3 visits 3, 2 and 1 and is refused; linking
        // an object to itself fails at the first step. The chain also ends the walk should the
        // parents above form a ring without this object. The store tests for rings again at
        // commit, since other transactions may have moved an ancestor meanwhile.
        for (ObjectSerial above = targetSerial; above != 0 && !Contains(chain, above);)
        {
            if (above == serial)
                return KY_R_INVALID_ARGUMENTS;
            chain.push_back(above);
            const std::vector<ObjectSerial> parents = LinksLocked(above, relation);
            above = parents.empty() ? 0 : parents.front();
        }
    }
    CEntry* entry = EntryLocked(serial);
    if (entry == nullptr)
        return KY_R_NOT_EXISTING;
    std::vector<ObjectSerial>* targets = LinksForWriteLocked(*entry, relation);
    // The same target twice is an argument error, while a second target for a to-one relation is a
    // state error: the caller has to remove the old link first.
    if (Contains(*targets, targetSerial))
        return KY_R_INVALID_ARGUMENTS;
    if (relation->ToOne && !targets->empty())
        return KY_R_INVALID_OBJECT_STATE;
    targets->push_back(targetSerial);
    // Notes the link on the target's side, so that IncomingLocked, and with it Delete, finds a
    // link the store does not know yet.
    if (CEntry* targetEntry = EntryLocked(targetSerial))
        targetEntry->Incoming.emplace_back(serial, relation);
    return KY_R_OK;
}

KYRESULT CStoreTransaction::RemoveLink(ObjectSerial serial, const CRelationDef* relation,
                                       CTransactionObject* target)
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    // The target need not be alive: links to a deleted object were already taken out by Delete, so
    // such a call ends in KY_R_NOT_EXISTING below.
    if (target == nullptr || target->Transaction() != this)
        return KY_R_INVALID_ARGUMENTS;
    CEntry* entry = EntryLocked(serial);
    if (entry == nullptr)
        return KY_R_NOT_EXISTING;
    // Checked on the read side first, because asking for the writable list would record a change
    // even when there is nothing to remove. The note in the target's Incoming stays behind;
    // IncomingLocked filters it out.
    if (!Contains(LinksLocked(serial, relation), target->Serial()))
        return KY_R_NOT_EXISTING;
    std::erase(*LinksForWriteLocked(*entry, relation), target->Serial());
    return KY_R_OK;
}

KYRESULT CStoreTransaction::ClearLinks(ObjectSerial serial, const CRelationDef* relation)
{
    std::lock_guard lock(m_Mutex);
    if (m_State != EState::Open)
        return KY_R_INVALID_OBJECT_STATE;
    CEntry* entry = EntryLocked(serial);
    if (entry == nullptr)
        return KY_R_NOT_EXISTING;
    // Leaves an empty list of the transaction's own, which the commit takes as no links at all. It
    // is recorded even if the relation was empty before, so the object's version is checked at
    // commit in that case too.
    LinksForWriteLocked(*entry, relation)->clear();
    return KY_R_OK;
}
} // namespace HostRuntime::ObjectFramework
