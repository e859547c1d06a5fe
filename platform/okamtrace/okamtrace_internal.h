// Inner parts of the trace library shared by its source files.
#pragma once

#include <okamtrace/okamtrace.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct OKAMTRACE_ENGINE
{
    // Handed out by address; read by callers with atomic loads, changed here only
    // through std::atomic_ref.
    alignas(4) uint32_t LevelWord = 0;
    std::string Component;
    std::string Subcomponent;
    uint32_t BufferHint = 0;
    uint32_t Options = 0;
    bool Enabled = false;
    // Flag names; entry i owns bit i + 4. Guarded by the registry's mutex.
    std::vector<std::string> Flags;
};

namespace okamtrace_internal
{
inline constexpr uint32_t kFirstFlagBit = 4;
inline constexpr uint32_t kLastFlagBit = 31;

inline std::atomic_ref<uint32_t> Word(OKAMTRACE_ENGINE& engine)
{
    return std::atomic_ref<uint32_t>(engine.LevelWord);
}

void AppendUtf8(std::string& out, const wchar_t* text);
// The line with %1..%9 and %n:x replaced.
std::string Render(const char* format, const OKAMTRACE_PARAM* params, uint8_t count);
// One parameter as the rendered line shows it.
void AppendParam(std::string& out, const OKAMTRACE_PARAM& param, bool hex);
uint64_t ParamBits(const OKAMTRACE_PARAM& param);

uint64_t CurrentThreadId();

// Names of the flag bits set in levelValue, "INFO+INITIALIZE"; empty for none.
std::string FlagNames(OKAMTRACE_ENGINE& engine, uint32_t levelValue);

struct Counters
{
    std::atomic<uint64_t> ParamInits{0};
    std::atomic<uint64_t> WideToNarrow{0};
    std::atomic<uint64_t> Writes{0};
};
Counters& GetCounters();

// Sinks.
bool AnySinkOn();
void Emit(OKAMTRACE_ENGINE& engine, uint32_t levelValue, const char* format, uint8_t count,
          const OKAMTRACE_PARAM* params);
void ResetSinks();
} // namespace okamtrace_internal
