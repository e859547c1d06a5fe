/*
 * Calls OnRaise directly with a success or failure code and checks the trace under KESHService: a
 * success stays silent, a failure writes one line at level 4 with the code as its parameter. A
 * second test checks which interfaces the reply hands out.
 */
#include "service/keshcommonlib/raisealarmreply.h"

#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include "support/tracecapture.h"

#include <gtest/gtest.h>

namespace
{
using KESH::CRaiseAlarmReply;

TEST(RaiseAlarmReplyTest, OnlyAFailedRaiseIsTracedAsANotableEvent)
{
    struct Case
    {
        uint32_t level;
        KYRESULT globalError;
        bool traced;
    };
    // Levels 4 and 3 sit on either side of the line's own level, so the same failure is traced at
    // 4 and dropped at 3. The success runs at 7, where a line would show.
    for (const Case& c : {Case{7, KY_R_OK, false}, Case{4, KY_R_INVALID_ARGUMENTS, true},
                          Case{3, KY_R_INVALID_ARGUMENTS, false}, Case{7, KY_R_FAIL, true}})
    {
        TraceCapture trace;
        trace.SetLevel("KESH", "KESHService", c.level);
        CKyCompPtr<CRaiseAlarmReply> reply(new CRaiseAlarmReply());
        reply->OnRaise(c.globalError);

        const auto lines = trace.Lines("KESH", "KESHService");
        ASSERT_EQ(lines.size(), c.traced ? 1u : 0u) << trace.Dump();
        if (c.traced)
        {
            EXPECT_EQ(lines[0].Format, "Global Error %1 occured while raising an alarm");
            EXPECT_EQ(lines[0].Level(), 4u);
            ASSERT_EQ(lines[0].Params.size(), 1u);
            // Both sides are cut to 32 bits, so a sign extension in Bits can't spoil the
            // comparison.
            EXPECT_EQ(static_cast<uint32_t>(lines[0].Params[0].Bits), static_cast<uint32_t>(c.globalError));
        }
        EXPECT_TRUE(trace.Lines("KESH", "KESHCommonLib").empty());
    }
}

TEST(RaiseAlarmReplyTest, AnswersOnlyItsOwnInterface)
{
    CKyCompPtr<CRaiseAlarmReply> reply(new CRaiseAlarmReply());
    void* out = nullptr;
    ASSERT_EQ(reply->QueryInterface(PI::IID_IRaiseAlarmReply, &out), KY_R_OK);
    EXPECT_EQ(out, static_cast<PI::IRaiseAlarmReply*>(reply.Get()));
    static_cast<PI::IRaiseAlarmReply*>(out)->Release();
    EXPECT_EQ(reply->QueryInterface(PI::IID_IAlarmSource, &out), KY_R_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
    // A null out pointer is refused even for the base interface.
    EXPECT_EQ(reply->QueryInterface(IID_IKyUnknown, nullptr), KY_R_INVALID_POINTER);
}
} // namespace
