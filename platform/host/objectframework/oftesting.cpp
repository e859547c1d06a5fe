/*
 * Gives tests direct control of the process-wide stores and settings of the object framework: they
 * can reset them, swap the clock or a storage back end, fill a store with objects and read back
 * what it holds. Functions that need a store go through CStoreRegistry by instance name. Seed and
 * OpenTransactionManager open the store if it is not open yet, while the waiting, counting and
 * dumping functions only look for one and answer a default when none is found.
 */
#include "objectframework_testing.h"

#include "offramework.h"
#include "ofobjects.h"
#include "oftransaction.h"

namespace HostRuntime::ObjectFrameworkTesting
{
using namespace HostRuntime::ObjectFramework;

HostSupport::CPluginControl& Control()
{
    return FrameworkControl();
}

// Stores go first, then the factories that made their back ends, then the settings. A null clock
// or hook takes out whatever a test had installed, so nothing of one test reaches the next.
void Reset()
{
    CStoreRegistry::Instance().Reset();
    CStoreRegistry::Instance().ClearBackendFactories();
    FrameworkControl().Reset();
    CObjectFramework::SetStorageKind(PI::StorageKind::Sqlite);
    CObjectStore::SetClock(nullptr);
    CObjectStore::SetUnsubscribeWaitHook(nullptr);
    CObjectStore::SetApplyHook(nullptr);
    CObjectStore::SetLookupHook(nullptr);
    ObjectFramework::SetCallRecording(true);
}

// Unlike Reset, this keeps factories, clock and hooks. The next open of an instance therefore runs
// its registered factory again and loads what that back end kept, which is how a test plays a
// restart.
void CloseStores()
{
    CStoreRegistry::Instance().Reset();
}

void SetStorageKind(uint32_t kind)
{
    CObjectFramework::SetStorageKind(kind);
}

void SetClock(std::function<int64_t()> clock)
{
    CObjectStore::SetClock(std::move(clock));
}

void SetUnsubscribeWaitHook(std::function<void()> hook)
{
    CObjectStore::SetUnsubscribeWaitHook(std::move(hook));
}

void SetApplyHook(std::function<void()> hook)
{
    CObjectStore::SetApplyHook(std::move(hook));
}

void SetCallRecording(bool on)
{
    ObjectFramework::SetCallRecording(on);
}

void SetStorageBackend(const std::wstring& instanceName, StorageBackendFactory factory)
{
    CStoreRegistry::Instance().SetBackendFactory(instanceName, std::move(factory));
}

KYRESULT OpenTransactionManager(const KYCHAR* instanceName, PI::ITransactionManager** out)
{
    if (instanceName == nullptr || out == nullptr)
        return KY_R_INVALID_POINTER;
    *out = nullptr;
    return HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            std::shared_ptr<CObjectStore> store;
            const KYRESULT rc = CStoreRegistry::Instance().Open(instanceName, true, store);
            if (rc < 0)
                return rc;
            CKyCompPtr<CTransactionManager> manager(new CTransactionManager(store));
            *out = manager.Detach();
            return KY_R_OK;
        });
}

// Creates the whole list in one transaction, so a failure at one object leaves none of them
// committed. A parent must be in the store already or stand earlier in the list: for A, then B
// with parent A, Get finds A among the objects this transaction has created.
KYRESULT Seed(const KYCHAR* instanceName, const std::vector<CSeedObject>& objects)
{
    if (instanceName == nullptr)
        return KY_R_INVALID_POINTER;
    CInternalCalls internal;
    return HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            std::shared_ptr<CObjectStore> store;
            KYRESULT rc = CStoreRegistry::Instance().Open(instanceName, true, store);
            if (rc < 0)
                return rc;
            CKyCompPtr<CStoreTransaction> transaction(new CStoreTransaction(store));
            for (const CSeedObject& seed : objects)
            {
                CKyCompPtr<PI::ITransactionObject> parent;
                if (!CKyUUID(seed.Parent).IsNull() &&
                    (rc = transaction->Get(seed.Parent, parent.PutOut())) < 0)
                    break;
                CKyCompPtr<PI::ITransactionObject> object;
                if ((rc = transaction->Create(seed.GlobalId, seed.TypeName.c_str(), parent,
                                              object.PutOut())) < 0)
                    break;
                CKyCompPtr<PI::IAttributeAccess> attributes;
                if ((rc = object->GetAttributeAccess(attributes.PutOut())) < 0)
                    break;
                for (const auto& [id, value] : seed.Attributes)
                    if ((rc = attributes->SetAttribute(id, value)) < 0)
                        break;
                // The break above leaves only the attribute loop; this one stops the objects too.
                if (rc < 0)
                    break;
            }
            // BeginEnd has to succeed first, because TakeChanges gives an empty change set unless
            // the transaction is ending.
            if (rc >= 0 && (rc = transaction->BeginEnd()) >= 0)
                rc = store->Commit(transaction->TakeChanges());
            // Runs after a failure as well, and drops whatever the transaction still holds.
            transaction->Finish();
            return rc;
        });
}

bool WaitForNotifications(const KYCHAR* instanceName, std::chrono::milliseconds timeout)
{
    std::shared_ptr<CObjectStore> store =
        instanceName ? CStoreRegistry::Instance().Find(instanceName) : nullptr;
    // True also for a null name or an instance with no open store, since nothing can be queued
    // there.
    return !store || store->WaitNotificationsDelivered(timeout);
}

CStoreStatistics Statistics(const KYCHAR* instanceName)
{
    CStoreStatistics statistics;
    std::shared_ptr<CObjectStore> store =
        instanceName ? CStoreRegistry::Instance().Find(instanceName) : nullptr;
    if (!store)
        return statistics;
    statistics.Open = true;
    // The two counts are separate reads of the store, so a commit or a subscription that comes
    // between them shows in one only.
    statistics.Objects = store->ObjectCount();
    statistics.Subscriptions = store->SubscriptionCount();
    return statistics;
}
} // namespace HostRuntime::ObjectFrameworkTesting

namespace HostRuntime::ObjectFrameworkTesting
{
std::string Dump(const KYCHAR* instanceName)
{
    std::shared_ptr<CObjectStore> store =
        instanceName ? CStoreRegistry::Instance().Find(instanceName) : nullptr;
    return store ? store->Dump() : std::string();
}

std::string DumpValue(const KYVARIANT& value)
{
    return CObjectStore::DumpValue(value);
}
} // namespace HostRuntime::ObjectFrameworkTesting
