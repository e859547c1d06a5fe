// The store's index of its objects by global id: one flat table of (id,
// object) slots, found by linear probing. A lookup reads one slot (or a few
// neighbours) in one array, not a bucket and then a node allocated somewhere
// else, so a large store costs a lookup no more cache misses than it must.
// The table is at most half full; a removal shifts the slots after it back,
// so no slot is ever a tombstone. Not synchronised: the store's lock guards it.
#pragma once

#include "framework/kyuuid.h"

#include <cstddef>
#include <cstdint>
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
        for (size_t slot = Home(id);; slot = (slot + 1) & m_Mask)
        {
            const CSlot& each = m_Slots[slot];
            if (each.Value == nullptr)
                return nullptr;
            if (each.Key == id)
                return each.Value;
        }
    }
    size_t count(const CKyUUID& id) const noexcept { return Find(id) != nullptr ? 1 : 0; }
    size_t size() const noexcept { return m_Count; }

    // Adds the object under the id unless the id is there already; value is
    // never null.
    void emplace(const CKyUUID& id, T* value)
    {
        reserve(m_Count + 1);
        size_t slot = Home(id);
        for (; m_Slots[slot].Value != nullptr; slot = (slot + 1) & m_Mask)
            if (m_Slots[slot].Key == id)
                return;
        m_Slots[slot] = {id, value};
        ++m_Count;
    }

    void erase(const CKyUUID& id) noexcept
    {
        if (m_Count == 0)
            return;
        size_t hole = Home(id);
        for (;; hole = (hole + 1) & m_Mask)
        {
            if (m_Slots[hole].Value == nullptr)
                return;
            if (m_Slots[hole].Key == id)
                break;
        }
        // Moves back every later slot of the run that may stand in the hole:
        // one whose home is not cyclically in (hole, next].
        for (size_t next = (hole + 1) & m_Mask; m_Slots[next].Value != nullptr; next = (next + 1) & m_Mask)
        {
            const size_t home = Home(m_Slots[next].Key);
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

    // Room for count objects without growing.
    void reserve(size_t count)
    {
        if (count * 2 <= m_Slots.size())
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
        m_Count = 0;
        for (const CSlot& each : old)
            if (each.Value != nullptr)
                emplace(each.Key, each.Value);
    }

private:
    struct CSlot
    {
        CKyUUID Key;
        T* Value = nullptr;
    };

    // The high bits of the id's hash times the golden ratio: ids that differ
    // only in a few low bits still spread over the table.
    size_t Home(const CKyUUID& id) const noexcept
    {
        return static_cast<size_t>((std::hash<CKyUUID>{}(id)*0x9E3779B97F4A7C15ull) >> m_Shift) & m_Mask;
    }

    std::vector<CSlot> m_Slots;
    size_t m_Mask = 0;
    unsigned m_Shift = 64;
    size_t m_Count = 0;
};
} // namespace HostRuntime::ObjectFramework
