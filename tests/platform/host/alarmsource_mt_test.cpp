// The alarm source: it owns the instance id on every path, logs a snapshot of
// each accepted alarm, and answers OnRaise once, later, on a thread of its own.
#include "hostfakes.h"
#include "support/hostfixture.h"

#include "host/alarmsource/alarmlog.h"
#include "host/alarmsource/alarmsource.h"

#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include <kycore/kycore_testing.h>
#include <pi/alarmsource.h>

#include <gtest/gtest.h>

namespace
{
using HostRuntime::CAlarmLog;
using HostRuntime::CAlarmSource;
using HostSupport::EReplyMode;
using HostTest::CFakeAlarmReply;
using HostTest::CFakeIdMap;
using HostTest::kWait;

// Exercises raising alarms through a source created by its key. Each raise takes over the instance
// id string, and an accepted one adds a record to a log shared by the source instances and queues
// one answer to the reply object. Answers arrive on another thread, so the tests wait for the
// delivery and then for the queue to be idle before they check reference counts or results. The
// control object sets how and when answers are sent.
constexpr const KYCHAR* kAlarm = L"ReportingSystemAlarms.ReportGenerationFailed:ReportGenerationFailed";

class AlarmSourceTest : public KyTest::FreshHostTest
{
protected:
    void SetUp() override
    {
        FreshHostTest::SetUp();
        // Tracking turns a second destroy of the instance id into an abort.
        KyTestSetHandleTracking(true);
        ASSERT_EQ(0, KyStringToSREF(kAlarm, &m_Name));
        m_Source = MakeSource();
    }
    // The source goes first, then the name it was given, then the base fixture. Tracking is
    // switched off last, so releases made during the teardown are still tracked.
    void TearDown() override
    {
        m_Source = nullptr;
        KyDestroySREF(m_Name);
        FreshHostTest::TearDown();
        KyTestSetHandleTracking(false);
    }

    // Static and free of fixture state, so a test can make a second source beside the fixture's
    // own. Activation comes before initialization.
    static CKyCompPtr<PI::IAlarmSource> MakeSource()
    {
        CKyCompPtr<IKyUnknown> unknown;
        CKyCompPtr<PI::IAlarmSource> source;
        EXPECT_EQ(0, CreateMainPluginByKey(PI::CN_AlarmSource, unknown.PutOut()));
        EXPECT_EQ(0, unknown.QueryInterface(PI::IID_IAlarmSource, source));
        EXPECT_EQ(0, source->Activate());
        EXPECT_EQ(0, source->Initialize(nullptr));
        return source;
    }

    KYSREF m_Name = nullptr;
    CKyCompPtr<PI::IAlarmSource> m_Source;
};

TEST_F(AlarmSourceTest, TakesOverTheInstanceIdOnEveryPath)
{
    KYSREF empty = nullptr;
    ASSERT_EQ(0, KyStringToSREF(L"", &empty));
    CFakeAlarmReply reply;
    CFakeIdMap attributes({});
    // Taken after the names exist, so they belong to the baseline. The empty name is destroyed
    // only after the balance check, as an earlier destroy would upset the difference.
    const KyLiveHandleCheck handles;

    struct Case
    {
        const char* what;
        KYSREF name;
        bool refuse;
        KYRESULT expected;
    };
    const Case cases[] = {
        {"accepted", m_Name, false, 0},
        {"refused by the test", m_Name, true, KY_R_ACCESS_DENIED},
        {"no name", nullptr, false, KY_R_INVALID_ARGUMENTS},
        {"empty name", empty, false, KY_R_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases)
    {
        if (c.refuse)
            CAlarmSource::Control().Failures().FailCall("Raise", KY_R_ACCESS_DENIED);
        // A new id for each case, not destroyed here: the source must do that even when it refuses
        // the raise. Destroying it here as well would be the second destroy that tracking turns
        // into an abort.
        KYSTR id = KyCreateString(L"{00000000-0000-0000-0000-00000000000A}");
        EXPECT_EQ(c.expected, m_Source->Raise(c.name, id, &attributes, &reply)) << c.what;
        EXPECT_FALSE(KyTestIsLiveString(id)) << c.what;
    }
    // The answer comes from another thread, so the counts below are settled only once the queue is
    // idle.
    ASSERT_TRUE(CAlarmSource::Control().Replies().WaitIdle(kWait));
    EXPECT_EQ(1, reply.Calls()); // only the accepted raise is answered
    EXPECT_EQ(1u, CAlarmLog::Get().Count());
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
    KyDestroySREF(empty);
}

TEST_F(AlarmSourceTest, AnswersLaterOnItsOwnThreadAndKeepsTheReplyUntilThen)
{
    CAlarmSource::Control().Replies().SetMode(EReplyMode::Held);
    CFakeAlarmReply reply;
    CFakeIdMap attributes({{6, CKyVariant(L"Weekly report")}});

    ASSERT_EQ(0, m_Source->Raise(m_Name, KyCreateString(L"{id}"), &attributes, &reply));
    // Nobody waits for the answer: the raise has returned, the reply is held.
    EXPECT_EQ(0, reply.Calls());
    // The held answer keeps one reference to the reply, while the attributes have already been let
    // go because the log took its copy during the raise.
    EXPECT_EQ(1u, reply.References());
    EXPECT_EQ(0u, attributes.References());
    m_Source = nullptr; // the answer does not need the source any more

    ASSERT_EQ(1u, CAlarmSource::Control().Replies().ReleaseHeld());
    ASSERT_TRUE(reply.WaitFor(1));
    // Seeing the answer is not enough: the reference is dropped after the call to the reply, and
    // the reply lives on this stack, so the queue must be idle first.
    ASSERT_TRUE(CAlarmSource::Control().Replies().WaitIdle(kWait));
    EXPECT_EQ(0, reply.Result());
    EXPECT_NE(std::this_thread::get_id(), reply.Thread());
    EXPECT_EQ(0u, reply.References());
    EXPECT_EQ(0u, reply.OverReleases());
}

TEST_F(AlarmSourceTest, LogsACopyOfEachAlarmFromEveryInstance)
{
    // Changes only the result sent to the reply. The raises below still return 0.
    CAlarmSource::Control().Replies().SetAnswerResult(KY_R_FAIL);
    CFakeAlarmReply first, second;
    CFakeIdMap attributes({{6, CKyVariant(L"Weekly report")}, {9, CKyVariant::FromUInt32(7)}});
    CKyCompPtr<PI::IAlarmSource> other = MakeSource();

    ASSERT_EQ(0, m_Source->Raise(m_Name, KyCreateString(L"{first}"), &attributes, &first));
    // Overwrites the caller's entry for attribute 6 after the raise. The record must still show
    // the weekly report text, which proves the log holds its own copy.
    attributes.Entry(0) = L"changed after the raise";
    // A null attribute map is accepted and gives a record without attributes.
    ASSERT_EQ(0, other->Raise(m_Name, KyCreateString(L"{second}"), nullptr, &second));
    ASSERT_TRUE(CAlarmSource::Control().Replies().WaitDelivered(2, kWait));
    ASSERT_TRUE(CAlarmSource::Control().Replies().WaitIdle(kWait));
    EXPECT_EQ(1, first.Calls());
    EXPECT_EQ(KY_R_FAIL, first.Result());

    // Both sources write to the one log, so the records stand in the order of the raises, not per
    // source.
    const std::vector<HostRuntime::CAlarmRecord> records = CAlarmLog::Get().Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(kAlarm, records[0].Name);
    EXPECT_EQ(L"{first}", records[0].InstanceId);
    ASSERT_EQ(2u, records[0].Attributes.size());
    ASSERT_NE(nullptr, records[0].Attribute(6));
    EXPECT_EQ(L"Weekly report", CKyString(records[0].Attribute(6)->Get()));
    EXPECT_EQ(L"{second}", records[1].InstanceId);
    EXPECT_TRUE(records[1].Attributes.empty());
    EXPECT_EQ(2u, CAlarmLog::Get().Count(kAlarm));

    const std::string line = CAlarmLog::Format(records[0]);
    EXPECT_NE(std::string::npos,
              line.find("ReportingSystemAlarms.ReportGenerationFailed:ReportGenerationFailed"));
    EXPECT_NE(std::string::npos, line.find("6=Weekly report"));
    // The failure code set at the start of the test, as the log writes it in hexadecimal.
    EXPECT_NE(std::string::npos, line.find("answered 0x80000000"));
}
} // namespace
