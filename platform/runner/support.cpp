/*
 * Helpers for the text the host program writes: times, result codes, tag references and the output
 * itself. COutput has two ways out: Line() writes a time-stamped record to a stream that can be
 * switched, under a lock, and Error() writes straight to stderr. Both pass their text through
 * OneLine(), so a message with line breaks or control characters still takes up one line.
 */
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
    // Seconds and milliseconds come from one reading of the clock; two readings could straddle a
    // second and not fit together.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // The result goes into a local buffer, so threads that log at once do not share one as they
    // would with gmtime.
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

namespace
{
// The length of the well-formed UTF-8 sequence `text` starts with (no
// overlong form, no surrogate, nothing above U+10FFFF), 0 when it starts with
// none.
size_t Utf8Length(std::string_view text)
{
    // The cast matters where char is signed: 0xC2 would otherwise compare as a negative number.
    const auto at = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    // The text must not be empty, since the first byte is read without a check; OneLine() calls
    // this only with at least one byte left.
    const unsigned lead = at(0);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF; // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        // The narrower second byte shuts out overlong forms and surrogates: E0 9F BF would spell
        // U+07FF in three bytes, and ED A0 80 would be U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        // In the same way F0 needs at least 90, and F4 90 80 80 would already be U+110000.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    // The size is tested before the second byte is read, so a sequence cut off at the end gives 0.
    if (length == 0 || text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (size_t index = 2; index < length; ++index)
        if (at(index) < 0x80 || at(index) > 0xBF)
            return 0;
    return length;
}
} // namespace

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
        // At the last byte this is 0, which matches none of the two-byte tests below.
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
            // The second byte is used up here. After C2 it equals the code point: C2 85 is U+0085.
            ++at;
        }
        else if (byte == 0xE2 && next == 0x80 && at + 2 < text.size() &&
                 (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
                  static_cast<unsigned char>(text[at + 2]) == 0xA9))
        {
            escape('u', 0x2000u + (static_cast<unsigned char>(text[at + 2]) - 0x80u));
            at += 2;
        }
        else if (byte < 0x80)
            line += static_cast<char>(byte);
        else if (const size_t length = Utf8Length(text.substr(at)); length != 0)
        {
            line.append(text.substr(at, length));
            // The loop adds the last step itself, so a sequence of three bytes moves on by two
            // here.
            at += length - 1;
        }
        else
            // Not UTF-8: a lone byte of 0x80 to 0x9F is a C1 control (next
            // line, CSI) to a terminal or reader that takes bytes as Latin-1.
            escape('x', byte);
    }
    return line;
}

void COutput::Line(const std::string& text)
{
    // The line is built before the lock is taken, so the lock covers just the write, and lines of
    // different threads may appear slightly out of time order.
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

// Ignores the stream chosen by ToStderr() and takes no lock; the message goes out in a single
// write.
void COutput::Error(const std::string& text)
{
    const std::string line = "reporting-host: " + OneLine(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

COutput& Output()
{
    // Never deleted, so it can still be used by threads or static destructors that run while the
    // program exits.
    static COutput* output = new COutput();
    return *output;
}

// Gives the name of the code, or its hexadecimal form when there is none (-1 reads 0xFFFFFFFF),
// followed by the description in brackets if it is not empty. Both strings received are destroyed
// here.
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

// Writes ref only on success; empty text is refused before the conversion is tried.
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
