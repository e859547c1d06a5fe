// The commit road's cost: one Commit of N report tasks, each a create item and
// five set-attribute items (6N items), through the service's routing, type
// adjustment and validation into the object framework stand-in's store, for
// N = 1,000 and 100,000. Beside it, in the same run, the plain baseline: N
// rows (a 16-byte key and five value columns) inserted into an in-memory
// SQLite database in one transaction.
//
// The service is started as the host starts it (first Activate, the start-up
// thread, the scheduler); each iteration commits N new tasks and, outside the
// timing, deletes them again, so every iteration meets the same store.
//
// At the end two ratios are printed: objects per second through the service
// over those of SQLite (at N = 100,000), and the service's cost per object at
// N = 100,000 over that at N = 1,000. Run with repetitions on a shared machine.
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

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
namespace Task = ReportTask::Attributes;

constexpr uint32_t kReportTaskType = 0x1B0010;

void Fail(const char* what)
{
    std::fprintf(stderr, "servicecommit_bench: %s\n", what);
    std::exit(1);
}

CKyUUID Id(uint32_t kind, uint32_t n)
{
    return CKyUUID(KYUUID{n, static_cast<uint16_t>(kind), 0xBE, {1, 2, 3, 4, 5, 6, 7, 8}});
}

// The host with the module and a started service, made once for the run.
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
        HostRuntime::CProjectSettings settings;
        settings.ProjectFolder = (m_Root / "project").wstring();
        settings.ProjectArgument = L"{5D1C3A27-8E44-4B19-9F02-6BA17C3ED548}";
        settings.LocalSystemId = 1;
        HostRuntime::SetProjectSettings(settings);
        Testing::SetCallRecording(false);
        if (KyInitModule() < 0)
            Fail("the module did not initialise");

        CKyCompPtr<IKyUnknown> initializer;
        if (KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr, IID_IKyUnknown, nullptr,
                                   initializer.PutOutVoid()) < 0 ||
            HostRuntime::TypeFactory::RunTypeInitializer(initializer) < 0)
            Fail("the object model was not defined");
        CKyCompPtr<KESH::IKESHService> service;
        if (KyCreateInstanceModule(KESH::CLSID_KESHService, nullptr, KESH::IID_IKESHService, nullptr,
                                   service.PutOutVoid()) < 0)
            Fail("no service");
        m_Service = service;
        if (m_Service->Activate() < 0 || !static_cast<KESH::CKESHService*>(m_Service.Get())
                                              ->WaitForStartupRuns(1, std::chrono::seconds(30)))
            Fail("the service did not start");
    }
    ~CServiceHost()
    {
        if (m_Service)
            m_Service->Deactivate();
        m_Service = nullptr;
        KyExitModule();
        std::error_code error;
        std::filesystem::remove_all(m_Root, error);
    }

    KESH::IKESHService* Service() { return m_Service; }

private:
    std::filesystem::path m_Root;
    CKyCompPtr<KESH::IKESHService> m_Service;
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
            .Set(Id(3, item + 1), task, Task::Name::Id, CKyVariant(L"Daily report"))
            .Set(Id(3, item + 2), task, Task::Author::Id, CKyVariant(L"Bench"))
            .Set(Id(3, item + 3), task, Task::ReportFileNameTemplate::Id, CKyVariant(L"daily_{date}"))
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

void BM_ServiceCommit(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    KESH::IKESHService* service = Host().Service();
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
        CKyCompPtr<KyTest::CRecordingConfigurationReply> deleted(new KyTest::CRecordingConfigurationReply());
        if (service->Commit(Deletions(count), deleted) < 0)
            Fail("the deletion failed");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["ns_per_object"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        Fail("SQLite failed");
    }
}

void BM_SqliteInsert(benchmark::State& state)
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
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["ns_per_object"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ServiceCommit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteInsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's objects per second (the median when repeated) by name.
class CRatioReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.error_occurred)
                continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median")
                continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end() && (aggregate || !m_Median.count(run.run_name.str())))
                m_Rate[run.run_name.str()] = rate->second.value;
            if (aggregate)
                m_Median[run.run_name.str()] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double service1k = m_Rate["BM_ServiceCommit/1000/real_time"];
        const double service100k = m_Rate["BM_ServiceCommit/100000/real_time"];
        const double sqlite1k = m_Rate["BM_SqliteInsert/1000/real_time"];
        const double sqlite100k = m_Rate["BM_SqliteInsert/100000/real_time"];
        if (service1k <= 0 || service100k <= 0 || sqlite1k <= 0 || sqlite100k <= 0)
            return;
        std::printf(
            "objects per second, service / SQLite: N = 1,000: %.2f, N = 100,000: %.2f (goal >= 1.0)\n",
            service1k / sqlite1k, service100k / sqlite100k);
        std::printf("service cost per object, N = 100,000 / N = 1,000: %.2f (goal <= 1.5)\n",
                    service1k / service100k);
    }

private:
    std::map<std::string, double> m_Rate;
    std::map<std::string, bool> m_Median;
};
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Host();
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_Host.reset();
    return 0;
}
