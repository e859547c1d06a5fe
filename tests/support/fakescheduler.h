// A report scheduler for service tests: it records what the service asks of it
// and answers what the test chose. The service makes it through
// KyTest::FakeSchedulerFactory, so every instance is reachable through
// KyTest::FakeSchedulers().
//
//   KyTest::FakeSchedulers().SetInitializeResult(KY_R_FAIL);
//   KyTest::FakeSchedulers().HoldInitialize();   // Initialize blocks ...
//   ... KyTest::FakeSchedulers().WaitForInitializeEntered(1, timeout);
//   KyTest::FakeSchedulers().ReleaseInitialize(); // ... until released
#pragma once

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "service/keshservicelib/scheduler/ikeshscheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace KyTest
{
class CFakeScheduler final : public KESH::IKESHScheduler
{
public:
    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;
    KYRESULT Activate() override;
    KYRESULT Deactivate() override;
    KYRESULT Initialize(const CKyString& projectArgument, PI::IObject* pRuntime,
                        PI::IObjectArray* pTriggers) override;
    KYRESULT Start(const KYUUID& taskId, KYSTR taskName) override;

    uint32_t RefCount() const { return m_Count.load(); }
    uint32_t Activations() const { return m_Activations.load(); }
    uint32_t Deactivations() const { return m_Deactivations.load(); }
    uint32_t Initialisations() const { return m_Initialisations.load(); }
    // Active: activated or initialised after its last Deactivate.
    bool Running() const { return m_Running.load(); }
    std::wstring ProjectArgument() const;
    uint32_t TriggerCount() const { return m_TriggerCount.load(); }
    // Every Start, in order: the task id and the name (null: none handed on).
    struct CStart
    {
        CKyUUID TaskId;
        bool HadName = false;
        std::wstring Name;
    };
    std::vector<CStart> Starts() const;
    bool HadRuntime() const { return m_HadRuntime.load(); }

private:
    ~CFakeScheduler() = default;

    std::atomic<uint32_t> m_Count{0};
    std::atomic<uint32_t> m_Activations{0};
    std::atomic<uint32_t> m_Deactivations{0};
    std::atomic<uint32_t> m_Initialisations{0};
    std::atomic<bool> m_Running{false};
    std::atomic<uint32_t> m_TriggerCount{0};
    std::atomic<bool> m_HadRuntime{false};
    mutable std::mutex m_Mutex;
    std::wstring m_ProjectArgument;
    std::vector<CStart> m_Starts;
};

class CFakeSchedulerControl
{
public:
    // Forgets every scheduler made, answers 0 everywhere, nothing held.
    void Reset();

    void SetCreateResult(KYRESULT result);
    void SetActivateResult(KYRESULT result);
    void SetInitializeResult(KYRESULT result);
    // What Start answers for a task with a name (a null name is refused).
    void SetStartResult(KYRESULT result);
    // Initialize blocks (after it has counted itself) until ReleaseInitialize.
    void HoldInitialize();
    void ReleaseInitialize();
    bool WaitForInitializeEntered(uint32_t count, std::chrono::milliseconds timeout);
    // A successful Initialize runs this on its caller's thread before it
    // returns.
    void RunDuringInitialize(std::function<void()> action);

    std::vector<CKyCompPtr<CFakeScheduler>> Made() const;
    size_t MadeCount() const;

private:
    friend class CFakeScheduler;
    friend KYRESULT FakeSchedulerFactory(KESH::IKESHScheduler** ppScheduler);

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    KYRESULT m_CreateResult = 0;
    KYRESULT m_ActivateResult = 0;
    KYRESULT m_InitializeResult = 0;
    KYRESULT m_StartResult = 0;
    bool m_HoldInitialize = false;
    std::function<void()> m_DuringInitialize;
    uint32_t m_InitializeEntered = 0;
    std::vector<CKyCompPtr<CFakeScheduler>> m_Made;
};

CFakeSchedulerControl& FakeSchedulers();

// A KESH::KESHSchedulerFactory that makes CFakeScheduler instances.
KYRESULT FakeSchedulerFactory(KESH::IKESHScheduler** ppScheduler);
} // namespace KyTest
