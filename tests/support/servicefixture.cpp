/*
 * Builds the service's test environment in layers and takes it down again. SetUp goes from the
 * host through the trace, the fakes and the module to the object types and the service, each
 * resting on those before it. TearDown first frees whatever a test held back, waits for the
 * start-up threads, and then drops the service before the module and the host. The seeding helpers
 * write to the same storage instance from which MakeReadyWithoutStartup takes its transaction
 * manager.
 */
#include "support/servicefixture.h"

#include "framework/keshservicemodule.h"
#include "host/typefactory/typeregistry.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"

namespace KyTest
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

void ServiceTest::SetUp()
{
    FreshHostTest::SetUp();
    m_Trace.emplace();
    Testing::Reset();
    FakeSchedulers().Reset();
    ASSERT_EQ(KY_R_OK, KyInitModule());

    CKyCompPtr<IKyUnknown> initializer;
    ASSERT_EQ(KY_R_OK, KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr, IID_IKyUnknown,
                                              nullptr, initializer.PutOutVoid()));
    ASSERT_EQ(KY_R_OK, HostRuntime::TypeFactory::RunTypeInitializer(initializer));

    CKyCompPtr<KESH::IKESHService> face;
    ASSERT_EQ(KY_R_OK, KyCreateInstanceModule(KESH::CLSID_KESHService, nullptr, KESH::IID_IKESHService,
                                              nullptr, face.PutOutVoid()));
    // Access works on the concrete class, so the cast relies on the module's factory handing out a
    // CKESHService object itself.
    m_Service = static_cast<KESH::CKESHService*>(face.Get());
    Access::SetSchedulerFactory(*m_Service, &FakeSchedulerFactory);
}

void ServiceTest::TearDown()
{
    // A held scheduler start goes on; answers still queued run, held ones go.
    FakeSchedulers().ReleaseInitialize();
    Testing::Control().Replies().Reset();
    // Empty when an assertion ended SetUp early or the test called ReleaseService.
    if (m_Service)
    {
        // The hold had to be released first: a start-up thread blocked in the fake's Initialize
        // could not end, and this wait would use up its ten seconds.
        EXPECT_TRUE(Access::WaitForNoStartupThreads(*m_Service, ServiceWait))
            << "a start-up thread is still running";
    }
    m_Service = nullptr;
    EXPECT_EQ(KY_R_OK, KyExitModule());
    // Drops the control's references to the schedulers made in this test, so none carries over
    // into the next.
    FakeSchedulers().Reset();
    Testing::Reset();
    m_Trace.reset();
    FreshHostTest::TearDown();
}

// TearDown still runs after this. It finds m_Service null, skips the wait and calls KyExitModule
// once more, again expecting KY_R_OK. Service() must not be used in between.
void ServiceTest::ReleaseService()
{
    if (m_Service)
    {
        EXPECT_TRUE(Access::WaitForNoStartupThreads(*m_Service, ServiceWait));
    }
    m_Service = nullptr;
    EXPECT_EQ(KY_R_OK, KyExitModule());
}

bool ServiceTest::StartService()
{
    // Taken before Activate because a quick start-up may finish before Activate returns. With 2
    // runs finished so far, the wait is for the third.
    const uint64_t before = m_Service->FinishedStartupRuns();
    if (Face()->Activate() < 0)
        return false;
    return WaitForStartup(before + 1);
}

bool ServiceTest::WaitForStartup(uint64_t runs)
{
    return m_Service->WaitForStartupRuns(runs, ServiceWait);
}

KYRESULT ServiceTest::Seed(const std::vector<CSeedObject>& objects)
{
    return Testing::Seed(ServiceStorageInstance, objects);
}

KYRESULT ServiceTest::SeedRuntime(const CKyUUID& id)
{
    CSeedObject runtime;
    runtime.TypeName = L"HmiRuntime";
    runtime.GlobalId = id;
    return Seed({runtime});
}

void ServiceTest::MakeReadyWithoutStartup(const CKyUUID& runtimeId)
{
    CKyCompPtr<PI::ITransactionManager> manager;
    ASSERT_EQ(KY_R_OK, Testing::OpenTransactionManager(ServiceStorageInstance, manager.PutOut()));
    CKyCompPtr<PI::IObjectModel> model;
    ASSERT_EQ(KY_R_OK, manager->GetModel(model.PutOut()));
    CKyCompPtr<PI::IObject> existing;
    // Seeds only when the lookup fails, so calling this again with the same id adds no second
    // object.
    if (model->Get(runtimeId, existing.PutOut()) < 0)
    {
        ASSERT_EQ(KY_R_OK, SeedRuntime(runtimeId));
    }
    Access::SetTransactionManager(*m_Service, manager);
    Access::SetRuntimeId(*m_Service, runtimeId);
    // Set last, so whoever sees the ready flag also finds the manager and the runtime id in place.
    Access::SetInitialized(*m_Service, true);
}
} // namespace KyTest
