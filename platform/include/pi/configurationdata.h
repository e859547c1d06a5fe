// The configuration changes the host hands to a service's Commit, and the
// callback that receives their outcome.
//
// A call carries an array of transactions; each transaction is a list of items
// that create an object, set one attribute or relation, or delete an object.
// The item interfaces are reached by QueryInterface with their ids, never by
// the item type alone. Every operation answers a result code; out-pointers
// receive one reference; a variant handed out is a copy the caller owns.
#pragma once

#include <kycore/kyunknown.h>
#include <pi/piarrays.h>

namespace PI
{
struct ITransactionData;
struct ITransactionItemData;
struct ITransactionItemDataArray;
struct IOstraTransactionErrorData;

inline constexpr KYUUID IID_ITransactionDataArray = {
    0xFC81C7EA, 0x2FA0, 0x49C1, {0x8E, 0x43, 0xD3, 0x14, 0xEF, 0x87, 0x3E, 0x6C}};
inline constexpr KYUUID IID_ITransactionData = {
    0x20D0D0AD, 0x87EA, 0x426A, {0xA2, 0x4B, 0xCB, 0xF9, 0x5E, 0x64, 0x8C, 0x25}};
inline constexpr KYUUID IID_ITransactionItemDataArray = {
    0xDDF19802, 0x70A7, 0x4EDF, {0xB3, 0x6F, 0x16, 0xA6, 0x9B, 0x6D, 0x36, 0x68}};
inline constexpr KYUUID IID_ITransactionItemData = {
    0xB3A4C776, 0x71EC, 0x4F49, {0xB8, 0x54, 0x59, 0x27, 0xB2, 0xEC, 0xD1, 0xE9}};
inline constexpr KYUUID IID_ICreateTransactionItem = {
    0x25133620, 0xBCB7, 0x42C2, {0x82, 0xC8, 0x13, 0x5A, 0x2C, 0xCC, 0x4B, 0xFB}};
inline constexpr KYUUID IID_ISetAttributeTransactionItem = {
    0x8FB572A6, 0xAF27, 0x456F, {0x8C, 0x2B, 0xD1, 0xB2, 0x54, 0x50, 0x17, 0x52}};
inline constexpr KYUUID IID_IDeleteTransactionItem = {
    0x6AE3D214, 0x46B3, 0x4843, {0xA7, 0x5C, 0x32, 0x5D, 0xEE, 0x6C, 0x38, 0x78}};
inline constexpr KYUUID IID_IConfigurationReply = {
    0x6F080450, 0xF66B, 0x400F, {0xB5, 0xF4, 0xAF, 0x56, 0xB5, 0x28, 0x63, 0x0D}};
inline constexpr KYUUID IID_IOstraTransactionErrorDataArray = {
    0x404FADB5, 0xA193, 0x49E9, {0xAD, 0xB2, 0x42, 0xCD, 0x67, 0xA1, 0x1D, 0x42}};
inline constexpr KYUUID IID_IOstraTransactionErrorData = {
    0x59A1566A, 0xEA5C, 0x4740, {0xB8, 0x93, 0xBC, 0x45, 0x1E, 0xBB, 0x50, 0xEE}};
inline constexpr KYUUID IID_IOstraTransactionItemErrorData = {
    0x19469A94, 0x74B3, 0x4FBF, {0xA8, 0x54, 0x2F, 0x64, 0xB4, 0xB0, 0x8D, 0x05}};

// Item types answered by ITransactionItemData::GetType.
namespace TransactionItemType
{
inline constexpr uint32_t Create = 0;
inline constexpr uint32_t SetAttribute = 1;
inline constexpr uint32_t Delete = 2;
} // namespace TransactionItemType

// The transactions of one call, in the order to apply them.
// Slot order: AddRef, Release, QueryInterface, Count, ElementAt.
struct ITransactionDataArray : IKyUnknown
{
    virtual KYRESULT Count(uint32_t* pCount) = 0;
    virtual KYRESULT ElementAt(uint32_t index, ITransactionData** ppTransaction) = 0;

protected:
    ~ITransactionDataArray() = default;
};

// Slot order: AddRef, Release, QueryInterface, GetId, GetTransactionItems.
struct ITransactionData : IKyUnknown
{
    virtual KYRESULT GetId(KYUUID* pId) = 0;
    virtual KYRESULT GetTransactionItems(ITransactionItemDataArray** ppItems) = 0;

protected:
    ~ITransactionData() = default;
};

// The items of one transaction, in the order to apply them.
// Slot order: AddRef, Release, QueryInterface, Count, ElementAt.
struct ITransactionItemDataArray : IKyUnknown
{
    virtual KYRESULT Count(uint32_t* pCount) = 0;
    virtual KYRESULT ElementAt(uint32_t index, ITransactionItemData** ppItem) = 0;

protected:
    ~ITransactionItemDataArray() = default;
};

// Slot order: AddRef, Release, QueryInterface, GetId, GetObjectId,
// GetObjectTypeId, GetType.
struct ITransactionItemData : IKyUnknown
{
    // The item's own id.
    virtual KYRESULT GetId(KYUUID* pId) = 0;
    // The global id of the object concerned.
    virtual KYRESULT GetObjectId(KYUUID* pObjectId) = 0;
    // The numeric object type id.
    virtual KYRESULT GetObjectTypeId(uint32_t* pObjectTypeId) = 0;
    // PI::TransactionItemType.
    virtual KYRESULT GetType(uint32_t* pType) = 0;

protected:
    ~ITransactionItemData() = default;
};

// Answered by items of type Create.
struct ICreateTransactionItem : ITransactionItemData
{
    // The null id for an object without a named parent.
    virtual KYRESULT GetParentId(KYUUID* pParentId) = 0;

protected:
    ~ICreateTransactionItem() = default;
};

// Answered by items of type SetAttribute. The id may name an attribute, a
// relation or a relation's uuid attribute.
struct ISetAttributeTransactionItem : ITransactionItemData
{
    virtual KYRESULT GetAttributeId(uint32_t* pAttributeId) = 0;
    // A copy the caller owns and clears.
    virtual KYRESULT GetNewValue(KYVARIANT* pValue) = 0;

protected:
    ~ISetAttributeTransactionItem() = default;
};

// Answered by items of type Delete; nothing of its own.
struct IDeleteTransactionItem : ITransactionItemData
{
protected:
    ~IDeleteTransactionItem() = default;
};

// The report a service hands back after a commit: one entry per processed
// transaction, each with one entry per processed item. Read-only for the host;
// the report may be read from any thread.

// Slot order: AddRef, Release, QueryInterface, GetId, GetErrorCode.
struct IOstraTransactionItemErrorData : IKyUnknown
{
    // The item's id.
    virtual KYRESULT GetId(KYUUID* pUUID) = 0;
    // The result of processing the item.
    virtual KYRESULT GetErrorCode(KYRESULT* pErrorCode) = 0;

protected:
    ~IOstraTransactionItemErrorData() = default;
};

// Slot order: AddRef, Release, QueryInterface, GetId, GetItems, GetErrorCode.
struct IOstraTransactionErrorData : IKyUnknown
{
    // The transaction's id.
    virtual KYRESULT GetId(KYUUID* pUUID) = 0;
    // A new array of the item entries; later entries do not change it.
    virtual KYRESULT GetItems(IOstraTransactionItemErrorDataArray** ppItems) = 0;
    virtual KYRESULT GetErrorCode(KYRESULT* pErrorCode) = 0;

protected:
    ~IOstraTransactionErrorData() = default;
};

// Slot order: AddRef, Release, QueryInterface, Count, ElementAt.
struct IOstraTransactionErrorDataArray : IKyUnknown
{
    virtual KYRESULT Count(uint32_t* pCount) = 0;
    // KY_R_NOT_EXISTING for an index at or past the end.
    virtual KYRESULT ElementAt(uint32_t index, IOstraTransactionErrorData** ppElement) = 0;

protected:
    ~IOstraTransactionErrorDataArray() = default;
};

// Slot order: AddRef, Release, QueryInterface, OnCommitResult.
struct IConfigurationReply : IKyUnknown
{
    // The outcome of one Commit: the overall result, the service's system id,
    // the report of the processed transactions (the callee adds its own
    // reference to keep it) and whether more results follow.
    virtual KYRESULT OnCommitResult(KYRESULT result, uint32_t systemId,
                                    IOstraTransactionErrorDataArray* report, bool moreToCome) = 0;

protected:
    ~IConfigurationReply() = default;
};
} // namespace PI
