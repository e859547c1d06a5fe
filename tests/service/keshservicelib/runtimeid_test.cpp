// The start-up when the core library hands out no new id: the HmiRuntime
// object is not created with the null id (every later start-up would refuse
// it), and the start-up stops as after a failed creation.
#include "support/servicefixture.h"

#include "host/alarmsource/alarmlog.h"
#include "kycore/kyresult.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>

// While set, KyGenerateUUID calls of this program answer no id.
static std::atomic<bool> g_NoNewIds{false};

extern "C" KYUUID* KyGenerateUUID()
{
    if (g_NoNewIds.load())
        return nullptr;
    using GenerateFunction = KYUUID* (*)();
    static const auto real = reinterpret_cast<GenerateFunction>(dlsym(RTLD_NEXT, "KyGenerateUUID"));
    return real();
}

namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;

class RuntimeIdTest : public KyTest::ServiceTest
{
};

TEST_F(RuntimeIdTest, ANullIdIsRefusedBeforeTheRuntimeIsCreated)
{
    Trace().SetLevel("KESH", "KESHService", 2);
    g_NoNewIds = true;
    const bool started = StartService();
    g_NoNewIds = false;
    ASSERT_TRUE(started);

    EXPECT_FALSE(Access::Initialized(Service()));
    EXPECT_TRUE(Access::RuntimeId(Service()).IsNull());
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::CreateDefaultRuntime, "
                         "Condition: !runtimeId.IsNull(). Will return KY_R_FAIL"))
        << Trace().Dump();
    EXPECT_TRUE(
        Trace().Contains("KESH::CKESHService::DecoupledDbInitialization Initializing Database failed"));
    EXPECT_EQ(0u, Testing::Control().Calls().Count("ITransaction::Create"));
    EXPECT_EQ(1u, Testing::Control().Calls().Count("RollbackTransaction"));
}
} // namespace
