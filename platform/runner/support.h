// What every job of the host program shares: its own lines on stdout and
// stderr, and the texts of result codes, times and REFs.
#pragma once

#include "framework/kyhandles.h"
#include <kycore/kycore.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace ReportingHost
{
// The current UTC time, "2030-01-31T08:00:00.000Z".
std::string UtcNow();

// The text as one line: control characters (C0, DEL, C1) and the Unicode
// line and paragraph separators written as escapes ("\n", "\x1B",
// "\u2028"), so that no text a line carries can start a line of its own.
std::string OneLine(std::string_view text);

// The program's own lines on stdout, one write each, from any thread; each
// text is made one line first.
class COutput
{
public:
    void Line(const std::string& text);
    static void Error(const std::string& text);
    // The lines go to stderr from now on: stdout then carries only what a
    // command prints as its answer (the model reference, the configuration).
    void ToStderr();

private:
    std::mutex m_Mutex;
    FILE* m_Stream = stdout;
};

COutput& Output();

// The code's name and description, e.g. "KY_R_INVALID_ARGUMENTS (...)".
std::string CodeText(KYRESULT code);

// UTC ticks as "2030-01-31T08:00:00Z".
std::string TicksText(uint64_t ticks);

// A six-part REF text (a.b.c.d.e.f); false when it is none.
bool ParseTagRef(const std::string& text, CKyREF& ref);
} // namespace ReportingHost
