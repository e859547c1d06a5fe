// The store's flat index by global id against a std::unordered_map: every
// order of adds and removals must leave exactly the same ids found, also
// where many ids crowd the same slots and where a removal's run wraps around
// the end of the table.
#include "host/objectframework/ofuuidindex.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace
{
using HostRuntime::ObjectFramework::CUuidIndex;

CKyUUID IdOf(uint32_t n, uint32_t spread)
{
    CKyUUID id;
    id.Data1 = n % spread;
    id.Data2 = static_cast<uint16_t>(n / spread);
    return id;
}

void ExpectSame(const CUuidIndex<int>& index, const std::unordered_map<CKyUUID, int*>& model, uint32_t count,
                uint32_t spread)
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
    } cases[] = {{40, 1u << 30, 1}, {300, 7, 2}, {1000, 1000, 3}, {5000, 3, 4}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Seed);
        std::vector<int> values(c.Count);
        CUuidIndex<int> index;
        std::unordered_map<CKyUUID, int*> model;
        std::mt19937 random(c.Seed);
        for (int round = 0; round < 4; ++round)
        {
            for (uint32_t step = 0; step < c.Count; ++step)
            {
                const uint32_t n = random() % c.Count;
                const CKyUUID id = IdOf(n, c.Spread);
                if (random() % 3 != 0)
                {
                    index.emplace(id, &values[n]);
                    model.emplace(id, &values[n]);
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
            index.emplace(id, &values[0] == value ? &values[1] : &values[0]);
            EXPECT_EQ(value, index.Find(id));
        }
        index.reserve(4 * c.Count);
        ExpectSame(index, model, c.Count, c.Spread);
        index.clear();
        model.clear();
        ExpectSame(index, model, c.Count, c.Spread);
    }
}
} // namespace
