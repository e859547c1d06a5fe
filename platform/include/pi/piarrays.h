// Read-only arrays of host interfaces. The element interfaces are defined with
// their areas (object framework, object types, attribute reads, transaction
// error reports); an array only needs to know they are interfaces.
#pragma once

#include <kycore/kyarrays.h>
#include <kycore/kycore.h>
#include <kycore/kyunknown.h>

namespace PI
{
struct IObject;
struct IObjectType;
struct IAttributeData;
struct IOstraTransactionItemErrorData;

inline constexpr KYUUID IID_IObjectArray = {
    0x094C0658, 0x4E79, 0x4010, {0x83, 0x91, 0xC4, 0xBA, 0x1D, 0xB9, 0x68, 0x91}};
inline constexpr KYUUID IID_IObjectTypeArray = {
    0x26089BAE, 0x46F3, 0x4893, {0xB7, 0x9D, 0x76, 0x45, 0xA9, 0x1C, 0xDE, 0x03}};
inline constexpr KYUUID IID_IAttributeDataArray = {
    0xE654F0E7, 0xDC6E, 0x4526, {0xA2, 0x78, 0xC5, 0xC5, 0xCF, 0x07, 0x93, 0x2E}};
inline constexpr KYUUID IID_IOstraTransactionItemErrorDataArray = {
    0x0A139C9E, 0xA134, 0x4E84, {0xAE, 0x21, 0x36, 0xC8, 0xF3, 0xC1, 0x01, 0xFB}};

// The host's arrays have the core library's shape.
template <class Element, const KYUUID& ArrayId>
using IInterfaceArrayOf = IKyInterfaceArrayOf<Element, ArrayId>;

struct IObjectArray : IInterfaceArrayOf<IObject, IID_IObjectArray>
{
protected:
    ~IObjectArray() = default;
};
struct IObjectTypeArray : IInterfaceArrayOf<IObjectType, IID_IObjectTypeArray>
{
protected:
    ~IObjectTypeArray() = default;
};
struct IAttributeDataArray : IInterfaceArrayOf<IAttributeData, IID_IAttributeDataArray>
{
protected:
    ~IAttributeDataArray() = default;
};
struct IOstraTransactionItemErrorDataArray
    : IInterfaceArrayOf<IOstraTransactionItemErrorData, IID_IOstraTransactionItemErrorDataArray>
{
protected:
    ~IOstraTransactionItemErrorDataArray() = default;
};
} // namespace PI

// The host's arrays of object references and of global ids, for example the
// objects a relation value names. Same slot order as every array: AddRef,
// Release, QueryInterface, Count, ElementAt; the same misuse answers as
// IKyArrayString (a null out-pointer or an index at or past the end:
// KY_R_INVALID_ARGUMENTS and nothing written).
inline constexpr KYUUID IID_IKyArrayREF = {
    0x19D5A6FB, 0xA937, 0x4E33, {0xBD, 0x7A, 0xC9, 0xB6, 0x53, 0x66, 0xFD, 0x39}};
inline constexpr KYUUID IID_IKyArrayUUID = {
    0xCD27C378, 0x3C39, 0x40BF, {0xAA, 0x8C, 0xCF, 0x3D, 0xFC, 0xA1, 0xAE, 0xEA}};

struct IKyArrayREF : IKyUnknown
{
    using ElementType = KYREF;
    static constexpr const KYUUID& Id = IID_IKyArrayREF;

    virtual KYRESULT Count(uint32_t* count) = 0;
    // *ref receives a new REF handle (a copy of the element) that the caller
    // destroys with KyDestroyREF.
    virtual KYRESULT ElementAt(uint32_t index, KYREF* ref) = 0;

protected:
    ~IKyArrayREF() = default;
};

struct IKyArrayUUID : IKyUnknown
{
    using ElementType = KYUUID;
    static constexpr const KYUUID& Id = IID_IKyArrayUUID;

    virtual KYRESULT Count(uint32_t* count) = 0;
    // *uuid receives a copy of the element.
    virtual KYRESULT ElementAt(uint32_t index, KYUUID* uuid) = 0;

protected:
    ~IKyArrayUUID() = default;
};
