/*
 * Passes each trace line on to the program's listeners on the thread that writes it, and uses this
 * to gather the reasons logged while a commit runs. The trace library calls CTraceTap::Dispatch,
 * which copies the listener list under the lock and runs the listeners after letting the lock go.
 * CCommitReasons adds a listener in its constructor and removes it in its destructor, so it has to
 * be made on the committing thread before the commit starts.
 */
#include "traces.h"

#include "support.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace ReportingHost
{
namespace
{
// More reasons than this from one commit are counted, not kept.
constexpr size_t MostReasons = 200;
} // namespace

CTraceTap& CTraceTap::Get()
{
    // Never destroyed: threads of the module may write while the process ends.
    static CTraceTap* tap = []
    {
        auto* made = new CTraceTap();
        okamtrace_set_line_listener(&CTraceTap::Dispatch, made);
        return made;
    }();
    return *tap;
}

uint64_t CTraceTap::Add(TraceListener listener)
{
    std::lock_guard lock(m_Mutex);
    // Keys count up from 1, so 0 is never handed out, and listeners are told in the order they
    // were added.
    m_Listeners.emplace(++m_LastKey, std::make_shared<const TraceListener>(std::move(listener)));
    return m_LastKey;
}

void CTraceTap::Remove(uint64_t key)
{
    std::lock_guard lock(m_Mutex);
    m_Listeners.erase(key);
}

void CTraceTap::Dispatch(const OKAMTRACE_LINE* line, void* context)
{
    auto* tap = static_cast<CTraceTap*>(context);
    // Shared copies keep a listener alive until its call ends, even if it is removed meanwhile.
    // With the lock released, a listener may itself call Add or Remove.
    std::vector<std::shared_ptr<const TraceListener>> listeners;
    try
    {
        {
            std::lock_guard lock(tap->m_Mutex);
            for (const auto& [key, listener] : tap->m_Listeners)
                listeners.push_back(listener);
        }
        for (const auto& listener : listeners)
            (*listener)(*line);
    }
    catch (...)
    {
        // A line the program could not follow is still written; the writer
        // must not see a failure of the program's own.
    }
}

bool IsModuleLine(const OKAMTRACE_LINE& line)
{
    const std::string_view component(line.Component);
    const std::string_view subcomponent(line.Subcomponent);
    return component == "KESH" || (component == "PI" && subcomponent == "Basics");
}

bool IsStoreLine(const OKAMTRACE_LINE& line)
{
    return std::string_view(line.Component) == "PI" &&
           std::string_view(line.Subcomponent) == "ObjectFramework";
}

uint64_t TraceThreadId()
{
    return static_cast<uint64_t>(::syscall(SYS_gettid));
}

CCommitReasons::CCommitReasons() : m_Gathered(std::make_shared<CGathered>())
{
    // Taken here and not in the listener: that runs on the writing thread and would compare the
    // thread with itself.
    const uint64_t thread = TraceThreadId();
    m_Key = CTraceTap::Get().Add(
        [gathered = m_Gathered, thread](const OKAMTRACE_LINE& line)
        {
            const uint32_t level = LevelOf(line);
            const bool wanted =
                (IsModuleLine(line) && line.ThreadId == thread && (level == 2 || level == 3)) ||
                (IsStoreLine(line) && level == 2);
            if (!wanted)
                return;
            // Store lines may come from several threads at once. After 200 reasons the next one
            // adds the note, which makes the size 201, so later ones change nothing.
            std::lock_guard lock(gathered->Mutex);
            if (gathered->Lines.size() < MostReasons)
                gathered->Lines.emplace_back(line.Text);
            else if (gathered->Lines.size() == MostReasons)
                gathered->Lines.emplace_back("(further reasons left out)");
        });
}

CCommitReasons::~CCommitReasons()
{
    CTraceTap::Get().Remove(m_Key);
}

std::vector<std::string> CCommitReasons::Lines() const
{
    std::lock_guard lock(m_Gathered->Mutex);
    return m_Gathered->Lines;
}

void CCommitReasons::Print() const
{
    for (const std::string& line : Lines())
        Output().Line("    reason: " + line);
}
} // namespace ReportingHost
