// A program run by a test: started without a shell, its stdout and stderr
// read through pipes, every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace RunnerTest
{
class CChildProcess
{
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // argv[0] is the program; false when it cannot be started.
    bool Start(const std::vector<std::string>& argv);

    // Reads what the child writes until the predicate holds for (stdout,
    // stderr) or the time-out passes; answers the predicate's last answer.
    bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
                 std::chrono::milliseconds timeout);
    bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout);
    bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout);

    void Signal(int signal);
    // The exit status once the child ended within the time-out (reading its
    // output meanwhile); -1 when it ended by a signal; nothing on time-out.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);

    const std::string& Out() const { return m_Out; }
    const std::string& Err() const { return m_Err; }

private:
    // One round of reading: waits at most `wait` for output.
    void Pump(std::chrono::milliseconds wait);
    bool Reap(bool block);

    pid_t m_Pid = -1;
    int m_OutFd = -1;
    int m_ErrFd = -1;
    std::string m_Out;
    std::string m_Err;
    std::optional<int> m_Status;
};

// Number of times `text` occurs in `in`.
size_t CountOf(const std::string& in, const std::string& text);
} // namespace RunnerTest
