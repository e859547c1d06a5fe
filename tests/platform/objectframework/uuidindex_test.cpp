// The store's flat index by global id against a std::unordered_map: every
// order of adds and removals must leave exactly the same ids found, also
// where many ids crowd the same slots and where a removal's run wraps around
// the end of the table, and where ids share their whole hash.
#include "host/objectframework/ofuuidindex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

namespace
{
using HostRuntime::ObjectFramework::CUuidIndex;

// What the index holds: an object that answers its id.
struct CValue
{
    CKyUUID Id;
    const CKyUUID& GlobalId() const noexcept { return Id; }
};

// spread 0: ids that all have the same hash, so only the ids tell them apart.
CKyUUID IdOf(uint32_t n, uint32_t spread)
{
    CKyUUID id;
    if (spread == 0)
    {
        const uint64_t halves[2] = {n * 0x9E3779B97F4A7C15ull, n};
        std::memcpy(&id, halves, sizeof(halves));
        return id;
    }
    id.Data1 = n % spread;
    id.Data2 = static_cast<uint16_t>(n / spread);
    return id;
}

void ExpectSame(const CUuidIndex<CValue>& index, const std::unordered_map<CKyUUID, CValue*>& model,
                uint32_t count, uint32_t spread)
{
    ASSERT_EQ(model.size(), index.size());
    for (uint32_t n = 0; n < count; ++n)
    {
        const CKyUUID id = IdOf(n, spread);
        const auto found = model.find(id);
        EXPECT_EQ(found != model.end() ? found->second : nullptr, index.Find(id)) << n;
    }
}

TEST(UuidIndexTest, FindsWhatAMapFindsAfterEveryAddAndRemoval)
{
    const struct
    {
        uint32_t Count;
        uint32_t Spread; // ids that differ in few bits only, or in many
        uint32_t Seed;
    } cases[] = {{40, 1u << 30, 1}, {300, 7, 2}, {1000, 1000, 3}, {5000, 3, 4}, {200, 0, 5}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Seed);
        // Two objects for each id, so a second add of an id has one of its own.
        std::vector<CValue> values(2 * c.Count);
        for (uint32_t n = 0; n < c.Count; ++n)
            values[2 * n].Id = values[2 * n + 1].Id = IdOf(n, c.Spread);
        CUuidIndex<CValue> index;
        std::unordered_map<CKyUUID, CValue*> model;
        std::mt19937 random(c.Seed);
        for (int round = 0; round < 4; ++round)
        {
            for (uint32_t step = 0; step < c.Count; ++step)
            {
                const uint32_t n = random() % c.Count;
                const CKyUUID id = IdOf(n, c.Spread);
                if (random() % 3 != 0)
                {
                    index.emplace(&values[2 * n]);
                    model.emplace(id, &values[2 * n]);
                }
                else
                {
                    index.erase(id);
                    model.erase(id);
                }
            }
            ExpectSame(index, model, c.Count, c.Spread);
        }
        // Adding an id that is there keeps the first object.
        if (!model.empty())
        {
            const auto [id, value] = *model.begin();
            index.emplace(value + 1);
            EXPECT_EQ(value, index.Find(id));
            EXPECT_EQ(model.size(), index.size());
        }
        index.reserve(4 * c.Count);
        ExpectSame(index, model, c.Count, c.Spread);
        index.clear();
        model.clear();
        ExpectSame(index, model, c.Count, c.Spread);
    }
}
} // namespace
