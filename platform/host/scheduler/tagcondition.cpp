/*
 * Answers the two questions a tag trigger asks about a written value: whether it differs from the
 * previous one, and whether it stands in a given relation to a comparand. ConditionHolds first
 * brings the comparand to the value's type and then orders the two, while ValueChanged orders its
 * values as they come. Both rest on CompareValues, whose empty result means that no order exists.
 * Nothing here keeps state between calls.
 */
#include "tagcondition.h"

#include <compare>

namespace HostRuntime
{
namespace
{
// Compares instead of subtracting, because a difference can wrap: for the uint32_t values 1 and 2
// it would be 4294967295, while this gives -1.
template <class T> int Order(T a, T b) noexcept
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The text form of a value, for types without an order of their own.
std::optional<CKyString> TextOf(const KYVARIANT& value) noexcept
{
    try
    {
        KYVARIANT text;
        KyVariantInit(&text);
        if (KyVariantChangeType(&text, &value, 0, KY_VT_STR) < 0 || text.vt != KY_VT_STR)
        {
            KyVariantClear(&text);
            return std::nullopt;
        }
        CKyString result(text.strVal);
        KyVariantClear(&text);
        return result;
    }
    catch (...)
    {
        return std::nullopt;
    }
}
} // namespace

CTagKey TagKeyOf(KYREF ref) noexcept
{
    CTagKey key{};
    if (ref != nullptr)
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = ref->Parts[i];
    return key;
}

std::optional<int> CompareValues(const KYVARIANT& a, const KYVARIANT& b) noexcept
{
    if (a.vt != b.vt || (a.vt & KY_VT_BYREF) != 0)
        return std::nullopt;
    switch (a.vt)
    {
    // Two empty values are equal, so writing an empty value twice in a row is no change.
    case KY_VT_EMPTY:
        return 0;
    case KY_VT_BOOL:
    case KY_VT_UINT8:
        return Order(a.bVal, b.bVal);
    case KY_VT_INT32:
        return Order(a.lVal, b.lVal);
    case KY_VT_UINT32:
        return Order(a.ulVal, b.ulVal);
    case KY_VT_UINT16:
    case KY_VT_DATETIME64:
        return Order(a.ullVal, b.ullVal);
    case KY_VT_TIMESPAN64:
        return Order(a.llVal, b.llVal);
    case KY_VT_STR:
    {
        int32_t comparison = 0;
        if (KyCompareString(a.strVal, b.strVal, &comparison) < 0)
            return std::nullopt;
        return Order(comparison, 0);
    }
    default:
    {
        const std::optional<CKyString> textA = TextOf(a);
        const std::optional<CKyString> textB = TextOf(b);
        if (!textA || !textB)
            return std::nullopt;
        int32_t comparison = 0;
        if (KyCompareString(textA->c_str(), textB->c_str(), &comparison) < 0)
            return std::nullopt;
        return Order(comparison, 0);
    }
    }
}

std::optional<CKyVariant> ComparandAs(const KYVARIANT& comparand, const KYVARIANT& value) noexcept
{
    CKyVariant converted;
    // The core library's conversion unwraps a KY_VT_VARIANT and converts a
    // text; the same type is a plain copy.
    if (KyVariantChangeType(converted.GetAddress(), &comparand, 0, value.vt & KY_VT_TYPEMASK) < 0)
        return std::nullopt;
    return converted;
}

bool ValueChanged(const KYVARIANT* previous, const KYVARIANT& value) noexcept
{
    if (previous == nullptr)
        return true;
    const std::optional<int> order = CompareValues(*previous, value);
    // Having no order counts as a change: a KY_VT_INT32 5 followed by the text "5" differs in type
    // code and so reads as changed.
    return !order || *order != 0;
}

bool ConditionHolds(uint32_t condition, const KYVARIANT& value, const KYVARIANT* comparand) noexcept
{
    if (condition < TagConditionEqual || condition > TagConditionGreaterOrEqual || comparand == nullptr)
        return false;
    const std::optional<CKyVariant> converted = ComparandAs(*comparand, value);
    if (!converted)
        return false;
    // The tag's value is the left operand: value 7 against a comparand converted to 5 gives 1, so
    // conditions 2, 5 and 6 hold.
    const std::optional<int> order = CompareValues(value, converted->Get());
    // Without an order even TagConditionNotEqual is false.
    if (!order)
        return false;
    switch (condition)
    {
    case TagConditionEqual:
        return *order == 0;
    case TagConditionNotEqual:
        return *order != 0;
    case TagConditionLess:
        return *order < 0;
    case TagConditionLessOrEqual:
        return *order <= 0;
    case TagConditionGreater:
        return *order > 0;
    // Only TagConditionGreaterOrEqual is left here, since the range check above has turned away
    // every other number.
    default:
        return *order >= 0;
    }
}
} // namespace HostRuntime
