// The host's thread pool and the tasks it runs.
#pragma once

#include <kycore/kyunknown.h>

namespace PI
{
inline constexpr const KYCHAR* CN_ThreadPool = L"PIThreadPool";

inline constexpr KYUUID IID_IThreadPool = {
    0xCC5F381D, 0x565A, 0x4B53, {0x90, 0xA5, 0xE9, 0x54, 0x86, 0xD1, 0x64, 0x85}};
inline constexpr KYUUID IID_ITask = {
    0xB4C2527C, 0xA91E, 0x4BEB, {0xBF, 0xC1, 0x49, 0x03, 0x70, 0x7C, 0xD2, 0xF3}};

// Higher values start first; tasks of one priority start in queueing order.
enum class Priority : int32_t
{
    IdlePriority = 0,
    LowestPriority = 1,
    BelowNormalPriority = 2,
    NormalPriority = 3,
    AboveNormalPriority = 4,
    HighestPriority = 5,
    TimeCriticalPriority = 6
};

// Slot order: AddRef, Release, QueryInterface, Execute, GetName.
struct ITask : IKyUnknown
{
    // Runs the task; called once, on a thread of the pool.
    virtual void Execute() = 0;
    // A new text the caller destroys.
    virtual KYRESULT GetName(KYSTR* name) = 0;

protected:
    ~ITask() = default;
};

// Slot order: AddRef, Release, QueryInterface, Activate, Deactivate,
// Initialize, QueueTask.
struct IThreadPool : IKyComponentLifecycle
{
    // capacity: worker threads (at least 1); queueSize: tasks that may wait to
    // start (at least 1). startThreads true makes the workers at once, false at
    // the first QueueTask. Called once, after Activate.
    virtual KYRESULT Initialize(uint32_t capacity, uint32_t queueSize, bool startThreads) = 0;
    // Takes a reference to the task and returns at once; the task's Execute
    // runs later on a pool thread, never on the caller's, and the reference is
    // dropped after it. Refused with a negative result (and no reference kept)
    // when the queue is full or the pool is not initialised or deactivated.
    // context: null.
    virtual KYRESULT QueueTask(ITask* task, Priority priority, IKyUnknown* context) = 0;

protected:
    ~IThreadPool() = default;
};
} // namespace PI
