// Ordered maps of variants, built locally and handed to the host as read-only
// snapshot enumerators:
//   CKyMapStringToVariant  text -> variant, in the core library's text order
//                          (KyCompareString), handed out as IKyMapStringToVariant;
//   CKyMapIDToVariant      signed 32-bit id -> variant, ascending, handed out
//                          as IKyMapIDToVariant;
//   CKyArrayVariant        a plain list of variants as IKyArrayVariant.
//
// A snapshot copies every value when it is built and never changes afterwards,
// so it needs no lock; changing the local map later does not reach it. Every
// snapshot also answers IKyArrayVariant: the array of its values in key order.
//
// The local maps belong to the function that builds them and take no lock.
#pragma once

#include "framework/kycomponent.h"
#include "kycore/kyresult.h"
#include "framework/kystring.h"
#include "framework/kyvariant.h"
#include <kycore/kycollections.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace KyInternal
{
// target becomes a deep copy of source; on failure target keeps its value and
// the core library's answer is returned.
KYRESULT KyCopyVariant(const KYVARIANT& source, CKyVariant& target) noexcept;

// Hands a copy of a stored value to a caller: the caller's old value is
// cleared, then replaced by the copy. When the copy cannot be made, or the
// caller's value cannot be cleared, that failure is answered and the caller's
// value is left as it was.
KYRESULT KyCopyVariantOut(const KYVARIANT& stored, KYVARIANT* out) noexcept;

inline CKyVariant& KyEntryValue(CKyVariant& value) noexcept
{
    return value;
}
template <class Key> CKyVariant& KyEntryValue(std::pair<Key, CKyVariant>& entry) noexcept
{
    return entry.second;
}

// What every snapshot shares: the reference count, the interface query and the
// array-of-values face. Face is the interface the snapshot answers besides
// IKyArrayVariant; Entry a value or a (key, value) pair.
template <class Face, class Entry> class CKyVariantSnapshot : public Face, public CKyAtomicRefCount
{
public:
    explicit CKyVariantSnapshot(std::vector<Entry> entries) noexcept : m_Entries(std::move(entries)) {}

    uint32_t AddRef() override { return this->IncrementRef(); }
    uint32_t Release() override
    {
        const uint32_t remaining = this->DecrementRef();
        if (remaining == 0)
            delete this;
        return remaining;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(
            iid, ppv, {KyFace<Face>(Face::Id, this), KyFace<IKyArrayVariant>(IID_IKyArrayVariant, this)});
    }

    KYRESULT Count(uint32_t* count) override
    {
        if (count == nullptr)
            return KY_R_FAIL;
        *count = static_cast<uint32_t>(m_Entries.size());
        return KY_R_OK;
    }

    KYRESULT ElementAt(uint32_t index, KYVARIANT* value) override
    {
        if (value == nullptr || index >= m_Entries.size())
            return KY_R_FAIL;
        return KyCopyVariantOut(KyEntryValue(m_Entries[index]).Get(), value);
    }

    KYRESULT ElementPtrAt(uint32_t index, KYVARIANT** value) override
    {
        if (value == nullptr || index >= m_Entries.size())
            return KY_R_FAIL;
        *value = KyEntryValue(m_Entries[index]).GetAddress();
        return KY_R_OK;
    }

protected:
    ~CKyVariantSnapshot() override = default;

    std::vector<Entry> m_Entries;
};
} // namespace KyInternal

class CKyMapStringToVariant
{
public:
    using PairVector = std::vector<std::pair<CKyString, CKyVariant>>;

    // The snapshot. Its entries must be in key order (as ToPairVector gives
    // them); it is built with count 0 and handed out with QueryInterface or
    // AddRef.
    class CKyStringToVariantEnum final
        : public KyInternal::CKyVariantSnapshot<IKyMapStringToVariant, std::pair<CKyString, CKyVariant>>
    {
    public:
        explicit CKyStringToVariantEnum(PairVector entries) noexcept;

        KYRESULT ContainsKey(KYSTR key, bool* contained) override;
        KYRESULT KeyAt(uint32_t index, KYSTR* key) override;
        KYRESULT ValueAt(KYSTR key, KYVARIANT* value) override;

    private:
        ~CKyStringToVariantEnum() override = default;
        const std::pair<CKyString, CKyVariant>* Find(const KYCHAR* key) const noexcept;
    };

    // Inserts or replaces the value under the name with a copy of value. On
    // failure the map is unchanged.
    KYRESULT SetAt(const CKyString& key, const KYVARIANT& value) noexcept;
    // The stored value, or null.
    const CKyVariant* Find(const CKyString& key) const noexcept;
    void Remove(const CKyString& key) noexcept;
    size_t GetCount() const noexcept { return m_Map.size(); }
    bool IsEmpty() const noexcept { return m_Map.empty(); }

    // The entries in key order: each key shares its block, each value is a
    // copy. On failure entries is left empty.
    KYRESULT ToPairVector(PairVector& entries) const noexcept;
    // A new snapshot of the entries in *out with one reference. A null out
    // answers KY_R_FAIL.
    KYRESULT CreateEnum(IKyMapStringToVariant** out) const noexcept;

private:
    std::map<CKyString, CKyVariant> m_Map;
};

class CKyMapIDToVariant
{
public:
    using PairVector = std::vector<std::pair<int32_t, CKyVariant>>;

    class CKyIDToVariantEnum final
        : public KyInternal::CKyVariantSnapshot<IKyMapIDToVariant, std::pair<int32_t, CKyVariant>>
    {
    public:
        // The entries must be in ascending id order.
        explicit CKyIDToVariantEnum(PairVector entries) noexcept;

        KYRESULT ContainsKey(int32_t key, bool* contained) override;
        KYRESULT KeyAt(uint32_t index, int32_t* key) override;
        KYRESULT ValueAt(int32_t key, KYVARIANT* value) override;

    private:
        ~CKyIDToVariantEnum() override = default;
        const std::pair<int32_t, CKyVariant>* Find(int32_t key) const noexcept;
    };

    // Finds or inserts the id and stores a copy of value; giving the stored
    // value itself changes nothing. On failure the map is unchanged.
    KYRESULT SetAt(int32_t id, const KYVARIANT& value) noexcept;
    const CKyVariant* Find(int32_t id) const noexcept;
    void Remove(int32_t id) noexcept;
    size_t GetCount() const noexcept { return m_Map.size(); }
    bool IsEmpty() const noexcept { return m_Map.empty(); }

    // A new snapshot of the entries in *out with one reference. A null out
    // answers KY_R_FAIL.
    KYRESULT CreateEnum(IKyMapIDToVariant** out) const noexcept;

private:
    std::map<int32_t, CKyVariant> m_Map;
};

// A read-only list of variants, for callers that hand the host plain values.
class CKyArrayVariant final : public KyInternal::CKyVariantSnapshot<IKyArrayVariant, CKyVariant>
{
public:
    explicit CKyArrayVariant(std::vector<CKyVariant> values) noexcept;

    // A new array holding copies of the values, in *out with one reference. A
    // null out answers KY_R_FAIL.
    static KYRESULT Create(const std::vector<CKyVariant>& values, IKyArrayVariant** out) noexcept;

private:
    ~CKyArrayVariant() override = default;
};
