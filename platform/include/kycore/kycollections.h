// Read-only collections of variants: an array of variants, and maps from text
// or from a 32-bit id to a variant. Each interface derives from the one above
// it, so a map can always be read as the array of its values (in key order).
//
// The objects behind these interfaces are snapshots: their content is fixed
// when they are built, so every operation may be called from any thread
// without a lock. A misuse (null out-pointer, index at or past the end, null
// or absent key) answers KY_R_FAIL and writes nothing.
#pragma once

#include <kycore/kycore.h>
#include <kycore/kyunknown.h>

// {2EEA6807-CD72-4BC0-B5C5-B4D69DC2F579}
inline constexpr KYUUID IID_IKyArrayVariant = {
    0x2EEA6807, 0xCD72, 0x4BC0, {0xB5, 0xC5, 0xB4, 0xD6, 0x9D, 0xC2, 0xF5, 0x79}};
// {7B129FE4-6FE3-4CB2-8606-2DD72EA9E3DD}
inline constexpr KYUUID IID_IKyMapStringToVariant = {
    0x7B129FE4, 0x6FE3, 0x4CB2, {0x86, 0x06, 0x2D, 0xD7, 0x2E, 0xA9, 0xE3, 0xDD}};
// {4687F40F-88A4-48C6-9ABE-4B09A3AC04F4}
inline constexpr KYUUID IID_IKyMapIDToVariant = {
    0x4687F40F, 0x88A4, 0x48C6, {0x9A, 0xBE, 0x4B, 0x09, 0xA3, 0xAC, 0x04, 0xF4}};

// Like the other array interfaces, each names its element type and its id.
struct IKyArrayVariant : IKyUnknown
{
    using ElementType = KYVARIANT;
    static constexpr const KYUUID& Id = IID_IKyArrayVariant;

    virtual KYRESULT Count(uint32_t* count) = 0;
    // Copies the value at the index into *value; the caller's previous value is
    // cleared first. The caller clears *value when done.
    virtual KYRESULT ElementAt(uint32_t index, KYVARIANT* value) = 0;
    // The stored value itself, not a copy: valid while the caller holds a
    // reference to the object. Never cleared or changed by the caller.
    virtual KYRESULT ElementPtrAt(uint32_t index, KYVARIANT** value) = 0;

protected:
    ~IKyArrayVariant() = default;
};

struct IKyMapStringToVariant : IKyArrayVariant
{
    static constexpr const KYUUID& Id = IID_IKyMapStringToVariant;

    virtual KYRESULT ContainsKey(KYSTR key, bool* contained) = 0;
    // *key receives a new KYSTR that the caller destroys.
    virtual KYRESULT KeyAt(uint32_t index, KYSTR* key) = 0;
    // An absent key answers KY_R_FAIL and leaves *value unchanged.
    virtual KYRESULT ValueAt(KYSTR key, KYVARIANT* value) = 0;

protected:
    ~IKyMapStringToVariant() = default;
};

struct IKyMapIDToVariant : IKyArrayVariant
{
    static constexpr const KYUUID& Id = IID_IKyMapIDToVariant;

    virtual KYRESULT ContainsKey(int32_t key, bool* contained) = 0;
    virtual KYRESULT KeyAt(uint32_t index, int32_t* key) = 0;
    // An absent key answers KY_R_FAIL and leaves *value unchanged.
    virtual KYRESULT ValueAt(int32_t key, KYVARIANT* value) = 0;

protected:
    ~IKyMapIDToVariant() = default;
};
