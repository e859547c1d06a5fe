#include "hostsupport.h"

#include "hostplugin.h"

#include <kycore/kycore.h>
#include <veld/veldfoundation_testing.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace HostSupport
{
namespace
{
struct CSweepState
{
    std::mutex Mutex;
    // Tells an answer owed from an earlier sweep from one of this sweep.
    uint64_t Generation = 0;
    uint32_t FailAt = 0;
    CHostCallSweep::EFailure How = CHostCallSweep::EFailure::Refuse;
    KYRESULT Result = KY_R_FAIL;
    CHostCallSweep::CRun Run;
};

CSweepState& Sweep()
{
    // Never destroyed: stand-in threads may still call while the process exits.
    static auto* state = new CSweepState();
    return *state;
}

// The answer that the last counted call of this thread owes: a stand-in reads
// its answer result on the calling thread, inside the call.
struct CPendingAnswer
{
    uint64_t Generation = 0;
    bool Owed = false;
    std::string Call;
    uint32_t CallIndex = 0;
};
thread_local CPendingAnswer t_PendingAnswer;

std::string SweepName(std::string_view kind, std::string_view call)
{
    std::string name;
    name.reserve(kind.size() + call.size() + 2);
    if (!kind.empty())
        name.append(kind).append("::");
    name.append(call);
    return name;
}

// A fresh host has no sweep running.
const HostResetRegistrar s_SweepReset([] { CHostCallSweep::Stop(); });

KYRESULT FoundationGate(const char* call, const KYCHAR* detail) noexcept
{
    try
    {
        std::string name(call ? call : "");
        if (detail != nullptr)
            name.append("(").append(ToUtf8(detail)).append(")");
        return CHostCallSweep::OnHostCall("VELDFoundation", name);
    }
    catch (...)
    {
        return 0; // a sweep that cannot name the call does not refuse it
    }
}
} // namespace

void CHostCallSweep::Start(uint32_t failAt, EFailure how, KYRESULT result)
{
    CSweepState& sweep = Sweep();
    {
        std::lock_guard lock(sweep.Mutex);
        ++sweep.Generation;
        sweep.FailAt = failAt;
        sweep.How = how;
        sweep.Result = result;
        sweep.Run = {};
        s_Running = true;
    }
    VeldTesting::SetCallGate(&FoundationGate);
}

CHostCallSweep::CRun CHostCallSweep::Stop()
{
    VeldTesting::SetCallGate(nullptr);
    CSweepState& sweep = Sweep();
    std::lock_guard lock(sweep.Mutex);
    s_Running = false;
    ++sweep.Generation;
    CRun run = std::move(sweep.Run);
    sweep.Run = {};
    return run;
}

uint32_t CHostCallSweep::CallsSeen()
{
    CSweepState& sweep = Sweep();
    std::lock_guard lock(sweep.Mutex);
    return sweep.Run.Calls;
}

bool CHostCallSweep::Injected()
{
    CSweepState& sweep = Sweep();
    std::lock_guard lock(sweep.Mutex);
    return sweep.Run.Injected;
}

KYRESULT CHostCallSweep::OnHostCall(std::string_view kind, std::string_view call, bool refused)
{
    CPendingAnswer& pending = t_PendingAnswer;
    pending.Owed = false;
    CSweepState& sweep = Sweep();
    // Relaxed is enough: a call racing with Start or Stop may count on either
    // side, and the mutex orders everything the count itself touches.
    if (!s_Running.load(std::memory_order_relaxed))
        return 0;
    std::string name = SweepName(kind, call);
    std::lock_guard lock(sweep.Mutex);
    if (!s_Running.load(std::memory_order_relaxed))
        return 0;
    CRun& run = sweep.Run;
    ++run.Calls;
    run.CallNames.push_back(name);
    if (refused)
        return 0; // refused by the stand-in's own rule: it owes no answer
    if (sweep.How == EFailure::Refuse && run.Calls == sweep.FailAt)
    {
        run.Injected = true;
        run.FailedCall = std::move(name);
        run.FailedCallIndex = run.Calls;
        return sweep.Result;
    }
    pending.Generation = sweep.Generation;
    pending.Owed = true;
    pending.Call = std::move(name);
    pending.CallIndex = run.Calls;
    return 0;
}

KYRESULT CHostCallSweep::OnAnswer()
{
    CPendingAnswer& pending = t_PendingAnswer;
    if (!pending.Owed)
        return 0;
    pending.Owed = false;
    CSweepState& sweep = Sweep();
    std::lock_guard lock(sweep.Mutex);
    if (!s_Running.load(std::memory_order_relaxed) || pending.Generation != sweep.Generation)
        return 0;
    CRun& run = sweep.Run;
    ++run.Answers;
    if (sweep.How == EFailure::Answer && run.Answers == sweep.FailAt)
    {
        run.Injected = true;
        run.FailedCall = pending.Call;
        run.FailedCallIndex = pending.CallIndex;
        return sweep.Result;
    }
    return 0;
}

namespace
{
// Every call name of the process; names are never removed, so their numbers
// and texts stay valid for as long as the process runs.
struct CCallNames
{
    std::mutex Mutex;
    std::deque<std::string> Texts;
    std::unordered_map<std::string_view, uint32_t> Numbers;
};

CCallNames& CallNames()
{
    // Never destroyed: stand-in threads may still call while the process exits.
    static auto* names = new CCallNames();
    return *names;
}

} // namespace

constinit std::atomic<bool> g_CallRecording{false};

CCallName::CCallName(std::string_view text)
{
    CCallNames& names = CallNames();
    std::lock_guard lock(names.Mutex);
    if (auto found = names.Numbers.find(text); found != names.Numbers.end())
    {
        m_Index = found->second;
        m_Text = found->first;
        return;
    }
    if (names.Texts.size() >= Capacity)
        throw std::length_error("too many host call names");
    const std::string& kept = names.Texts.emplace_back(text);
    m_Index = static_cast<uint32_t>(names.Texts.size() - 1);
    m_Text = kept;
    names.Numbers.emplace(m_Text, m_Index);
}

uint32_t CCallName::Find(std::string_view text)
{
    CCallNames& names = CallNames();
    std::lock_guard lock(names.Mutex);
    auto found = names.Numbers.find(text);
    return found != names.Numbers.end() ? found->second : Capacity;
}

void SetCallRecording(bool on)
{
    g_CallRecording.store(on, std::memory_order_relaxed);
}

CFailureInjector::CFailureInjector(std::string_view kind)
    : m_Kind(kind), m_Counts(new std::atomic<uint32_t>[CCallName::Capacity])
{
    for (uint32_t index = 0; index < CCallName::Capacity; ++index)
        m_Counts[index].store(0, std::memory_order_relaxed);
}

// A rule set while calls arrive on other threads: FailCall announces the rule
// before it reads the count, a call counts before it looks for rules (both
// sequentially consistent, on x86-64 the same instructions as relaxed ones).
// So a call counted after the count that the rule's occurrence is taken from
// sees the rule and waits for it under the lock, as when every call took it.
void CFailureInjector::FailCall(std::string_view call, KYRESULT result, uint32_t occurrence)
{
    const CCallName name(call);
    std::lock_guard lock(m_Mutex);
    m_RuleCount.fetch_add(1);
    uint32_t atCount = 0;
    if (occurrence != 0)
        atCount = m_Counts[name.Index()].load() + occurrence;
    try
    {
        m_Rules.push_back({name.Index(), result, atCount});
    }
    catch (...)
    {
        m_RuleCount.fetch_sub(1);
        throw;
    }
}

KYRESULT CFailureInjector::OnWatchedCall(const CCallName& call, uint32_t count)
{
    KYRESULT ruled = 0;
    {
        std::lock_guard lock(m_Mutex);
        for (const Rule& rule : m_Rules)
            if (rule.Call == call.Index() && (rule.AtCount == 0 || rule.AtCount == count))
            {
                ruled = rule.Result;
                break;
            }
    }
    // The shared sweep counts the call even when a rule of this kind refuses it.
    const KYRESULT swept = CHostCallSweep::OnHostCall(m_Kind, call.Text(), ruled < 0);
    return ruled < 0 ? ruled : swept;
}

uint32_t CFailureInjector::CallCount(std::string_view call) const
{
    const uint32_t index = CCallName::Find(call);
    return index < CCallName::Capacity ? m_Counts[index].load(std::memory_order_relaxed) : 0;
}

void CFailureInjector::Reset()
{
    std::lock_guard lock(m_Mutex);
    m_Rules.clear();
    m_RuleCount.store(0);
    for (uint32_t index = 0; index < CCallName::Capacity; ++index)
        m_Counts[index].store(0, std::memory_order_relaxed);
}

void CCallRecorder::Record(std::string_view call, std::string detail)
{
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back({std::string(call), std::move(detail)});
    }
    m_Changed.notify_all();
}

std::vector<CRecordedCall> CCallRecorder::Calls() const
{
    std::lock_guard lock(m_Mutex);
    return m_Calls;
}

size_t CCallRecorder::Count(std::string_view call) const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<size_t>(std::count_if(m_Calls.begin(), m_Calls.end(),
                                             [&](const CRecordedCall& c) { return c.Call == call; }));
}

bool CCallRecorder::WaitForCount(std::string_view call, size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout,
                              [&]
                              {
                                  return static_cast<size_t>(std::count_if(m_Calls.begin(), m_Calls.end(),
                                                                           [&](const CRecordedCall& c) {
                                                                               return c.Call == call;
                                                                           })) >= count;
                              });
}

void CCallRecorder::Reset()
{
    std::lock_guard lock(m_Mutex);
    m_Calls.clear();
}

void CLifecycleCounts::Reset()
{
    Activations = 0;
    Deactivations = 0;
    Initialisations = 0;
    // Created and Destroyed keep counting: instances made before a reset may
    // still be destroyed after it.
}

struct CReplyDelivery::CQueue
{
    std::mutex Mutex;
    std::condition_variable Changed;
    EReplyMode Mode = EReplyMode::Later;
    KYRESULT AnswerResult = 0;
    std::deque<Answer> Queued;
    std::deque<Answer> Held;
    bool Running = false; // an answer runs now
    bool Stopping = false;
    uint32_t Delivered = 0;
};

CReplyDelivery::CReplyDelivery() : m_Queue(std::make_shared<CQueue>()) {}

CReplyDelivery::~CReplyDelivery()
{
    std::thread thread;
    std::deque<Answer> dropped;
    {
        std::lock_guard lock(m_Queue->Mutex);
        m_Queue->Stopping = true;
        thread = std::move(m_Thread);
        dropped.swap(m_Queue->Held);
        m_Queue->Changed.notify_all();
    }
    // Destroyed outside the lock: dropping an answer releases its reply.
    dropped.clear();
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // it keeps its own reference to the queue
    else
        thread.join();
}

void CReplyDelivery::SetMode(EReplyMode mode)
{
    std::lock_guard lock(m_Queue->Mutex);
    m_Queue->Mode = mode;
}

EReplyMode CReplyDelivery::Mode() const
{
    std::lock_guard lock(m_Queue->Mutex);
    return m_Queue->Mode;
}

void CReplyDelivery::SetAnswerResult(KYRESULT result)
{
    std::lock_guard lock(m_Queue->Mutex);
    m_Queue->AnswerResult = result;
}

KYRESULT CReplyDelivery::AnswerResult() const
{
    const KYRESULT swept = CHostCallSweep::OnAnswer();
    std::lock_guard lock(m_Queue->Mutex);
    return m_Queue->AnswerResult < 0 ? m_Queue->AnswerResult : swept;
}

void CReplyDelivery::Deliver(Answer answer)
{
    CQueue& queue = *m_Queue;
    std::unique_lock lock(queue.Mutex);
    switch (queue.Mode)
    {
    case EReplyMode::Inline:
        lock.unlock();
        answer();
        answer = nullptr; // what it holds goes before the count says it ran
        lock.lock();
        ++queue.Delivered;
        queue.Changed.notify_all();
        return;
    case EReplyMode::Held:
        queue.Held.push_back(std::move(answer));
        return;
    case EReplyMode::Later:
        break;
    }
    queue.Queued.push_back(std::move(answer));
    StartLocked();
    queue.Changed.notify_all();
}

size_t CReplyDelivery::ReleaseHeld()
{
    CQueue& queue = *m_Queue;
    std::lock_guard lock(queue.Mutex);
    const size_t released = queue.Held.size();
    if (released == 0)
        return 0;
    for (Answer& answer : queue.Held)
        queue.Queued.push_back(std::move(answer));
    queue.Held.clear();
    StartLocked();
    queue.Changed.notify_all();
    return released;
}

size_t CReplyDelivery::HeldCount() const
{
    std::lock_guard lock(m_Queue->Mutex);
    return m_Queue->Held.size();
}

uint32_t CReplyDelivery::DeliveredCount() const
{
    std::lock_guard lock(m_Queue->Mutex);
    return m_Queue->Delivered;
}

bool CReplyDelivery::WaitIdle(std::chrono::milliseconds timeout) const
{
    CQueue& queue = *m_Queue;
    std::unique_lock lock(queue.Mutex);
    return queue.Changed.wait_for(lock, timeout, [&] { return queue.Queued.empty() && !queue.Running; });
}

bool CReplyDelivery::WaitDelivered(uint32_t count, std::chrono::milliseconds timeout) const
{
    CQueue& queue = *m_Queue;
    std::unique_lock lock(queue.Mutex);
    return queue.Changed.wait_for(lock, timeout, [&] { return queue.Delivered >= count; });
}

void CReplyDelivery::Run(CQueue& queue)
{
    std::unique_lock lock(queue.Mutex);
    for (;;)
    {
        queue.Changed.wait(lock, [&] { return queue.Stopping || !queue.Queued.empty(); });
        if (queue.Queued.empty())
            return; // stopping, and everything handed over has run
        Answer answer = std::move(queue.Queued.front());
        queue.Queued.pop_front();
        queue.Running = true;
        lock.unlock();
        try
        {
            answer();
        }
        catch (...)
        {
            // An answer that throws has failed its reply; the thread goes on.
        }
        answer = nullptr;
        lock.lock();
        queue.Running = false;
        ++queue.Delivered;
        queue.Changed.notify_all();
    }
}

void CReplyDelivery::StartLocked()
{
    // While Stop joins the old thread, answers wait in the queue; Stop starts
    // a new thread for them once the old one has ended.
    if (!m_Thread.joinable() && !m_Queue->Stopping)
        m_Thread = std::thread([queue = m_Queue] { Run(*queue); });
}

void CReplyDelivery::Stop()
{
    CQueue& queue = *m_Queue;
    std::thread thread;
    {
        std::lock_guard lock(queue.Mutex);
        // An answer that resets its own delivery: the thread cannot wait for
        // itself, and it runs what is queued behind that answer anyway.
        if (m_Thread.joinable() && m_Thread.get_id() == std::this_thread::get_id())
            return;
        queue.Stopping = true;
        thread = std::move(m_Thread);
        queue.Changed.notify_all();
    }
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(queue.Mutex);
    queue.Stopping = false;
    // Answers handed over while the old thread was ending.
    if (!queue.Queued.empty())
        StartLocked();
}

void CReplyDelivery::Reset()
{
    Stop();
    std::deque<Answer> dropped;
    {
        std::lock_guard lock(m_Queue->Mutex);
        dropped.swap(m_Queue->Held);
        m_Queue->Mode = EReplyMode::Later;
        m_Queue->AnswerResult = 0;
        m_Queue->Delivered = 0;
    }
    // Destroyed outside the lock: dropping an answer releases its reply.
    dropped.clear();
}

KYRESULT CPluginControl::Enter(std::string_view call, std::string detail)
{
    if (CallRecording())
        m_Calls.Record(call, std::move(detail));
    return m_Failures.OnCall(call);
}

void CPluginControl::Reset()
{
    m_Replies.Reset();
    m_Failures.Reset();
    m_Calls.Reset();
    m_Lifecycle.Reset();
}

std::string ToUtf8(const KYCHAR* text)
{
    if (!text)
        return {};
    uint32_t size = 0;
    if (KyCreateUTF8fromKYSTR(text, 0xFFFFFFFFu, nullptr, &size) < 0 || size == 0)
        return {};
    std::string utf8(size, '\0');
    if (KyCreateUTF8fromKYSTR(text, 0xFFFFFFFFu, utf8.data(), &size) < 0)
        return {};
    utf8.resize(size - 1);
    return utf8;
}
} // namespace HostSupport
