// Attribute reads: the requests the host hands to a service's ReadAttributes,
// the answers, the host's attribute data adapter that reads one attribute of a
// model object, and the callback that receives all answers of one call.
//
// Plug-in key "PIOstraAttributeDataAdapter" (PI::CN_OstraAttributeDataAdapter):
// a new adapter per key request, used without activation. Every operation
// answers a result code; out-pointers receive one reference; a variant handed
// out is a copy the caller owns.
//
// An adapter reads one attribute of a committed object (PI::IObject) as the
// object framework answers it. A to-many relation, and the uuid attribute of
// one, reads as an interface value (KY_VT_UNKNOWN) holding an IKyArrayUUID
// with the global ids of the linked objects in link order; a to-one relation
// and its uuid attribute read as the linked object's global id (empty when
// none). The adapter answers IAttributeData and IOstraAttributeDataAdapter;
// once read, it is a snapshot that any thread may ask without a lock of its
// own.
#pragma once

#include <kycore/kyunknown.h>
#include <pi/piarrays.h>

namespace PI
{
struct IObject;
struct IAttributeReadData;

inline constexpr const KYCHAR* CN_OstraAttributeDataAdapter = L"PIOstraAttributeDataAdapter";

inline constexpr KYUUID IID_IAttributeReadDataArray = {
    0x347C43C2, 0x54C5, 0x4A3F, {0xAB, 0xFB, 0x90, 0xEE, 0x92, 0x3A, 0x25, 0x33}};
inline constexpr KYUUID IID_IAttributeReadData = {
    0xCFF50435, 0x864C, 0x4A43, {0xA5, 0xEE, 0xD4, 0xCF, 0x05, 0xD9, 0x6E, 0x97}};
inline constexpr KYUUID IID_IAttributeData = {
    0xE84E0073, 0xFA7A, 0x4047, {0xA9, 0x05, 0xE0, 0xC2, 0x73, 0xF7, 0x7C, 0x17}};
inline constexpr KYUUID IID_IOstraAttributeDataAdapter = {
    0x0BAE604C, 0x0E36, 0x4A27, {0xA5, 0x07, 0xD2, 0xF1, 0x97, 0x0F, 0x7A, 0x2C}};
inline constexpr KYUUID IID_IReadAttributesReply = {
    0x438BAE89, 0xE36D, 0x4C89, {0x88, 0x6B, 0xE4, 0x73, 0x14, 0x75, 0x2E, 0xA3}};

// The requests of one call. Slot order: AddRef, Release, QueryInterface,
// Count, ElementAt.
struct IAttributeReadDataArray : IKyUnknown
{
    virtual KYRESULT Count(uint32_t* pCount) = 0;
    virtual KYRESULT ElementAt(uint32_t index, IAttributeReadData** ppRequest) = 0;

protected:
    ~IAttributeReadDataArray() = default;
};

// One request. Slot order: AddRef, Release, QueryInterface, GetAttributeId,
// GetObjectId.
struct IAttributeReadData : IKyUnknown
{
    virtual KYRESULT GetAttributeId(uint32_t* pAttributeId) = 0;
    virtual KYRESULT GetObjectId(KYUUID* pObjectId) = 0;

protected:
    ~IAttributeReadData() = default;
};

// One answer. Slot order: AddRef, Release, QueryInterface, GetErrorCode,
// GetId, Reserved5, GetAttributeId, GetValue.
struct IAttributeData : IKyUnknown
{
    // The result of the read.
    virtual KYRESULT GetErrorCode(KYRESULT* pErrorCode) = 0;
    // The object id.
    virtual KYRESULT GetId(KYUUID* pId) = 0;
    virtual KYRESULT Reserved5(void* reserved) = 0;
    virtual KYRESULT GetAttributeId(uint32_t* pAttributeId) = 0;
    virtual KYRESULT GetValue(KYVARIANT* pValue) = 0;

protected:
    ~IAttributeData() = default;
};

// After a successful ReadAttribute the adapter itself is the answer for that
// attribute: its IAttributeData operations report the object id, the
// attribute id, the read's result and the value. Before that they answer
// KY_R_NO_INIT and write nothing.
struct IOstraAttributeDataAdapter : IAttributeData
{
    // A null object: KY_R_INVALID_POINTER. A read the object refuses (an
    // attribute id its type does not know: KY_R_NOT_EXISTING) answers that
    // failure and leaves the adapter's answer as it was.
    virtual KYRESULT ReadAttribute(IObject* object, uint32_t attributeId) = 0;

protected:
    ~IOstraAttributeDataAdapter() = default;
};

// Slot order: AddRef, Release, QueryInterface, OnReadResult.
struct IReadAttributesReply : IKyUnknown
{
    // The outcome of one ReadAttributes: its result, the service's system id,
    // every answer (the callee adds its own reference to keep them) and
    // whether more results follow.
    virtual KYRESULT OnReadResult(KYRESULT result, uint32_t systemId, IAttributeDataArray* answers,
                                  bool moreToCome) = 0;

protected:
    ~IReadAttributesReply() = default;
};
} // namespace PI
