// Subscriptions: who hears of which committed change, in which order, on
// which thread, and what a sink may do while it hears.
#include "offixture.h"

#include <string>

namespace OfTest
{
namespace
{
using HostSupport::EReplyMode;

class ObjectFrameworkSubscriptionTest : public ObjectFrameworkTest
{
protected:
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
            std::string line = event.Kind + " " + std::to_string(id.Data1);
            if (event.Kind == "create")
            {
                CKyUUID parent;
                if (event.Parent)
                    event.Parent->GetUuid(&parent);
                line += " below " + std::to_string(parent.Data1) + (event.MoreToCome ? " more" : "");
            }
            if (event.Kind == "change")
                line += " " + std::to_string(event.AttributeId) + "=" +
                        HostSupport::ToUtf8(event.NewValue.c_str());
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(ObjectFrameworkSubscriptionTest, ASinkHearsOfCommittedChangesBelowItsObjectThatItsFilterAdmits)
{
    CSink all, triggers, timers, belowA;
    CKyCompPtr<PI::IObject> runtime = Committed(kRuntime);
    ASSERT_EQ(0, runtime->Subscribe(true, nullptr, &all));
    ASSERT_EQ(0, runtime->Subscribe(true, Filter({L"Trigger"}), &triggers));
    ASSERT_EQ(0, runtime->Subscribe(true, Filter({L"TimerTrigger"}), &timers));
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
    ASSERT_EQ(0, Link(transaction, Get(transaction, task), kTriggers, Get(transaction, timer)));
    ASSERT_EQ(0, Commit(transaction));

    transaction = Begin();
    ASSERT_EQ(0, transaction->Delete(Get(transaction, timer)));
    ASSERT_EQ(0, Commit(transaction));
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));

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
    EXPECT_EQ(Committed(tag).Get(), events[1].Object.Get());
    EXPECT_EQ(runtime.Get(), events[1].Parent.Get());
    EXPECT_EQ(Committed(kTriggerA).Get(), events[3].Parent.Get());

    for (CSink* sink : {&all, &triggers, &timers})
        EXPECT_EQ(0, runtime->Subscribe(false, nullptr, sink));
    EXPECT_EQ(0, Committed(kTriggerA)->Subscribe(false, nullptr, &belowA));
    for (CSink* sink : {&all, &triggers, &timers, &belowA})
        EXPECT_EQ(0u, sink->References());
}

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
    EXPECT_EQ((std::vector<std::string>{"create 20 below 1"}), Heard(sink));

    ASSERT_EQ(0, runtime->Subscribe(false, nullptr, &sink));
    EXPECT_EQ(KY_R_NOT_EXISTING, runtime->Subscribe(false, nullptr, &sink));
    EXPECT_EQ(0u, sink.References());
    transaction = Begin();
    Create(transaction, L"Template", Id(22), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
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
    sink.During = [&](const CEvent& event)
    {
        told.push_back(std::this_thread::get_id());
        if (event.Kind != "create")
            return;
        // Reads and a commit of its own from inside the notification.
        EXPECT_TRUE(Committed(kTaskK));
        EXPECT_FALSE(OfType(L"Template").empty());
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        ASSERT_EQ(0, Set(Get(transaction, kTaskK), kAuthor, Text(L"sink")));
        EXPECT_EQ(0, Commit(transaction));
    };
    ASSERT_EQ(0, Committed(kRuntime)->Subscribe(true, nullptr, &sink));

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    Create(transaction, L"Template", Id(30), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    ASSERT_TRUE(sink.WaitFor(2)) << "the creation, then the sink's own change";
    ASSERT_TRUE(Testing::WaitForNotifications(kInstance, kWait));
    EXPECT_EQ((std::vector<std::string>{"create 30 below 1", "change 5 16=sink"}), Heard(sink));
    for (const std::thread::id& thread : told)
        EXPECT_NE(committer, thread);
    EXPECT_EQ(L"sink", Attribute(Committed(kTaskK), kAuthor));
    EXPECT_EQ(0, Committed(kRuntime)->Subscribe(false, nullptr, &sink));
}

TEST_F(ObjectFrameworkSubscriptionTest, DeletingTheSubscribedObjectEndsItsSubscriptions)
{
    CSink sink;
    {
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
    EXPECT_EQ((std::vector<std::string>{"delete 31"}), Heard(sink)) << "what was below it went first";
    EXPECT_EQ(0u, sink.References());
    EXPECT_EQ(0u, Testing::Statistics(kInstance).Subscriptions);
}
} // namespace
} // namespace OfTest
