// Read-only array interfaces of the core library: a list of interface pointers
// and a list of texts. An array handed out is a snapshot: its elements never
// change, so Count and ElementAt may be called from any thread without a lock.
#pragma once

#include <kycore/kyunknown.h>

inline constexpr KYUUID IID_IKyArrayIUnknown = {
    0x9D041115, 0x1D28, 0x4F43, {0xB2, 0x7C, 0x38, 0x5A, 0x9A, 0x84, 0xCF, 0xF1}};
inline constexpr KYUUID IID_IKyArrayString = {
    0x380CE483, 0xC5B7, 0x4161, {0x85, 0xEF, 0x7D, 0xF8, 0xEC, 0x89, 0x83, 0xB5}};

// The shape every array of interface pointers shares, here and in the host's
// areas. Every array interface names its element type and its id, so one array
// implementation serves them all. Slot order: AddRef, Release, QueryInterface,
// Count, ElementAt.
template <class Element, const KYUUID& ArrayId> struct IKyInterfaceArrayOf : IKyUnknown
{
    using ElementType = Element;
    static constexpr const KYUUID& Id = ArrayId;

    // Null out-pointer: KY_R_INVALID_ARGUMENTS.
    virtual KYRESULT Count(uint32_t* count) = 0;
    // Null out-pointer or index at or past the end: KY_R_INVALID_ARGUMENTS and
    // nothing written. A null element writes null and answers KY_R_EMPTY_VALUE;
    // otherwise *element receives the element with one reference.
    virtual KYRESULT ElementAt(uint32_t index, Element** element) = 0;

protected:
    ~IKyInterfaceArrayOf() = default;
};

struct IKyArrayIUnknown : IKyInterfaceArrayOf<IKyUnknown, IID_IKyArrayIUnknown>
{
protected:
    ~IKyArrayIUnknown() = default;
};

struct IKyArrayString : IKyUnknown
{
    using ElementType = KYSTR;
    static constexpr const KYUUID& Id = IID_IKyArrayString;

    // Null out-pointer: KY_R_INVALID_ARGUMENTS.
    virtual KYRESULT Count(uint32_t* count) = 0;
    // Null out-pointer or index at or past the end: KY_R_INVALID_ARGUMENTS and
    // nothing written. Otherwise *text receives a new KYSTR (the empty text for
    // an element without text) that the caller destroys with KyDestroyString.
    virtual KYRESULT ElementAt(uint32_t index, KYSTR* text) = 0;

protected:
    ~IKyArrayString() = default;
};
