// Result codes of the system. 0 is success; every failure is negative as a
// signed 32-bit value, so callers test the sign. The codes are written as
// signed constants on purpose: an unsigned literal would make "rc < 0" false.
#pragma once

#include <cstdint>

using KYRESULT = int32_t;

namespace KyResultDetail
{
constexpr KYRESULT Code(uint32_t bits)
{
    return static_cast<KYRESULT>(bits);
}
} // namespace KyResultDetail

inline constexpr KYRESULT KY_R_OK = 0;
inline constexpr KYRESULT KY_R_FAIL = KyResultDetail::Code(0x80000000u);
inline constexpr KYRESULT KY_R_NOT_SUPPORTED = KyResultDetail::Code(0x80000001u);
inline constexpr KYRESULT KY_R_INVALID_ARGUMENTS = KyResultDetail::Code(0x80000004u);
inline constexpr KYRESULT KY_R_ACCESS_DENIED = KyResultDetail::Code(0x80000005u);
inline constexpr KYRESULT KY_R_INVALID_POINTER = KyResultDetail::Code(0x80000006u);
inline constexpr KYRESULT KY_R_NO_INIT = KyResultDetail::Code(0x80000008u);
inline constexpr KYRESULT KY_R_NO_INTERFACE = KyResultDetail::Code(0x80000009u);
inline constexpr KYRESULT KY_R_INVALID_OBJECT_STATE = KyResultDetail::Code(0x8000000Au);
inline constexpr KYRESULT KY_R_UNEXPECTED = KyResultDetail::Code(0x8000000Bu);
inline constexpr KYRESULT KY_R_INCONSISTENT_CONFIGURATION = KyResultDetail::Code(0x80000010u);
inline constexpr KYRESULT KY_R_NOT_IMPLEMENTED = KyResultDetail::Code(0x80000013u);
inline constexpr KYRESULT KY_R_EMPTY_VALUE = KyResultDetail::Code(0x80000014u);
inline constexpr KYRESULT KY_R_NOT_EXISTING = KyResultDetail::Code(0x8000001Cu);
inline constexpr KYRESULT KY_R_OUT_OF_MEMORY = KyResultDetail::Code(0x8000001Du);
inline constexpr KYRESULT KY_R_CLASS_NOT_AVAILABLE = KyResultDetail::Code(0x80000021u);

static_assert(KY_R_FAIL < 0 && KY_R_CLASS_NOT_AVAILABLE < 0, "failure codes must be negative");

inline constexpr bool KySucceeded(KYRESULT rc)
{
    return rc >= 0;
}
inline constexpr bool KyFailed(KYRESULT rc)
{
    return rc < 0;
}
