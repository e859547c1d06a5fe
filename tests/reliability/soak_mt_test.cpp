// Concurrency soak: for a bounded time, several host threads commit and
// delete report tasks, read attributes and query the model, start tasks by id
// and by name, drive the scheduler stand-in's simulated clock so that the
// trigger fires, subscribe a second observer midway, and take the service
// through last deactivations and new first activations, all at once.
// Afterwards: every reply was answered exactly once, every committed creation
// and deletion reached each observer exactly once (the late one through its
// replay or live, never both), the store holds exactly what the committed
// calls left, every link names an object of the store, and nothing the soak
// made is still alive.
#include "reliabilityhost.h"

#include "support/countingfake.h"
#include "support/transactiondata.h"

#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/recurrence.h"
#include "host/scheduler/schedulertesting.h"
#include "objectmodel/objectmodel.h"
#include <kycore/kycore_testing.h>
#include <pi/attributeread.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace KyReliability
{
namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using Access = KESH::CKESHServiceTestAccess;
using HostRuntime::CSchedulerHost;
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;
namespace Recurrent = ReportRecurrentTrigger::Attributes;

// The threads test the deadline between rounds, so a round that has begun still runs to its end
// after it.
constexpr auto kSoakTime = std::chrono::milliseconds(2500);
constexpr int kCommitters = 3;

// Different numbers give different ids, because n is added to the first field alone: Id(2) begins
// with 50AC0002 and Id(0x10000) with 50AD0000.
CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0x50AC0000u + n, 0x19, 0x19, {1, 2, 3, 4, 5, 6, 7, 8}});
}
const CKyUUID kTrigger = Id(1);
const CKyUUID kTask = Id(2);

// The one text form used for the observers' keys, the committers' sets and the search in the
// store's dump, so the three can be compared.
std::string Text(const CKyUUID& id)
{
    return id.ToString().ToUtf8();
}

// Remembers, per object, every creation and deletion it was told of.
class CObserver final : public KyTest::THostDataObject<PI::IObjectNotification>
{
public:
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        // An unknown interface leaves the caller's pointer null, which was set just above; a known
        // one comes with a reference that the caller has to release.
        if (!KyIsEqualUUID(iid, IID_IKyUnknown) && !KyIsEqualUUID(iid, PI::IID_IObjectNotification))
            return KY_R_NO_INTERFACE;
        AddRef();
        *ppv = static_cast<PI::IObjectNotification*>(this);
        return KY_R_OK;
    }
    // Callbacks with an empty body are not judged by the soak; creations and deletions are.
    void OnAttributeChanged(PI::IObject*, uint32_t, const KYVARIANT&, const KYVARIANT&) override {}
    void OnReset() override {}
    // The flag and the parent are ignored, so a creation counts the same whether it was replayed
    // or told live.
    void OnCreate(PI::IObject* object, bool, PI::IObject*) override { Record(object, true); }
    void OnDelete(PI::IObject* object) override { Record(object, false); }
    void Reserved7() override {}
    void Reserved8() override {}
    void OnSynchronize(uint32_t, IKyUnknown*) override {}

    struct CEvents
    {
        uint32_t Creates = 0;
        uint32_t Deletes = 0;
        // Stays true once set. It catches a wrong order that the counts hide: a deletion followed
        // by the creation ends with 1 and 1, like the right order.
        bool DeleteFirst = false;
    };
    // Answers a copy taken under the lock, so the caller can walk it without holding up
    // notifications.
    std::map<std::string, CEvents> Events()
    {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }

private:
    void Record(PI::IObject* object, bool create)
    {
        // The id is read before the lock is taken, so no foreign call runs under the mutex. An
        // object without a readable id is not recorded and shows up later as a creation that was
        // not told.
        KYUUID id{};
        if (object == nullptr || object->GetUuid(&id) < 0)
            return;
        std::lock_guard lock(m_Mutex);
        // The first news of an object makes its entry with both counts at 0.
        CEvents& events = m_Events[Text(id)];
        if (create)
            ++events.Creates;
        else
        {
            events.DeleteFirst = events.DeleteFirst || events.Creates == 0;
            ++events.Deletes;
        }
    }

    std::mutex m_Mutex;
    std::map<std::string, CEvents> m_Events;
};

// One object and attribute to read. It does not change after construction, so the same request can
// serve many reads.
class CRequest final : public KyTest::THostDataObject<PI::IAttributeReadData>
{
public:
    CRequest(const CKyUUID& object, uint32_t attribute) : m_Object(object), m_Attribute(attribute) {}
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        if (!KyIsEqualUUID(iid, IID_IKyUnknown) && !KyIsEqualUUID(iid, PI::IID_IAttributeReadData))
            return KY_R_NO_INTERFACE;
        AddRef();
        *ppv = static_cast<PI::IAttributeReadData*>(this);
        return KY_R_OK;
    }
    KYRESULT GetAttributeId(uint32_t* id) override
    {
        *id = m_Attribute;
        return KY_R_OK;
    }
    KYRESULT GetObjectId(KYUUID* id) override
    {
        *id = m_Object;
        return KY_R_OK;
    }

private:
    CKyUUID m_Object;
    uint32_t m_Attribute;
};

// Holds its requests for its own lifetime; the reading thread builds one array and passes it to
// the service in every round.
class CRequests final : public KyTest::THostDataObject<PI::IAttributeReadDataArray>
{
public:
    explicit CRequests(std::vector<std::pair<CKyUUID, uint32_t>> requests)
    {
        for (const auto& [object, attribute] : requests)
            m_Requests.emplace_back(new CRequest(object, attribute));
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        if (!KyIsEqualUUID(iid, IID_IKyUnknown) && !KyIsEqualUUID(iid, PI::IID_IAttributeReadDataArray))
            return KY_R_NO_INTERFACE;
        AddRef();
        *ppv = static_cast<PI::IAttributeReadDataArray*>(this);
        return KY_R_OK;
    }
    KYRESULT Count(uint32_t* count) override
    {
        *count = static_cast<uint32_t>(m_Requests.size());
        return KY_R_OK;
    }
    KYRESULT ElementAt(uint32_t index, PI::IAttributeReadData** request) override
    {
        // An index past the end is refused, and the caller's pointer is then left as it was.
        if (index >= m_Requests.size())
            return KY_R_INVALID_ARGUMENTS;
        m_Requests[index].CopyTo(request);
        return KY_R_OK;
    }

private:
    std::vector<CKyCompPtr<PI::IAttributeReadData>> m_Requests;
};

// Counts its calls and ignores result and data, because an answer may differ while the service
// restarts; what has to hold is that there is exactly one.
class CReadReply final : public KyTest::THostDataObject<PI::IReadAttributesReply>
{
public:
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (ppv == nullptr)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        if (!KyIsEqualUUID(iid, IID_IKyUnknown) && !KyIsEqualUUID(iid, PI::IID_IReadAttributesReply))
            return KY_R_NO_INTERFACE;
        AddRef();
        *ppv = static_cast<PI::IReadAttributesReply*>(this);
        return KY_R_OK;
    }
    KYRESULT OnReadResult(KYRESULT, uint32_t, PI::IAttributeDataArray*, bool) override
    {
        Calls.fetch_add(1);
        return KY_R_OK;
    }
    // Atomic, so that an answer may arrive on another thread than the one that asked.
    std::atomic<uint32_t> Calls{0};
};

// Commits with a fresh reply, so the count belongs to this call alone. It is read as soon as
// Commit returns: for a successful commit, a callback that came later would count as missed.
KYRESULT Commit(KESH::IKESHService* service, const CBatch& batch, uint32_t& callbacks)
{
    CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
    const KYRESULT rc = service->Commit(batch.Build(), reply);
    // Declared after the reply, so the lock is released before the reference to the object that
    // owns the mutex goes.
    std::lock_guard lock(reply->m_Mutex);
    callbacks = reply->Calls;
    // Only a call that could not begin its transaction goes without its
    // callback: while a new start-up takes the transaction manager again, a
    // commit answers KY_R_NO_INIT.
    if (callbacks == 0 && rc < 0)
        callbacks = 1;
    // Tests the reply's own count, because callbacks may just have been set to 1 for a call that
    // has no recorded result.
    if (reply->Calls == 1 && reply->Result != rc)
        ADD_FAILURE() << "the callback heard another result than Commit answered";
    reply->Report = nullptr;
    return rc;
}

TEST(Soak, EverythingAtOnceLeavesAConsistentStoreAndEveryNotificationOnce)
{
    // Taken before the inner scope and compared after it, so the host, the observers and the
    // replies made inside have to be gone by then.
    KyLiveHandleCheck handles;
    {
        CServiceHost host({.RealScheduler = true});
        // The clock is simulated before the service starts. It stands at noon and the trigger
        // below starts at 06:00 of the same day, so one day forward, from noon to noon, passes
        // 06:00 once.
        auto& clock = CSchedulerHost::UseSimulatedClock(HostRuntime::TicksFromCivil({2024, 3, 1, 12, 0, 0}));
        // No creator beside this executable: every creator run takes the
        // cannot-start road and raises its alarm.
        const std::wstring executable = (host.Host().Root() / "bin" / "runtime").wstring();
        VeldTesting::SetExecutableFilePath(executable.c_str());
        ASSERT_EQ(KY_R_OK, host.Create());
        ASSERT_TRUE(host.Start());
        KESH::IKESHService* service = host.Face();

        // Subscribed before the first commit, so it hears of everything live and serves as the
        // complete record.
        CKyCompPtr<CObserver> early(new CObserver());
        ASSERT_EQ(KY_R_OK, service->Observe(early));
        {
            CBatch batch;
            // The trigger is created ahead of the task, whose attribute 72 names it by the text of
            // its id.
            batch.Add(Id(10))
                .Create(Id(11), kTrigger, 0x1B0003)
                .Set(Id(12), kTrigger, 2, CKyVariant(L"Every day"))
                .Set(Id(13), kTrigger, Recurrent::Type::Id, CKyVariant::FromUInt32(1))
                .Set(Id(14), kTrigger, Recurrent::Start::Id,
                     CKyVariant::FromDateTime(
                         static_cast<int64_t>(HostRuntime::TicksFromCivil({2024, 3, 1, 6, 0, 0}))))
                .Set(Id(15), kTrigger, Recurrent::Periodicity::Id, CKyVariant::FromUInt32(1))
                .Set(Id(16), kTrigger, Recurrent::RangeEndMode::Id, CKyVariant::FromUInt32(0))
                .Create(Id(21), kTask, 0x1B0010)
                .Set(Id(22), kTask, 2, CKyVariant(L"Daily"))
                .Set(Id(23), kTask, 68, CKyVariant::FromBool(true))
                .Set(Id(24), kTask, 72, CKyVariant(kTrigger.ToString()));
            uint32_t callbacks = 0;
            ASSERT_EQ(KY_R_OK, Commit(service, batch, callbacks)) << host.Trace().Dump();
        }
        // The seed has to be delivered before the clock moves, or the first day might pass without
        // a bound trigger.
        ASSERT_TRUE(host.WaitQuiet());

        // Real time, independent of the simulated clock that one of the threads drives.
        const auto deadline = std::chrono::steady_clock::now() + kSoakTime;
        auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
        std::atomic<uint32_t> missedCallbacks{0};

        // Each committer creates its own tasks and deletes them again.
        struct CCommitted
        {
            std::set<std::string> Created;
            std::set<std::string> Deleted;
        };
        // Sized before the threads start and not resized, so each committer fills its own element
        // without a lock; the test reads them after the join.
        std::vector<CCommitted> committed(kCommitters);
        std::vector<std::thread> threads;
        for (int t = 0; t < kCommitters; ++t)
            threads.emplace_back(
                [&, t]
                {
                    for (uint32_t i = 0; running(); ++i)
                    {
                        // Each committer has a range of 0x10000 ids: committer 1 in round 5 uses
                        // Id(0x20005). The ranges stay apart as long as a committer makes fewer
                        // than 65536 rounds.
                        const CKyUUID task = Id(0x10000 * (t + 1) + i);
                        CBatch create;
                        // The item ids repeat in every round and between committers; the task id
                        // is what differs.
                        create.Add(Id(0x100))
                            .Create(Id(0x101), task, 0x1B0010)
                            .Set(Id(0x102), task, 2, CKyVariant(L"Soak"))
                            .Set(Id(0x103), task, 68, CKyVariant::FromBool(i % 2 == 0))
                            .Set(Id(0x104), task, 72, CKyVariant(kTrigger.ToString()));
                        uint32_t callbacks = 0;
                        // A refused commit, for instance during a restart, is not recorded, so
                        // store and observers are judged by the accepted ones.
                        if (Commit(service, create, callbacks) >= 0)
                            committed[t].Created.insert(Text(task));
                        missedCallbacks += callbacks == 1 ? 0 : 1;
                        // Of rounds 0 to 5, the tasks of 2 and 5 stay and the others are deleted.
                        if (i % 3 == 2)
                            continue; // some stay
                        CBatch remove;
                        remove.Add(Id(0x200)).Delete(Id(0x201), task);
                        // The deletion is tried even when the creation was refused, but recorded
                        // only for a task that was created. If the deletion is refused, the task
                        // counts as one that stays.
                        if (Commit(service, remove, callbacks) >= 0 && committed[t].Created.count(Text(task)))
                            committed[t].Deleted.insert(Text(task));
                        missedCallbacks += callbacks == 1 ? 0 : 1;
                    }
                });

        std::atomic<uint32_t> reads{0};
        // Kept until the threads have ended, so that a second or a late answer is still counted.
        std::vector<CKyCompPtr<CReadReply>> readReplies;
        std::mutex readRepliesMutex;
        threads.emplace_back(
            [&]
            {
                // Id(99) is not created by the test, so each read also asks for an unknown object.
                CKyCompPtr<CRequests> requests(
                    new CRequests({{kTask, 2}, {kTask, 68}, {kTrigger, 2}, {Id(99), 2}}));
                while (running())
                {
                    CKyCompPtr<CReadReply> reply(new CReadReply());
                    service->ReadAttributes(requests, reply);
                    {
                        std::lock_guard lock(readRepliesMutex);
                        readReplies.push_back(reply);
                    }
                    CKyCompPtr<PI::IObject> runtime;
                    service->GetRuntime(runtime.PutOut());
                    // Null at first, so the calls that free the strings get a defined value even
                    // if the service sets nothing.
                    KYSTR path = nullptr;
                    KYSTR name = nullptr;
                    service->GetAttributesForDownloadTemplate(kTask, &path, &name);
                    KyDestroyString(path);
                    KyDestroyString(name);
                    ++reads;
                }
            });
        std::atomic<uint32_t> starts{0};
        threads.emplace_back(
            [&]
            {
                // The name of the seeded task; the committers' tasks are called "Soak", so
                // starting by name does not reach them.
                const CKyString name(L"Daily");
                while (running())
                {
                    // The results are ignored, since a start may be refused while the service is
                    // stopping or starting.
                    service->StartTaskById(kTask);
                    service->StartTaskByName(const_cast<KYSTR>(name.c_str()));
                    ++starts;
                    std::this_thread::yield();
                }
            });
        std::atomic<uint32_t> days{0};
        std::atomic<bool> restarting{false};
        // Held for a whole day, from the flag's test to the last firing. The restart sets its flag
        // under the same mutex, so it waits for a day in progress and no new day begins after it.
        std::mutex dayMutex;
        threads.emplace_back(
            [&]
            {
                // Ten years of days at most: the recurrences stay in the
                // calendar's range.
                while (running() && days < 3650)
                {
                    // The days go by while a scheduler is there to see them:
                    // a restart begins only between two days (a day that
                    // passes while the service stops need not fire).
                    std::unique_lock day(dayMutex);
                    if (restarting)
                    {
                        day.unlock();
                        std::this_thread::yield();
                        continue;
                    }
                    clock.Advance(static_cast<int64_t>(HostRuntime::TicksPerDay));
                    ++days;
                    // Waits under the lock, so the day's firing is delivered before a restart can
                    // take the scheduler away.
                    CSchedulerHost::WaitIdle(Wait);
                }
            });
        std::atomic<uint32_t> restarts{0};
        CKyCompPtr<CObserver> late(new CObserver());
        std::atomic<KYRESULT> lateObserved{1};
        threads.emplace_back(
            [&]
            {
                bool observed = false;
                // 1250 ms before the deadline, when many objects exist for the replay and commits
                // still arrive live.
                const auto halfway = deadline - kSoakTime / 2;
                auto observeLate = [&]
                {
                    if (!observed && std::chrono::steady_clock::now() > halfway)
                    {
                        lateObserved = service->Observe(late);
                        // Set whatever Observe answered: there is no second try, and a failure is
                        // kept for the check after the join.
                        observed = true;
                    }
                };
                auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                // On a slow machine one restart can take from before the
                // halfway mark to past the end: the late observer is still
                // added, right after that restart.
                while (running() || !observed)
                {
                    // A restart every 100 ms, so that the scheduler is bound
                    // most of the time and the clock's days fire.
                    if (std::chrono::steady_clock::now() < next)
                    {
                        std::this_thread::yield();
                        continue;
                    }
                    // Counted from the beginning of the restart: one that takes 150 ms is followed
                    // by the next at once.
                    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                    // Tried both before and after the restart, so the subscription can meet a
                    // running service or one that has just come up.
                    observeLate();
                    // A last deactivation and a new first activation, with
                    // everything else going on.
                    const uint64_t before = host.Service().FinishedStartupRuns();
                    {
                        std::lock_guard day(dayMutex);
                        restarting = true;
                    }
                    // Start activated the service once and no other thread does, so this takes the
                    // count from 1 to 0 and the next call back to 1. EXPECT lets the thread go on
                    // after a failure and clear the flag below.
                    EXPECT_EQ(KY_R_OK, service->Deactivate());
                    EXPECT_EQ(KY_R_OK, service->Activate());
                    EXPECT_TRUE(host.Service().WaitForStartupRuns(before + 1, Wait));
                    // Cleared after the start-up run has ended, so the next day finds the trigger
                    // bound again.
                    restarting = false;
                    ++restarts;
                    observeLate();
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        // The last notifications may still be on their way after the join; the comparisons below
        // need them delivered.
        EXPECT_TRUE(host.WaitQuiet());
        std::printf(
            "[ soak     ] %u restarts, %u read rounds, %u start rounds, %u days on the clock, %u firings\n",
            restarts.load(), reads.load(), starts.load(), days.load(),
            static_cast<uint32_t>(CSchedulerHost::Firings().Count("OnTrigger")));

        // Every day on the clock fired the trigger once, restarts or not.
        EXPECT_EQ(days.load(), CSchedulerHost::Firings().Count("OnTrigger"));
        // The trigger is still bound: the next day fires it once.
        {
            // Counted afresh, so this check tells whether the trigger is bound even if the totals
            // above differ.
            const size_t firings = CSchedulerHost::Firings().Count("OnTrigger");
            clock.Advance(static_cast<int64_t>(HostRuntime::TicksPerDay));
            EXPECT_TRUE(host.WaitQuiet());
            EXPECT_EQ(firings + 1, CSchedulerHost::Firings().Count("OnTrigger"))
                << "the trigger does not fire after the soak";
        }
        EXPECT_EQ(0u, missedCallbacks.load()) << "a commit callback was not called exactly once";
        for (const auto& reply : readReplies)
            EXPECT_EQ(1u, reply->Calls.load()) << "a read reply was not called exactly once";
        readReplies.clear();
        EXPECT_GT(restarts.load(), 0u);
        EXPECT_EQ(KY_R_OK, lateObserved.load());

        // The store holds the seeded objects and what the committed calls
        // left; every link names an object of the store.
        const std::string dump = Testing::Dump(StorageInstance);
        // None of the names the soak sets contains a "#", so one that is found comes from the
        // dump's own marking.
        EXPECT_EQ(std::string::npos, dump.find("#")) << "a link or parent names an object that is gone";
        EXPECT_NE(std::string::npos, dump.find(Text(kTask))) << dump;
        // Ids that were created and not deleted; the store and the late observer are both measured
        // against this set.
        std::set<std::string> remaining;
        for (const CCommitted& c : committed)
            for (const std::string& id : c.Created)
                if (!c.Deleted.count(id))
                    remaining.insert(id);
        // Checked both ways: an id that stays has to be in the dump, and a deleted one must not
        // appear there, not even as a link in another object.
        for (const CCommitted& c : committed)
            for (const std::string& id : c.Created)
                EXPECT_EQ(remaining.count(id) != 0, dump.find(id) != std::string::npos) << id;

        // Every committed creation and deletion reached each observer once.
        const auto earlyEvents = early->Events();
        const auto lateEvents = late->Events();
        size_t soakObjects = 0;
        for (const CCommitted& c : committed)
            for (const std::string& id : c.Created)
            {
                ++soakObjects;
                SCOPED_TRACE(id);
                auto e = earlyEvents.find(id);
                // ASSERT, because the iterator is dereferenced next.
                ASSERT_NE(e, earlyEvents.end()) << "a committed creation was not told";
                EXPECT_EQ(1u, e->second.Creates);
                EXPECT_EQ(c.Deleted.count(id) ? 1u : 0u, e->second.Deletes);
                EXPECT_FALSE(e->second.DeleteFirst);
                // The late observer may have missed a task that was created and deleted before it
                // subscribed, so a missing entry is wrong only for a task that stays.
                if (auto l = lateEvents.find(id); l != lateEvents.end())
                {
                    EXPECT_LE(l->second.Creates, 1u) << "told twice: by the replay and live";
                    EXPECT_LE(l->second.Deletes, 1u);
                    EXPECT_FALSE(l->second.DeleteFirst);
                    // A task that stays needs counts of 1 and 0. For a deleted one, 1 and 1
                    // passes, while 1 and 0 fails because its deletion was not told.
                    EXPECT_EQ(remaining.count(id) != 0, l->second.Creates == 1 && l->second.Deletes == 0);
                }
                else
                {
                    EXPECT_EQ(0u, remaining.count(id))
                        << "the late observer never heard of an object that stays";
                }
            }
        // Without this, a soak whose commits were all refused would pass, as the loops above would
        // have nothing to check.
        EXPECT_GT(soakObjects, 0u);
        // Goes over everything the early observer heard of, so it also covers the seeded objects
        // and tasks whose commit was refused.
        for (const auto& [id, events] : earlyEvents)
            EXPECT_LE(events.Creates, 1u) << id;

        // The test gives up its own references before the shutdown, so they cannot keep the
        // observers alive into the checks that follow.
        early = nullptr;
        late = nullptr;
        EXPECT_EQ(0u, host.Shutdown()) << "the service is still held";
        EXPECT_EQ("", LiveHostInstances());
        // The store outlives the shutdown, so it is closed here, before the live handles are
        // compared.
        Testing::CloseStores();
    }
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}
} // namespace
} // namespace KyReliability
