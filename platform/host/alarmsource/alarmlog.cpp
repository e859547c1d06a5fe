/*
 * Keeps alarm records in one mutex-guarded list and hands out copies, so readers never hold the
 * lock while they look at records. Add appends under the lock, then wakes waiters and calls the
 * listener with the lock released. Clear empties the list but keeps the listener; the reset
 * function registered here drops both.
 */
#include "alarmlog.h"
#include "host/hostplugin.h"

#include "framework/kystring.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace HostRuntime
{
namespace
{
void ResetAlarmLog()
{
    CAlarmLog::Get().Clear();
    CAlarmLog::Get().SetListener(nullptr);
}

const HostResetRegistrar s_Reset(&ResetAlarmLog);
} // namespace

const CKyVariant* CAlarmRecord::Attribute(int32_t id) const
{
    // The first entry wins when an id occurs twice. The pointer leads into this record, so it
    // lasts only as long as Attributes stays unchanged.
    for (const auto& [key, value] : Attributes)
        if (key == id)
            return &value;
    return nullptr;
}

CAlarmLog& CAlarmLog::Get()
{
    static CAlarmLog log;
    return log;
}

void CAlarmLog::Add(CAlarmRecord record)
{
    // Copied under the lock and called after it: a listener may call back into the log, which
    // would deadlock on the non-recursive mutex otherwise.
    std::function<void(const CAlarmRecord&)> listener;
    {
        std::lock_guard lock(m_Mutex);
        m_Records.push_back(record);
        listener = m_Listener;
    }
    m_Changed.notify_all();
    if (listener)
        listener(record);
}

std::vector<CAlarmRecord> CAlarmLog::Records() const
{
    std::lock_guard lock(m_Mutex);
    return m_Records;
}

size_t CAlarmLog::Count() const
{
    std::lock_guard lock(m_Mutex);
    return m_Records.size();
}

size_t CAlarmLog::Count(std::wstring_view name) const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<size_t>(std::count_if(m_Records.begin(), m_Records.end(),
                                             [&](const CAlarmRecord& r) { return r.Name == name; }));
}

bool CAlarmLog::WaitForCount(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_Mutex);
    // The condition is tested before waiting, so a count of 0 returns true at once.
    return m_Changed.wait_for(lock, timeout, [&] { return m_Records.size() >= count; });
}

void CAlarmLog::Clear()
{
    // Takes the old records out, so they are destroyed after the lock is released.
    std::vector<CAlarmRecord> dropped;
    {
        std::lock_guard lock(m_Mutex);
        dropped.swap(m_Records);
    }
}

void CAlarmLog::SetListener(std::function<void(const CAlarmRecord&)> listener)
{
    std::lock_guard lock(m_Mutex);
    m_Listener = std::move(listener);
}

std::string CAlarmLog::Format(const CAlarmRecord& record)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(record.Time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string line = std::string(stamp) + " ALARM " + HostSupport::ToUtf8(record.Name.c_str()) +
                       " instance " + HostSupport::ToUtf8(record.InstanceId.c_str());
    for (const auto& [id, value] : record.Attributes)
        line += " " + std::to_string(id) + "=" + CKyString(value.Get()).ToUtf8();
    // Failures are negative; -1, for example, prints as 0xFFFFFFFF.
    if (record.AnswerResult < 0)
    {
        char code[16] = {};
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(record.AnswerResult));
        line += std::string(" answered ") + code;
    }
    return line;
}
} // namespace HostRuntime
