// The tag conditions of the scheduler stand-in as pure functions over the
// core library's variants (the rules are listed in schedulertesting.h).
#pragma once

#include "host/hostsupport.h"

#include "framework/kyvariant.h"
#include <kycore/kycore.h>

#include <array>
#include <cstdint>
#include <optional>

namespace HostRuntime
{
enum ETagCondition : uint32_t
{
    TagConditionChange = 0,
    TagConditionEqual = 1,
    TagConditionNotEqual = 2,
    TagConditionLess = 3,
    TagConditionLessOrEqual = 4,
    TagConditionGreater = 5,
    TagConditionGreaterOrEqual = 6
};

// A tag's identity: the six parts of its REF (a null REF reads as six 0).
using CTagKey = std::array<uint32_t, 6>;
HOSTSUPPORT_API CTagKey TagKeyOf(KYREF ref) noexcept;
inline bool IsZeroTag(const CTagKey& key) noexcept
{
    for (uint32_t part : key)
        if (part != 0)
            return false;
    return true;
}

// Quality bits 00: bad; such a write is not compared.
inline bool IsUsableQuality(uint32_t quality) noexcept
{
    return (quality & 0xC0u) != 0;
}

// The order of two values of the same type code: negative, 0 or positive;
// nothing when they cannot be compared.
HOSTSUPPORT_API std::optional<int> CompareValues(const KYVARIANT& a, const KYVARIANT& b) noexcept;
// The comparand converted to the type of the tag's value; nothing when it
// does not convert.
HOSTSUPPORT_API std::optional<CKyVariant> ComparandAs(const KYVARIANT& comparand,
                                                      const KYVARIANT& value) noexcept;
// Condition 0: the new value differs from the previous one (none: it does).
HOSTSUPPORT_API bool ValueChanged(const KYVARIANT* previous, const KYVARIANT& value) noexcept;
// Conditions 1 to 6: "value <op> comparand"; false for every other condition,
// for a missing comparand and for values that cannot be compared.
HOSTSUPPORT_API bool ConditionHolds(uint32_t condition, const KYVARIANT& value,
                                    const KYVARIANT* comparand) noexcept;
} // namespace HostRuntime
