/*
 * Opens and closes the module's trace engines and turns results, ids and texts into trace lines.
 * Loading the module creates three engines and unloading destroys them; each engine publishes the
 * library's level word and handle through atomics. A line gathers its format and parameters in a
 * stack record, and Write hands both to the library if the engine has a handle. No level is tested
 * here, since the header's macros and line builder do that before filling a record.
 */
#include "framework/kytrace.h"

#include <cstdio>

CKyErrorFormatter::CKyErrorFormatter(KYRESULT code, const char* sourceFile, const char* function) noexcept
{
    try
    {
        // The answers are new handles: the strings take them over.
        CKyString errorText;
        CKyString description;
        KYSTR answer = nullptr;
        KyErrorInfoGetText(code, &answer);
        errorText.Attach(answer);
        // Attach has taken the first handle over. Without this reset, a second call that wrote
        // nothing would leave the same handle to be attached again, and both strings would destroy
        // it.
        answer = nullptr;
        KyErrorInfoGetDescription(code, &answer);
        description.Attach(answer);

        const CKyString file(sourceFile);
        const CKyString func(function);
        m_Text.Format(L"ResultCode: 0x%08x Error: %ls Description: %ls (File: %ls, Func: %ls)",
                      static_cast<unsigned>(code), errorText.c_str(), description.c_str(), file.c_str(),
                      func.c_str());
    }
    catch (...)
    {
        m_Text.Clear();
    }
}

void CTraceEngine::Create(const char* component, const char* subcomponent, uint32_t bufferHint) noexcept
{
    OKAMTRACE_HANDLE handle = nullptr;
    uint32_t* word = nullptr;
    if (trace_engine_create(component, subcomponent, bufferHint, 0, true, &handle, &word) != OKAMTRACE_OK ||
        !handle || !word)
        return;
    // The word first: whoever sees the handle also sees the engine's own word.
    m_pLevelWord.store(word, std::memory_order_release);
    m_hEngine.store(handle, std::memory_order_release);
}

uint8_t CTraceEngine::RegisterFlag(const char* name) noexcept
{
    const OKAMTRACE_HANDLE handle = Handle();
    // Bit 0 gates nothing because FlagLevel masks out the low four bits: bit 0 with level 5 gives
    // 5, which cannot exceed 15 in AdmitsFlag, while bit 5 gives 0x20 | 5 = 37.
    return handle ? trace_engine_register_flag(handle, name, 0) : 0;
}

void CTraceEngine::Destroy() noexcept
{
    // The exchange gives the handle to one caller only, so a repeated Destroy does not free the
    // engine twice. Handle and word are withdrawn before the library call, so later level tests
    // read the static zero word.
    const OKAMTRACE_HANDLE handle = m_hEngine.exchange(nullptr, std::memory_order_acq_rel);
    m_pLevelWord.store(&s_ZeroWord, std::memory_order_release);
    if (handle)
        trace_engine_destroy(handle);
}

void KyTrace::CreateEngines() noexcept
{
    ServiceEngine.Create("KESH", "KESHService", 0);
    FrameworkEngine.Create("PI", "Basics", 50);
    CommonLibEngine.Create("KESH", "KESHCommonLib", 0);

    ServiceEngine.RegisterFlag("NFR");
    ServiceEngine.RegisterFlag("PERFORMANCE");
    ServiceEngine.RegisterFlag("CALLCHECKS");
    ServiceEngine.RegisterFlag("PROFILING");
    ServiceInfoBit = ServiceEngine.RegisterFlag("INFO");
    ServiceInitializeBit = ServiceEngine.RegisterFlag("INITIALIZE");
    ServiceEngine.RegisterFlag("ATTRIBUTEINFO");

    FrameworkEngine.RegisterFlag("NFR");
    FrameworkEngine.RegisterFlag("PERFORMANCE");
    FrameworkEngine.RegisterFlag("CALLCHECKS");
    FrameworkEngine.RegisterFlag("PROFILING");
    FrameworkEngine.RegisterFlag("CALL_DETAILS");
}

void KyTrace::DestroyEngines() noexcept
{
    ServiceEngine.Destroy();
    FrameworkEngine.Destroy();
    CommonLibEngine.Destroy();
    ServiceInfoBit = 0;
    ServiceInitializeBit = 0;
}

namespace
{
// The engines live from the module's load to its unload.
struct CTraceEnginesLifetime
{
    CTraceEnginesLifetime() noexcept { KyTrace::CreateEngines(); }
    ~CTraceEnginesLifetime() { KyTrace::DestroyEngines(); }
    CTraceEnginesLifetime(const CTraceEnginesLifetime&) = delete;
    CTraceEnginesLifetime& operator=(const CTraceEnginesLifetime&) = delete;
};

const CTraceEnginesLifetime g_TraceEnginesLifetime;
} // namespace

void CTraceRecord::SetFormat(const KYCHAR* format) noexcept
{
    if (m_pOwnedText1)
    {
        trace_free(m_pOwnedText1);
        m_pOwnedText1 = nullptr;
    }
    // The record owns the converted text and m_pFormat merely points at it. A null format leaves
    // both null, and Write then sends an empty format.
    m_pOwnedText1 = format ? trace_string_wide_to_narrow(format) : nullptr;
    m_pFormat = m_pOwnedText1;
}

void CTraceRecord::Add(uint32_t kind, const void* value) noexcept
{
    if (m_Count >= OKAMTRACE_MAX_PARAMS)
        return;
    // The slot counts even when the library refuses the value, so later
    // placeholders keep their positions.
    trace_param_init(&m_Params[m_Count], kind, value);
    ++m_Count;
}

void CTraceRecord::AddParam(const CKyString& text) noexcept
{
    if (m_Count >= OKAMTRACE_MAX_PARAMS)
        return;
    try
    {
        const std::string utf8 = text.ToUtf8();
        Add(OKAMTRACE_KIND_TEXT, utf8.c_str());
    }
    catch (...)
    {
        Add(OKAMTRACE_KIND_TEXT, "");
    }
}

void CTraceRecord::AddParam(const KYUUID& id) noexcept
{
    if (m_Count >= OKAMTRACE_MAX_PARAMS)
        return;
    try
    {
        AddParam(CKyUUID(id).ToString());
    }
    catch (...)
    {
        // AddParam is noexcept, so an exception can only come from making the text, before a slot
        // is taken; the parameter still fills exactly one slot.
        Add(OKAMTRACE_KIND_TEXT, "");
    }
}

void CTraceRecord::AddParam(KYREF ref) noexcept
{
    if (m_Count >= OKAMTRACE_MAX_PARAMS)
        return;
    // Six numbers of at most ten digits, five dots and the terminator need 66 characters, so the
    // longest reference fits.
    char text[6 * 11 + 1] = "";
    if (ref)
    {
        const uint32_t* p = ref->Parts;
        std::snprintf(text, sizeof text, "%u.%u.%u.%u.%u.%u", p[0], p[1], p[2], p[3], p[4], p[5]);
    }
    Add(OKAMTRACE_KIND_TEXT, text);
}

void CTraceRecord::Write(const CTraceEngine& engine, uint32_t levelValue) noexcept
{
    const OKAMTRACE_HANDLE handle = engine.Handle();
    if (!handle)
        return;
    trace_engine_write(handle, 0, 0, levelValue, m_pFormat ? m_pFormat : "", m_Reserved, m_Count, m_Params);
}

void CTraceRecord::Clear() noexcept
{
    for (char** text : {&m_pOwnedText3, &m_pOwnedText2, &m_pOwnedText1})
    {
        if (*text)
        {
            trace_free(*text);
            *text = nullptr;
        }
    }
    // Slots from m_Count on may be uninitialised memory, so only the filled ones are passed.
    if (m_Count != 0)
        trace_param_clear(m_Params, m_Count);
    m_Count = 0;
    m_Reserved = 0;
    m_pFormat = nullptr;
}

CTraceLevelGuard::CTraceLevelGuard(CTraceEngine& engine) noexcept : m_Engine(engine)
{
    uint32_t* const pWord = m_Engine.m_pLevelWord.load(std::memory_order_acquire);
    // Engines that are not created share the zero word, so raising it would admit lines for all of
    // them.
    if (pWord == &CTraceEngine::s_ZeroWord)
        return;
    std::atomic_ref<uint32_t> word(*pWord);
    uint32_t old = word.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the new value is computed from the current word. For
    // example, 0x53 becomes 0x57 and level 3 is remembered.
    while (!word.compare_exchange_weak(old, (old & ~0xFu) | 7u, std::memory_order_relaxed))
    {
    }
    m_RememberedLevel = old & 7u;
    m_Active = true;
}

CTraceLevelGuard::~CTraceLevelGuard()
{
    // The engine may have been destroyed meanwhile: the zero word is never written.
    uint32_t* const pWord = m_Engine.m_pLevelWord.load(std::memory_order_acquire);
    // Without the m_Active test, an engine created after the guard was built would have its level
    // set to 0 here.
    if (!m_Active || pWord == &CTraceEngine::s_ZeroWord)
        return;
    std::atomic_ref<uint32_t> word(*pWord);
    uint32_t old = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(old, (old & ~0xFu) | m_RememberedLevel, std::memory_order_relaxed))
    {
    }
}

void KyTraceDetail::WriteCallFailed(const CTraceEngine& engine, const char* call, KYRESULT rc,
                                    const char* sourceFile, const char* function) noexcept
{
    const CKyErrorFormatter error(rc, sourceFile, function);
    Write(engine, 2, "Call %1 returned Error. %2", call, error);
}
