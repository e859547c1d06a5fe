// Test support of the core library: live-handle counts and exact handle
// tracking.
//
// The live count of each handle kind (texts, UUIDs, REFs, SREFs, blobs) is an
// atomic counter that the library always keeps: it goes up when a handle is
// made and down when it is destroyed, so a test can assert that everything it
// made was destroyed.
//
// Exact tracking is off unless a test switches it on. While it is on, the
// library remembers every handle it hands out and every handle destroyed, and a
// destroy of a handle that is already destroyed, or of a pointer it never
// handed out, or of a handle of another kind, aborts the process with a message
// on stderr naming the function and the pointer. Handles that were alive when
// tracking was switched on are not known one by one: up to that many destroys
// of unknown pointers of each kind are accepted as theirs. Switch tracking on
// while nothing is alive to have every unknown pointer caught. Switching it off
// forgets everything it remembered.
#pragma once

#include <kycore/kycore.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

typedef struct KyLiveHandleCounts
{
    int64_t Strings;
    int64_t Uuids;
    int64_t Refs;
    int64_t Srefs;
    int64_t Blobs;
} KyLiveHandleCounts;

typedef enum KyHandleKind
{
    KY_HANDLE_STRING = 0,
    KY_HANDLE_UUID = 1,
    KY_HANDLE_REF = 2,
    KY_HANDLE_SREF = 3,
    KY_HANDLE_BLOB = 4
} KyHandleKind;

KYCORE_API KyLiveHandleCounts KyTestGetLiveHandleCounts(void);
KYCORE_API void KyTestSetHandleTracking(bool on);
KYCORE_API bool KyTestIsHandleTracking(void);
// True while tracking is on and the handle was made since then and is alive.
KYCORE_API bool KyTestIsLiveHandle(KyHandleKind kind, const void* handle);
KYCORE_API bool KyTestIsLiveString(const KYCHAR* str);

#ifdef __cplusplus
#include <string>

inline bool operator==(const KyLiveHandleCounts& a, const KyLiveHandleCounts& b)
{
    return a.Strings == b.Strings && a.Uuids == b.Uuids && a.Refs == b.Refs && a.Srefs == b.Srefs &&
           a.Blobs == b.Blobs;
}

// Snapshots the live counts when built; Delta() is what was made and not yet
// destroyed since then. Typical use: build one at the start of a test and
// expect Balanced() at its end.
struct KyLiveHandleCheck
{
    KyLiveHandleCounts Start = KyTestGetLiveHandleCounts();

    KyLiveHandleCounts Delta() const
    {
        const KyLiveHandleCounts now = KyTestGetLiveHandleCounts();
        return {now.Strings - Start.Strings, now.Uuids - Start.Uuids, now.Refs - Start.Refs,
                now.Srefs - Start.Srefs, now.Blobs - Start.Blobs};
    }

    bool Balanced() const { return Delta() == KyLiveHandleCounts{0, 0, 0, 0, 0}; }

    // "strings +1 uuids 0 refs 0 srefs 0 blobs -2", for failure messages.
    std::string DeltaText() const
    {
        const KyLiveHandleCounts d = Delta();
        auto part = [](const char* name, int64_t v)
        { return std::string(name) + (v > 0 ? " +" : " ") + std::to_string(v); };
        return part("strings", d.Strings) + part(" uuids", d.Uuids) + part(" refs", d.Refs) +
               part(" srefs", d.Srefs) + part(" blobs", d.Blobs);
    }
};
#endif
