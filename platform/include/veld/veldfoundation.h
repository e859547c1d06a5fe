// Foundation library of the runtime: plug-ins created by key, folders, the
// executable's path and events.
//
// Contract of this library (what its callers may rely on):
//
// Plug-ins
//   Every key names one factory. CreateMainPluginByKey makes a new instance on
//   every call and hands it out with exactly one reference; the caller queries
//   it for the interface it needs. Keys are compared exactly (case-sensitive).
//   Results: 0 and *out set; null out-pointer KY_R_INVALID_POINTER; null or
//   empty key KY_R_INVALID_ARGUMENTS; a key without a factory
//   KY_R_CLASS_NOT_AVAILABLE (0x80000021); a factory that fails passes its own
//   result on. On every failure *out is null. A factory that answers success
//   without an instance counts as KY_R_CLASS_NOT_AVAILABLE.
//   Factories are registered by the host (VELDRegisterPluginFactory) when its
//   plug-ins are loaded; registering a key again replaces its factory.
//
// Folders
//   CreateDirectoryRecursive creates the folder and every missing parent; both
//   '\' and '/' separate parts. An existing folder is success; an empty path,
//   a path that names (or passes through) a file, or a folder that cannot be
//   created fails (KY_R_INVALID_ARGUMENTS for empty or unconvertible paths,
//   KY_R_ACCESS_DENIED when the file system refuses).
//
// Executable path
//   OSGetExecutableFilePath hands out a new KYSTR (the caller destroys it) with
//   the running executable's full path, file name included.
//
// Events
//   An event is a latched flag: a set before the wait is remembered. An event
//   made with manualReset 0 is cleared again by the wait that sees it; one made
//   with manualReset non-zero stays set until VELDResetEvent. Waits block for
//   real, up to the given time-out (VELD_INFINITE waits for good).
//   VELDWaitForSingleEvent: 0 when the event is set in time, KY_R_FAIL
//   (0x80000000) on time-out, KY_R_INVALID_POINTER for a null handle.
//   VELDSetEvent and VELDResetEvent: 0, or KY_R_INVALID_POINTER for a null
//   handle. VELDDestroyEvent accepts null. An event must not be destroyed while
//   a thread waits on it.
//
// Every function may be called from any thread, and none lets an exception
// out: a failure of the platform's own locks answers KY_R_FAIL.
#pragma once

#include <kycore/kycore.h>

#define VELD_API KY_EXTERN_C __attribute__((visibility("default")))

typedef struct VELDEVENTDATA* VELDEVENT;

// Makes a new instance with one reference in *out.
typedef KYRESULT (*VELDPLUGINFACTORY)(IKyUnknown** out);

#define VELD_INFINITE 0xFFFFFFFFu

VELD_API KYRESULT CreateMainPluginByKey(const KYCHAR* key, IKyUnknown** out);
VELD_API KYRESULT VELDRegisterPluginFactory(const KYCHAR* key, VELDPLUGINFACTORY factory);

VELD_API KYRESULT CreateDirectoryRecursive(const KYCHAR* path);
VELD_API KYRESULT OSGetExecutableFilePath(KYSTR* path);

// manualReset: see above; initialState non-zero: the event starts set; name:
// unused (events are never shared by name), may be null. Null when out of memory.
VELD_API VELDEVENT VELDCreateEvent(int32_t manualReset, int32_t initialState, const KYCHAR* name);
VELD_API KYRESULT VELDSetEvent(VELDEVENT event);
VELD_API KYRESULT VELDResetEvent(VELDEVENT event);
VELD_API KYRESULT VELDWaitForSingleEvent(VELDEVENT event, uint32_t milliseconds);
VELD_API void VELDDestroyEvent(VELDEVENT event);
