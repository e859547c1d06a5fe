/*
 * Starts a child process with its output on two pipes, collects what it writes and fetches its
 * exit status. Start comes first; after that the waiting methods call Pump, which appends to the
 * two output strings and marks a pipe as ended by setting its descriptor to -1. Reap is the one
 * place that collects the child and stores its status, and a stored status tells the other methods
 * that the process id is no longer theirs to use.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

extern char** environ;

namespace RunnerTest
{
CChildProcess::~CChildProcess()
{
    if (m_Pid > 0 && !m_Status)
    {
        // A test that failed before the child ended must not leave it behind.
        kill(m_Pid, SIGKILL);
        Reap(true);
    }
    if (m_OutFd >= 0)
        close(m_OutFd);
    if (m_ErrFd >= 0)
        close(m_ErrFd);
}

bool CChildProcess::Start(const std::vector<std::string>& argv)
{
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends out of the child; the copies made by dup2 do not inherit
    // the flag, so only its stdout and stderr stay open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0)
    {
        close(out[0]);
        close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // args[0] is used as a path without a search in PATH, and argv must hold at least the program.
    const int rc = posix_spawn(&m_Pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the pipes would never report their end.
    close(out[1]);
    close(err[1]);
    m_OutFd = out[0];
    m_ErrFd = err[0];
    // Pump reads until nothing is left; on a blocking descriptor that last read would hang.
    fcntl(m_OutFd, F_SETFL, O_NONBLOCK);
    fcntl(m_ErrFd, F_SETFL, O_NONBLOCK);
    if (rc != 0)
    {
        // After a failed spawn the id is not defined; -1 keeps the destructor and Signal from
        // using it. The read ends are still closed by the destructor.
        m_Pid = -1;
        return false;
    }
    return true;
}

void CChildProcess::Pump(std::chrono::milliseconds wait)
{
    pollfd fds[2];
    nfds_t count = 0;
    if (m_OutFd >= 0)
        fds[count++] = {m_OutFd, POLLIN, 0};
    if (m_ErrFd >= 0)
        fds[count++] = {m_ErrFd, POLLIN, 0};
    if (count == 0)
        return;
    if (poll(fds, count, static_cast<int>(wait.count())) <= 0)
        return;
    for (nfds_t i = 0; i < count; ++i)
    {
        // A hang-up can arrive with data still in the pipe, so it leads to reading as well, until
        // read answers 0.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        // A reference, so that closing below also sets the member to -1.
        int& fd = fds[i].fd == m_OutFd ? m_OutFd : m_ErrFd;
        std::string& sink = fds[i].fd == m_OutFd ? m_Out : m_Err;
        char buffer[4096];
        for (;;)
        {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0)
            {
                sink.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0)
            {
                close(fd);
                fd = -1;
            }
            // Reached at the end of the output or when the pipe is empty for now; in the latter
            // case the descriptor stays open for the next round.
            break;
        }
    }
}

bool CChildProcess::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done,
                            std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (done(m_Out, m_Err))
            return true;
        const auto now = std::chrono::steady_clock::now();
        // With both pipes ended no new text can come, so waiting longer is pointless.
        if (now >= deadline || (m_OutFd < 0 && m_ErrFd < 0))
            return done(m_Out, m_Err);
        Pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                      std::chrono::milliseconds(200)));
    }
}

bool CChildProcess::WaitForOut(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitFor([&](const std::string& out, const std::string&)
                   { return out.find(text) != std::string::npos; },
                   timeout);
}

bool CChildProcess::WaitForErr(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitFor([&](const std::string&, const std::string& err)
                   { return err.find(text) != std::string::npos; },
                   timeout);
}

void CChildProcess::Signal(int signal)
{
    // Once reaped, the id may belong to another process and must not be signalled.
    if (m_Pid > 0 && !m_Status)
        kill(m_Pid, signal);
}

bool CChildProcess::Reap(bool block)
{
    if (m_Status)
        return true;
    int status = 0;
    pid_t got;
    do
        got = waitpid(m_Pid, &status, block ? 0 : WNOHANG);
    while (got < 0 && errno == EINTR);
    // With WNOHANG, 0 means that the child is still running.
    if (got != m_Pid)
        return false;
    // An exit with code 3 gives 3, a death by SIGKILL gives -1.
    m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

std::optional<int> CChildProcess::WaitExit(std::chrono::milliseconds timeout)
{
    if (m_Pid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The output ends when the child (and every creator it started) closed
    // it; then the child is reaped.
    while (m_OutFd >= 0 || m_ErrFd >= 0)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Reap(false) ? m_Status : std::nullopt;
        Pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                      std::chrono::milliseconds(200)));
    }
    if (Reap(false))
        return m_Status;
    // The pipes are closed: wait on the child itself.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, m_Pid, 0));
    if (pidFd < 0)
        return Reap(true) ? m_Status : std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A pidfd becomes readable when its process ends, which lets poll wait with a time limit.
    pollfd exited{pidFd, POLLIN, 0};
    // A negative time-out would make poll wait forever, so a deadline already passed counts as 0.
    poll(&exited, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    close(pidFd);
    return Reap(false) ? m_Status : std::nullopt;
}

// Goes on behind each match, so matches do not overlap: "aa" occurs once in "aaa". The text must
// not be empty, as the search advances by its length.
size_t CountOf(const std::string& in, const std::string& text)
{
    size_t count = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size()))
        ++count;
    return count;
}
} // namespace RunnerTest
