// Observation: the observer subscribed on the HmiRuntime object, the replay of
// the current model in kind order with the more-to-come flag on all but the
// last, and what a refused lookup, subscription or replay leaves behind.
#include "configurationfixture.h"

#include <pi/piarrays.h>

namespace ConfigurationTest
{
namespace
{
// The hundreds digit of each id stands for one kind of object, so a mismatch in a list of ids
// shows at once which kind is out of place.
const CKyUUID kTemplate1 = Id(0x101);
const CKyUUID kTemplate2 = Id(0x102);
const CKyUUID kTemplate3 = Id(0x103);
const CKyUUID kLocation = Id(0x201);
const CKyUUID kTrigger = Id(0x301);
const CKyUUID kTask = Id(0x401);
const CKyUUID kReport1 = Id(0x501);
const CKyUUID kReport2 = Id(0x502);
const CKyUUID kFile1 = Id(0x601);
const CKyUUID kFile2 = Id(0x602);
const CKyUUID kFile3 = Id(0x603);

class ObserveTest : public ConfigurationTest::ConfigurationServiceTest
{
protected:
    // Asks the store, not the observer, so a test can tell an ended subscription from one that is
    // merely silent.
    size_t Subscriptions() { return Testing::Statistics(KyTest::ServiceStorageInstance).Subscriptions; }

    // Every report object kind, seeded in an order other than the replay's.
    void SeedEveryKind()
    {
        // Templates are seeded last, and kTemplate2 before kTemplate1. The replay test still
        // expects templates first, but as 2, 1: the kinds are sorted, while creation order holds
        // within a kind.
        ASSERT_EQ(
            KY_R_OK,
            Seed({Object(Report::Name, kReport1), Object(ReportTask::Name, kTask),
                  Object(Report::Name, kReport2), Object(ReportFile::Name, kFile1, kReport1),
                  Object(ReportFile::Name, kFile2, kReport2), Object(ReportFile::Name, kFile3, kReport2),
                  Object(ReportRecurrentTrigger::Name, kTrigger),
                  Object(ReportFileSystemStorageLocation::Name, kLocation),
                  Object(ReportTemplate::Name, kTemplate2), Object(ReportTemplate::Name, kTemplate1)}));
        // Files in link order other than creation order.
        Link(kReport2, Report::Relations::Files::Id, {kFile3, kFile2});
        // Linked after the files of kReport2, yet kFile1 is expected first, because the files
        // follow the order of their reports and not the order in which the links were made.
        Link(kReport1, Report::Relations::Files::Id, {kFile1});
    }
};

struct ReplayCase
{
    const char* Name;
    std::vector<CSeedObject> Objects;
    // In replay order, which differs from the order of Objects when a task is seeded before
    // templates.
    std::vector<CKyUUID> Expected;
};

TEST_F(ObserveTest, TheReplayTellsEveryObjectOnceWithMoreToComeOnAllButTheLast)
{
    // The first case expects no events at all: the runtime is what the observer subscribes on and
    // is not itself told as an object.
    const ReplayCase cases[] = {
        {"only the HmiRuntime object", {}, {}},
        {"one object", {Object(ReportTask::Name, kTask)}, {kTask}},
        {"three templates and one task",
         {Object(ReportTask::Name, kTask), Object(ReportTemplate::Name, kTemplate1),
          Object(ReportTemplate::Name, kTemplate2), Object(ReportTemplate::Name, kTemplate3)},
         {kTemplate1, kTemplate2, kTemplate3, kTask}},
    };
    for (const ReplayCase& test : cases)
    {
        SCOPED_TRACE(test.Name);
        // The reset closes the store, so it has to come before the service is made ready and
        // before the seed; later it would take both away.
        Testing::Reset();
        MakeReadyWithoutStartup(kRuntime);
        if (!test.Objects.empty())
        {
            ASSERT_EQ(KY_R_OK, Seed(test.Objects));
        }
        CRecordingObserver& observer = NewObserver();
        ASSERT_EQ(KY_R_OK, Face()->Observe(&observer));
        EXPECT_EQ(1u, Subscriptions());

        // The events can be read without waiting because the replay runs inside Observe on the
        // calling thread, which the thread check below confirms.
        const std::vector<CObserved> events = observer.Events();
        EXPECT_EQ(test.Expected, observer.Ids());
        for (size_t index = 0; index < events.size(); ++index)
        {
            EXPECT_EQ("create", events[index].Kind);
            // With four events the flags are true, true, true, false; a single event has false;
            // with none the loop does not run.
            EXPECT_EQ(index + 1 < events.size(), events[index].MoreToCome) << index;
            EXPECT_EQ(kRuntime, events[index].Parent);
            EXPECT_EQ(std::this_thread::get_id(), events[index].Thread) << "told on the caller's thread";
        }
        // Lets the store's notifications drain before it is closed, so that no delivery still
        // under way holds the observer when its references are counted.
        ASSERT_TRUE(Testing::WaitForNotifications(KyTest::ServiceStorageInstance, KyTest::ServiceWait));
        Testing::Reset();
        EXPECT_EQ(0u, observer.References()) << "closing the store ends the subscription";
    }
}

TEST_F(ObserveTest, TheReplayGoesByKindThenReportsThenTheirFilesInLinkOrder)
{
    SeedEveryKind();
    CRecordingObserver& observer = NewObserver();
    ASSERT_EQ(KY_R_OK, Face()->Observe(&observer));

    // Both reports come before any file. Then follow kFile1 of kReport1 and kFile3, kFile2 of
    // kReport2, the order in which SeedEveryKind linked them.
    EXPECT_EQ((std::vector<CKyUUID>{kTemplate2, kTemplate1, kLocation, kTrigger, kTask, kReport1, kReport2,
                                    kFile1, kFile3, kFile2}),
              observer.Ids());
    const std::vector<CObserved> events = observer.Events();
    // Guards the fixed positions read below: index 7 is kFile1 and index 8 is kFile3.
    ASSERT_EQ(10u, events.size());
    EXPECT_FALSE(events.back().MoreToCome);
    EXPECT_EQ(kReport1, events[7].Parent) << "a file is told below its report";
    EXPECT_EQ(kReport2, events[8].Parent);
}

TEST_F(ObserveTest, ASecondObserveSubscribesAndReplaysAgain)
{
    ASSERT_EQ(KY_R_OK, Seed({Object(ReportTemplate::Name, kTemplate1)}));
    CRecordingObserver& observer = NewObserver();
    ASSERT_EQ(KY_R_OK, Face()->Observe(&observer));
    ASSERT_EQ(KY_R_OK, Face()->Observe(&observer));
    // The second call repeats the whole replay, so an observer has to accept a create for an
    // object it has already been told about.
    EXPECT_EQ((std::vector<CKyUUID>{kTemplate1, kTemplate1}), observer.Ids());
    EXPECT_EQ(1u, Subscriptions()) << "one subscription per observer";
}

TEST_F(ObserveTest, AnUnknownRuntimeSubscribesNothing)
{
    // Replaces the id after the fixture has made the service ready, so only the lookup of the
    // runtime misses.
    Access::SetRuntimeId(Service(), Id(0xDEAD));
    Trace().SetLevel("KESH", "KESHService", 2);
    CRecordingObserver& observer = NewObserver();
    EXPECT_EQ(KY_R_NOT_EXISTING, Face()->Observe(&observer));
    const auto failures = Trace().FindAll("Call %1 returned Error. %2");
    // One failure is traced at each level it passes on its way up, innermost call first.
    ASSERT_EQ(2u, failures.size()) << Trace().Dump();
    EXPECT_EQ("objectModel->Get(globalId, ppObject)", failures[0].Params[0].Text);
    EXPECT_EQ("GetObjectByGlobalId(m_RuntimeId, &runtime)", failures[1].Params[0].Text);
    EXPECT_EQ(0u, Subscriptions());
    EXPECT_EQ(0u, observer.References());
}

// The model of this manager finds the runtime with success and hands out no
// object: that is no runtime, never a dereference.
TEST_F(ObserveTest, ALookupThatAnswersSuccessWithoutAnObjectCountsAsNotFound)
{
    // Its model has no object set, so the lookup by id succeeds with a null pointer.
    CFakeManager manager;
    Access::SetTransactionManager(Service(), &manager);
    Trace().SetLevel("KESH", "KESHService", 2);
    CRecordingObserver& observer = NewObserver();
    EXPECT_EQ(KY_R_NOT_EXISTING, Face()->Observe(&observer));
    // The model's Get succeeded, so the failure found is the service's own lookup call, not the
    // inner Get that an unknown id traces before it.
    const auto failure = Trace().Find("Call %1 returned Error. %2");
    ASSERT_TRUE(failure) << Trace().Dump();
    EXPECT_EQ("GetObjectByGlobalId(m_RuntimeId, &runtime)", failure->Params[0].Text);
    EXPECT_TRUE(observer.Events().empty());
    // The manager is a local, so the service has to let go of it before the counts are checked and
    // before it is destroyed.
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(0u, manager.References());
    EXPECT_EQ(0u, manager.Model.References());
}

TEST_F(ObserveTest, ARefusedSubscriptionIsAnsweredWithoutAReplay)
{
    // Gives a replay something to tell; without an object in the store, the empty event list below
    // would prove nothing.
    ASSERT_EQ(KY_R_OK, Seed({Object(ReportTemplate::Name, kTemplate1)}));
    Testing::Control().Failures().FailCall("IObject::Subscribe", KY_R_ACCESS_DENIED);
    Trace().SetLevel("KESH", "KESHService", 2);
    CRecordingObserver& observer = NewObserver();
    EXPECT_EQ(KY_R_ACCESS_DENIED, Face()->Observe(&observer));
    const auto failure = Trace().Find("Call %1 returned Error. %2");
    ASSERT_TRUE(failure) << Trace().Dump();
    EXPECT_EQ("runtime->Subscribe(true, nullptr, pNotificationCb)", failure->Params[0].Text);
    EXPECT_TRUE(Trace().ContainsPart("Observe")) << Trace().Dump();
    EXPECT_TRUE(observer.Events().empty());
    EXPECT_EQ(0u, Subscriptions());
    EXPECT_EQ(0u, observer.References());
}

// The replay's queries ask the model by type name in replay order; refusing
// the n-th of them fails that step.
TEST_F(ObserveTest, AFailedReplayTellsNothingAndEndsTheSubscription)
{
    struct Case
    {
        // Counts from one among the queries by type. The lookup of the runtime uses up one Get
        // before them, so occurrence 3, the triggers, is the fourth Get.
        uint32_t Occurrence;
        const char* Call;
    };
    const Case cases[] = {
        {1, "GetReportTemplates(&databaseObjects)"},     {2, "GetReportStorageLocations(&databaseObjects)"},
        {3, "GetReportTriggers(&databaseObjects)"},      {4, "GetReportTasks(&databaseObjects)"},
        {5, "GetReports(&ptrReports, &ptrReportFiles)"},
    };
    SeedEveryKind();
    Trace().SetLevel("KESH", "KESHService", 2);
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Call);
        Trace().Clear();
        // Clears the failure of the previous round, which would otherwise stay armed next to the
        // new one.
        Testing::Control().Failures().Reset();
        // The runtime's lookup by id comes first.
        Testing::Control().Failures().FailCall("IObjectModel::Get", KY_R_ACCESS_DENIED, 1 + test.Occurrence);
        CRecordingObserver& observer = NewObserver();
        EXPECT_EQ(KY_R_ACCESS_DENIED, Face()->Observe(&observer));
        // In the fifth case four queries have already succeeded, so the replay has to collect
        // every list before it tells the first object.
        EXPECT_TRUE(observer.Events().empty()) << "told nothing at all";
        EXPECT_EQ(0u, Subscriptions());
        EXPECT_EQ(0u, observer.References());

        std::vector<std::string> calls;
        for (const auto& line : Trace().FindAll("Call %1 returned Error. %2"))
            calls.push_back(line.Params[0].Text);
        // Keeps the index of the second-last entry below from wrapping round when fewer calls were
        // traced.
        ASSERT_GE(calls.size(), 2u) << Trace().Dump();
        // Read from the end because failures deeper inside the query may be traced before it.
        EXPECT_EQ(test.Call, calls[calls.size() - 2]);
        EXPECT_EQ("NotifyCurrentObjectModel(pNotificationCb)", calls.back());
    }
}

// Ending a subscription waits for a notification of that observer in
// progress on the framework's thread, which may itself wait for the service
// lock: the service lets go of it first.
TEST_F(ObserveTest, TheSubscriptionOfAFailedReplayEndsOutsideTheServiceLock)
{
    CFakeObject runtime(kRuntime);
    CFakeManager manager;
    manager.Model.Object = &runtime;
    // Makes the first query by type fail, so the replay breaks off after the subscription has been
    // made.
    manager.Model.TypeResult = KY_R_ACCESS_DENIED;
    Access::SetTransactionManager(Service(), &manager);
    std::vector<bool> lockFree;
    // Runs inside both calls to Subscribe, the one that starts the subscription and the one that
    // ends it, and notes whether the lock was free at that moment.
    runtime.During = [&](bool)
    {
        bool free = false;
        // The probe needs a thread of its own: trying a standard mutex on the thread that already
        // holds it is undefined behaviour.
        std::thread other(
            [&]
            {
                // Trying instead of waiting gives false for a held lock, where a blocking lock
                // would hang the test in the join below.
                std::unique_lock lock(Access::ServiceMutex(Service()), std::try_to_lock);
                free = lock.owns_lock();
            });
        // The join also makes it valid to read the flag that the other thread wrote through the
        // reference.
        other.join();
        lockFree.push_back(free);
    };
    CRecordingObserver& observer = NewObserver();
    EXPECT_EQ(KY_R_ACCESS_DENIED, Face()->Observe(&observer));
    // True starts the subscription and false ends it, so the failed replay undoes exactly the one
    // that was made.
    EXPECT_EQ((std::vector<bool>{true, false}), runtime.Subscriptions);
    EXPECT_EQ((std::vector<bool>{false, true}), lockFree) << "subscribed under the lock, ended outside it";
    EXPECT_TRUE(observer.Events().empty());
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(0u, runtime.References());
    EXPECT_EQ(0u, manager.References());
}

TEST_F(ObserveTest, TheReplayWithoutAnObserverIsRefused)
{
    Trace().SetLevel("KESH", "KESHService", 2);
    // Called past Observe, so it is the replay's own precondition that answers and not an earlier
    // step.
    EXPECT_EQ(KY_R_INVALID_POINTER, Access::NotifyCurrentObjectModel(Service(), nullptr));
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::NotifyCurrentObjectModel, "
                         "Condition: nullptr != subscriber. Will return KY_R_INVALID_POINTER"))
        << Trace().Dump();
}
} // namespace
} // namespace ConfigurationTest
