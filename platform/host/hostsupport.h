// What every host plug-in stand-in shares: failure injection by call name and
// occurrence, call recording, lifecycle counts, reply delivery in the modes the
// tests need, a reference count that a weak instance list can use, and bases
// for host objects and for plug-ins that are components.
//
// A plug-in keeps one CPluginControl per kind (every instance of a key shares
// it), because the module creates its instances itself and a test can only
// prepare the kind before that happens.
#pragma once

#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include <kycore/kyunknown.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#define HOSTSUPPORT_API __attribute__((visibility("default")))

namespace HostSupport
{
// Runs an interface method's body so that no exception leaves it.
template <class Body> KYRESULT Guarded(Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_UNEXPECTED;
    }
}

// One count across every stand-in, for sweeps that fail each host call of a
// road in turn: "fail the Nth host call of any kind from now".
//
//   HostSupport::CHostCallSweep::Start(0);            // count only
//   ... run the road undisturbed ...
//   const auto undisturbed = HostSupport::CHostCallSweep::Stop();
//   for (uint32_t n = 1;; ++n)
//   {
//       HostSupport::CHostCallSweep::Start(n);
//       ... run the road again ...
//       if (!HostSupport::CHostCallSweep::Stop().Injected)
//           break;                                     // the road has fewer calls
//   }
//
// Every call that a stand-in counts for its own failure injection counts here
// too (CFailureInjector::OnCall, so call recording switched off changes
// nothing), and so do the foundation library's calls (plug-in creation,
// folders, the executable path, events), on whatever thread they arrive.
// Calls that a stand-in makes of itself (the object framework's seeding) do
// not count.
//
// A refused call answers the sweep's result as if its stand-in had a rule for
// it. In Answer mode the Nth answer fails instead: the call is accepted and the
// reply it owes (a begun, committed or rolled back transaction, the framework's
// initialisation, a file transfer, a raised alarm) carries the result, as
// CReplyDelivery::SetAnswerResult would make it. Answers count in the order
// their calls arrived.
class HOSTSUPPORT_API CHostCallSweep
{
public:
    enum class EFailure
    {
        Refuse, // the Nth call answers the result
        Answer  // the Nth answer carries the result
    };
    struct CRun
    {
        uint32_t Calls = 0;   // host calls counted
        uint32_t Answers = 0; // answers owed by them
        bool Injected = false;
        std::string FailedCall;             // the call refused, or whose answer failed
        uint32_t FailedCallIndex = 0;       // its place among the calls, from 1
        std::vector<std::string> CallNames; // "<plug-in>::<call>", in arrival order
    };

    // Starts counting from 0; failAt 0 counts without failing anything. A
    // sweep already running is replaced.
    static void Start(uint32_t failAt, EFailure how = EFailure::Refuse, KYRESULT result = KY_R_FAIL);
    // Ends the count and answers what it saw. Calls after it count nowhere.
    static CRun Stop();
    static bool Running() noexcept { return s_Running.load(); }
    static uint32_t CallsSeen();
    static bool Injected();

    // For the stand-ins: counts one call of the plug-in kind and answers the
    // failure chosen for it, or 0. A call that the stand-in refuses already
    // (refused) is counted but never chosen.
    static KYRESULT OnHostCall(std::string_view kind, std::string_view call, bool refused = false);
    // For CReplyDelivery::AnswerResult: counts the answer that the last call
    // on this thread owes and answers its failure, or 0. A second read for
    // the same call answers 0.
    static KYRESULT OnAnswer();

private:
    // Set by Start, cleared by Stop (under the sweep's lock); read by every
    // host call before anything else.
    static inline std::atomic<bool> s_Running{false};
};

// The name of a host call, known to the whole process by a small number, so a
// call is counted and matched without building or comparing texts. A call
// site names its call once (HOST_CALL); a name made from a text looks it up
// under a lock, which suits tests and rare calls.
class HOSTSUPPORT_API CCallName
{
public:
    // Distinct call names a process may know.
    static constexpr uint32_t Capacity = 2048;

    explicit CCallName(std::string_view text);
    uint32_t Index() const noexcept { return m_Index; }
    std::string_view Text() const noexcept { return m_Text; }
    // The number of a known name, or Capacity for a name never made.
    static uint32_t Find(std::string_view text);

private:
    uint32_t m_Index;
    std::string_view m_Text; // the process's own copy, never freed
};

// The call name of a call site, made the first time the site runs:
// HOST_CALL("Get") is the name, HOST_CALL_SITE("Get") a function answering it
// (for a caller that must make it inside its own guard).
#define HOST_CALL_SITE(text)                                                                                 \
    []() -> const ::HostSupport::CCallName&                                                                  \
    {                                                                                                        \
        static const ::HostSupport::CCallName s_Name(text);                                                  \
        return s_Name;                                                                                       \
    }
#define HOST_CALL(text) (HOST_CALL_SITE(text)())

// Whether the stand-ins record the calls they receive (CPluginControl::Enter,
// the object framework's calls). Off in a fresh process: a host that runs for
// a long time, or a benchmark, pays nothing for it. Tests that read recorded
// calls turn it on (a fresh host of the test fixtures does).
HOSTSUPPORT_API void SetCallRecording(bool on);
// The switch itself, read inline by every call: set only through SetCallRecording.
HOSTSUPPORT_API extern std::atomic<bool> g_CallRecording;
inline bool CallRecording() noexcept
{
    return g_CallRecording.load(std::memory_order_relaxed);
}

// Refuses chosen calls. Occurrences count from the moment the rule is set:
// FailCall("BeginTransaction", KY_R_FAIL, 2) fails the second call of
// BeginTransaction after it; occurrence 0 fails every call from now on.
//
// With no rule set and no sweep running, a call costs one count and one load;
// a rule or a sweep sends every call of the injector through the lock.
class HOSTSUPPORT_API CFailureInjector
{
public:
    // kind names the plug-in in the shared sweep's call names.
    explicit CFailureInjector(std::string_view kind = {});
    CFailureInjector(const CFailureInjector&) = delete;
    CFailureInjector& operator=(const CFailureInjector&) = delete;

    void FailCall(std::string_view call, KYRESULT result, uint32_t occurrence = 1);
    // Counts one call and answers the failure chosen for it, or 0.
    KYRESULT OnCall(const CCallName& call)
    {
        // Sequentially consistent with FailCall's announcement; see there.
        const uint32_t count = m_Counts[call.Index()].fetch_add(1) + 1;
        if (m_RuleCount.load() == 0 && !CHostCallSweep::Running())
            return 0;
        return OnWatchedCall(call, count);
    }
    KYRESULT OnCall(std::string_view call) { return OnCall(CCallName(call)); }
    // Calls counted since the last Reset.
    uint32_t CallCount(std::string_view call) const;
    void Reset();

private:
    struct Rule
    {
        uint32_t Call;
        KYRESULT Result;
        uint32_t AtCount; // 0: every call
    };
    KYRESULT OnWatchedCall(const CCallName& call, uint32_t count);

    const std::string m_Kind;
    // Rules set; read before the lock by every call.
    std::atomic<uint32_t> m_RuleCount{0};
    mutable std::mutex m_Mutex;
    std::vector<Rule> m_Rules;
    // By call name number.
    const std::unique_ptr<std::atomic<uint32_t>[]> m_Counts;
};

struct CRecordedCall
{
    std::string Call;
    std::string Detail;
};

// Thread-safe list of the calls a plug-in received, in arrival order.
class HOSTSUPPORT_API CCallRecorder
{
public:
    void Record(std::string_view call, std::string detail = {});
    std::vector<CRecordedCall> Calls() const;
    size_t Count(std::string_view call) const;
    // Waits until the call has been recorded at least count times; false when
    // the time-out passes first.
    bool WaitForCount(std::string_view call, size_t count, std::chrono::milliseconds timeout) const;
    void Reset();

private:
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;
    std::vector<CRecordedCall> m_Calls;
};

struct CLifecycleCounts
{
    std::atomic<uint32_t> Activations{0};
    std::atomic<uint32_t> Deactivations{0};
    std::atomic<uint32_t> Initialisations{0};
    std::atomic<uint32_t> Created{0};
    std::atomic<uint32_t> Destroyed{0};

    uint32_t Live() const { return Created.load() - Destroyed.load(); }
    void Reset();
};

// How a plug-in answers through a reply interface.
enum class EReplyMode
{
    Inline, // inside the call, on the caller's thread
    Later,  // after the call, on the delivery thread
    Held    // not until ReleaseHeld, then on the delivery thread
};

// Delivers a plug-in's answers. The answer is a function that calls the reply;
// it holds the references it needs. The delivery thread starts with the first
// answer that needs it and runs answers one after another in the order they
// were handed over, never under a lock of this class. The plug-in hands an
// answer over after it has released its own locks.
//
// An answer may destroy the delivery itself (it may drop the last reference of
// the delivery's owner): the thread keeps the queue alive on its own, runs the
// answers queued behind that one and ends.
class HOSTSUPPORT_API CReplyDelivery
{
public:
    using Answer = std::function<void()>;

    CReplyDelivery();
    CReplyDelivery(const CReplyDelivery&) = delete;
    CReplyDelivery& operator=(const CReplyDelivery&) = delete;
    // Lets the queued answers run and drops the held ones; waits for the
    // thread unless it is the delivery thread itself.
    ~CReplyDelivery();

    void SetMode(EReplyMode mode);
    EReplyMode Mode() const;
    // The result that the plug-in puts into its answers (0: success).
    void SetAnswerResult(KYRESULT result);
    KYRESULT AnswerResult() const;

    void Deliver(Answer answer);
    // Hands the held answers to the delivery thread in order; answers how many.
    size_t ReleaseHeld();
    size_t HeldCount() const;
    // Answers run so far, on any thread.
    uint32_t DeliveredCount() const;
    // Waits until nothing is queued or running (held answers do not count).
    bool WaitIdle(std::chrono::milliseconds timeout) const;
    // Waits until at least count answers have run.
    bool WaitDelivered(uint32_t count, std::chrono::milliseconds timeout) const;
    // Lets the queued answers run, drops the held ones unanswered (which
    // releases what they hold), stops the thread and goes back to Later with
    // answer result 0. Called by an answer, it does not stop the thread it
    // runs on: the answers queued behind it still run there.
    void Reset();

private:
    // What the delivery thread works on; the thread holds it too, so that it
    // outlives a delivery destroyed by one of its answers.
    struct CQueue;

    static void Run(CQueue& queue);
    void StartLocked();
    void Stop();

    const std::shared_ptr<CQueue> m_Queue;
    // Guarded by m_Queue's mutex.
    std::thread m_Thread;
};

// Everything a test controls and reads about one kind of plug-in.
class HOSTSUPPORT_API CPluginControl
{
public:
    // kind: the plug-in key (or another name of the stand-in) for the shared
    // sweep's call names.
    explicit CPluginControl(std::string_view kind = {}) : m_Failures(kind) {}

    // Records the call (with its detail) and answers the injected failure, or 0.
    KYRESULT Enter(std::string_view call, std::string detail = {});
    KYRESULT Enter(const CCallName& call)
    {
        if (CallRecording())
            m_Calls.Record(call.Text());
        return m_Failures.OnCall(call);
    }
    // The detail is made only when the call is recorded.
    template <class MakeDetail>
    requires std::is_invocable_r_v<std::string, MakeDetail> KYRESULT Enter(const CCallName& call,
                                                                           MakeDetail&& makeDetail)
    {
        if (CallRecording())
            m_Calls.Record(call.Text(), makeDetail());
        return m_Failures.OnCall(call);
    }

    CFailureInjector& Failures() { return m_Failures; }
    CCallRecorder& Calls() { return m_Calls; }
    CLifecycleCounts& Lifecycle() { return m_Lifecycle; }
    CReplyDelivery& Replies() { return m_Replies; }

    // Back to the state of a fresh process: no rules, no records, counts 0
    // (the live-instance count keeps counting what still exists), replies Later.
    void Reset();

private:
    CFailureInjector m_Failures;
    CCallRecorder m_Calls;
    CLifecycleCounts m_Lifecycle;
    CReplyDelivery m_Replies;
};

// Atomic reference count that can refuse to revive an object whose count has
// reached 0 (the object is being destroyed), so a weak list can hand out
// references safely.
class CHostRefCount
{
public:
    // Taking a reference needs no ordering: the caller already holds one.
    uint32_t AddRef() noexcept { return m_Count.fetch_add(1, std::memory_order_relaxed) + 1; }
    // acq_rel: the thread that drops the last reference sees every write made
    // under the other references before it destroys the object.
    uint32_t Release() noexcept { return m_Count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    // Drops one reference and runs destroy when that was the last; answers the
    // new count. The owner passes a lambda that deletes it, so private
    // destructors stay private.
    template <class Destroy> uint32_t Release(Destroy&& destroy) noexcept
    {
        const uint32_t count = Release();
        if (count == 0)
            destroy();
        return count;
    }
    bool TryAddRef() noexcept
    {
        uint32_t count = m_Count.load(std::memory_order_relaxed);
        while (count != 0)
            if (m_Count.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return true;
        return false;
    }
    uint32_t Count() const noexcept { return m_Count.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_Count{0};
};

// Weak list of the living instances of one kind. T::InstanceBase is the class
// that adds and removes the instance (its constructor and destructor) and that
// has TryAddRef; the list hands out T only after TryAddRef succeeded, that is
// for instances that are fully built and not being destroyed.
template <class T> class CHostInstanceList
{
public:
    using Base = typename T::InstanceBase;

    void Add(Base* instance)
    {
        std::lock_guard lock(m_Mutex);
        m_Instances.push_back(instance);
    }
    void Remove(Base* instance) noexcept
    {
        std::lock_guard lock(m_Mutex);
        std::erase(m_Instances, instance);
    }
    // The instances still alive, oldest first, each with a reference.
    std::vector<CKyCompPtr<T>> Live() const
    {
        std::vector<CKyCompPtr<T>> live;
        std::lock_guard lock(m_Mutex);
        live.reserve(m_Instances.size());
        for (Base* instance : m_Instances)
            if (instance->TryAddRef())
                live.emplace_back().Attach(static_cast<T*>(instance));
        return live;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<Base*> m_Instances;
};

// Base of every host object whose instances a test reaches: reference
// counting, the query rule for IKyUnknown and the object's interface (and
// IKyComponentLifecycle when the interface is a plug-in's), creation with one
// reference, and the instance list and counts of its kind. Derived provides
//   static CPluginControl& Control();
//   static CHostInstanceList<Derived>& Instances();
// (defined in its .cpp, so tests reach the one copy in libhostruntime).
template <class Derived, class Interface, const KYUUID& InterfaceId> class CHostObjectBase : public Interface
{
public:
    using InstanceBase = CHostObjectBase;

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override
    {
        return m_RefCount.Release([this]() noexcept { delete this; });
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        if (!ppv)
            return KY_R_INVALID_POINTER;
        bool answered = KyIsEqualUUID(iid, IID_IKyUnknown) || KyIsEqualUUID(iid, InterfaceId);
        if constexpr (std::is_base_of_v<IKyComponentLifecycle, Interface>)
            answered = answered || KyIsEqualUUID(iid, IID_IKyComponentLifecycle);
        if (answered)
        {
            // One object, one vtable: every face is the same pointer.
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return 0;
        }
        *ppv = nullptr;
        return KY_R_NO_INTERFACE;
    }

    bool TryAddRef() noexcept { return m_RefCount.TryAddRef(); }
    uint32_t RefCount() const noexcept { return m_RefCount.Count(); }

protected:
    CHostObjectBase()
    {
        Derived::Instances().Add(this);
        Derived::Control().Lifecycle().Created++;
    }
    virtual ~CHostObjectBase()
    {
        Derived::Instances().Remove(this);
        Derived::Control().Lifecycle().Destroyed++;
    }

    // Hands a new instance out with one reference, through the face Out.
    template <class Out> static KYRESULT CreateAs(Out** out) noexcept
    {
        if (!out)
            return KY_R_INVALID_POINTER;
        *out = nullptr;
        return Guarded(
            [&]
            {
                auto* instance = new Derived();
                instance->AddRef();
                *out = static_cast<Interface*>(instance);
                return KYRESULT{0};
            });
    }

private:
    CHostRefCount m_RefCount;
};

// Base of a plug-in that is a component: CHostObjectBase, and Activate and
// Deactivate with failure injection and counts. Derived may override
// OnActivate and OnDeactivate.
template <class Derived, class Interface, const KYUUID& InterfaceId>
class CHostPluginBase : public CHostObjectBase<Derived, Interface, InterfaceId>
{
public:
    KYRESULT Activate() override
    {
        return Guarded(
            [&]
            {
                const KYRESULT rc = Derived::Control().Enter(HOST_CALL("Activate"));
                if (rc < 0)
                    return rc;
                Derived::Control().Lifecycle().Activations++;
                m_Active = true;
                return static_cast<Derived*>(this)->OnActivate();
            });
    }
    KYRESULT Deactivate() override
    {
        return Guarded(
            [&]
            {
                const KYRESULT rc = Derived::Control().Enter(HOST_CALL("Deactivate"));
                if (rc < 0)
                    return rc;
                Derived::Control().Lifecycle().Deactivations++;
                m_Active = false;
                return static_cast<Derived*>(this)->OnDeactivate();
            });
    }

    bool IsActive() const noexcept { return m_Active.load(); }

    // The plug-in factory of the key: a new instance with one reference.
    static KYRESULT Create(IKyUnknown** out) noexcept { return CHostPluginBase::CreateAs(out); }

protected:
    CHostPluginBase() = default;

    KYRESULT OnActivate() { return 0; }
    KYRESULT OnDeactivate() { return 0; }

    // Initialize(settings) of a plug-in that keeps no settings: recorded,
    // refusable and counted like the lifecycle calls.
    static KYRESULT InitializeWithoutSettings() noexcept
    {
        return Guarded(
            []
            {
                const KYRESULT rc = Derived::Control().Enter(HOST_CALL("Initialize"));
                if (rc < 0)
                    return rc;
                Derived::Control().Lifecycle().Initialisations++;
                return KYRESULT{0};
            });
    }

private:
    std::atomic<bool> m_Active{false};
};

// Copies a host text into UTF-8 for call details and logs ("" for null).
HOSTSUPPORT_API std::string ToUtf8(const KYCHAR* text);
} // namespace HostSupport
