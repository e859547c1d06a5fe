// Parameter records, text conversion and the substitution of placeholders.
#include "okamtrace_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include <sys/syscall.h>
#include <unistd.h>

using namespace okamtrace_internal;

namespace
{
// Uses malloc because trace_param_clear and trace_free release the copy with free. The text must
// not be null; a null result means out of memory.
char* CopyNarrow(const char* text)
{
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

wchar_t* CopyWide(const wchar_t* text)
{
    // Counted in bytes, terminator included: with a four-byte wchar_t, "ab" takes (2 + 1) * 4 =
    // 12.
    const size_t size = (std::wcslen(text) + 1) * sizeof(wchar_t);
    wchar_t* copy = static_cast<wchar_t*>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

void AppendCodePoint(std::string& out, uint32_t cp)
{
    // Surrogates and values beyond the Unicode range have no valid UTF-8 form, so they become the
    // replacement character U+FFFD.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = 0xFFFD;
    if (cp < 0x80)
    {
        out += static_cast<char>(cp);
    }
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        // U+20AC, for example, is split into 2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendNumber(std::string& out, uint64_t value, bool hex)
{
    // The longest result is 20 decimal digits plus the terminator.
    char buffer[24];
    const int n = hex ? std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value))
                      : std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
    if (n > 0)
        out.append(buffer, static_cast<size_t>(n));
}
} // namespace

void okamtrace_internal::AppendUtf8(std::string& out, const wchar_t* text)
{
    if (!text)
        return;
    // Each wchar_t is taken as one whole code point and surrogate pairs are not joined. A negative
    // value turns into a huge unsigned one and ends as U+FFFD.
    for (; *text; ++text)
        AppendCodePoint(out, static_cast<uint32_t>(*text));
}

uint64_t okamtrace_internal::ParamBits(const OKAMTRACE_PARAM& param)
{
    switch (param.Kind)
    {
    case OKAMTRACE_KIND_UINT32:
    case OKAMTRACE_KIND_INT32:
        // Signed values are not sign-extended: -1 gives 0xFFFFFFFF. Text kinds have no bits and
        // give 0.
        return param.Value.UInt32;
    case OKAMTRACE_KIND_UINT64:
        return param.Value.UInt64;
    default:
        return 0;
    }
}

void okamtrace_internal::AppendParam(std::string& out, const OKAMTRACE_PARAM& param, bool hex)
{
    switch (param.Kind)
    {
    case OKAMTRACE_KIND_TEXT:
        if (param.Value.Text)
            out += param.Value.Text;
        break;
    case OKAMTRACE_KIND_WTEXT:
        AppendUtf8(out, param.Value.WideText);
        break;
    case OKAMTRACE_KIND_UINT32:
        AppendNumber(out, param.Value.UInt32, hex);
        break;
    case OKAMTRACE_KIND_INT32:
        // Hex shows the 32-bit pattern, so -1 prints as ffffffff, while decimal keeps the sign.
        if (hex)
            AppendNumber(out, param.Value.UInt32, true);
        else
            out += std::to_string(param.Value.Int32);
        break;
    case OKAMTRACE_KIND_UINT64:
        AppendNumber(out, param.Value.UInt64, hex);
        break;
    default:
        break;
    }
}

std::string okamtrace_internal::Render(const char* format, const OKAMTRACE_PARAM* params, uint8_t count)
{
    std::string out;
    for (const char* p = format; *p; ++p)
    {
        // A placeholder above count, or any other percent sign, is copied as it stands. Only one
        // digit is read, so "%10" is parameter 1 followed by '0'.
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && static_cast<uint8_t>(p[1] - '1') < count)
        {
            const OKAMTRACE_PARAM& param = params[p[1] - '1'];
            // The second test runs only if p[2] is a colon, so nothing past the terminator is
            // read. "%1:x" with 255 becomes "ff".
            const bool hex = p[2] == ':' && p[3] == 'x';
            AppendParam(out, param, hex);
            // The loop adds one more step, so this skips two characters for "%1" and four for
            // "%1:x". Inserted text goes straight to out and is not searched for placeholders.
            p += hex ? 3 : 1;
        }
        else
        {
            out += *p;
        }
    }
    return out;
}

uint64_t okamtrace_internal::CurrentThreadId()
{
    // Cached per thread, so the system call is made once in each thread that asks.
    thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
    return id;
}

Counters& okamtrace_internal::GetCounters()
{
    // Deliberately not deleted, so calls made during static destruction still find the counters.
    static Counters* counters = new Counters;
    return *counters;
}

// Old contents are overwritten without being freed, so a record in use must go through
// trace_param_clear first. Null text is accepted and renders as nothing; numbers need a value.
OKAMTRACE_API OKAMTRACE_RESULT trace_param_init(OKAMTRACE_PARAM* param, uint32_t kind, const void* value)
{
    if (!param)
        return OKAMTRACE_E_INVALIDARG;
    GetCounters().ParamInits.fetch_add(1, std::memory_order_relaxed);
    // The kind stays NONE until the value is in place, so a record left by a failed call owns
    // nothing and can still be cleared.
    param->Kind = OKAMTRACE_KIND_NONE;
    param->Reserved = 0;
    param->Value.UInt64 = 0;
    switch (kind)
    {
    case OKAMTRACE_KIND_TEXT:
        if (value && !(param->Value.Text = CopyNarrow(static_cast<const char*>(value))))
            return OKAMTRACE_E_OUTOFMEMORY;
        break;
    case OKAMTRACE_KIND_WTEXT:
        if (value && !(param->Value.WideText = CopyWide(static_cast<const wchar_t*>(value))))
            return OKAMTRACE_E_OUTOFMEMORY;
        break;
    case OKAMTRACE_KIND_UINT32:
    case OKAMTRACE_KIND_INT32:
        if (!value)
            return OKAMTRACE_E_INVALIDARG;
        // memcpy puts no alignment demand on the caller's pointer.
        std::memcpy(&param->Value.UInt32, value, sizeof(uint32_t));
        break;
    case OKAMTRACE_KIND_UINT64:
        if (!value)
            return OKAMTRACE_E_INVALIDARG;
        std::memcpy(&param->Value.UInt64, value, sizeof(uint64_t));
        break;
    default:
        return OKAMTRACE_E_INVALIDARG;
    }
    param->Kind = kind;
    return OKAMTRACE_OK;
}

OKAMTRACE_API void trace_param_clear(OKAMTRACE_PARAM* first, uint8_t count)
{
    if (!first)
        return;
    for (uint8_t i = 0; i < count; ++i)
    {
        OKAMTRACE_PARAM& param = first[i];
        if (param.Kind == OKAMTRACE_KIND_TEXT)
            std::free(param.Value.Text);
        else if (param.Kind == OKAMTRACE_KIND_WTEXT)
            std::free(param.Value.WideText);
        // Forgetting the kind and pointer makes a second clear of the same record free nothing.
        param.Kind = OKAMTRACE_KIND_NONE;
        param.Value.UInt64 = 0;
    }
}

// The caller owns the result and releases it with trace_free. Null means null input or no memory.
OKAMTRACE_API char* trace_string_wide_to_narrow(const wchar_t* text)
{
    if (!text)
        return nullptr;
    GetCounters().WideToNarrow.fetch_add(1, std::memory_order_relaxed);
    try
    {
        std::string narrow;
        AppendUtf8(narrow, text);
        // The string's own buffer dies on return and does not come from malloc, hence the second
        // copy.
        return CopyNarrow(narrow.c_str());
    }
    catch (...)
    {
        return nullptr;
    }
}

OKAMTRACE_API void trace_free(void* text)
{
    std::free(text);
}
