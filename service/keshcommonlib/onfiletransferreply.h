// The reply of the host's file transfer. The uploader builds one per transfer,
// hands it to GetFile and waits on its event; the file transfer source answers
// once, on a thread of its own, through OnGetFile.
//
//   waiting --OnGetFile--> answered (global error and ids stored, event set)
//
// The event is set only after the global error and the ids are stored, on
// every path of OnGetFile. A late answer after the uploader gave up finds the
// object alive through the host's own reference and only sets the event.
#pragma once

#include "framework/kycomponent.h"
#include "kycore/kyresult.h"
#include "framework/kystring.h"
#include <kycore/kycollections.h>
#include <pi/filetransfer.h>
#include <veld/veldfoundation.h>

#include <cstdint>
#include <mutex>

namespace KESH
{
class OnFileTransferReply : public PI::IFileTransferReply, public CKyAtomicRefCount
{
public:
    // Makes the event; the reply also works (and its waits fail) without one.
    OnFileTransferReply() noexcept;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    // Always answers 0.
    KYRESULT OnGetFile(KYRESULT globalError, IKyArrayVariant* systemErrors,
                       PI::IFileTransferResultArray* results) override;

    // A new text with the first result's target id ("" when there was none).
    KYRESULT GetTargetId(KYSTR* pTargetFilename);
    // The transfer's global error as the host reported it; 0 before the answer.
    KYRESULT GetGlobalError();
    // Waits for the answer: 0 once it has arrived, the foundation library's
    // failure on time-out, KY_R_INVALID_OBJECT_STATE when there is no event.
    KYRESULT Wait(uint32_t milliseconds);
    VELDEVENT GetEvent() const noexcept { return m_Event; }

protected:
    ~OnFileTransferReply() override;

private:
    void ReadSystemErrors(IKyArrayVariant* systemErrors);
    void ReadFirstResult(PI::IFileTransferResultArray* results);

    std::recursive_mutex m_Mutex;
    const VELDEVENT m_Event;
    KYRESULT m_GlobalError = KY_R_OK;
    CKyString m_SourceId;
    CKyString m_TargetId;
};
} // namespace KESH
