/*
 * Builds variant maps locally and turns them into frozen, reference-counted snapshots for the
 * host. SetAt deep-copies a value into a std::map; CreateEnum copies the map in key order into a
 * vector and moves that vector into a snapshot, which no longer depends on the map. Snapshot
 * lookups are binary searches over the vector, so they rely on the map's ordering agreeing with
 * the comparison used in the search. Values are deep-copied again on the way out through ValueAt,
 * so callers own what they receive.
 */
#include "framework/kymap.h"

#include <algorithm>
#include <new>

namespace KyInternal
{
// The copy is built in a local and swapped in only on success. After the swap the local holds the
// target's former value and disposes of it on return.
KYRESULT KyCopyVariant(const KYVARIANT& source, CKyVariant& target) noexcept
{
    CKyVariant copy;
    const KYRESULT rc = KyVariantCopy(copy.GetAddress(), &source);
    if (rc < 0)
        return rc;
    target.Swap(copy);
    return KY_R_OK;
}

KYRESULT KyCopyVariantOut(const KYVARIANT& stored, KYVARIANT* out) noexcept
{
    CKyVariant copy;
    KYRESULT rc = KyVariantCopy(copy.GetAddress(), &stored);
    if (rc < 0)
        return rc;
    // The caller's variant is cleared only once the copy exists, so a failed copy costs it
    // nothing. Clearing reads the old contents, so out must point to an initialised variant; the
    // callers here have already rejected null.
    rc = KyVariantClear(out);
    if (rc < 0)
        return rc;
    *out = copy.Detach();
    return KY_R_OK;
}

namespace
{
// The core library's text order; a failed comparison counts as "different".
int32_t CompareKeys(const KYCHAR* a, const KYCHAR* b) noexcept
{
    // Starting at 1 means a call that writes nothing reads as neither equal nor less, so a lookup
    // cannot report a match by accident.
    int32_t comparison = 1;
    KyCompareString(a, b, &comparison);
    return comparison;
}

// Copies every (key, value) of an ordered map into a vector of the same
// order: the keys by copy construction (a string key shares its block), the
// values deeply.
template <class Key>
KYRESULT CopyEntries(const std::map<Key, CKyVariant>& map,
                     std::vector<std::pair<Key, CKyVariant>>& entries) noexcept
{
    entries.clear();
    try
    {
        // Filled aside and moved over at the end, so a failure halfway through leaves the caller's
        // vector empty rather than partly filled.
        std::vector<std::pair<Key, CKyVariant>> copies;
        copies.reserve(map.size());
        for (const auto& [key, value] : map)
        {
            // The pair goes in with an empty value that is then filled in place, which saves a
            // temporary variant per entry.
            copies.emplace_back(key, CKyVariant());
            const KYRESULT rc = KyCopyVariant(value.Get(), copies.back().second);
            if (rc < 0)
                return rc;
        }
        entries = std::move(copies);
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    return KY_R_OK;
}

template <class Snapshot, class Face, class Entries> KYRESULT HandOut(Entries&& entries, Face** out) noexcept
{
    Snapshot* snapshot = new (std::nothrow) Snapshot(std::forward<Entries>(entries));
    if (snapshot == nullptr)
        return KY_R_OUT_OF_MEMORY;
    // A snapshot starts with count 0; this reference is the receiver's, and its Release deletes
    // the object. When allocation fails, *out is not written.
    snapshot->AddRef();
    *out = snapshot;
    return KY_R_OK;
}

template <class Key>
KYRESULT StoreCopy(std::map<Key, CKyVariant>& map, const Key& key, const KYVARIANT& value) noexcept
{
    // Storing an entry's own value back is recognised by address and skips the copy.
    const auto found = map.find(key);
    if (found != map.end() && found->second.Ptr() == &value)
        return KY_R_OK;
    // The copy is made first, so a failure leaves the stored value untouched.
    CKyVariant copy;
    const KYRESULT rc = KyCopyVariant(value, copy);
    if (rc < 0)
        return rc;
    try
    {
        // An existing key has its value replaced in its node; only a new key needs a node
        // allocated, and if that throws the map is unchanged.
        map.insert_or_assign(key, std::move(copy));
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    return KY_R_OK;
}
} // namespace
} // namespace KyInternal

// --- text keys ---

CKyMapStringToVariant::CKyStringToVariantEnum::CKyStringToVariantEnum(PairVector entries) noexcept
    : CKyVariantSnapshot(std::move(entries))
{
}

const std::pair<CKyString, CKyVariant>*
CKyMapStringToVariant::CKyStringToVariantEnum::Find(const KYCHAR* key) const noexcept
{
    // Finds the first entry that is not less than the key, which is where the key would stand, not
    // proof that it is there. With keys "a" and "c", a search for "b" stops at "c", so equality is
    // checked separately below.
    const auto first = std::lower_bound(m_Entries.begin(), m_Entries.end(), key,
                                        [](const std::pair<CKyString, CKyVariant>& entry, const KYCHAR* k)
                                        { return KyInternal::CompareKeys(entry.first.c_str(), k) < 0; });
    if (first == m_Entries.end() || KyInternal::CompareKeys(first->first.c_str(), key) != 0)
        return nullptr;
    return &*first;
}

KYRESULT CKyMapStringToVariant::CKyStringToVariantEnum::ContainsKey(KYSTR key, bool* contained)
{
    // An absent key is a normal answer here, false with KY_R_OK, whereas ValueAt fails for it.
    if (key == nullptr || contained == nullptr)
        return KY_R_FAIL;
    *contained = Find(key) != nullptr;
    return KY_R_OK;
}

KYRESULT CKyMapStringToVariant::CKyStringToVariantEnum::KeyAt(uint32_t index, KYSTR* key)
{
    // The bound check also covers an empty snapshot, where index 0 is already out of range.
    if (key == nullptr || index >= m_Entries.size())
        return KY_R_FAIL;
    *key = m_Entries[index].first.AllocKYSTR();
    return KY_R_OK;
}

KYRESULT CKyMapStringToVariant::CKyStringToVariantEnum::ValueAt(KYSTR key, KYVARIANT* value)
{
    if (key == nullptr || value == nullptr)
        return KY_R_FAIL;
    const auto* entry = Find(key);
    if (entry == nullptr)
        return KY_R_FAIL;
    return KyInternal::KyCopyVariantOut(entry->second.Get(), value);
}

KYRESULT CKyMapStringToVariant::SetAt(const CKyString& key, const KYVARIANT& value) noexcept
{
    return KyInternal::StoreCopy(m_Map, key, value);
}

// The pointer refers into the map's own node: it survives insertions of other keys, shows the new
// value after SetAt on the same key, and dangles once the entry is removed or the map is
// destroyed.
const CKyVariant* CKyMapStringToVariant::Find(const CKyString& key) const noexcept
{
    const auto found = m_Map.find(key);
    return found != m_Map.end() ? &found->second : nullptr;
}

// Removing a key that is not present does nothing.
void CKyMapStringToVariant::Remove(const CKyString& key) noexcept
{
    m_Map.erase(key);
}

KYRESULT CKyMapStringToVariant::ToPairVector(PairVector& entries) const noexcept
{
    return KyInternal::CopyEntries(m_Map, entries);
}

KYRESULT CKyMapStringToVariant::CreateEnum(IKyMapStringToVariant** out) const noexcept
{
    if (out == nullptr)
        return KY_R_FAIL;
    PairVector entries;
    const KYRESULT rc = ToPairVector(entries);
    if (rc < 0)
        return rc;
    // The vector is moved, so the values are copied once per snapshot.
    return KyInternal::HandOut<CKyStringToVariantEnum>(std::move(entries), out);
}

// --- id keys ---

CKyMapIDToVariant::CKyIDToVariantEnum::CKyIDToVariantEnum(PairVector entries) noexcept
    : CKyVariantSnapshot(std::move(entries))
{
}

const std::pair<int32_t, CKyVariant>* CKyMapIDToVariant::CKyIDToVariantEnum::Find(int32_t key) const noexcept
{
    // With ids 2, 5 and 9, a search for 6 stops at 9 and is rejected by the comparison below; a
    // search for 10 reaches the end.
    const auto first = std::lower_bound(m_Entries.begin(), m_Entries.end(), key,
                                        [](const std::pair<int32_t, CKyVariant>& entry, int32_t k)
                                        { return entry.first < k; });
    if (first == m_Entries.end() || first->first != key)
        return nullptr;
    return &*first;
}

KYRESULT CKyMapIDToVariant::CKyIDToVariantEnum::ContainsKey(int32_t key, bool* contained)
{
    // Any 32-bit id, including 0 and negative ones, is a valid key, so only the out-pointer is
    // checked.
    if (contained == nullptr)
        return KY_R_FAIL;
    *contained = Find(key) != nullptr;
    return KY_R_OK;
}

KYRESULT CKyMapIDToVariant::CKyIDToVariantEnum::KeyAt(uint32_t index, int32_t* key)
{
    if (key == nullptr || index >= m_Entries.size())
        return KY_R_FAIL;
    *key = m_Entries[index].first;
    return KY_R_OK;
}

KYRESULT CKyMapIDToVariant::CKyIDToVariantEnum::ValueAt(int32_t key, KYVARIANT* value)
{
    if (value == nullptr)
        return KY_R_FAIL;
    const auto* entry = Find(key);
    if (entry == nullptr)
        return KY_R_FAIL;
    return KyInternal::KyCopyVariantOut(entry->second.Get(), value);
}

KYRESULT CKyMapIDToVariant::SetAt(int32_t id, const KYVARIANT& value) noexcept
{
    return KyInternal::StoreCopy(m_Map, id, value);
}

const CKyVariant* CKyMapIDToVariant::Find(int32_t id) const noexcept
{
    const auto found = m_Map.find(id);
    return found != m_Map.end() ? &found->second : nullptr;
}

void CKyMapIDToVariant::Remove(int32_t id) noexcept
{
    m_Map.erase(id);
}

KYRESULT CKyMapIDToVariant::CreateEnum(IKyMapIDToVariant** out) const noexcept
{
    if (out == nullptr)
        return KY_R_FAIL;
    PairVector entries;
    const KYRESULT rc = KyInternal::CopyEntries(m_Map, entries);
    if (rc < 0)
        return rc;
    return KyInternal::HandOut<CKyIDToVariantEnum>(std::move(entries), out);
}

// --- plain values ---

CKyArrayVariant::CKyArrayVariant(std::vector<CKyVariant> values) noexcept
    : CKyVariantSnapshot(std::move(values))
{
}

KYRESULT CKyArrayVariant::Create(const std::vector<CKyVariant>& values, IKyArrayVariant** out) noexcept
{
    if (out == nullptr)
        return KY_R_FAIL;
    std::vector<CKyVariant> copies;
    try
    {
        // All slots are created up front as empty variants, so the copy loop needs no further
        // vector growth and can stay outside the try block.
        copies.resize(values.size());
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    // List order is kept, since nothing searches this array by key. A failed copy drops the whole
    // list and leaves *out unwritten; an empty list yields an array of count 0.
    for (size_t i = 0; i < values.size(); ++i)
    {
        const KYRESULT rc = KyInternal::KyCopyVariant(values[i].Get(), copies[i]);
        if (rc < 0)
            return rc;
    }
    return KyInternal::HandOut<CKyArrayVariant>(std::move(copies), out);
}
