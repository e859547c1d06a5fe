// Test access to the trace library: the in-memory capture of written lines, the
// raw level words and the library's own counters.
//
// The capture keeps every line written while it is on, in write order, with the
// engine's names, the level value, the format, the parameters (kind and rendered
// text), the rendered line and the writing thread. Switching it on or off is one
// atomic store; while it is off a write stores nothing.
#pragma once

#include <okamtrace/okamtrace.h>

typedef struct OKAMTRACE_CAPTURED_PARAM
{
    uint32_t Kind;
    const char* Text; // the parameter as the line shows it (decimal for integers)
    uint64_t Bits;    // integer kinds: the value's bits (zero-extended); else 0
} OKAMTRACE_CAPTURED_PARAM;

// A view of one captured line; its pointers are valid only inside the visitor.
typedef struct OKAMTRACE_CAPTURED_LINE
{
    uint64_t Sequence; // 1 for the first line after okamtrace_capture_clear
    const char* Component;
    const char* Subcomponent;
    uint32_t LevelValue;
    const char* Format;
    const char* Text;
    uint64_t ThreadId;
    uint8_t ParamCount;
    OKAMTRACE_CAPTURED_PARAM Params[OKAMTRACE_MAX_PARAMS];
} OKAMTRACE_CAPTURED_LINE;

typedef void (*OKAMTRACE_CAPTURE_VISITOR)(const OKAMTRACE_CAPTURED_LINE* line, void* context);

typedef struct OKAMTRACE_COUNTERS
{
    uint64_t ParamInits;
    uint64_t WideToNarrow;
    uint64_t Writes;
} OKAMTRACE_COUNTERS;

OKAMTRACE_API void okamtrace_capture_enable(bool on);
OKAMTRACE_API void okamtrace_capture_clear(void);
OKAMTRACE_API size_t okamtrace_capture_count(void);
// Calls visitor for every captured line from index first on, under the capture's
// lock (the visitor must not call back into the library).
OKAMTRACE_API void okamtrace_capture_visit(size_t first, OKAMTRACE_CAPTURE_VISITOR visitor, void* context);
// Waits until at least count lines are captured; false after timeoutMs.
OKAMTRACE_API bool okamtrace_capture_wait_count(size_t count, uint32_t timeoutMs);
// Waits until a captured line's rendered text contains the given text; false after timeoutMs.
OKAMTRACE_API bool okamtrace_capture_wait_text(const char* text, uint32_t timeoutMs);

// Replaces the whole level word of every engine with these names (flag bits and
// bit 3 included) without touching the remembered settings.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_testing_set_level_word(const char* component,
                                                                const char* subcomponent, uint32_t word);
// The level word of the first living engine with these names.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_testing_get_level_word(const char* component,
                                                                const char* subcomponent, uint32_t* word);
OKAMTRACE_API size_t okamtrace_testing_engine_count(const char* component, const char* subcomponent);

// What an engine was created with, and its flags in registration order (bit
// 4 first). The texts are valid during the visit only.
typedef struct OKAMTRACE_ENGINE_INFO
{
    const char* Component;
    const char* Subcomponent;
    uint32_t BufferHint;
    uint32_t Options;
    bool Enabled;
    size_t FlagCount;
    const char* const* Flags;
} OKAMTRACE_ENGINE_INFO;
typedef void (*OKAMTRACE_ENGINE_VISITOR)(const OKAMTRACE_ENGINE_INFO* engine, void* context);
// Every living engine, oldest first.
OKAMTRACE_API void okamtrace_testing_visit_engines(OKAMTRACE_ENGINE_VISITOR visitor, void* context);
OKAMTRACE_API void okamtrace_testing_counters(OKAMTRACE_COUNTERS* counters);
// Back to a clean state: capture off and empty, settings forgotten, every level
// word 0, counters 0, text sink off.
OKAMTRACE_API void okamtrace_testing_reset(void);
// The id the library records for the calling thread.
OKAMTRACE_API uint64_t okamtrace_testing_thread_id(void);

#ifdef __cplusplus
#include <string>
#include <vector>

namespace okamtrace
{
struct CapturedParam
{
    uint32_t Kind = 0;
    std::string Text;
    uint64_t Bits = 0;
};

struct CapturedLine
{
    uint64_t Sequence = 0;
    std::string Component;
    std::string Subcomponent;
    uint32_t LevelValue = 0;
    std::string Format;
    std::string Text;
    uint64_t ThreadId = 0;
    std::vector<CapturedParam> Params;

    uint32_t Level() const { return LevelValue & 7u; }
    uint32_t FlagBits() const { return LevelValue & ~0xFu; }
};

// A copy of the captured lines from index first on.
struct EngineInfo
{
    std::string Component;
    std::string Subcomponent;
    uint32_t BufferHint = 0;
    uint32_t Options = 0;
    bool Enabled = false;
    std::vector<std::string> Flags;
};

inline std::vector<EngineInfo> EngineSnapshot()
{
    std::vector<EngineInfo> engines;
    okamtrace_testing_visit_engines(
        [](const OKAMTRACE_ENGINE_INFO* engine, void* context)
        {
            EngineInfo copy;
            copy.Component = engine->Component;
            copy.Subcomponent = engine->Subcomponent;
            copy.BufferHint = engine->BufferHint;
            copy.Options = engine->Options;
            copy.Enabled = engine->Enabled;
            for (size_t i = 0; i < engine->FlagCount; ++i)
                copy.Flags.push_back(engine->Flags[i]);
            static_cast<std::vector<EngineInfo>*>(context)->push_back(std::move(copy));
        },
        &engines);
    return engines;
}

inline std::vector<CapturedLine> CaptureSnapshot(size_t first = 0)
{
    std::vector<CapturedLine> lines;
    okamtrace_capture_visit(
        first,
        [](const OKAMTRACE_CAPTURED_LINE* line, void* context)
        {
            CapturedLine copy;
            copy.Sequence = line->Sequence;
            copy.Component = line->Component;
            copy.Subcomponent = line->Subcomponent;
            copy.LevelValue = line->LevelValue;
            copy.Format = line->Format;
            copy.Text = line->Text;
            copy.ThreadId = line->ThreadId;
            for (uint8_t i = 0; i < line->ParamCount; ++i)
                copy.Params.push_back({line->Params[i].Kind, line->Params[i].Text, line->Params[i].Bits});
            static_cast<std::vector<CapturedLine>*>(context)->push_back(std::move(copy));
        },
        &lines);
    return lines;
}
} // namespace okamtrace
#endif
