// Committed objects as the model hands them out. The store keeps exactly one
// CStoreObject per committed object for as long as the object exists, so the
// PI::IObject pointer identifies the object across queries, links and
// notifications. After a deletion the object keeps answering its type, global
// id and last attribute values; it links nothing any more.
#pragma once

#include "ofcontrol.h"
#include "ofstore.h"

#include <pi/objectframework.h>

#include <memory>
#include <vector>

namespace HostRuntime::ObjectFramework
{
// Ids the stand-in's own objects answer with themselves, so that an interface
// handed back to the framework can be recognised as one of its own.
inline constexpr KYUUID IID_CStoreObject = {
    0x5E0B7C41, 0x2F8A, 0x4C6D, {0x9A, 0x13, 0x7D, 0x42, 0xE1, 0x6B, 0x08, 0xC5}};
inline constexpr KYUUID IID_CTransactionObject = {
    0x3B7D90F2, 0x6C14, 0x4E0B, {0x8F, 0x25, 0xA9, 0x60, 0x1C, 0xD4, 0x37, 0x9E}};
inline constexpr KYUUID IID_CStoreTransaction = {
    0xA1F4C2D8, 0x0E57, 0x4B93, {0xB6, 0x7A, 0x2C, 0x85, 0x19, 0xF0, 0x4D, 0x61}};

// The implementation behind an interface of the stand-in, with one reference;
// null when the interface is not one of them.
template <class T> CKyCompPtr<T> ImplOf(IKyUnknown* unknown, const KYUUID& implId) noexcept
{
    CKyCompPtr<T> impl;
    if (unknown != nullptr)
        unknown->QueryInterface(implId, impl.PutOutVoid());
    return impl;
}

// A lookup by global id reads the id, takes a reference and the caller drops
// it: the count and the id come right after the three interface pointers, and
// the object starts a cache line, so all of it is one line of memory.
class alignas(64) CStoreObject final : public PI::IObject, public PI::IAttributeAccess, public PI::ILinkAccess
{
    HostSupport::CHostRefCount m_RefCount;
    const CKyUUID m_GlobalId;

public:
    CStoreObject(std::shared_ptr<CObjectStore> store, ObjectSerial serial, const CKyUUID& globalId,
                 const CRefKey& ref, const CTypeDef* type);
    CStoreObject(const CStoreObject&) = delete;
    CStoreObject& operator=(const CStoreObject&) = delete;

    // From the objects' own slabs (see ofobjects.cpp): the objects of a large
    // store lie side by side in few pages.
    static void* operator new(size_t size);
    static void operator delete(void* object) noexcept;

    // Inline, so the store's own references and a lookup's need no call.
    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override
    {
        return m_RefCount.Release([this]() noexcept { delete this; });
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT GetAttributeAccess(PI::IAttributeAccess** ppAttributeAccess) override;
    KYRESULT GetLinkAccess(PI::ILinkAccess** ppLinkAccess) override;
    KYRESULT GetObjectType(PI::IObjectType** ppObjectType) override;
    KYRESULT GetParent(PI::IObject** ppParent) override;
    KYRESULT Subscribe(bool subscribe, PI::IObjectTypeArray* filter, PI::IObjectNotification* sink) override;
    KYRESULT GetUuid(KYUUID* pUuid) override;
    KYRESULT GetRef(KYREF* pRef) override;

    KYRESULT GetAttribute(uint32_t attributeId, KYVARIANT* pValue) override;
    KYRESULT SetAttribute(uint32_t attributeId, const KYVARIANT& value) override;

    KYRESULT GetLinkedObjects(PI::IRelationInfo* relation, PI::ILinkCollection** ppLinks) override;
    KYRESULT GetLinkedObjects(const KYCHAR* relationName, PI::ILinkedObjectCollection** ppLinks) override;

    PI::IObject* Face() noexcept { return this; }
    ObjectSerial Serial() const noexcept { return m_Serial; }
    const CKyUUID& GlobalId() const noexcept { return m_GlobalId; }
    const CRefKey& Ref() const noexcept { return m_Ref; }
    const CTypeDef* Type() const noexcept { return m_Type; }
    CObjectStore& Store() const noexcept { return *m_Store; }
    // What the framework knows of the object, for its automatic attributes.
    CObjectFacts Facts() const;

    // Committed state; only the store reads and writes it, under its lock.
    CCommittedState m_State;

private:
    ~CStoreObject();

    const std::shared_ptr<CObjectStore> m_Store;
    const ObjectSerial m_Serial;
    const CRefKey m_Ref;
    const CTypeDef* const m_Type;
};

// A snapshot of committed objects.
class CLinkedObjectCollection final : public PI::ILinkedObjectCollection
{
public:
    explicit CLinkedObjectCollection(std::vector<CKyCompPtr<CStoreObject>> objects);

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;
    KYRESULT Count(uint32_t* pCount) override;
    KYRESULT ElementAt(uint32_t index, PI::IObject** ppObject) override;

private:
    ~CLinkedObjectCollection() = default;

    HostSupport::CHostRefCount m_RefCount;
    const std::vector<CKyCompPtr<CStoreObject>> m_Objects;
};

// A new object array holding the objects.
KYRESULT MakeObjectArray(std::vector<CKyCompPtr<PI::IObject>> objects, PI::IObjectArray** out);
} // namespace HostRuntime::ObjectFramework
