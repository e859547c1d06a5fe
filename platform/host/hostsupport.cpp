#include "hostsupport.h"

#include <kycore/kycore.h>

#include <algorithm>

namespace HostSupport
{
void CFailureInjector::FailCall(std::string_view call, KYRESULT result, uint32_t occurrence)
{
    std::lock_guard lock(m_Mutex);
    uint32_t atCount = 0;
    if (occurrence != 0)
    {
        auto it = m_Counts.find(call);
        atCount = (it == m_Counts.end() ? 0 : it->second) + occurrence;
    }
    m_Rules.push_back({std::string(call), result, atCount});
}

KYRESULT CFailureInjector::OnCall(std::string_view call)
{
    std::lock_guard lock(m_Mutex);
    auto it = m_Counts.find(call);
    if (it == m_Counts.end())
        it = m_Counts.emplace(std::string(call), 0).first;
    const uint32_t count = ++it->second;
    for (const Rule& rule : m_Rules)
        if (rule.Call == call && (rule.AtCount == 0 || rule.AtCount == count))
            return rule.Result;
    return 0;
}

uint32_t CFailureInjector::CallCount(std::string_view call) const
{
    std::lock_guard lock(m_Mutex);
    auto it = m_Counts.find(call);
    return it == m_Counts.end() ? 0 : it->second;
}

void CFailureInjector::Reset()
{
    std::lock_guard lock(m_Mutex);
    m_Rules.clear();
    m_Counts.clear();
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

CReplyDelivery::~CReplyDelivery()
{
    std::thread thread;
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
        thread = std::move(m_Thread);
        m_Changed.notify_all();
    }
    if (thread.joinable())
    {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void CReplyDelivery::SetMode(EReplyMode mode)
{
    std::lock_guard lock(m_Mutex);
    m_Mode = mode;
}

EReplyMode CReplyDelivery::Mode() const
{
    std::lock_guard lock(m_Mutex);
    return m_Mode;
}

void CReplyDelivery::SetAnswerResult(KYRESULT result)
{
    std::lock_guard lock(m_Mutex);
    m_AnswerResult = result;
}

KYRESULT CReplyDelivery::AnswerResult() const
{
    std::lock_guard lock(m_Mutex);
    return m_AnswerResult;
}

void CReplyDelivery::Deliver(Answer answer)
{
    std::unique_lock lock(m_Mutex);
    switch (m_Mode)
    {
    case EReplyMode::Inline:
        lock.unlock();
        answer();
        answer = nullptr; // what it holds goes before the count says it ran
        lock.lock();
        ++m_Delivered;
        m_Changed.notify_all();
        return;
    case EReplyMode::Held:
        m_Held.push_back(std::move(answer));
        return;
    case EReplyMode::Later:
        break;
    }
    m_Queue.push_back(std::move(answer));
    StartLocked();
    m_Changed.notify_all();
}

size_t CReplyDelivery::ReleaseHeld()
{
    std::lock_guard lock(m_Mutex);
    const size_t released = m_Held.size();
    if (released == 0)
        return 0;
    for (Answer& answer : m_Held)
        m_Queue.push_back(std::move(answer));
    m_Held.clear();
    StartLocked();
    m_Changed.notify_all();
    return released;
}

size_t CReplyDelivery::HeldCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Held.size();
}

uint32_t CReplyDelivery::DeliveredCount() const
{
    std::lock_guard lock(m_Mutex);
    return m_Delivered;
}

bool CReplyDelivery::WaitIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Queue.empty() && !m_Running; });
}

bool CReplyDelivery::WaitDelivered(uint32_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, timeout, [&] { return m_Delivered >= count; });
}

void CReplyDelivery::Run()
{
    std::unique_lock lock(m_Mutex);
    for (;;)
    {
        m_Changed.wait(lock, [&] { return m_Stop || !m_Queue.empty(); });
        if (m_Queue.empty())
            return; // stopping, and everything handed over has run
        Answer answer = std::move(m_Queue.front());
        m_Queue.pop_front();
        m_Running = true;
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
        m_Running = false;
        ++m_Delivered;
        m_Changed.notify_all();
    }
}

void CReplyDelivery::StartLocked()
{
    // While Stop joins the old thread, answers wait in the queue; Stop starts
    // a new thread for them once the old one has ended.
    if (!m_Thread.joinable() && !m_Stop)
        m_Thread = std::thread([this] { Run(); });
}

void CReplyDelivery::Stop()
{
    std::thread thread;
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
        thread = std::move(m_Thread);
        m_Changed.notify_all();
    }
    if (!thread.joinable())
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = false;
        StartLocked();
        return;
    }
    if (thread.get_id() == std::this_thread::get_id())
    {
        // An answer dropped the last reference of the owner of this delivery:
        // the thread cannot wait for itself. It ends once the queue is empty.
        thread.detach();
        return;
    }
    thread.join();
    std::lock_guard lock(m_Mutex);
    m_Stop = false;
    StartLocked();
}

void CReplyDelivery::Reset()
{
    Stop();
    std::deque<Answer> dropped;
    {
        std::lock_guard lock(m_Mutex);
        dropped.swap(m_Held);
        m_Mode = EReplyMode::Later;
        m_AnswerResult = 0;
        m_Delivered = 0;
    }
    // Destroyed outside the lock: dropping an answer releases its reply.
    dropped.clear();
}

KYRESULT CPluginControl::Enter(std::string_view call, std::string detail)
{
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
