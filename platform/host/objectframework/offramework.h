// "PIObjectFramework": the framework plug-in, its transaction manager and its
// object model, over the store of the storage instance that the configuration
// names.
//
// Every answer through a reply goes through FrameworkControl().Replies(), so a
// test chooses whether it comes inside the call, later on the delivery thread,
// or only when released; a negative answer result makes the answers carry that
// failure (a commit answered so applies nothing). A call refused by failure
// injection answers nothing.
//
// Call names for failure injection and recording: "Activate", "Deactivate",
// "Initialize", "GetTransactionManager", "BeginTransaction",
// "CommitTransaction", "RollbackTransaction", "GetModel", "IObjectModel::Get",
// "ITransaction::Create", "ITransaction::Delete", "ITransaction::Get",
// "IObject::GetAttributeAccess", "IObject::GetLinkAccess",
// "IObject::GetObjectType", "IObject::GetParent", "IObject::Subscribe",
// "IObject::GetUuid", "IObject::GetRef", "ITransactionObject::GetAttributeAccess",
// "ITransactionObject::GetLinkAccess", "ITransactionObject::GetObjectType",
// "ITransactionObject::GetUuid", "ITransactionObject::GetRef",
// "IAttributeAccess::GetAttribute",
// "IAttributeAccess::SetAttribute", "ILinkAccess::GetLinkedObjects",
// "ILinkCollection::Add", "ILinkCollection::Count", "ILinkCollection::ElementAt",
// "ILinkCollection::Remove", "ILinkCollection::Clear",
// "ILinkedObjectCollection::Count", "ILinkedObjectCollection::ElementAt", and
// "StoreChanges" (the hand-over of a commit's change set to the storage back
// end: refusing it fails the commit with nothing applied).
#pragma once

#include "ofcontrol.h"
#include "ofstore.h"

#include <pi/objectframework.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace HostRuntime::ObjectFramework
{
class CStoreTransaction;

class CObjectModel final : public PI::IObjectModel
{
public:
    explicit CObjectModel(std::shared_ptr<CObjectStore> store);

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT Get(const KYCHAR* typeName, PI::IObjectArray** ppObjects) override;
    KYRESULT Get(KYREF ref, PI::IObject** ppObject) override;
    KYRESULT Get(const KYUUID& globalId, PI::IObject** ppObject) override;

private:
    ~CObjectModel() = default;

    HostSupport::CHostRefCount m_RefCount;
    const std::shared_ptr<CObjectStore> m_Store;
};

class CTransactionManager final : public PI::ITransactionManager
{
public:
    explicit CTransactionManager(std::shared_ptr<CObjectStore> store);

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    KYRESULT BeginTransaction(PI::ITransactionReply* reply) override;
    KYRESULT CommitTransaction(PI::ITransaction* transaction, PI::ITransactionReply* reply) override;
    KYRESULT GetModel(PI::IObjectModel** ppModel) override;
    KYRESULT RollbackTransaction(PI::ITransaction* transaction, PI::ITransactionReply* reply) override;

    const std::shared_ptr<CObjectStore>& Store() const noexcept { return m_Store; }

private:
    ~CTransactionManager() = default;
    // The checks that commit and rollback share; success leaves the
    // transaction Ending and impl set.
    KYRESULT AcceptEnd(const HostSupport::CCallName& call, PI::ITransaction* transaction,
                       PI::ITransactionReply* reply, CKyCompPtr<CStoreTransaction>& impl);

    HostSupport::CHostRefCount m_RefCount;
    const std::shared_ptr<CObjectStore> m_Store;
    CKyCompPtr<CObjectModel> m_Model;
};

// States: NotInitialized --Initialize accepted--> Opening --store open
// (OpenStore)--> Ready; a failed opening goes back to NotInitialized.
//
// Initialize never answers inside the call, whatever the reply mode: the
// caller may hold the lock that its OnInitialize takes. With replies Inline it
// answers on the framework's own delivery thread; Later and Held go through
// the control like every other answer.
class HOSTSUPPORT_API CObjectFramework final
    : public HostSupport::CHostPluginBase<CObjectFramework, PI::IObjectFramework, PI::IID_IObjectFramework>
{
public:
    static HostSupport::CPluginControl& Control();
    static HostSupport::CHostInstanceList<CObjectFramework>& Instances();

    // The storage kind asked of the configuration (PI::StorageKind).
    static void SetStorageKind(uint32_t kind);
    static uint32_t StorageKind();

    KYRESULT Initialize(PI::IObjectFrameworkConfiguration* configuration,
                        PI::IObjectFrameworkReply* reply) override;
    KYRESULT GetTransactionManager(PI::ITransactionManager** ppTransactionManager) override;
    // Drops the configuration kept since Initialize.
    KYRESULT OnDeactivate();

    // The store this framework opened; null before.
    std::shared_ptr<CObjectStore> Store() const;

private:
    enum class EState
    {
        NotInitialized,
        Opening,
        Ready
    };

    KYRESULT OpenStore(const std::wstring& instanceName, bool persistent);

    mutable std::mutex m_Mutex;
    EState m_State = EState::NotInitialized;
    CKyCompPtr<CTransactionManager> m_Manager;
    // The client's configuration, kept from Initialize until Deactivate (or the
    // end of the framework), as the real framework keeps it. The reply sink is
    // kept only by the pending answer: the client holds the framework for
    // good, so keeping the sink here would make a cycle nobody breaks.
    CKyCompPtr<PI::IObjectFrameworkConfiguration> m_Configuration;
    // Answers Initialize when replies are Inline. The answer may drop the last
    // reference to this framework on that delivery's own thread, which the
    // delivery survives. It drops the framework before the reply, so a client
    // that waits until its reply is released has the framework to itself.
    HostSupport::CReplyDelivery m_InitializeAnswer;
};
} // namespace HostRuntime::ObjectFramework
