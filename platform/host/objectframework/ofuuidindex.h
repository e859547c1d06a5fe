// The store's index of its objects by global id: one flat table of (hash,
// object) slots, found by linear probing. A slot is 16 bytes, four to a cache
// line, and holds the id's full hash: a probe compares hashes and reads the id
// itself only from the object whose hash matches, which is the object a
// lookup hands out and so touches anyway. A lookup thus reads one line of the
// table (rarely two) and one line of the object, no bucket and node
// allocated elsewhere.
//
// The table is at most half full; a removal shifts the slots after it back,
// so no slot is ever a tombstone. Moving and growing read only the stored
// hashes, never the objects. Not synchronised: the store changes it only
// with its state lock held exclusively and its index gate closed.
//
// T answers its id with GlobalId(); an object's id never changes while it is
// in the index.
#pragma once

#include "framework/kyuuid.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace HostRuntime::ObjectFramework
{
template <class T> class CUuidIndex
{
public:
    // The object of the id; null when the index has none.
    T* Find(const CKyUUID& id) const noexcept
    {
        if (m_Count == 0)
            return nullptr;
        const uint64_t hash = Hash(id);
        for (size_t slot = Home(hash);; slot = (slot + 1) & m_Mask)
        {
            const CSlot& each = m_Slots[slot];
            if (each.Value == nullptr)
                return nullptr;
            if (each.Hash == hash && SameId(each.Value->GlobalId(), id))
                return each.Value;
        }
    }
    size_t count(const CKyUUID& id) const noexcept { return Find(id) != nullptr ? 1 : 0; }
    size_t size() const noexcept { return m_Count; }

    // Adds the object under its id unless the id is there already; value is
    // never null.
    void emplace(T* value)
    {
        reserve(m_Count + 1);
        const CKyUUID& id = value->GlobalId();
        const uint64_t hash = Hash(id);
        size_t slot = Home(hash);
        for (; m_Slots[slot].Value != nullptr; slot = (slot + 1) & m_Mask)
            if (m_Slots[slot].Hash == hash && SameId(m_Slots[slot].Value->GlobalId(), id))
                return;
        m_Slots[slot] = {hash, value};
        ++m_Count;
    }

    void erase(const CKyUUID& id) noexcept
    {
        if (m_Count == 0)
            return;
        const uint64_t hash = Hash(id);
        size_t hole = Home(hash);
        for (;; hole = (hole + 1) & m_Mask)
        {
            const CSlot& each = m_Slots[hole];
            if (each.Value == nullptr)
                return;
            if (each.Hash == hash && SameId(each.Value->GlobalId(), id))
                break;
        }
        // Moves back every later slot of the run that may stand in the hole:
        // one whose home is not cyclically in (hole, next].
        for (size_t next = (hole + 1) & m_Mask; m_Slots[next].Value != nullptr; next = (next + 1) & m_Mask)
        {
            const size_t home = Home(m_Slots[next].Hash);
            if (((next - home) & m_Mask) >= ((next - hole) & m_Mask))
            {
                m_Slots[hole] = m_Slots[next];
                hole = next;
            }
        }
        m_Slots[hole] = {};
        --m_Count;
    }

    void clear() noexcept
    {
        m_Slots.clear();
        m_Mask = 0;
        m_Count = 0;
    }

    // Whether reserve(count) makes a new slot array.
    bool Grows(size_t count) const noexcept { return count * 2 > m_Slots.size(); }
    // Room for count objects without growing.
    void reserve(size_t count)
    {
        if (!Grows(count))
            return;
        size_t capacity = 16;
        while (capacity < count * 2)
            capacity *= 2;
        std::vector<CSlot> old(capacity);
        old.swap(m_Slots);
        m_Mask = capacity - 1;
        m_Shift = 64;
        for (size_t bits = capacity; bits > 1; bits /= 2)
            --m_Shift;
        // The ids are distinct already: each goes to the first free slot
        // from its home.
        for (const CSlot& each : old)
            if (each.Value != nullptr)
            {
                size_t slot = Home(each.Hash);
                while (m_Slots[slot].Value != nullptr)
                    slot = (slot + 1) & m_Mask;
                m_Slots[slot] = each;
            }
    }

private:
    struct CSlot
    {
        uint64_t Hash = 0;
        T* Value = nullptr;
    };
    static_assert(sizeof(CSlot) == 16, "four slots to a cache line");

    // The id's hash times the golden ratio: its high bits, which choose the
    // home slot, depend on every bit of the id, so ids that differ only in a
    // few low bits still spread over the table.
    static uint64_t Hash(const CKyUUID& id) noexcept
    {
        return static_cast<uint64_t>(std::hash<CKyUUID>{}(id)) * 0x9E3779B97F4A7C15ull;
    }
    size_t Home(uint64_t hash) const noexcept { return static_cast<size_t>(hash >> m_Shift) & m_Mask; }
    // Two 8-byte compares instead of the field by field order of CKyUUID.
    static bool SameId(const CKyUUID& a, const CKyUUID& b) noexcept
    {
        uint64_t left[2];
        uint64_t right[2];
        std::memcpy(left, &a, sizeof(left));
        std::memcpy(right, &b, sizeof(right));
        return ((left[0] ^ right[0]) | (left[1] ^ right[1])) == 0;
    }

    std::vector<CSlot> m_Slots;
    size_t m_Mask = 0;
    unsigned m_Shift = 64;
    size_t m_Count = 0;
};
} // namespace HostRuntime::ObjectFramework
