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

std::string OneLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    const auto escape = [&](char kind, unsigned code)
    {
        char escaped[16];
        if (kind == 'x')
            std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
        else
            std::snprintf(escaped, sizeof escaped, "\\u%04X", code);
        line += escaped;
    };
    for (size_t at = 0; at < text.size(); ++at)
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0u;
        if (byte == '\n')
            line += "\\n";
        else if (byte == '\r')
            line += "\\r";
        else if (byte == '\t')
            line += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
            escape('x', byte);
        else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F)
        {
            // C1 controls: U+0080 to U+009F.
            escape('u', next);
            ++at;
        }
        else if (byte == 0xE2 && next == 0x80 && at + 2 < text.size() &&
                 (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
                  static_cast<unsigned char>(text[at + 2]) == 0xA9))
        {
            escape('u', 0x2000u + (static_cast<unsigned char>(text[at + 2]) - 0x80u));
            at += 2;
        }
        else
            line += static_cast<char>(byte);
    }
    return line;
}

void COutput::Line(const std::string& text)
{
    const std::string line = UtcNow() + " " + OneLine(text) + "\n";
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
    const std::string line = "reporting-host: " + OneLine(text) + "\n";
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
