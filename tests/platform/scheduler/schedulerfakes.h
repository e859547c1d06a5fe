// Fakes of the module's side for the scheduler stand-in's tests: recurrent
// and tag triggers that hold listeners and can tell them of a change, and a
// trigger sink that records each firing and may run a test's action inside it.
#pragma once

#include "kycore/kyresult.h"

#include "support/countingfake.h"

#include "host/scheduler/recurrence.h"

#include "framework/kycompptr.h"
#include "framework/kyhandles.h"
#include "framework/kyvariant.h"
#include <pi/scheduler.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace SchedulerTest
{
using namespace std::chrono_literals;
inline constexpr auto kWait = 30s; // bound of every wait; a pass takes milliseconds

// The listener list of a fake trigger. I is the trigger's interface.
template <class I> class CFakeTrigger : public KyTest::TCountingFake<I>
{
public:
    // Derived classes pass the id of their own interface; the one of the common ITrigger is added
    // here, so no derived class has to name it.
    CFakeTrigger(const KYUUID& id) : KyTest::TCountingFake<I>({id, PI::IID_ITrigger}) {}

    // A listener registered twice is kept twice and told twice. Unregister removes the first match
    // only, so it then takes two calls to be rid of it.
    KYRESULT Register(PI::ITriggerConfigurationChange* listener) override
    {
        std::lock_guard lock(m_Mutex);
        m_Listeners.emplace_back(listener);
        return KY_R_OK;
    }
    KYRESULT Unregister(PI::ITriggerConfigurationChange* listener) override
    {
        // Declared before the lock, so it is destroyed after it: the reference taken from the list
        // is let go with the mutex free. A listener that dies at that moment may then call this
        // trigger again without a deadlock.
        CKyCompPtr<PI::ITriggerConfigurationChange> removed;
        std::lock_guard lock(m_Mutex);
        for (auto it = m_Listeners.begin(); it != m_Listeners.end(); ++it)
            if (it->Get() == listener)
            {
                // Moved out before the erase, which would otherwise drop the reference while the
                // lock is held.
                removed = std::move(*it);
                m_Listeners.erase(it);
                return KY_R_OK;
            }
        // Reached when the listener was not in the list or is gone already; the list stays as it
        // was.
        return KY_R_FAIL;
    }
    size_t ListenerCount() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Listeners.size();
    }
    // Hands out a copy, so the caller can walk it without the lock while other threads register
    // and unregister.
    std::vector<CKyCompPtr<PI::ITriggerConfigurationChange>> Listeners() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Listeners;
    }
    // Tells every listener, outside the lock, as the module's triggers do.
    void NotifyChange()
    {
        // The loop runs over a snapshot, so a listener may unregister itself from inside the call.
        // One that is removed during the round is still told in that round.
        for (const auto& listener : Listeners())
            listener->OnConfigurationChange(this);
    }
    // The getters answer this code from now on (0: they work).
    void FailGetters(KYRESULT rc)
    {
        // Takes the lock that Get reads the code under, so the change may come while another
        // thread is asking.
        std::lock_guard lock(m_Mutex);
        m_GetterResult = rc;
    }

protected:
    // The value comes by reference and is read only once the lock is held. Taken by value, it
    // would be read at the call, outside the lock, and could race with a change of the rule or
    // condition.
    template <class T, class V> KYRESULT Get(T* out, const V& value) const
    {
        std::lock_guard lock(m_Mutex);
        // Negative codes are the failures; *out is then left untouched.
        if (m_GetterResult < 0)
            return m_GetterResult;
        *out = static_cast<T>(value);
        return KY_R_OK;
    }

    // Protected because the derived triggers guard their own fields with it too. It is not
    // recursive: neither Get nor NotifyChange may be called while it is held.
    mutable std::mutex m_Mutex;

private:
    std::vector<CKyCompPtr<PI::ITriggerConfigurationChange>> m_Listeners;
    KYRESULT m_GetterResult = KY_R_OK;
};

class CFakeRecurrentTrigger : public CFakeTrigger<PI::IRecurrentTrigger>
{
public:
    explicit CFakeRecurrentTrigger(const HostRuntime::CRecurrence& rule = {})
        : CFakeTrigger(PI::IID_IRecurrentTrigger), m_Rule(rule)
    {
    }
    // Stores the rule and tells the listeners.
    void Change(const HostRuntime::CRecurrence& rule)
    {
        {
            // The inner block ends the lock before NotifyChange, which takes the same mutex, as do
            // the getters a listener calls to read the new rule.
            std::lock_guard lock(m_Mutex);
            m_Rule = rule;
        }
        NotifyChange();
    }

    // Each getter locks for itself, so a reader that calls several of them during a Change may get
    // some fields of the old rule and some of the new one.
    KYRESULT GetRecurringType(uint32_t* v) override { return Get(v, m_Rule.Type); }
    KYRESULT GetStartTime(uint64_t* v) override { return Get(v, m_Rule.Start); }
    KYRESULT GetEndTime(uint64_t* v) override { return Get(v, m_Rule.End); }
    KYRESULT GetPeriodicity(uint16_t* v) override { return Get(v, m_Rule.Periodicity); }
    KYRESULT GetWeekDays(uint8_t* v) override { return Get(v, m_Rule.WeekDays); }
    KYRESULT GetDayNumber(uint16_t* v) override { return Get(v, m_Rule.DayNumber); }
    KYRESULT GetWeekOfMonth(uint32_t* v) override { return Get(v, m_Rule.WeekOfMonth); }
    KYRESULT GetMonth(uint8_t* v) override { return Get(v, m_Rule.Month); }
    KYRESULT GetRecurrenceRangeEndMode(uint32_t* v) override { return Get(v, m_Rule.RangeEndMode); }
    KYRESULT GetOccurrenceCount(uint16_t* v) override { return Get(v, m_Rule.OccurrenceCount); }

private:
    HostRuntime::CRecurrence m_Rule;
};

// A REF whose first part is n and the others 0.
inline CKyREF TagRef(uint32_t n)
{
    CKyREF ref(static_cast<KYREF>(nullptr));
    ref.Get()->Parts[0] = n;
    return ref;
}

// FailGetters reaches GetCondition only, the one getter here that goes through Get; the ids and
// the value are still answered.
class CFakeTagTrigger : public CFakeTrigger<PI::ITagTrigger>
{
public:
    // conditionTag 0: compare with the value.
    CFakeTagTrigger(uint32_t tag, uint32_t condition, const CKyVariant& value, uint32_t conditionTag = 0)
        : CFakeTrigger(PI::IID_ITagTrigger), m_Tag(tag), m_Condition(condition), m_Value(value),
          m_ConditionTag(conditionTag)
    {
    }
    void ChangeCondition(uint32_t condition, const CKyVariant& value)
    {
        {
            // Condition and value change under one lock, and the listeners are told after it is
            // released, for the same reason as in the recurrent trigger.
            std::lock_guard lock(m_Mutex);
            m_Condition = condition;
            m_Value = value;
        }
        NotifyChange();
    }

    KYRESULT GetId(KYREF* out) override { return GetRef(out, m_Tag); }
    KYRESULT GetCondition(uint32_t* out) override { return Get(out, m_Condition); }
    KYRESULT GetConditionValue(KYVARIANT* out) override
    {
        std::lock_guard lock(m_Mutex);
        // The out variant is treated as unset storage: it is initialised first and then receives a
        // copy, which belongs to the caller.
        KyVariantInit(out);
        return KyVariantCopy(out, m_Value.Ptr());
    }
    KYRESULT GetConditionTag(KYREF* out) override { return GetRef(out, m_ConditionTag); }

private:
    // Detach passes the REF on to the caller; the temporary of TagRef would otherwise take it
    // along at the end of the statement.
    KYRESULT GetRef(KYREF* out, uint32_t n) const
    {
        std::lock_guard lock(m_Mutex);
        *out = TagRef(n).Detach();
        return KY_R_OK;
    }

    uint32_t m_Tag;
    uint32_t m_Condition;
    CKyVariant m_Value;
    uint32_t m_ConditionTag;
};

struct CFiring
{
    // A plain pointer that holds no reference: good for comparing with the test's own trigger, not
    // for calling one that may be gone.
    PI::ITrigger* Trigger;
    uint32_t Status;
    // The thread OnTrigger ran on, which lets a test tell firings of different threads apart.
    std::thread::id Thread;
};

class CFakeSink : public KyTest::TCountingFake<PI::ITriggerNotify>
{
public:
    CFakeSink() : TCountingFake({PI::IID_ITriggerNotify}) {}

    // Runs inside OnTrigger, after the firing was recorded.
    std::function<void(PI::ITrigger*, uint32_t)> Action;

    // Action runs with the lock released, so it may ask Count or Firings, or cause another firing,
    // without a deadlock. Nothing guards Action itself, so it has to be set before the first
    // firing.
    void OnTrigger(PI::ITrigger* trigger, uint32_t status) override
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Firings.push_back({trigger, status, std::this_thread::get_id()});
            m_Changed.notify_all();
        }
        if (Action)
            Action(trigger, status);
    }
    std::vector<CFiring> Firings() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Firings;
    }
    size_t Count() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Firings.size();
    }
    // Counts all firings since the sink was made, so waiting for one more means passing Count() +
    // 1. Answers false when the time runs out first.
    bool WaitFor(size_t count) const
    {
        std::unique_lock lock(m_Mutex);
        // The predicate is tested under the lock before the first sleep, so a firing that came
        // before the wait is not missed.
        return m_Changed.wait_for(lock, kWait, [&] { return m_Firings.size() >= count; });
    }

private:
    mutable std::mutex m_Mutex;
    // Mutable, like the mutex, because the const WaitFor waits on it.
    mutable std::condition_variable m_Changed;
    std::vector<CFiring> m_Firings;
};

// Lets a test hold a thread at a point until it is opened.
class CGate
{
public:
    // Waits without a time limit: a test has to call Open before it joins a thread that is held
    // here.
    void Pass()
    {
        std::unique_lock lock(m_Mutex);
        // Counts arrivals and does not go down again when a thread passes on.
        ++m_Waiting;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Open; });
    }
    bool WaitForWaiting(int count)
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, kWait, [&] { return m_Waiting >= count; });
    }
    // Opens for good. Threads that come later are still counted but go straight through.
    void Open()
    {
        std::lock_guard lock(m_Mutex);
        m_Open = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Waiting = 0;
    bool m_Open = false;
};
} // namespace SchedulerTest
