// What keeping the store in SQLite costs: a commit of N creations with five
// attributes each (N = 1,000 and 100,000) into a store on the SQLite back end,
// the same commit into the in-memory back end, and plain SQLite inserts of the
// same rows (same schema, indexes and pragmas, prepared statements, one
// transaction). Each run starts on a fresh database file; only the commit is
// timed (from CommitTransaction to OnCommit, with the transaction built
// before). BM_SqliteBuildAndCommit adds building the transaction.
//
// Run with repetitions and compare medians (the machine is shared):
//   sqlitestore_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The files go to a temporary folder below KY_BENCH_DIR (default: the system's
// temporary folder); a commit ends with an fsync there.
#include "benchmodel.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/objectframework/ofsqlite.h"
#include "plainsqlite.h"

#include "framework/kycompptr.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include <pi/objectframework.h>
#include <pi/objecttype.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

void BenchModel::Fail(const char* what)
{
    std::fprintf(stderr, "sqlitestore_bench: %s\n", what);
    std::exit(1);
}

namespace
{
using namespace BenchModel;
namespace Testing = HostRuntime::ObjectFrameworkTesting;
namespace fs = std::filesystem;
using HostRuntime::ObjectFramework::CSqliteStorageBackend;

constexpr const KYCHAR* kInstance = L"SqliteBench";
const char* const kText = "a value of some length";
constexpr uint32_t kNumber = 42;

const fs::path& Folder()
{
    static const fs::path folder = []
    {
        const char* base = std::getenv("KY_BENCH_DIR");
        std::string pattern =
            ((base != nullptr && *base != 0) ? fs::path(base) : fs::temp_directory_path()) / "kybench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            Fail("no temporary folder");
        return fs::path(pattern);
    }();
    return folder;
}

// The folder goes when the program ends.
struct CFolderRemoval
{
    ~CFolderRemoval()
    {
        std::error_code error;
        fs::remove_all(Folder(), error);
    }
} s_FolderRemoval;

fs::path FreshFile()
{
    const fs::path file = Folder() / "store.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(file.string() + suffix);
    return file;
}

// A fresh store holding the runtime, on a fresh database file or in memory;
// replies come inside the calls.
CKyCompPtr<PI::ITransactionManager> FreshStore(bool sqlite)
{
    Testing::Reset();
    DefineTypes();
    Testing::SetCallRecording(false);
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Inline);
    if (sqlite)
    {
        const fs::path file = FreshFile();
        Testing::SetStorageBackend(kInstance, [file](const std::wstring&)
                                   { return std::make_unique<CSqliteStorageBackend>(file); });
    }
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

CKyCompPtr<PI::ITransaction> BuildCreations(PI::ITransactionManager* manager, uint32_t count)
{
    CReply begun;
    if (manager->BeginTransaction(&begun) < 0 || begun.Result < 0)
        Fail("begin failed");
    CKyCompPtr<PI::ITransaction> transaction = std::move(begun.Transaction);
    CKyCompPtr<PI::ITransactionObject> runtime;
    transaction->Get(kRuntime, runtime.PutOut());
    const CKyVariant text(L"a value of some length");
    const CKyVariant number = CKyVariant::FromUInt32(kNumber);
    for (uint32_t n = 0; n < count; ++n)
    {
        CKyCompPtr<PI::ITransactionObject> object;
        CKyCompPtr<PI::IAttributeAccess> access;
        if (transaction->Create(Id(2 + n), n % 2 == 0 ? L"Alpha" : L"Beta", runtime, object.PutOut()) < 0 ||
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

void PerObject(benchmark::State& state, uint32_t count)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["per_object"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void CommitOnly(benchmark::State& state, bool sqlite)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        CKyCompPtr<PI::ITransactionManager> manager = FreshStore(sqlite);
        CKyCompPtr<PI::ITransaction> transaction = BuildCreations(manager, count);
        state.ResumeTiming();
        Commit(manager, transaction);
        state.PauseTiming();
        transaction = nullptr;
        manager = nullptr;
        Testing::Reset();
        state.ResumeTiming();
    }
    PerObject(state, count);
}

void BM_SqliteCommit(benchmark::State& state)
{
    CommitOnly(state, true);
}

void BM_MemoryCommit(benchmark::State& state)
{
    CommitOnly(state, false);
}

void BM_SqliteBuildAndCommit(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        CKyCompPtr<PI::ITransactionManager> manager = FreshStore(true);
        state.ResumeTiming();
        Commit(manager, BuildCreations(manager, count));
        state.PauseTiming();
        manager = nullptr;
        Testing::Reset();
        state.ResumeTiming();
    }
    PerObject(state, count);
}

// ---- plain SQLite --------------------------------------------------------------

using namespace PlainSqlite;

// The rows the store's back end writes for the same commit: one object row,
// five value rows and the Parent link per creation, and the next serial.
void BM_PlainSqliteInserts(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    const std::string text = kText;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::optional<CCreationRows> rows(
            std::in_place, OpenLikeTheStore(FreshFile(), "('Runtime'), ('Alpha'), ('Beta'), ('Item')"));
        state.ResumeTiming();

        rows->Begin();
        for (uint32_t n = 0; n < count; ++n)
        {
            const int64_t serial = 2 + n;
            rows->Object(serial, Id(2 + n), n % 2 == 0 ? 2 : 3);
            for (uint32_t a = 0; a < kAttributes; ++a)
                if (a % 2 == 0)
                    rows->Text(serial, kFirstAttribute + a, text);
                else
                    rows->Number(serial, kFirstAttribute + a, kNumber);
            rows->Link(serial, 4, 6);
        }
        rows->Commit(2 + count);

        state.PauseTiming();
        rows.reset();
        state.ResumeTiming();
    }
    PerObject(state, count);
}
} // namespace

BENCHMARK(BM_PlainSqliteInserts)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCommit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryCommit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteBuildAndCommit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
