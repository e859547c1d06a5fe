// Engines, flags and the settings that drive their level words.
#include "okamtrace_internal.h"

#include <okamtrace/okamtrace_testing.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

using namespace okamtrace_internal;

namespace
{
// What was asked for one component and subcomponent pair. It is kept apart from the engines, so it
// also reaches engines created, and flags registered, after the request.
struct Setting
{
    // Empty while only flags were set for the pair; trace_engine_create then leaves the new level
    // word at 0.
    std::optional<uint32_t> Level;
    // Keyed by name because a flag has no bit until an engine registers it. A stored false counts
    // as a request too and clears the bit.
    std::map<std::string, bool> Flags;
};

struct Registry
{
    // Guards both containers below and the Flags vector inside each engine. It is not recursive,
    // so code holding it must not call a function that locks it again.
    std::mutex Mutex;
    // Borrowed pointers in creation order. trace_engine_destroy takes an entry out before it
    // deletes the engine, so the loops over this list meet live engines.
    std::vector<OKAMTRACE_ENGINE*> Engines;
    std::map<std::pair<std::string, std::string>, Setting> Settings;
};

// Never destroyed: an engine of a module that is unloaded after this library's
// static objects are gone must still find its registry.
Registry& GetRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

bool Matches(const OKAMTRACE_ENGINE& engine, std::string_view component, std::string_view subcomponent)
{
    return engine.Component == component && engine.Subcomponent == subcomponent;
}

// Swaps the low three bits and keeps the flag bits: 0x32 with level 5 becomes 0x35. The level must
// already be at most 7, or it would spill into the bits above.
void ReplaceLevel(OKAMTRACE_ENGINE& engine, uint32_t level)
{
    auto word = Word(engine);
    uint32_t old = word.load(std::memory_order_relaxed);
    // A failed exchange loads the current word into old, so the next round computes from fresh
    // bits and a concurrent flag change is not lost.
    while (!word.compare_exchange_weak(old, (old & ~7u) | level, std::memory_order_relaxed))
    {
    }
}

// A single atomic read-modify-write, so the level and the other flags survive even when they
// change at the same moment.
void ChangeFlag(OKAMTRACE_ENGINE& engine, uint32_t bit, bool on)
{
    if (on)
        Word(engine).fetch_or(1u << bit, std::memory_order_relaxed);
    else
        Word(engine).fetch_and(~(1u << bit), std::memory_order_relaxed);
}

// A flag's bit follows from its position: the second registered name gives 4 + 1 = 5. Names must
// therefore never be removed or reordered while the engine lives. Call it with the registry mutex
// held.
std::optional<uint32_t> FlagBit(const OKAMTRACE_ENGINE& engine, std::string_view name)
{
    auto it = std::find(engine.Flags.begin(), engine.Flags.end(), name);
    if (it == engine.Flags.end())
        return std::nullopt;
    return kFirstFlagBit + static_cast<uint32_t>(it - engine.Flags.begin());
}

// The result is a view into the caller's text, not a copy, and is empty when the text is all
// blanks.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// One item "COMP/SUB=level[+FLAG...]".
OKAMTRACE_RESULT ApplyItem(std::string_view item)
{
    // For "HOST/MAIN=4+INFO" the slash is at 4 and the equals sign at 9, which gives "HOST",
    // "MAIN" and the rest "4+INFO". A further slash before the equals sign stays in the
    // subcomponent.
    const size_t slash = item.find('/');
    const size_t equals = item.find('=');
    if (slash == std::string_view::npos || equals == std::string_view::npos || slash > equals)
        return OKAMTRACE_E_INVALIDARG;
    const std::string component(Trim(item.substr(0, slash)));
    const std::string subcomponent(Trim(item.substr(slash + 1, equals - slash - 1)));
    // The level, then "+FLAG" items.
    std::vector<std::string_view> parts;
    std::string_view rest = item.substr(equals + 1);
    for (size_t plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+'))
    {
        parts.push_back(Trim(rest.substr(0, plus)));
        rest = rest.substr(plus + 1);
    }
    // Runs even when there was no plus, so parts has at least one entry and front() below is
    // valid. After "A/B=" that entry is empty and fails the length test.
    parts.push_back(Trim(rest));
    const std::string_view levelText = parts.front();
    if (component.empty() || subcomponent.empty() || levelText.size() != 1 || levelText[0] < '0' ||
        levelText[0] > '7')
        return OKAMTRACE_E_INVALIDARG;
    // The whole item is checked before anything is applied, so a malformed one such as "A/B=3+"
    // changes no setting. The copies also supply the terminating null that a string_view lacks.
    std::vector<std::string> flags;
    for (size_t i = 1; i < parts.size(); ++i)
    {
        if (parts[i].empty())
            return OKAMTRACE_E_INVALIDARG;
        flags.emplace_back(parts[i]);
    }
    // Both setters lock the registry themselves, so this runs without the lock. After the first
    // failure the remaining flags are skipped, but what was already set stays.
    OKAMTRACE_RESULT rc = okamtrace_set_level(component.c_str(), subcomponent.c_str(),
                                              static_cast<uint32_t>(levelText[0] - '0'));
    for (const std::string& flag : flags)
        if (rc == OKAMTRACE_OK)
            rc = okamtrace_set_flag(component.c_str(), subcomponent.c_str(), flag.c_str(), true);
    return rc;
}

// Runs the environment setup while this library's static objects are initialized. The comma
// operator drops the result, so a bad setting does not stop loading.
[[maybe_unused]] const bool g_EnvironmentApplied = (okamtrace_configure_from_environment(), true);
} // namespace

// Locks the registry mutex because Flags may grow in another thread; the caller must not hold it.
// Level bits are ignored: 0x34 has bits 4 and 5 set and yields the first two names joined by '+'.
// A set bit without a registered name adds nothing.
std::string okamtrace_internal::FlagNames(OKAMTRACE_ENGINE& engine, uint32_t levelValue)
{
    std::string names;
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    for (size_t i = 0; i < engine.Flags.size(); ++i)
    {
        if (levelValue & (1u << (kFirstFlagBit + i)))
        {
            if (!names.empty())
                names += '+';
            names += engine.Flags[i];
        }
    }
    return names;
}

OKAMTRACE_API OKAMTRACE_RESULT trace_engine_create(const char* component, const char* subcomponent,
                                                   uint32_t bufferHint, uint32_t options, bool enabled,
                                                   OKAMTRACE_HANDLE* engine, uint32_t** levelWord)
{
    // Both outputs are cleared before the checks, so a caller that ignores the error code finds
    // null rather than an old pointer.
    if (engine)
        *engine = nullptr;
    if (levelWord)
        *levelWord = nullptr;
    if (!component || !subcomponent || !engine || !levelWord)
        return OKAMTRACE_E_INVALIDARG;
    try
    {
        auto created = std::make_unique<OKAMTRACE_ENGINE>();
        created->Component = component;
        created->Subcomponent = subcomponent;
        created->BufferHint = bufferHint;
        created->Options = options;
        created->Enabled = enabled;
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.Mutex);
        // Looked up under the same lock that publishes the engine. A concurrent
        // okamtrace_set_level either stored its level before this lookup or finds the engine in
        // the list. Flags wait for trace_engine_register_flag, as no names exist yet.
        auto setting = registry.Settings.find(std::make_pair(created->Component, created->Subcomponent));
        if (setting != registry.Settings.end() && setting->second.Level)
            created->LevelWord = *setting->second.Level;
        // The unique_ptr still owns the engine here: if push_back throws, the engine is freed and
        // the outputs stay null.
        registry.Engines.push_back(created.get());
        *levelWord = &created->LevelWord;
        *engine = created.release();
        return OKAMTRACE_OK;
    }
    catch (...)
    {
        return OKAMTRACE_E_OUTOFMEMORY;
    }
}

// Returns the flag's bit number, or 0 on failure, which cannot be mistaken for a flag because
// those start at 4. Registering a name again returns its existing bit.
OKAMTRACE_API uint8_t trace_engine_register_flag(OKAMTRACE_HANDLE engine, const char* name, uint32_t)
{
    if (!engine || !name || !*name)
        return 0;
    try
    {
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.Mutex);
        if (auto bit = FlagBit(*engine, name))
            return static_cast<uint8_t>(*bit);
        // With 27 names the next bit is 4 + 27 = 31 and fits; with 28 it would be 32, past the
        // word, so the name is refused.
        if (kFirstFlagBit + engine->Flags.size() > kLastFlagBit)
            return 0;
        engine->Flags.emplace_back(name);
        const uint32_t bit = kFirstFlagBit + static_cast<uint32_t>(engine->Flags.size() - 1);
        // Catches up with a request made before the engine knew this name. Without a stored
        // request the bit is left as it is.
        auto setting = registry.Settings.find(std::make_pair(engine->Component, engine->Subcomponent));
        if (setting != registry.Settings.end())
        {
            auto flag = setting->second.Flags.find(name);
            if (flag != setting->second.Flags.end())
                ChangeFlag(*engine, bit, flag->second);
        }
        return static_cast<uint8_t>(bit);
    }
    catch (...)
    {
        return 0;
    }
}

// The level word lives inside the engine, so the pointer given out by trace_engine_create dies
// with it.
OKAMTRACE_API OKAMTRACE_RESULT trace_engine_destroy(OKAMTRACE_HANDLE engine)
{
    if (!engine)
        return OKAMTRACE_E_INVALIDARG;
    Registry& registry = GetRegistry();
    {
        std::lock_guard lock(registry.Mutex);
        // Compares addresses without reading through the handle, so one that is not in the list is
        // refused before it is dereferenced.
        auto it = std::find(registry.Engines.begin(), registry.Engines.end(), engine);
        if (it == registry.Engines.end())
            return OKAMTRACE_E_INVALIDARG;
        registry.Engines.erase(it);
    }
    delete engine;
    return OKAMTRACE_OK;
}

OKAMTRACE_API OKAMTRACE_RESULT okamtrace_set_level(const char* component, const char* subcomponent,
                                                   uint32_t level)
{
    if (!component || !subcomponent || level > 7)
        return OKAMTRACE_E_INVALIDARG;
    try
    {
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.Mutex);
        // Stored even when no engine matches yet, so the level waits for a later
        // trace_engine_create.
        registry.Settings[{component, subcomponent}].Level = level;
        for (OKAMTRACE_ENGINE* engine : registry.Engines)
            if (Matches(*engine, component, subcomponent))
                ReplaceLevel(*engine, level);
        return OKAMTRACE_OK;
    }
    catch (...)
    {
        return OKAMTRACE_E_OUTOFMEMORY;
    }
}

OKAMTRACE_API OKAMTRACE_RESULT okamtrace_set_flag(const char* component, const char* subcomponent,
                                                  const char* flag, bool on)
{
    if (!component || !subcomponent || !flag || !*flag)
        return OKAMTRACE_E_INVALIDARG;
    try
    {
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.Mutex);
        registry.Settings[{component, subcomponent}].Flags[flag] = on;
        // Engines that have not registered the name are passed over; they pick the value up from
        // Settings when they do.
        for (OKAMTRACE_ENGINE* engine : registry.Engines)
            if (Matches(*engine, component, subcomponent))
                if (auto bit = FlagBit(*engine, flag))
                    ChangeFlag(*engine, *bit, on);
        return OKAMTRACE_OK;
    }
    catch (...)
    {
        return OKAMTRACE_E_OUTOFMEMORY;
    }
}

// Applies comma-separated items from left to right and stops at the first bad one; items before it
// stay in force. Blank items are skipped, so "A/B=3,,C/D=2," is accepted.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_configure(const char* settings)
{
    if (!settings)
        return OKAMTRACE_E_INVALIDARG;
    try
    {
        std::string_view rest(settings);
        while (!rest.empty())
        {
            const size_t comma = rest.find(',');
            const std::string_view item = Trim(rest.substr(0, comma));
            if (!item.empty())
            {
                const OKAMTRACE_RESULT rc = ApplyItem(item);
                if (rc != OKAMTRACE_OK)
                    return rc;
            }
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(comma + 1);
        }
        return OKAMTRACE_OK;
    }
    catch (...)
    {
        return OKAMTRACE_E_OUTOFMEMORY;
    }
}

// The sink is set up even when the level text is rejected, and the first error is the one
// returned. With neither variable set, nothing changes.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_configure_from_environment(void)
{
    const char* levels = std::getenv("OKAMTRACE_LEVELS");
    const char* file = std::getenv("OKAMTRACE_FILE");
    OKAMTRACE_RESULT rc = OKAMTRACE_OK;
    if (levels)
        rc = okamtrace_configure(levels);
    if (file || levels)
    {
        // Levels without a file go to "-", which is stderr; otherwise they would be raised with no
        // sink to show the lines.
        const OKAMTRACE_RESULT sinkRc = okamtrace_set_text_sink(file ? file : "-");
        if (rc == OKAMTRACE_OK)
            rc = sinkRc;
    }
    return rc;
}

// Overwrites the whole word, flags included, in engines that exist now. Settings is not touched,
// so engines created later do not see the value.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_testing_set_level_word(const char* component,
                                                                const char* subcomponent, uint32_t word)
{
    if (!component || !subcomponent)
        return OKAMTRACE_E_INVALIDARG;
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    for (OKAMTRACE_ENGINE* engine : registry.Engines)
        if (Matches(*engine, component, subcomponent))
            Word(*engine).store(word, std::memory_order_relaxed);
    return OKAMTRACE_OK;
}

// Reads the first match in creation order. When no engine matches, it returns an error and leaves
// the output untouched.
OKAMTRACE_API OKAMTRACE_RESULT okamtrace_testing_get_level_word(const char* component,
                                                                const char* subcomponent, uint32_t* word)
{
    if (!component || !subcomponent || !word)
        return OKAMTRACE_E_INVALIDARG;
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    for (OKAMTRACE_ENGINE* engine : registry.Engines)
    {
        if (Matches(*engine, component, subcomponent))
        {
            *word = Word(*engine).load(std::memory_order_relaxed);
            return OKAMTRACE_OK;
        }
    }
    return OKAMTRACE_E_INVALIDARG;
}

// Can exceed 1, because trace_engine_create does not reject a pair already in use.
OKAMTRACE_API size_t okamtrace_testing_engine_count(const char* component, const char* subcomponent)
{
    if (!component || !subcomponent)
        return 0;
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.Mutex);
    return static_cast<size_t>(std::count_if(registry.Engines.begin(), registry.Engines.end(),
                                             [&](OKAMTRACE_ENGINE* e)
                                             { return Matches(*e, component, subcomponent); }));
}

OKAMTRACE_API void okamtrace_testing_visit_engines(OKAMTRACE_ENGINE_VISITOR visitor, void* context)
{
    if (!visitor)
        return;
    // Copied under the lock, visited without it: a visitor may call back in.
    struct Copy
    {
        std::string Component, Subcomponent;
        uint32_t BufferHint, Options;
        bool Enabled;
        std::vector<std::string> Flags;
    };
    std::vector<Copy> copies;
    try
    {
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.Mutex);
        for (OKAMTRACE_ENGINE* engine : registry.Engines)
            copies.push_back({engine->Component, engine->Subcomponent, engine->BufferHint, engine->Options,
                              engine->Enabled, engine->Flags});
    }
    catch (...)
    {
        return;
    }
    try
    {
        for (const Copy& copy : copies)
        {
            // These pointers lead into the copy, so the info and its strings are valid only until
            // the visitor returns.
            std::vector<const char*> flags;
            for (const std::string& flag : copy.Flags)
                flags.push_back(flag.c_str());
            const OKAMTRACE_ENGINE_INFO info{copy.Component.c_str(),
                                             copy.Subcomponent.c_str(),
                                             copy.BufferHint,
                                             copy.Options,
                                             copy.Enabled,
                                             flags.size(),
                                             flags.data()};
            visitor(&info, context);
        }
    }
    catch (...)
    {
        // Out of memory while visiting: the remaining engines are not visited.
    }
}

// Engines stay registered and keep their flag names and bit numbers; only their words drop to 0.
// Levels taken from the environment are forgotten and not read again.
OKAMTRACE_API void okamtrace_testing_reset(void)
{
    {
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.Mutex);
        registry.Settings.clear();
        for (OKAMTRACE_ENGINE* engine : registry.Engines)
            Word(*engine).store(0, std::memory_order_relaxed);
    }
    Counters& counters = GetCounters();
    counters.ParamInits = 0;
    counters.WideToNarrow = 0;
    counters.Writes = 0;
    ResetSinks();
}

OKAMTRACE_API void okamtrace_testing_counters(OKAMTRACE_COUNTERS* counters)
{
    if (!counters)
        return;
    // The three loads are separate, so writes running meanwhile may show in one number and not in
    // another.
    Counters& mine = GetCounters();
    counters->ParamInits = mine.ParamInits.load();
    counters->WideToNarrow = mine.WideToNarrow.load();
    counters->Writes = mine.Writes.load();
}
