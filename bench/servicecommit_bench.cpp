// The commit road's cost beside plain SQLite doing the same storage work, in
// one program and one run. A commit of N report tasks, each a create item and
// five set-attribute items (6N items), goes through the service's routing,
// type adjustment and validation into the object framework stand-in:
//   BM_ServiceCommitMemory  on the in-memory store;
//   BM_ServiceCommitSqlite  on the SQLite store (WAL, synchronous FULL);
//   BM_SqliteInsertFloor    one row of the same values per object in an
//                           in-memory database, one transaction;
//   BM_SqliteSameRowsFloor  exactly the rows the SQLite store writes for those
//                           objects, counted from its back end's recorded
//                           calls for one such commit (checked before timing),
//                           into a file with the store's pragmas and schema,
//                           one transaction.
// N = 1,000, 10,000 and 100,000; wall time.
//
// The service is started as the host starts it (first Activate, the start-up
// thread, the scheduler), once on each store; each iteration commits N new
// tasks and, outside the timing, deletes them again, so every iteration meets
// the same store. At the end the program prints the ratios of objects per
// second (medians): service over floor for each store and N, and the SQLite
// service's cost per object at 100,000 over that at 1,000.
//
// Without --benchmark_repetitions every benchmark runs 5 times and reports
// its aggregates. Run on a quiet machine, or compare instruction counts.
#include "plainsqlite.h"
#include "ratereporter.h"
#include "support/transactiondata.h"

#include "framework/keshservicemodule.h"
#include "host/hostplugin.h"
#include "host/hostproject.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/typefactory/typeregistry.h"
#include "objectmodel/objectmodel.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"
#include "service/keshservicelib/keshservice.h"
#include <kesh/ikeshservice.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

void BenchModel::Fail(const char* what)
{
    std::fprintf(stderr, "servicecommit_bench: %s\n", what);
    std::exit(1);
}

namespace
{
using BenchModel::Fail;
using namespace BenchModel::PlainSqlite;
namespace Testing = HostRuntime::ObjectFrameworkTesting;
namespace Task = ReportTask::Attributes;

constexpr uint32_t kReportTaskType = 0x1B0010;
const wchar_t* const kName = L"Daily report";
const wchar_t* const kAuthor = L"Bench";
const wchar_t* const kFileNameTemplate = L"daily_{date}";

CKyUUID Id(uint32_t kind, uint32_t n)
{
    return CKyUUID(KYUUID{n, static_cast<uint16_t>(kind), 0xBE, {1, 2, 3, 4, 5, 6, 7, 8}});
}

enum class EStore
{
    Memory,
    Sqlite
};

// The host with the module and a started service. The module and its types are
// made once; the service starts again for each store.
class CServiceHost
{
public:
    CServiceHost()
    {
        m_Root =
            std::filesystem::temp_directory_path() / ("servicecommit-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_Root / "project");
        if (HostRuntimeRegisterPlugins() < 0)
            Fail("the host plug-ins could not be registered");
        if (KyInitModule() < 0)
            Fail("the module did not initialise");
        CKyCompPtr<IKyUnknown> initializer;
        if (KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr, IID_IKyUnknown, nullptr,
                                   initializer.PutOutVoid()) < 0 ||
            HostRuntime::TypeFactory::RunTypeInitializer(initializer) < 0)
            Fail("the object model was not defined");
    }
    ~CServiceHost()
    {
        Stop();
        KyExitModule();
        std::error_code error;
        std::filesystem::remove_all(m_Root, error);
    }

    // The service, started on the store.
    KESH::IKESHService* Service(EStore store)
    {
        if (m_Service && m_Store == store)
            return m_Service;
        Stop();
        HostRuntime::CProjectSettings settings;
        settings.ProjectFolder = (m_Root / "project").wstring();
        settings.ProjectArgument = L"{5D1C3A27-8E44-4B19-9F02-6BA17C3ED548}";
        settings.LocalSystemId = 1;
        if (store == EStore::Memory)
            settings.DatabaseFile.clear();
        HostRuntime::SetProjectSettings(settings);
        Testing::SetCallRecording(false);
        CKyCompPtr<KESH::IKESHService> service;
        if (KyCreateInstanceModule(KESH::CLSID_KESHService, nullptr, KESH::IID_IKESHService, nullptr,
                                   service.PutOutVoid()) < 0)
            Fail("no service");
        auto* impl = static_cast<KESH::CKESHService*>(service.Get());
        const uint64_t runs = impl->FinishedStartupRuns();
        if (service->Activate() < 0 || !impl->WaitForStartupRuns(runs + 1, std::chrono::seconds(30)))
            Fail("the service did not start");
        m_Service = service;
        m_Store = store;
        return m_Service;
    }

    std::filesystem::path Folder() const { return m_Root; }

private:
    void Stop()
    {
        if (!m_Service)
            return;
        m_Service->Deactivate();
        m_Service = nullptr;
        Testing::CloseStores();
    }

    std::filesystem::path m_Root;
    CKyCompPtr<KESH::IKESHService> m_Service;
    EStore m_Store = EStore::Memory;
};

std::optional<CServiceHost> g_Host;

CServiceHost& Host()
{
    if (!g_Host)
        g_Host.emplace();
    return *g_Host;
}

// N tasks in one transaction: each created, then its five values set.
CKyCompPtr<PI::ITransactionDataArray> Creations(uint32_t count)
{
    KyTest::CBatch batch;
    KyTest::CTransactionDraft& transaction = batch.Add(Id(1, 1));
    transaction.Reserve(6u * count);
    for (uint32_t n = 0; n < count; ++n)
    {
        const CKyUUID task = Id(2, n);
        const uint32_t item = 6 * n;
        transaction.Create(Id(3, item), task, kReportTaskType)
            .Set(Id(3, item + 1), task, Task::Name::Id, CKyVariant(kName))
            .Set(Id(3, item + 2), task, Task::Author::Id, CKyVariant(kAuthor))
            .Set(Id(3, item + 3), task, Task::ReportFileNameTemplate::Id, CKyVariant(kFileNameTemplate))
            .Set(Id(3, item + 4), task, Task::Enable::Id, CKyVariant::FromBool(true))
            .Set(Id(3, item + 5), task, Task::FileType::Id, CKyVariant::FromUInt32(1));
    }
    return batch.Build();
}

CKyCompPtr<PI::ITransactionDataArray> Deletions(uint32_t count)
{
    KyTest::CBatch batch;
    KyTest::CTransactionDraft& transaction = batch.Add(Id(1, 2));
    transaction.Reserve(count);
    for (uint32_t n = 0; n < count; ++n)
        transaction.Delete(Id(4, n), Id(2, n));
    return batch.Build();
}

void CommitOrFail(KESH::IKESHService* service, PI::ITransactionDataArray* transactions, const char* what)
{
    CKyCompPtr<KyTest::CRecordingConfigurationReply> reply(new KyTest::CRecordingConfigurationReply());
    if (service->Commit(transactions, reply) < 0)
        Fail(what);
}

void PerObject(benchmark::State& state, uint32_t count)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["ns_per_object"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ServiceCommit(benchmark::State& state, EStore store)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    KESH::IKESHService* service = Host().Service(store);
    for (auto _ : state)
    {
        state.PauseTiming();
        CKyCompPtr<PI::ITransactionDataArray> creations = Creations(count);
        CKyCompPtr<KyTest::CRecordingConfigurationReply> reply(new KyTest::CRecordingConfigurationReply());
        state.ResumeTiming();

        if (service->Commit(creations, reply) < 0)
            Fail("the commit failed");

        state.PauseTiming();
        creations = nullptr;
        reply = nullptr;
        CommitOrFail(service, Deletions(count), "the deletion failed");
        state.ResumeTiming();
    }
    PerObject(state, count);
}

void BM_ServiceCommitMemory(benchmark::State& state)
{
    ServiceCommit(state, EStore::Memory);
}

void BM_ServiceCommitSqlite(benchmark::State& state)
{
    ServiceCommit(state, EStore::Sqlite);
}

void Check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        Fail("SQLite failed");
    }
}

void BM_SqliteInsertFloor(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        sqlite3* db = nullptr;
        Check(sqlite3_open(":memory:", &db), db, "open");
        Check(sqlite3_exec(db,
                           "CREATE TABLE task (id BLOB PRIMARY KEY, name TEXT, author TEXT, template TEXT, "
                           "enable INTEGER, filetype INTEGER)",
                           nullptr, nullptr, nullptr),
              db, "create");
        state.ResumeTiming();

        Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        sqlite3_stmt* insert = nullptr;
        Check(
            sqlite3_prepare_v2(db, "INSERT INTO task VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &insert, nullptr),
            db, "prepare");
        for (uint32_t n = 0; n < count; ++n)
        {
            const CKyUUID id = Id(2, n);
            sqlite3_bind_blob(insert, 1, &id, sizeof(KYUUID), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, "Daily report", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, "Bench", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, "daily_{date}", -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, 5, 1);
            sqlite3_bind_int(insert, 6, 1);
            Check(sqlite3_step(insert), db, "insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");

        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    PerObject(state, count);
}

// What the SQLite store writes per created task: its object row, its value
// rows and its link rows; and once per commit the next serial.
struct CRowsPerTask
{
    uint32_t Values = 0;
    uint32_t Links = 0;
};

// One commit of a few tasks on the SQLite store with recording on: the back
// end's recorded calls must be the object rows, a multiple of value and link
// rows, and one serial update, nothing else.
CRowsPerTask StoreRowsPerTask()
{
    constexpr uint32_t kProbe = 10;
    KESH::IKESHService* service = Host().Service(EStore::Sqlite);
    HostSupport::CPluginControl& control = Testing::Control();
    // The first commit also writes the task type's row.
    CommitOrFail(service, Creations(kProbe), "the first probe failed");
    CommitOrFail(service, Deletions(kProbe), "the first probe's deletion failed");
    control.Calls().Reset();
    Testing::SetCallRecording(true);
    CommitOrFail(service, Creations(kProbe), "the probe failed");
    Testing::SetCallRecording(false);
    std::map<std::string, uint32_t> rows;
    for (const HostSupport::CRecordedCall& call : control.Calls().Calls())
        if (call.Call.rfind("SqliteBackend::", 0) == 0 && call.Call != "SqliteBackend::Begin" &&
            call.Call != "SqliteBackend::Commit")
            ++rows[call.Call];
    control.Calls().Reset();
    CommitOrFail(service, Deletions(kProbe), "the probe's deletion failed");

    CRowsPerTask perTask;
    perTask.Values = rows["SqliteBackend::WriteValue"] / kProbe;
    perTask.Links = rows["SqliteBackend::InsertLink"] / kProbe;
    const bool expected = rows.size() == 4 && rows["SqliteBackend::InsertObject"] == kProbe &&
                          rows["SqliteBackend::SetNextSerial"] == 1 &&
                          rows["SqliteBackend::WriteValue"] == perTask.Values * kProbe &&
                          rows["SqliteBackend::InsertLink"] == perTask.Links * kProbe;
    if (!expected)
    {
        for (const auto& [call, times] : rows)
            std::fprintf(stderr, "  %s: %u\n", call.c_str(), times);
        Fail("the SQLite store writes other rows for a commit of tasks than the floor");
    }
    std::printf("the SQLite store writes per task 1 object row, %u value rows and %u link rows, and one "
                "serial update per commit\n",
                perTask.Values, perTask.Links);
    return perTask;
}

void BM_SqliteSameRowsFloor(benchmark::State& state)
{
    static const CRowsPerTask perTask = StoreRowsPerTask();
    const auto count = static_cast<uint32_t>(state.range(0));
    const std::string texts[] = {CKyString(kName).ToUtf8(), CKyString(kAuthor).ToUtf8(),
                                 CKyString(kFileNameTemplate).ToUtf8()};
    const uint32_t attributes[] = {Task::Name::Id, Task::Author::Id, Task::ReportFileNameTemplate::Id,
                                   Task::Enable::Id, Task::FileType::Id};
    const std::filesystem::path file = Host().Folder() / "floor.sqlite";
    for (auto _ : state)
    {
        state.PauseTiming();
        std::optional<CCreationRows> rows(std::in_place,
                                          OpenLikeTheStore(file, "('HmiRuntime'), ('ReportTask')"));
        state.ResumeTiming();

        rows->Begin();
        for (uint32_t n = 0; n < count; ++n)
        {
            const int64_t serial = 2 + n;
            rows->Object(serial, Id(2, n), 2);
            for (uint32_t v = 0; v < perTask.Values; ++v)
                if (v < 3)
                    rows->Text(serial, attributes[v], texts[v]);
                else
                    rows->Number(serial, v < 5 ? attributes[v] : 1000 + v, 1);
            for (uint32_t l = 0; l < perTask.Links; ++l)
                rows->Link(serial, 2, 6 + l);
        }
        rows->Commit(2 + count);

        state.PauseTiming();
        rows.reset();
        state.ResumeTiming();
    }
    PerObject(state, count);
}

void Sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ServiceCommitMemory)->Apply(Sizes);
BENCHMARK(BM_SqliteInsertFloor)->Apply(Sizes);
BENCHMARK(BM_ServiceCommitSqlite)->Apply(Sizes);
BENCHMARK(BM_SqliteSameRowsFloor)->Apply(Sizes);

// The goals' ratios of objects per second, from the medians of the run.
void PrintRatios(const BenchModel::CRateReporter& reporter)
{
    const char* const sizes[] = {"1000", "10000", "100000"};
    auto rate = [&](const char* name, const char* size)
    { return reporter.Rate(std::string(name) + "/" + size + "/real_time"); };
    auto ratios = [&](const char* title, const char* service, const char* floor, double goal)
    {
        std::string line;
        for (const char* size : sizes)
            if (rate(service, size) > 0 && rate(floor, size) > 0)
            {
                char part[64];
                std::snprintf(part, sizeof part, "%sN = %s: %.2f", line.empty() ? "" : ", ", size,
                              rate(service, size) / rate(floor, size));
                line += part;
            }
        if (!line.empty())
            std::printf("objects per second, %s: %s (goal >= %.1f)\n", title, line.c_str(), goal);
    };
    ratios("service in memory / SQLite in-memory inserts", "BM_ServiceCommitMemory", "BM_SqliteInsertFloor",
           0.4);
    ratios("service on SQLite / the same rows in plain SQLite", "BM_ServiceCommitSqlite",
           "BM_SqliteSameRowsFloor", 0.5);
    const double sqlite1k = rate("BM_ServiceCommitSqlite", "1000");
    const double sqlite100k = rate("BM_ServiceCommitSqlite", "100000");
    if (sqlite1k > 0 && sqlite100k > 0)
        std::printf("service on SQLite, cost per object N = 100,000 / N = 1,000: %.2f (goal <= 1.2)\n",
                    sqlite1k / sqlite100k);
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments = BenchModel::WithRepetitions(argc, argv);
    int count = static_cast<int>(arguments.size()) - 1;
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    Host();
    BenchModel::CRateReporter reporter(&PrintRatios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_Host.reset();
    return 0;
}
