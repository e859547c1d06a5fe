// TraceCapture: switches the trace library's capture on for the scope of a test,
// sets engine levels and flags by name, and reads what was written.
//
//   TraceCapture cap;                                   // capture on, all levels 0
//   cap.SetLevel("KESH", "KESHService", 7);
//   cap.SetFlag("KESH", "KESHService", "INFO");
//   ... run the code ...
//   EXPECT_TRUE(cap.Contains("Component already deactivated"));
//   auto line = cap.Find("Call %1 returned Error. %2");
//   ASSERT_TRUE(line);
//   EXPECT_EQ("m_X->Initialize(nullptr)", line->Params[0].Text);
//
// Building one resets the trace library (capture emptied, every level word 0,
// settings forgotten); its destruction does the same, so no test sees another's
// lines or levels. Only one TraceCapture should live at a time.
#pragma once

#include <okamtrace/okamtrace_testing.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TraceCapture
{
public:
    using Line = okamtrace::CapturedLine;

    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Level 0..7 of every engine with these names, now and when created later.
    void SetLevel(const char* component, const char* subcomponent, uint32_t level);
    void SetFlag(const char* component, const char* subcomponent, const char* flag, bool on = true);
    // The same level for the module's three engines.
    void SetAllLevels(uint32_t level);
    uint32_t LevelWord(const char* component, const char* subcomponent) const;

    // Everything captured so far, in write order.
    std::vector<Line> Lines() const;
    // The lines of one engine.
    std::vector<Line> Lines(std::string_view component, std::string_view subcomponent) const;
    // The rendered texts, in write order.
    std::vector<std::string> Texts() const;
    size_t Count() const;

    // A line whose rendered text is exactly text.
    bool Contains(std::string_view text) const;
    // A line whose rendered text contains part.
    bool ContainsPart(std::string_view part) const;
    // The first line with this format (as handed to the library, before
    // substitution), or nothing.
    std::optional<Line> Find(std::string_view format) const;
    std::vector<Line> FindAll(std::string_view format) const;
    // The number of lines with this format.
    size_t CountOf(std::string_view format) const;

    // Bounded waits for lines written by other threads; false on timeout.
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool WaitForPart(std::string_view part,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    void Clear();
    // All texts, one per line, for failure messages.
    std::string Dump() const;
};
