// CKyCompPtr: the owning interface pointer. While non-null it owns exactly one
// reference of the object. Every assignment adds the new reference before it
// drops the old one, so assigning a pointer that is only kept alive by the old
// value is safe.
#pragma once

#include "kycore/kyresult.h"
#include <kycore/kyunknown.h>

#include <cstdint>
#include <type_traits>
#include <utility>

template <class T> class CKyCompPtr
{
public:
    CKyCompPtr() noexcept = default;
    CKyCompPtr(std::nullptr_t) noexcept {}
    CKyCompPtr(T* p) noexcept : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CKyCompPtr(const CKyCompPtr& other) noexcept : CKyCompPtr(other.m_p) {}
    CKyCompPtr(CKyCompPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    // Only conversions the language makes implicitly (derived to base): a
    // down-cast must be asked for through QueryInterface.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CKyCompPtr(const CKyCompPtr<U>& other) noexcept : CKyCompPtr(static_cast<T*>(other.Get()))
    {
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CKyCompPtr(CKyCompPtr<U>&& other) noexcept : m_p(other.Detach())
    {
    }
    ~CKyCompPtr() { Release(); }

    CKyCompPtr& operator=(T* p) noexcept
    {
        if (p != m_p)
        {
            if (p)
                p->AddRef();
            T* old = std::exchange(m_p, p);
            if (old)
                old->Release();
        }
        return *this;
    }
    CKyCompPtr& operator=(std::nullptr_t) noexcept
    {
        Release();
        return *this;
    }
    CKyCompPtr& operator=(const CKyCompPtr& other) noexcept { return *this = other.m_p; }
    CKyCompPtr& operator=(CKyCompPtr&& other) noexcept
    {
        if (this != &other)
        {
            T* old = std::exchange(m_p, std::exchange(other.m_p, nullptr));
            if (old)
                old->Release();
        }
        return *this;
    }

    // Drops the reference; answers the count that the object's Release returned,
    // 0 when the pointer was null.
    uint32_t Release() noexcept
    {
        T* old = std::exchange(m_p, nullptr);
        return old ? old->Release() : 0;
    }

    T* Get() const noexcept { return m_p; }
    operator T*() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Out-parameter accessor: drops what is held and hands out the address of
    // the empty slot, so the callee's one reference is taken over as it is,
    // without a second AddRef.
    T** PutOut() noexcept
    {
        Release();
        return &m_p;
    }
    // The same slot typed for QueryInterface-style calls.
    void** PutOutVoid() noexcept { return reinterpret_cast<void**>(PutOut()); }

    // Takes over a reference the caller already owns.
    void Attach(T* p) noexcept
    {
        T* old = std::exchange(m_p, p);
        if (old)
            old->Release();
    }
    // Hands the reference to the caller, leaving this pointer null.
    [[nodiscard]] T* Detach() noexcept { return std::exchange(m_p, nullptr); }

    // Copies the pointer to an out-parameter with one reference for the receiver.
    void CopyTo(T** out) const noexcept
    {
        if (out == nullptr)
            return;
        if (m_p)
            m_p->AddRef();
        *out = m_p;
    }

    // Asks the held object for another interface; the answer owns its reference.
    // The answer is built aside first, so out may be this very pointer.
    template <class U> KYRESULT QueryInterface(const KYUUID& iid, CKyCompPtr<U>& out) const noexcept
    {
        if (!m_p)
        {
            out.Release();
            return KY_R_INVALID_POINTER;
        }
        CKyCompPtr<U> answer;
        const KYRESULT rc = m_p->QueryInterface(iid, answer.PutOutVoid());
        out = std::move(answer);
        return rc;
    }

private:
    T* m_p = nullptr;
};

template <class T, class U> bool operator==(const CKyCompPtr<T>& a, const CKyCompPtr<U>& b) noexcept
{
    return a.Get() == b.Get();
}
template <class T> bool operator==(const CKyCompPtr<T>& a, std::nullptr_t) noexcept
{
    return a.Get() == nullptr;
}
