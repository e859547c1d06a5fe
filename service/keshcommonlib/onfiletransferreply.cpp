/*
 * Carries the answer of a file transfer from the host's thread to the thread that waits for it.
 * OnGetFile stores the global error and the ids of the first result under the mutex and then sets
 * the event. The waiting side calls Wait first and reads GetGlobalError and GetTargetId
 * afterwards, because before the answer they give only the initial success code and an empty text.
 */
#include "service/keshcommonlib/onfiletransferreply.h"

#include "framework/kycompptr.h"
#include "framework/kytrace.h"
#include "framework/kyvariant.h"

#include <new>
#include <system_error>

namespace KESH
{
namespace
{
constexpr const char* kOnGetFile = "KESH::OnFileTransferReply::OnGetFile";
constexpr const char* kSourceName = "onfiletransferreply";

// A count that cannot be read counts as none.
uint32_t CountOf(auto* array)
{
    // Starts at zero and is dropped on failure, so the loops that use it do not run on a
    // half-written count.
    uint32_t count = 0;
    if (array->Count(&count) < 0)
        return 0;
    return count;
}

// One id of a result: the text it answers, or none when it refuses.
template <class Getter> CKyString ReadId(Getter getter)
{
    // The getter hands over a text that has to be freed. On success the result string takes it
    // over; a text left behind by a failing getter is destroyed here.
    KYSTR id = nullptr;
    const KYRESULT rc = getter(&id);
    CKyString text;
    if (rc >= 0)
        text.Attach(id);
    else if (id != nullptr)
        KyDestroyString(id);
    return text;
}
} // namespace

OnFileTransferReply::OnFileTransferReply() noexcept : m_Event(VELDCreateEvent(0, 0, nullptr)) {}

// The event goes away with the last reference, so a thread in Wait has to hold a reference of its
// own until it returns.
OnFileTransferReply::~OnFileTransferReply()
{
    m_TargetId.Clear();
    m_SourceId.Clear();
    if (m_Event != nullptr)
        VELDDestroyEvent(m_Event);
}

uint32_t OnFileTransferReply::AddRef()
{
    return IncrementRef();
}

uint32_t OnFileTransferReply::Release()
{
    const uint32_t remaining = DecrementRef();
    if (remaining == 0)
        delete this;
    return remaining;
}

KYRESULT OnFileTransferReply::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<PI::IFileTransferReply>(PI::IID_IFileTransferReply, this)});
}

void OnFileTransferReply::ReadSystemErrors(IKyArrayVariant* systemErrors)
{
    const uint32_t count = CountOf(systemErrors);
    for (uint32_t index = 0; index < count; ++index)
    {
        CKyVariant error;
        systemErrors->ElementAt(index, error.GetAddress());
        // Exactly a plain KY_VT_UINT32: a value held by reference is another type.
        if (error.Type() == KY_VT_UINT32)
        {
            // The unsigned value is read as a signed result code, so 5 stays positive and is
            // passed over, while 0x80000001 turns negative and is traced.
            const auto code = static_cast<KYRESULT>(error.Get().ulVal);
            // The line is tested before the formatter is built, which spares that work when
            // nothing would be written.
            auto line = KyTraceAt(KyTrace::CommonLibEngine, 2);
            if (code < 0 && line)
            {
                const CKyErrorFormatter text(code, kSourceName, kOnGetFile);
                line.Format("systemerror: %1").AddParam(text).Write();
            }
        }
        else
        {
            KY_TRACE(KyTrace::CommonLibEngine, 2,
                     "%1: Unexpected data type for systemerror. We expect the type to be KY_VT_UINT32 but it "
                     "was %2",
                     kOnGetFile, static_cast<uint32_t>(error.Type()));
        }
    }
}

void OnFileTransferReply::ReadFirstResult(PI::IFileTransferResultArray* results)
{
    CKyString targetId;
    CKyString sourceId;
    if (CountOf(results) >= 1)
    {
        CKyCompPtr<PI::IFileTransferResult> first;
        // If the first result cannot be fetched, both texts stay empty and replace whatever ids
        // were held before.
        if (results->ElementAt(0, first.PutOut()) >= 0 && first)
        {
            targetId = ReadId([&](KYSTR* id) { return first->GetTargetId(id); });
            sourceId = ReadId([&](KYSTR* id) { return first->GetSourceId(id); });
        }
    }
    // Both read before either replaces what is held.
    m_TargetId = std::move(targetId);
    m_SourceId = std::move(sourceId);
}

KYRESULT OnFileTransferReply::OnGetFile(KYRESULT globalError, IKyArrayVariant* systemErrors,
                                        PI::IFileTransferResultArray* results)
{
    // Built unlocked and outside the try, so that a failure to lock can be caught while the lock
    // itself lasts to the end of the method.
    std::unique_lock<std::recursive_mutex> lock(m_Mutex, std::defer_lock);
    try
    {
        lock.lock();
    }
    catch (const std::system_error&)
    {
        // Nothing can be recorded, so the event stays unset: the uploader's
        // wait times out and reports the transfer as failed.
        KY_TRACE(KyTrace::CommonLibEngine, 2, "%1: the answer could not be recorded",
                 "KESH::OnFileTransferReply::OnGetFile");
        return KY_R_OK;
    }
    // Stored before the arrays are looked at, so the outcome is kept even when they are null or
    // reading them runs out of memory.
    m_GlobalError = globalError;
    if (systemErrors != nullptr && results != nullptr)
    {
        if (globalError >= 0)
        {
            try
            {
                ReadSystemErrors(systemErrors);
                ReadFirstResult(results);
            }
            catch (const std::bad_alloc&)
            {
                // The outcome stays recorded; only the ids may be missing.
            }
        }
        else
        {
            KY_TRACE(KyTrace::CommonLibEngine, 2, "Callback failed with globalError. ErrCode: 0x%1:x",
                     globalError);
        }
    }
    // Set with the mutex still held: a woken thread that asks for the outcome waits until this
    // method has returned.
    if (m_Event != nullptr)
        VELDSetEvent(m_Event);
    return KY_R_OK;
}

KYRESULT OnFileTransferReply::GetTargetId(KYSTR* pTargetFilename)
{
    if (pTargetFilename == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::CommonLibEngine, "KESH::OnFileTransferReply::GetTargetId",
                              "nullptr != pTargetFilename", "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        *pTargetFilename = m_TargetId.AllocKYSTR();
        return KY_R_OK;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// A lock that cannot be taken reads as a failed transfer, never as success.
KYRESULT OnFileTransferReply::GetGlobalError()
{
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        return m_GlobalError;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// Takes no lock, because holding the mutex here would keep OnGetFile from storing the answer. A
// result of 0 says only that the answer came; whether the transfer worked is in GetGlobalError.
KYRESULT OnFileTransferReply::Wait(uint32_t milliseconds)
{
    if (m_Event == nullptr)
        return KY_R_INVALID_OBJECT_STATE;
    return VELDWaitForSingleEvent(m_Event, milliseconds);
}
} // namespace KESH
