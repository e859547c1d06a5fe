// The host's file transfer source, its results and the reply through which it
// reports a transfer.
#pragma once

#include <kycore/kyunknown.h>
#include <pi/piarrays.h>

struct IKyArrayVariant;

namespace PI
{
inline constexpr KYUUID IID_IFileTransferSource = {
    0xD160F4AA, 0xD860, 0x46D5, {0x9B, 0x28, 0x83, 0xBA, 0x5B, 0x44, 0xD3, 0xAD}};
inline constexpr KYUUID IID_IFileTransferReply = {
    0x23AF0FDE, 0x3AD0, 0x4423, {0x9D, 0xC0, 0x86, 0x49, 0xCF, 0x02, 0xB6, 0xAD}};
inline constexpr KYUUID IID_IFileTransferResult = {
    0xA954D949, 0x9BD4, 0x4154, {0x8B, 0x54, 0x3E, 0x28, 0x79, 0x82, 0x14, 0xCE}};
inline constexpr KYUUID IID_IFileTransferResultArray = {
    0x6FF50AB3, 0x5B11, 0x48ED, {0xBE, 0xDD, 0xE5, 0x09, 0xF1, 0xB1, 0x2A, 0xE1}};

// One transferred file. Slot order: AddRef, Release, QueryInterface,
// GetSourceId, GetTargetId.
struct IFileTransferResult : IKyUnknown
{
    // Each answers a new text the caller destroys.
    virtual KYRESULT GetSourceId(KYSTR* sourceId) = 0;
    // The target file's id: the relative target path as the transfer was asked
    // for it (parts joined with '\').
    virtual KYRESULT GetTargetId(KYSTR* targetId) = 0;

protected:
    ~IFileTransferResult() = default;
};

// Slot order: AddRef, Release, QueryInterface, Count, ElementAt.
struct IFileTransferResultArray : IInterfaceArrayOf<IFileTransferResult, IID_IFileTransferResultArray>
{
protected:
    ~IFileTransferResultArray() = default;
};

// Slot order: AddRef, Release, QueryInterface, OnGetFile.
struct IFileTransferReply : IKyUnknown
{
    // Called once per accepted GetFile, on a thread of the file transfer
    // source. systemErrors holds KY_VT_UINT32 result codes; results holds one
    // entry per transferred file. Either may be null.
    virtual KYRESULT OnGetFile(KYRESULT globalError, IKyArrayVariant* systemErrors,
                               IFileTransferResultArray* results) = 0;

protected:
    ~IFileTransferReply() = default;
};

// Slot order: AddRef, Release, QueryInterface, Activate, Deactivate, GetFile,
// Initialize.
struct IFileTransferSource : IKyComponentLifecycle
{
    // Copies the source file (a local path) to the target, a path relative to
    // the project folder with parts joined by '\'. flags: 0; context: null.
    // A call that answers 0 answers the reply exactly once; a refused call
    // (negative result) never calls it. The texts are copied during the call.
    virtual KYRESULT GetFile(uint32_t flags, const KYCHAR* sourcePath, const KYCHAR* targetPath,
                             IFileTransferReply* reply, IKyUnknown* context) = 0;
    // Called right after Activate; settings may be null.
    virtual KYRESULT Initialize(IKyUnknown* settings) = 0;

protected:
    ~IFileTransferSource() = default;
};
} // namespace PI
