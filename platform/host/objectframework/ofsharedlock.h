// The object store's state lock: shared for reads of committed state,
// exclusive while a commit applies. It behaves as the process's default
// reader-writer lock does: readers go first, so a reader is let in while a
// writer waits and only a writer that holds the lock keeps readers out (a
// thread may thus take the shared side again while it holds it).
//
// The shared side is what every lookup pays, so it is one atomic add to take
// and one to give back, inline; it waits only while a writer holds the lock.
// Writers are rare: they queue on a mutex, then wait until no reader is in.
//
// State word: bit 31 a writer holds the lock, bit 30 a writer waits for the
// readers to leave, bits 0-29 the readers inside (and, while a writer holds
// the lock, readers about to back off).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace HostRuntime::ObjectFramework
{
class CSharedLock
{
public:
    CSharedLock() = default;
    CSharedLock(const CSharedLock&) = delete;
    CSharedLock& operator=(const CSharedLock&) = delete;

    void lock_shared() noexcept
    {
        // acquire: a reader that gets in sees everything the last writer wrote
        // (its release below).
        if ((m_State.fetch_add(1, std::memory_order_acquire) & kHeld) != 0)
            WaitWhileHeld();
    }
    void unlock_shared() noexcept
    {
        // release: what the reader read comes before what the next writer
        // writes; the last reader out wakes a writer waiting for it.
        if (m_State.fetch_sub(1, std::memory_order_release) == (kWaiting | 1))
            m_State.notify_all();
    }

    void lock()
    {
        m_Writers.lock();
        uint32_t state = m_State.load(std::memory_order_relaxed);
        for (;;)
        {
            if ((state & kReaders) == 0)
            {
                // acquire: every reader that left came before (their
                // release).
                if (m_State.compare_exchange_weak(state, kHeld, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
                    return;
                continue;
            }
            if ((state & kWaiting) == 0)
            {
                if (!m_State.compare_exchange_weak(state, state | kWaiting, std::memory_order_relaxed,
                                                   std::memory_order_relaxed))
                    continue;
                state |= kWaiting;
            }
            m_State.wait(state, std::memory_order_relaxed);
            state = m_State.load(std::memory_order_relaxed);
        }
    }
    void unlock() noexcept
    {
        // release: the readers and the writer that come next see what this
        // one wrote.
        m_State.fetch_and(~kHeld, std::memory_order_release);
        m_State.notify_all();
        m_Writers.unlock();
    }

    // For tests: whether a writer waits for the readers to leave.
    bool WriterWaits() const noexcept { return (m_State.load() & kWaiting) != 0; }

private:
    static constexpr uint32_t kHeld = 1u << 31;
    static constexpr uint32_t kWaiting = 1u << 30;
    static constexpr uint32_t kReaders = kWaiting - 1;

    // The reader's add found a writer inside: it takes its add back and waits
    // until no writer holds the lock, then gets in as any reader does. The
    // writer may have left and the next one begun to wait for this very add
    // meanwhile, so taking it back wakes a writer as leaving does.
    void WaitWhileHeld() noexcept
    {
        uint32_t state = m_State.fetch_sub(1, std::memory_order_relaxed);
        if (state == (kWaiting | 1))
            m_State.notify_all();
        --state;
        for (;;)
        {
            if ((state & kHeld) != 0)
            {
                m_State.wait(state, std::memory_order_relaxed);
                state = m_State.load(std::memory_order_relaxed);
                continue;
            }
            if (m_State.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return;
        }
    }

    std::atomic<uint32_t> m_State{0};
    std::mutex m_Writers;
};
} // namespace HostRuntime::ObjectFramework
