// What the object framework suites share: a fresh host with a small type
// model of our own, counting fakes of the replies and of a notification sink
// that a test can wait on, and helpers that run one framework call to its
// answer.
//
// The model, defined through the type factory's builders:
//   Root (abstract)       13 Ref, 19 GlobalId (provided), 16 Author, 17 CreationTime
//   Runtime : System      the top of the tree (System is abstract, kind System)
//   Item : Root (abstract, kind Object)  1 ItemId, 2 Name, 6 Parent -> System | Item (to-one)
//   Trigger : Item (abstract)   TimerTrigger 0x10001, TagTrigger 0x10002
//   Template : Item 0x10003
//   Task : Item 0x10004   64 Template -> Template (to-one, inverse "Tasks"),
//                         65 Triggers -> Trigger (inverse "Tasks"), 66 Enable
#pragma once

#include "host/objectframework/objectframework_testing.h"
#include "host/objectframework/offramework.h"
#include "host/objectframework/ofstore.h"
#include "host/typefactory/typeregistry.h"

#include "framework/kyarray.h"
#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "support/countingfake.h"
#include "support/hostfixture.h"
#include <kycore/kycore_testing.h>
#include <pi/objectframework.h>
#include <pi/objecttype.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace OfTest
{
using namespace std::chrono_literals;
using HostRuntime::ObjectFramework::CObjectFramework;
namespace Testing = HostRuntime::ObjectFrameworkTesting;

// CConfiguration answers with this name and the Seed helpers write under it, so seeded objects
// land in the instance that the framework is given. Changing one side alone leaves the tests
// looking at a different instance.
inline constexpr const KYCHAR* kInstance = L"StorageManager_Reporting_Sqlite";
// An upper bound, not a delay: WaitFor returns as soon as its condition holds, so the ten seconds
// are spent in full only when an answer is missing.
inline constexpr std::chrono::milliseconds kWait = 10s;

// These ids must stay equal to the ones DefineModel registers. kParent, kTemplate and kTriggers
// name relations and go to Link and Links; the others up to kEnable name attributes and go to Set
// and Attribute.
inline constexpr uint32_t kName = 2;
inline constexpr uint32_t kAuthor = 16;
inline constexpr uint32_t kCreationTime = 17;
inline constexpr uint32_t kGlobalId = 19;
inline constexpr uint32_t kRef = 13;
inline constexpr uint32_t kParent = 6;
inline constexpr uint32_t kTemplate = 64;
inline constexpr uint32_t kTriggers = 65;
inline constexpr uint32_t kEnable = 66;
inline constexpr uint32_t kTimerTriggerId = 0x10001;
inline constexpr uint32_t kTagTriggerId = 0x10002;
inline constexpr uint32_t kTemplateId = 0x10003;
inline constexpr uint32_t kTaskId = 0x10004;

// Ids differ in their first field alone, which is the part that Dump prints: Id(5) shows up there
// as 5. Two calls with the same number give equal ids.
inline CKyUUID Id(uint32_t n)
{
    return CKyUUID(n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8});
}

inline CKyVariant Text(const wchar_t* text)
{
    return CKyVariant(text);
}

// Defines the model; fails the test when the factory refuses a step.
inline void DefineModel();

// The framework's configuration as the service hands it over. A framework
// keeps it until it is deactivated or destroyed, so a test declares it before
// the framework that it is handed to.
class CConfiguration : public KyTest::TCountingFake<PI::IObjectFrameworkConfiguration>
{
public:
    // The interface list tells the counting fake which ids it answers to.
    CConfiguration() : TCountingFake({PI::IID_IObjectFrameworkConfiguration}) {}
    ~CConfiguration() override
    {
        // The configuration is a member or a local of the test, so a reference left over here
        // would point at dead memory later. The failure names the culprit while it can still be
        // found.
        if (References() != 0)
            ADD_FAILURE() << "a framework still holds the configuration when it goes";
    }
    std::wstring InstanceName = kInstance;
    // A negative value makes GetStorageInstanceName fail with that code and leave its out
    // parameter alone; zero or a positive value lets it hand out InstanceName.
    KYRESULT InstanceNameResult = 0;
    // The kind last passed to GetStorageInstanceName. It is recorded before the result is chosen,
    // so a test can read it after a refused call too.
    uint32_t AskedKind = 0;

    KYRESULT GetComponent(KYSTR* out) override;
    KYRESULT GetLoggingConfiguration(IKyUnknown**) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT Reserved5(void*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetLoggingSupport(uint8_t*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetLoggingServiceId(KYUUID*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetRdfBuildNumer(uint32_t*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetStorageInstanceName(uint32_t kind, KYSTR* out) override;
    KYRESULT GetStorageSupport(uint8_t* out) override
    {
        *out = 1;
        return 0;
    }
    KYRESULT GetTransientSupport(uint8_t*) override { return KY_R_NOT_SUPPORTED; }
};

// A counting fake that a test owns on its stack and that records answers.
// WaitFor blocks (bounded) until the count of answers is reached and, for a
// reply, until the framework has dropped its references as well: it may drop
// the last one on its own thread just after the answer, and the fake must
// outlive that.
template <class I> class TWaitableFake : public KyTest::TCountingFake<I>
{
public:
    // With waitForRelease set, WaitFor also needs the reference count to be back at zero. That
    // suits a fake on the stack of a helper, which goes as soon as the helper returns.
    TWaitableFake(std::initializer_list<KYUUID> ids, bool waitForRelease)
        : KyTest::TCountingFake<I>(ids), m_WaitForRelease(waitForRelease)
    {
    }
    // Nothing is deleted by the last Release, since the owner is a stack frame or a test. The
    // count is therefore checked here, when the storage really ends.
    ~TWaitableFake() override
    {
        if (this->References() != 0)
            ADD_FAILURE() << "a fake is still referenced when it goes";
    }

    uint32_t Release() override
    {
        // Counted and told under the lock, so that a waiter that sees the
        // count has also seen this call end.
        std::lock_guard lock(m_Mutex);
        const uint32_t count = KyTest::TCountingFake<I>::Release();
        m_Changed.notify_all();
        return count;
    }

    // Returns false on timeout. The count is a total since construction and is not reset by a
    // wait, so a fake used for a second answer has to be waited on with 2, not with 1 again.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock lock(m_Mutex);
        // The predicate is tested under the lock before the first sleep, so an answer that came
        // inside the call, as in inline mode, is seen at once and no wakeup can be missed.
        return m_Changed.wait_for(
            lock, timeout,
            [&] { return m_Answers >= count && (!m_WaitForRelease || this->References() == 0); });
    }
    size_t Answers()
    {
        std::lock_guard lock(m_Mutex);
        return m_Answers;
    }

protected:
    // Called last by the derived classes, once their fields are written, so that a waiter that
    // sees the new count also sees the data. The caller must have let go of m_Mutex: it is not
    // recursive and is taken again here.
    void Answered()
    {
        std::lock_guard lock(m_Mutex);
        ++m_Answers;
        // Told while the lock is still held. A waiter can then not return and destroy the
        // condition variable before this call has finished with it.
        m_Changed.notify_all();
    }
    // Guards the answer count and also what the derived classes record, hence protected. Tests
    // read a reply's fields without it, which is sound after a successful WaitFor as long as no
    // further answer is on its way.
    std::mutex m_Mutex;

private:
    std::condition_variable m_Changed;
    size_t m_Answers = 0;
    const bool m_WaitForRelease;
};

// Records the answer to Initialize. It waits for release, so it can live on the stack of
// StartFramework.
class CFrameworkReply : public TWaitableFake<PI::IObjectFrameworkReply>
{
public:
    CFrameworkReply() : TWaitableFake({PI::IID_IObjectFrameworkReply}, true) {}
    void OnInitialize(KYRESULT result, PI::IObjectFramework* framework) override;
    // Starts at 1, which is neither success (0) nor an error (negative), so a test that expects 0
    // also fails when no answer came.
    KYRESULT Result = 1;
    // A plain pointer without a reference: it is good for comparing, or for use while someone else
    // keeps the framework alive.
    PI::IObjectFramework* Framework = nullptr;
    // The thread that delivered the answer. Comparing it with the test's own thread tells an
    // answer given inside the call from one delivered elsewhere.
    std::thread::id Thread;
};

// One fake for the three transaction answers; Kind says which of them came last. A second answer
// overwrites the fields of the first.
class CTransactionReply : public TWaitableFake<PI::ITransactionReply>
{
public:
    CTransactionReply() : TWaitableFake({PI::IID_ITransactionReply}, true) {}
    KYRESULT OnBegin(KYRESULT result, PI::ITransaction* transaction) override;
    KYRESULT OnCommit(KYRESULT result, IKyUnknown* object) override;
    KYRESULT OnRollback(KYRESULT result, IKyUnknown* object) override;

    KYRESULT Result = 1;
    std::string Kind;
    // Holds a real reference. The fixture's helpers clear it before they return, and a test that
    // keeps its own reply keeps the transaction alive through it.
    CKyCompPtr<PI::ITransaction> Transaction;
    std::thread::id Thread;
};

// A notification as recorded by CSink. AttributeId and NewValue are filled for "change",
// MoreToCome and Parent for "create"; elsewhere they keep their defaults. The smart pointers keep
// the objects alive as long as a copy of the event exists.
struct CEvent
{
    std::string Kind; // "create", "change", "delete"
    CKyCompPtr<PI::IObject> Object;
    uint32_t AttributeId = 0;
    std::wstring NewValue;
    bool MoreToCome = false;
    CKyCompPtr<PI::IObject> Parent;
};

class CSink : public TWaitableFake<PI::IObjectNotification>
{
public:
    // Passing false lets WaitFor return on the count alone, since a registered sink is still
    // referenced while events arrive. The destructor check stays, so the references must be gone
    // before the sink is.
    CSink() : TWaitableFake({PI::IID_IObjectNotification}, false) {}
    void OnAttributeChanged(PI::IObject* object, uint32_t attributeId, const KYVARIANT& oldValue,
                            const KYVARIANT& newValue) override;
    // Resets and synchronize calls are dropped without being counted, so a WaitFor on a number of
    // events is not satisfied by them.
    void OnReset() override {}
    void OnCreate(PI::IObject* object, bool moreToCome, PI::IObject* parent) override;
    void OnDelete(PI::IObject* object) override;
    void Reserved7() override {}
    void Reserved8() override {}
    void OnSynchronize(uint32_t, IKyUnknown*) override {}

    std::vector<CEvent> Events();
    // Runs inside every notification, on the delivery thread.
    std::function<void(const CEvent&)> During;

private:
    // The common end of the three recording callbacks: it runs the test's hook, stores the event
    // and then counts it.
    void Add(CEvent event);
    std::vector<CEvent> m_Events;
};

// A fresh host with the model defined, the framework initialised on kInstance
// and its transaction manager at hand. Replies come inside the calls unless a
// test chooses otherwise.
class ObjectFrameworkTest : public KyTest::FreshHostTest
{
protected:
    void SetUp() override;
    void TearDown() override;
    // The types the store works with; our own small model unless a suite
    // chooses another.
    virtual void DefineTypes() { DefineModel(); }

    // One framework instance, initialised; fails the test otherwise.
    CKyCompPtr<PI::ITransactionManager> StartFramework();

    CKyCompPtr<PI::ITransaction> Begin();
    KYRESULT Commit(PI::ITransaction* transaction);
    KYRESULT Rollback(PI::ITransaction* transaction);
    CKyCompPtr<PI::ITransactionObject> Create(PI::ITransaction* transaction, const wchar_t* typeName,
                                              const CKyUUID& id, PI::ITransactionObject* parent);
    CKyCompPtr<PI::ITransactionObject> Get(PI::ITransaction* transaction, const CKyUUID& id);
    KYRESULT Set(PI::ITransactionObject* object, uint32_t attributeId, const CKyVariant& value);
    KYRESULT Link(PI::ITransaction* transaction, PI::ITransactionObject* object, uint32_t relationId,
                  PI::ITransactionObject* target);
    CKyCompPtr<PI::ILinkCollection> Links(PI::ITransactionObject* object, uint32_t relationId);

    CKyCompPtr<PI::IObject> Committed(const CKyUUID& id);
    // The global ids of the committed objects of the type (and derived), in
    // the model's order; empty for KY_R_NOT_EXISTING.
    std::vector<CKyUUID> OfType(const wchar_t* typeName, KYRESULT* result = nullptr);
    // The global ids the committed object links under the relation name.
    std::vector<CKyUUID> Linked(PI::IObject* object, const wchar_t* relationName, KYRESULT* result = nullptr);
    std::wstring Attribute(PI::IObject* object, uint32_t attributeId);
    std::wstring Attribute(PI::ITransactionObject* object, uint32_t attributeId);
    // Every committed object with its type, name, author, parent and links, one
    // line each, in creation order: two equal dumps mean an equal store.
    std::string Dump();

    // Seeds Runtime R, template T, triggers A (timer) and B (tag) and task K
    // linked to T and A, all below R.
    void SeedSample();
    // Seeds Runtime R and count templates Id(100), Id(101), ... below it.
    void SeedTemplates(uint32_t count);

    // Kept by the framework from Initialize on. It outlives every framework:
    // the end of the fresh host (TearDown) waits until they are all gone.
    CConfiguration m_Configuration;
    // The fixture's hold on the framework it started. The helpers below work through it, and
    // TearDown gives it back before the host is taken apart.
    CKyCompPtr<PI::ITransactionManager> m_Manager;
    // Constructed with the fixture, before SetUp creates anything, and asked for its balance as
    // the last step of TearDown.
    KyLiveHandleCheck m_Handles;
};

// Readers linger in a lookup's section between finding an object and taking
// its reference, for the given number of yields, so that writers find them
// inside. The testing reset drops the hook.
template <int Yields> class TLingeringLookupTest : public ObjectFrameworkTest
{
protected:
    void SetUp() override
    {
        // The base comes first: the framework starts and its first answers arrive without the
        // delay, and the hook then slows the lookups of the test itself.
        ObjectFrameworkTest::SetUp();
        HostRuntime::ObjectFramework::CObjectStore::SetLookupHook(&Linger);
    }

private:
    // Static because the store takes a plain function address. The number of yields is therefore a
    // template argument, not a member.
    static void Linger()
    {
        for (int n = 0; n < Yields; ++n)
            std::this_thread::yield();
    }
};

// The fixed ids that SeedSample uses, 1 to 5, which are also the numbers to look for in a Dump.
// SeedTemplates starts at 100 to stay clear of them.
inline const CKyUUID kRuntime = Id(1);
inline const CKyUUID kTemplateT = Id(2);
inline const CKyUUID kTriggerA = Id(3);
inline const CKyUUID kTriggerB = Id(4);
inline const CKyUUID kTaskK = Id(5);

// ---- implementations ----------------------------------------------------------

inline std::wstring TakeText(KYSTR text)
{
    // Takes over the string: the text is copied first, then the original is destroyed, so the
    // caller must not use it again. A null string gives an empty result.
    std::wstring result = text != nullptr ? text : L"";
    KyDestroyString(text);
    return result;
}

// Types are defined base first, and relation targets exist before they are named, except Item,
// which its own Parent relation names while it is being built. A new type belongs after its base
// and its targets.
inline void DefineModel()
{
    CKyCompPtr<PI::IObjectTypeFactory> factory = HostRuntime::TypeFactory::CreateFactory();
    ASSERT_TRUE(factory);
    // Creates one type and returns its builder for attributes and relations. Types that need none
    // simply drop it. The name in the failure text tells which of the many calls was refused.
    auto define =
        [&](const wchar_t* name, PI::ObjectKind kind, uint32_t typeId, const wchar_t* base, bool isAbstract)
    {
        CKyCompPtr<PI::IObjectTypeBuilder> builder;
        EXPECT_EQ(
            0, factory->CreateObjectType(name, kind, typeId, 1, base, isAbstract ? 1 : 0, builder.PutOut()))
            << HostSupport::ToUtf8(name);
        return builder;
    };
    auto stored =
        [](PI::IObjectTypeBuilder* builder, uint32_t id, const wchar_t* name, PI::AttributeType type)
    {
        KYVARIANT empty;
        KyVariantInit(&empty);
        EXPECT_EQ(0, builder->AddAttribute(id, name, type, empty)) << HostSupport::ToUtf8(name);
    };
    // A relation takes two ids and two names: its own and those of the uuid attribute beside it,
    // such as 6 Parent with 21 ParentGlobalId. Both must be free within the type and its bases.
    auto relation = [](PI::IObjectTypeBuilder* builder, uint32_t id, const wchar_t* name, uint32_t uuidId,
                       const wchar_t* uuidName, const wchar_t* inverse, bool toOne,
                       std::initializer_list<const wchar_t*> targets)
    {
        CKyCompPtr<PI::IRelationBuilder> links;
        // ASSERT leaves this lambda, not DefineModel, so a refused relation skips its targets
        // while the remaining types are still defined; the test is marked as failed either way.
        ASSERT_EQ(0,
                  builder->AddRelation(id, name, uuidId, uuidName, inverse, toOne ? 1 : 0, links.PutOut()));
        for (const wchar_t* target : targets)
            EXPECT_EQ(0, links->AddTargetType(target));
    };
    {
        // The braces end the builder's life before the next type is defined.
        auto root = define(L"Root", PI::ObjectKind::BaseObject, 0, L"", true);
        EXPECT_EQ(
            0, root->AddProvidedAttribute(kRef, L"Ref", PI::AttributeType::Ref, L"PIOstraAttributeProvider"));
        stored(root, kAuthor, L"Author", PI::AttributeType::String);
        stored(root, kCreationTime, L"CreationTime", PI::AttributeType::DateTime);
        EXPECT_EQ(0, root->AddProvidedAttribute(kGlobalId, L"GlobalId", PI::AttributeType::Uuid,
                                                L"PIOstraAttributeProvider"));
    }
    define(L"System", PI::ObjectKind::System, 0, L"Root", true);
    // The concrete type for the top of the tree. It derives from Root but not from Item, so it has
    // an author and creation time but neither a name nor a parent.
    define(L"Runtime", PI::ObjectKind::System, 0, L"System", false);
    {
        auto item = define(L"Item", PI::ObjectKind::Object, 0, L"Root", true);
        stored(item, 1, L"ItemId", PI::AttributeType::UInt32);
        stored(item, kName, L"Name", PI::AttributeType::String);
        // Both targets are base types, so a Runtime and an item of whatever derived type can be a
        // parent. The inverse, Children, is what Dump reads from the other end.
        relation(item, kParent, L"Parent", 21, L"ParentGlobalId", L"Children", true, {L"System", L"Item"});
    }
    define(L"Trigger", PI::ObjectKind::Object, 0, L"Item", true);
    define(L"TimerTrigger", PI::ObjectKind::Object, kTimerTriggerId, L"Trigger", false);
    define(L"TagTrigger", PI::ObjectKind::Object, kTagTriggerId, L"Trigger", false);
    define(L"Template", PI::ObjectKind::Object, kTemplateId, L"Item", false);
    {
        auto task = define(L"Task", PI::ObjectKind::Object, kTaskId, L"Item", false);
        // Template and Triggers share the inverse name Tasks without a clash, because it appears
        // on two different target types. The flag differs: a task has one template but may have
        // several triggers.
        relation(task, kTemplate, L"Template", 70, L"TemplateGlobalId", L"Tasks", true, {L"Template"});
        relation(task, kTriggers, L"Triggers", 71, L"TriggersGlobalId", L"Tasks", false, {L"Trigger"});
        stored(task, kEnable, L"Enable", PI::AttributeType::Bool);
    }
}

inline KYRESULT CConfiguration::GetComponent(KYSTR* out)
{
    *out = KyCreateString(L"Reporting");
    return 0;
}

inline KYRESULT CConfiguration::GetStorageInstanceName(uint32_t kind, KYSTR* out)
{
    // Noted ahead of the early return, so that a test of the failing path can still check which
    // kind was asked for.
    AskedKind = kind;
    if (InstanceNameResult < 0)
        return InstanceNameResult;
    *out = KyCreateString(InstanceName.c_str());
    return 0;
}

inline void CFrameworkReply::OnInitialize(KYRESULT result, PI::IObjectFramework* framework)
{
    {
        // The inner block ends the lock before Answered takes the same mutex; without it the
        // thread would block on itself.
        std::lock_guard lock(m_Mutex);
        Result = result;
        Framework = framework;
        Thread = std::this_thread::get_id();
    }
    Answered();
}

inline KYRESULT CTransactionReply::OnBegin(KYRESULT result, PI::ITransaction* transaction)
{
    {
        std::lock_guard lock(m_Mutex);
        // Written together under the lock, and counted only afterwards, so a waiter cannot see a
        // new Kind with an old Result.
        Result = result;
        Kind = "begin";
        Transaction = transaction;
        Thread = std::this_thread::get_id();
    }
    Answered();
    return 0;
}

inline KYRESULT CTransactionReply::OnCommit(KYRESULT result, IKyUnknown* object)
{
    {
        std::lock_guard lock(m_Mutex);
        Result = result;
        Kind = "commit";
        // Cleared first, so that a null object, or one that is no transaction, leaves null here
        // and not the transaction of an earlier answer.
        Transaction = nullptr;
        if (object != nullptr)
            object->QueryInterface(PI::IID_ITransaction, Transaction.PutOutVoid());
        Thread = std::this_thread::get_id();
    }
    Answered();
    return 0;
}

inline KYRESULT CTransactionReply::OnRollback(KYRESULT result, IKyUnknown* object)
{
    {
        std::lock_guard lock(m_Mutex);
        Result = result;
        Kind = "rollback";
        // As in OnCommit, the answer carries a general object, and the transaction is asked for by
        // interface.
        Transaction = nullptr;
        if (object != nullptr)
            object->QueryInterface(PI::IID_ITransaction, Transaction.PutOutVoid());
        Thread = std::this_thread::get_id();
    }
    Answered();
    return 0;
}

inline void CSink::Add(CEvent event)
{
    // The hook runs without the lock and before the event is stored. It may call Events or Answers
    // without blocking itself, and will not find the current event there. WaitFor(n) therefore
    // returns after the hook of the nth event has ended, and a hook that blocks holds up the
    // delivering thread.
    if (During)
        During(event);
    {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(std::move(event));
    }
    Answered();
}

inline void CSink::OnAttributeChanged(PI::IObject* object, uint32_t attributeId, const KYVARIANT&,
                                      const KYVARIANT& newValue)
{
    CEvent event;
    event.Kind = "change";
    event.Object = object;
    event.AttributeId = attributeId;
    // Kept as text, so tests compare strings whatever the attribute's type. The old value is not
    // recorded.
    event.NewValue = std::wstring(CKyString(newValue).View());
    Add(std::move(event));
}

inline void CSink::OnCreate(PI::IObject* object, bool moreToCome, PI::IObject* parent)
{
    CEvent event;
    event.Kind = "create";
    event.Object = object;
    event.MoreToCome = moreToCome;
    event.Parent = parent;
    Add(std::move(event));
}

inline void CSink::OnDelete(PI::IObject* object)
{
    CEvent event;
    event.Kind = "delete";
    // The reference taken here lets a test still examine the object after its deletion was
    // announced.
    event.Object = object;
    Add(std::move(event));
}

inline std::vector<CEvent> CSink::Events()
{
    std::lock_guard lock(m_Mutex);
    // A copy made under the lock: the caller can walk it while further notifications arrive. It
    // also holds references to the objects in it.
    return m_Events;
}

// The order matters: the host first, then the types the framework works with, then the reply mode,
// so that the answer to Initialize already comes inside the call, and the framework last.
inline void ObjectFrameworkTest::SetUp()
{
    FreshHostTest::SetUp();
    DefineTypes();
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Inline);
    m_Manager = StartFramework();
}

inline void ObjectFrameworkTest::TearDown()
{
    // Our own reference goes first; held any longer, it would keep the framework in use while the
    // host is being taken down.
    m_Manager.Release();
    // Answers still queued or held go before the fakes they name.
    Testing::Control().Replies().Reset();
    Testing::Reset();
    FreshHostTest::TearDown();
    // Checked after the base has finished, because handles that the framework or the host still
    // held would otherwise count as leaks.
    EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
}

// Can be called again for a further framework on the same configuration. The local framework
// pointer is dropped on return and the caller keeps the manager; on failure the manager is null
// and the test is marked as failed.
inline CKyCompPtr<PI::ITransactionManager> ObjectFrameworkTest::StartFramework()
{
    CKyCompPtr<IKyUnknown> unknown;
    EXPECT_EQ(0, CObjectFramework::Create(unknown.PutOut()));
    CKyCompPtr<PI::IObjectFramework> framework;
    EXPECT_EQ(0, unknown.QueryInterface(PI::IID_IObjectFramework, framework));
    CFrameworkReply reply;
    CKyCompPtr<PI::ITransactionManager> manager;
    // Evaluated from left to right: a refused Initialize is not waited for, and Result is read
    // only once the answer is in.
    if (!framework || framework->Initialize(&m_Configuration, &reply) < 0 || !reply.WaitFor(1) ||
        reply.Result < 0)
    {
        ADD_FAILURE() << "the framework did not start";
        return manager;
    }
    EXPECT_EQ(0, framework->GetTransactionManager(manager.PutOut()));
    return manager;
}

inline CKyCompPtr<PI::ITransaction> ObjectFrameworkTest::Begin()
{
    CTransactionReply reply;
    CKyCompPtr<PI::ITransaction> transaction;
    // The answer must arrive and be 0; otherwise the test fails here and not at the first use of
    // the transaction. Use Begin only where starting is expected to work.
    EXPECT_EQ(0, m_Manager->BeginTransaction(&reply));
    EXPECT_TRUE(reply.WaitFor(1));
    EXPECT_EQ(0, reply.Result);
    transaction = reply.Transaction;
    reply.Transaction = nullptr;
    return transaction;
}

inline KYRESULT ObjectFrameworkTest::Commit(PI::ITransaction* transaction)
{
    CTransactionReply reply;
    const KYRESULT rc = m_Manager->CommitTransaction(transaction, &reply);
    // A refused call is reported at once, without waiting for an answer. Otherwise the code from
    // the answer is returned, so a test sees either failure in the same way. After a timeout that
    // is the initial 1, which is not taken for success.
    if (rc < 0)
        return rc;
    EXPECT_TRUE(reply.WaitFor(1));
    reply.Transaction = nullptr;
    return reply.Result;
}

inline KYRESULT ObjectFrameworkTest::Rollback(PI::ITransaction* transaction)
{
    CTransactionReply reply;
    // Same pattern as Commit: the code of the call if it was refused, else the code of the answer.
    const KYRESULT rc = m_Manager->RollbackTransaction(transaction, &reply);
    if (rc < 0)
        return rc;
    EXPECT_TRUE(reply.WaitFor(1));
    reply.Transaction = nullptr;
    return reply.Result;
}

inline CKyCompPtr<PI::ITransactionObject> ObjectFrameworkTest::Create(PI::ITransaction* transaction,
                                                                      const wchar_t* typeName,
                                                                      const CKyUUID& id,
                                                                      PI::ITransactionObject* parent)
{
    CKyCompPtr<PI::ITransactionObject> object;
    // Success is expected, so tests of a refused creation call the transaction directly. A null
    // parent is passed on as it is.
    EXPECT_EQ(0, transaction->Create(id, typeName, parent, object.PutOut())) << HostSupport::ToUtf8(typeName);
    return object;
}

inline CKyCompPtr<PI::ITransactionObject> ObjectFrameworkTest::Get(PI::ITransaction* transaction,
                                                                   const CKyUUID& id)
{
    CKyCompPtr<PI::ITransactionObject> object;
    // The code is deliberately not checked: a test may ask for an object that should be missing
    // and judge by the pointer, which starts as null.
    transaction->Get(id, object.PutOut());
    return object;
}

inline KYRESULT ObjectFrameworkTest::Set(PI::ITransactionObject* object, uint32_t attributeId,
                                         const CKyVariant& value)
{
    CKyCompPtr<PI::IAttributeAccess> access;
    const KYRESULT rc = object->GetAttributeAccess(access.PutOut());
    // Returns the first failure, from getting the access or from setting the value, so tests can
    // expect a refusal.
    return rc < 0 ? rc : access->SetAttribute(attributeId, value);
}

// Link collections are asked for by relation description, not by number, so the id is first looked
// up in the object's own type. The relation must therefore belong to that type or its bases:
// kTriggers works for a Task, not for a Template.
inline CKyCompPtr<PI::ILinkCollection> ObjectFrameworkTest::Links(PI::ITransactionObject* object,
                                                                  uint32_t relationId)
{
    CKyCompPtr<PI::IObjectType> type;
    CKyCompPtr<PI::IRelationInfo> relation;
    CKyCompPtr<PI::ILinkAccess> access;
    CKyCompPtr<PI::ILinkCollection> links;
    EXPECT_EQ(0, object->GetObjectType(type.PutOut()));
    EXPECT_EQ(0, type->GetRelation(relationId, relation.PutOut()));
    EXPECT_EQ(0, object->GetLinkAccess(access.PutOut()));
    EXPECT_EQ(0, access->GetLinkedObjects(relation, links.PutOut()));
    return links;
}

inline KYRESULT ObjectFrameworkTest::Link(PI::ITransaction*, PI::ITransactionObject* object,
                                          uint32_t relationId, PI::ITransactionObject* target)
{
    CKyCompPtr<PI::ILinkCollection> links = Links(object, relationId);
    // To-one relations go through Add as well; SeedSample links the template this way. The
    // transaction argument is not used, as the object already belongs to one.
    return links ? links->Add(target) : KY_R_FAIL;
}

inline CKyCompPtr<PI::IObject> ObjectFrameworkTest::Committed(const CKyUUID& id)
{
    CKyCompPtr<PI::IObjectModel> model;
    CKyCompPtr<PI::IObject> object;
    EXPECT_EQ(0, m_Manager->GetModel(model.PutOut()));
    // Reads the model and not a transaction, so changes that are still pending do not show. As in
    // Get, a missing object is judged by the pointer.
    model->Get(id, object.PutOut());
    return object;
}

inline std::vector<CKyUUID> ObjectFrameworkTest::OfType(const wchar_t* typeName, KYRESULT* result)
{
    CKyCompPtr<PI::IObjectModel> model;
    CKyCompPtr<PI::IObjectArray> objects;
    std::vector<CKyUUID> ids;
    EXPECT_EQ(0, m_Manager->GetModel(model.PutOut()));
    const KYRESULT rc = model->Get(typeName, objects.PutOut());
    // Stored before the early return, so the caller can tell a failed query from an empty list.
    if (result != nullptr)
        *result = rc;
    uint32_t count = 0;
    // The array is touched only when the query succeeded; the order of the two tests matters.
    if (rc < 0 || objects->Count(&count) < 0)
        return ids;
    for (uint32_t index = 0; index < count; ++index)
    {
        CKyCompPtr<PI::IObject> object;
        CKyUUID id;
        // An element that cannot be read is left out, so the list may be shorter than the count.
        // Tests that compare whole lists notice this.
        if (objects->ElementAt(index, object.PutOut()) >= 0 && object->GetUuid(&id) >= 0)
            ids.push_back(id);
    }
    return ids;
}

inline std::vector<CKyUUID> ObjectFrameworkTest::Linked(PI::IObject* object, const wchar_t* relationName,
                                                        KYRESULT* result)
{
    std::vector<CKyUUID> ids;
    CKyCompPtr<PI::ILinkAccess> access;
    CKyCompPtr<PI::ILinkedObjectCollection> links;
    EXPECT_EQ(0, object->GetLinkAccess(access.PutOut()));
    // Asked by name, which also reaches the inverse side, such as Children or Tasks, for which
    // there is no id constant here.
    const KYRESULT rc = access->GetLinkedObjects(relationName, links.PutOut());
    if (result != nullptr)
        *result = rc;
    uint32_t count = 0;
    if (rc < 0 || links->Count(&count) < 0)
        return ids;
    for (uint32_t index = 0; index < count; ++index)
    {
        CKyCompPtr<PI::IObject> linked;
        CKyUUID id;
        if (links->ElementAt(index, linked.PutOut()) >= 0 && linked->GetUuid(&id) >= 0)
            ids.push_back(id);
    }
    return ids;
}

inline std::wstring ObjectFrameworkTest::Attribute(PI::IObject* object, uint32_t attributeId)
{
    CKyCompPtr<PI::IAttributeAccess> access;
    CKyVariant value;
    if (object->GetAttributeAccess(access.PutOut()) < 0 ||
        access->GetAttribute(attributeId, value.PutOut()) < 0)
        return L"<failed>";
    return std::wstring(CKyString(value.Get()).View());
}

// The same reading for an object inside a transaction, by way of its own attribute access.
inline std::wstring ObjectFrameworkTest::Attribute(PI::ITransactionObject* object, uint32_t attributeId)
{
    CKyCompPtr<PI::IAttributeAccess> access;
    CKyVariant value;
    if (object->GetAttributeAccess(access.PutOut()) < 0 ||
        access->GetAttribute(attributeId, value.PutOut()) < 0)
        return L"<failed>";
    return std::wstring(CKyString(value.Get()).View());
}

inline std::string ObjectFrameworkTest::Dump()
{
    std::string dump;
    CKyCompPtr<PI::IObjectModel> model;
    CKyCompPtr<PI::IObjectArray> objects;
    EXPECT_EQ(0, m_Manager->GetModel(model.PutOut()));
    // Root is the base of the whole model, so this one query covers the objects of the derived
    // types too.
    if (model->Get(L"Root", objects.PutOut()) < 0)
        return "<empty>";
    uint32_t count = 0;
    objects->Count(&count);
    // Prints the first field of each id with a leading space, so {Id(3), Id(4)} becomes " 3 4" and
    // an empty list adds nothing.
    auto ids = [](const std::vector<CKyUUID>& list)
    {
        std::string text;
        for (const CKyUUID& id : list)
            text += " " + std::to_string(id.Data1);
        return text;
    };
    for (uint32_t index = 0; index < count; ++index)
    {
        CKyCompPtr<PI::IObject> object;
        CKyCompPtr<PI::IObjectType> type;
        CKyUUID id;
        objects->ElementAt(index, object.PutOut());
        object->GetUuid(&id);
        object->GetObjectType(type.PutOut());
        KYSTR typeName = nullptr;
        type->GetName(&typeName);
        // For task K after SeedSample the line starts "5 Task name=K", goes on with the author,
        // then has "parent: 1 children:" and, from the steps below, " triggers: 3 template: 2". A
        // Runtime has no Name attribute in the model.
        dump += std::to_string(id.Data1) + " " + HostSupport::ToUtf8(TakeText(typeName).c_str()) +
                " name=" + HostSupport::ToUtf8(Attribute(object, kName).c_str()) +
                " author=" + HostSupport::ToUtf8(Attribute(object, kAuthor).c_str()) +
                " parent:" + ids(Linked(object, L"Parent")) + " children:" + ids(Linked(object, L"Children"));
        KYRESULT rc = 0;
        // The code decides whether the part appears: when the lookup fails the label is left out,
        // which differs from a label with an empty list. Template is asked only then, because Task
        // defines both relations.
        const std::vector<CKyUUID> triggers = Linked(object, L"Triggers", &rc);
        if (rc >= 0)
            dump += " triggers:" + ids(triggers) + " template:" + ids(Linked(object, L"Template"));
        // The inverse side, for templates and triggers: after SeedSample template 2 and trigger 3
        // both list task 5, while trigger 4 has no link.
        const std::vector<CKyUUID> tasks = Linked(object, L"Tasks", &rc);
        if (rc >= 0)
            dump += " tasks:" + ids(tasks);
        dump += "\n";
    }
    return dump;
}

inline void ObjectFrameworkTest::SeedTemplates(uint32_t count)
{
    // Starts with one element, the Runtime, so the parent stands before its children and a count
    // of 0 still seeds the top of the tree.
    std::vector<Testing::CSeedObject> seed(1);
    seed[0].TypeName = L"Runtime";
    seed[0].GlobalId = kRuntime;
    for (uint32_t n = 0; n < count; ++n)
    {
        Testing::CSeedObject object;
        object.TypeName = L"Template";
        // A count of 3 gives Id(100), Id(101) and Id(102). They get no name.
        object.GlobalId = Id(100 + n);
        object.Parent = kRuntime;
        seed.push_back(object);
    }
    // ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(0, Testing::Seed(kInstance, seed));
}

inline void ObjectFrameworkTest::SeedSample()
{
    auto seed = [](const wchar_t* type, const CKyUUID& id, const CKyUUID& parent, const wchar_t* name)
    {
        Testing::CSeedObject object;
        object.TypeName = type;
        object.GlobalId = id;
        object.Parent = parent;
        // The Runtime passes null, because its type has no Name attribute to set.
        if (name != nullptr)
            object.Attributes.emplace_back(kName, Text(name));
        return object;
    };
    // Parents come before children. The Runtime gets a default id as parent, being the top of the
    // tree.
    ASSERT_EQ(0, Testing::Seed(kInstance, {seed(L"Runtime", kRuntime, CKyUUID(), nullptr),
                                           seed(L"Template", kTemplateT, kRuntime, L"T"),
                                           seed(L"TimerTrigger", kTriggerA, kRuntime, L"A"),
                                           seed(L"TagTrigger", kTriggerB, kRuntime, L"B"),
                                           seed(L"Task", kTaskK, kRuntime, L"K")}));
    // The task's links, through an ordinary transaction.
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    // Fetched through the transaction, since links are changed on transaction objects and not on
    // committed ones.
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
    ASSERT_EQ(0, Link(transaction, task, kTemplate, Get(transaction, kTemplateT)));
    // Trigger B is left unlinked on purpose of contrast: a test can add it, or check that it lists
    // no task.
    ASSERT_EQ(0, Link(transaction, task, kTriggers, Get(transaction, kTriggerA)));
    // Until this succeeds the links exist in the transaction alone, and Linked and Dump would not
    // show them.
    ASSERT_EQ(0, Commit(transaction));
}
} // namespace OfTest
