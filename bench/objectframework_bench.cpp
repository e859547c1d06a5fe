// The object store's costs as the store grows: a transaction of N creations
// with five attributes each (built and committed, and the commit alone), a
// small commit into a store already holding N objects, a lookup by global id
// among N objects, and a type query answering N objects. For a store that
// costs what it changes, the time per object (per commit for the small one)
// stays flat from N = 1,000 to 100,000. Run with repetitions and compare
// medians: the machine is shared.
#include "benchmodel.h"
#include "host/objectframework/objectframework_testing.h"
#include "ratereporter.h"

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include <pi/objectframework.h>
#include <pi/objecttype.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

void BenchModel::Fail(const char* what)
{
    std::fprintf(stderr, "objectframework_bench: %s\n", what);
    std::exit(1);
}

namespace
{
using namespace BenchModel;
namespace Testing = HostRuntime::ObjectFrameworkTesting;

constexpr const KYCHAR* kInstance = L"Bench";

// A fresh store holding the runtime; replies come inside the calls.
CKyCompPtr<PI::ITransactionManager> FreshStore()
{
    Testing::Reset();
    DefineTypes();
    Testing::SetCallRecording(false);
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Inline);
    Testing::CSeedObject runtime;
    runtime.TypeName = L"Runtime";
    runtime.GlobalId = kRuntime;
    if (Testing::Seed(kInstance, {runtime}) < 0)
        Fail("the store could not be seeded");
    CKyCompPtr<PI::ITransactionManager> manager;
    if (Testing::OpenTransactionManager(kInstance, manager.PutOut()) < 0)
        Fail("no transaction manager");
    return manager;
}

// One open transaction creating count objects with five attributes each, the
// first with the global id Id(first).
CKyCompPtr<PI::ITransaction> BuildCreations(PI::ITransactionManager* manager, uint32_t first, uint32_t count)
{
    CReply begun;
    if (manager->BeginTransaction(&begun) < 0 || begun.Result < 0)
        Fail("begin failed");
    CKyCompPtr<PI::ITransaction> transaction = std::move(begun.Transaction);
    CKyCompPtr<PI::ITransactionObject> runtime;
    transaction->Get(kRuntime, runtime.PutOut());
    const CKyVariant text(L"a value of some length");
    const CKyVariant number = CKyVariant::FromUInt32(42);
    for (uint32_t n = 0; n < count; ++n)
    {
        CKyCompPtr<PI::ITransactionObject> object;
        CKyCompPtr<PI::IAttributeAccess> access;
        if (transaction->Create(Id(first + n), n % 2 == 0 ? L"Alpha" : L"Beta", runtime, object.PutOut()) <
                0 ||
            object->GetAttributeAccess(access.PutOut()) < 0)
            Fail("create failed");
        for (uint32_t a = 0; a < kAttributes; ++a)
            if (access->SetAttribute(kFirstAttribute + a, a % 2 == 0 ? text : number) < 0)
                Fail("set failed");
    }
    return transaction;
}

void Commit(PI::ITransactionManager* manager, PI::ITransaction* transaction)
{
    CReply committed;
    if (manager->CommitTransaction(transaction, &committed) < 0 || committed.Result < 0)
        Fail("commit failed");
}

// One transaction creating count objects with five attributes each, committed.
void CreateObjects(PI::ITransactionManager* manager, uint32_t count)
{
    Commit(manager, BuildCreations(manager, 2, count));
}

void PerObject(benchmark::State& state, uint32_t count)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["per_object"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CommitCreations(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        CKyCompPtr<PI::ITransactionManager> manager = FreshStore();
        state.ResumeTiming();
        CreateObjects(manager, count);
    }
    PerObject(state, count);
    Testing::Reset();
}

void BM_CommitOnly(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        CKyCompPtr<PI::ITransactionManager> manager = FreshStore();
        CKyCompPtr<PI::ITransaction> transaction = BuildCreations(manager, 2, count);
        state.ResumeTiming();
        Commit(manager, transaction);
    }
    PerObject(state, count);
    Testing::Reset();
}

// A commit of ten creations that also deletes the ten of the commit before,
// into a store that holds count objects besides them all along.
void BM_SmallCommitIntoStore(benchmark::State& state)
{
    constexpr uint32_t kBatch = 10;
    const auto count = static_cast<uint32_t>(state.range(0));
    CKyCompPtr<PI::ITransactionManager> manager = FreshStore();
    CreateObjects(manager, count);
    uint32_t next = count + 2;
    Commit(manager, BuildCreations(manager, next, kBatch));
    for (auto _ : state)
    {
        CKyCompPtr<PI::ITransaction> transaction = BuildCreations(manager, next + kBatch, kBatch);
        for (uint32_t n = 0; n < kBatch; ++n)
        {
            CKyCompPtr<PI::ITransactionObject> old;
            if (transaction->Get(Id(next + n), old.PutOut()) < 0 || transaction->Delete(old) < 0)
                Fail("delete failed");
        }
        Commit(manager, transaction);
        next += kBatch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
    Testing::Reset();
}

void BM_LookupByGlobalId(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    CKyCompPtr<PI::ITransactionManager> manager = FreshStore();
    CreateObjects(manager, count);
    CKyCompPtr<PI::IObjectModel> model;
    manager->GetModel(model.PutOut());
    uint32_t next = 0;
    for (auto _ : state)
    {
        CKyCompPtr<PI::IObject> object;
        if (model->Get(Id(next + 2), object.PutOut()) < 0)
            Fail("lookup failed");
        benchmark::DoNotOptimize(object.Get());
        next = (next * 7919 + 1) % count;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    Testing::Reset();
}

// The floor of a lookup: the same ids, in the same order, in an unordered_map.
void BM_LookupFloor(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    std::unordered_map<CKyUUID, uint32_t> objects;
    objects.reserve(count);
    for (uint32_t n = 0; n < count; ++n)
        objects.emplace(Id(n + 2), n);
    uint32_t next = 0;
    for (auto _ : state)
    {
        auto found = objects.find(Id(next + 2));
        if (found == objects.end())
            Fail("lookup failed");
        benchmark::DoNotOptimize(found->second);
        next = (next * 7919 + 1) % count;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Beside the floor, to tell what the interface itself costs: the same map and
// ids, but each lookup takes and drops a reference of the object it finds, as
// a counted object handed out must. The objects are as large and aligned as
// the store's and made one after another in id order, as a commit makes
// them. At 1e3 everything is in the first-level cache and this adds the two
// atomic counts; at 1e5 the found object's line must come from memory on
// every lookup, and the locked adds let no lookup overlap the next one.
struct alignas(64) CCountedObject
{
    virtual ~CCountedObject() = default;
    virtual uint32_t AddRef() { return m_Count.fetch_add(1, std::memory_order_relaxed) + 1; }
    virtual uint32_t Release() { return m_Count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    std::atomic<uint32_t> m_Count{1};
    char m_Rest[256 - 16] = {};
};
static_assert(sizeof(CCountedObject) == 256, "as large as a store object");

void BM_LookupCountedFloor(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    std::vector<std::unique_ptr<CCountedObject>> owned;
    owned.reserve(count);
    std::unordered_map<CKyUUID, CCountedObject*> objects;
    objects.reserve(count);
    for (uint32_t n = 0; n < count; ++n)
    {
        owned.push_back(std::make_unique<CCountedObject>());
        objects.emplace(Id(n + 2), owned.back().get());
    }
    uint32_t next = 0;
    for (auto _ : state)
    {
        auto found = objects.find(Id(next + 2));
        if (found == objects.end())
            Fail("lookup failed");
        CCountedObject* object = found->second;
        object->AddRef();
        benchmark::DoNotOptimize(object);
        object->Release();
        next = (next * 7919 + 1) % count;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TypeQuery(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    CKyCompPtr<PI::ITransactionManager> manager = FreshStore();
    CreateObjects(manager, count);
    CKyCompPtr<PI::IObjectModel> model;
    manager->GetModel(model.PutOut());
    for (auto _ : state)
    {
        // The abstract Item answers both derived types, in creation order.
        CKyCompPtr<PI::IObjectArray> objects;
        uint32_t found = 0;
        if (model->Get(L"Item", objects.PutOut()) < 0 || objects->Count(&found) < 0 || found != count)
            Fail("type query failed");
    }
    PerObject(state, count);
    Testing::Reset();
}
} // namespace

BENCHMARK(BM_CommitCreations)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitOnly)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallCommitIntoStore)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByGlobalId)->Arg(1000)->Arg(100000)->UseRealTime();
BENCHMARK(BM_LookupFloor)->Arg(1000)->Arg(100000)->UseRealTime();
BENCHMARK(BM_LookupCountedFloor)->Arg(1000)->Arg(100000)->UseRealTime();
BENCHMARK(BM_TypeQuery)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

namespace
{
void PrintRatios(const CRateReporter& reporter)
{
    for (const char* size : {"1000", "100000"})
    {
        const double lookup = reporter.Rate(std::string("BM_LookupByGlobalId/") + size + "/real_time");
        const double floor = reporter.Rate(std::string("BM_LookupFloor/") + size + "/real_time");
        if (lookup > 0 && floor > 0)
            std::printf("lookup by global id, N = %s: %.2f times the time of an unordered_map (goal <= 3)\n",
                        size, floor / lookup);
        const double counted = reporter.Rate(std::string("BM_LookupCountedFloor/") + size + "/real_time");
        if (lookup > 0 && counted > 0)
            std::printf("lookup by global id, N = %s: %.2f times the time of an unordered_map of counted "
                        "objects taken and dropped (no goal; it shows what the reference costs)\n",
                        size, counted / lookup);
    }
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments = WithRepetitions(argc, argv);
    int count = static_cast<int>(arguments.size()) - 1;
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    CRateReporter reporter(&PrintRatios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
