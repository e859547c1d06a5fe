/*
 * Drives the shared trace library and filters what it has captured. The object holds no data of
 * its own: the setters pass straight through, and each search takes a fresh snapshot by way of
 * Lines(), so two calls in a row can differ while other threads still write. The wait methods
 * block inside the library, so they belong before any search for lines from another thread.
 */
#include "support/tracecapture.h"

#include <stdexcept>

TraceCapture::TraceCapture()
{
    okamtrace_testing_reset();
    okamtrace_capture_enable(true);
}

TraceCapture::~TraceCapture()
{
    okamtrace_testing_reset();
}

void TraceCapture::SetLevel(const char* component, const char* subcomponent, uint32_t level)
{
    // The range check is the library's own. A level of 8 is refused there and ends the test with
    // an exception, instead of letting it run on with the wrong tracing.
    if (okamtrace_set_level(component, subcomponent, level) != OKAMTRACE_OK)
        throw std::invalid_argument("TraceCapture::SetLevel: level must be 0..7");
}

void TraceCapture::SetFlag(const char* component, const char* subcomponent, const char* flag, bool on)
{
    if (okamtrace_set_flag(component, subcomponent, flag, on) != OKAMTRACE_OK)
        throw std::invalid_argument("TraceCapture::SetFlag: no flag name");
}

void TraceCapture::SetAllLevels(uint32_t level)
{
    SetLevel("KESH", "KESHService", level);
    SetLevel("KESH", "KESHCommonLib", level);
    SetLevel("PI", "Basics", level);
}

uint32_t TraceCapture::LevelWord(const char* component, const char* subcomponent) const
{
    // The result of the call below is not checked, so this 0 is what the caller reads if nothing
    // is written.
    uint32_t word = 0;
    okamtrace_testing_get_level_word(component, subcomponent, &word);
    return word;
}

std::vector<TraceCapture::Line> TraceCapture::Lines() const
{
    return okamtrace::CaptureSnapshot();
}

std::vector<TraceCapture::Line> TraceCapture::Lines(std::string_view component,
                                                    std::string_view subcomponent) const
{
    std::vector<Line> lines;
    // The snapshot is a temporary that lives as long as the loop, so matching lines can be moved
    // out of it without touching the library's capture.
    for (Line& line : Lines())
        if (line.Component == component && line.Subcomponent == subcomponent)
            lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> TraceCapture::Texts() const
{
    std::vector<std::string> texts;
    for (Line& line : Lines())
        texts.push_back(std::move(line.Text));
    return texts;
}

size_t TraceCapture::Count() const
{
    return okamtrace_capture_count();
}

bool TraceCapture::Contains(std::string_view text) const
{
    for (const Line& line : Lines())
        if (line.Text == text)
            return true;
    return false;
}

bool TraceCapture::ContainsPart(std::string_view part) const
{
    // An empty part matches the first line, so it gives true as soon as anything is captured.
    for (const Line& line : Lines())
        if (line.Text.find(part) != std::string::npos)
            return true;
    return false;
}

std::optional<TraceCapture::Line> TraceCapture::Find(std::string_view format) const
{
    for (Line& line : Lines())
        if (line.Format == format)
            return std::move(line);
    return std::nullopt;
}

std::vector<TraceCapture::Line> TraceCapture::FindAll(std::string_view format) const
{
    std::vector<Line> lines;
    for (Line& line : Lines())
        if (line.Format == format)
            lines.push_back(std::move(line));
    return lines;
}

size_t TraceCapture::CountOf(std::string_view format) const
{
    return FindAll(format).size();
}

bool TraceCapture::WaitForCount(size_t count, std::chrono::milliseconds timeout) const
{
    // The timeout must be non-negative and fit 32 bits: 5 s arrives as 5000, but -1 ms would wrap
    // to 4294967295.
    return okamtrace_capture_wait_count(count, static_cast<uint32_t>(timeout.count()));
}

bool TraceCapture::WaitForPart(std::string_view part, std::chrono::milliseconds timeout) const
{
    // A string_view need not end in a null character, so a std::string copy supplies one and lives
    // until the wait returns.
    return okamtrace_capture_wait_text(std::string(part).c_str(), static_cast<uint32_t>(timeout.count()));
}

void TraceCapture::Clear()
{
    okamtrace_capture_clear();
}

std::string TraceCapture::Dump() const
{
    std::string dump;
    for (const Line& line : Lines())
    {
        dump +=
            line.Component + "/" + line.Subcomponent + " " + std::to_string(line.Level()) + " " + line.Text;
        dump += '\n';
    }
    return dump;
}
