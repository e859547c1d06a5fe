/*
 * Keeps a store's objects in memory, indexed by serial, global id and type, and changes them
 * through commits that the storage back end has accepted first. Commit checks a change set against
 * the current state, lets the back end write it, then ApplyStored brings memory into line and
 * hands the notifications over for delivery. Two locks order the work: m_CommitMutex admits one
 * commit at a time and is taken before m_StateMutex, which guards the indexes and the objects'
 * states. Lookups by global id normally bypass the state lock through CIndexGate, which a writer
 * closes while it changes the indexes. CStoreRegistry opens a store once per instance name and
 * shares it, and Clear empties and closes it.
 */
#include "ofstore.h"

#include "ofcontrol.h"
#include "ofobjects.h"
#include "ofsqlite.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace HostRuntime::ObjectFramework
{
namespace
{
// The clock is shared by the stores of the whole process, not kept per store.
std::mutex g_ClockMutex;
std::function<int64_t()> g_Clock;
// Guards the two std::function hooks below. The lookup hook is a plain atomic pointer instead, so
// that the lock-free path of FindByUuid takes no mutex for it.
std::mutex g_HookMutex;
std::function<void()> g_UnsubscribeWaitHook;
std::function<void()> g_ApplyHook;
std::atomic<void (*)()> g_LookupHook{nullptr};

// A copy of the hook, taken under its mutex, so it runs without it.
std::function<void()> Hook(const std::function<void()>& slot)
{
    // The returned copy is made before the lock is released, so a concurrent setter cannot replace
    // the function halfway through the copy.
    std::lock_guard hookLock(g_HookMutex);
    return slot;
}

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t UnixEpochTicks = 116444736000000000LL;

// Counts 100-ns ticks since 1601. One second after the start of 1970 is 1000000000 ns, so 10000000
// ticks, which gives 116444736010000000.
int64_t SystemTicks()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + UnixEpochTicks;
}

// ---- The index gate's records ------------------------------------------------

// One thread's mark of being inside a reader's section of some index gate.
// Records form a list that only grows; a record whose thread has ended is
// taken over by the next new thread.
struct alignas(64) CReaderRecord
{
    // A flag, not a count: sections must not nest on one thread, because the inner Leave would set
    // it to 0 while the outer section still reads. It does not say which gate was entered, so a
    // writer closing one store's gate also waits for readers of other stores. The 64-byte
    // alignment keeps two threads' flags apart in memory.
    std::atomic<uint32_t> Inside{0};
    // Starts true because a new record belongs to the thread that makes it, before other threads
    // can see it in the list.
    std::atomic<bool> Taken{true};
    // Set before the record is published and not changed afterwards, so walkers of the list read
    // it without an atomic.
    CReaderRecord* Next = nullptr;
};

// Head of the record list, shared by the index gates of the process. New records are pushed at the
// front.
std::atomic<CReaderRecord*> g_ReaderRecords{nullptr};

// Out of line: it runs once per thread, and the reader's section stays small.
[[gnu::noinline]] CReaderRecord* TakeReaderRecord()
{
    // Tries to take over a record that an ended thread gave back before making a new one, so the
    // list grows with the number of threads alive at once and not with the number ever started.
    for (CReaderRecord* record = g_ReaderRecords.load(std::memory_order_acquire); record != nullptr;
         record = record->Next)
    {
        // Declared inside the loop because a failed exchange overwrites it with true, and the next
        // record must again be compared with false.
        bool taken = false;
        // The relaxed load passes over records in use without writing to their cache line. The
        // exchange then decides between two threads that both saw the record free, and its acquire
        // pairs with the release of the thread that gave it back.
        if (!record->Taken.load(std::memory_order_relaxed) &&
            record->Taken.compare_exchange_strong(taken, true, std::memory_order_acquire))
            return record;
    }
    // Never freed: a closing writer may read it at any time.
    auto* record = new CReaderRecord();
    record->Next = g_ReaderRecords.load(std::memory_order_relaxed);
    // A failed exchange loads the current head into record->Next, so the empty loop body is
    // enough: the next try already links to the right successor. The sequentially consistent
    // success places the push in one order with the head load in CIndexGate::Close.
    while (!g_ReaderRecords.compare_exchange_weak(record->Next, record, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed))
    {
    }
    return record;
}

// The record of this thread, taken at its first read and handed back when the
// thread ends. A read after that (a destructor that runs later at the
// thread's end) takes a record again and keeps it: a record is never shared.
// Initial-exec: the library is loaded with the program, so the record is one
// load away from the thread pointer instead of behind a lookup call.
__attribute__((tls_model("initial-exec"))) thread_local CReaderRecord* t_ReaderRecord = nullptr;

// Its destructor is the thread-end hook that gives the record back.
struct CReaderRecordReturn
{
    ~CReaderRecordReturn()
    {
        // The pointer is cleared before Taken becomes false. In the other order a new thread could
        // own the record while this one still pointed to it, and both would write the same Inside
        // flag.
        std::exchange(t_ReaderRecord, nullptr)->Taken.store(false, std::memory_order_release);
    }
};

// Callers are on the read path, so the usual cost is one thread-local load and a test. The slow
// branch runs when the thread has no record.
CReaderRecord& ThisThreadsRecord()
{
    if (t_ReaderRecord == nullptr) [[unlikely]]
    {
        t_ReaderRecord = TakeReaderRecord();
        // Control passing here for the first time constructs the object, which registers its
        // destructor for the end of the thread.
        thread_local CReaderRecordReturn t_Return;
        static_cast<void>(t_Return);
    }
    return *t_ReaderRecord;
}

// A linear search, meant for short lists. SetLinksLocked changes to hash sets when its lists grow
// long.
template <class Container> bool Contains(const Container& items, ObjectSerial serial)
{
    return std::find(items.begin(), items.end(), serial) != items.end();
}
} // namespace

// A listed type also covers the types derived from it. With AllTypes false and an empty Filter
// nothing matches.
bool CSubscription::Matches(const CTypeDef* type) const noexcept
{
    if (AllTypes)
        return true;
    for (const CTypeDef* listed : Filter)
        if (type->IsKindOf(listed))
            return true;
    return false;
}

// Claims the subscription for a call of its sink. False means the subscription has ended and the
// sink must not be called. After true, EndCall must follow on every path, or End on another thread
// waits forever. There is room for one caller, so two calls of the same subscription must not
// overlap.
bool CSubscription::BeginCall()
{
    std::lock_guard lock(m_CallMutex);
    if (!m_Active)
        return false;
    m_Caller = std::this_thread::get_id();
    return true;
}

// The default thread id stands for "no call in progress", which is the condition End waits for.
void CSubscription::EndCall()
{
    std::lock_guard lock(m_CallMutex);
    m_Caller = std::thread::id();
    m_CallEnded.notify_all();
}

// Unlike End this does not wait for a call in progress. Clear uses it while it holds both store
// locks, where waiting for a sink that needs one of them would be a deadlock.
void CSubscription::Deactivate()
{
    std::lock_guard lock(m_CallMutex);
    m_Active = false;
}

// On return no other thread is inside the sink through this subscription, and no later call
// begins. The caller may then let go of what the sink uses.
void CSubscription::End()
{
    std::unique_lock lock(m_CallMutex);
    m_Active = false;
    // The second test is for a sink that unsubscribes from within its own callback: waiting would
    // be waiting for itself. In that case the callback is still running when End returns.
    if (m_Caller == std::thread::id() || m_Caller == std::this_thread::get_id())
        return;
    std::function<void()> hook;
    {
        std::lock_guard hookLock(g_HookMutex);
        hook = g_UnsubscribeWaitHook;
    }
    if (hook)
    {
        // The hook runs without m_CallMutex so that the call in progress can reach EndCall
        // meanwhile. The wait below tests its condition first, so a call that ended during the
        // hook is not missed.
        lock.unlock();
        hook();
        lock.lock();
    }
    m_CallEnded.wait(lock, [&] { return m_Caller == std::thread::id(); });
}

// One event of a commit together with the subscriptions that were found for it while the state
// lock was held. It owns references to the objects and subscriptions, so a deleted object can
// still be passed to its sinks after the store has dropped it.
struct CObjectStore::CNotification
{
    enum class EKind
    {
        Create,
        AttributeChanged,
        Delete
    };
    EKind Kind = EKind::Create;
    CKyCompPtr<CStoreObject> Object;
    // Set for creations only, and null when the new object has no parent.
    CKyCompPtr<CStoreObject> Parent;
    uint32_t AttributeId = 0;
    // Stays an empty variant when the attribute had no stored value before the change.
    CKyVariant OldValue;
    CKyVariant NewValue;
    std::vector<std::shared_ptr<CSubscription>> Subscribers;
    // Runs parallel to Subscribers, one flag for each, and is filled for creations only.
    std::vector<bool> MoreToCome;
};

CObjectStore::CObjectStore(std::wstring instanceName, std::unique_ptr<CTypeCatalog> catalog,
                           std::unique_ptr<IStorageBackend> backend, uint32_t number)
    : m_InstanceName(std::move(instanceName)), m_Catalog(std::move(catalog)), m_Backend(std::move(backend)),
      m_Number(number)
{
    // ApplyStored hands notifications over while the commit lock is still held. A sink that ran on
    // the spot and committed something itself would block on that lock.
    m_Notifications.SetMode(HostSupport::EReplyMode::Later);
}

CObjectStore::~CObjectStore() = default;

// An empty function brings the system clock back.
void CObjectStore::SetClock(std::function<int64_t()> clock)
{
    std::lock_guard lock(g_ClockMutex);
    g_Clock = std::move(clock);
}

void CObjectStore::SetUnsubscribeWaitHook(std::function<void()> hook)
{
    std::lock_guard lock(g_HookMutex);
    g_UnsubscribeWaitHook = std::move(hook);
}

// Relaxed order is enough because the pointer is the whole message: no other data is published
// with it.
void CObjectStore::SetLookupHook(void (*hook)()) noexcept
{
    g_LookupHook.store(hook, std::memory_order_relaxed);
}

void CObjectStore::SetApplyHook(std::function<void()> hook)
{
    std::lock_guard lock(g_HookMutex);
    g_ApplyHook = std::move(hook);
}

// The clock function runs with g_ClockMutex held. It must therefore not call Now or SetClock
// itself, since the mutex is not recursive.
int64_t CObjectStore::Now() const
{
    std::lock_guard lock(g_ClockMutex);
    return g_Clock ? g_Clock() : SystemTicks();
}

// Packs the store's number and the two halves of the serial into a REF; the other parts stay as
// CRefKey initialises them. Serial 4294967301 (2^32 + 5) gives Parts[4] = 1 and Parts[5] = 5.
// FindByRef undoes exactly this layout, so the two must change together.
CRefKey CObjectStore::RefFor(ObjectSerial serial) const noexcept
{
    CRefKey ref;
    ref.Parts[0] = m_Number;
    ref.Parts[4] = static_cast<uint32_t>(serial >> 32);
    ref.Parts[5] = static_cast<uint32_t>(serial);
    return ref;
}

// Fills an empty store from its back end. The store must already be owned by a shared_ptr, because
// the objects are built with shared_from_this, so this cannot move into the constructor. On
// failure the caller has to Clear the store, as CStoreRegistry::Open does.
KYRESULT CObjectStore::Open()
{
    CStorageContents contents;
    // The number given by the registry is a proposal; the back end may answer with the one its
    // REFs already carry.
    contents.RefNumber = m_Number;
    const KYRESULT rc = m_Backend->Load(contents);
    if (rc < 0)
        return rc;
    // Has to happen before the objects are built below, since RefFor puts m_Number into their
    // REFs.
    if (contents.RefNumber != 0)
        m_Number = contents.RefNumber;

    // Resolve every type before taking the lock: the catalog may ask the
    // factory.
    std::vector<const CTypeDef*> types;
    // types and relations run parallel to contents.Objects and contents.Links, so the later loops
    // pick them by the same index. A single unknown type or relation refuses the opening before
    // any object is inserted.
    types.reserve(contents.Objects.size());
    for (const CStoredObject& stored : contents.Objects)
    {
        const CTypeDef* type = m_Catalog->FindByName(stored.TypeName);
        if (type == nullptr)
            return KY_R_INCONSISTENT_CONFIGURATION;
        types.push_back(type);
    }
    std::vector<const CRelationDef*> relations;
    for (const CStoredLinks& links : contents.Links)
    {
        const CTypeDef* owner = m_Catalog->FindByName(links.OwnerTypeName);
        const CRelationDef* relation = m_Catalog->FindRelation(owner, links.RelationId);
        if (relation == nullptr)
            return KY_R_INCONSISTENT_CONFIGURATION;
        relations.push_back(relation);
    }

    std::unique_lock lock(m_StateMutex);
    // The gate needs closing only when something will be inserted.
    CIndexWrite indexWrite(m_IndexGate, !contents.Objects.empty());
    ObjectSerial highest = 0;
    for (size_t index = 0; index < contents.Objects.size(); ++index)
    {
        CStoredObject& stored = contents.Objects[index];
        CKyCompPtr<CStoreObject> object(new CStoreObject(shared_from_this(), stored.Serial, stored.GlobalId,
                                                         RefFor(stored.Serial), types[index]));
        object->m_State.Attributes = std::move(stored.Attributes);
        object->m_State.Version = stored.Version;
        object->m_State.CreationTime = stored.CreationTime;
        object->m_State.ModificationTime = stored.ModificationTime;
        highest = std::max(highest, stored.Serial);
        InsertObjectLocked(std::move(object));
    }
    // Links wait until the objects are all present, because AddInverseLocked silently passes over
    // a target it cannot find. With the objects in place, a link to a higher serial also gets its
    // inverse entry. Links whose source does not exist are dropped.
    for (size_t index = 0; index < contents.Links.size(); ++index)
        if (CStoreObject* source = LiveLocked(contents.Links[index].Serial))
            SetLinksLocked(*source, relations[index], std::move(contents.Links[index].Targets));
    // Takes the largest of three lower bounds. With stored objects up to serial 41 and a kept next
    // serial of 50, the next one is 50: serials 42 to 49 were given out before and are not reused.
    const ObjectSerial next = std::max({m_NextSerial.load(), highest + 1, contents.NextSerial});
    m_NextSerial.store(next);
    return KY_R_OK;
}

// Closes the store for good and may be called again: a repeated call finds m_Closed set and leaves
// the back end alone.
void CObjectStore::Clear()
{
    // These three outlive the inner block, so what they hold is destroyed after both locks are
    // released. Destroying objects, values and sinks can run code that calls back into the store.
    std::unordered_map<ObjectSerial, CKyCompPtr<CStoreObject>> objects;
    std::unordered_map<ObjectSerial, std::vector<std::shared_ptr<CSubscription>>> subscriptions;
    std::vector<CCommittedState> states;
    {
        // Waits for a running commit to finish, so the back end is not closed between its write
        // and the matching change in memory.
        std::lock_guard commit(m_CommitMutex);
        if (!m_Closed)
            m_Backend->Close();
        std::unique_lock lock(m_StateMutex);
        CIndexWrite indexWrite(m_IndexGate, true);
        // Written under both locks wherever it is set, so holding either one is enough to read it:
        // Commit reads it under the commit lock, Subscribe under the state lock.
        m_Closed = true;
        objects.swap(m_BySerial);
        subscriptions.swap(m_Subscriptions);
        m_ByUuid.clear();
        m_ByType.clear();
        for (auto& [serial, list] : subscriptions)
            for (auto& subscription : list)
                subscription->Deactivate();
        // Objects still held elsewhere keep their type and id; their values go
        // now, outside the lock.
        states.reserve(objects.size());
        for (auto& [serial, object] : objects)
        {
            states.push_back(std::move(object->m_State));
            // A moved-from state has no defined contents, so it is replaced by a fresh one.
            // Marking it deleted makes ReadVersion and Subscribe treat an object that somebody
            // still holds as gone.
            object->m_State = CCommittedState();
            object->m_State.Deleted = true;
        }
    }
    // Comes after both locks are released, so a sink that is just then calling the store is not
    // held up by this thread.
    m_Notifications.Reset();
}

// The caller holds m_StateMutex, shared or exclusive. The pointer is borrowed and stays good only
// while that lock is held, unless a reference is taken before it is released. Null means unknown
// or deleted.
CStoreObject* CObjectStore::LiveLocked(ObjectSerial serial) const
{
    auto found = m_BySerial.find(serial);
    return found != m_BySerial.end() ? found->second.Get() : nullptr;
}

// Reader: Inside = 1, then read Closed. Writer: Closed = true, then read
// every Inside. Each side's store must be seen by the other side's load (a
// store-load order), else a reader could read the index while the writer
// changes it: both sides' operations are sequentially consistent. The
// reader's exchange is on a line of its own thread's record, so readers do
// not contend. (A barrier that the writer forces on every thread instead
// would spare the reader its fence, but a process that refuses that call
// after start-up would leave the writer no sound way on.)
bool CIndexGate::Enter() const noexcept
{
    CReaderRecord& record = ThisThreadsRecord();
    record.Inside.exchange(1, std::memory_order_seq_cst);
    if (!m_Closed.load(std::memory_order_seq_cst))
        return true;
    // Withdraws the mark, because a writer may already be waiting for it to become 0. After false
    // the caller must not call Leave; it takes the state lock instead.
    record.Inside.store(0, std::memory_order_release);
    return false;
}

// Must run on the thread whose Enter returned true, since it clears that thread's own record.
void CIndexGate::Leave() const noexcept
{
    // release: what the reader read comes before what the next closing
    // writer changes (its acquire below).
    t_ReaderRecord->Inside.store(0, std::memory_order_release);
}

// In this code the gate is closed with m_StateMutex held exclusively. That admits one closing
// writer at a time per store, and readers turned away by Enter wait on the mutex. A thread inside
// a reader's section must not get here, for it would spin on its own flag.
void CIndexGate::Close() noexcept
{
    m_Closed.store(true, std::memory_order_seq_cst);
    // A record added after this load belongs to a reader that reads Closed
    // after adding it, and so finds the gate closed.
    for (CReaderRecord* record = g_ReaderRecords.load(std::memory_order_seq_cst); record != nullptr;
         record = record->Next)
        while (record->Inside.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
}

// The release makes the finished index changes visible to a reader that then finds the gate open.
void CIndexGate::Open() noexcept
{
    m_Closed.store(false, std::memory_order_release);
}

// Two ways to the same answer: without a lock while the gate is open, else under the shared state
// lock, which waits for the writer to finish. Returns null when no object has the id.
CKyCompPtr<CStoreObject> CObjectStore::FindByUuid(const KYUUID& id) const
{
    if (m_IndexGate.Enter())
    {
        // The reference is taken inside the section: once the reader has
        // left, the writer may drop the object from the index and release it.
        CStoreObject* found = m_ByUuid.Find(CKyUUID(id));
        // Called while the reader is still inside, between finding the object and taking the
        // reference, which is the moment a closing writer has to wait for.
        if (void (*hook)() = g_LookupHook.load(std::memory_order_relaxed)) [[unlikely]]
            hook();
        CKyCompPtr<CStoreObject> object(found);
        m_IndexGate.Leave();
        return object;
    }
    std::shared_lock lock(m_StateMutex);
    return CKyCompPtr<CStoreObject>(m_ByUuid.Find(CKyUUID(id)));
}

CKyCompPtr<CStoreObject> CObjectStore::FindByRef(const CRefKey& ref) const
{
    // A REF of this store names the object's serial (RefFor).
    const ObjectSerial serial = (static_cast<ObjectSerial>(ref.Parts[4]) << 32) | ref.Parts[5];
    // Rebuilding the REF and comparing it whole also checks the parts that hold no serial. A REF
    // with another store's number, or with other contents in the unused parts, is turned away here
    // and not read as a local serial.
    if (!(RefFor(serial) == ref))
        return nullptr;
    std::shared_lock lock(m_StateMutex);
    return CKyCompPtr<CStoreObject>(LiveLocked(serial));
}

CKyCompPtr<CStoreObject> CObjectStore::FindBySerial(ObjectSerial serial) const
{
    std::shared_lock lock(m_StateMutex);
    return CKyCompPtr<CStoreObject>(LiveLocked(serial));
}

// The answer can be outdated once the lock is released. ValidateLocked tests the ids of new
// objects again when they are committed.
bool CObjectStore::IsUuidTaken(const KYUUID& id) const
{
    std::shared_lock lock(m_StateMutex);
    return m_ByUuid.count(CKyUUID(id)) != 0;
}

size_t CObjectStore::ObjectCount() const
{
    std::shared_lock lock(m_StateMutex);
    return m_BySerial.size();
}

namespace
{
void AppendUtf8(std::string& out, const KYCHAR* text)
{
    for (const KYCHAR* c = text; c != nullptr && *c != 0; ++c)
    {
        const auto code = static_cast<uint32_t>(*c);
        if (code >= 0x20 && code < 0x7F && code != '\\' && code != '"')
            out.push_back(static_cast<char>(code));
        else
        {
            // The longest escape has eight hex digits, which makes 12 characters and the
            // terminator, so 16 bytes hold it.
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(code));
            out.append(escaped);
        }
    }
}

// Writes the decimal type code and a colon, then the value in a form that depends on the type.
// Branches that leave their text in number end with break and reach the append at the end; the
// others append for themselves and return.
void AppendValue(std::string& out, const KYVARIANT& value, int depth)
{
    char number[64];
    // Strips the flag bits, so a by-reference value is shown with its base type and an ampersand.
    const uint16_t code = value.vt & KY_VT_TYPEMASK;
    std::snprintf(number, sizeof number, "%u%s:", static_cast<unsigned>(code),
                  (value.vt & KY_VT_BYREF) ? "&" : "");
    out.append(number);
    if (value.vt & KY_VT_BYREF)
        return; // a stored value never refers to its writer's memory
    switch (code)
    {
    case KY_VT_EMPTY:
        return;
    case KY_VT_BOOL:
    case KY_VT_UINT8:
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(value.bVal));
        break;
    case KY_VT_INT32:
        std::snprintf(number, sizeof number, "%d", static_cast<int>(value.lVal));
        break;
    case KY_VT_UINT32:
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(value.ulVal));
        break;
    case KY_VT_UINT16:
    case KY_VT_TIMESPAN64:
    case KY_VT_DATETIME64:
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value.llVal));
        break;
    case KY_VT_STR:
        out.push_back('"');
        AppendUtf8(out, value.strVal);
        out.push_back('"');
        return;
    case KY_VT_UUID:
        if (value.uuidVal != nullptr)
            AppendUtf8(out, CKyUUID(*value.uuidVal).ToString().c_str());
        return;
    case KY_VT_REF:
        if (value.refVal != nullptr)
            std::snprintf(number, sizeof number, "%u.%u.%u.%u.%u.%u", value.refVal->Parts[0],
                          value.refVal->Parts[1], value.refVal->Parts[2], value.refVal->Parts[3],
                          value.refVal->Parts[4], value.refVal->Parts[5]);
        else
            number[0] = 0;
        // For a null REF the buffer was emptied above, because it still held the type prefix,
        // which the final append would have written a second time.
        break;
    case KY_VT_BLOB:
        if (value.blobVal != nullptr)
            for (uint64_t i = 0; i < value.blobVal->Size; ++i)
            {
                char byte[4];
                std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(value.blobVal->Bytes[i]));
                out.append(byte);
            }
        return;
    case KY_VT_VARIANT:
        // The depth limit ends a chain of variants that is very long or leads back into itself.
        // The outermost value has depth 0; a variant at depth 32 is written as its type prefix
        // alone.
        if (value.pvarVal != nullptr && depth < 32)
        {
            out.push_back('(');
            AppendValue(out, *value.pvarVal, depth + 1);
            out.push_back(')');
        }
        return;
    default:
        return; // interfaces and unknown codes: the type code says enough
    }
    out.append(number);
}
} // namespace

std::string CObjectStore::DumpValue(const KYVARIANT& value)
{
    std::string text;
    AppendValue(text, value, 0);
    return text;
}

// Gives the same text for the same contents, whatever order the hash maps and attribute lists
// happen to have: attributes are sorted by id, relations by their text and objects by their line.
// Objects appear under their global id, and versions and times are left out, so two stores filled
// at different times can be compared.
std::string CObjectStore::Dump() const
{
    std::shared_lock lock(m_StateMutex);
    auto idOf = [&](ObjectSerial serial) -> std::string
    {
        std::string text;
        auto it = m_BySerial.find(serial);
        // A serial without an object in the index is written as a number, such as #17, so a link
        // that leads nowhere shows up in the dump.
        if (it == m_BySerial.end())
            text = "#" + std::to_string(serial);
        else
            AppendUtf8(text, it->second->GlobalId().ToString().c_str());
        return text;
    };
    std::vector<std::string> lines;
    lines.reserve(m_BySerial.size());
    for (const auto& [serial, object] : m_BySerial)
    {
        const CCommittedState& state = object->m_State;
        if (state.Deleted)
            continue;
        std::string line = idOf(serial);
        line.append(" ");
        AppendUtf8(line, object->Type()->Name.c_str());
        if (state.Parent != 0)
            line.append(" parent ").append(idOf(state.Parent));
        std::vector<const CAttributeValue*> attributes;
        for (const CAttributeValue& attribute : state.Attributes)
            attributes.push_back(&attribute);
        std::sort(attributes.begin(), attributes.end(),
                  [](const CAttributeValue* a, const CAttributeValue* b) { return a->Id < b->Id; });
        for (const CAttributeValue* attribute : attributes)
        {
            line.append(" @").append(std::to_string(attribute->Id)).append("=");
            AppendValue(line, attribute->Value.Get(), 0);
        }
        std::vector<std::string> links;
        for (const CLinkList& list : state.Links)
        {
            // Tree relations are skipped because the parent was already written above. The targets
            // of the others keep their link order, which is part of the contents.
            if (list.Targets.empty() || IsTree(list.Relation))
                continue;
            std::string text = " ->";
            AppendUtf8(text, list.Relation ? list.Relation->Name.c_str() : L"?");
            text.append("[");
            for (size_t i = 0; i < list.Targets.size(); ++i)
                text.append(i ? "," : "").append(idOf(list.Targets[i]));
            text.append("]");
            links.push_back(std::move(text));
        }
        std::sort(links.begin(), links.end());
        for (const std::string& text : links)
            line.append(text);
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string dump;
    for (const std::string& line : lines)
        dump.append(line).append("\n");
    return dump;
}

// Returns the objects of the type and its derived types in ascending serial. The result owns its
// references, so it stays usable after the lock is gone, but objects in it may be deleted
// meanwhile.
std::vector<CKyCompPtr<PI::IObject>> CObjectStore::ObjectsOfType(const CTypeDef* type) const
{
    const std::vector<const CTypeDef*> types = m_Catalog->SelfAndDerived(type);
    std::vector<std::pair<ObjectSerial, CStoreObject*>> found;
    std::vector<CKyCompPtr<PI::IObject>> result;
    std::shared_lock lock(m_StateMutex);
    // Each type's objects are one run in creation order; merging the runs
    // gives the creation order of all.
    std::vector<size_t> runs;
    // runs records where each type's block begins in found. With serials 1 and 4 of one type and 2
    // and 3 of another, found is 1 4 2 3 and runs is 0 2.
    for (const CTypeDef* each : types)
        if (auto perType = m_ByType.find(each); perType != m_ByType.end() && !perType->second.Empty())
        {
            runs.push_back(found.size());
            found.reserve(found.size() + perType->second.Size());
            perType->second.ForEach([&](ObjectSerial serial, CStoreObject* object)
                                    { found.emplace_back(serial, object); });
        }
    auto bySerial = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Before each round everything ahead of runs[run] is already sorted, and the merge adds the
    // next block to it. In the example one round turns 1 4 2 3 into 1 2 3 4.
    for (size_t run = 1; run < runs.size(); ++run)
        std::inplace_merge(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(runs[run]),
                           run + 1 < runs.size() ? found.begin() + static_cast<std::ptrdiff_t>(runs[run + 1])
                                                 : found.end(),
                           bySerial);
    result.reserve(found.size());
    for (const auto& [serial, object] : found)
        result.emplace_back(object->Face());
    return result;
}

// Copies the value out under the lock. When the attribute is not stored the answer is false and
// value keeps what the caller had in it.
bool CObjectStore::ReadStored(const CStoreObject& object, uint32_t id, CKyVariant& value) const
{
    std::shared_lock lock(m_StateMutex);
    for (const CAttributeValue& attribute : object.m_State.Attributes)
        if (attribute.Id == id)
        {
            value = attribute.Value;
            return true;
        }
    return false;
}

// Relations are compared by address, so the definition must come from this store's catalog. The
// copy can name objects that are deleted after the lock is released.
std::vector<ObjectSerial> CObjectStore::ReadLinks(const CStoreObject& object,
                                                  const CRelationDef* relation) const
{
    std::shared_lock lock(m_StateMutex);
    for (const CLinkList& list : object.m_State.Links)
        if (list.Relation == relation)
            return list.Targets;
    return {};
}

// Reads both answers under one lock, so the version and the deleted mark belong to the same
// moment. It also works for a deleted object, as the caller's reference keeps that alive.
uint64_t CObjectStore::ReadVersion(const CStoreObject& object, bool* deleted) const
{
    std::shared_lock lock(m_StateMutex);
    if (deleted != nullptr)
        *deleted = object.m_State.Deleted;
    return object.m_State.Version;
}

ObjectSerial CObjectStore::ReadParent(const CStoreObject& object) const
{
    std::shared_lock lock(m_StateMutex);
    return object.m_State.Parent;
}

int64_t CObjectStore::ReadTime(const CStoreObject& object, bool creation) const
{
    std::shared_lock lock(m_StateMutex);
    return creation ? object.m_State.CreationTime : object.m_State.ModificationTime;
}

// Lists who links to the object, grouped by relation. It reads the Inverse lists that
// SetLinksLocked maintains and so needs no search through the other objects.
std::vector<std::pair<ObjectSerial, const CRelationDef*>>
CObjectStore::ReadIncoming(const CStoreObject& object) const
{
    std::vector<std::pair<ObjectSerial, const CRelationDef*>> incoming;
    std::shared_lock lock(m_StateMutex);
    for (const auto& [relation, sources] : object.m_State.Inverse)
        sources.ForEach([&, relation = relation](ObjectSerial source, bool)
                        { incoming.emplace_back(source, relation); });
    return incoming;
}

// The name is tried first as a relation the object's type owns, then as the inverse name of
// relations pointing at it. Owned links come back in link order, incoming ones in ascending
// serial. A known relation without links answers KY_R_OK and an empty list; an unknown name
// answers KY_R_NOT_EXISTING.
KYRESULT CObjectStore::LinkedObjects(const CStoreObject& object, std::wstring_view relationName,
                                     std::vector<CKyCompPtr<CStoreObject>>& out)
{
    out.clear();
    if (const CRelationDef* owned = m_Catalog->FindOwnedRelation(object.Type(), relationName))
    {
        std::shared_lock lock(m_StateMutex);
        for (const CLinkList& list : object.m_State.Links)
            if (list.Relation == owned)
                for (ObjectSerial target : list.Targets)
                    if (CStoreObject* linked = LiveLocked(target))
                        out.emplace_back(linked);
        return KY_R_OK;
    }
    const std::vector<const CRelationDef*> inverse = m_Catalog->InverseRelations(object.Type(), relationName);
    if (inverse.empty())
        return KY_R_NOT_EXISTING;
    std::shared_lock lock(m_StateMutex);
    std::vector<ObjectSerial> sources;
    for (const auto& [relation, linking] : object.m_State.Inverse)
        if (std::find(inverse.begin(), inverse.end(), relation) != inverse.end())
            linking.ForEach([&](ObjectSerial source, bool) { sources.push_back(source); });
    // Several relations of the same inverse name: one list in creation order.
    std::sort(sources.begin(), sources.end());
    // An object that links here through two of the relations is listed once. Sources 7 and 3 from
    // one relation and 3 from another are sorted to 3 3 7 and become 3 7.
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    out.reserve(sources.size());
    for (ObjectSerial source : sources)
        if (CStoreObject* linked = LiveLocked(source))
            out.emplace_back(linked);
    return KY_R_OK;
}

// Appends the whole subtree in post-order. A child links to its parent, so the children are found
// in the parent's Inverse lists of tree relations. If 1 is the parent of 2 and 2 of 3, deleting 1
// yields 3, 2, 1. The recursion goes as deep as the tree.
void CObjectStore::CollectBelowLocked(ObjectSerial serial, std::vector<ObjectSerial>& out,
                                      std::unordered_set<ObjectSerial>& seen) const
{
    // Keeps an object from being listed twice when a deleted object lies below another deleted
    // one, and also ends the recursion on a ring.
    if (!seen.insert(serial).second)
        return;
    if (const CStoreObject* object = LiveLocked(serial))
        for (const auto& [relation, sources] : object->m_State.Inverse)
            if (IsTree(relation))
                sources.ForEach([&](ObjectSerial child, bool) { CollectBelowLocked(child, out, seen); });
    // Children before their parent.
    out.push_back(serial);
}

// Decides whether the change set still fits what other commits have left behind. The findings hold
// until the change is applied, although the shared lock is released in between, because object
// states change under the commit lock that Commit keeps. created must be sorted, since it is
// searched by bisection.
KYRESULT CObjectStore::ValidateLocked(CChangeSet& changes, const std::vector<ObjectSerial>& created) const
{
    for (const CCreatedObject& object : changes.Created)
        if (m_ByUuid.count(object.GlobalId) != 0)
            return KY_R_INVALID_ARGUMENTS; // the global id was taken by another commit
    // The transaction noted the version of what it read. A different version now means its
    // decisions rest on old data, so it is refused and nothing is overwritten.
    for (const auto& [serial, version] : changes.ReadVersions)
    {
        const CStoreObject* object = LiveLocked(serial);
        if (object == nullptr)
            return KY_R_NOT_EXISTING; // deleted by another commit
        if (object->m_State.Version != version)
            return KY_R_INVALID_OBJECT_STATE; // changed by another commit
    }

    std::vector<ObjectSerial> deleted;
    std::unordered_set<ObjectSerial> seen;
    for (ObjectSerial serial : changes.Deleted)
    {
        if (LiveLocked(serial) == nullptr)
            return KY_R_NOT_EXISTING;
        CollectBelowLocked(serial, deleted, seen);
    }
    // From here on the set lists the full subtrees, children first. The back end and ApplyStored
    // both work from this expanded list.
    changes.Deleted = std::move(deleted);

    // Tells whether an object will exist after this commit: it is live and not among those being
    // deleted, or it is created here. So a link to something this same commit deletes is refused
    // too.
    auto exists = [&](ObjectSerial serial)
    {
        return (LiveLocked(serial) != nullptr && seen.count(serial) == 0) ||
               std::binary_search(created.begin(), created.end(), serial);
    };
    for (const CLinkChange& change : changes.Links)
    {
        if (!std::binary_search(created.begin(), created.end(), change.Serial) && !exists(change.Serial))
            return KY_R_INVALID_OBJECT_STATE;
        for (ObjectSerial target : change.Targets)
            if (!exists(target))
                return KY_R_NOT_EXISTING; // a linked object went in the meantime
    }
    for (const CAttributeChange& change : changes.Changed)
        if (!exists(change.Serial))
            return KY_R_INVALID_OBJECT_STATE;
    return RingFreeLocked(changes, created);
}

KYRESULT CObjectStore::RingFreeLocked(const CChangeSet& changes,
                                      const std::vector<ObjectSerial>& created) const
{
    // The transaction checked each move against the tree as it read it; another
    // commit may have moved the new parent's ancestors since. So every move is
    // walked again over the tree as it would be after this commit. A ring can
    // only close through an existing object that this commit moves (nobody
    // else sees its new objects), so a commit that moves none walks nothing.
    std::vector<ObjectSerial> movers;
    for (const CLinkChange& change : changes.Links)
        if (IsTree(change.Relation) && !std::binary_search(created.begin(), created.end(), change.Serial))
            movers.push_back(change.Serial);
    if (movers.empty())
        return KY_R_OK;
    // The parents as this commit would set them, laid over the stored ones. The first target
    // counts as the parent, as in SetLinksLocked, and 0 means a root.
    std::unordered_map<ObjectSerial, ObjectSerial> parents;
    for (const CLinkChange& change : changes.Links)
        if (IsTree(change.Relation))
            parents[change.Serial] = change.Targets.empty() ? 0 : change.Targets.front();
    auto parentOf = [&](ObjectSerial serial) -> ObjectSerial
    {
        if (auto found = parents.find(serial); found != parents.end())
            return found->second;
        const CStoreObject* object = LiveLocked(serial);
        return object != nullptr ? object->m_State.Parent : 0;
    };
    // A walk longer than there are objects is going round a ring.
    const size_t limit = m_BySerial.size() + created.size();
    for (ObjectSerial mover : movers)
    {
        size_t steps = 0;
        // Suppose 5 lies below 3 and this commit moves 3 below 5. The walk from 3 goes to 5 by the
        // new link, then to 3 by the stored parent, which is the mover, so the commit is refused.
        // The step limit catches a ring further up that does not contain the mover.
        for (ObjectSerial above = parentOf(mover); above != 0; above = parentOf(above))
            if (above == mover || ++steps > limit)
                return KY_R_INVALID_OBJECT_STATE; // the tree above it was changed meanwhile
    }
    return KY_R_OK;
}

// Records on the target that source links to it. A target that is not in the index is passed over
// without an error, so callers must insert objects before their links.
void CObjectStore::AddInverseLocked(ObjectSerial target, const CRelationDef* relation, ObjectSerial source)
{
    CStoreObject* object = LiveLocked(target);
    if (object == nullptr)
        return;
    for (auto& [each, sources] : object->m_State.Inverse)
        if (each == relation)
        {
            sources.Insert(source, true);
            return;
        }
    object->m_State.Inverse.emplace_back(relation, CSerialIndex<bool>{});
    object->m_State.Inverse.back().second.Insert(source, true);
}

// The relation's entry stays even when its last source goes, ready for the next AddInverseLocked.
void CObjectStore::RemoveInverseLocked(ObjectSerial target, const CRelationDef* relation, ObjectSerial source)
{
    CStoreObject* object = LiveLocked(target);
    if (object == nullptr)
        return;
    for (auto& [each, sources] : object->m_State.Inverse)
        if (each == relation)
        {
            sources.Erase(source);
            return;
        }
}

// Replaces the targets of one relation and brings the targets' Inverse lists into step by touching
// only those that come or go. Deletion, incoming reads and subtree collection rely on the two
// sides agreeing, so link lists should not be changed around this method without doing the same.
void CObjectStore::SetLinksLocked(CStoreObject& object, const CRelationDef* relation,
                                  std::vector<ObjectSerial> targets)
{
    CLinkList* list = nullptr;
    for (CLinkList& each : object.m_State.Links)
        if (each.Relation == relation)
            list = &each;
    if (list == nullptr)
    {
        object.m_State.Links.push_back(CLinkList{relation, {}});
        // Taken after the push_back, which may move the list's elements in memory.
        list = &object.m_State.Links.back();
    }
    // A reference to the current targets, not a copy: the comparison has to be finished before
    // they are overwritten at the end.
    const std::vector<ObjectSerial>& old = list->Targets;
    // Small lists are compared directly, which avoids building two sets. With 10 old and 6 new
    // targets the sum is 16 and the direct way is used; one more and the sets take over. If one
    // side is empty there is nothing to compare, whatever the length of the other.
    if (old.empty() || targets.empty() || old.size() + targets.size() <= 16)
    {
        for (ObjectSerial target : old)
            if (!Contains(targets, target))
                RemoveInverseLocked(target, relation, object.Serial());
        for (ObjectSerial target : targets)
            if (!Contains(old, target))
                AddInverseLocked(target, relation, object.Serial());
    }
    else
    {
        const std::unordered_set<ObjectSerial> before(old.begin(), old.end());
        const std::unordered_set<ObjectSerial> after(targets.begin(), targets.end());
        for (ObjectSerial target : old)
            if (after.count(target) == 0)
                RemoveInverseLocked(target, relation, object.Serial());
        for (ObjectSerial target : targets)
            if (before.count(target) == 0)
                AddInverseLocked(target, relation, object.Serial());
    }
    list->Targets = std::move(targets);
    // Parent repeats the first target of the tree relation, so that ancestor walks need not search
    // the link lists. It has to be set together with them.
    if (IsTree(relation))
        object.m_State.Parent = list->Targets.empty() ? 0 : list->Targets.front();
}

// m_BySerial owns the reference; the other two indexes hold bare pointers that live as long as it
// does. The caller holds the state lock exclusively and has closed the gate, because readers may
// be using m_ByUuid without a lock.
void CObjectStore::InsertObjectLocked(CKyCompPtr<CStoreObject> object)
{
    CStoreObject* raw = object.Get();
    m_ByUuid.emplace(raw);
    m_ByType[raw->Type()].Insert(raw->Serial(), raw);
    m_BySerial.emplace(raw->Serial(), std::move(object));
}

// Detaches the object from both directions of its links before taking it out of the indexes, so no
// remaining object refers to it.
void CObjectStore::RemoveObjectLocked(CStoreObject& object, std::vector<CKyCompPtr<CStoreObject>>& released)
{
    const ObjectSerial serial = object.Serial();
    for (const CLinkList& list : object.m_State.Links)
        for (ObjectSerial target : list.Targets)
            RemoveInverseLocked(target, list.Relation, serial);
    object.m_State.Links.clear();
    // The linking objects' lists are edited directly: going through SetLinksLocked would erase
    // entries from the very Inverse list this loop is walking.
    for (const auto& [relation, sources] : object.m_State.Inverse)
        sources.ForEach(
            [&, relation = relation](ObjectSerial source, bool)
            {
                CStoreObject* linking = LiveLocked(source);
                if (linking == nullptr)
                    return;
                for (CLinkList& list : linking->m_State.Links)
                    if (list.Relation == relation)
                        std::erase(list.Targets, serial);
                if (IsTree(relation) && linking->m_State.Parent == serial)
                    linking->m_State.Parent = 0;
                // The linking object has lost a link, so a transaction that read it before must
                // fail the version check in ValidateLocked.
                ++linking->m_State.Version;
            });
    object.m_State.Inverse.clear();
    object.m_State.Parent = 0;
    // Somebody may still hold the object; the mark is how later reads through it learn that it is
    // gone.
    object.m_State.Deleted = true;
    ++object.m_State.Version;

    m_ByUuid.erase(object.GlobalId());
    if (auto perType = m_ByType.find(object.Type()); perType != m_ByType.end())
        perType->second.Erase(serial);
    if (auto found = m_BySerial.find(serial); found != m_BySerial.end())
    {
        // Passes the index's reference to the caller, which lets it go after the locks. Dropped
        // here, it could destroy the object in the middle of the removal.
        released.push_back(std::move(found->second));
        m_BySerial.erase(found);
    }
}

// Lists the parents from nearest to farthest, without the object itself. The first entry, if there
// is one, is the direct parent, which ApplyStored uses for creation events.
std::vector<ObjectSerial> CObjectStore::AncestorsLocked(const CStoreObject& object) const
{
    std::vector<ObjectSerial> ancestors;
    for (ObjectSerial parent = object.m_State.Parent; parent != 0;)
    {
        // A tree relinked into a ring must not hang the walk.
        if (ancestors.size() > m_BySerial.size() || Contains(ancestors, parent))
            break;
        ancestors.push_back(parent);
        const CStoreObject* next = LiveLocked(parent);
        parent = next != nullptr ? next->m_State.Parent : 0;
    }
    return ancestors;
}

// A subscription on an object hears of what happens below it, not of the object itself, because
// the ancestors do not include it.
void CObjectStore::MatchLocked(const CStoreObject& object, const std::vector<ObjectSerial>& ancestors,
                               std::vector<std::shared_ptr<CSubscription>>& out) const
{
    for (ObjectSerial ancestor : ancestors)
    {
        auto found = m_Subscriptions.find(ancestor);
        if (found == m_Subscriptions.end())
            continue;
        for (const auto& subscription : found->second)
        {
            if (!subscription->Matches(object.Type()))
                continue;
            // A sink that subscribed on several ancestors is called once per event, through the
            // nearest one whose filter matches. If the nearest does not match, one farther up
            // still can.
            const bool known =
                std::any_of(out.begin(), out.end(),
                            [&](const auto& each) { return each->Sink.Get() == subscription->Sink.Get(); });
            if (!known)
                out.push_back(subscription);
        }
    }
}

// The commit lock is kept from the check through the back end's write to the change in memory, so
// commits reach file and memory in the same order. A failure up to and including the write leaves
// the objects as they were.
KYRESULT CObjectStore::Commit(CChangeSet changes)
{
    std::vector<ObjectSerial> createdSerials;
    createdSerials.reserve(changes.Created.size());
    for (const CCreatedObject& object : changes.Created)
        createdSerials.push_back(object.Serial);
    // A transaction creates in ascending serials; sorting is a check then.
    if (!std::is_sorted(createdSerials.begin(), createdSerials.end()))
        std::sort(createdSerials.begin(), createdSerials.end());

    std::unique_lock commit(m_CommitMutex);
    if (m_Closed)
        return KY_R_INVALID_OBJECT_STATE;
    KYRESULT rc;
    {
        // Shared is enough for checking, and readers go on meanwhile.
        std::shared_lock lock(m_StateMutex);
        rc = ValidateLocked(changes, createdSerials);
    }
    if (rc < 0)
        return rc;
    // Tested after the validation, so even a transaction that changes nothing learns when
    // something it read has changed.
    if (changes.Empty())
        return KY_R_OK;
    if ((rc = EnterCall(HOST_CALL("StoreChanges"))) < 0)
        return rc;
    // One time for the whole commit, taken before the write so that the back end and memory get
    // the same value.
    changes.Time = Now();

    // What the apply needs is made before the back end writes the change: once
    // it is written, nothing may answer failure.
    std::vector<CKyCompPtr<CStoreObject>> created;
    created.reserve(changes.Created.size());
    for (const CCreatedObject& object : changes.Created)
        created.emplace_back(
            new CStoreObject(shared_from_this(), object.Serial, object.GlobalId, object.Ref, object.Type));
    {
        // Makes room in the hash indexes ahead of the write, since running out of memory can still
        // be answered as a failure here. Readers by global id are shut out only if m_ByUuid has to
        // grow.
        std::unique_lock lock(m_StateMutex);
        const size_t objects = m_ByUuid.size() + changes.Created.size();
        CIndexWrite indexWrite(m_IndexGate, m_ByUuid.Grows(objects));
        m_BySerial.reserve(m_BySerial.size() + changes.Created.size());
        m_ByUuid.reserve(objects);
    }

    // The point of no return: after success the change counts as committed, whatever happens in
    // memory.
    if ((rc = m_Backend->Store(changes)) < 0)
        return rc;
    try
    {
        ApplyStored(changes, createdSerials, created, commit);
    }
    catch (...)
    {
        // The back end holds the change and memory holds part of it: the
        // store closes itself rather than answer a failure the next start
        // would contradict, or go on from a state that no file holds.
        if (!commit.owns_lock())
            commit.lock();
        // Closed here and not left to Clear, which skips the back end once m_Closed is set.
        m_Backend->Close();
        {
            std::unique_lock lock(m_StateMutex);
            m_Closed = true;
        }
        // Clear below takes this mutex itself, and it is not recursive.
        commit.unlock();
        std::string instance;
        try
        {
            instance = HostSupport::ToUtf8(m_InstanceName.c_str());
        }
        catch (...)
        {
            // The line goes without the name.
        }
        TraceStoreError("Object store: the store %1 closed itself: a committed change could not be applied "
                        "in memory (a restart reads what was committed)",
                        {instance});
        try
        {
            Clear();
        }
        catch (...)
        {
            // Closed all the same: nothing commits or subscribes any more.
        }
    }
    // Success also after the store closed itself, because the back end did accept the change.
    return KY_R_OK;
}

// Brings memory to the state the back end has just written. The order matters: deletions, new
// objects with their links, other links, attributes, and then the matching of creations, which
// needs the finished tree. Called with the commit lock held, and releases it on normal return.
void CObjectStore::ApplyStored(CChangeSet& changes, const std::vector<ObjectSerial>& createdSerials,
                               std::vector<CKyCompPtr<CStoreObject>>& created,
                               std::unique_lock<std::mutex>& commit)
{
    // Declared before the locks so that what they hold goes after the locks
    // are released: releasing a sink calls out of the store.
    std::vector<CKyCompPtr<CStoreObject>> released;
    std::vector<CKyVariant> replaced;
    std::vector<std::shared_ptr<CSubscription>> ended;
    // Runs before the state lock is taken but under the commit lock, so a hook may read the store
    // but not commit to it.
    if (const std::function<void()> hook = Hook(g_ApplyHook))
        hook();
    auto notifications = std::make_shared<std::vector<CNotification>>();

    std::unique_lock lock(m_StateMutex);
    // Link and attribute changes leave the indexes alone, so such a commit does not disturb
    // lookups by global id.
    CIndexWrite indexWrite(m_IndexGate, !changes.Created.empty() || !changes.Deleted.empty());
    std::vector<CNotification> deletions;
    const bool anySubscription = !m_Subscriptions.empty();

    // Deletions first: the sinks hear of them as the tree was before.
    for (ObjectSerial serial : changes.Deleted)
    {
        CStoreObject* object = LiveLocked(serial);
        if (object == nullptr)
            continue;
        if (anySubscription)
        {
            CNotification event;
            event.Kind = CNotification::EKind::Delete;
            event.Object = object;
            MatchLocked(*object, AncestorsLocked(*object), event.Subscribers);
            if (!event.Subscribers.empty())
                deletions.push_back(std::move(event));
        }
    }
    // Subscriptions on deleted objects end here; what they heard of this
    // commit (the objects below) is still told.
    for (ObjectSerial serial : changes.Deleted)
        if (auto subscriptions = m_Subscriptions.find(serial); subscriptions != m_Subscriptions.end())
        {
            for (auto& subscription : subscriptions->second)
                ended.push_back(std::move(subscription));
            m_Subscriptions.erase(subscriptions);
        }
    for (ObjectSerial serial : changes.Deleted)
        if (CStoreObject* object = LiveLocked(serial))
            RemoveObjectLocked(*object, released);

    // A transaction lists the links of its new objects first, in creation
    // order: they are set while the new object is at hand, unless they name a
    // new object that is not in the indexes yet; the rest follow.
    auto namesLaterCreation = [&](const CLinkChange& change)
    {
        // AddInverseLocked would silently skip a target that is not inserted yet. If new object 10
        // links to new object 11, the link is put off; a link from 11 to 10 can be set at once.
        return std::any_of(change.Targets.begin(), change.Targets.end(),
                           [&](ObjectSerial target)
                           {
                               return target > change.Serial &&
                                      std::binary_search(createdSerials.begin(), createdSerials.end(),
                                                         target);
                           });
    };
    std::vector<size_t> deferredLinks;
    size_t nextLinks = 0;
    for (size_t index = 0; index < changes.Created.size(); ++index)
    {
        // created was built in the order of changes.Created, so one index serves both. The
        // attributes can be moved out because the back end is done with them.
        CKyCompPtr<CStoreObject>& object = created[index];
        object->m_State.Attributes = std::move(changes.Created[index].Attributes);
        object->m_State.CreationTime = changes.Time;
        object->m_State.ModificationTime = changes.Time;
        InsertObjectLocked(object);
        // nextLinks moves on through the list once, as long as the links at the front belong to
        // the object just inserted. Whatever it does not reach is handled by the later loop, which
        // starts from where it stopped.
        for (; nextLinks < changes.Links.size() && changes.Links[nextLinks].Serial == object->Serial();
             ++nextLinks)
        {
            CLinkChange& change = changes.Links[nextLinks];
            if (namesLaterCreation(change))
                deferredLinks.push_back(nextLinks);
            else
                SetLinksLocked(*object, change.Relation, std::move(change.Targets));
        }
    }
    for (size_t index : deferredLinks)
        if (CStoreObject* object = LiveLocked(changes.Links[index].Serial))
            SetLinksLocked(*object, changes.Links[index].Relation, std::move(changes.Links[index].Targets));

    // A set, so an object with two changed attributes and a changed link goes up by one version,
    // not three. New objects are left out: they keep their initial version and the times given
    // above.
    std::unordered_set<CStoreObject*> modified;
    auto markModified = [&](CStoreObject* object)
    {
        if (!std::binary_search(createdSerials.begin(), createdSerials.end(), object->Serial()))
            modified.insert(object);
    };

    for (size_t index = nextLinks; index < changes.Links.size(); ++index)
        if (CStoreObject* object = LiveLocked(changes.Links[index].Serial))
        {
            SetLinksLocked(*object, changes.Links[index].Relation, std::move(changes.Links[index].Targets));
            markModified(object);
        }

    std::vector<CNotification> attributeEvents;
    for (CAttributeChange& change : changes.Changed)
    {
        CStoreObject* object = LiveLocked(change.Serial);
        if (object == nullptr)
            continue;
        // The old value leaves with the event, or with replaced when nobody listens. In both cases
        // it is destroyed after the state lock is released.
        CKyVariant old;
        bool found = false;
        for (CAttributeValue& attribute : object->m_State.Attributes)
            if (attribute.Id == change.Id)
            {
                old = std::move(attribute.Value);
                // Copied, not moved, because the event below may still need change.Value as its
                // new value.
                attribute.Value = change.Value;
                found = true;
                break;
            }
        // First value for this attribute: old stays empty and is reported like that.
        if (!found)
            object->m_State.Attributes.push_back(CAttributeValue{change.Id, change.Value});
        markModified(object);
        if (anySubscription)
        {
            CNotification event;
            event.Kind = CNotification::EKind::AttributeChanged;
            event.Object = object;
            event.AttributeId = change.Id;
            MatchLocked(*object, AncestorsLocked(*object), event.Subscribers);
            if (!event.Subscribers.empty())
            {
                event.OldValue = std::move(old);
                event.NewValue = std::move(change.Value);
                attributeEvents.push_back(std::move(event));
                continue;
            }
        }
        replaced.push_back(std::move(old));
    }
    for (CStoreObject* object : modified)
    {
        ++object->m_State.Version;
        object->m_State.ModificationTime = changes.Time;
    }

    if (anySubscription)
    {
        // Runs after all links are set, so a new object below another new object finds its
        // complete line of ancestors, and sinks further up hear of it.
        for (CKyCompPtr<CStoreObject>& object : created)
        {
            CNotification event;
            event.Kind = CNotification::EKind::Create;
            const std::vector<ObjectSerial> ancestors = AncestorsLocked(*object);
            MatchLocked(*object, ancestors, event.Subscribers);
            if (event.Subscribers.empty())
                continue;
            event.Object = object;
            if (!ancestors.empty())
                event.Parent = LiveLocked(ancestors.front());
            notifications->push_back(std::move(event));
        }
        // More to come: true for all but a sink's last creation of the commit.
        std::vector<PI::IObjectNotification*> seen;
        // Walks backwards so that the first time a sink is met is its last creation. If one sink
        // hears of creations A and B, B gets false and A gets true. This must happen before the
        // other kinds of events are appended below.
        for (auto event = notifications->rbegin(); event != notifications->rend(); ++event)
        {
            event->MoreToCome.assign(event->Subscribers.size(), false);
            for (size_t index = 0; index < event->Subscribers.size(); ++index)
            {
                PI::IObjectNotification* sink = event->Subscribers[index]->Sink.Get();
                const bool later = std::find(seen.begin(), seen.end(), sink) != seen.end();
                event->MoreToCome[index] = later;
                if (!later)
                    seen.push_back(sink);
            }
        }
        for (CNotification& event : attributeEvents)
            notifications->push_back(std::move(event));
        for (CNotification& event : deletions)
            notifications->push_back(std::move(event));
    }
    indexWrite.Done();
    // Released before the notifications are handed over, so that sinks can read the store.
    lock.unlock();

    // Still under the commit lock, so the notifications of two commits are handed over in the
    // order of the commits. The function shares ownership of the events and does not depend on
    // this call's locals.
    if (!notifications->empty())
        m_Notifications.Deliver(
            [notifications]
            {
                for (const CNotification& event : *notifications)
                    for (size_t index = 0; index < event.Subscribers.size(); ++index)
                    {
                        CSubscription& subscription = *event.Subscribers[index];
                        // The subscription may have ended since the commit matched it. It is asked
                        // again for each event, so an unsubscription takes effect in the middle of
                        // a batch.
                        if (!subscription.BeginCall())
                            continue;
                        // Ends the call also when the sink throws.
                        const std::unique_ptr<CSubscription, void (*)(CSubscription*)> calling(
                            &subscription, [](CSubscription* ending) { ending->EndCall(); });
                        PI::IObjectNotification* sink = subscription.Sink.Get();
                        switch (event.Kind)
                        {
                        case CNotification::EKind::Create:
                            sink->OnCreate(event.Object->Face(), event.MoreToCome[index],
                                           event.Parent ? event.Parent->Face() : nullptr);
                            break;
                        case CNotification::EKind::AttributeChanged:
                            sink->OnAttributeChanged(event.Object->Face(), event.AttributeId, event.OldValue,
                                                     event.NewValue);
                            break;
                        case CNotification::EKind::Delete:
                            sink->OnDelete(event.Object->Face());
                            break;
                        }
                    }
            });
    // The vectors at the top are destroyed after this, with neither lock held.
    commit.unlock();
}

// One object holds at most one subscription per sink, told apart by the sink's address. Once
// unsubscribing has answered KY_R_OK, the sink is not called through it any more, apart from a
// callback that this very thread is still in.
KYRESULT CObjectStore::Subscribe(CStoreObject& object, bool subscribe, bool allTypes,
                                 std::vector<const CTypeDef*> filter, PI::IObjectNotification* sink)
{
    std::shared_ptr<CSubscription> added;
    if (subscribe)
    {
        added = std::make_shared<CSubscription>();
        added->Sink = sink;
        added->AllTypes = allTypes;
        added->Filter = std::move(filter);
    }
    // Declared before the lock, so a sink reference dropped with it is released after the lock.
    std::shared_ptr<CSubscription> ended;
    std::unique_lock lock(m_StateMutex);
    if (m_Closed)
        return KY_R_INVALID_OBJECT_STATE;
    if (object.m_State.Deleted)
        return KY_R_NOT_EXISTING;
    // Creates an empty list when there is none, which is why the branches for unsubscribing erase
    // it again. An entry left empty would make ApplyStored take the slower path for subscriptions.
    auto& list = m_Subscriptions[object.Serial()];
    auto existing =
        std::find_if(list.begin(), list.end(), [&](const auto& each) { return each->Sink.Get() == sink; });
    if (subscribe)
    {
        if (existing != list.end())
        {
            // The same sink again: the new filter replaces the old one.
            (*existing)->AllTypes = added->AllTypes;
            (*existing)->Filter = std::move(added->Filter);
            ended = std::move(added);
        }
        else
            list.push_back(std::move(added));
        return KY_R_OK;
    }
    if (existing == list.end())
    {
        if (list.empty())
            m_Subscriptions.erase(object.Serial());
        return KY_R_NOT_EXISTING;
    }
    ended = std::move(*existing);
    list.erase(existing);
    if (list.empty())
        m_Subscriptions.erase(object.Serial());
    // End may wait for a sink that is itself reading the store. With the state lock still held,
    // neither side could go on.
    lock.unlock();
    // No new notification finds it now; one already queued skips it, and one
    // in progress is waited for.
    ended->End();
    return KY_R_OK;
}

size_t CObjectStore::SubscriptionCount() const
{
    std::shared_lock lock(m_StateMutex);
    size_t count = 0;
    for (const auto& [serial, list] : m_Subscriptions)
        count += list.size();
    return count;
}

bool CObjectStore::WaitNotificationsDelivered(std::chrono::milliseconds timeout) const
{
    return m_Notifications.WaitIdle(timeout);
}

CStoreRegistry& CStoreRegistry::Instance()
{
    // Never destroyed: notifications and replies may still run while the
    // process exits.
    static CStoreRegistry* registry = new CStoreRegistry();
    return *registry;
}

// Returns the open store of that name or opens it. On failure store stays null and nothing is
// registered, so a later call tries again. m_OpenMutex is taken before m_Mutex.
KYRESULT CStoreRegistry::Open(const std::wstring& instanceName, bool persistent,
                              std::shared_ptr<CObjectStore>& store)
{
    // The usual case, answered without waiting for an opening that may be in progress for another
    // instance.
    if ((store = Find(instanceName)))
        return KY_R_OK;
    StorageBackendFactory backendFactory;
    uint32_t number = 0;
    std::lock_guard opening(m_OpenMutex);
    {
        std::lock_guard lock(m_Mutex);
        // Looked up again because another thread may have finished opening this instance while
        // this one waited for m_OpenMutex.
        if (auto found = m_Stores.find(instanceName); found != m_Stores.end())
        {
            store = found->second;
            return KY_R_OK;
        }
        if (persistent)
        {
            auto registered = m_Factories.find(instanceName);
            // A registered factory goes before the default. When persistent is false the factory
            // stays empty and the store gets the memory back end.
            backendFactory = registered != m_Factories.end() ? registered->second : DefaultStorageBackend;
        }
        // Used up even if the opening fails, so stores opened in this process start from different
        // numbers.
        number = m_NextNumber++;
    }

    // Opening asks the type factory and the back end: only the opening lock is
    // held meanwhile, lookups go on.
    KYRESULT rc;
    std::unique_ptr<IStorageBackend> backend;
    if (backendFactory)
        backend = backendFactory(instanceName);
    // Also reached when a factory answers null: the store then works in memory, and the caller is
    // not told.
    if (!backend)
        backend = std::make_unique<CMemoryStorageBackend>();
    auto opened = std::make_shared<CObjectStore>(
        instanceName, std::make_unique<CTypeCatalog>(TypeFactory::CTypeRegistry::Instance()),
        std::move(backend), number);
    if ((rc = opened->Open()) < 0)
    {
        // Closes the back end, which may have been opened before the failure came, for example
        // from a type that the catalog does not know.
        opened->Clear();
        return rc;
    }

    std::shared_ptr<CObjectStore> lost;
    {
        std::lock_guard lock(m_Mutex);
        auto [entry, inserted] = m_Stores.emplace(instanceName, opened);
        if (!inserted)
            lost = std::move(opened); // another opening came first: use its store
        store = entry->second;
    }
    if (lost)
        lost->Clear();
    return KY_R_OK;
}

std::shared_ptr<CObjectStore> CStoreRegistry::Find(const std::wstring& instanceName)
{
    std::lock_guard lock(m_Mutex);
    auto found = m_Stores.find(instanceName);
    return found != m_Stores.end() ? found->second : nullptr;
}

// The map is emptied under the lock but the stores are cleared outside it, since that waits for
// running commits and closes back ends. Holders of a store keep a closed one, and the next Open
// builds a new one.
void CStoreRegistry::Reset()
{
    std::map<std::wstring, std::shared_ptr<CObjectStore>> stores;
    {
        std::lock_guard lock(m_Mutex);
        stores.swap(m_Stores);
    }
    for (auto& [name, store] : stores)
        store->Clear();
}

// Takes effect at the next opening of the instance; a store already open keeps its back end. An
// empty factory removes the entry.
void CStoreRegistry::SetBackendFactory(const std::wstring& instanceName, StorageBackendFactory factory)
{
    std::lock_guard lock(m_Mutex);
    if (factory)
        m_Factories[instanceName] = std::move(factory);
    else
        m_Factories.erase(instanceName);
}

void CStoreRegistry::ClearBackendFactories()
{
    std::lock_guard lock(m_Mutex);
    m_Factories.clear();
}
} // namespace HostRuntime::ObjectFramework
