// Component conventions every class of the module follows: the reference
// count, the creatable-class base, the interface-query rule and the class
// factory that builds a creatable class.
//
// A component derives from its interface faces and from CKyAtomicRefCount; a
// creatable one also from CKyCoClass (first). It is built with count 0 and
// handed out through QueryInterface, which adds the receiver's first reference.
//
//   class CMyComponent : public CKyCoClass, public IMyInterface, public CKyAtomicRefCount
//   {
//   public:
//       uint32_t AddRef() override { return IncrementRef(); }
//       uint32_t Release() override { return ReleaseCoClass(*this); }
//       KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
//       {
//           return KyQueryInterface(iid, ppv, {KyFace<IMyInterface>(IID_IMyInterface, this)});
//       }
//   };
#pragma once

#include "kycore/kyresult.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include <kycore/kyunknown.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>

// The owner's reference count. The count lives here, next to the virtual
// destructor, so a component carries both after its interface faces.
class CKyAtomicRefCount
{
public:
    CKyAtomicRefCount() noexcept = default;
    CKyAtomicRefCount(const CKyAtomicRefCount&) = delete;
    CKyAtomicRefCount& operator=(const CKyAtomicRefCount&) = delete;
    virtual ~CKyAtomicRefCount() = default;

    // Sequentially consistent read-modify-write: the Release that reaches 0
    // sees every write made by the threads that released before it, so the
    // object may be destroyed right after it.
    uint32_t IncrementRef() noexcept { return m_Count.fetch_add(1) + 1; }
    uint32_t DecrementRef() noexcept { return m_Count.fetch_sub(1) - 1; }
    uint32_t RefCount() const noexcept { return m_Count.load(); }

private:
    std::atomic<uint32_t> m_Count{0};
};

// Base of the classes a class factory creates: remembers the class id and the
// name the object was created under.
class CKyCoClass
{
public:
    CKyCoClass() noexcept = default;
    CKyCoClass(const CKyCoClass&) = delete;
    CKyCoClass& operator=(const CKyCoClass&) = delete;
    virtual ~CKyCoClass() = default;

    // Runs after the class id and name are stored, before the first
    // QueryInterface; a negative answer makes the factory discard the object.
    virtual KYRESULT FinalConstruct() { return KY_R_OK; }
    // Runs once before the object is deleted, whether it was handed out or
    // discarded by the factory. It must not throw: it runs inside Release.
    virtual void FinalRelease() noexcept {}

    const CKyUUID& GetClassId() const noexcept { return m_ClassId; }
    const CKyString& GetCreationName() const noexcept { return m_CreationName; }

    // Stores what the factory was asked for; a null name leaves the name empty,
    // any other is copied, so the caller may destroy its handle afterwards.
    void SetCreationInfo(const KYUUID& classId, KYSTR name)
    {
        static_cast<KYUUID&>(m_ClassId) = classId;
        m_CreationName = name;
    }

protected:
    // The Release pattern of a creatable class: at 0, FinalRelease, then delete.
    uint32_t ReleaseCoClass(CKyAtomicRefCount& count) noexcept
    {
        const uint32_t remaining = count.DecrementRef();
        if (remaining == 0)
        {
            FinalRelease();
            delete this;
        }
        return remaining;
    }

private:
    CKyUUID m_ClassId{};
    CKyString m_CreationName;
};

// One (id, face) pair of a class's interface table. The face is kept both as
// the pointer handed out and as the IKyUnknown through which it is AddRef'd.
struct KyInterfaceEntry
{
    const KYUUID* Id;
    void* Face;
    IKyUnknown* Unknown;
};

template <class Face, class Class> KyInterfaceEntry KyFace(const KYUUID& id, Class* self) noexcept
{
    Face* face = self;
    return {&id, static_cast<void*>(face), face};
}

// The interface-query rule: a null out-pointer answers KY_R_INVALID_POINTER and
// writes nothing; IID_IKyUnknown answers the first face of the table; a listed
// id answers its face; each with one reference added through that face. Any
// other id writes null and answers KY_R_NO_INTERFACE.
inline KYRESULT KyQueryInterface(const KYUUID& iid, void** ppv,
                                 std::initializer_list<KyInterfaceEntry> faces) noexcept
{
    if (ppv == nullptr)
        return KY_R_INVALID_POINTER;
    const KyInterfaceEntry* match = nullptr;
    if (faces.size() != 0 && KyIsEqualUUID(iid, IID_IKyUnknown))
        match = faces.begin();
    else
        for (const KyInterfaceEntry& entry : faces)
            if (KyIsEqualUUID(iid, *entry.Id))
            {
                match = &entry;
                break;
            }
    if (match == nullptr)
    {
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }
    match->Unknown->AddRef();
    *ppv = match->Face;
    return KY_R_OK;
}

// The class factory of a creatable class T (derived from CKyCoClass, with a
// default constructor and its own QueryInterface). On success *out holds the
// asked face with the receiver's one reference; on failure *out is null and
// nothing is left alive.
template <class T>
KYRESULT KyCreateCoClassInstance(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out) noexcept
{
    if (out == nullptr)
        return KY_R_INVALID_POINTER;
    *out = nullptr;

    T* object = nullptr;
    try
    {
        object = new T();
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }

    KYRESULT rc = KY_R_FAIL;
    try
    {
        object->SetCreationInfo(classId, name);
        rc = object->FinalConstruct();
        if (rc >= 0)
            rc = object->QueryInterface(iid, out);
    }
    catch (const std::bad_alloc&)
    {
        rc = KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        rc = KY_R_FAIL;
    }
    if (rc < 0)
    {
        // Nobody holds a reference yet, so the object goes away directly.
        *out = nullptr;
        object->FinalRelease();
        delete static_cast<CKyCoClass*>(object);
    }
    return rc;
}
