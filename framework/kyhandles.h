// Owners of the core library's REF, SREF and blob handles. Each holds one
// handle or null and destroys it exactly once; they are move-only, so a handle
// never has two owners. A copy of the referenced data is made explicitly
// (CKyREF::Clone, CKyBlob::Copy).
#pragma once

#include "framework/kystring.h"
#include <kycore/kycore.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace KyInternal
{
template <class THandle, void (*Destroy)(THandle)> class CKyHandleHolder
{
public:
    CKyHandleHolder() noexcept = default;
    CKyHandleHolder(const CKyHandleHolder&) = delete;
    CKyHandleHolder& operator=(const CKyHandleHolder&) = delete;
    CKyHandleHolder(CKyHandleHolder&& other) noexcept : m_Handle(std::exchange(other.m_Handle, nullptr)) {}
    CKyHandleHolder& operator=(CKyHandleHolder&& other) noexcept
    {
        if (this != &other)
            Replace(std::exchange(other.m_Handle, nullptr));
        return *this;
    }
    ~CKyHandleHolder() { Replace(nullptr); }

    THandle Get() const noexcept { return m_Handle; }
    explicit operator bool() const noexcept { return m_Handle != nullptr; }

    // Out-parameter accessor: destroys what is held and hands out the empty
    // slot, so the handle the callee writes is owned from then on.
    THandle* PutOut() noexcept
    {
        Replace(nullptr);
        return &m_Handle;
    }

    // Takes over a handle the caller owns.
    void Attach(THandle handle) noexcept { Replace(handle); }

    // Hands the handle to the caller, leaving the holder null.
    [[nodiscard]] THandle Detach() noexcept { return std::exchange(m_Handle, nullptr); }

    void Reset() noexcept { Replace(nullptr); }

protected:
    // The new handle is stored before the old one is destroyed.
    void Replace(THandle handle) noexcept
    {
        THandle old = std::exchange(m_Handle, handle);
        if (old != nullptr && old != handle)
            Destroy(old);
    }

    THandle m_Handle = nullptr;
};
} // namespace KyInternal

// An object reference of the object framework: six 32-bit parts.
class CKyREF : public KyInternal::CKyHandleHolder<KYREF, KyDestroyREF>
{
public:
    CKyREF() noexcept = default;
    CKyREF(CKyREF&&) noexcept = default;
    CKyREF& operator=(CKyREF&&) noexcept = default;

    // A copy of the source, as assignment from a handle makes it.
    explicit CKyREF(KYREF source) { *this = source; }

    // A non-null source is copied (KyCopyREF); a null source gives a new REF
    // whose six parts are 0 (the holder stays null when none can be made). The
    // copy is made before the held handle is destroyed, so the holder may be
    // assigned its own handle.
    CKyREF& operator=(KYREF source) noexcept
    {
        KYREF fresh = nullptr;
        if (source != nullptr)
        {
            if (KyCopyREF(source, &fresh) < 0 && fresh != nullptr)
            {
                KyDestroyREF(fresh);
                fresh = nullptr;
            }
        }
        else
        {
            fresh = KyCreateREF();
            if (fresh != nullptr)
                for (uint32_t& part : fresh->Parts)
                    part = 0;
        }
        Replace(fresh);
        return *this;
    }

    // The REF written as "%u.%u.%u.%u.%u.%u"; a null holder when the text is
    // not one.
    static CKyREF FromString(const KYCHAR* text) noexcept
    {
        CKyREF ref;
        if (KyStringToREF(text, ref.PutOut()) < 0)
            ref.Reset();
        return ref;
    }

    // An independent holder of a copy; null for a null holder.
    CKyREF Clone() const noexcept
    {
        CKyREF copy;
        if (m_Handle != nullptr)
            copy = m_Handle;
        return copy;
    }

    // No handle, or all six parts 0.
    bool IsNull() const noexcept
    {
        if (m_Handle == nullptr)
            return true;
        for (uint32_t part : m_Handle->Parts)
            if (part != 0)
                return false;
        return true;
    }

    // "%u.%u.%u.%u.%u.%u"; the empty text for a null holder.
    CKyString ToString() const
    {
        CKyString text;
        if (m_Handle != nullptr)
        {
            const uint32_t* p = m_Handle->Parts;
            text.Format(L"%u.%u.%u.%u.%u.%u", p[0], p[1], p[2], p[3], p[4], p[5]);
        }
        return text;
    }
};

// A handle the core library makes from a text (alarm names).
class CKySREF : public KyInternal::CKyHandleHolder<KYSREF, KyDestroySREF>
{
public:
    CKySREF() noexcept = default;
    CKySREF(CKySREF&&) noexcept = default;
    CKySREF& operator=(CKySREF&&) noexcept = default;

    // KyStringToSREF of the text; the holder stays null when that fails.
    explicit CKySREF(const KYCHAR* text) noexcept
    {
        if (KyStringToSREF(text, PutOut()) < 0)
            Reset();
    }
    explicit CKySREF(const CKyString& text) noexcept : CKySREF(text.c_str()) {}

    // The text the handle was made from; "" for a null holder.
    const KYCHAR* Text() const noexcept
    {
        const KYCHAR* text = m_Handle != nullptr ? KyGetSREFString(m_Handle) : nullptr;
        return text != nullptr ? text : L"";
    }
};

// A byte block of the core library (template and certificate contents).
class CKyBlob : public KyInternal::CKyHandleHolder<KYBLOB, KyDestroyBlob>
{
public:
    CKyBlob() noexcept = default;
    CKyBlob(CKyBlob&&) noexcept = default;
    CKyBlob& operator=(CKyBlob&&) noexcept = default;

    // A new blob holding a copy of the bytes (KyCreateBlob).
    CKyBlob(const void* bytes, uint64_t size) noexcept { m_Handle = KyCreateBlob(size, bytes); }

    // A new blob holding a copy of the source's bytes (KyCopyBlob); null for a
    // null source.
    static CKyBlob Copy(KYBLOB source) noexcept
    {
        CKyBlob copy;
        if (source != nullptr)
            copy.m_Handle = KyCopyBlob(source);
        return copy;
    }

    uint64_t Size() const noexcept { return m_Handle != nullptr ? m_Handle->Size : 0; }
    std::span<const uint8_t> Bytes() const noexcept
    {
        if (m_Handle == nullptr || m_Handle->Bytes == nullptr)
            return {};
        return {m_Handle->Bytes, static_cast<size_t>(m_Handle->Size)};
    }
};
