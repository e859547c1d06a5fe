// Tracing of the module: the error description CKyErrorFormatter, the trace
// engines, the trace record and the helpers that write the standard lines.
//
// Engines
//   KyTrace::ServiceEngine    "KESH"/"KESHService"   the object model, the service,
//                                                    the scheduler, the creator task
//   KyTrace::FrameworkEngine  "PI"/"Basics"          the singleton component
//   KyTrace::CommonLibEngine  "KESH"/"KESHCommonLib" replies, error report, configuration
//   They are created when the module is loaded and destroyed when it is unloaded.
//   Before and after that they point at a static zero word, so a line written
//   then is dropped. KyTrace::ServiceInfoBit and KyTrace::ServiceInitializeBit are
//   the bit numbers of the service engine's "INFO" and "INITIALIZE" flags.
//
// Levels: 2 error, 3 warning, 4 notable event, 5 trigger entry and flag-gated
// start-up lines, 6 detail ("%1: ..." with the qualified function name as %1),
// 7 entry of an operation (the qualified function name alone).
//
// Writing a line. Every helper tests the engine's level word first (one atomic
// 32-bit read) and builds nothing below the level: no record, no conversion, no
// CKyErrorFormatter. The macros do not even evaluate their arguments then, so
// never put a call with side effects into them.
//
//   KY_TRACE_CALL_FAILED(engine, "m_X->Initialize(nullptr)", rc, "KESH::CKESHService::Initialize");
//       level 2 "Call %1 returned Error. %2", %2 the CKyErrorFormatter text of
//       (rc, __FILE__, function)
//   KY_TRACE_PRECONDITION_NULL(engine, "KESH::X::Get", "ppOut");
//       level 2 "... Condition: nullptr != %2. Will return KY_R_INVALID_POINTER"
//   KY_TRACE_PRECONDITION(engine, "KESH::X::Get", "pUUID != nullptr", "KY_R_INVALID_ARGUMENTS");
//       level 2 "... Condition: %2. Will return %3"
//   KY_TRACE_PRECONDITION_INVALID_ARGS(engine, "KESH::X::Start", "!name.IsEmpty()");
//       level 2 "... Condition: %2. Will return KY_R_INVALID_ARGUMENTS"
//   KY_TRACE_ENTRY(engine, "KESH::CKESHTransactionReply::OnBegin");      level 7
//   KY_TRACE_DETAIL(engine, "KESH::X::Y", "%1: path = %2", path);        level 6
//   KY_TRACE(engine, 3, "%1: Failed to get ... %2", "KESH::X::Y", id);   any level
//   KY_TRACE_SERVICE_INFO(5, "%1: HmiRuntime object found in database", "KESH::...");
//   KY_TRACE_SERVICE_INITIALIZE(5, "%1: Creating HmiRuntime object...", "KESH::...");
//       flag-gated: written whenever the flag's bit is set, whatever the level
//
//   A line that needs work between the test and the write (a loop, a value read
//   only for the trace) uses the builder:
//     if (auto line = KyTraceAt(KyTrace::ServiceEngine, 6))
//     {
//         line.Format("%1: vt = 0x%2:x");
//         line.AddParam("KESH::X::Y");
//         line.AddParam(variant.vt);
//         line.Write();
//     }
//   KyTraceFlagAt(engine, bit, level) is the same for a flag-gated line.
//
// Parameters (CTraceRecord::AddParam): narrow texts and CKyString as UTF-8 text,
// wide texts and CKyErrorFormatter as wide text, KYUUID/CKyUUID as its braced
// text, KYREF/CKyREF as "%u.%u.%u.%u.%u.%u" ("" for null), unsigned integers up
// to 32 bits as 32-bit unsigned, signed ones (and bool) as 32-bit signed, 64-bit
// integers as 64-bit. The trace library copies every value, so temporaries are
// fine. A tenth parameter is dropped.
//
// Tracing never fails an operation and never throws.
#pragma once

#include "framework/kyhandles.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include "kycore/kyresult.h"
#include <okamtrace/okamtrace.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>

// The one-line description of a failed result:
// "ResultCode: 0x%08x Error: %ls Description: %ls (File: %ls, Func: %ls)".
// Missing texts (an unknown code, a null file or function) are empty.
class CKyErrorFormatter
{
public:
    CKyErrorFormatter(KYRESULT code, const char* sourceFile, const char* function) noexcept;
    virtual ~CKyErrorFormatter() = default;
    CKyErrorFormatter(const CKyErrorFormatter&) = delete;
    CKyErrorFormatter& operator=(const CKyErrorFormatter&) = delete;

    const CKyString& Text() const noexcept { return m_Text; }
    const KYCHAR* c_str() const noexcept { return m_Text.c_str(); }

private:
    CKyString m_Text;
};

// One trace engine of the module: the level word the trace library owns, and the
// library's handle. Constant-initialised, so it is usable (and silent) before the
// module's dynamic initialisation has run and after its destruction.
class CTraceEngine
{
public:
    constexpr CTraceEngine() noexcept = default;
    CTraceEngine(const CTraceEngine&) = delete;
    CTraceEngine& operator=(const CTraceEngine&) = delete;

    // The trace library may change the word at any time from its own threads.
    uint32_t LevelWord() const noexcept
    {
        return __atomic_load_n(m_pLevelWord.load(std::memory_order_acquire), __ATOMIC_RELAXED);
    }
    uint32_t Level() const noexcept { return LevelWord() & 7u; }
    bool Admits(uint32_t level) const noexcept { return Level() >= level; }
    // levelValue from FlagLevel: admitted when the flag's bit is set, whatever the level.
    bool AdmitsFlag(uint32_t levelValue) const noexcept { return (levelValue & LevelWord()) > 15u; }
    // The level value of a line of this level gated by the flag of this bit.
    static constexpr uint32_t FlagLevel(uint8_t bit, uint32_t level) noexcept
    {
        return ((1u << (bit % 32u)) & ~0xFu) | level;
    }

    OKAMTRACE_HANDLE Handle() const noexcept { return m_hEngine.load(std::memory_order_acquire); }
    bool IsCreated() const noexcept { return Handle() != nullptr; }

    // Load and unload of the module. Create keeps the zero word when the library
    // refuses; RegisterFlag answers 0 (a bit that gates nothing) then.
    void Create(const char* component, const char* subcomponent, uint32_t bufferHint) noexcept;
    uint8_t RegisterFlag(const char* name) noexcept;
    void Destroy() noexcept;

private:
    friend class CTraceLevelGuard;

    static inline constinit uint32_t s_ZeroWord = 0;

    std::atomic<uint32_t*> m_pLevelWord{&s_ZeroWord};
    std::atomic<OKAMTRACE_HANDLE> m_hEngine{nullptr};
};

namespace KyTrace
{
inline constinit CTraceEngine ServiceEngine;
inline constinit CTraceEngine FrameworkEngine;
inline constinit CTraceEngine CommonLibEngine;
// Set once at load, before any thread of the module exists.
inline constinit uint8_t ServiceInfoBit = 0;
inline constinit uint8_t ServiceInitializeBit = 0;

// Run by the module's load and unload; a test may call them to unload and load
// the engines again.
void CreateEngines() noexcept;
void DestroyEngines() noexcept;
} // namespace KyTrace

// The parameters of one line, kept on the writing thread's stack. The parameter
// records are filled by the trace library and left untouched until then, so an
// unused record costs nothing.
class CTraceRecord
{
public:
    CTraceRecord() noexcept {}
    // A record that was never filled has nothing to free: no call into the library.
    ~CTraceRecord()
    {
        if (m_Count != 0 || m_pOwnedText1 || m_pOwnedText2 || m_pOwnedText3)
            Clear();
    }
    CTraceRecord(const CTraceRecord&) = delete;
    CTraceRecord& operator=(const CTraceRecord&) = delete;

    // A narrow format is used in place and must outlive Write (a literal).
    void SetFormat(const char* format) noexcept { m_pFormat = format; }
    // A wide format is converted by the trace library into the record's first text.
    void SetFormat(const KYCHAR* format) noexcept;

    void AddParam(const char* text) noexcept { Add(OKAMTRACE_KIND_TEXT, text); }
    void AddParam(const std::string& text) noexcept { Add(OKAMTRACE_KIND_TEXT, text.c_str()); }
    void AddParam(const CKyString& text) noexcept;
    void AddParam(const KYCHAR* text) noexcept { Add(OKAMTRACE_KIND_WTEXT, text); }
    void AddParam(const CKyErrorFormatter& error) noexcept { Add(OKAMTRACE_KIND_WTEXT, error.c_str()); }
    void AddParam(const KYUUID& id) noexcept;
    void AddParam(KYREF ref) noexcept;
    void AddParam(const CKyREF& ref) noexcept { AddParam(ref.Get()); }
    template <std::integral T> void AddParam(T value) noexcept
    {
        if constexpr (sizeof(T) > 4)
        {
            const uint64_t wide = static_cast<uint64_t>(value);
            Add(OKAMTRACE_KIND_UINT64, &wide);
        }
        else if constexpr (std::is_signed_v<T> || std::is_same_v<T, bool>)
        {
            const int32_t narrow = static_cast<int32_t>(value);
            Add(OKAMTRACE_KIND_INT32, &narrow);
        }
        else
        {
            const uint32_t narrow = static_cast<uint32_t>(value);
            Add(OKAMTRACE_KIND_UINT32, &narrow);
        }
    }

    uint8_t Count() const noexcept { return m_Count; }

    // Hands the line to the trace library; results are not used.
    void Write(const CTraceEngine& engine, uint32_t levelValue) noexcept;
    // Frees the owned texts and the parameters; the record can be used again.
    void Clear() noexcept;

private:
    void Add(uint32_t kind, const void* value) noexcept;

    const char* m_pFormat = nullptr;
    char* m_pOwnedText1 = nullptr;
    char* m_pOwnedText2 = nullptr;
    char* m_pOwnedText3 = nullptr;
    OKAMTRACE_PARAM m_Params[OKAMTRACE_MAX_PARAMS];
    uint64_t m_Reserved = 0;
    uint8_t m_Count = 0;
};

// A line that has passed (or failed) its level test; see KyTraceAt.
class CTraceLine
{
public:
    CTraceLine(const CTraceEngine& engine, uint32_t levelValue, bool admitted) noexcept
        : m_pEngine(&engine), m_LevelValue(levelValue), m_Admitted(admitted)
    {
    }
    CTraceLine(const CTraceLine&) = delete;
    CTraceLine& operator=(const CTraceLine&) = delete;

    explicit operator bool() const noexcept { return m_Admitted; }

    // A line that was not admitted keeps its record empty, so it costs nothing.
    template <class TFormat> CTraceLine& Format(TFormat format) noexcept
    {
        if (m_Admitted)
            m_Record.SetFormat(format);
        return *this;
    }
    template <class T> CTraceLine& AddParam(const T& value) noexcept
    {
        if (m_Admitted)
            m_Record.AddParam(value);
        return *this;
    }
    // Writes once; a line that was not admitted writes nothing.
    void Write() noexcept
    {
        if (!m_Admitted)
            return;
        m_Admitted = false;
        m_Record.Write(*m_pEngine, m_LevelValue);
        m_Record.Clear();
    }

private:
    const CTraceEngine* m_pEngine;
    uint32_t m_LevelValue;
    bool m_Admitted;
    CTraceRecord m_Record;
};

inline CTraceLine KyTraceAt(const CTraceEngine& engine, uint32_t level) noexcept
{
    return CTraceLine(engine, level, engine.Admits(level));
}

inline CTraceLine KyTraceFlagAt(const CTraceEngine& engine, uint8_t bit, uint32_t level) noexcept
{
    const uint32_t levelValue = CTraceEngine::FlagLevel(bit, level);
    return CTraceLine(engine, levelValue, engine.AdmitsFlag(levelValue));
}

// Start-up of the service: raises the engine's level to 7 for the scope and puts
// the remembered level back when the scope is left, also by an exception. Both
// changes are compare-and-swap on the low four bits (bit 3 ends up clear), so flag
// bits that the trace library changes meanwhile survive. An engine that is not
// created is left alone.
class CTraceLevelGuard
{
public:
    explicit CTraceLevelGuard(CTraceEngine& engine = KyTrace::ServiceEngine) noexcept;
    ~CTraceLevelGuard();
    CTraceLevelGuard(const CTraceLevelGuard&) = delete;
    CTraceLevelGuard& operator=(const CTraceLevelGuard&) = delete;

    uint32_t RememberedLevel() const noexcept { return m_RememberedLevel; }

private:
    CTraceEngine& m_Engine;
    uint32_t m_RememberedLevel = 0;
    bool m_Active = false;
};

namespace KyTraceDetail
{
// format: a narrow or a wide literal.
template <class TFormat, class... TArgs>
void Write(const CTraceEngine& engine, uint32_t levelValue, TFormat format, const TArgs&... args) noexcept
{
    CTraceRecord record;
    record.SetFormat(format);
    (record.AddParam(args), ...);
    record.Write(engine, levelValue);
}

void WriteCallFailed(const CTraceEngine& engine, const char* call, KYRESULT rc, const char* sourceFile,
                     const char* function) noexcept;
} // namespace KyTraceDetail

#define KY_TRACE(engine, level, format, ...)                                                                 \
    do                                                                                                       \
    {                                                                                                        \
        const CTraceEngine& kyTraceEngine_ = (engine);                                                       \
        if (kyTraceEngine_.Admits(level))                                                                    \
            ::KyTraceDetail::Write(kyTraceEngine_, (level), format __VA_OPT__(, ) __VA_ARGS__);              \
    } while (0)

#define KY_TRACE_FLAG(engine, bit, level, format, ...)                                                       \
    do                                                                                                       \
    {                                                                                                        \
        const CTraceEngine& kyTraceEngine_ = (engine);                                                       \
        const uint32_t kyTraceLevel_ = CTraceEngine::FlagLevel((bit), (level));                              \
        if (kyTraceEngine_.AdmitsFlag(kyTraceLevel_))                                                        \
            ::KyTraceDetail::Write(kyTraceEngine_, kyTraceLevel_, format __VA_OPT__(, ) __VA_ARGS__);        \
    } while (0)

#define KY_TRACE_SERVICE_INFO(level, format, ...)                                                            \
    KY_TRACE_FLAG(::KyTrace::ServiceEngine, ::KyTrace::ServiceInfoBit, level,                                \
                  format __VA_OPT__(, ) __VA_ARGS__)
#define KY_TRACE_SERVICE_INITIALIZE(level, format, ...)                                                      \
    KY_TRACE_FLAG(::KyTrace::ServiceEngine, ::KyTrace::ServiceInitializeBit, level,                          \
                  format __VA_OPT__(, ) __VA_ARGS__)

#define KY_TRACE_ENTRY(engine, function) KY_TRACE(engine, 7, function)
#define KY_TRACE_DETAIL(engine, function, format, ...)                                                       \
    KY_TRACE(engine, 6, format, function __VA_OPT__(, ) __VA_ARGS__)

#define KY_TRACE_CALL_FAILED(engine, call, rc, function)                                                     \
    do                                                                                                       \
    {                                                                                                        \
        const CTraceEngine& kyTraceEngine_ = (engine);                                                       \
        if (kyTraceEngine_.Admits(2))                                                                        \
            ::KyTraceDetail::WriteCallFailed(kyTraceEngine_, call, (rc), __FILE__, function);                \
    } while (0)

#define KY_TRACE_PRECONDITION(engine, function, condition, codeName)                                         \
    KY_TRACE(engine, 2, "Precondition unsatisfied. Function: %1, Condition: %2. Will return %3", function,   \
             condition, codeName)
#define KY_TRACE_PRECONDITION_NULL(engine, function, argument)                                               \
    KY_TRACE(engine, 2,                                                                                      \
             "Precondition unsatisfied. Function: %1, Condition: nullptr != %2. Will return "                \
             "KY_R_INVALID_POINTER",                                                                         \
             function, argument)
#define KY_TRACE_PRECONDITION_INVALID_ARGS(engine, function, condition)                                      \
    KY_TRACE(engine, 2,                                                                                      \
             "Precondition unsatisfied. Function: %1, Condition: %2. Will return KY_R_INVALID_ARGUMENTS",    \
             function, condition)
