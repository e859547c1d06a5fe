// The trace lines the program follows besides printing them: the module's and
// the store's lines, told to the program's listeners on the writing thread.
#pragma once

#include <okamtrace/okamtrace.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ReportingHost
{
using TraceListener = std::function<void(const OKAMTRACE_LINE& line)>;

// Installed once as the trace library's line listener. A listener removed
// may still be told of a line that was being written meanwhile: it keeps
// what it touches alive itself.
class CTraceTap
{
public:
    static CTraceTap& Get();
    // A key for Remove.
    uint64_t Add(TraceListener listener);
    void Remove(uint64_t key);

private:
    static void Dispatch(const OKAMTRACE_LINE* line, void* context);

    std::mutex m_Mutex;
    uint64_t m_LastKey = 0;
    std::map<uint64_t, std::shared_ptr<const TraceListener>> m_Listeners;
};

// Lines of the module's engines, and of the store's.
bool IsModuleLine(const OKAMTRACE_LINE& line);
bool IsStoreLine(const OKAMTRACE_LINE& line);
inline uint32_t LevelOf(const OKAMTRACE_LINE& line)
{
    return line.LevelValue & 7u;
}

// The id the trace library records for the calling thread.
uint64_t TraceThreadId();

// The module's reasons for what one commit refused: from construction on,
// the level-2 and level-3 lines the module writes on the constructing
// (committing) thread and the store's level-2 lines of any thread, as the
// lines show them.
class CCommitReasons
{
public:
    CCommitReasons();
    ~CCommitReasons();
    CCommitReasons(const CCommitReasons&) = delete;
    CCommitReasons& operator=(const CCommitReasons&) = delete;

    // What was gathered so far.
    std::vector<std::string> Lines() const;
    // Each line under the commit's outcome, escaped as one line.
    void Print() const;

private:
    struct CGathered
    {
        std::mutex Mutex;
        std::vector<std::string> Lines;
    };
    std::shared_ptr<CGathered> m_Gathered;
    uint64_t m_Key = 0;
};
} // namespace ReportingHost
