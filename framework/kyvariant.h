// CKyVariant: owns one core-library variant and what its value refers to (a
// text, a UUID, REF or blob handle, one reference of an interface, a nested
// variant); destruction clears it with KyVariantClear. Copies are deep
// (KyVariantCopy); a move hands the value over and leaves the source empty.
//
// Access to the raw value:
//   Get() / operator const KYVARIANT&   read, for calls that take the variant by
//                                       reference or read it
//   Ptr()                               const pointer for calls that read it
//   GetAddress()                        the held value itself, for calls that
//                                       change it in place or fill an empty one
//   PutOut()                            clears first, for out-parameters
//   Detach() / Attach()                 hand the ownership over, either way
#pragma once

#include "framework/kyhandles.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include <kycore/kycore.h>
#include <kycore/kyunknown.h>

#include <cstdint>
#include <new>
#include <utility>

class CKyVariant
{
public:
    CKyVariant() noexcept { KyVariantInit(&m_Value); }

    CKyVariant(const CKyVariant& other) noexcept
    {
        KyVariantInit(&m_Value);
        KyVariantCopy(&m_Value, &other.m_Value);
    }

    // A deep copy of a variant the caller keeps.
    explicit CKyVariant(const KYVARIANT& value) noexcept
    {
        KyVariantInit(&m_Value);
        KyVariantCopy(&m_Value, &value);
    }

    CKyVariant(CKyVariant&& other) noexcept : m_Value(other.m_Value) { KyVariantInit(&other.m_Value); }

    // A text variant holding a copy of the string ("" when it has no text).
    explicit CKyVariant(const CKyString& text) noexcept
    {
        KyVariantInit(&m_Value);
        SetText(text);
    }

    // A text variant holding a copy of the wide text; null gives "".
    explicit CKyVariant(const KYCHAR* text) noexcept
    {
        KyVariantInit(&m_Value);
        SetText(text);
    }

    // An empty variant owns nothing: most that go are moved-from or never set,
    // and they need no call into the core library.
    ~CKyVariant()
    {
        if (m_Value.vt != KY_VT_EMPTY)
            KyVariantClear(&m_Value);
    }

    // The copy is made before the old value is cleared, so a variant may be
    // assigned from itself or from a value it owns.
    CKyVariant& operator=(const CKyVariant& other) noexcept
    {
        if (this != &other)
        {
            CKyVariant copy(other);
            Swap(copy);
        }
        return *this;
    }
    CKyVariant& operator=(CKyVariant&& other) noexcept
    {
        if (this != &other)
        {
            KyVariantClear(&m_Value);
            m_Value = other.m_Value;
            KyVariantInit(&other.m_Value);
        }
        return *this;
    }
    CKyVariant& operator=(const CKyString& text) noexcept
    {
        CKyVariant fresh(text);
        Swap(fresh);
        return *this;
    }
    CKyVariant& operator=(const KYCHAR* text) noexcept
    {
        CKyVariant fresh(text);
        Swap(fresh);
        return *this;
    }

    // Variants of the other value kinds the module writes.
    static CKyVariant FromBool(bool value) noexcept { return FromBits(KY_VT_BOOL, value ? 1u : 0u); }
    static CKyVariant FromInt32(int32_t value) noexcept
    {
        return FromBits(KY_VT_INT32, static_cast<uint32_t>(value));
    }
    static CKyVariant FromUInt8(uint8_t value) noexcept { return FromBits(KY_VT_UINT8, value); }
    static CKyVariant FromUInt32(uint32_t value) noexcept { return FromBits(KY_VT_UINT32, value); }
    // KY_VT_UINT16 carries the full 64-bit value (report file sizes).
    static CKyVariant FromUInt64(uint64_t value) noexcept { return FromBits(KY_VT_UINT16, value); }
    static CKyVariant FromTimeSpan(int64_t ticks) noexcept
    {
        return FromBits(KY_VT_TIMESPAN64, static_cast<uint64_t>(ticks));
    }
    static CKyVariant FromDateTime(int64_t ticks) noexcept
    {
        return FromBits(KY_VT_DATETIME64, static_cast<uint64_t>(ticks));
    }

    // A UUID variant holding a new handle with the id; throws std::bad_alloc
    // when the core library cannot make one.
    static CKyVariant FromUUID(const KYUUID& id)
    {
        KYUUID* handle = KyCreateUUID();
        if (handle == nullptr)
            throw std::bad_alloc();
        *handle = id;
        CKyVariant v;
        v.m_Value.vt = KY_VT_UUID;
        v.m_Value.uuidVal = handle;
        return v;
    }

    // REF and blob variants take over the holder's handle; a null holder gives
    // an empty variant.
    static CKyVariant FromREF(CKyREF ref) noexcept
    {
        CKyVariant v;
        if (ref)
        {
            v.m_Value.vt = KY_VT_REF;
            v.m_Value.refVal = ref.Detach();
        }
        return v;
    }
    static CKyVariant FromBlob(CKyBlob blob) noexcept
    {
        CKyVariant v;
        if (blob)
        {
            v.m_Value.vt = KY_VT_BLOB;
            v.m_Value.blobVal = blob.Detach();
        }
        return v;
    }

    // An interface variant holding one more reference of the object; null gives
    // an empty variant.
    static CKyVariant FromUnknown(IKyUnknown* object) noexcept
    {
        CKyVariant v;
        if (object != nullptr)
        {
            object->AddRef();
            v.m_Value.vt = KY_VT_UNKNOWN;
            v.m_Value.punkVal = object;
        }
        return v;
    }

    // The type word (type code and the by-reference bit).
    uint16_t Type() const noexcept { return m_Value.vt; }
    bool IsEmpty() const noexcept { return m_Value.vt == KY_VT_EMPTY; }

    const KYVARIANT& Get() const noexcept { return m_Value; }
    operator const KYVARIANT&() const noexcept { return m_Value; }
    const KYVARIANT* Ptr() const noexcept { return &m_Value; }
    KYVARIANT* GetAddress() noexcept { return &m_Value; }
    KYVARIANT* PutOut() noexcept
    {
        Clear();
        return &m_Value;
    }

    // Hands the value to the caller, who clears it; this variant is left empty.
    [[nodiscard]] KYVARIANT Detach() noexcept
    {
        const KYVARIANT value = m_Value;
        KyVariantInit(&m_Value);
        return value;
    }

    // Takes over a value the caller owns; the caller's variant is left empty so
    // it cannot be cleared twice.
    void Attach(KYVARIANT& value) noexcept
    {
        if (&value == &m_Value)
            return;
        KyVariantClear(&m_Value);
        m_Value = value;
        KyVariantInit(&value);
    }

    void Clear() noexcept
    {
        KyVariantClear(&m_Value);
        KyVariantInit(&m_Value);
    }

    void Swap(CKyVariant& other) noexcept { std::swap(m_Value, other.m_Value); }

    // Converts the value in place; nothing to do when the type word already is
    // the type. Answers the core library's result.
    KYRESULT ChangeType(uint16_t type) noexcept
    {
        if (m_Value.vt == type)
            return 0;
        return KyVariantChangeType(&m_Value, &m_Value, 0, type);
    }

    // The value as an unsigned 32-bit number: a KY_VT_UINT32 directly (also by
    // reference), any other through the core library's conversion; 0 when
    // there is none.
    uint32_t ToUInt32() const noexcept
    {
        if ((m_Value.vt & KY_VT_TYPEMASK) == KY_VT_UINT32)
        {
            if ((m_Value.vt & KY_VT_BYREF) == 0)
                return m_Value.ulVal;
            const auto* referenced = static_cast<const uint32_t*>(m_Value.byref);
            return referenced != nullptr ? *referenced : 0;
        }
        KYVARIANT converted;
        KyVariantInit(&converted);
        uint32_t result = 0;
        if (KyVariantCopyInd(&converted, &m_Value) >= 0 &&
            KyVariantChangeType(&converted, &converted, 0, KY_VT_UINT32) == 0)
            result = converted.ulVal;
        KyVariantClear(&converted);
        return result;
    }

private:
    static CKyVariant FromBits(uint16_t type, uint64_t bits) noexcept
    {
        CKyVariant v;
        v.m_Value.vt = type;
        v.m_Value.ullVal = bits;
        return v;
    }

    // Builds into an initialised, empty value.
    void SetText(const CKyString& text) noexcept
    {
        const CKyStringData* data = text.Data();
        m_Value.strVal = data != nullptr ? KyCopyString(text.c_str()) : KyCreateString(L"");
        m_Value.vt = KY_VT_STR;
    }
    // A null text is the empty text, never a writable buffer.
    void SetText(const KYCHAR* text) noexcept
    {
        m_Value.strVal = KyCreateStringLen(text != nullptr ? text : L"", 0xFFFFFFFFu);
        m_Value.vt = KY_VT_STR;
    }

    KYVARIANT m_Value;
};

static_assert(sizeof(CKyVariant) == sizeof(KYVARIANT), "a CKyVariant is one core-library variant");
