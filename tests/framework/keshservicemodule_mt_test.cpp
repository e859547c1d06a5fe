/*
 * Sixteen threads ask for one class at the same moment and must all receive the same instance,
 * first from a local module with a deliberately slow factory, then from the exported
 * KyCreateInstanceModule. The answers are collected per thread and compared after the join, when
 * the reference count can be read without interference. Each test then gives back the callers'
 * references and the module's own, in opposite orders, and checks that nothing is left.
 */
#include "framework/keshservicemodule.h"

#include "framework/kycomponent.h"
#include "service/keshservicelib/keshservice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace
{
constexpr int Threads = 16;

struct ITestFace : IKyUnknown
{
protected:
    ~ITestFace() = default;
};
constexpr KYUUID IID_ITestFace = {0x7E57FACE, 0x0003, 0x0004, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr KYUUID CLSID_Slow = {0x7E57C1A5, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}};

// Atomic because factory, constructor and destructor may run on different threads. Neither counter
// is reset, so the exact values expected below hold for a single run of the one test that uses
// them.
std::atomic<int> g_FactoryCalls{0};
std::atomic<int> g_Alive{0};

class CSlowObject : public CKyCoClass, public ITestFace, public CKyAtomicRefCount
{
public:
    CSlowObject() { g_Alive.fetch_add(1); }
    ~CSlowObject() override { g_Alive.fetch_sub(1); }
    uint32_t AddRef() override { return IncrementRef(); }
    uint32_t Release() override { return ReleaseCoClass(*this); }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(iid, ppv, {KyFace<ITestFace>(IID_ITestFace, this)});
    }
};

// Gives the other threads time to pile up on the module's lock while the first
// creation is in progress.
KYRESULT SlowFactory(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out)
{
    g_FactoryCalls.fetch_add(1);
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    return KyCreateCoClassInstance<CSlowObject>(classId, iid, name, out);
}

// Every thread's first request races for the one instance; all answers must be
// the same object, holding one reference per caller plus the module's.
template <class Request> std::vector<void*> RequestFromAllThreads(Request request)
{
    std::vector<void*> answers(Threads, nullptr);
    // No thread gets past the latch until all 16 have arrived, so the number of started threads
    // must equal this count or the test hangs.
    std::latch start(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back(
            [&, t]
            {
                start.arrive_and_wait();
                // Each thread writes only its own slot and the vector never grows, so no lock is
                // needed; the join makes the slots visible to the reader.
                EXPECT_EQ(request(&answers[t]), KY_R_OK);
            });
    for (std::thread& thread : threads)
        thread.join();
    return answers;
}

uint32_t CountOf(IKyUnknown* object)
{
    object->AddRef();
    return object->Release();
}

TEST(ServiceModuleThreads, ConcurrentFirstRequestsCreateOneInstance)
{
    KESH::CKESHServiceModule module({{CLSID_Slow, &SlowFactory}});
    const std::vector<void*> answers = RequestFromAllThreads(
        [&module](void** out)
        { return module.CreateInstance(CLSID_Slow, nullptr, IID_ITestFace, nullptr, out); });

    EXPECT_EQ(g_FactoryCalls.load(), 1);
    ASSERT_NE(answers[0], nullptr);
    for (void* answer : answers)
        EXPECT_EQ(answer, answers[0]);
    auto* object = static_cast<ITestFace*>(answers[0]);
    // 16 callers and the module give 17.
    EXPECT_EQ(CountOf(object), static_cast<uint32_t>(Threads + 1));

    for (void* answer : answers)
        static_cast<ITestFace*>(answer)->Release();
    module.ReleaseInstances();
    EXPECT_EQ(g_Alive.load(), 0);
}

TEST(ServiceModuleThreads, ConcurrentRequestsThroughTheExportShareTheService)
{
    const std::vector<void*> answers = RequestFromAllThreads(
        [](void** out)
        {
            return KyCreateInstanceModule(KESH::CLSID_KESHService, nullptr, IID_IKyComponentLifecycle,
                                          nullptr, out);
        });

    ASSERT_NE(answers[0], nullptr);
    for (void* answer : answers)
        EXPECT_EQ(answer, answers[0]);
    auto* service = static_cast<IKyComponentLifecycle*>(answers[0]);
    EXPECT_EQ(CountOf(service), static_cast<uint32_t>(Threads + 1));

    // The module lets go first here, taking the count from 17 to 16, so the last of the 16
    // releases below must answer 0.
    EXPECT_EQ(KyExitModule(), KY_R_OK);
    uint32_t remaining = 0;
    for (void* answer : answers)
        remaining = static_cast<IKyComponentLifecycle*>(answer)->Release();
    EXPECT_EQ(remaining, 0u);
}
} // namespace
