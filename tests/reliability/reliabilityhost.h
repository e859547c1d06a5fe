// What the failure sweeps, the fuzz harness and the soak share: a whole host
// with the reporting service in it that one scope builds and takes down
// again, so that a sweep can run the same road in a fresh host for every
// failure point, and checks that everything the road made is gone again.
//
//   KyReliability::CServiceHost host({.DatabaseFile = true});
//   ASSERT_EQ(KY_R_OK, host.Create());
//   ASSERT_TRUE(host.Start());
//   ... host.Face()->Commit(...) ...
//   EXPECT_EQ(0u, host.Shutdown());       // nobody holds the service any more
//
// Unlike KyTest::ServiceTest it asserts nothing itself: a fuzz harness has no
// test to fail, so every step answers what it saw.
#pragma once

#include "support/hostfixture.h"
#include "support/servicetestaccess.h"
#include "support/tracecapture.h"

#include "framework/kycompptr.h"
#include "host/hostsupport.h"
#include <kesh/ikeshservice.h>
#include <kycore/kycore_testing.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace KyReliability
{
using namespace std::chrono_literals;
inline constexpr const KYCHAR* StorageInstance = L"StorageManager_Reporting_Sqlite";
// Bound of every wait: a pass takes milliseconds, a hang fails instead.
inline constexpr std::chrono::milliseconds Wait = 10s;

struct CServiceHostOptions
{
    // The store in the project's database file (SQLite) instead of memory.
    bool DatabaseFile = false;
    // The module's own scheduler instead of the recording fake.
    bool RealScheduler = false;
};

class CServiceHost
{
public:
    explicit CServiceHost(CServiceHostOptions options = {});
    // Shuts down what is still up.
    ~CServiceHost();
    CServiceHost(const CServiceHost&) = delete;
    CServiceHost& operator=(const CServiceHost&) = delete;

    // Initialises the module, defines the object model in the host's type
    // factory and creates the service through the class factory.
    KYRESULT Create();
    // The first Activate and a bounded wait for the start-up thread's end (or
    // the framework's failure). False when Activate failed or the wait timed
    // out. A start-up that ends before the framework was asked to initialise
    // has nothing to wait for: startupRuns false.
    bool Start(bool startupRuns = true);
    // Waits until every notification of the store and every firing of the
    // scheduler stand-in has been delivered.
    bool WaitQuiet();

    // Deactivates the service while active, waits for its start-up threads,
    // lets pending answers run, exits the module and answers the references
    // that others than this host still hold on the service (0: it was
    // destroyed). Afterwards only the store (and its file) remains.
    uint32_t Shutdown();

    KESH::CKESHService& Service() { return *m_Service; }
    KESH::IKESHService* Face() { return m_Service.Get(); }
    KyTest::CFreshHost& Host() { return *m_Host; }
    TraceCapture& Trace() { return *m_Trace; }

private:
    CServiceHostOptions m_Options;
    std::optional<KyTest::CFreshHost> m_Host;
    std::optional<TraceCapture> m_Trace;
    CKyCompPtr<KESH::CKESHService> m_Service;
    bool m_ModuleInitialised = false;
};

// Stand-in instances that are still alive, by plug-in kind ("PIAlarmSource 1,
// PIThreadPool 2"); empty when every one is gone.
std::string LiveHostInstances();
} // namespace KyReliability
