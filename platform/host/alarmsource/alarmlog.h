// The process-wide log of every alarm that an alarm source accepted, oldest
// first. Tests read it; the host program prints each alarm as it arrives.
#pragma once

#include "host/hostsupport.h"

#include "framework/kyvariant.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace HostRuntime
{
struct CAlarmRecord
{
    std::wstring Name;
    std::wstring InstanceId;
    // Copies of the alarm's attributes in the order the map listed them.
    std::vector<std::pair<int32_t, CKyVariant>> Attributes;
    std::chrono::system_clock::time_point Time;
    // What the alarm source answered through the reply (or will answer, for a
    // reply that is held).
    KYRESULT AnswerResult = 0;

    // The attribute under the id; null when absent.
    const CKyVariant* Attribute(int32_t id) const;
};

class HOSTSUPPORT_API CAlarmLog
{
public:
    static CAlarmLog& Get();

    void Add(CAlarmRecord record);
    std::vector<CAlarmRecord> Records() const;
    size_t Count() const;
    size_t Count(std::wstring_view name) const;
    // Waits until at least count alarms were logged; false on time-out.
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
    void Clear();

    // Called with every new record after it was logged, outside the log's lock.
    void SetListener(std::function<void(const CAlarmRecord&)> listener);

    // One line: UTC time, name, instance id and the attributes as id=text.
    static std::string Format(const CAlarmRecord& record);

private:
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;
    std::vector<CAlarmRecord> m_Records;
    std::function<void(const CAlarmRecord&)> m_Listener;
};
} // namespace HostRuntime
