// CKyUUID: the 16-byte id of objects, interfaces and classes. It is a KYUUID
// (so it binds to const KYUUID&) with the text form, the map order and new ids.
// Id constants are written from the four parts:
//   inline constexpr CKyUUID CLSID_X{0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29,
//   0xEA}};
#pragma once

#include "framework/kystring.h"
#include <kycore/kycore.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

struct CKyUUID : KYUUID
{
    // The null UUID: all 16 bytes zero.
    constexpr CKyUUID() noexcept : KYUUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}} {}
    constexpr CKyUUID(const KYUUID& id) noexcept : KYUUID(id) {}
    constexpr CKyUUID(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t (&data4)[8]) noexcept
        : KYUUID{data1,
                 data2,
                 data3,
                 {data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]}}
    {
    }

    // The id written in the text; the null UUID when the text is not one.
    explicit CKyUUID(const CKyString& text) noexcept : CKyUUID() { FromString(text); }

    // Parses the braced text form. A text that is not a UUID (or cannot be
    // converted) gives the null UUID and answers false; nothing half-parsed is
    // ever stored.
    bool FromString(const CKyString& text) noexcept
    {
        CKyUUID parsed;
        bool parsedOk = false;
        try
        {
            const std::string utf8 = text.ToUtf8();
            parsedOk = KyUUIDFromString(utf8.c_str(), &parsed) >= 0;
        }
        catch (...)
        {
            parsedOk = false;
        }
        *this = parsedOk ? parsed : CKyUUID();
        return parsedOk;
    }

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal.
    CKyString ToString() const
    {
        CKyString text;
        text.Format(L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, unsigned{Data2},
                    unsigned{Data3}, unsigned{Data4[0]}, unsigned{Data4[1]}, unsigned{Data4[2]},
                    unsigned{Data4[3]}, unsigned{Data4[4]}, unsigned{Data4[5]}, unsigned{Data4[6]},
                    unsigned{Data4[7]});
        return text;
    }

    constexpr bool IsNull() const noexcept
    {
        if (Data1 != 0 || Data2 != 0 || Data3 != 0)
            return false;
        for (uint8_t byte : Data4)
            if (byte != 0)
                return false;
        return true;
    }

    // A fresh id from the core library; the null UUID when it answers none.
    static CKyUUID Generate() noexcept
    {
        KYUUID* handle = KyGenerateUUID();
        if (handle == nullptr)
            return CKyUUID();
        const CKyUUID id(*handle);
        KyDestroyUUID(handle);
        return id;
    }

    friend constexpr bool operator==(const CKyUUID& a, const CKyUUID& b) noexcept
    {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
            return false;
        for (size_t i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i])
                return false;
        return true;
    }

    // Map order: the 32-bit part, the two 16-bit parts, then the eight bytes,
    // all unsigned.
    friend constexpr bool operator<(const CKyUUID& a, const CKyUUID& b) noexcept
    {
        if (a.Data1 != b.Data1)
            return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2)
            return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3)
            return a.Data3 < b.Data3;
        for (size_t i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i])
                return a.Data4[i] < b.Data4[i];
        return false;
    }
};

static_assert(sizeof(CKyUUID) == 16, "a CKyUUID is exactly a KYUUID");
static_assert(std::is_standard_layout_v<CKyUUID> && std::is_trivially_copyable_v<CKyUUID>,
              "a CKyUUID may be passed wherever a KYUUID is expected");

template <> struct std::hash<CKyUUID>
{
    size_t operator()(const CKyUUID& id) const noexcept
    {
        uint64_t halves[2];
        std::memcpy(halves, &id, sizeof(halves));
        return std::hash<uint64_t>{}(halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull));
    }
};
