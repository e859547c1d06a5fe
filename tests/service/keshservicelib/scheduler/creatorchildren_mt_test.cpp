// The registry of running creators on its own, with plain child processes:
// a closed registry starts nothing, a finished child is forgotten, and
// TerminateAll asks first and kills only after the grace period, each time
// the creator's whole process group.
#include "service/keshservicelib/scheduler/creatorchildren.h"

#include "support/tracecapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

extern char** environ;

namespace
{
using namespace std::chrono_literals;
using KESH::CCreatorChildren;

// A shell child leading a process group of its own, as creators do; `script`
// runs in it. A deaf child starts with SIGTERM blocked, so only SIGKILL ends
// it. output, when given, becomes its standard output.
pid_t Spawn(const char* script, bool deaf = false, int output = -1)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    sigset_t mask;
    sigemptyset(&mask);
    if (deaf)
        sigaddset(&mask, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t child = -1;
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    const int rc = posix_spawn(&child, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? child : -1;
}

// Waits for the child as the creator task does: registry first, then reaped.
int WaitFor(CCreatorChildren& children, pid_t child)
{
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
    children.Finished(child);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return status;
}

TEST(CreatorChildren, TerminateAllAsksThenKills)
{
    TraceCapture trace;
    trace.SetLevel("KESH", "KESHService", 7);
    CCreatorChildren children(200ms);
    pid_t polite = -1;
    pid_t stubborn = -1;
    ASSERT_TRUE(children.Start([&] { return polite = Spawn("exec sleep 30"); }));
    ASSERT_TRUE(children.Start([&] { return stubborn = Spawn("exec sleep 30", true); }));
    ASSERT_GT(polite, 0);
    ASSERT_GT(stubborn, 0);
    EXPECT_EQ(2u, children.RunningCount());
    int politeStatus = 0;
    int stubbornStatus = 0;
    std::thread waiterA([&] { politeStatus = WaitFor(children, polite); });
    std::thread waiterB([&] { stubbornStatus = WaitFor(children, stubborn); });

    const size_t killed = children.TerminateAll();
    waiterA.join();
    waiterB.join();
    EXPECT_TRUE(WIFSIGNALED(politeStatus) && WTERMSIG(politeStatus) == SIGTERM);
    EXPECT_EQ(0u, children.RunningCount());
    EXPECT_TRUE(WIFSIGNALED(stubbornStatus) && WTERMSIG(stubbornStatus) == SIGKILL);
    EXPECT_EQ(1u, killed);
    EXPECT_EQ(2u, trace.CountOf("%1 - creator %2 still running, sending SIGTERM"));
    const auto kill = trace.Find("%1 - creator %2 did not end within %3 ms, sending SIGKILL");
    ASSERT_TRUE(kill);
    EXPECT_EQ(std::to_string(stubborn), kill->Params[1].Text);
    EXPECT_EQ("200", kill->Params[2].Text);

    // Closed: the spawn function is not even run.
    bool ran = false;
    EXPECT_FALSE(children.Start(
        [&]
        {
            ran = true;
            return pid_t{-1};
        }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(children.IsClosed());
}

// The signals go to the creator's process group: a process it started ends
// with it (here it holds a pipe, which reaches its end once nobody holds it).
TEST(CreatorChildren, TerminateAllEndsWhatTheCreatorStarted)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    CCreatorChildren children(5s);
    pid_t child = -1;
    ASSERT_TRUE(
        children.Start([&] { return child = Spawn("sleep 60 & echo started; wait", false, fds[1]); }));
    ::close(fds[1]);
    ASSERT_GT(child, 0);
    char started[8] = {};
    ASSERT_EQ(8, ::read(fds[0], started, sizeof started)) << "the helper did not start";
    std::thread waiter([&] { WaitFor(children, child); });
    EXPECT_EQ(0u, children.TerminateAll());
    waiter.join();
    pollfd entry{fds[0], POLLIN, 0};
    char byte = 0;
    // Only the helper can still hold the pipe.
    EXPECT_EQ(1, ::poll(&entry, 1, 20000)) << "the creator's helper still runs";
    EXPECT_EQ(0, ::read(fds[0], &byte, 1));
    ::close(fds[0]);
}

// A creator that moved itself into another process group (here the test's
// own) is no longer reached through its group: it is still signalled itself.
TEST(CreatorChildren, TerminateAllEndsACreatorThatLeftItsGroup)
{
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    CCreatorChildren children(5s);
    pid_t child = -1;
    ASSERT_TRUE(children.Start(
        [&]
        {
            return child = Spawn(
                       "exec perl -e 'setpgrp(0, getpgrp(getppid())) or die; $| = 1; print \"moved\\n\"; "
                       "sleep 60'",
                       false, fds[1]);
        }));
    ::close(fds[1]);
    ASSERT_GT(child, 0);
    char moved[6] = {};
    ASSERT_EQ(6, ::read(fds[0], moved, sizeof moved)) << "the creator did not move";
    ::close(fds[0]);
    ASSERT_EQ(::getpgrp(), ::getpgid(child));
    std::promise<int> status;
    std::thread waiter([&] { status.set_value(WaitFor(children, child)); });
    EXPECT_EQ(0u, children.TerminateAll());
    std::future<int> ended = status.get_future();
    const bool inTime = ended.wait_for(20s) == std::future_status::ready;
    if (!inTime)
        ::kill(child, SIGKILL);
    waiter.join();
    ASSERT_TRUE(inTime) << "the creator was not signalled";
    const int result = ended.get();
    EXPECT_TRUE(WIFSIGNALED(result) && WTERMSIG(result) == SIGTERM);
}

TEST(CreatorChildren, NothingRunningEndsAtOnce)
{
    CCreatorChildren children; // the real grace period: not waited for
    pid_t child = -1;
    ASSERT_TRUE(children.Start([&] { return child = Spawn("exit 0"); }));
    WaitFor(children, child);
    EXPECT_EQ(0u, children.RunningCount());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, children.TerminateAll());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(CCreatorChildren::DefaultGracePeriod, 10000ms);
}
} // namespace
