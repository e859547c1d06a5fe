/*
 * Serves the framework's client calls: initialising opens a store, the transaction manager begins
 * and ends transactions on it, and the object model looks objects up in it. Client calls pass
 * EnterCall first, where a test can refuse or record them, and then check their arguments. Calls
 * that take a reply only accept the work; they hand a function to a reply delivery, which does the
 * work and calls the reply, so a returned KY_R_OK says nothing about the outcome. Such a function
 * holds its own references, because the client may release the called object before it runs. A
 * transaction manager can be had only after the answer to Initialize has opened the store.
 */
#include "offramework.h"

#include "host/hostplugin.h"
#include "objectframework_testing.h"
#include "ofobjects.h"
#include "oftransaction.h"

#include "framework/kycomponent.h"

#include <atomic>
#include <utility>

namespace HostRuntime::ObjectFramework
{
using HostSupport::Guarded;

namespace
{
// Shared by every framework instance. Initialize reads it once, when it asks for the instance
// name, so a change reaches later calls only.
std::atomic<uint32_t> g_StorageKind{PI::StorageKind::Sqlite};

const HostPluginRegistrar s_Registrar(PI::CN_ObjectFramework, &CObjectFramework::Create,
                                      &ObjectFrameworkTesting::Reset);

// Takes over the string: the copy comes first because the handle is gone after the destroy. A null
// text, as a failed or skipped getter leaves it, becomes an empty string.
std::wstring TakeText(KYSTR text)
{
    std::wstring result = text != nullptr ? std::wstring(text) : std::wstring();
    KyDestroyString(text);
    return result;
}

// Runs one answer: it reaches the reply inside the call, later, or when
// released, as the control says.
void Answer(HostSupport::CReplyDelivery::Answer answer)
{
    // With inline replies the function has already run when this returns, and the client's reply
    // may have called back into the framework, so callers must hold no lock here.
    FrameworkControl().Replies().Deliver(std::move(answer));
}
} // namespace

// ---- CObjectModel ------------------------------------------------------------

CObjectModel::CObjectModel(std::shared_ptr<CObjectStore> store) : m_Store(std::move(store)) {}

uint32_t CObjectModel::AddRef()
{
    return m_RefCount.AddRef();
}

uint32_t CObjectModel::Release()
{
    return m_RefCount.Release([this]() noexcept { delete this; });
}

KYRESULT CObjectModel::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<PI::IObjectModel>(PI::IID_IObjectModel, this)});
}

KYRESULT CObjectModel::Get(const KYCHAR* typeName, PI::IObjectArray** ppObjects)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            // Counted before the arguments are looked at, so a chosen refusal wins even over a
            // null pointer and leaves the out pointer untouched. The three Get overloads share
            // this name: with a rule for occurrence 2, a Get by type followed by a Get by REF
            // fails the second.
            const KYRESULT rc = EnterCall(HOST_CALL("IObjectModel::Get"));
            if (rc < 0)
                return rc;
            if (ppObjects == nullptr)
                return KY_R_INVALID_POINTER;
            *ppObjects = nullptr;
            if (typeName == nullptr)
                return KY_R_INVALID_ARGUMENTS;
            const CTypeDef* type = m_Store->Catalog().FindByName(typeName);
            if (type == nullptr)
                return KY_R_NOT_EXISTING;
            std::vector<CKyCompPtr<PI::IObject>> objects = m_Store->ObjectsOfType(type);
            // A known type without objects answers like an unknown type, so a client never
            // receives an empty array.
            if (objects.empty())
                return KY_R_NOT_EXISTING;
            return MakeObjectArray(std::move(objects), ppObjects);
        });
}

KYRESULT CObjectModel::Get(KYREF ref, PI::IObject** ppObject)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("IObjectModel::Get"));
            if (rc < 0)
                return rc;
            if (ppObject == nullptr)
                return KY_R_INVALID_POINTER;
            *ppObject = nullptr;
            if (ref == nullptr)
                return KY_R_INVALID_ARGUMENTS;
            // The lookup goes by the six values, not by the handle's address, so any handle with
            // equal parts finds the same object. The handle stays the caller's.
            CRefKey key;
            for (int index = 0; index < 6; ++index)
                key.Parts[index] = ref->Parts[index];
            // The reference that comes with the lookup passes to the caller through Detach, so no
            // further AddRef is needed.
            CKyCompPtr<CStoreObject> object = m_Store->FindByRef(key);
            if (!object)
                return KY_R_NOT_EXISTING;
            *ppObject = object.Detach()->Face();
            return KY_R_OK;
        });
}

KYRESULT CObjectModel::Get(const KYUUID& globalId, PI::IObject** ppObject)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("IObjectModel::Get"));
            if (rc < 0)
                return rc;
            if (ppObject == nullptr)
                return KY_R_INVALID_POINTER;
            *ppObject = nullptr;
            CKyCompPtr<CStoreObject> object = m_Store->FindByUuid(globalId);
            if (!object)
                return KY_R_NOT_EXISTING;
            *ppObject = object.Detach()->Face();
            return KY_R_OK;
        });
}

// ---- CTransactionManager -----------------------------------------------------

CTransactionManager::CTransactionManager(std::shared_ptr<CObjectStore> store)
    : m_Store(std::move(store)), m_Model(new CObjectModel(m_Store))
{
}

uint32_t CTransactionManager::AddRef()
{
    return m_RefCount.AddRef();
}

uint32_t CTransactionManager::Release()
{
    return m_RefCount.Release([this]() noexcept { delete this; });
}

KYRESULT CTransactionManager::QueryInterface(const KYUUID& iid, void** ppv)
{
    return KyQueryInterface(iid, ppv, {KyFace<PI::ITransactionManager>(PI::IID_ITransactionManager, this)});
}

KYRESULT CTransactionManager::BeginTransaction(PI::ITransactionReply* reply)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            const KYRESULT rc = EnterCall(HOST_CALL("BeginTransaction"));
            if (rc < 0)
                return rc;
            if (reply == nullptr)
                return KY_R_INVALID_POINTER;
            // Must be read here, on the calling thread: the sweep ties an answer to the last call
            // of the current thread, and a second read answers 0. It also fixes the result now, so
            // a later SetAnswerResult does not change an answer still waiting.
            const KYRESULT answer = FrameworkControl().Replies().AnswerResult();
            CKyCompPtr<PI::ITransactionReply> replyRef(reply);
            // The answer keeps the store and not the manager, which may be gone by the time a held
            // answer is released.
            std::shared_ptr<CObjectStore> store = m_Store;
            Answer(
                [replyRef, store, answer]
                {
                    if (answer < 0)
                    {
                        replyRef->OnBegin(answer, nullptr);
                        return;
                    }
                    CKyCompPtr<CStoreTransaction> transaction;
                    KYRESULT result = KY_R_OK;
                    // On the delivery thread the Guarded around this call is no longer there, so
                    // running out of memory has to be turned into a result for the reply here.
                    try
                    {
                        transaction = new CStoreTransaction(store);
                    }
                    catch (const std::bad_alloc&)
                    {
                        result = KY_R_OUT_OF_MEMORY;
                    }
                    // The transaction is null on failure. The local reference goes when the answer
                    // ends, so a reply that wants to keep the transaction takes its own inside
                    // OnBegin.
                    replyRef->OnBegin(result, transaction.Get());
                });
            return KY_R_OK;
        });
}

// The common first half of commit and rollback. BeginEnd comes last, so a call refused for any
// earlier reason leaves the transaction untouched; on success impl carries the reference that the
// answer needs.
KYRESULT CTransactionManager::AcceptEnd(const HostSupport::CCallName& call, PI::ITransaction* transaction,
                                        PI::ITransactionReply* reply, CKyCompPtr<CStoreTransaction>& impl)
{
    const KYRESULT rc = EnterCall(call);
    if (rc < 0)
        return rc;
    if (transaction == nullptr || reply == nullptr)
        return KY_R_INVALID_POINTER;
    impl = ImplOf<CStoreTransaction>(transaction, IID_CStoreTransaction);
    // A transaction of another implementation yields no impl. Stores are compared, not managers,
    // so a transaction begun through a different manager of the same store is accepted.
    if (!impl || impl->StorePtr() != m_Store)
        return KY_R_INVALID_ARGUMENTS;
    return impl->BeginEnd();
}

KYRESULT CTransactionManager::CommitTransaction(PI::ITransaction* transaction, PI::ITransactionReply* reply)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            CKyCompPtr<CStoreTransaction> impl;
            if (const KYRESULT rc = AcceptEnd(HOST_CALL("CommitTransaction"), transaction, reply, impl);
                rc < 0)
                return rc;
            const KYRESULT answer = FrameworkControl().Replies().AnswerResult();
            CKyCompPtr<PI::ITransactionReply> replyRef(reply);
            Answer(
                [replyRef, impl, answer]
                {
                    // With a negative answer the changes are never handed to the store, so the
                    // failure reported to the client is a real one: nothing was committed.
                    KYRESULT result = answer;
                    if (answer >= 0)
                    {
                        try
                        {
                            result = impl->Store().Commit(impl->TakeChanges());
                        }
                        catch (const std::bad_alloc&)
                        {
                            result = KY_R_OUT_OF_MEMORY;
                        }
                    }
                    // Runs on success and failure alike, and before the reply, so the client's
                    // OnCommit meets a transaction that is already over.
                    impl->Finish();
                    replyRef->OnCommit(result, static_cast<PI::ITransaction*>(impl.Get()));
                });
            return KY_R_OK;
        });
}

KYRESULT CTransactionManager::RollbackTransaction(PI::ITransaction* transaction, PI::ITransactionReply* reply)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            CKyCompPtr<CStoreTransaction> impl;
            if (const KYRESULT rc = AcceptEnd(HOST_CALL("RollbackTransaction"), transaction, reply, impl);
                rc < 0)
                return rc;
            const KYRESULT answer = FrameworkControl().Replies().AnswerResult();
            CKyCompPtr<PI::ITransactionReply> replyRef(reply);
            Answer(
                [replyRef, impl, answer]
                {
                    // The changes go whatever the answer says: nothing can keep them.
                    impl->Finish();
                    // Only a failure is passed on: an answer result of 1 arrives as KY_R_OK, a
                    // negative one as it stands.
                    replyRef->OnRollback(answer < 0 ? answer : KY_R_OK,
                                         static_cast<PI::ITransaction*>(impl.Get()));
                });
            return KY_R_OK;
        });
}

KYRESULT CTransactionManager::GetModel(PI::IObjectModel** ppModel)
{
    const KYRESULT rc = EnterCall(HOST_CALL("GetModel"));
    if (rc < 0)
        return rc;
    if (ppModel == nullptr)
        return KY_R_INVALID_POINTER;
    // Every call hands out the one model made with the manager, each time with a reference of its
    // own.
    m_Model->AddRef();
    *ppModel = m_Model.Get();
    return KY_R_OK;
}

// ---- CObjectFramework --------------------------------------------------------

HostSupport::CPluginControl& CObjectFramework::Control()
{
    return FrameworkControl();
}

HostSupport::CHostInstanceList<CObjectFramework>& CObjectFramework::Instances()
{
    // Never destroyed, so a framework released late in the process's exit can still remove itself
    // from the list in its destructor.
    static HostSupport::CHostInstanceList<CObjectFramework>* instances =
        new HostSupport::CHostInstanceList<CObjectFramework>();
    return *instances;
}

void CObjectFramework::SetStorageKind(uint32_t kind)
{
    g_StorageKind = kind;
}

uint32_t CObjectFramework::StorageKind()
{
    return g_StorageKind;
}

// Moves the state from NotInitialized to Opening; the answer then makes it Ready or puts it back.
// Null pointers and a wrong state are refused by the return value, whereas a faulty configuration
// is reported through OnInitialize.
KYRESULT CObjectFramework::Initialize(PI::IObjectFrameworkConfiguration* configuration,
                                      PI::IObjectFrameworkReply* reply)
{
    return Guarded(
        [&]() -> KYRESULT
        {
            KYRESULT rc = EnterCall(HOST_CALL("Initialize"));
            if (rc < 0)
                return rc;
            if (configuration == nullptr || reply == nullptr)
                return KY_R_INVALID_POINTER;
            {
                // Check and change happen under one lock, so of two simultaneous calls one gets
                // through and the other is refused. The lock ends before the configuration, which
                // is client code, is called.
                std::lock_guard lock(m_Mutex);
                if (m_State != EState::NotInitialized)
                    return KY_R_INVALID_OBJECT_STATE;
                m_State = EState::Opening;
                m_Configuration = configuration;
            }
            // Counts accepted calls, not opened stores: a failed attempt and its retry make 2.
            Control().Lifecycle().Initialisations++;

            // The configuration is read inside the call; the store opens with the
            // answer, on whichever thread the answer runs.
            KYSTR text = nullptr;
            // The first failure sticks: later getters are skipped once configured is negative,
            // while TakeText still runs to release what was returned.
            KYRESULT configured = configuration->GetComponent(&text);
            const std::wstring component = TakeText(text);
            // The old string is already destroyed. Without this, a GetStorageInstanceName that is
            // skipped or fails without writing would leave the next TakeText to read and destroy
            // it again.
            text = nullptr;
            if (configured >= 0)
                configured = configuration->GetStorageInstanceName(g_StorageKind.load(), &text);
            const std::wstring instanceName = TakeText(text);
            uint8_t persistent = 0;
            if (configured >= 0)
                configured = configuration->GetStorageSupport(&persistent);
            if (configured >= 0 && instanceName.empty())
                configured = KY_R_INCONSISTENT_CONFIGURATION;

            // Read even when the configuration failed, because the accepted call owes an answer
            // either way and the sweep has to count it.
            const KYRESULT answer = Control().Replies().AnswerResult();
            // What the answer holds goes framework first, reply last (members go
            // in reverse order, whether the answer ran or was dropped). A client
            // that has seen its reply released thus knows the answer keeps no
            // framework: its own release may be the last, on its own thread.
            // The other way round, the last reference could go on the delivery
            // thread, which nothing joins, after the client has let go of the
            // configuration it handed over.
            struct CHeld
            {
                CKyCompPtr<PI::IObjectFrameworkReply> Reply;
                CKyCompPtr<CObjectFramework> Framework;
            };
            CHeld held{CKyCompPtr<PI::IObjectFrameworkReply>(reply), CKyCompPtr<CObjectFramework>(this)};
            // In Inline mode the answer goes through m_InitializeAnswer, so the shared delivery's
            // mode does not decide when it runs. In the other modes it queues, or is held, with
            // all other answers.
            HostSupport::CReplyDelivery& delivery =
                Control().Replies().Mode() == HostSupport::EReplyMode::Inline ? m_InitializeAnswer
                                                                              : Control().Replies();
            delivery.Deliver(
                [held = std::move(held), configured, answer, instanceName, persistent]
                {
                    CObjectFramework* self = held.Framework.Get();
                    // A configuration failure outranks an injected one, and the store is opened
                    // only when neither occurred.
                    KYRESULT result = configured < 0 ? configured : answer;
                    if (result >= 0)
                        result = self->OpenStore(instanceName, persistent != 0);
                    // A framework that did not open keeps nothing of its client.
                    CKyCompPtr<PI::IObjectFrameworkConfiguration> dropped;
                    // OpenStore resets the state for its own failures, but a configuration or
                    // injected failure never gets there, so it is done here for all of them. The
                    // configuration is only moved out under the lock.
                    if (result < 0)
                    {
                        std::lock_guard lock(self->m_Mutex);
                        self->m_State = EState::NotInitialized;
                        dropped = std::move(self->m_Configuration);
                    }
                    // Releases the configuration after the lock and before the reply. A client
                    // told of the failure thus finds its object let go, and may call Initialize
                    // again from inside OnInitialize.
                    dropped = nullptr;
                    held.Reply->OnInitialize(result, result >= 0 ? static_cast<PI::IObjectFramework*>(self)
                                                                 : nullptr);
                });
            return KY_R_OK;
        });
}

// Gives up the configuration only. The manager and the state stay, so an opened framework still
// hands out its transaction manager afterwards and refuses a second Initialize.
KYRESULT CObjectFramework::OnDeactivate()
{
    CKyCompPtr<PI::IObjectFrameworkConfiguration> configuration;
    {
        std::lock_guard lock(m_Mutex);
        configuration = std::move(m_Configuration);
    }
    // Released outside the lock: the client's object may do anything then.
    return KY_R_OK;
}

KYRESULT CObjectFramework::OpenStore(const std::wstring& instanceName, bool persistent)
{
    std::shared_ptr<CObjectStore> store;
    KYRESULT rc;
    try
    {
        rc = CStoreRegistry::Instance().Open(instanceName, persistent, store);
        if (rc >= 0)
        {
            // Built before the lock is taken, so a failed allocation leaves the members as they
            // were. Manager and Ready are then set together, and no other thread sees one without
            // the other.
            CKyCompPtr<CTransactionManager> manager(new CTransactionManager(store));
            std::lock_guard lock(m_Mutex);
            m_Manager = std::move(manager);
            m_State = EState::Ready;
            return KY_R_OK;
        }
    }
    catch (const std::bad_alloc&)
    {
        rc = KY_R_OUT_OF_MEMORY;
    }
    std::lock_guard lock(m_Mutex);
    m_State = EState::NotInitialized;
    return rc;
}

KYRESULT CObjectFramework::GetTransactionManager(PI::ITransactionManager** ppTransactionManager)
{
    const KYRESULT rc = EnterCall(HOST_CALL("GetTransactionManager"));
    if (rc < 0)
        return rc;
    if (ppTransactionManager == nullptr)
        return KY_R_INVALID_POINTER;
    std::lock_guard lock(m_Mutex);
    // Also the case after Initialize has returned KY_R_OK while its answer is still queued or
    // held.
    if (!m_Manager)
    {
        *ppTransactionManager = nullptr;
        return KY_R_NO_INIT;
    }
    m_Manager->AddRef();
    *ppTransactionManager = m_Manager.Get();
    return KY_R_OK;
}

std::shared_ptr<CObjectStore> CObjectFramework::Store() const
{
    std::lock_guard lock(m_Mutex);
    // Null until the store is open. The shared pointer keeps the store alive even if the framework
    // goes meanwhile.
    return m_Manager ? m_Manager->Store() : nullptr;
}
} // namespace HostRuntime::ObjectFramework
