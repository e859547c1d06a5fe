/*
 * Lets a thread block until an asynchronous call of the host has answered. The host calls OnBegin,
 * OnCommit or OnRollback on the reply, which first keeps the transaction and then stores the code
 * and signals; Wait sleeps until that signal, takes the code and re-arms. Because of this order, a
 * woken waiter finds both the code and the transaction in place. The data lock and the wait lock
 * are taken one after the other, never together.
 */
#include "service/keshcommonlib/keshcallbackbase.h"

#include "framework/kytrace.h"

#include <system_error>

namespace KESH
{
namespace
{
constexpr const char* kSourceName = "keshcallbackbase";

void TraceStep(const char* function, const char* format)
{
    KY_TRACE(KyTrace::CommonLibEngine, 6, format, function);
}

void TraceReturning(const char* function, KYRESULT code)
{
    // The error text is built only when a trace line is really to be written.
    if (auto line = KyTraceAt(KyTrace::CommonLibEngine, 6))
    {
        const CKyErrorFormatter error(code, kSourceName, function);
        line.Format("%1: returning %2").AddParam(function).AddParam(error).Write();
    }
}
} // namespace

KYRESULT CKESHCallbackBase::Wait()
{
    static constexpr const char* kFunction = "KESH::CKESHCallbackBase::Wait";
    TraceStep(kFunction, "%1: getting unique lock");
    std::unique_lock<std::mutex> lock(m_WaitMutex);
    TraceStep(kFunction, "%1: beofre while");
    // The flag, not the wake-up, decides: a spurious wake-up waits again.
    while (!m_Done)
    {
        TraceStep(kFunction, "%1: waiting...");
        m_Condition.wait(lock);
        TraceStep(kFunction, "%1: wakeup");
    }
    const KYRESULT code = m_ErrorCode.load();
    TraceReturning(kFunction, code);
    // Re-armed under the lock that saw the flag. If several threads wait, the first to get the
    // lock takes the signal and the others sleep again.
    m_Done = false;
    return code;
}

KYRESULT CKESHCallbackBase::SetErrorCodeAndNotify(KYRESULT code)
{
    static constexpr const char* kFunction = "KESH::CKESHCallbackBase::SetErrorCodeAndNotify";
    TraceStep(kFunction, "%1: getting locks");
    {
        // This scope ends before m_WaitMutex is taken. Holding both would set a lock order that
        // other code has to follow.
        std::lock_guard<std::recursive_mutex> data(m_DataMutex);
        m_ErrorCode.store(code);
    }
    std::lock_guard<std::mutex> lock(m_WaitMutex);
    m_Done = true;
    TraceStep(kFunction, "%1: notify...");
    // The lock is held to the end of the function, so a woken waiter cannot return, and perhaps
    // drop the reply, before the code is read for the trace below.
    m_Condition.notify_all();
    TraceReturning(kFunction, m_ErrorCode.load());
    return KY_R_OK;
}

uint32_t CKESHTransactionReply::AddRef()
{
    return IncrementRef();
}

uint32_t CKESHTransactionReply::Release()
{
    return ReleaseCoClass(*this);
}

KYRESULT CKESHTransactionReply::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<PI::ITransactionReply>(PI::IID_ITransactionReply, this)});
}

KYRESULT CKESHTransactionReply::OnBegin(KYRESULT result, PI::ITransaction* transaction)
{
    KY_TRACE_ENTRY(KyTrace::CommonLibEngine, "KESH::CKESHTransactionReply::OnBegin");
    try
    {
        {
            std::lock_guard<std::recursive_mutex> data(m_DataMutex);
            // The same pointer again changes nothing; another one is held
            // before the old one is released.
            m_Transaction = transaction;
        }
        return SetErrorCodeAndNotify(result);
    }
    catch (const std::system_error&)
    {
        // A failing lock throws; the host gets a code instead of an exception.
        return KY_R_UNEXPECTED;
    }
}

void CKESHTransactionReply::KeepObject(IKyUnknown* object)
{
    std::lock_guard<std::recursive_mutex> data(m_DataMutex);
    // Nothing to do when the same pointer comes back, or when both are null.
    if (object == static_cast<IKyUnknown*>(m_Transaction.Get()))
        return;
    m_Transaction.Release();
    // Whatever the answer: an object that is no transaction leaves nothing.
    if (object != nullptr)
        object->QueryInterface(PI::IID_ITransaction, m_Transaction.PutOutVoid());
}

KYRESULT CKESHTransactionReply::OnCommit(KYRESULT result, IKyUnknown* object)
{
    KY_TRACE_ENTRY(KyTrace::CommonLibEngine, "KESH::CKESHTransactionReply::OnCommit");
    try
    {
        // KeepObject has released the data lock when it returns; the next call takes it again for
        // the code.
        KeepObject(object);
        return SetErrorCodeAndNotify(result);
    }
    catch (const std::system_error&)
    {
        return KY_R_UNEXPECTED;
    }
}

KYRESULT CKESHTransactionReply::OnRollback(KYRESULT result, IKyUnknown* object)
{
    KY_TRACE_ENTRY(KyTrace::CommonLibEngine, "KESH::CKESHTransactionReply::OnRollback");
    try
    {
        KeepObject(object);
        return SetErrorCodeAndNotify(result);
    }
    catch (const std::system_error&)
    {
        return KY_R_UNEXPECTED;
    }
}

KYRESULT CKESHTransactionReply::Wait(PI::ITransaction** transaction)
{
    if (transaction == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::CommonLibEngine, "KESH::CKESHTransactionReply::Wait", "obj");
        return KY_R_INVALID_POINTER;
    }
    // Waits without the data lock, which the host's answer needs in order to store its result.
    const KYRESULT code = CKESHCallbackBase::Wait();
    std::lock_guard<std::recursive_mutex> data(m_DataMutex);
    // The reply keeps its own reference, so a later OnCommit with the same pointer is recognised.
    m_Transaction.CopyTo(transaction);
    return code;
}
} // namespace KESH
