/*
 * Gives committed objects their memory and answers the calls that clients make on them. An object
 * takes its slot from the slabs, gets its identity and type at construction, and asks the shared
 * CObjectStore for whatever can change later: attributes, links, parent and times. Calls for data
 * go through EnterCall first, then check their arguments, then read the store. Interfaces leave
 * with a reference that the caller must release; linked objects leave as a fixed collection that
 * owns references of its own, and the last Release of an object brings its slot back to the slabs.
 */
#include "ofobjects.h"

#include "framework/kyarray.h"
#include "framework/kycomponent.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

namespace HostRuntime::ObjectFramework
{
using HostSupport::Guarded;

// ---- Slabs of store objects ----------------------------------------------------
//
// A lookup by global id touches the found object's first cache line. Made by
// the general allocator among everything else a commit allocates, the
// objects of a large store spread over so many pages that nearly every lookup
// walks the page tables. The objects come from slabs instead: 2 MiB blocks,
// aligned so that the system may back each with one huge page, cut into
// slots of the object's size and alignment. A freed slot goes to the next
// object made; the blocks are kept for the process (a store that once held
// many objects keeps their memory for its next ones).
//
// The address sanitizer build uses the general allocator, so it still sees
// every use of a freed object.
namespace
{
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro and Clang through __has_feature; a compiler
// that offers neither gets the slabs.
constexpr bool kSlabs = false;
#elif defined(__has_feature)
constexpr bool kSlabs = !__has_feature(address_sanitizer);
#else
constexpr bool kSlabs = true;
#endif

class CObjectSlabs
{
public:
    // An odd number of cache lines: the objects' first lines, which lookups
    // touch, then fall into every set of the caches, not a quarter of them.
    static constexpr size_t kLine = 64;
    // Division binds tighter than the bit-or, so an even number of lines grows by one and an odd
    // number stays. An object of 256 bytes is 4 lines, and 4 | 1 = 5 gives slots of 320 bytes; one
    // of 320 bytes keeps its 5 lines.
    static constexpr size_t kSlot = (sizeof(CStoreObject) / kLine | 1) * kLine;
    static constexpr size_t kBlock = size_t{2} << 20;
    // Slot n starts n * kSlot bytes into a block that is itself aligned to kBlock, so these two
    // divisibilities are enough to align every slot.
    static_assert(kSlot % alignof(CStoreObject) == 0 && kBlock % alignof(CStoreObject) == 0,
                  "every slot keeps the object's alignment");

    // Returns raw memory for one object: the slot freed last if there is one, otherwise the next
    // unused slot of the current block. The caller constructs the object in it.
    void* Take()
    {
        std::lock_guard lock(m_Mutex);
        // The link lies inside the slot, so it is read before the slot is handed out and
        // overwritten by the new object.
        if (m_Free != nullptr)
            return std::exchange(m_Free, m_Free->Next);
        // Both pointers start as null, so the first call also comes in here and allocates the
        // first block.
        if (m_Next == m_End)
        {
            // aligned_alloc expects a size that is a multiple of the alignment, which holds
            // because both are kBlock. On failure the members are still unchanged, so a later call
            // can try again.
            auto* block = static_cast<std::byte*>(std::aligned_alloc(kBlock, kBlock));
            if (block == nullptr)
                throw std::bad_alloc();
            // This is only advice, so the result is ignored: if the system declines, the block
            // works the same on ordinary pages.
            madvise(block, kBlock, MADV_HUGEPAGE);
            m_Next = block;
            // Rounds the end down to whole slots, so that m_Next meets m_End exactly. With slots
            // of 320 bytes a block of 2097152 bytes holds 6553 of them, and the last 192 bytes
            // stay unused.
            m_End = block + kBlock / kSlot * kSlot;
        }
        return std::exchange(m_Next, m_Next + kSlot);
    }
    // Puts a slot at the head of the free list. The object in it must already be destroyed, since
    // its first bytes are overwritten. The list needs no memory of its own, so this cannot fail
    // for lack of memory.
    void Give(void* slot) noexcept
    {
        std::lock_guard lock(m_Mutex);
        m_Free = new (slot) CFreeSlot{m_Free};
    }

private:
    // Lives in the memory of a freed slot, so the free list costs nothing beyond the slots
    // themselves.
    struct CFreeSlot
    {
        CFreeSlot* Next;
    };

    // Guards the free list and the unused rest of the block together; objects may be made and
    // released on different threads.
    std::mutex m_Mutex;
    CFreeSlot* m_Free = nullptr;
    // The range from m_Next to m_End is the part of the newest block that was never handed out.
    // Older blocks are used up by then, and their slots return only through the free list.
    std::byte* m_Next = nullptr;
    std::byte* m_End = nullptr;
};

// Never destroyed: objects may be released while the process ends.
CObjectSlabs& Slabs()
{
    // The language makes this initialization happen once, even when several threads arrive
    // together.
    static CObjectSlabs* slabs = new CObjectSlabs();
    return *slabs;
}
} // namespace

// The class is final: every object is one slot.
void* CStoreObject::operator new(size_t size)
{
    if (!kSlabs)
        return ::operator new (size, std::align_val_t{alignof(CStoreObject)});
    if (size > CObjectSlabs::kSlot)
        throw std::bad_alloc();
    return Slabs().Take();
}

// Runs after the destructor when the last Release deletes the object, and also if a constructor
// throws after operator new. The choice by kSlabs must match the one in operator new, or memory
// would go back to the wrong allocator.
void CStoreObject::operator delete(void* object) noexcept
{
    if (!kSlabs)
        ::operator delete (object, std::align_val_t{alignof(CStoreObject)});
    else if (object != nullptr)
        Slabs().Give(object);
}

// These members are const, so they can be read without the store's lock. The shared pointer keeps
// the store alive for as long as a client holds the object.
CStoreObject::CStoreObject(std::shared_ptr<CObjectStore> store, ObjectSerial serial, const CKyUUID& globalId,
                           const CRefKey& ref, const CTypeDef* type)
    : m_GlobalId(globalId), m_Store(std::move(store)), m_Serial(serial), m_Ref(ref), m_Type(type)
{
}

CStoreObject::~CStoreObject() = default;

// Each interface is a separate base with its own address, so the casts decide which pointer goes
// out. IKyUnknown is answered through PI::IObject, which gives one stable identity pointer.
// IID_CStoreObject must yield the class pointer itself, because ImplOf takes the result as exactly
// that.
KYRESULT CStoreObject::QueryInterface(const KYUUID& iid, void** ppv)
{
    if (ppv == nullptr)
        return KY_R_INVALID_POINTER;
    if (KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, PI::IID_IObject))
        *ppv = static_cast<PI::IObject*>(this);
    else if (KyIsEqualUUID(iid, PI::IID_IAttributeAccess))
        *ppv = static_cast<PI::IAttributeAccess*>(this);
    else if (KyIsEqualUUID(iid, PI::IID_ILinkAccess))
        *ppv = static_cast<PI::ILinkAccess*>(this);
    else if (KyIsEqualUUID(iid, IID_CStoreObject))
        *ppv = this;
    else
    {
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }
    AddRef();
    return KY_R_OK;
}

KYRESULT CStoreObject::GetAttributeAccess(PI::IAttributeAccess** ppAttributeAccess)
{
    // Entering the call before checking the arguments lets a refusal win over a null pointer, and
    // a refused call leaves the out pointer untouched. The other calls for data keep this order.
    const KYRESULT rc = EnterCall(HOST_CALL("IObject::GetAttributeAccess"));
    if (rc < 0)
        return rc;
    if (ppAttributeAccess == nullptr)
        return KY_R_INVALID_POINTER;
    // The object implements the interface itself, so the caller gets another reference to the same
    // object and must release it separately.
    AddRef();
    *ppAttributeAccess = this;
    return KY_R_OK;
}

KYRESULT CStoreObject::GetLinkAccess(PI::ILinkAccess** ppLinkAccess)
{
    const KYRESULT rc = EnterCall(HOST_CALL("IObject::GetLinkAccess"));
    if (rc < 0)
        return rc;
    if (ppLinkAccess == nullptr)
        return KY_R_INVALID_POINTER;
    AddRef();
    *ppLinkAccess = this;
    return KY_R_OK;
}

KYRESULT CStoreObject::GetObjectType(PI::IObjectType** ppObjectType)
{
    const KYRESULT rc = EnterCall(HOST_CALL("IObject::GetObjectType"));
    if (rc < 0)
        return rc;
    if (ppObjectType == nullptr)
        return KY_R_INVALID_POINTER;
    m_Type->Face.CopyTo(ppObjectType);
    return KY_R_OK;
}

KYRESULT CStoreObject::GetParent(PI::IObject** ppParent)
{
    const KYRESULT rc = EnterCall(HOST_CALL("IObject::GetParent"));
    if (rc < 0)
        return rc;
    if (ppParent == nullptr)
        return KY_R_INVALID_POINTER;
    *ppParent = nullptr;
    // Serial 0 stands for no parent. The lookup is a second call to the store, and if it finds
    // nothing the answer is the same KY_R_NOT_EXISTING.
    const ObjectSerial parent = m_Store->ReadParent(*this);
    CKyCompPtr<CStoreObject> object = parent != 0 ? m_Store->FindBySerial(parent) : nullptr;
    if (!object)
        return KY_R_NOT_EXISTING;
    *ppParent = object.Detach()->Face();
    return KY_R_OK;
}

KYRESULT CStoreObject::Subscribe(bool subscribe, PI::IObjectTypeArray* filter, PI::IObjectNotification* sink)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("IObject::Subscribe"));
            if (rc < 0)
                return rc;
            if (sink == nullptr)
                return KY_R_INVALID_POINTER;
            std::vector<const CTypeDef*> types;
            // The filter matters only when subscribing; when unsubscribing its elements are not
            // read.
            if (subscribe && filter != nullptr)
            {
                uint32_t count = 0;
                if (filter->Count(&count) < 0)
                    return KY_R_INVALID_ARGUMENTS;
                for (uint32_t index = 0; index < count; ++index)
                {
                    CKyCompPtr<PI::IObjectType> type;
                    if (filter->ElementAt(index, type.PutOut()) < 0 || !type)
                        return KY_R_INVALID_ARGUMENTS;
                    // The filter is translated completely before the store is called, so a single
                    // type that the catalog does not know refuses the whole call and subscribes
                    // nothing.
                    const CTypeDef* def = m_Store->Catalog().FindByFace(type);
                    if (def == nullptr)
                        return KY_R_INVALID_ARGUMENTS;
                    types.push_back(def);
                }
            }
            // A missing filter is passed on as a flag of its own, since an empty type list alone
            // could not tell "no filter" from "a filter with no types".
            return m_Store->Subscribe(*this, subscribe, filter == nullptr, std::move(types), sink);
        });
}

KYRESULT CStoreObject::GetUuid(KYUUID* pUuid)
{
    const KYRESULT rc = EnterCall(HOST_CALL("IObject::GetUuid"));
    if (rc < 0)
        return rc;
    if (pUuid == nullptr)
        return KY_R_INVALID_POINTER;
    *pUuid = m_GlobalId;
    return KY_R_OK;
}

KYRESULT CStoreObject::GetRef(KYREF* pRef)
{
    const KYRESULT rc = EnterCall(HOST_CALL("IObject::GetRef"));
    if (rc < 0)
        return rc;
    return MakeRefHandle(m_Ref.Parts, pRef);
}

KYRESULT CStoreObject::GetAttribute(uint32_t attributeId, KYVARIANT* pValue)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            KYRESULT rc = EnterCall(HOST_CALL("IAttributeAccess::GetAttribute"));
            if (rc < 0)
                return rc;
            if (pValue == nullptr)
                return KY_R_INVALID_POINTER;
            const CTypeCatalog& catalog = m_Store->Catalog();
            const CAttributeDef* attribute = catalog.FindAttribute(m_Type, attributeId);
            if (attribute == nullptr)
                return KY_R_NOT_EXISTING;
            // Collects the answer locally and moves it to the caller at the end, so the error
            // returns below leave *pValue untouched.
            CKyVariant value;
            switch (catalog.RoleOf(m_Type, *attribute))
            {
            case EAttributeRole::Stored:
                m_Store->ReadStored(*this, attributeId, value);
                break;
            case EAttributeRole::Relation:
            {
                // A to-one relation reads as the global id of the object it links.
                if (attribute->Relation == nullptr || !attribute->Relation->ToOne)
                    return KY_R_NOT_SUPPORTED;
                // An unset link, or a target that the store no longer finds, is no error: the call
                // succeeds with an empty value. A deleted object links nothing, so its to-one
                // relations read as empty too.
                const std::vector<ObjectSerial> targets = m_Store->ReadLinks(*this, attribute->Relation);
                if (!targets.empty())
                    if (CKyCompPtr<CStoreObject> target = m_Store->FindBySerial(targets.front()))
                        value = CKyVariant::FromUUID(target->GlobalId());
                break;
            }
            case EAttributeRole::Automatic:
                catalog.AutomaticValue(m_Type, *attribute, Facts(), value);
                break;
            case EAttributeRole::Provided:
                // Answered by a component of the host that this framework does
                // not run: it reads as empty.
                break;
            }
            *pValue = value.Detach();
            return KY_R_OK;
        });
}

CObjectFacts CStoreObject::Facts() const
{
    CObjectFacts facts;
    facts.GlobalId = m_GlobalId;
    std::copy(std::begin(m_Ref.Parts), std::end(m_Ref.Parts), facts.Ref.Parts);
    // The cast keeps the low 32 bits, so a serial of 4294967297 would give 1.
    facts.NumericId = static_cast<uint32_t>(m_Serial);
    // The flag selects the time: true reads the creation, false the last modification.
    facts.CreationTime = m_Store->ReadTime(*this, true);
    facts.ModificationTime = m_Store->ReadTime(*this, false);
    return facts;
}

KYRESULT CStoreObject::SetAttribute(uint32_t attributeId, const KYVARIANT& value)
{
    const KYRESULT rc = EnterCall(HOST_CALL("IAttributeAccess::SetAttribute"));
    if (rc < 0)
        return rc;
    // Committed objects change only through a transaction.
    return KY_R_ACCESS_DENIED;
}

KYRESULT CStoreObject::GetLinkedObjects(PI::IRelationInfo* relation, PI::ILinkCollection** ppLinks)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ILinkAccess::GetLinkedObjects"));
    if (rc < 0)
        return rc;
    if (ppLinks == nullptr)
        return KY_R_INVALID_POINTER;
    *ppLinks = nullptr;
    // An ILinkCollection can add and remove links, which a committed object does not offer; its
    // links are read through the overload that takes a relation name.
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CStoreObject::GetLinkedObjects(const KYCHAR* relationName, PI::ILinkedObjectCollection** ppLinks)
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
            if (relationName == nullptr)
                return KY_R_INVALID_ARGUMENTS;
            std::vector<CKyCompPtr<CStoreObject>> objects;
            if ((rc = m_Store->LinkedObjects(*this, relationName, objects)) < 0)
                return rc;
            // The collection takes over the references just gathered, so later commits do not
            // change what it lists.
            CKyCompPtr<CLinkedObjectCollection> collection(new CLinkedObjectCollection(std::move(objects)));
            *ppLinks = collection.Detach();
            return KY_R_OK;
        });
}

// The list is const from here on, so counting and reading elements need no lock, and its
// references keep the objects alive even if they are deleted from the store.
CLinkedObjectCollection::CLinkedObjectCollection(std::vector<CKyCompPtr<CStoreObject>> objects)
    : m_Objects(std::move(objects))
{
}

uint32_t CLinkedObjectCollection::AddRef()
{
    return m_RefCount.AddRef();
}

uint32_t CLinkedObjectCollection::Release()
{
    return m_RefCount.Release([this]() noexcept { delete this; });
}

KYRESULT CLinkedObjectCollection::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv,
                            {KyFace<PI::ILinkedObjectCollection>(PI::IID_ILinkedObjectCollection, this)});
}

KYRESULT CLinkedObjectCollection::Count(uint32_t* pCount)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ILinkedObjectCollection::Count"));
    if (rc < 0)
        return rc;
    if (pCount == nullptr)
        return KY_R_INVALID_POINTER;
    *pCount = static_cast<uint32_t>(m_Objects.size());
    return KY_R_OK;
}

KYRESULT CLinkedObjectCollection::ElementAt(uint32_t index, PI::IObject** ppObject)
{
    const KYRESULT rc = EnterCall(HOST_CALL("ILinkedObjectCollection::ElementAt"));
    if (rc < 0)
        return rc;
    if (ppObject == nullptr)
        return KY_R_INVALID_POINTER;
    // With three objects, indexes 0 to 2 are valid and 3 is refused; an empty collection refuses 0
    // as well.
    if (index >= m_Objects.size())
        return KY_R_INVALID_ARGUMENTS;
    // The caller's own reference lets the object outlive the collection.
    m_Objects[index]->AddRef();
    *ppObject = m_Objects[index]->Face();
    return KY_R_OK;
}

// Takes the vector by value and moves its references into the array. The out pointer must be
// valid, as it is not checked; it is written only once the array is complete.
KYRESULT MakeObjectArray(std::vector<CKyCompPtr<PI::IObject>> objects, PI::IObjectArray** out)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            using Array = KyInternal::CKyArrayInterfaceImpl<PI::IObjectArray>;
            CKyCompPtr<Array> array(new Array());
            array->Reserve(objects.size());
            for (CKyCompPtr<PI::IObject>& object : objects)
                array->Append(std::move(object));
            *out = array.Detach();
            return KY_R_OK;
        });
}
} // namespace HostRuntime::ObjectFramework
