// The file transfer reply against the host's file transfer source, in each of
// the ways the host may answer.
#include "service/keshcommonlib/onfiletransferreply.h"

#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include "host/filetransfer/filetransfer.h"
#include "support/hostfixture.h"
#include "support/tracecapture.h"
#include <kycore/kycore_testing.h>
#include <veld/veldfoundation.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace
{
using namespace std::chrono_literals;
using HostRuntime::CFileTransferSource;
using HostSupport::EReplyMode;
using KESH::OnFileTransferReply;

constexpr const KYCHAR* kTarget = L"Reports\\Templates\\weekly.xlsx";

// Only Copied yields a target name; the other two leave it empty and are told apart by the global
// error.
enum class EOutcome
{
    Copied,
    Failed,
    WithoutResults
};

class FileTransferReplyHostTest : public KyTest::FreshHostTest,
                                  public ::testing::WithParamInterface<std::tuple<EReplyMode, EOutcome>>
{
protected:
    void SetUp() override
    {
        // The base fixture goes first because the steps after it use its host; TearDown runs in
        // the opposite order and lets go of the source before the host ends.
        FreshHostTest::SetUp();
        CKyCompPtr<IKyUnknown> plugin;
        ASSERT_EQ(CreateMainPluginByKey(HostRuntime::CN_FileTransferSource, plugin.PutOut()), KY_R_OK);
        ASSERT_EQ(plugin.QueryInterface(PI::IID_IFileTransferSource, m_Source), KY_R_OK);
        ASSERT_EQ(m_Source->Activate(), KY_R_OK);
        ASSERT_EQ(m_Source->Initialize(nullptr), KY_R_OK);
        m_SourcePath = Host().WriteFile("upload/weekly.xlsx", "template bytes").wstring();
        // Counted last, so events created while the source was set up belong to the starting value
        // and only the reply's own can make a difference.
        m_Events = VeldTesting::LiveEventCount();
    }
    void TearDown() override
    {
        if (m_Source)
            m_Source->Deactivate();
        m_Source.Release();
        FreshHostTest::TearDown();
    }

    static std::wstring TargetOf(OnFileTransferReply* reply)
    {
        KYSTR target = nullptr;
        EXPECT_EQ(reply->GetTargetId(&target), KY_R_OK);
        std::wstring text = target != nullptr ? std::wstring(target) : L"<null>";
        KyDestroyString(target);
        return text;
    }

    CKyCompPtr<PI::IFileTransferSource> m_Source;
    std::wstring m_SourcePath;
    uint32_t m_Events = 0;
};

TEST_P(FileTransferReplyHostTest, TheUploaderSeesWhatTheHostAnswered)
{
    const auto [mode, outcome] = GetParam();
    KyLiveHandleCheck handles;
    TraceCapture trace;
    trace.SetLevel("KESH", "KESHCommonLib", 2);
    auto& replies = CFileTransferSource::Control().Replies();
    replies.SetMode(mode);
    // The answer code is changed only for Failed, while the switch below it is written in every
    // case, so no value from an earlier case stays in force.
    if (outcome == EOutcome::Failed)
        replies.SetAnswerResult(KY_R_ACCESS_DENIED);
    CFileTransferSource::SetAnswerWithoutResults(outcome == EOutcome::WithoutResults);

    CKyCompPtr<OnFileTransferReply> reply(new OnFileTransferReply());
    ASSERT_EQ(m_Source->GetFile(0, m_SourcePath.c_str(), kTarget, reply, nullptr), KY_R_OK);

    if (mode == EReplyMode::Held)
    {
        // The uploader gives up after its 60000 ms (scaled down) and lets go;
        // the host still holds the reply and answers late.
        Host().ScaleEventTimeouts(0.001);
        // With the scale of 0.001 the 60000 ms become about 60 ms; a negative result means that no
        // answer came in time.
        EXPECT_LT(reply->Wait(60000), 0);
        EXPECT_EQ(reply.Release(), 1u) << "the host's reference remains";
        EXPECT_EQ(replies.ReleaseHeld(), 1u);
        // The late answer reaches a reply that only the host still keeps alive. The test must see
        // it delivered before it counts events, or the two would race.
        ASSERT_TRUE(replies.WaitDelivered(1, 5000ms));
    }
    else
    {
        // Inline: the answer came inside GetFile, so the event is set already.
        ASSERT_EQ(reply->Wait(mode == EReplyMode::Inline ? 0 : 5000), KY_R_OK);
        // A successful Wait only says that an answer arrived; whether the copy worked is read from
        // GetGlobalError.
        switch (outcome)
        {
        case EOutcome::Copied:
            EXPECT_EQ(reply->GetGlobalError(), KY_R_OK);
            EXPECT_EQ(TargetOf(reply), kTarget);
            EXPECT_EQ(trace.Count(), 0u) << trace.Dump();
            break;
        case EOutcome::Failed:
            EXPECT_EQ(reply->GetGlobalError(), KY_R_ACCESS_DENIED);
            EXPECT_EQ(TargetOf(reply), L"");
            EXPECT_TRUE(trace.Contains("Callback failed with globalError. ErrCode: 0x80000005"))
                << trace.Dump();
            break;
        case EOutcome::WithoutResults:
            EXPECT_EQ(reply->GetGlobalError(), KY_R_OK);
            EXPECT_EQ(TargetOf(reply), L"");
            break;
        }
        reply.Release();
        // The host may still hold its reference for a moment after the event is set, so the counts
        // below are read only once it is idle.
        ASSERT_TRUE(replies.WaitIdle(5000ms));
    }
    EXPECT_EQ(VeldTesting::LiveEventCount(), m_Events) << "the reply and its event are gone";
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}

// Three modes times three outcomes give nine runs; in the Held mode the outcome changes only what
// the late answer carries.
INSTANTIATE_TEST_SUITE_P(
    ModeByOutcome, FileTransferReplyHostTest,
    ::testing::Combine(::testing::Values(EReplyMode::Inline, EReplyMode::Later, EReplyMode::Held),
                       ::testing::Values(EOutcome::Copied, EOutcome::Failed, EOutcome::WithoutResults)));
} // namespace
