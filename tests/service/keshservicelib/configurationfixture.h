// What the observation and read suites share: a ready service over a store
// seeded with report objects below its HmiRuntime object, links made in a
// transaction of that store, an observer that records what it is told (and
// can be waited on), and a transaction manager whose model answers what a test
// chooses (an object of the test's own, success without an object).
#pragma once

#include "support/countingfake.h"
#include "support/servicefixture.h"

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "objectmodel/objectmodel.h"
#include <pi/objectframework.h>
#include <pi/objecttype.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ConfigurationTest
{
using Access = KESH::CKESHServiceTestAccess;
using CSeedObject = HostRuntime::ObjectFrameworkTesting::CSeedObject;
namespace Testing = HostRuntime::ObjectFrameworkTesting;

inline CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{n, 0x4E11, 0x0B5E, {0x80, 0x7F, 0, 0, 0, 0, 0, 1}});
}

inline const CKyUUID kRuntime = Id(0xAAAA);

// One object below parent, with its name when given.
inline CSeedObject Object(const CKyString& typeName, const CKyUUID& id, const CKyUUID& parent = kRuntime,
                          const wchar_t* name = nullptr)
{
    CSeedObject object;
    object.TypeName = typeName.c_str();
    object.GlobalId = id;
    object.Parent = parent;
    if (name != nullptr)
        object.Attributes.emplace_back(2, CKyVariant(name)); // NamedObject::Name
    return object;
}

struct CObserved
{
    std::string Kind; // "create", "change", "delete"
    CKyUUID Id;
    bool MoreToCome = false;
    CKyUUID Parent;
    uint32_t AttributeId = 0;
    std::thread::id Thread;
};

class CRecordingObserver : public KyTest::TCountingFake<PI::IObjectNotification>
{
public:
    CRecordingObserver() : TCountingFake({PI::IID_IObjectNotification}) {}

    void OnAttributeChanged(PI::IObject* object, uint32_t attributeId, const KYVARIANT&,
                            const KYVARIANT&) override
    {
        CObserved event = Event("change", object);
        event.AttributeId = attributeId;
        Add(std::move(event));
    }
    void OnReset() override {}
    void OnCreate(PI::IObject* object, bool moreToCome, PI::IObject* parent) override
    {
        CObserved event = Event("create", object);
        event.MoreToCome = moreToCome;
        event.Parent = IdOf(parent);
        Add(std::move(event));
    }
    void OnDelete(PI::IObject* object) override { Add(Event("delete", object)); }
    void Reserved7() override {}
    void Reserved8() override {}
    void OnSynchronize(uint32_t, IKyUnknown*) override {}

    std::vector<CObserved> Events()
    {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    // The ids told so far, in order.
    std::vector<CKyUUID> Ids()
    {
        std::vector<CKyUUID> ids;
        for (const CObserved& event : Events())
            ids.push_back(event.Id);
        return ids;
    }
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = KyTest::ServiceWait)
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Events.size() >= count; });
    }
    // Runs inside every call, before it is recorded.
    std::function<void(const CObserved&)> During;

private:
    static CObserved Event(const char* kind, PI::IObject* object)
    {
        CObserved event;
        event.Kind = kind;
        event.Id = IdOf(object);
        return event;
    }
    static CKyUUID IdOf(PI::IObject* object)
    {
        KYUUID id{};
        if (object == nullptr || object->GetUuid(&id) < 0)
            return CKyUUID();
        return CKyUUID(id);
    }
    void Add(CObserved event)
    {
        event.Thread = std::this_thread::get_id();
        if (During)
            During(event);
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(std::move(event));
        m_Changed.notify_all();
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<CObserved> m_Events;
};

// A committed object of the tests' own: it answers its global id and records
// its subscriptions; everything else is not implemented.
class CFakeObject : public KyTest::TCountingFake<PI::IObject>
{
public:
    explicit CFakeObject(const CKyUUID& id) : TCountingFake({PI::IID_IObject}), GlobalId(id) {}
    KYRESULT GetAttributeAccess(PI::IAttributeAccess**) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT GetLinkAccess(PI::ILinkAccess**) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT GetObjectType(PI::IObjectType**) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT GetParent(PI::IObject**) override { return KY_R_NOT_EXISTING; }
    KYRESULT Subscribe(bool subscribe, PI::IObjectTypeArray*, PI::IObjectNotification*) override
    {
        Subscriptions.push_back(subscribe);
        if (During)
            During(subscribe);
        return KY_R_OK;
    }
    KYRESULT GetUuid(KYUUID* pUuid) override
    {
        *pUuid = GlobalId;
        return KY_R_OK;
    }
    KYRESULT GetRef(KYREF*) override { return KY_R_NOT_IMPLEMENTED; }

    CKyUUID GlobalId;
    std::vector<bool> Subscriptions;
    // Runs inside every Subscribe.
    std::function<void(bool)> During;
};

// A transaction manager with a model of the tests' own: a lookup by id answers
// Object (or success and no object), a lookup by type name TypeResult.
class CFakeModel : public KyTest::TCountingFake<PI::IObjectModel>
{
public:
    CFakeModel() : TCountingFake({PI::IID_IObjectModel}) {}
    KYRESULT Get(const KYCHAR*, PI::IObjectArray** ppObjects) override
    {
        *ppObjects = nullptr;
        return TypeResult;
    }
    KYRESULT Get(KYREF, PI::IObject** ppObject) override
    {
        *ppObject = nullptr;
        return KY_R_NOT_EXISTING;
    }
    KYRESULT Get(const KYUUID&, PI::IObject** ppObject) override
    {
        *ppObject = Object;
        if (Object != nullptr)
            Object->AddRef();
        return KY_R_OK;
    }

    PI::IObject* Object = nullptr;
    KYRESULT TypeResult = KY_R_NOT_EXISTING;
};

class CFakeManager : public KyTest::TCountingFake<PI::ITransactionManager>
{
public:
    CFakeManager() : TCountingFake({PI::IID_ITransactionManager}) {}
    KYRESULT BeginTransaction(PI::ITransactionReply*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT CommitTransaction(PI::ITransaction*, PI::ITransactionReply*) override
    {
        return KY_R_NOT_SUPPORTED;
    }
    KYRESULT GetModel(PI::IObjectModel** ppModel) override
    {
        Model.AddRef();
        *ppModel = &Model;
        return KY_R_OK;
    }
    KYRESULT RollbackTransaction(PI::ITransaction*, PI::ITransactionReply*) override
    {
        return KY_R_NOT_SUPPORTED;
    }

    CFakeModel Model;
};

// A ready service (without its start-up thread) over a store that holds the
// HmiRuntime object kRuntime.
class ConfigurationServiceTest : public KyTest::ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        MakeReadyWithoutStartup(kRuntime);
    }

    // A new observer that lives until the store is closed at the end of the
    // test, so that a subscription left in place never outlives its sink.
    CRecordingObserver& NewObserver()
    {
        return *m_Observers.emplace_back(std::make_unique<CRecordingObserver>());
    }

    // Links the targets, in order, into the owner's relation and commits, in
    // one transaction of the service's store.
    void Link(const CKyUUID& owner, uint32_t relationId, std::initializer_list<CKyUUID> targets)
    {
        CKyCompPtr<PI::ITransaction> transaction;
        ASSERT_EQ(KY_R_OK, Access::BeginTransaction(Service(), transaction.PutOut()));
        CKyCompPtr<PI::ITransactionObject> object;
        ASSERT_EQ(KY_R_OK, transaction->Get(owner, object.PutOut()));
        CKyCompPtr<PI::IObjectType> type;
        ASSERT_EQ(KY_R_OK, object->GetObjectType(type.PutOut()));
        CKyCompPtr<PI::IRelationInfo> relation;
        ASSERT_EQ(KY_R_OK, type->GetRelation(relationId, relation.PutOut()));
        CKyCompPtr<PI::ILinkAccess> access;
        ASSERT_EQ(KY_R_OK, object->GetLinkAccess(access.PutOut()));
        CKyCompPtr<PI::ILinkCollection> links;
        ASSERT_EQ(KY_R_OK, access->GetLinkedObjects(relation, links.PutOut()));
        for (const CKyUUID& target : targets)
        {
            CKyCompPtr<PI::ITransactionObject> linked;
            ASSERT_EQ(KY_R_OK, transaction->Get(target, linked.PutOut()));
            ASSERT_EQ(KY_R_OK, links->Add(linked));
        }
        ASSERT_EQ(KY_R_OK, Access::CommitTransaction(Service(), transaction));
    }

private:
    std::vector<std::unique_ptr<CRecordingObserver>> m_Observers;
};
} // namespace ConfigurationTest
