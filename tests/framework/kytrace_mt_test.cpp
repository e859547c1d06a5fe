/*
 * Runs three kinds of thread against one engine's level word: one flips the INFO flag, three write
 * lines, and the main thread raises and restores the level with guards. All are joined before the
 * final word and the captured lines are checked, so those checks see a settled state.
 */
#include "framework/kytrace.h"
#include "support/tracecapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
// The trace library changes the level word from its own threads while the
// service's start-up guard raises and restores the level: neither may lose the
// other's bits, and lines written meanwhile are whole.
TEST(TracingThreads, GuardAndSettingsChangeTheWordTogether)
{
    TraceCapture capture;
    capture.SetLevel("KESH", "KESHService", 3);
    const uint32_t info = 1u << KyTrace::ServiceInfoBit;

    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::thread operatorThread(
        [&]
        {
            bool on = false;
            // At least 100 flips happen even if the main loop ends first. The flag is then left
            // on, which gives the final word a known value.
            while (!stop.load() || flips.load() < 100)
            {
                on = !on;
                capture.SetFlag("KESH", "KESHService", "INFO", on);
                flips.fetch_add(1);
            }
            capture.SetFlag("KESH", "KESHService", "INFO", true);
        });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
    {
        writers.emplace_back(
            [&]
            {
                for (int i = 0; i < 3000 && !stop.load(); ++i)
                {
                    KY_TRACE(KyTrace::ServiceEngine, 3, "%1: warning %2", "KESH::T::W", 7);
                    KY_TRACE_SERVICE_INFO(5, "%1: info", "KESH::T::I");
                }
            });
    }
    for (int i = 0; i < 2000; ++i)
    {
        // The main thread alone changes the level bits, so the guard finds 3 and reads 7 however
        // often the flag flips.
        CTraceLevelGuard guard;
        EXPECT_EQ(7u, KyTrace::ServiceEngine.Level());
        EXPECT_EQ(3u, guard.RememberedLevel());
    }
    stop = true;
    operatorThread.join();
    for (auto& w : writers)
        w.join();

    EXPECT_EQ(info | 3u, KyTrace::ServiceEngine.LevelWord());
    for (const auto& line : capture.Lines())
    {
        if (line.Format == "%1: warning %2")
            EXPECT_EQ("KESH::T::W: warning 7", line.Text);
        else
            EXPECT_EQ("KESH::T::I: info", line.Text);
    }
}
} // namespace
