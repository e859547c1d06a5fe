// The alarm reply against the host's alarm source, which answers on a thread
// of its own after the raiser has let go of the reply.
#include "service/keshcommonlib/raisealarmreply.h"

#include "framework/kycompptr.h"
#include "framework/kymap.h"
#include "kycore/kyresult.h"
#include "host/alarmsource/alarmsource.h"
#include "support/hostfixture.h"
#include "support/tracecapture.h"
#include <veld/veldfoundation.h>

#include <gtest/gtest.h>

#include <chrono>

namespace
{
using namespace std::chrono_literals;
using HostRuntime::CAlarmSource;
using KESH::CRaiseAlarmReply;

class RaiseAlarmReplyHostTest : public KyTest::FreshHostTest
{
};

// Covers the lifetime of a reply that the raiser no longer holds: the alarm source has to keep it
// alive until the answer has been delivered.
TEST_F(RaiseAlarmReplyHostTest, ALateFailedAnswerIsTracedAfterTheRaiserLetGo)
{
    TraceCapture trace;
    trace.SetLevel("KESH", "KESHService", 4);
    CKyCompPtr<IKyUnknown> plugin;
    ASSERT_EQ(CreateMainPluginByKey(PI::CN_AlarmSource, plugin.PutOut()), KY_R_OK);
    CKyCompPtr<PI::IAlarmSource> source;
    ASSERT_EQ(plugin.QueryInterface(PI::IID_IAlarmSource, source), KY_R_OK);
    ASSERT_EQ(source->Activate(), KY_R_OK);
    ASSERT_EQ(source->Initialize(nullptr), KY_R_OK);
    auto& replies = CAlarmSource::Control().Replies();
    // Both settings come before Raise: the answer is held back until ReleaseHeld and then carries
    // a failure.
    replies.SetMode(HostSupport::EReplyMode::Held);
    replies.SetAnswerResult(KY_R_INVALID_ARGUMENTS);

    CKyCompPtr<IKyMapIDToVariant> parameters;
    ASSERT_EQ(CKyMapIDToVariant().CreateEnum(parameters.PutOut()), KY_R_OK);
    KYSREF name = nullptr;
    ASSERT_GE(KyStringToSREF(L"ReportingSystemAlarms.InitializationFailed:InitializationFailed", &name), 0);
    {
        // The block drops the test's own reference while the answer is still held.
        CKyCompPtr<CRaiseAlarmReply> reply(new CRaiseAlarmReply());
        // Raise takes over the instance id string, so unlike name it isn't destroyed here.
        EXPECT_EQ(source->Raise(name, KyCreateString(L"{instance}"), parameters, reply), KY_R_OK);
    }
    KyDestroySREF(name);
    parameters.Release();

    EXPECT_EQ(trace.Count(), 0u);
    EXPECT_EQ(replies.ReleaseHeld(), 1u);
    // Delivery happens on another thread, so the trace is read only after this wait.
    ASSERT_TRUE(replies.WaitDelivered(1, 5000ms));
    // KY_R_INVALID_ARGUMENTS is 0x80000004, which prints as -2147483644 when taken as a signed
    // number.
    EXPECT_TRUE(trace.Contains("Global Error -2147483644 occured while raising an alarm")) << trace.Dump();
    source->Deactivate();
}
} // namespace
