// Trace library of the runtime: trace engines, flags, typed parameters and writes.
//
// Contract of this library (what its callers may rely on):
//
// Engines
//   trace_engine_create hands out an engine handle and a pointer to the engine's
//   level word. The word stays valid until trace_engine_destroy. The library may
//   change the word at any time from any thread (an operator changing the trace
//   settings), so readers load it atomically (std::atomic_ref or __atomic
//   builtins); it is 4-byte aligned. The low three bits are the engine's level
//   (0 to 7); bit 3 is never set by the library; bits 4 to 31 are flag bits. A new
//   engine's word is 0 unless the settings (okamtrace_set_level,
//   okamtrace_set_flag, OKAMTRACE_LEVELS) already name its component and
//   subcomponent, so an engine writes nothing until someone turns it on.
//   Several engines may share one component/subcomponent pair (a module loaded
//   twice); settings apply to all of them.
//
// Flags
//   trace_engine_register_flag numbers flags per engine from bit 4 up in the order
//   of registration; registering a name again answers the same bit. It answers 0
//   when no bit can be given (null handle or name, all 28 bits taken). A bit below
//   4 never gates anything, so a caller that ignores the failure writes nothing.
//
// Writes
//   trace_engine_write writes every line it is handed: deciding whether a line is
//   wanted is the caller's job (it tests the level word before building the line).
//   The level value is the line's level in the low three bits, optionally or-ed
//   with flag bits. Formats use %1 to %9 for the parameters in order, the same
//   placeholder may appear more than once, and "%n:x" writes an integer parameter
//   in lower-case hexadecimal without padding (a text parameter is written as
//   text). A placeholder without a parameter, and any other '%', stay as written.
//   At most nine parameters are read; a larger count is taken as nine.
//
// Parameters
//   trace_param_init overwrites the record without reading it and copies the value
//   (texts and integers alike), so the caller may destroy its own value right after
//   the call. A record holding a copy is released by trace_param_clear. A null text
//   is kept as the empty text. An unknown kind or a null integer pointer leaves the
//   record empty (kind 0, written as the empty text) and answers
//   OKAMTRACE_E_INVALIDARG.
//
// Output
//   Lines go to the sinks that are switched on: the in-memory capture of
//   okamtrace_testing.h and the text sink below. With no sink on, a write costs a
//   flag test. The environment is read when the library is loaded:
//     OKAMTRACE_LEVELS  settings, the syntax of okamtrace_configure,
//                       e.g. "KESH/KESHService=6+INFO+INITIALIZE,PI/Basics=2"
//     OKAMTRACE_FILE    the text sink's file ("-" for stderr); when only
//                       OKAMTRACE_LEVELS is set the text sink writes to stderr.
//   Text sink line: "2024-05-01T12:00:00.123Z 4711 KESH/KESHService 2 text", with
//   the names of set flag bits after the level for a flag-gated line
//   ("... 5 [INFO] text"). Control characters of the text are written as
//   escapes ("\n", "\t", "\x1B"), so each write is one line.
//
// All functions may be called from any thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
#define OKAMTRACE_API extern "C" __attribute__((visibility("default")))
#else
#define OKAMTRACE_API __attribute__((visibility("default")))
#endif

typedef int32_t OKAMTRACE_RESULT;

#define OKAMTRACE_OK ((OKAMTRACE_RESULT)0)
#define OKAMTRACE_E_INVALIDARG ((OKAMTRACE_RESULT)-1)
#define OKAMTRACE_E_OUTOFMEMORY ((OKAMTRACE_RESULT)-2)
#define OKAMTRACE_E_IO ((OKAMTRACE_RESULT)-3)

typedef struct OKAMTRACE_ENGINE* OKAMTRACE_HANDLE;

// Parameter kinds.
enum
{
    OKAMTRACE_KIND_NONE = 0,
    OKAMTRACE_KIND_TEXT = 2,   // const char*, UTF-8
    OKAMTRACE_KIND_WTEXT = 3,  // const wchar_t*
    OKAMTRACE_KIND_UINT32 = 4, // const uint32_t*
    OKAMTRACE_KIND_INT32 = 5,  // const int32_t*
    OKAMTRACE_KIND_UINT64 = 7  // const uint64_t*
};

#define OKAMTRACE_MAX_PARAMS 9

// One parameter of a line. Callers keep these on their stack and let the library
// fill and clear them; the fields are the library's.
typedef struct OKAMTRACE_PARAM
{
    uint32_t Kind;
    uint32_t Reserved;
    union
    {
        uint32_t UInt32;
        int32_t Int32;
        uint64_t UInt64;
        char* Text;        // owned copy, may be null (the empty text)
        wchar_t* WideText; // owned copy, may be null (the empty text)
    } Value;
} OKAMTRACE_PARAM;

// options and enabled are recorded and otherwise unused.
OKAMTRACE_API OKAMTRACE_RESULT trace_engine_create(const char* component, const char* subcomponent,
                                                   uint32_t bufferHint, uint32_t options, bool enabled,
                                                   OKAMTRACE_HANDLE* engine, uint32_t** levelWord);
OKAMTRACE_API uint8_t trace_engine_register_flag(OKAMTRACE_HANDLE engine, const char* name, uint32_t options);
OKAMTRACE_API OKAMTRACE_RESULT trace_engine_write(OKAMTRACE_HANDLE engine, uint32_t category, uint32_t id,
                                                  uint32_t levelValue, const char* format, uint64_t reserved,
                                                  uint8_t count, const OKAMTRACE_PARAM* params);
OKAMTRACE_API OKAMTRACE_RESULT trace_engine_destroy(OKAMTRACE_HANDLE engine);

OKAMTRACE_API OKAMTRACE_RESULT trace_param_init(OKAMTRACE_PARAM* param, uint32_t kind, const void* value);
OKAMTRACE_API void trace_param_clear(OKAMTRACE_PARAM* first, uint8_t count);

// A new UTF-8 copy of wide text (invalid code points become U+FFFD); null for a
// null text or when no storage can be had. Freed with trace_free.
OKAMTRACE_API char* trace_string_wide_to_narrow(const wchar_t* text);
OKAMTRACE_API void trace_free(void* text);

// Settings by component and subcomponent. They change the level words of the
// engines that exist and are remembered for engines created later.
// level: 0 to 7, replaces the low three bits.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_set_level(const char* component, const char* subcomponent,
                                                   uint32_t level);
// Sets or clears the bit of a named flag (now for engines that registered it,
// later for engines that register it).
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_set_flag(const char* component, const char* subcomponent,
                                                  const char* flag, bool on);
// "COMP/SUB=level[+FLAG...][,COMP/SUB=...]"; blanks around items are ignored. A
// malformed item answers OKAMTRACE_E_INVALIDARG; the well-formed items before it
// are applied.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_configure(const char* settings);
// Applies OKAMTRACE_LEVELS and OKAMTRACE_FILE (done once at load; callable again).
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_configure_from_environment(void);

// Text sink: null switches it off, "" or "-" writes to stderr, anything else is a
// file opened for appending (close-on-exec).
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_set_text_sink(const char* path);
// The text sink writes the lines of engines with these names only up to
// maxLevel (every line until this is called; 7 again restores that), so an
// engine may be set higher than the text shows, for a line listener. A
// line's level is the low three bits of its value.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_set_text_level(const char* component, const char* subcomponent,
                                                        uint32_t maxLevel);

// One written line as a line listener sees it; its pointers are valid only
// during the call.
typedef struct OKAMTRACE_LINE
{
    const char* Component;
    const char* Subcomponent;
    uint32_t LevelValue;
    const char* Format;
    const char* Text; // the rendered line
    uint64_t ThreadId;
    uint8_t ParamCount;
    const char* Params[OKAMTRACE_MAX_PARAMS]; // each parameter as the line shows it
} OKAMTRACE_LINE;

typedef void (*OKAMTRACE_LINE_LISTENER)(const OKAMTRACE_LINE* line, void* context);
// A program's own listener of every written line (null: none), called on the
// writing thread after the sinks, outside the library's locks; it may write
// lines itself. The listener and its context must stay usable for as long as
// any thread may still write after it was replaced.
OKAMTRACE_API void okamtrace_set_line_listener(OKAMTRACE_LINE_LISTENER listener, void* context);
