// A fresh host with the reporting service in it, for the service's tests:
// host stand-ins registered, the module initialised, the object model defined
// in the host's type factory by the module's own initializer, and the service
// created through the module's class factory (not yet activated). The trace
// capture is on (every level 0 until the test sets one). The service makes
// its scheduler through KyTest::FakeSchedulerFactory unless a test chooses
// another before activating it.
//
//   class MyServiceTest : public KyTest::ServiceTest {};
//   TEST_F(MyServiceTest, ...)
//   {
//       ASSERT_TRUE(StartService());       // Activate, bounded wait for the start-up
//       EXPECT_TRUE(Access::Initialized(Service()));
//   }
//
// TearDown waits (bounded) for start-up threads, lets pending host answers
// run, releases the service, exits the module and resets the host.
#pragma once

#include "support/fakescheduler.h"
#include "support/hostfixture.h"
#include "support/servicetestaccess.h"
#include "support/tracecapture.h"

#include "framework/kycompptr.h"
#include "host/objectframework/objectframework_testing.h"
#include <kesh/ikeshservice.h>

#include <chrono>
#include <optional>
#include <vector>

namespace KyTest
{
inline constexpr const KYCHAR* ServiceStorageInstance = L"StorageManager_Reporting_Sqlite";
inline constexpr std::chrono::milliseconds ServiceWait{10000};

class ServiceTest : public FreshHostTest
{
protected:
    using Access = KESH::CKESHServiceTestAccess;
    using CSeedObject = HostRuntime::ObjectFrameworkTesting::CSeedObject;

    void SetUp() override;
    void TearDown() override;

    KESH::CKESHService& Service() { return *m_Service; }
    // The host's face of the service.
    KESH::IKESHService* Face() { return m_Service.Get(); }
    TraceCapture& Trace() { return *m_Trace; }

    // Activates the service and waits until its start-up has run to its end
    // (the thread finished, or the framework reported a failure). False when
    // Activate failed or the wait timed out.
    bool StartService();
    // Waits until `runs` start-ups have finished since the service was made.
    bool WaitForStartup(uint64_t runs);

    // Drops the fixture's reference and the module's (KyExitModule), after the
    // start-up threads have ended: the service is destroyed unless someone
    // else still holds it.
    void ReleaseService();

    // Commits objects into the service's store (the one its framework opens).
    KYRESULT Seed(const std::vector<CSeedObject>& objects);
    // Seeds one HmiRuntime object with this id.
    KYRESULT SeedRuntime(const CKyUUID& id);

    // Test-only road to a ready service without its start-up thread: seeds
    // the HmiRuntime object (unless the store has one), gives the service a
    // transaction manager on its store and sets the ready flag. The plug-ins
    // stay as they are (none, unless the service was activated).
    void MakeReadyWithoutStartup(const CKyUUID& runtimeId);

private:
    std::optional<TraceCapture> m_Trace;
    CKyCompPtr<KESH::CKESHService> m_Service;
};
} // namespace KyTest
