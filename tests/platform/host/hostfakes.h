// Counting fakes of the module's side for the host plug-in tests: replies that
// remember what they were answered and on which thread, tasks with a gate, and
// an id-to-variant map.
#pragma once

// countingfake.h uses the result codes without including them.
#include "kycore/kyresult.h"

#include "support/countingfake.h"

#include "framework/kyvariant.h"
#include <kycore/kycollections.h>
#include <pi/alarmsource.h>
#include <pi/filetransfer.h>
#include <pi/threadpool.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace HostTest
{
using namespace std::chrono_literals;
inline constexpr auto kWait = 30s; // bound of every wait; a pass takes milliseconds

// Counts calls and lets a test wait for them.
class CCallCounter
{
public:
    // Notifies under the lock: a waiter may destroy the fake as soon as it
    // sees the count.
    void Count()
    {
        std::lock_guard lock(m_Mutex);
        ++m_Calls;
        // The latest caller overwrites the earlier one, so after several calls Thread() speaks for
        // the last call alone.
        m_Thread = std::this_thread::get_id();
        m_Changed.notify_all();
    }
    // The count is a running total, not the calls made since the wait began: after two calls,
    // WaitFor(3) waits for one more and WaitFor(2) returns at once. False means that kWait ran out
    // first.
    bool WaitFor(int calls) const
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, kWait, [&] { return m_Calls >= calls; });
    }
    int Calls() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Calls;
    }
    std::thread::id Thread() const
    {
        std::lock_guard lock(m_Mutex);
        // Before the first Count() this is a default id, which equals no running thread's id. A
        // check that the thread differs from the caller's therefore passes without a call too, and
        // needs a check of Calls() beside it.
        return m_Thread;
    }

protected:
    // Shared with the derived replies, which guard their stored answer with it. It is not
    // recursive, so a derived class has to let go of it before calling Count().
    mutable std::mutex m_Mutex;

private:
    mutable std::condition_variable m_Changed;
    int m_Calls = 0;
    std::thread::id m_Thread;
};

class CFakeAlarmReply : public KyTest::TCountingFake<PI::IRaiseAlarmReply>, public CCallCounter
{
public:
    CFakeAlarmReply() : TCountingFake({PI::IID_IRaiseAlarmReply}) {}
    void OnRaise(KYRESULT globalError) override
    {
        {
            // The result is stored before the call is counted, so a test that WaitFor() lets
            // through reads this answer and not the initial one. The inner scope ends the lock
            // first, because Count() takes the same mutex and would deadlock.
            std::lock_guard lock(m_Mutex);
            m_Result = globalError;
        }
        Count();
    }
    KYRESULT Result() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Result;
    }

private:
    // Not 0, so a reply that was not answered cannot be taken for one that was answered with
    // success.
    KYRESULT m_Result = 1;
};

// Reads everything it is answered during the call, as a reply must: the arrays
// belong to the caller.
class CFakeFileReply : public KyTest::TCountingFake<PI::IFileTransferReply>, public CCallCounter
{
public:
    struct CAnswer
    {
        KYRESULT GlobalError = 1;
        std::vector<uint32_t> SystemErrors;
        std::vector<std::pair<std::wstring, std::wstring>> Results; // source id, target id
    };

    CFakeFileReply() : TCountingFake({PI::IID_IFileTransferReply}) {}
    KYRESULT OnGetFile(KYRESULT globalError, IKyArrayVariant* systemErrors,
                       PI::IFileTransferResultArray* results) override
    {
        // Filled in a local without the lock: the calls into the caller's arrays run outside the
        // mutex, and Answer() sees either the previous answer or the complete new one.
        CAnswer answer;
        answer.GlobalError = globalError;
        uint32_t count = 0;
        if (systemErrors && systemErrors->Count(&count) >= 0)
            for (uint32_t i = 0; i < count; ++i)
            {
                CKyVariant value;
                // Elements that fail to read or hold another type are skipped, so positions may
                // shift: of three elements with a text in the middle, two numbers are kept.
                if (systemErrors->ElementAt(i, value.GetAddress()) >= 0 && value.Type() == KY_VT_UINT32)
                    answer.SystemErrors.push_back(value.Get().ulVal);
            }
        // count is reused from the first array, but the loop is entered only after this array's
        // own Count() has succeeded. A null or failing array leaves its part of the answer empty.
        if (results && results->Count(&count) >= 0)
            for (uint32_t i = 0; i < count; ++i)
            {
                PI::IFileTransferResult* result = nullptr;
                if (results->ElementAt(i, &result) < 0 || !result)
                    continue;
                // Both start as null because the getters' results are not checked; a string that
                // stays null is recorded as empty text.
                KYSTR source = nullptr, target = nullptr;
                result->GetSourceId(&source);
                result->GetTargetId(&target);
                answer.Results.emplace_back(source ? source : L"", target ? target : L"");
                // The texts have been copied into Results by now, so the strings and the reference
                // from ElementAt can be given back. Leaving this out would leak on each pass and
                // upset a test that checks its handle balance.
                KyDestroyString(source);
                KyDestroyString(target);
                result->Release();
            }
        {
            std::lock_guard lock(m_Mutex);
            // Replaces the answer before it: after two calls Calls() is 2, but Answer() returns
            // the second one.
            m_Answer = std::move(answer);
        }
        Count();
        return 0;
    }
    CAnswer Answer() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Answer;
    }

private:
    CAnswer m_Answer;
};

// A task whose Execute may wait at a gate that the test opens.
class CFakeTask : public KyTest::TCountingFake<PI::ITask>, public CCallCounter
{
public:
    explicit CFakeTask(std::function<void()> body = {})
        : TCountingFake({PI::IID_ITask}), m_Body(std::move(body))
    {
    }
    void Execute() override
    {
        // Counted before the body runs, so WaitFor(1) means that the task has started, not that it
        // has ended. A test can thus see a task that is still blocked at its gate.
        Count();
        if (m_Body)
            m_Body();
    }
    KYRESULT GetName(KYSTR* name) override
    {
        if (!name)
            return KY_R_INVALID_POINTER;
        *name = KyCreateString(L"CFakeTask");
        return 0;
    }

private:
    std::function<void()> m_Body;
};

// Opens once and stays open: a thread that arrives after Open() passes without waiting.
class CGate
{
public:
    void Open()
    {
        std::lock_guard lock(m_Mutex);
        m_Open = true;
        m_Changed.notify_all();
    }
    void Pass()
    {
        std::unique_lock lock(m_Mutex);
        // The outcome of the wait is dropped: after kWait the caller goes on even if the gate is
        // still closed, so a test that fails before Open() does not block a worker for good.
        m_Changed.wait_for(lock, kWait, [&] { return m_Open; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Open = false;
};

// Keeps the entries in the order given, so one list serves both access by index and lookup by key.
// It answers to the array interface as well as to the map interface.
class CFakeIdMap : public KyTest::TCountingFake<IKyMapIDToVariant>
{
public:
    explicit CFakeIdMap(std::vector<std::pair<int32_t, CKyVariant>> entries)
        : TCountingFake({IID_IKyMapIDToVariant, IID_IKyArrayVariant}), m_Entries(std::move(entries))
    {
    }
    KYRESULT Count(uint32_t* count) override
    {
        if (!count)
            return KY_R_FAIL;
        *count = static_cast<uint32_t>(m_Entries.size());
        return 0;
    }
    KYRESULT ElementAt(uint32_t index, KYVARIANT* value) override
    {
        if (!value || index >= m_Entries.size())
            return KY_R_FAIL;
        // Frees what the caller's variant held before the copy overwrites it, so the caller has to
        // pass an initialised variant.
        KyVariantClear(value);
        return KyVariantCopy(value, m_Entries[index].second.Ptr());
    }
    // Hands out the address of the stored entry, not a copy: a write through it changes the map,
    // and it is valid only as long as the fake lives.
    KYRESULT ElementPtrAt(uint32_t index, KYVARIANT** value) override
    {
        if (!value || index >= m_Entries.size())
            return KY_R_FAIL;
        *value = m_Entries[index].second.GetAddress();
        return 0;
    }
    KYRESULT ContainsKey(int32_t key, bool* contained) override
    {
        if (!contained)
            return KY_R_FAIL;
        *contained = false;
        for (const auto& entry : m_Entries)
            *contained = *contained || entry.first == key;
        return 0;
    }
    KYRESULT KeyAt(uint32_t index, int32_t* key) override
    {
        if (!key || index >= m_Entries.size())
            return KY_R_FAIL;
        *key = m_Entries[index].first;
        return 0;
    }
    KYRESULT ValueAt(int32_t key, KYVARIANT* value) override
    {
        // The first match wins: with the keys 5, 7, 5 a lookup of 5 returns the entry at index 0.
        // ElementAt checks value for null; an unknown key leaves value untouched.
        for (uint32_t i = 0; i < m_Entries.size(); ++i)
            if (m_Entries[i].first == key)
                return ElementAt(i, value);
        return KY_R_FAIL;
    }
    // Lets a test change an entry after the alarm source had it.
    CKyVariant& Entry(size_t index) { return m_Entries[index].second; }

private:
    std::vector<std::pair<int32_t, CKyVariant>> m_Entries;
};
} // namespace HostTest
