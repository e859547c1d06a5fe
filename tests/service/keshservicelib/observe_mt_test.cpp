// Observation and later commits: what the framework tells an observer after
// its replay, on the framework's own thread, and that an observer whose replay
// failed hears nothing more.
#include "configurationfixture.h"

namespace ConfigurationTest
{
namespace
{
const CKyUUID kTemplate1 = Id(0x101);
const CKyUUID kTemplate2 = Id(0x102);

class ObserveCommitsTest : public ConfigurationServiceTest
{
protected:
    // Creates a template named name below the runtime and commits it, in one
    // transaction of the service's store.
    void CommitTemplate(const CKyUUID& id, const wchar_t* name)
    {
        CKyCompPtr<PI::ITransaction> transaction;
        ASSERT_EQ(KY_R_OK, Access::BeginTransaction(Service(), transaction.PutOut()));
        CKyCompPtr<PI::ITransactionObject> runtime;
        ASSERT_EQ(KY_R_OK, transaction->Get(kRuntime, runtime.PutOut()));
        CKyCompPtr<PI::ITransactionObject> object;
        ASSERT_EQ(KY_R_OK, transaction->Create(id, ReportTemplate::Name.c_str(), runtime, object.PutOut()));
        CKyCompPtr<PI::IAttributeAccess> attributes;
        ASSERT_EQ(KY_R_OK, object->GetAttributeAccess(attributes.PutOut()));
        ASSERT_EQ(KY_R_OK, attributes->SetAttribute(ReportTemplate::Attributes::Name::Id, CKyVariant(name)));
        ASSERT_EQ(KY_R_OK, Access::CommitTransaction(Service(), transaction));
    }
};

TEST_F(ObserveCommitsTest, AnObserverHearsLaterCommitsFromTheFramework)
{
    ASSERT_EQ(KY_R_OK, Seed({Object(ReportTemplate::Name, kTemplate1, kRuntime, L"Daily")}));
    CRecordingObserver& observer = NewObserver();
    ASSERT_EQ(KY_R_OK, Face()->Observe(&observer));
    ASSERT_EQ(1u, observer.Events().size());

    CommitTemplate(kTemplate2, L"Weekly");
    ASSERT_TRUE(observer.WaitFor(2));
    const std::vector<CObserved> events = observer.Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("create", events[1].Kind);
    EXPECT_EQ(kTemplate2, events[1].Id);
    EXPECT_EQ(kRuntime, events[1].Parent);
    EXPECT_FALSE(events[1].MoreToCome);
    EXPECT_NE(events[0].Thread, events[1].Thread) << "later changes come on the framework's thread";
}

TEST_F(ObserveCommitsTest, AnObserverWhoseReplayFailedHearsNoLaterCommit)
{
    ASSERT_EQ(KY_R_OK, Seed({Object(ReportTemplate::Name, kTemplate1, kRuntime, L"Daily")}));
    // The runtime's lookup, then the templates of the replay.
    Testing::Control().Failures().FailCall("IObjectModel::Get", KY_R_ACCESS_DENIED, 2);
    CRecordingObserver& observer = NewObserver();
    EXPECT_EQ(KY_R_ACCESS_DENIED, Face()->Observe(&observer));
    Testing::Control().Failures().Reset();

    // A second observer that is subscribed tells when the commit has been
    // delivered.
    CRecordingObserver& witness = NewObserver();
    ASSERT_EQ(KY_R_OK, Face()->Observe(&witness));
    CommitTemplate(kTemplate2, L"Weekly");
    ASSERT_TRUE(witness.WaitFor(2));
    ASSERT_TRUE(Testing::WaitForNotifications(KyTest::ServiceStorageInstance, KyTest::ServiceWait));
    EXPECT_TRUE(observer.Events().empty());
    EXPECT_EQ(0u, observer.References());
}
} // namespace
} // namespace ConfigurationTest
