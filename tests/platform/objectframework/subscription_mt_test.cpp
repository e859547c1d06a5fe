// Subscriptions: who hears of which committed change, in which order, on
// which thread, and what a sink may do while it hears.
#include "offixture.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace OfTest
{
namespace
{
using HostSupport::EReplyMode;

class ObjectFrameworkSubscriptionTest : public ObjectFrameworkTest
{
protected:
    // The sample is in the store before a test body subscribes any sink, so the expected lists
    // name only what the test itself commits.
    void SetUp() override
    {
        ObjectFrameworkTest::SetUp();
        SeedSample();
    }

    // A filter array of the named types.
    CKyCompPtr<PI::IObjectTypeArray> Filter(std::initializer_list<const wchar_t*> names)
    {
        using Array = KyInternal::CKyArrayInterfaceImpl<PI::IObjectTypeArray>;
        CKyCompPtr<Array> array(new Array());
        CKyCompPtr<PI::IObjectTypeFactory> factory = HostRuntime::TypeFactory::CreateFactory();
        for (const wchar_t* name : names)
        {
            CKyCompPtr<PI::IObjectType> type;
            // EXPECT and not ASSERT, because gtest's fatal macros return without a value and do
            // not compile in a function that returns one.
            EXPECT_EQ(0, factory->GetObjectType(name, type.PutOut()));
            array->Append(type);
        }
        return CKyCompPtr<PI::IObjectTypeArray>(array.Get());
    }

    // "create C more", "change K 2=x", "delete C": what the sink heard, with
    // objects named by the low part of their global id.
    std::vector<std::string> Heard(CSink& sink)
    {
        std::vector<std::string> lines;
        for (const CEvent& event : sink.Events())
        {
            CKyUUID id;
            event.Object->GetUuid(&id);
            // Only Data1 of the id is written, so the objects of one test must differ in that part
            // to be told apart in the expected lists.
            std::string line = event.Kind + " " + std::to_string(id.Data1);
            if (event.Kind == "create")
            {
                // A creation told without a parent leaves this default id in place, so the line is
                // still written and no null pointer is called.
                CKyUUID parent;
                if (event.Parent)
                    event.Parent->GetUuid(&parent);
                line += " below " + std::to_string(parent.Data1) + (event.MoreToCome ? " more" : "");
            }
            // "change 5 16=sink" reads as object 5, attribute 16, new value "sink". The old value
            // is not written, and a deletion has no more than its kind and number.
            if (event.Kind == "change")
                line += " " + std::to_string(event.AttributeId) + "=" +
                        HostSupport::ToUtf8(event.NewValue.c_str());
            lines.push_back(line);
        }
        return lines;
    }
};

// Four sinks listen to the same three commits and differ only in the object they are subscribed on
// and in their filter, so each expected list is the first one narrowed down. A filter type admits
// its derived types too: "Trigger" lets both the TimerTrigger and the TagTrigger through.
TEST_F(ObjectFrameworkSubscriptionTest, ASinkHearsOfCommittedChangesBelowItsObjectThatItsFilterAdmits)
{
    CSink all, triggers, timers, belowA;
    CKyCompPtr<PI::IObject> runtime = Committed(kRuntime);
    ASSERT_EQ(0, runtime->Subscribe(true, nullptr, &all));
    ASSERT_EQ(0, runtime->Subscribe(true, Filter({L"Trigger"}), &triggers));
    ASSERT_EQ(0, runtime->Subscribe(true, Filter({L"TimerTrigger"}), &timers));
    // Subscribed on trigger A and not on the runtime, so of the four creations this sink hears
    // only of object 13, which is made below A.
    ASSERT_EQ(0, Committed(kTriggerA)->Subscribe(true, nullptr, &belowA));

    const CKyUUID timer = Id(10), tag = Id(11), task = Id(12), below = Id(13);
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    Create(transaction, L"TimerTrigger", timer, Get(transaction, kRuntime));
    Create(transaction, L"TagTrigger", tag, Get(transaction, kRuntime));
    CKyCompPtr<PI::ITransactionObject> added = Create(transaction, L"Task", task, Get(transaction, kRuntime));
    ASSERT_EQ(0, Set(added, kName, Text(L"new"))); // part of the creation, not a change
    Create(transaction, L"Template", below, Get(transaction, kTriggerA));
    ASSERT_EQ(0, Commit(transaction));

    transaction = Begin();
    ASSERT_EQ(0, Set(Get(transaction, timer), kName, Text(L"x")));
    ASSERT_EQ(0, Set(Get(transaction, kTaskK), kName, Text(L"y")));
    // A link set in this commit has no line in any expected list; the two attribute changes are
    // all that is heard of it.
    ASSERT_EQ(0, Link(transaction, Get(transaction, task), kTriggers, Get(transaction, timer)));
    ASSERT_EQ(0, Commit(transaction));

    transaction = Begin();
    ASSERT_EQ(0, transaction->Delete(Get(transaction, timer)));
    ASSERT_EQ(0, Commit(transaction));
    // The sinks are told on another thread, so a returned commit does not mean they have heard.
    // Their lists are complete only after this wait.
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));

    // "more" is worked out for each sink from what its filter admits, not from the whole commit.
    // Here 13 is the last of four creations and lacks it; for the Trigger filter 11 is the last
    // one, and for the TimerTrigger filter already 10.
    EXPECT_EQ((std::vector<std::string>{"create 10 below 1 more", "create 11 below 1 more",
                                        "create 12 below 1 more", "create 13 below 3", "change 10 2=x",
                                        "change 5 2=y", "delete 10"}),
              Heard(all));
    EXPECT_EQ((std::vector<std::string>{"create 10 below 1 more", "create 11 below 1", "change 10 2=x",
                                        "delete 10"}),
              Heard(triggers));
    EXPECT_EQ((std::vector<std::string>{"create 10 below 1", "change 10 2=x", "delete 10"}), Heard(timers));
    EXPECT_EQ((std::vector<std::string>{"create 13 below 3"}), Heard(belowA));

    // The sink is told of the model's own objects.
    const std::vector<CEvent> events = all.Events();
    // Pointers are compared, not ids. By the list above, events[1] is the creation of the tag
    // trigger and events[3] that of the template below trigger A.
    EXPECT_EQ(Committed(tag).Get(), events[1].Object.Get());
    EXPECT_EQ(runtime.Get(), events[1].Parent.Get());
    EXPECT_EQ(Committed(kTriggerA).Get(), events[3].Parent.Get());

    // A subscription belongs to the object it was made on, so belowA is ended on trigger A and the
    // other three on the runtime.
    for (CSink* sink : {&all, &triggers, &timers})
        EXPECT_EQ(0, runtime->Subscribe(false, nullptr, sink));
    EXPECT_EQ(0, Committed(kTriggerA)->Subscribe(false, nullptr, &belowA));
    // The sinks live on the stack, so no reference to them may be left when the test returns.
    for (CSink* sink : {&all, &triggers, &timers, &belowA})
        EXPECT_EQ(0u, sink->References());
}

// The same sink subscribes twice on one object. The second call must replace the filter and not
// add a subscription, which both the count and the events heard show.
TEST_F(ObjectFrameworkSubscriptionTest, SubscribingAgainReplacesTheFilterAndUnsubscribingEndsIt)
{
    CSink sink;
    CKyCompPtr<PI::IObject> runtime = Committed(kRuntime);
    ASSERT_EQ(0, runtime->Subscribe(true, nullptr, &sink));
    ASSERT_EQ(0, runtime->Subscribe(true, Filter({L"Template"}), &sink));
    EXPECT_EQ(1u, Testing::Statistics(kInstance).Subscriptions);

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    Create(transaction, L"Template", Id(20), Get(transaction, kRuntime));
    Create(transaction, L"Task", Id(21), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
    // Had the first subscription without a filter survived, the Task 21 would be listed as well,
    // or the Template 20 twice.
    EXPECT_EQ((std::vector<std::string>{"create 20 below 1"}), Heard(sink));

    ASSERT_EQ(0, runtime->Subscribe(false, nullptr, &sink));
    // Ending a subscription that is no longer there is answered with a result of its own and
    // changes nothing.
    EXPECT_EQ(KY_R_NOT_EXISTING, runtime->Subscribe(false, nullptr, &sink));
    EXPECT_EQ(0u, sink.References());
    transaction = Begin();
    Create(transaction, L"Template", Id(22), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
    // Still the one event from before: the Template 22 would have passed the filter, so only the
    // ended subscription keeps it out.
    EXPECT_EQ(1u, sink.Events().size());
}

TEST_F(ObjectFrameworkSubscriptionTest, ASinkMayUseTheFrameworkWhileItIsTold)
{
    // Commits answer on the delivery thread here, so the sink's own commit
    // waits for a thread that is not the one telling it.
    Testing::Control().Replies().SetMode(EReplyMode::Later);
    CSink sink;
    std::thread::id committer = std::this_thread::get_id();
    std::vector<std::thread::id> told;
    // Runs inside the notification. The vector needs no lock, as the test thread reads it only
    // after waiting for the notifications to end.
    sink.During = [&](const CEvent& event)
    {
        told.push_back(std::this_thread::get_id());
        // The commit below raises a change event for this same sink. Returning on anything but a
        // creation keeps it from committing again and again.
        if (event.Kind != "create")
            return;
        // Reads and a commit of its own from inside the notification.
        EXPECT_TRUE(Committed(kTaskK));
        EXPECT_FALSE(OfType(L"Template").empty());
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        ASSERT_EQ(0, Set(Get(transaction, kTaskK), kAuthor, Text(L"sink")));
        // Waits for the reply while the notification is still in progress. If replies came on the
        // thread that tells the sink, this would wait for itself.
        EXPECT_EQ(0, Commit(transaction));
    };
    ASSERT_EQ(0, Committed(kRuntime)->Subscribe(true, nullptr, &sink));

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    Create(transaction, L"Template", Id(30), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    // The second event stems from a commit made inside the first, so the test waits for the count
    // of two before it waits for the queue to empty.
    ASSERT_TRUE(sink.WaitFor(2)) << "the creation, then the sink's own change";
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
    EXPECT_EQ((std::vector<std::string>{"create 30 below 1", "change 5 16=sink"}), Heard(sink));
    // Holds one entry for the creation and one for the sink's own change; neither may have been
    // told on the thread that committed the creation.
    for (const std::thread::id& thread : told)
        EXPECT_NE(committer, thread);
    EXPECT_EQ(L"sink", Attribute(Committed(kTaskK), kAuthor));
    EXPECT_EQ(0, Committed(kRuntime)->Subscribe(false, nullptr, &sink));
}

// The subscription is ended by the deletion of its object and not by Subscribe(false), so the
// sink's reference must be given back without any help from the test.
TEST_F(ObjectFrameworkSubscriptionTest, DeletingTheSubscribedObjectEndsItsSubscriptions)
{
    CSink sink;
    {
        // Committed before the sink subscribes, so the creation of 31 is not among the events it
        // hears.
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        Create(transaction, L"Template", Id(31), Get(transaction, kTriggerA));
        ASSERT_EQ(0, Commit(transaction));
    }
    ASSERT_EQ(0, Committed(kTriggerA)->Subscribe(true, nullptr, &sink));
    EXPECT_EQ(1u, sink.References());

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    ASSERT_EQ(0, transaction->Delete(Get(transaction, kTriggerA)));
    ASSERT_EQ(0, Commit(transaction));
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
    // The sink hears of the template that went with trigger A, but not of the deletion of A
    // itself.
    EXPECT_EQ((std::vector<std::string>{"delete 31"}), Heard(sink)) << "what was below it went first";
    EXPECT_EQ(0u, sink.References());
    EXPECT_EQ(0u, Testing::Statistics(kInstance).Subscriptions);
}
// Once Subscribe(false) has returned, no notification of that sink starts, and
// one that was in progress has ended: the unsubscriber waits for it.
TEST_F(ObjectFrameworkSubscriptionTest, UnsubscribingWaitsForTheNotificationInProgress)
{
    // The mutex guards the four flags, which the sink, the wait hook and the unsubscriber set on
    // their threads. The sink stays in its call until one of the other two has set its flag, and
    // that flag tells whether Subscribe(false) waited or came back early.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, waiting = false, returned = false, returnedWhileInside = false;
    CSink sink;
    sink.During = [&](const CEvent&)
    {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        // Stays in the call until the unsubscriber waits for it, or has
        // returned without waiting.
        changed.wait_for(lock, kWait, [&] { return waiting || returned; });
        // Once true it stays true, so a later notification cannot wipe out what an earlier one
        // saw.
        returnedWhileInside = returnedWhileInside || returned;
    };
    // The hook can take the mutex although the sink is inside its call, because wait_for gives the
    // mutex up while it waits.
    Testing::SetUnsubscribeWaitHook(
        [&]
        {
            std::lock_guard lock(mutex);
            waiting = true;
            changed.notify_all();
        });
    CKyCompPtr<PI::IObject> runtime = Committed(kRuntime);
    ASSERT_EQ(0, runtime->Subscribe(true, nullptr, &sink));
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    // Two creations in one commit: the first is held inside the sink, the second is still to be
    // told when the subscription ends and must be dropped.
    Create(transaction, L"Template", Id(40), Get(transaction, kRuntime));
    Create(transaction, L"Template", Id(41), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    {
        // The unsubscriber may start only when the sink is inside its call. Otherwise the
        // subscription could end before the first notification, and there would be nothing to wait
        // for.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return inside; }));
    }

    std::thread unsubscriber(
        [&]
        {
            EXPECT_EQ(0, runtime->Subscribe(false, nullptr, &sink));
            std::lock_guard lock(mutex);
            // Set after Subscribe has returned. In the expected order the hook sets waiting first,
            // the sink leaves with returned still false, and only then does Subscribe(false) come
            // back.
            returned = true;
            changed.notify_all();
        });
    unsubscriber.join();
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(returnedWhileInside) << "Subscribe(false) returned while its sink was still being told";
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
    EXPECT_EQ(1u, sink.Events().size()) << "the second creation is not told";
    // The hook refers to locals of this test, so it is taken out before they go.
    Testing::SetUnsubscribeWaitHook(nullptr);
}

// A sink that ends its own subscription while it is told returns at once and
// hears nothing more, also of the commit it is hearing of.
TEST_F(ObjectFrameworkSubscriptionTest, ASinkMayUnsubscribeWhileItIsTold)
{
    // Counts how often an unsubscriber had to wait. The sink's own call must not, as it would be
    // waiting for the notification it is running in.
    std::atomic<int> waits{0};
    Testing::SetUnsubscribeWaitHook([&] { ++waits; });
    CKyCompPtr<PI::IObject> runtime = Committed(kRuntime);
    CSink sink;
    // 1 stands for "not tried yet", so only the first notification ends the subscription, and a
    // second attempt cannot overwrite its result.
    KYRESULT unsubscribed = 1;
    sink.During = [&](const CEvent&)
    {
        if (unsubscribed == 1)
            unsubscribed = runtime->Subscribe(false, nullptr, &sink);
    };
    ASSERT_EQ(0, runtime->Subscribe(true, nullptr, &sink));
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    // All three creations belong to one commit; the two after the first must be dropped although
    // they were committed while the sink was subscribed.
    for (uint32_t n = 0; n < 3; ++n)
        Create(transaction, L"Template", Id(45 + n), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));

    EXPECT_EQ(0, unsubscribed);
    EXPECT_EQ(0, waits.load()) << "the sink's own call is not waited for";
    EXPECT_EQ(1u, sink.Events().size());
    EXPECT_EQ(0u, sink.References());
    Testing::SetUnsubscribeWaitHook(nullptr);
}

// Counts the calls that start after the test marked the sink closed.
class CLateSink : public KyTest::TCountingFake<PI::IObjectNotification>
{
public:
    explicit CLateSink(std::atomic<int>& late) : TCountingFake({PI::IID_IObjectNotification}), m_Late(late) {}
    std::atomic<bool> Closed{false};

    void OnAttributeChanged(PI::IObject*, uint32_t, const KYVARIANT&, const KYVARIANT&) override { Told(); }
    void OnReset() override { Told(); }
    void OnCreate(PI::IObject*, bool, PI::IObject*) override { Told(); }
    void OnDelete(PI::IObject*) override { Told(); }
    void Reserved7() override {}
    void Reserved8() override {}
    void OnSynchronize(uint32_t, IKyUnknown*) override {}

private:
    // Looks at the mark on entry. Closed is set only after Subscribe(false) has returned, so any
    // call that finds it set started too late.
    void Told()
    {
        if (Closed.load())
            ++m_Late;
    }
    // One counter shared by all sinks of the test, which must outlive them.
    std::atomic<int>& m_Late;
};

// One thread commits without pause while the test thread subscribes and unsubscribes sinks in
// rounds, so that many subscriptions end while a notification is being told or queued.
TEST_F(ObjectFrameworkSubscriptionTest, SinksUnsubscribingDuringCommitsHearNothingAfterwards)
{
    // The rounds end at whichever limit comes first. The time is looked at only between rounds, so
    // a round that has begun closes all of its 64 sinks.
    constexpr size_t kSinks = 64;
    constexpr int kMaxRounds = 3000;
    constexpr auto kBudget = std::chrono::milliseconds(1500);
    std::atomic<int> late{0};
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread committer(
        [&]
        {
            for (uint32_t n = 0; !stop.load(); ++n)
            {
                CKyCompPtr<PI::ITransaction> transaction = Begin();
                // The text alternates, so every commit brings a value other than the one before
                // it.
                if (Set(Get(transaction, kTaskK), kAuthor, Text(n % 2 ? L"odd" : L"even")) == 0 &&
                    Commit(transaction) == 0)
                    ++commits;
            }
        });

    // Every sink stays alive to the end: a notification queued before the
    // unsubscribe still holds its reference until it has been skipped.
    std::vector<std::unique_ptr<CLateSink>> sinks;
    CKyCompPtr<PI::IObject> runtime = Committed(kRuntime);
    const auto end = std::chrono::steady_clock::now() + kBudget;
    int rounds = 0;
    for (; rounds < kMaxRounds && std::chrono::steady_clock::now() < end; ++rounds)
    {
        const size_t first = sinks.size();
        for (size_t n = 0; n < kSinks; ++n)
        {
            sinks.push_back(std::make_unique<CLateSink>(late));
            ASSERT_EQ(0, runtime->Subscribe(true, nullptr, sinks.back().get()));
        }
        // Starts at the first sink of this round; those of earlier rounds are already
        // unsubscribed, and a second attempt would be refused.
        for (size_t n = first; n < sinks.size(); ++n)
        {
            ASSERT_EQ(0, runtime->Subscribe(false, nullptr, sinks[n].get()));
            sinks[n]->Closed = true;
        }
    }
    // The committer is stopped and joined before the wait, so no new notifications arrive while
    // the queue runs empty.
    stop = true;
    committer.join();
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
    // Without any commit the sinks would have heard nothing, and the zero below would prove
    // nothing.
    EXPECT_GT(commits.load(), 0);
    EXPECT_EQ(0, late.load()) << "late calls in " << rounds << " rounds";
    for (const auto& sink : sinks)
        EXPECT_EQ(0u, sink->References());
}
} // namespace
} // namespace OfTest
