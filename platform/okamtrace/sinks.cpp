// The two sinks of written lines: the in-memory capture for tests and the text
// sink for programs, and trace_engine_write, which feeds them.
#include "okamtrace_internal.h"

#include <okamtrace/okamtrace_testing.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

using namespace okamtrace_internal;

namespace
{
// A captured line is kept in the form the test header hands out.
using StoredLine = okamtrace::CapturedLine;

struct Capture
{
    // Guards Lines and LastSequence; Store signals Changed after each added line.
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<StoredLine> Lines;
    uint64_t LastSequence = 0;
};

struct TextSink
{
    std::mutex Mutex;
    FILE* File = nullptr;
    // False for stderr, which CloseLocked must only forget and not close.
    bool OwnsFile = false;
};

// Switched without a lock so that a write with every sink off costs three loads.
constinit std::atomic<bool> g_CaptureOn{false};
// constinit gives the value before any dynamic initialization, so a sink that the environment
// setup opens at load time is not switched off again by a later initializer.
constinit std::atomic<bool> g_TextOn{false};

// Text maxima by component and subcomponent; few, so a list.
struct TextLevel
{
    std::string Component;
    std::string Subcomponent;
    // The highest level printed; 7 lets everything through.
    uint32_t Max = 7;
};
struct TextLevels
{
    std::mutex Mutex;
    std::vector<TextLevel> Levels;
};
// Lets TextShows skip the lock while no maximum has been set. It changes only under the list's
// mutex.
constinit std::atomic<bool> g_TextLevelsSet{false};

TextLevels& GetTextLevels()
{
    static TextLevels* levels = new TextLevels;
    return *levels;
}

// Decides for the text sink alone; the capture and the listener still get the line. With a maximum
// of 4, the value 0x15 has level 5 and is held back, while a pair without an entry is shown.
bool TextShows(const OKAMTRACE_ENGINE& engine, uint32_t levelValue)
{
    if (!g_TextLevelsSet.load(std::memory_order_relaxed))
        return true;
    TextLevels& levels = GetTextLevels();
    std::lock_guard lock(levels.Mutex);
    for (const TextLevel& level : levels.Levels)
        if (level.Component == engine.Component && level.Subcomponent == engine.Subcomponent)
            return (levelValue & 7u) <= level.Max;
    return true;
}

// The listener and its context, replaced together.
struct ListenerSlot
{
    OKAMTRACE_LINE_LISTENER Listener = nullptr;
    void* Context = nullptr;
};
// Stored with release and loaded with acquire before use, so a writer that sees the pointer also
// sees the filled slot.
constinit std::atomic<const ListenerSlot*> g_Listener{nullptr};

// Calls the listener on the writing thread with no sink lock held. The line's pointers are good
// only during the call, so a listener must copy what it keeps.
void Tell(const ListenerSlot& slot, OKAMTRACE_ENGINE& engine, uint32_t levelValue, const char* format,
          uint8_t count, const OKAMTRACE_PARAM* params, const std::string& text)
{
    // Holds the parameter texts that line.Params points to until the listener returns. Its fixed
    // size requires count to be at most OKAMTRACE_MAX_PARAMS, which trace_engine_write ensures.
    std::string rendered[OKAMTRACE_MAX_PARAMS];
    OKAMTRACE_LINE line{};
    line.Component = engine.Component.c_str();
    line.Subcomponent = engine.Subcomponent.c_str();
    line.LevelValue = levelValue;
    line.Format = format;
    line.Text = text.c_str();
    line.ThreadId = CurrentThreadId();
    line.ParamCount = count;
    for (uint8_t i = 0; i < count; ++i)
    {
        AppendParam(rendered[i], params[i], false);
        line.Params[i] = rendered[i].c_str();
    }
    slot.Listener(&line, slot.Context);
}

// Never destroyed, like the engine registry: writes may come late during exit.
Capture& GetCapture()
{
    static Capture* capture = new Capture;
    return *capture;
}

TextSink& GetTextSink()
{
    static TextSink* sink = new TextSink;
    return *sink;
}

// The caller must hold the sink's mutex, or another thread could be printing to the file being
// closed.
void CloseLocked(TextSink& sink)
{
    if (sink.File && sink.OwnsFile)
        std::fclose(sink.File);
    sink.File = nullptr;
    sink.OwnsFile = false;
}

// Copies everything, since the engine, format and parameters may be gone when the line is read.
// The copy is built before locking to keep the locked part short.
void Store(OKAMTRACE_ENGINE& engine, uint32_t levelValue, const char* format, uint8_t count,
           const OKAMTRACE_PARAM* params, const std::string& text)
{
    StoredLine line;
    line.Component = engine.Component;
    line.Subcomponent = engine.Subcomponent;
    line.LevelValue = levelValue;
    line.Format = format;
    line.Text = text;
    line.ThreadId = CurrentThreadId();
    line.Params.resize(count);
    for (uint8_t i = 0; i < count; ++i)
    {
        line.Params[i].Kind = params[i].Kind;
        AppendParam(line.Params[i].Text, params[i], false);
        line.Params[i].Bits = ParamBits(params[i]);
    }
    Capture& capture = GetCapture();
    {
        std::lock_guard lock(capture.Mutex);
        // Numbered under the same lock as the insertion, so the order in Lines matches the
        // sequence numbers, which start at 1.
        line.Sequence = ++capture.LastSequence;
        capture.Lines.push_back(std::move(line));
    }
    // Wakes every waiter because each may wait for a different count or text. The lock is already
    // released, so they can take it at once.
    capture.Changed.notify_all();
}

std::string Timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two cannot disagree: 1700000000123 % 1000
    // gives ".123".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return buffer;
}

void Print(OKAMTRACE_ENGINE& engine, uint32_t levelValue, const std::string& text)
{
    std::string line = Timestamp();
    line += ' ';
    line += std::to_string(CurrentThreadId());
    line += ' ';
    line += engine.Component;
    line += '/';
    line += engine.Subcomponent;
    line += ' ';
    line += static_cast<char>('0' + (levelValue & 7u));
    // Looks from bit 4 upward, past the level. For 0x15 with INFO on bit 4, the line shows "5
    // [INFO]".
    if (levelValue & ~0xFu)
    {
        line += " [";
        // This locks the registry mutex, and it comes before the sink's mutex is taken, so the two
        // are not held together.
        line += FlagNames(engine, levelValue);
        line += ']';
    }
    line += ' ';
    // One write, one line: a control character in a text (a name holding a
    // line break, a program's output) is written as an escape.
    for (const char c : text)
    {
        // Made unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; as a signed char
        // they would be negative and count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else if (c == '\t')
            line += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
        {
            static const char digits[] = "0123456789ABCDEF";
            line += "\\x";
            // Byte 0x1B splits into 1 and 11 and is written as \x1B.
            line += digits[byte >> 4];
            line += digits[byte & 15];
        }
        else
            line += c;
    }
    line += '\n';
    TextSink& sink = GetTextSink();
    std::lock_guard lock(sink.Mutex);
    // The sink may have been switched off since Emit looked at g_TextOn, so the file is tested
    // again under the lock.
    if (sink.File)
    {
        std::fputs(line.c_str(), sink.File);
        // Pushes each line out at once, so it does not sit in the buffer if the program crashes.
        std::fflush(sink.File);
    }
}
} // namespace

// A cheap early test that follows no pointer, so relaxed loads are enough. Emit loads each switch
// again before using its sink.
bool okamtrace_internal::AnySinkOn()
{
    return g_CaptureOn.load(std::memory_order_relaxed) || g_TextOn.load(std::memory_order_relaxed) ||
           g_Listener.load(std::memory_order_relaxed) != nullptr;
}

void okamtrace_internal::Emit(OKAMTRACE_ENGINE& engine, uint32_t levelValue, const char* format,
                              uint8_t count, const OKAMTRACE_PARAM* params)
{
    // Rendered once and shared by all three sinks.
    const std::string text = Render(format, params, count);
    if (g_CaptureOn.load(std::memory_order_relaxed))
        Store(engine, levelValue, format, count, params, text);
    if (g_TextOn.load(std::memory_order_relaxed) && TextShows(engine, levelValue))
        Print(engine, levelValue, text);
    // Loaded once into a local, so the listener and context come from one slot even if another
    // thread replaces it now.
    if (const ListenerSlot* slot = g_Listener.load(std::memory_order_acquire))
        Tell(*slot, engine, levelValue, format, count, params, text);
}

// The functions called here take their own locks, so the caller must hold none of the sink
// mutexes.
void okamtrace_internal::ResetSinks()
{
    g_CaptureOn.store(false);
    okamtrace_capture_clear();
    okamtrace_set_text_sink(nullptr);
    {
        TextLevels& levels = GetTextLevels();
        std::lock_guard lock(levels.Mutex);
        levels.Levels.clear();
        // Lowered under the lock that okamtrace_set_text_level holds when raising it, so the flag
        // and the list stay in step.
        g_TextLevelsSet.store(false);
    }
    okamtrace_set_line_listener(nullptr, nullptr);
}

// Null params are allowed when count is 0. Exceptions end here as an error code, and sinks that
// come after the one that threw miss the line.
OKAMTRACE_API OKAMTRACE_RESULT trace_engine_write(OKAMTRACE_HANDLE engine, uint32_t, uint32_t,
                                                  uint32_t levelValue, const char* format, uint64_t,
                                                  uint8_t count, const OKAMTRACE_PARAM* params)
{
    if (!engine || !format || (count && !params))
        return OKAMTRACE_E_INVALIDARG;
    // Counts each accepted call, including those that no sink receives.
    GetCounters().Writes.fetch_add(1, std::memory_order_relaxed);
    if (!AnySinkOn())
        return OKAMTRACE_OK;
    try
    {
        // Parameters beyond the maximum are dropped, and their placeholders stay in the text as
        // written.
        Emit(*engine, levelValue, format, count > OKAMTRACE_MAX_PARAMS ? OKAMTRACE_MAX_PARAMS : count,
             params);
        return OKAMTRACE_OK;
    }
    catch (...)
    {
        return OKAMTRACE_E_OUTOFMEMORY;
    }
}

// The old sink is closed before the new one is opened, so a failed open leaves no text sink at
// all. Null just switches it off.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_set_text_sink(const char* path)
{
    TextSink& sink = GetTextSink();
    std::lock_guard lock(sink.Mutex);
    CloseLocked(sink);
    g_TextOn.store(false);
    if (!path)
        return OKAMTRACE_OK;
    // An empty path or exactly "-" means stderr; a name such as "-log" is opened as a file.
    if (!*path || (path[0] == '-' && !path[1]))
    {
        sink.File = stderr;
    }
    else
    {
        // Close-on-exec: no program the host starts inherits the trace file.
        sink.File = std::fopen(path, "ae");
        if (!sink.File)
            return OKAMTRACE_E_IO;
        sink.OwnsFile = true;
    }
    // Raised last, once the file is in place.
    g_TextOn.store(true);
    return OKAMTRACE_OK;
}

OKAMTRACE_API OKAMTRACE_RESULT okamtrace_set_text_level(const char* component, const char* subcomponent,
                                                        uint32_t maxLevel)
{
    if (!component || !subcomponent || maxLevel > 7)
        return OKAMTRACE_E_INVALIDARG;
    try
    {
        TextLevels& levels = GetTextLevels();
        std::lock_guard lock(levels.Mutex);
        // Updating in place keeps one entry per pair; TextShows stops at the first match and would
        // not see a second.
        for (TextLevel& level : levels.Levels)
            if (level.Component == component && level.Subcomponent == subcomponent)
            {
                level.Max = maxLevel;
                return OKAMTRACE_OK;
            }
        levels.Levels.push_back({component, subcomponent, maxLevel});
        // Set after the insertion, so a push_back that throws leaves the flag unchanged.
        g_TextLevelsSet.store(true);
        return OKAMTRACE_OK;
    }
    catch (...)
    {
        return OKAMTRACE_E_OUTOFMEMORY;
    }
}

OKAMTRACE_API void okamtrace_set_line_listener(OKAMTRACE_LINE_LISTENER listener, void* context)
{
    // A replaced slot is kept: a write that loaded it may still be telling it.
    // Programs set a listener once or twice, so the few bytes never add up.
    static std::mutex* mutex = new std::mutex;
    static std::vector<std::unique_ptr<ListenerSlot>>* slots = new std::vector<std::unique_ptr<ListenerSlot>>;
    const ListenerSlot* slot = nullptr;
    if (listener)
    {
        std::lock_guard lock(*mutex);
        // Each slot has its own heap block, so its address holds when the vector grows.
        slots->push_back(std::make_unique<ListenerSlot>(ListenerSlot{listener, context}));
        slot = slots->back().get();
    }
    // A null listener skips the block above and stores null, which turns telling off.
    g_Listener.store(slot, std::memory_order_release);
}

// Switching off keeps the lines already captured.
OKAMTRACE_API void okamtrace_capture_enable(bool on)
{
    g_CaptureOn.store(on);
}

OKAMTRACE_API void okamtrace_capture_clear(void)
{
    Capture& capture = GetCapture();
    std::lock_guard lock(capture.Mutex);
    capture.Lines.clear();
    // Numbering starts over, so a sequence number identifies a line only between two clears.
    capture.LastSequence = 0;
}

OKAMTRACE_API size_t okamtrace_capture_count(void)
{
    Capture& capture = GetCapture();
    std::lock_guard lock(capture.Mutex);
    return capture.Lines.size();
}

// The visitor runs with the capture mutex held, so it must not call the capture functions or write
// a line that would be captured. Its pointers hold only during the call; a first index past the
// end visits nothing.
OKAMTRACE_API void okamtrace_capture_visit(size_t first, OKAMTRACE_CAPTURE_VISITOR visitor, void* context)
{
    if (!visitor)
        return;
    Capture& capture = GetCapture();
    std::lock_guard lock(capture.Mutex);
    for (size_t i = first; i < capture.Lines.size(); ++i)
    {
        const StoredLine& stored = capture.Lines[i];
        OKAMTRACE_CAPTURED_LINE view{};
        view.Sequence = stored.Sequence;
        view.Component = stored.Component.c_str();
        view.Subcomponent = stored.Subcomponent.c_str();
        view.LevelValue = stored.LevelValue;
        view.Format = stored.Format.c_str();
        view.Text = stored.Text.c_str();
        view.ThreadId = stored.ThreadId;
        // Fits, because Store sizes Params from a uint8_t.
        view.ParamCount = static_cast<uint8_t>(stored.Params.size());
        for (uint8_t p = 0; p < view.ParamCount; ++p)
            view.Params[p] = {stored.Params[p].Kind, stored.Params[p].Text.c_str(), stored.Params[p].Bits};
        visitor(&view, context);
    }
}

// Returns at once if enough lines are there. The wait releases the mutex so Store can add more,
// and after the timeout the count decides once again.
OKAMTRACE_API bool okamtrace_capture_wait_count(size_t count, uint32_t timeoutMs)
{
    Capture& capture = GetCapture();
    std::unique_lock lock(capture.Mutex);
    return capture.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return capture.Lines.size() >= count; });
}

// Searches the rendered text, including lines captured before the call. An empty text matches as
// soon as there is any line.
OKAMTRACE_API bool okamtrace_capture_wait_text(const char* text, uint32_t timeoutMs)
{
    if (!text)
        return false;
    Capture& capture = GetCapture();
    std::unique_lock lock(capture.Mutex);
    // Kept between wake-ups so that lines already searched are not searched again.
    size_t scanned = 0;
    return capture.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&]
                                    {
                                        if (scanned > capture.Lines.size()) // cleared meanwhile
                                            scanned = 0;
                                        for (; scanned < capture.Lines.size(); ++scanned)
                                            if (capture.Lines[scanned].Text.find(text) != std::string::npos)
                                                return true;
                                        return false;
                                    });
}

// Gives the same number that captured lines carry in ThreadId, so a test can tell which lines its
// own thread wrote.
OKAMTRACE_API uint64_t okamtrace_testing_thread_id(void)
{
    return CurrentThreadId();
}
