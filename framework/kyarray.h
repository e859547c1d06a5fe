// Read-only array objects behind the array interfaces, their builders and
// readers, and an iterator over any array interface.
//
// An array object is built with count 0, filled, and then handed out through
// QueryInterface or AddRef, so the receiver holds the first reference. After
// that its elements never change: Count and ElementAt need no lock. An array
// of an interface needs that interface's definition where it is built (for
// example <pi/objecttype.h> for PI::IObjectTypeArray).
//
//   CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<PI::IObjectArray>> array(
//       new KyInternal::CKyArrayInterfaceImpl<PI::IObjectArray>(candidates));
//   return array->QueryInterface(PI::IID_IObjectArray, reinterpret_cast<void**>(ppObjects));
#pragma once

#include "framework/kycomponent.h"
#include "framework/kycompptr.h"
#include "framework/kyhandles.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "kycore/kyresult.h"
#include <kycore/kyarrays.h>
#include <kycore/kycollections.h>
#include <kycore/kycore.h>
#include <pi/objectframework.h>
#include <pi/piarrays.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace KyInternal
{
template <class Array>
inline constexpr bool KyIsStringArray = std::is_same_v<typename Array::ElementType, KYSTR>;
template <class Array>
inline constexpr bool KyIsREFArray = std::is_same_v<typename Array::ElementType, KYREF>;
template <class Array>
inline constexpr bool KyIsUUIDArray = std::is_same_v<typename Array::ElementType, KYUUID>;

// What an array object keeps per element: one reference of an interface, a
// string sharing its block, a REF handle of its own, or a UUID.
template <class Array>
using KyArrayElementHolder =
    std::conditional_t<KyIsStringArray<Array>, CKyString,
                       std::conditional_t<KyIsREFArray<Array>, CKyREF,
                                          std::conditional_t<KyIsUUIDArray<Array>, CKyUUID,
                                                             CKyCompPtr<typename Array::ElementType>>>>;

// The out-parameter of ElementAt: KYSTR* for texts, KYREF* for REFs, KYUUID*
// for UUIDs, Element** for interfaces.
template <class Array>
using KyArrayElementOut =
    std::conditional_t<KyIsStringArray<Array> || KyIsREFArray<Array> || KyIsUUIDArray<Array>,
                       typename Array::ElementType*, std::add_pointer_t<typename Array::ElementType>*>;

template <class I> class CKyArrayInterfaceImpl final : public I, public CKyAtomicRefCount
{
public:
    using ElementType = typename I::ElementType;
    using Holder = KyArrayElementHolder<I>;

    CKyArrayInterfaceImpl() = default;

    // The filtering constructor of the object array: every non-null candidate
    // that answers PI::IObject is kept; the others are skipped without a word.
    template <class U>
    requires std::is_same_v<I, PI::IObjectArray>
    explicit CKyArrayInterfaceImpl(const std::vector<CKyCompPtr<U>>& candidates)
    {
        m_Elements.reserve(candidates.size());
        for (const CKyCompPtr<U>& candidate : candidates)
        {
            if (!candidate)
                continue;
            CKyCompPtr<PI::IObject> object;
            if (candidate->QueryInterface(PI::IID_IObject, object.PutOutVoid()) >= 0 && object)
                m_Elements.push_back(std::move(object));
        }
    }

    // Building only: these run before the array is handed out.
    void Reserve(size_t count) { m_Elements.reserve(count); }
    void Append(Holder element) { m_Elements.push_back(std::move(element)); }

    uint32_t AddRef() override { return IncrementRef(); }
    uint32_t Release() override
    {
        const uint32_t remaining = DecrementRef();
        if (remaining == 0)
            delete this;
        return remaining;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(iid, ppv, {KyFace<I>(I::Id, this)});
    }

    KYRESULT Count(uint32_t* count) override
    {
        if (count == nullptr)
            return KY_R_INVALID_ARGUMENTS;
        *count = static_cast<uint32_t>(m_Elements.size());
        return KY_R_OK;
    }

    KYRESULT ElementAt(uint32_t index, KyArrayElementOut<I> element) override
    {
        if (element == nullptr || index >= m_Elements.size())
            return KY_R_INVALID_ARGUMENTS;
        if constexpr (KyIsStringArray<I>)
        {
            *element = m_Elements[index].AllocKYSTR();
            return *element != nullptr ? KY_R_OK : KY_R_EMPTY_VALUE;
        }
        else if constexpr (KyIsREFArray<I>)
        {
            // A new handle for the caller; a null element writes null.
            *element = nullptr;
            if (!m_Elements[index])
                return KY_R_EMPTY_VALUE;
            const KYRESULT rc = KyCopyREF(m_Elements[index].Get(), element);
            if (rc < 0 && *element != nullptr)
            {
                KyDestroyREF(*element);
                *element = nullptr;
            }
            return rc;
        }
        else if constexpr (KyIsUUIDArray<I>)
        {
            *element = m_Elements[index];
            return KY_R_OK;
        }
        else
        {
            m_Elements[index].CopyTo(element);
            return *element != nullptr ? KY_R_OK : KY_R_EMPTY_VALUE;
        }
    }

private:
    ~CKyArrayInterfaceImpl() override = default;

    std::vector<Holder> m_Elements;
};
} // namespace KyInternal

// Builds an IKyUnknown array of the non-null elements that answer IKyUnknown.
// A null out-pointer does nothing; *ppArray receives the array with one
// reference, or null when no storage could be had.
template <class U>
void CreateArrayIUnknown(const std::vector<CKyCompPtr<U>>& elements, IKyArrayIUnknown** ppArray) noexcept
{
    if (ppArray == nullptr)
        return;
    *ppArray = nullptr;
    try
    {
        using Impl = KyInternal::CKyArrayInterfaceImpl<IKyArrayIUnknown>;
        CKyCompPtr<Impl> array(new Impl());
        array->Reserve(elements.size());
        for (const CKyCompPtr<U>& element : elements)
        {
            if (!element)
                continue;
            CKyCompPtr<IKyUnknown> unknown;
            if (element->QueryInterface(IID_IKyUnknown, unknown.PutOutVoid()) >= 0 && unknown)
                array->Append(std::move(unknown));
        }
        array->AddRef();
        *ppArray = array.Get();
    }
    catch (...)
    {
        *ppArray = nullptr;
    }
}

// Appends the elements of an interface array that answer PI::IObject. A
// failing Count counts as 0 and a failing ElementAt skips that index. May
// throw std::bad_alloc while growing the destination.
template <class Array>
void AppendObjectsFromArray(std::vector<CKyCompPtr<PI::IObject>>& destination, Array* source)
{
    if (source == nullptr)
        return;
    uint32_t count = 0;
    if (source->Count(&count) < 0)
        count = 0;
    destination.reserve(destination.size() + count);
    for (uint32_t index = 0; index < count; ++index)
    {
        CKyCompPtr<typename Array::ElementType> element;
        if (source->ElementAt(index, element.PutOut()) < 0 || !element)
            continue;
        CKyCompPtr<PI::IObject> object;
        if (element->QueryInterface(PI::IID_IObject, object.PutOutVoid()) >= 0 && object)
            destination.push_back(std::move(object));
    }
}

// A position in an array interface (not owned). Dereferencing reads the
// element at the position:
//   interface arrays -> CKyCompPtr of the element (null when ElementAt fails),
//   IKyArrayVariant  -> CKyVariant holding a copy (empty when ElementAt fails),
//   string arrays    -> CKyString copy; no text past the end.
template <class Array> class CKyArrayIterator
{
public:
    CKyArrayIterator() noexcept = default;
    CKyArrayIterator(Array* array, uint32_t index) noexcept : m_Index(index), m_Array(array) {}

    auto operator*() const
    {
        if constexpr (std::is_same_v<Array, IKyArrayVariant> || std::is_base_of_v<IKyArrayVariant, Array>)
        {
            CKyVariant value;
            if (m_Array != nullptr)
                m_Array->ElementAt(m_Index, value.GetAddress());
            return value;
        }
        else if constexpr (KyInternal::KyIsStringArray<Array>)
        {
            CKyString text;
            KYSTR handle = nullptr;
            if (m_Array != nullptr && m_Array->ElementAt(m_Index, &handle) >= 0 && handle != nullptr)
                text.Attach(handle); // the string owns the handle from here, also on failure
            else if (handle != nullptr)
                KyDestroyString(handle);
            return text;
        }
        else
        {
            CKyCompPtr<typename Array::ElementType> element;
            if (m_Array != nullptr)
                m_Array->ElementAt(m_Index, element.PutOut());
            return element;
        }
    }

    CKyArrayIterator& operator++() noexcept
    {
        ++m_Index;
        return *this;
    }
    CKyArrayIterator operator++(int) noexcept
    {
        CKyArrayIterator before = *this;
        ++m_Index;
        return before;
    }
    bool operator==(const CKyArrayIterator& other) const noexcept = default;

    uint32_t Index() const noexcept { return m_Index; }

private:
    uint32_t m_Index = 0;
    Array* m_Array = nullptr;
};

// The range of an array interface, from index 0 to its Count (0 when Count
// fails or the array is null), for range-for loops.
template <class Array> class CKyArrayRange
{
public:
    explicit CKyArrayRange(Array* array) noexcept : m_Array(array)
    {
        if (m_Array == nullptr || m_Array->Count(&m_Count) < 0)
            m_Count = 0;
    }
    CKyArrayIterator<Array> begin() const noexcept { return {m_Array, 0}; }
    CKyArrayIterator<Array> end() const noexcept { return {m_Array, m_Count}; }
    uint32_t size() const noexcept { return m_Count; }

private:
    Array* m_Array;
    uint32_t m_Count = 0;
};
