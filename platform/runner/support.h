// What every job of the host program shares: its own lines on stdout and
// stderr, and the texts of result codes, times and REFs.
#pragma once

#include "framework/kyhandles.h"
#include <kycore/kycore.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace ReportingHost
{
// The current UTC time, "2030-01-31T08:00:00.000Z".
std::string UtcNow();

// The program's own lines on stdout, one write each, from any thread.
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
