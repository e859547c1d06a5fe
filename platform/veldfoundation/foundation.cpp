// Folders, the executable's path and events of the foundation library.
#include "callgate.h"

#include "kycore/kyresult.h"
#include <kycore/kycore.h>
#include <veld/veldfoundation.h>
#include <veld/veldfoundation_testing.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace
{
// UTF-8 text of a wide text, validated by the core library.
std::optional<std::string> ToUtf8(const KYCHAR* text)
{
    uint32_t size = 0;
    // The first call only asks for the size, which counts the terminator: "abc" gives 4, and the
    // text is cut back to 3 at the end. A size of 0 is refused, since size - 1 would wrap around.
    if (KyCreateUTF8fromKYSTR(text, 0xFFFFFFFFu, nullptr, &size) < 0 || size == 0)
        return std::nullopt;
    std::string utf8(size, '\0');
    if (KyCreateUTF8fromKYSTR(text, 0xFFFFFFFFu, utf8.data(), &size) < 0)
        return std::nullopt;
    utf8.resize(size - 1); // the terminator
    return utf8;
}

std::mutex s_ExecutablePathMutex;
// Without a value the real path is read. Guarded by s_ExecutablePathMutex.
std::optional<std::wstring> s_ExecutablePathOverride;

std::atomic<VeldTesting::CallGate> s_CallGate{nullptr};
std::atomic<double> s_TimeoutScale{1.0};
std::atomic<uint32_t> s_LiveEvents{0};
std::atomic<uint32_t> s_WaitingThreads{0};
} // namespace

// Only a negative answer of the gate stops a call; a positive one becomes 0, so callers test for
// less than 0. The acquire load pairs with the release store in SetCallGate: what was prepared
// before the gate was set is visible to it. The gate must not throw, because an exception leaving
// a noexcept function ends the process.
KYRESULT VeldPassCallGate(const char* call, const KYCHAR* detail) noexcept
{
    const VeldTesting::CallGate gate = s_CallGate.load(std::memory_order_acquire);
    if (gate == nullptr)
        return 0;
    const KYRESULT rc = gate(call, detail);
    return rc < 0 ? rc : 0;
}

// What a VELDEVENT handle points to. Set is read and written under Mutex once the handle is out;
// ManualReset does not change after creation. A manual-reset event stays set until VELDResetEvent,
// while any other is cleared by the wait that it satisfies.
struct VELDEVENTDATA
{
    std::mutex Mutex;
    std::condition_variable Signalled;
    bool Set = false;
    bool ManualReset = false;
};

VELD_API KYRESULT CreateDirectoryRecursive(const KYCHAR* path)
{
    // The gate comes before the argument checks, so its failure wins even when the path is null.
    if (const KYRESULT gated = VeldPassCallGate("CreateDirectoryRecursive"); gated < 0)
        return gated;
    try
    {
        if (!path || !*path)
            return KY_R_INVALID_ARGUMENTS;
        std::optional<std::string> utf8 = ToUtf8(path);
        if (!utf8)
            return KY_R_INVALID_ARGUMENTS;
        // Host paths separate their parts with '\'; the local file system with '/'.
        for (char& c : *utf8)
            if (c == '\\')
                c = '/';
        const fs::path folder(*utf8);
        std::error_code error;
        // The error code is not looked at: whatever went wrong shows in the folder check below and
        // is answered as KY_R_ACCESS_DENIED. A folder that already exists counts as success.
        fs::create_directories(folder, error);
        // create_directories answers no error for a file that already stands
        // at the path on some library versions; only a folder counts.
        if (!fs::is_directory(folder, error))
            return KY_R_ACCESS_DENIED;
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

VELD_API KYRESULT OSGetExecutableFilePath(KYSTR* path)
{
    if (!path)
        return KY_R_INVALID_POINTER;
    *path = nullptr;
    if (const KYRESULT gated = VeldPassCallGate("OSGetExecutableFilePath"); gated < 0)
        return gated;
    try
    {
        {
            // The lock covers the override alone and is released before the file system is asked.
            std::lock_guard lock(s_ExecutablePathMutex);
            if (s_ExecutablePathOverride)
            {
                *path = KyCreateString(s_ExecutablePathOverride->c_str());
                return *path ? 0 : KY_R_OUT_OF_MEMORY;
            }
        }
        std::error_code error;
        // The link the kernel keeps to the running program's file. It is read, not followed
        // further.
        const fs::path executable = fs::read_symlink("/proc/self/exe", error);
        if (error)
            return KY_R_FAIL;
        const std::string text = executable.string();
        return KyCreateKYSTRfromUTF8(text.c_str(), static_cast<uint32_t>(text.size()), path);
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// The event functions are exported: a failing lock or wait (std::system_error)
// answers KY_R_FAIL instead of leaving the library.
VELD_API VELDEVENT VELDCreateEvent(int32_t manualReset, int32_t initialState, const KYCHAR* /*name*/)
{
    // The result is a handle, so a refusing gate and a failed allocation look the same to the
    // caller: null.
    if (VeldPassCallGate("VELDCreateEvent") < 0)
        return nullptr;
    try
    {
        auto* event = new VELDEVENTDATA();
        event->ManualReset = manualReset != 0;
        event->Set = initialState != 0;
        s_LiveEvents.fetch_add(1, std::memory_order_relaxed);
        return event;
    }
    catch (...)
    {
        return nullptr;
    }
}

VELD_API KYRESULT VELDSetEvent(VELDEVENT event)
{
    if (!event)
        return KY_R_INVALID_POINTER;
    if (const KYRESULT gated = VeldPassCallGate("VELDSetEvent"); gated < 0)
        return gated;
    try
    {
        // Notified under the lock: a waiter that wakes may destroy the event as
        // soon as it returns, and it cannot return before this unlock.
        std::lock_guard lock(event->Mutex);
        // The flag is kept, so a signal before any wait is not lost, but signals are not counted:
        // two in a row leave one. All waiters are woken; on an auto-reset event the first to get
        // the lock clears the flag and the others go back to waiting.
        event->Set = true;
        event->Signalled.notify_all();
        return 0;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

VELD_API KYRESULT VELDResetEvent(VELDEVENT event)
{
    if (!event)
        return KY_R_INVALID_POINTER;
    try
    {
        std::lock_guard lock(event->Mutex);
        event->Set = false;
        return 0;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

VELD_API KYRESULT VELDWaitForSingleEvent(VELDEVENT event, uint32_t milliseconds)
{
    if (!event)
        return KY_R_INVALID_POINTER;
    if (const KYRESULT gated = VeldPassCallGate("VELDWaitForSingleEvent"); gated < 0)
        return gated;
    // Counted before the lock is taken, so a thread still queueing for the mutex is included. The
    // catch block falls through to the matching subtraction.
    s_WaitingThreads.fetch_add(1, std::memory_order_relaxed);
    bool signalled = false;
    try
    {
        std::unique_lock lock(event->Mutex);
        if (milliseconds == VELD_INFINITE)
        {
            event->Signalled.wait(lock, [&] { return event->Set; });
            signalled = true;
        }
        else
        {
            // The scale shortens or stretches timed waits only: 2000 ms at a factor of 0.1 waits
            // 200 ms, while VELD_INFINITE is not scaled. At a factor of 0 the wait just tests
            // whether the event is set now.
            const std::chrono::duration<double, std::milli> timeout(milliseconds * s_TimeoutScale.load());
            signalled = event->Signalled.wait_for(lock, timeout, [&] { return event->Set; });
        }
        // Cleared under the lock that saw it set, so one signal satisfies one waiter.
        if (signalled && !event->ManualReset)
            event->Set = false;
    }
    catch (...)
    {
        signalled = false;
    }
    s_WaitingThreads.fetch_sub(1, std::memory_order_relaxed);
    // A time-out and a failed lock give the same code.
    return signalled ? 0 : KY_R_FAIL;
}

VELD_API void VELDDestroyEvent(VELDEVENT event)
{
    if (!event)
        return;
    // No thread may still wait on the event or use it in another call: its mutex goes with it.
    delete event;
    s_LiveEvents.fetch_sub(1, std::memory_order_relaxed);
}

namespace VeldTesting
{
void SetExecutableFilePath(const KYCHAR* path)
{
    std::lock_guard lock(s_ExecutablePathMutex);
    if (path)
        s_ExecutablePathOverride = std::wstring(path);
    else
        s_ExecutablePathOverride.reset();
}

void SetCallGate(CallGate gate)
{
    s_CallGate.store(gate, std::memory_order_release);
}

void SetEventTimeoutScale(double factor)
{
    // A negative factor is taken as 0, so timed waits do not block for a signal.
    s_TimeoutScale.store(factor < 0 ? 0.0 : factor);
}

uint32_t LiveEventCount()
{
    return s_LiveEvents.load();
}

uint32_t WaitingEventCount()
{
    return s_WaitingThreads.load();
}
} // namespace VeldTesting
