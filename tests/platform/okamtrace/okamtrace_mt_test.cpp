/*
 * Writes through one trace engine from six threads while another thread keeps changing that
 * engine's level and its INFO flag. Each writer puts its number and a line counter into the text
 * and notes its own thread id, so the captured lines can be grouped by thread and compared with
 * what that thread wrote. The writers are joined before their ids are read, and the changer before
 * the engine is destroyed.
 */
#include <okamtrace/okamtrace_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Writers on several threads while the settings change the level word under them:
// every line arrives whole, with its own thread's id, and the waiter wakes up.
TEST(OkamTraceThreads, ConcurrentWritesAndSettingChanges)
{
    okamtrace_testing_reset();
    okamtrace_capture_enable(true);
    OKAMTRACE_HANDLE engine = nullptr;
    uint32_t* word = nullptr;
    ASSERT_EQ(OKAMTRACE_OK, trace_engine_create("KESH", "KESHService", 0, 0, true, &engine, &word));
    trace_engine_register_flag(engine, "INFO", 0);

    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> lastSeen{0};
    std::thread changer(
        [&]
        {
            // Runs through levels 0 to 7 and flips INFO on each turn: i = 13 sets level 5 with the
            // flag on, i = 14 sets level 6 with it off.
            for (uint32_t i = 0; !stop.load(); ++i)
            {
                okamtrace_set_level("KESH", "KESHService", i % 8);
                okamtrace_set_flag("KESH", "KESHService", "INFO", (i & 1) != 0);
            }
        });
    std::vector<std::thread> writers;
    // Sized before the first writer starts, so each thread stores into an element of its own and
    // nothing reallocates meanwhile.
    std::vector<uint64_t> ids(kThreads);
    for (int t = 0; t < kThreads; ++t)
    {
        writers.emplace_back(
            [&, t]
            {
                ids[t] = okamtrace_testing_thread_id();
                for (int32_t i = 0; i < kLines; ++i)
                {
                    lastSeen.store(__atomic_load_n(word, __ATOMIC_RELAXED), std::memory_order_relaxed);
                    const std::string who = "writer " + std::to_string(t);
                    OKAMTRACE_PARAM params[2];
                    trace_param_init(&params[0], OKAMTRACE_KIND_TEXT, who.c_str());
                    trace_param_init(&params[1], OKAMTRACE_KIND_INT32, &i);
                    // The level 6 goes with the call, so the count stays at 6 * 200 lines even
                    // while the changer has the word at 0.
                    trace_engine_write(engine, 0, 0, 6, "%1: line %2", 0, 2, params);
                    trace_param_clear(params, 2);
                }
            });
    }
    EXPECT_TRUE(okamtrace_capture_wait_count(kThreads * kLines, 10000));
    for (auto& w : writers)
        w.join();
    stop = true;
    changer.join();

    std::map<uint64_t, std::set<std::string>> textsByThread;
    for (const auto& line : okamtrace::CaptureSnapshot())
        textsByThread[line.ThreadId].insert(line.Text);
    ASSERT_EQ(static_cast<size_t>(kThreads), textsByThread.size());
    for (int t = 0; t < kThreads; ++t)
    {
        const auto& texts = textsByThread[ids[t]];
        EXPECT_EQ(static_cast<size_t>(kLines), texts.size());
        EXPECT_EQ(1u, texts.count("writer " + std::to_string(t) + ": line " + std::to_string(kLines - 1)));
    }
    EXPECT_EQ(0u, lastSeen.load() & 8u) << "bit 3 is never set by the library";
    trace_engine_destroy(engine);
    okamtrace_testing_reset();
}
} // namespace
