// Every host plug-in key: a new instance per creation that answers its
// interface, lifecycle counts, failure injection by call and occurrence, and
// the runtime source's answers from the project settings.
#include "support/hostfixture.h"

#include "host/alarmsource/alarmsource.h"
#include "host/filetransfer/filetransfer.h"
#include "host/hostplugin.h"
#include "host/runtimesource/runtimesource.h"
#include "host/serviceadapter/serviceadapter.h"
#include "host/threadpool/threadpool.h"

#include "framework/kycompptr.h"
#include <kycore/kycore_testing.h>
#include <pi/runtime.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using HostSupport::CPluginControl;

struct CPluginKind
{
    const KYCHAR* Key;
    const KYUUID* InterfaceId;
    // A function rather than a reference, so that building the table does not yet touch the
    // control.
    CPluginControl& (*Control)();
};

const CPluginKind kKinds[] = {
    {PI::CN_RuntimeSource, &PI::IID_IRuntimeSource, &HostRuntime::CRuntimeSource::Control},
    {PI::CN_AlarmSource, &PI::IID_IAlarmSource, &HostRuntime::CAlarmSource::Control},
    {HostRuntime::CN_FileTransferSource, &PI::IID_IFileTransferSource,
     &HostRuntime::CFileTransferSource::Control},
    {PI::CN_ThreadPool, &PI::IID_IThreadPool, &HostRuntime::CThreadPool::Control},
};

// The tests compare absolute counts, such as two creations per key, and so depend on the fixture
// starting each of them with a fresh host.
class PluginsTest : public KyTest::FreshHostTest
{
};

TEST_F(PluginsTest, EveryKeyMakesANewActivatableInstance)
{
    const std::vector<std::wstring> registered = VeldTesting::RegisteredPluginKeys();
    for (const CPluginKind& kind : kKinds)
    {
        SCOPED_TRACE(HostSupport::ToUtf8(kind.Key));
        EXPECT_NE(registered.end(), std::find(registered.begin(), registered.end(), kind.Key));

        CKyCompPtr<IKyUnknown> first, second;
        ASSERT_EQ(0, CreateMainPluginByKey(kind.Key, first.PutOut()));
        ASSERT_EQ(0, CreateMainPluginByKey(kind.Key, second.PutOut()));
        // Both instances are alive here, so different addresses cannot come from memory that was
        // freed and used again.
        EXPECT_NE(first.Get(), second.Get());
        EXPECT_EQ(2u, VeldTesting::PluginCreationCount(kind.Key));
        // The control belongs to the kind, not to one instance, which is why it sees both.
        EXPECT_EQ(2u, kind.Control().Lifecycle().Live());

        CKyCompPtr<IKyComponentLifecycle> lifecycle;
        CKyCompPtr<IKyUnknown> face;
        ASSERT_EQ(0, first.QueryInterface(*kind.InterfaceId, face));
        ASSERT_EQ(0, first.QueryInterface(IID_IKyComponentLifecycle, lifecycle));
        // None of the kinds offers this interface. face still holds the interface from the
        // successful query above, so the null check that follows shows that a refused query also
        // clears the old pointer.
        EXPECT_EQ(KY_R_NO_INTERFACE, first.QueryInterface(PI::IID_IServiceAdapter, face));
        EXPECT_EQ(nullptr, face.Get());
        EXPECT_EQ(KY_R_INVALID_POINTER, first->QueryInterface(IID_IKyUnknown, nullptr));

        EXPECT_EQ(0, lifecycle->Activate());
        EXPECT_EQ(0, lifecycle->Deactivate());
        // One and not two, although two instances live: only the first was activated, through the
        // lifecycle interface.
        EXPECT_EQ(1u, kind.Control().Lifecycle().Activations.load());
        EXPECT_EQ(1u, kind.Control().Lifecycle().Deactivations.load());
        EXPECT_EQ(1u, kind.Control().Calls().Count("Activate"));

        // lifecycle holds its own reference to the first instance, so clearing first alone would
        // leave one alive. face needs no clearing, since the refused query emptied it.
        first = nullptr;
        second = nullptr;
        lifecycle = nullptr;
        EXPECT_EQ(0u, kind.Control().Lifecycle().Live());
    }
}

TEST_F(PluginsTest, ChosenOccurrencesOfACallAreRefused)
{
    CPluginControl& control = HostRuntime::CRuntimeSource::Control();
    CKyCompPtr<IKyUnknown> unknown;
    ASSERT_EQ(0, CreateMainPluginByKey(PI::CN_RuntimeSource, unknown.PutOut()));
    CKyCompPtr<PI::IRuntimeSource> source;
    ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IRuntimeSource, source));

    uint32_t id = 0;
    ASSERT_EQ(0, source->GetLocalSystemId(&id)); // counted before the rule
    // The occurrence is counted from the moment the rule is set, not from the first call of the
    // test. The call above does not use up a place, so of the next three calls the second is
    // refused.
    control.Failures().FailCall("GetLocalSystemId", KY_R_ACCESS_DENIED, 2);
    // Occurrence 0 refuses each call until the rules are reset, as the two attempts below show.
    control.Failures().FailCall("Initialize", KY_R_NO_INIT, 0);

    const KYRESULT expected[] = {0, KY_R_ACCESS_DENIED, 0};
    for (KYRESULT result : expected)
        EXPECT_EQ(result, source->GetLocalSystemId(&id));
    EXPECT_EQ(KY_R_NO_INIT, source->Initialize(nullptr));
    EXPECT_EQ(KY_R_NO_INIT, source->Initialize(nullptr));
    // A refused call does not reach the initialisation itself, so this stays 0.
    EXPECT_EQ(0u, control.Lifecycle().Initialisations.load());
    // Refused calls are recorded too: one before the rule and three after it make 4.
    EXPECT_EQ(4u, control.Calls().Count("GetLocalSystemId"));

    control.Failures().Reset();
    EXPECT_EQ(0, source->Initialize(nullptr));
    EXPECT_EQ(1u, control.Lifecycle().Initialisations.load());
}

TEST_F(PluginsTest, RuntimeSourceAnswersTheProjectSettingsOfTheMoment)
{
    // Made first, so that the strings handed out below fall inside its balance; each one is
    // destroyed before Balanced() is asked.
    const KyLiveHandleCheck handles;
    CKyCompPtr<IKyUnknown> unknown;
    ASSERT_EQ(0, CreateMainPluginByKey(PI::CN_RuntimeSource, unknown.PutOut()));
    CKyCompPtr<PI::IRuntimeSource> source;
    ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IRuntimeSource, source));

    // The settings change after the source was created. The new values in its answers show that it
    // reads them at each call and keeps no copy from its creation.
    HostRuntime::CProjectSettings settings = Host().Settings();
    settings.ProjectFolder = L"/data/Project One";
    settings.ProjectArgument = L"{1A2B}";
    settings.LocalSystemId = 42;
    settings.ProjectId = {7, 8, 9, {1, 2, 3, 4, 5, 6, 7, 8}};
    Host().SetSettings(settings);

    uint32_t id = 0;
    KYUUID projectId{};
    KYSTR path = nullptr, project = nullptr;
    ASSERT_EQ(0, source->GetLocalSystemId(&id));
    ASSERT_EQ(0, source->GetProjectId(&projectId));
    ASSERT_EQ(0, source->GetProjectPath(&path));
    ASSERT_EQ(0, source->GetProject(&project));
    EXPECT_EQ(42u, id);
    EXPECT_TRUE(KyIsEqualUUID(settings.ProjectId, projectId));
    EXPECT_STREQ(L"/data/Project One", path);
    EXPECT_STREQ(L"{1A2B}", project);
    KyDestroyString(path);
    KyDestroyString(project);

    // An empty folder is still a (new, empty) text.
    settings.ProjectFolder.clear();
    // The same source object has to pick up this second change as well.
    Host().SetSettings(settings);
    ASSERT_EQ(0, source->GetProjectPath(&path));
    ASSERT_NE(nullptr, path);
    EXPECT_STREQ(L"", path);
    KyDestroyString(path);

    EXPECT_EQ(KY_R_INVALID_POINTER, source->GetProjectPath(nullptr));
    HostRuntime::CRuntimeSource::Control().Failures().FailCall("GetProject", KY_R_FAIL);
    // A value that is not null and must not be followed: the null found afterwards can only have
    // been written by the refused call. The string that project held before has already been
    // destroyed, so nothing leaks.
    project = reinterpret_cast<KYSTR>(0x1);
    EXPECT_EQ(KY_R_FAIL, source->GetProject(&project));
    EXPECT_EQ(nullptr, project);
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}

TEST_F(PluginsTest, ServiceAdapterCountsItsThreadPoolStarts)
{
    CKyCompPtr<PI::IServiceAdapter> adapter = Host().CreateServiceAdapter();
    ASSERT_TRUE(adapter);
    CKyCompPtr<IKyUnknown> face;
    EXPECT_EQ(0, adapter.QueryInterface(IID_IKyUnknown, face));
    // Asking for the base interface has to give the adapter's own identity, so the two pointers
    // are compared as the same type.
    EXPECT_EQ(static_cast<IKyUnknown*>(adapter.Get()), face.Get());
    EXPECT_EQ(KY_R_NO_INTERFACE, adapter.QueryInterface(IID_IKyComponentLifecycle, face))
        << "an adapter is no plug-in component";
    CPluginControl& control = HostRuntime::CServiceAdapter::Control();
    control.Failures().FailCall("StartThreadPool", KY_R_FAIL, 2);
    EXPECT_EQ(0, adapter->StartThreadPool());
    EXPECT_EQ(KY_R_FAIL, adapter->StartThreadPool());
    auto live = HostRuntime::CServiceAdapter::Instances().Live();
    ASSERT_EQ(1u, live.size());
    // The control records both calls, but the adapter counts only the start that was not refused:
    // two calls, one start.
    EXPECT_EQ(1u, live[0]->StartThreadPoolCount());
    EXPECT_EQ(2u, control.Calls().Count("StartThreadPool"));
}

TEST_F(PluginsTest, TheFreshHostForgetsWhatTheLastTestChanged)
{
    // Everything a test may change, changed here and undone by the fixture.
    HostRuntime::CThreadPool::Control().Failures().FailCall("Activate", KY_R_FAIL, 0);
    HostRuntime::CAlarmSource::Control().Replies().SetMode(HostSupport::EReplyMode::Held);
    // While this factory is in place each creation of a pool is refused, so the creation that
    // succeeds further down shows that the real factory is back.
    VeldTesting::ReplacePluginFactory(PI::CN_ThreadPool,
                                      [](IKyUnknown** out)
                                      {
                                          *out = nullptr;
                                          return KY_R_ACCESS_DENIED;
                                      });
    // A copy, because the host's folder is replaced by the calls below.
    const auto oldFolder = Host().ProjectFolder();

    // Runs the fixture's change of tests by hand. SetUp() has to follow, since the framework calls
    // TearDown() once more when the test ends.
    TearDown();
    SetUp();

    EXPECT_NE(oldFolder, Host().ProjectFolder());
    EXPECT_FALSE(std::filesystem::exists(oldFolder));
    EXPECT_EQ(Host().ProjectFolder().wstring(), Host().Settings().ProjectFolder);
    EXPECT_EQ(HostSupport::EReplyMode::Later, HostRuntime::CAlarmSource::Control().Replies().Mode());
    CKyCompPtr<IKyUnknown> unknown;
    ASSERT_EQ(0, CreateMainPluginByKey(PI::CN_ThreadPool, unknown.PutOut()));
    CKyCompPtr<IKyComponentLifecycle> pool;
    ASSERT_EQ(0, unknown.QueryInterface(IID_IKyComponentLifecycle, pool));
    // The rule set above refused each activation, so success here shows that the rule is gone.
    EXPECT_EQ(0, pool->Activate());
    EXPECT_EQ(0, pool->Deactivate());
}
} // namespace
