// Live-handle counts and the optional exact tracking of handles.
#include "kycore_internal.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace
{

// Counts live handles by kind and, while a test has exact tracking on, remembers which pointers
// are alive and which were destroyed. NoteCreated and NoteDestroyed update the relaxed counters
// and enter the mutex-guarded tables only when g_TrackingOn is set. Switching tracking on turns
// the current counts into an allowance for handles that predate it. A destroy that fits neither
// the tables nor the allowance aborts the process. Handle kinds index the arrays directly, so
// their values must stay below this constant.
constexpr size_t kKindCount = 5;

const char* KindName(KyHandleKind kind)
{
    switch (kind)
    {
    case KY_HANDLE_STRING:
        return "text";
    case KY_HANDLE_UUID:
        return "UUID";
    case KY_HANDLE_REF:
        return "REF";
    case KY_HANDLE_SREF:
        return "SREF";
    case KY_HANDLE_BLOB:
        return "blob";
    }
    return "?";
}

// Counts are statistics read by tests after the fact, never used to order other
// memory, so relaxed increments and decrements are enough.
std::array<std::atomic<int64_t>, kKindCount> g_LiveCounts{};

struct CTracking
{
    // Guards the tables below. g_TrackingOn is also written only while this is held.
    std::mutex Mutex;
    std::unordered_map<const void*, KyHandleKind> Live;
    // Lets a second destroy be told apart from the destroy of a pointer that was never seen.
    std::unordered_map<const void*, KyHandleKind> Destroyed;
    // Destroys of unknown pointers still accepted as handles that were alive
    // when tracking was switched on.
    std::array<int64_t, kKindCount> Untracked{};
};

// Read on every create and destroy; the mutex is taken only while it is on.
std::atomic<bool> g_TrackingOn{false};

CTracking& Tracking()
{
    // Never destroyed: handles may still be destroyed by static destructors of
    // whatever links this library, after this file's statics would be gone.
    static CTracking* tracking = new CTracking;
    return *tracking;
}

[[noreturn]] void Fail(const char* function, const char* what, KyHandleKind kind, const void* handle)
{
    std::fprintf(stderr, "kycore: %s: %s %s handle %p\n", function, what, KindName(kind), handle);
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

} // namespace

namespace KyCore
{

void NoteCreated(KyHandleKind kind, const void* handle) noexcept
{
    g_LiveCounts[kind].fetch_add(1, std::memory_order_relaxed);
    if (!g_TrackingOn.load(std::memory_order_acquire))
        return;
    CTracking& t = Tracking();
    std::lock_guard<std::mutex> lock(t.Mutex);
    // Tracking may have been switched off while this thread waited for the lock. The flag changes
    // only under the mutex, so this second look settles it.
    if (!g_TrackingOn.load(std::memory_order_relaxed))
        return;
    try
    {
        // The allocator may hand out a freed address again; a stale entry here would contradict
        // the new live one.
        t.Destroyed.erase(handle);
        t.Live[handle] = kind;
    }
    catch (...)
    {
        // A missing entry would make a later, valid destroy look unknown, so the process ends here
        // instead.
        std::fprintf(stderr, "kycore: handle tracking ran out of memory\n");
        std::abort();
    }
}

void NoteDestroyed(KyHandleKind kind, const void* handle, const char* function) noexcept
{
    if (g_TrackingOn.load(std::memory_order_acquire))
    {
        CTracking& t = Tracking();
        std::lock_guard<std::mutex> lock(t.Mutex);
        if (g_TrackingOn.load(std::memory_order_relaxed))
        {
            // A live entry must match in kind; a pointer in Destroyed is a double destroy;
            // anything else uses up the allowance. With three text handles alive at switch-on,
            // three unknown text pointers pass and the fourth aborts.
            auto live = t.Live.find(handle);
            if (live != t.Live.end())
            {
                if (live->second != kind)
                    Fail(function, "destroy of a handle of another kind: a", live->second, handle);
                t.Live.erase(live);
                try
                {
                    t.Destroyed[handle] = kind;
                }
                catch (...)
                {
                    std::fprintf(stderr, "kycore: handle tracking ran out of memory\n");
                    std::abort();
                }
            }
            else if (t.Destroyed.count(handle) != 0)
                Fail(function, "destroy of an already destroyed", kind, handle);
            else if (t.Untracked[kind] > 0)
                --t.Untracked[kind];
            else
                Fail(function, "destroy of an unknown", kind, handle);
        }
    }
    // Lowered with tracking on or off, because the allowance is taken from this count at the next
    // switch-on.
    g_LiveCounts[kind].fetch_sub(1, std::memory_order_relaxed);
}

} // namespace KyCore

KYCORE_API KyLiveHandleCounts KyTestGetLiveHandleCounts(void)
{
    // Five separate loads, so handles created or destroyed meanwhile by other threads may show in
    // one count and not in another.
    return {g_LiveCounts[KY_HANDLE_STRING].load(std::memory_order_relaxed),
            g_LiveCounts[KY_HANDLE_UUID].load(std::memory_order_relaxed),
            g_LiveCounts[KY_HANDLE_REF].load(std::memory_order_relaxed),
            g_LiveCounts[KY_HANDLE_SREF].load(std::memory_order_relaxed),
            g_LiveCounts[KY_HANDLE_BLOB].load(std::memory_order_relaxed)};
}

KYCORE_API void KyTestSetHandleTracking(bool on)
{
    CTracking& t = Tracking();
    std::lock_guard<std::mutex> lock(t.Mutex);
    // Asking for the current state changes nothing, so a repeated switch-on keeps the tables
    // gathered so far.
    if (on == g_TrackingOn.load(std::memory_order_relaxed))
        return;
    t.Live.clear();
    t.Destroyed.clear();
    for (size_t i = 0; i < kKindCount; ++i)
        t.Untracked[i] = on ? g_LiveCounts[i].load(std::memory_order_relaxed) : 0;
    // Set after the tables are reset and before the mutex is released, so whoever sees the new
    // state and takes the lock finds matching tables.
    g_TrackingOn.store(on, std::memory_order_release);
}

KYCORE_API bool KyTestIsHandleTracking(void)
{
    return g_TrackingOn.load(std::memory_order_acquire);
}

KYCORE_API bool KyTestIsLiveHandle(KyHandleKind kind, const void* handle)
{
    // False here means not known: without tracking there is no table to ask. Handles older than
    // the switch-on are not in Live either.
    if (!g_TrackingOn.load(std::memory_order_acquire))
        return false;
    CTracking& t = Tracking();
    std::lock_guard<std::mutex> lock(t.Mutex);
    auto live = t.Live.find(handle);
    return live != t.Live.end() && live->second == kind;
}

KYCORE_API bool KyTestIsLiveString(const KYCHAR* str)
{
    return KyTestIsLiveHandle(KY_HANDLE_STRING, str);
}
