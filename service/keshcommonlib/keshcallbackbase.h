// The waitable reply of the host's asynchronous calls, and the reply of the
// transaction manager built on it.
//
// CKESHCallbackBase is a one-shot signal that carries a result code:
//
//   armed --SetErrorCodeAndNotify--> signalled --end of Wait--> armed
//
// Notifications are not counted: two before one Wait wake it once, with the
// code of the later one; a notification that comes before Wait starts is not
// lost. There is no time-out: a host that never answers keeps the waiter
// blocked.
#pragma once

#include "framework/kycomponent.h"
#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include <pi/objectframework.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace KESH
{
class CKESHCallbackBase
{
public:
    CKESHCallbackBase() = default;
    CKESHCallbackBase(const CKESHCallbackBase&) = delete;
    CKESHCallbackBase& operator=(const CKESHCallbackBase&) = delete;
    virtual ~CKESHCallbackBase() = default;

    // Blocks until signalled, re-arms and answers the stored code.
    KYRESULT Wait();
    // Stores the code and wakes every waiting thread; always answers 0.
    KYRESULT SetErrorCodeAndNotify(KYRESULT code);

protected:
    // Guards the stored code and, in derived replies, what they keep.
    std::recursive_mutex m_DataMutex;
    // Written under m_DataMutex and read by Wait under m_WaitMutex, so the two
    // locks do not order it: atomic. Stored before m_Done is set under
    // m_WaitMutex, so the thread that sees m_Done also sees this code.
    std::atomic<KYRESULT> m_ErrorCode{KY_R_OK};
    // Guards m_Done; m_Condition waits on it. Never held with m_DataMutex.
    std::mutex m_WaitMutex;
    std::condition_variable m_Condition;
    bool m_Done = false;
};

// The reply handed to BeginTransaction, CommitTransaction and
// RollbackTransaction; one object per host call. It keeps the transaction the
// host answers with.
class CKESHTransactionReply : public PI::ITransactionReply,
                              public CKESHCallbackBase,
                              public CKyCoClass,
                              public CKyAtomicRefCount
{
public:
    CKESHTransactionReply() = default;

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT OnBegin(KYRESULT result, PI::ITransaction* transaction) override;
    KYRESULT OnCommit(KYRESULT result, IKyUnknown* object) override;
    KYRESULT OnRollback(KYRESULT result, IKyUnknown* object) override;

    using CKESHCallbackBase::Wait;
    // The wait after BeginTransaction: the host's code, and in *transaction the
    // transaction it delivered (one reference) or null, whatever the code. A
    // null out-pointer answers KY_R_INVALID_POINTER before any waiting.
    KYRESULT Wait(PI::ITransaction** transaction);

protected:
    ~CKESHTransactionReply() override = default;

private:
    // Keeps the answer of an OnCommit or OnRollback as a transaction.
    void KeepObject(IKyUnknown* object);

    CKyCompPtr<PI::ITransaction> m_Transaction;
};
} // namespace KESH
