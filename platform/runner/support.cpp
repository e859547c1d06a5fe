#include "support.h"

#include "framework/kystring.h"
#include "host/scheduler/recurrence.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace ReportingHost
{
std::string UtcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

void COutput::Line(const std::string& text)
{
    const std::string line = UtcNow() + " " + text + "\n";
    std::lock_guard lock(m_Mutex);
    std::fwrite(line.data(), 1, line.size(), m_Stream);
    std::fflush(m_Stream);
}

void COutput::ToStderr()
{
    std::lock_guard lock(m_Mutex);
    m_Stream = stderr;
}

void COutput::Error(const std::string& text)
{
    const std::string line = "reporting-host: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

COutput& Output()
{
    static COutput* output = new COutput();
    return *output;
}

std::string CodeText(KYRESULT code)
{
    std::string text;
    KYSTR name = nullptr;
    if (KyErrorInfoGetText(code, &name) == 0 && name != nullptr)
    {
        text = CKyString(name).ToUtf8();
        KyDestroyString(name);
    }
    else
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(code));
        text = hex;
    }
    KYSTR description = nullptr;
    if (KyErrorInfoGetDescription(code, &description) == 0 && description != nullptr)
    {
        const std::string words = CKyString(description).ToUtf8();
        KyDestroyString(description);
        if (!words.empty())
            text += " (" + words + ")";
    }
    return text;
}

std::string TicksText(uint64_t ticks)
{
    const HostRuntime::CCivilTime civil = HostRuntime::CivilFromTicks(ticks);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", civil.Year, civil.Month, civil.Day,
                  civil.Hour, civil.Minute, civil.Second);
    return text;
}

bool ParseTagRef(const std::string& text, CKyREF& ref)
{
    KYREF parsed = nullptr;
    const CKyString wide(text.c_str());
    if (wide.IsEmpty() || KyStringToREF(wide.c_str(), &parsed) != 0 || parsed == nullptr)
        return false;
    ref = CKyREF(parsed);
    KyDestroyREF(parsed);
    return true;
}
} // namespace ReportingHost
