// The report scheduler's start-up, faces, execution path and deactivation.
#include "schedulerfixture.h"

#include "support/countingfake.h"

#include "service/keshservicelib/scheduler/ikeshscheduler.h"

#include <pi/scheduler.h>
#include <pi/threadpool.h>

#include <new>

namespace SchedulerTest
{
namespace
{
using StartupTest = SchedulerTestBase;

// Replaces a plug-in's factory in the start-up tests. It clears the out pointer and fails, so the
// start-up stops at the creation of the plug-in and its trace shows the create call itself as the
// first failed one.
KYRESULT Unavailable(IKyUnknown** out)
{
    *out = nullptr;
    return KY_R_CLASS_NOT_AVAILABLE;
}

// A plug-in whose query answers success without an interface.
KYRESULT Faceless(IKyUnknown** out)
{
    // The fake is static because its address leaves the function. The AddRef provides the
    // reference that the caller of a factory receives and later releases.
    static KyTest::CEmptyAnswerFake faceless;
    faceless.AddRef();
    *out = &faceless;
    return KY_R_OK;
}

// Four triggers exist before the start and two of them get bound. The context trigger is passed
// over without a trace, while the one with periodicity 0 is refused and leaves three failed calls,
// from the setter outwards. Neither makes the start itself fail, so one bad trigger does not cost
// the others their binding.
TEST_F(StartupTest, BindsTheRecurrentAndTagTriggersFoundAndSubscribesOnTheRuntime)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(10), DailyTrigger());
    CreateObject(ReportTagTrigger::Name.c_str(), Id(11), {{Tag::Condition::Id, U32(0)}});
    CreateObject(ReportContextTrigger::Name.c_str(), Id(12), {});
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(13), DailyTrigger(0));

    ASSERT_EQ(0, StartScheduler()) << Trace().Dump();

    const CKESHSchedulerImpl::CBindings bindings = m_Scheduler->Bindings();
    // Both bound triggers share the first two maps, so these hold 2 entries, while the maps by
    // kind hold 1 each.
    EXPECT_EQ(2u, bindings.TriggerToObject);
    EXPECT_EQ(2u, bindings.ObjectToTrigger);
    EXPECT_EQ(1u, bindings.ObjectToRecurrentTrigger);
    EXPECT_EQ(1u, bindings.ObjectToTagTrigger);
    EXPECT_TRUE(RecurrentTrigger(Id(10)));
    EXPECT_TRUE(TagTrigger(Id(11)));
    EXPECT_FALSE(RecurrentTrigger(Id(13))) << "a periodicity of 0 never fires";
    // The host's own counts are compared as well, because the scheduler's maps alone would not
    // show that the triggers reached the host.
    const auto stats = HostScheduler()->Stats();
    EXPECT_EQ(1u, stats.RecurrentTriggers);
    EXPECT_EQ(1u, stats.TagTriggers);
    // The one trigger that could not be bound, and nothing else.
    EXPECT_EQ((std::vector<std::string>{"ptrReccurentTrigger->SetPeriodicity(varValuePeriodicity.uint16)",
                                        "AddRecurrenceTrigger(pObject, attrAccess)", "AddTrigger(pTrigger)"}),
              FailedCalls());
    EXPECT_EQ(1u, Testing::Statistics(OfTest::kInstance).Subscriptions);
    EXPECT_EQ(CKyString(kProjectArgument), m_Scheduler->GetProjectArgument());
    EXPECT_EQ((Host().Root() / "bin").wstring() + L"/", m_Scheduler->GetExecutionPath().View());
}

TEST_F(StartupTest, AnEmptyTriggerListStillSubscribes)
{
    ASSERT_EQ(0, StartScheduler());
    EXPECT_EQ(0u, m_Scheduler->Bindings().TriggerToObject);
    EXPECT_EQ(1u, Testing::Statistics(OfTest::kInstance).Subscriptions);
    EXPECT_TRUE(FailedCalls().empty()) << Trace().Dump();
}

TEST_F(StartupTest, ANullRuntimeOrTriggerListIsRefusedBeforeAnythingIsMade)
{
    // The scheduler is made by hand here, because the test has to pass null arguments to
    // Initialize itself.
    m_Scheduler = new CKESHSchedulerImpl();
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS,
              m_Scheduler->Initialize(CKyString(kProjectArgument), nullptr, Triggers()));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS,
              m_Scheduler->Initialize(CKyString(kProjectArgument), Committed(kRuntime), nullptr));
    EXPECT_EQ((std::vector<std::string>{"pRuntime != nullptr", "pTriggers != nullptr"}), Preconditions());
    // Both argument checks come before the first plug-in is created, so a refused call leaves
    // nothing to undo.
    EXPECT_EQ(0u, VeldTesting::PluginCreationCount(PI::CN_Scheduler));
    EXPECT_EQ(0u, VeldTesting::PluginCreationCount(PI::CN_ThreadPool));
}

// The check for a second call sits in the scheduler step, on the pointer that the first Initialize
// filled. That is why the trace holds both the precondition and the failed step, and why the
// creation count stays at 1: the check comes before another plug-in is created.
TEST_F(StartupTest, ASecondInitializeIsRefused)
{
    ASSERT_EQ(0, StartScheduler());
    Trace().Clear();
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE,
              m_Scheduler->Initialize(CKyString(kProjectArgument), Committed(kRuntime), Triggers()));
    EXPECT_EQ((std::vector<std::string>{"m_ptrScheduler == nullptr"}), Preconditions());
    EXPECT_EQ((std::vector<std::string>{"InitializePIScheduler()"}), FailedCalls());
    EXPECT_EQ(1u, VeldTesting::PluginCreationCount(PI::CN_Scheduler));
}

// A host plug-in that answers its query with success but no interface.
TEST_F(StartupTest, APlugInAnsweringWithoutAnInterfaceIsRefused)
{
    // Variable is the name of the checked pointer as the trace gives it, and Step is the start-up
    // step whose failure is traced by its caller. The empty answer itself adds no failed call,
    // only the precondition line.
    struct Case
    {
        const KYCHAR* Key;
        const char* Variable;
        const char* Step;
    };
    // The second round needs the real scheduler plug-in again, because the pool step comes after
    // the scheduler step. This is why each round restores the factory it replaced.
    for (const Case& c : {Case{PI::CN_Scheduler, "ptrScheduler", "InitializePIScheduler()"},
                          Case{PI::CN_ThreadPool, "ptrThreadPool", "InitializeCreatorThreadPool()"}})
    {
        SCOPED_TRACE(c.Variable);
        KyTest::CEmptyAnswerFake plugin;
        VeldTesting::ReplacePluginFactory(c.Key,
                                          [&](IKyUnknown** out)
                                          {
                                              // The caller of the factory owns the reference it
                                              // gets, so it is added here and must be given back
                                              // for the count to be 0 at the end of the round.
                                              plugin.AddRef();
                                              *out = &plugin;
                                              return KYRESULT{0};
                                          });
        Trace().Clear();
        m_Scheduler = nullptr;
        EXPECT_EQ(KY_R_INVALID_POINTER, StartScheduler());
        // The trace is searched by its format text, with the placeholders unfilled. Params counts
        // from 0, so Params[1] is the value of %2, the name of the pointer.
        const auto refused = Trace().FindAll("Precondition unsatisfied. Function: %1, Condition: nullptr != "
                                             "%2. Will return KY_R_INVALID_POINTER");
        ASSERT_EQ(1u, refused.size()) << Trace().Dump();
        EXPECT_EQ(c.Variable, refused.front().Params[1].Text);
        EXPECT_EQ((std::vector<std::string>{c.Step}), FailedCalls());
        // Deactivate has to answer 0 after a failed start too, when there is no complete set of
        // plug-ins to end.
        EXPECT_EQ(0, m_Scheduler->Deactivate());
        m_Scheduler = nullptr;
        EXPECT_EQ(0u, plugin.References()) << "the plug-in is released";
        // The factory captures the plug-in by reference, so it has to be taken out before the
        // plug-in ends with this round.
        VeldTesting::RestorePluginFactory(c.Key);
    }
}

// Host plug-ins whose Initialize throws, as an allocation inside one may.
class CThrowingScheduler : public KyTest::TLifecycleFake<PI::IScheduler>
{
public:
    // Only the scheduler face is listed, which is enough to get the start-up past its query and
    // its Activate, up to the Initialize that throws. The trigger methods merely complete the
    // interface, since the start-up ends before a trigger is added.
    CThrowingScheduler() : TLifecycleFake({PI::IID_IScheduler}) {}
    KYRESULT Initialize(IKyUnknown*, PI::ITriggerNotify*) override { throw std::bad_alloc(); }
    KYRESULT AddTrigger(PI::IRecurrentTrigger*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT AddTrigger(PI::ITagTrigger*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT RemoveTrigger(PI::IRecurrentTrigger*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT RemoveTrigger(PI::ITagTrigger*) override { return KY_R_NOT_SUPPORTED; }
};
class CThrowingThreadPool : public KyTest::TLifecycleFake<PI::IThreadPool>
{
public:
    // This does for the pool what the class above does for the scheduler: the base counts
    // activations and deactivations, and Initialize throws after the pool has been activated.
    CThrowingThreadPool() : TLifecycleFake({PI::IID_IThreadPool}) {}
    KYRESULT Initialize(uint32_t, uint32_t, bool) override { throw std::bad_alloc(); }
    KYRESULT QueueTask(PI::ITask*, PI::Priority, IKyUnknown*) override { return KY_R_NOT_SUPPORTED; }
};

// A plug-in step left by an exception deactivates the plug-in it activated
// before it lets it go.
TEST_F(StartupTest, APlugInWhoseInitializeThrowsIsDeactivated)
{
    CThrowingScheduler scheduler;
    CThrowingThreadPool pool;
    // The two counters are held by reference, because the table is built before the start. Copies
    // would still hold the values from before the plug-in was activated.
    struct Case
    {
        const char* Name;
        const KYCHAR* Key;
        IKyUnknown* PlugIn;
        const uint32_t& Activations;
        const uint32_t& Deactivations;
    };
    for (const Case& c :
         {Case{"scheduler", PI::CN_Scheduler, &scheduler, scheduler.Activations, scheduler.Deactivations},
          Case{"thread pool", PI::CN_ThreadPool, &pool, pool.Activations, pool.Deactivations}})
    {
        SCOPED_TRACE(c.Name);
        VeldTesting::ReplacePluginFactory(c.Key,
                                          [&](IKyUnknown** out)
                                          {
                                              c.PlugIn->AddRef();
                                              *out = c.PlugIn;
                                              return KYRESULT{0};
                                          });
        m_Scheduler = nullptr;
        // The exception does not leave the start-up: std::bad_alloc comes back as
        // KY_R_OUT_OF_MEMORY.
        EXPECT_EQ(KY_R_OUT_OF_MEMORY, StartScheduler());
        EXPECT_EQ(1u, c.Activations);
        EXPECT_EQ(1u, c.Deactivations);
        // The failed step has already deactivated the plug-in. This call must not do it a second
        // time, so the count is still 1 below.
        EXPECT_EQ(0, m_Scheduler->Deactivate());
        m_Scheduler = nullptr;
        EXPECT_EQ(1u, c.Deactivations);
        VeldTesting::RestorePluginFactory(c.Key);
    }
    // Both fakes live on the stack for the whole test, so a reference left behind by either round
    // would show here as a count above 0.
    EXPECT_EQ(0u, scheduler.References());
    EXPECT_EQ(0u, pool.References());
}

// ---- every step that can fail ---------------------------------------------------

struct CStartupFailure
{
    // The name becomes part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within the table.
    const char* Name;
    // The injection is kept as a function because the table is built once, before the tests run.
    // It has to take effect inside the test that uses the row, after the fixture is set up.
    std::function<void()> Inject;
    KYRESULT Result;
    // The failed calls are listed in the order they are traced, from the inside out: first the
    // call that failed, then the step that contains it.
    std::vector<std::string> Calls;
    // What was activated is deactivated by the scheduler's Deactivate (a host
    // plug-in that refuses its Deactivate is not).
    bool Balanced = true;

    // GoogleTest finds this function by the type of its argument and uses it to print the
    // parameter. Without it, a failing row would be shown as raw bytes.
    friend void PrintTo(const CStartupFailure& row, std::ostream* out) { *out << row.Name; }
};

// The base fixture is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base and make its members ambiguous.
class StartupFailureTest : public SchedulerTestBase, public ::testing::WithParamInterface<CStartupFailure>
{
};

TEST_P(StartupFailureTest, AnswersTheFailingStepAndTracesItsCall)
{
    // With a bindable trigger present, the exact comparison of the failed calls also shows that
    // its binding adds no failure of its own to the row's.
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(10), DailyTrigger());
    GetParam().Inject();
    EXPECT_EQ(GetParam().Result, StartScheduler());
    EXPECT_EQ(GetParam().Calls, FailedCalls()) << Trace().Dump();
    // Deactivate answers 0 in each row, wherever the start stopped, even where the host's own
    // Deactivate was made to fail.
    EXPECT_EQ(0, m_Scheduler->Deactivate());
    if (GetParam().Balanced)
    {
        // The counts are compared with each other and not with fixed numbers, because the rows
        // stop at different steps and so activate different plug-ins. In PoolActivate, for
        // example, the scheduler is already active when the pool refuses.
        for (HostSupport::CPluginControl* control :
             {&HostRuntime::CScheduler::Control(), &HostRuntime::CThreadPool::Control()})
        {
            EXPECT_EQ(control->Lifecycle().Activations.load(), control->Lifecycle().Deactivations.load());
        }
    }
    // The subscription is the last step that the table makes fail, so no row may leave one behind,
    // including the row in which Subscribe itself is refused.
    EXPECT_EQ(0u, Testing::Statistics(OfTest::kInstance).Subscriptions);
}

// The rows follow the order of the start-up: scheduler, pool, type factory, type query,
// subscription. Plug-in steps are traced twice, once by the failing call and once by the caller of
// the step. From TypeFactoryMissing on, a single call is expected, as no enclosing step is traced.
// A row that leaves out the last value is Balanced.
const CStartupFailure kStartupFailures[] = {
    {"SchedulerMissing",
     [] { VeldTesting::ReplacePluginFactory(PI::CN_Scheduler, &Unavailable); },
     KY_R_CLASS_NOT_AVAILABLE,
     {"CreateMainPluginByKey(CKyString(\"PIScheduler\"), &ptrUnknown)", "InitializePIScheduler()"}},
    {"SchedulerWithoutFace",
     [] { VeldTesting::ReplacePluginFactory(PI::CN_Scheduler, &Faceless); },
     KY_R_INVALID_POINTER,
     {"InitializePIScheduler()"}},
    {"SchedulerActivate",
     [] { HostRuntime::CScheduler::Control().Failures().FailCall("Activate", KY_R_ACCESS_DENIED); },
     KY_R_ACCESS_DENIED,
     {"ptrScheduler->Activate()", "InitializePIScheduler()"}},
    // A refused sink: the scheduler is deactivated again, and only the
    // caller traces.
    {"SchedulerInitialize",
     [] { HostRuntime::CScheduler::Control().Failures().FailCall("Initialize", KY_R_ACCESS_DENIED); },
     KY_R_NO_INIT,
     {"InitializePIScheduler()"}},
    {"SchedulerInitializeAndDeactivate",
     []
     {
         // Both failures are needed. The refused Initialize makes the scheduler step deactivate
         // the plug-in, and this Deactivate fails in turn. Its KY_R_UNEXPECTED then replaces the
         // KY_R_NO_INIT that the row above gets from the refused Initialize alone.
         HostRuntime::CScheduler::Control().Failures().FailCall("Initialize", KY_R_ACCESS_DENIED);
         HostRuntime::CScheduler::Control().Failures().FailCall("Deactivate", KY_R_UNEXPECTED);
     },
     KY_R_UNEXPECTED,
     {"ptrScheduler->Deactivate()", "InitializePIScheduler()"},
     false},
    {"PoolMissing",
     [] { VeldTesting::ReplacePluginFactory(PI::CN_ThreadPool, &Unavailable); },
     KY_R_CLASS_NOT_AVAILABLE,
     {"CreateMainPluginByKey(CKyString(PI::CN_ThreadPool), reinterpret_cast<IKyUnknown**>(&ptrUnknown))",
      "InitializeCreatorThreadPool()"}},
    {"PoolWithoutFace",
     [] { VeldTesting::ReplacePluginFactory(PI::CN_ThreadPool, &Faceless); },
     KY_R_INVALID_POINTER,
     {"InitializeCreatorThreadPool()"}},
    {"PoolActivate",
     [] { HostRuntime::CThreadPool::Control().Failures().FailCall("Activate", KY_R_ACCESS_DENIED); },
     KY_R_ACCESS_DENIED,
     {"ptrThreadPool->Activate()", "InitializeCreatorThreadPool()"}},
    // The pool was activated: it is deactivated before it goes.
    {"PoolInitialize",
     [] { HostRuntime::CThreadPool::Control().Failures().FailCall("Initialize", KY_R_OUT_OF_MEMORY); },
     KY_R_OUT_OF_MEMORY,
     {"ptrThreadPool->Initialize(creatorExecutionCapacity, creatorExecutionQueueSize, true)",
      "InitializeCreatorThreadPool()"}},
    {"TypeFactoryMissing",
     [] { VeldTesting::ReplacePluginFactory(L"PIObjectTypeFactory", &Unavailable); },
     KY_R_CLASS_NOT_AVAILABLE,
     {"CreateMainPluginByKey(CKyString(L\"PIObjectTypeFactory\"), &ptrUnknown)"}},
    {"TypeQuery",
     [] { HostRuntime::TypeFactory::Control().Failures().FailCall("GetObjectType", KY_R_NOT_EXISTING); },
     KY_R_NOT_EXISTING,
     {"objIObjectTypeFactory->GetObjectType(ReportTrigger::Name, &objType)"}},
    {"Subscribe",
     [] { Testing::Control().Failures().FailCall("IObject::Subscribe", KY_R_ACCESS_DENIED); },
     KY_R_ACCESS_DENIED,
     {"pRuntime->Subscribe(true, arrObject, this)"}},
};

INSTANTIATE_TEST_SUITE_P(Steps, StartupFailureTest, ::testing::ValuesIn(kStartupFailures),
                         [](const auto& row) { return std::string(row.param.Name); });

// A factory whose ReportTrigger type cannot be listed in a type filter: the
// subscription would hear nothing, so the start-up fails instead.
class CUnlistableType : public KyTest::TCountingFake<PI::IObjectType>
{
public:
    // The list of faces is empty, so a query fails even for IObjectType, although the object is
    // one. Only the query matters here; the other methods just complete the interface.
    CUnlistableType() : TCountingFake({}) {}
    KYRESULT GetAttribute(const KYCHAR*, PI::IAttributeInfo**) override { return KY_R_NOT_EXISTING; }
    KYRESULT GetAttribute(uint32_t, PI::IAttributeInfo**) override { return KY_R_NOT_EXISTING; }
    KYRESULT GetName(KYSTR*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetOstraObjectTypeId(uint32_t*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetKind(PI::ObjectKind*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT IsAbstract(bool*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetBaseType(PI::IObjectType**) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT IsKindOf(const KYCHAR*, bool*) override { return KY_R_NOT_SUPPORTED; }
    KYRESULT GetRelation(uint32_t, PI::IRelationInfo**) override { return KY_R_NOT_EXISTING; }
    KYRESULT GetRelationByName(const KYCHAR*, PI::IRelationInfo**) override { return KY_R_NOT_EXISTING; }
    KYRESULT GetRelations(PI::IRelationInfoArray**) override { return KY_R_NOT_SUPPORTED; }
};

class CUnlistableFactory : public KyTest::TCountingFake<PI::IObjectTypeFactory>
{
public:
    // The factory does answer for its own face. The start-up therefore gets through the factory's
    // creation and query, and fails only when it asks the type it received for its interface.
    CUnlistableFactory() : TCountingFake({PI::IID_IObjectTypeFactory}) {}
    KYRESULT CreateObjectType(const KYCHAR*, PI::ObjectKind, uint32_t, uint32_t, const KYCHAR*, uint8_t,
                              PI::IObjectTypeBuilder**) override
    {
        return KY_R_NOT_SUPPORTED;
    }
    // The same type is handed out whatever name is asked for, each time with a reference of its
    // own for the caller.
    KYRESULT GetObjectType(const KYCHAR*, PI::IObjectType** type) override
    {
        Type.AddRef();
        *type = &Type;
        return 0;
    }
    KYRESULT GetObjectTypes(PI::IObjectTypeArray**) override { return KY_R_NOT_SUPPORTED; }
    // The type is a member, so it lives as long as the factory and its reference count can still
    // be read after the start has failed.
    CUnlistableType Type;
};

TEST_F(StartupTest, ATriggerTypeThatCannotBeListedFailsTheStartUp)
{
    CUnlistableFactory factory;
    VeldTesting::ReplacePluginFactory(L"PIObjectTypeFactory",
                                      [&](IKyUnknown** out)
                                      {
                                          factory.AddRef();
                                          *out = &factory;
                                          return KYRESULT{0};
                                      });
    // The error is that of the refused query. The trace holds just this one call, because the step
    // is not wrapped in a traced one.
    EXPECT_EQ(KY_R_NO_INTERFACE, StartScheduler());
    EXPECT_EQ((std::vector<std::string>{"objType->QueryInterface(PI::IID_IObjectType, "
                                        "reinterpret_cast<void**>(&ptrObjectType))"}),
              FailedCalls());
    // Failing halfway must leave no subscription and must give back the references to the factory
    // and to the type.
    EXPECT_EQ(0u, Testing::Statistics(OfTest::kInstance).Subscriptions);
    EXPECT_EQ(0u, factory.References());
    EXPECT_EQ(0u, factory.Type.References());
}

// ---- the execution path ---------------------------------------------------------

TEST(SchedulerSplitPathTest, SplitsAtThePlatformsSeparator)
{
    // SplitPath is static and needs no host, so this test does without the fixture.
    struct Case
    {
        const wchar_t* Text;
        std::vector<std::wstring> Parts;
    };
    // Each separator cuts, so n separators give n + 1 parts and nothing is merged or dropped. "/a"
    // has an empty first part, "a//b" an empty middle one, and an empty text still gives one empty
    // part. The backslash does not cut here, so "C:\prog.exe" stays whole.
    for (const Case& c :
         {Case{L"/opt/runtime/bin/runtime", {L"", L"opt", L"runtime", L"bin", L"runtime"}},
          Case{L"a//b", {L"a", L"", L"b"}}, Case{L"a/", {L"a", L""}}, Case{L"/a", {L"", L"a"}},
          Case{L"", {L""}}, Case{L"C:\\prog.exe", {L"C:\\prog.exe"}}})
    {
        std::vector<std::wstring> parts;
        for (const CKyString& part : CKESHSchedulerImpl::SplitPath(CKyString(c.Text)))
            parts.emplace_back(part.View());
        EXPECT_EQ(c.Parts, parts) << HostSupport::ToUtf8(c.Text);
    }
}

TEST_F(StartupTest, TheExecutionPathIsTheExecutablesFolderWithItsSeparator)
{
    struct Case
    {
        const wchar_t* Executable;
        const wchar_t* ExecutionPath;
    };
    // The last part is dropped and the separator before it is kept: "/opt/runtime/bin/runtime"
    // gives "/opt/runtime/bin/", and "/runtime" gives "/". A bare "runtime" has no separator, so
    // nothing is left.
    for (const Case& c : {Case{L"/opt/runtime/bin/runtime", L"/opt/runtime/bin/"}, Case{L"/runtime", L"/"},
                          Case{L"runtime", L""}, Case{L"", L""}})
    {
        // The scheduler is made before the path is set, so the expected results show that
        // InitializeExecutionPath reads the executable's path itself, not the constructor.
        CKyCompPtr<CKESHSchedulerImpl> scheduler(new CKESHSchedulerImpl());
        VeldTesting::SetExecutableFilePath(c.Executable);
        Trace().Clear();
        EXPECT_EQ(0, scheduler->InitializeExecutionPath());
        EXPECT_EQ(std::wstring(c.ExecutionPath), scheduler->GetExecutionPath().View());
        // A path without a folder is said once; the result stays 0.
        EXPECT_EQ(*c.ExecutionPath == 0 ? 1u : 0u,
                  Trace().CountOf(
                      "%1: The executable path '%2' names no folder. No report creator can be started"));
    }
}

TEST_F(StartupTest, WithoutAnExecutionPathEveryStartIsRefused)
{
    // A bare file name gives an empty execution path. That does not fail the start-up, so the lack
    // only shows when a report is to be started.
    VeldTesting::SetExecutableFilePath(L"runtime");
    ASSERT_EQ(0, StartScheduler());
    Trace().Clear();
    // Start takes a non-const KYSTR, hence the cast on the literal.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, m_Scheduler->Start(Id(50), const_cast<KYSTR>(L"Daily")));
    EXPECT_EQ((std::vector<std::string>{"!m_ExecutionPath.IsEmpty()"}), Preconditions());
    // The path is checked before any work is queued, so a refused start leaves no task in the
    // pool.
    EXPECT_EQ(0u, HostRuntime::CThreadPool::Control().Calls().Count("QueueTask"));
}

// ---- faces, deactivation, destruction -------------------------------------------

TEST_F(StartupTest, AnswersItsFacesWithOneObject)
{
    CKyCompPtr<KESH::IKESHScheduler> created;
    ASSERT_EQ(0, KESH::CreateKESHScheduler(created.PutOut()));
    CKESHSchedulerImpl* scheduler = static_cast<CKESHSchedulerImpl*>(created.Get());
    // The factory hands over exactly one reference, held by the smart pointer. The counts in the
    // loop build on this 1.
    EXPECT_EQ(1u, scheduler->RefCount());

    struct Case
    {
        const KYUUID* Id;
        void* Face;
    };
    // The object inherits several interfaces, so a cast to each may give a different address.
    // IKyUnknown has to answer with one fixed face, that of IObjectNotification, because callers
    // compare this pointer to tell whether two interfaces belong to the same object.
    for (const Case& c :
         {Case{&IID_IKyUnknown, static_cast<PI::IObjectNotification*>(scheduler)},
          Case{&PI::IID_IObjectNotification, static_cast<PI::IObjectNotification*>(scheduler)},
          Case{&PI::IID_ITriggerNotify, static_cast<PI::ITriggerNotify*>(scheduler)},
          Case{&IID_IKyComponentLifecycle, static_cast<IKyComponentLifecycle*>(scheduler)},
          Case{&KESH::IID_IKESHScheduler, static_cast<KESH::IKESHScheduler*>(scheduler)}})
    {
        void* face = nullptr;
        ASSERT_EQ(0, scheduler->QueryInterface(*c.Id, &face));
        EXPECT_EQ(c.Face, face);
        EXPECT_EQ(2u, scheduler->RefCount());
        // The reference is given back through one fixed face, whichever face was queried, which
        // works because the faces share one count. The inner cast picks a path to IKyUnknown, as a
        // direct cast would be ambiguous with several bases deriving from it.
        static_cast<IKyUnknown*>(static_cast<PI::ITriggerNotify*>(scheduler))->Release();
    }
    // The pointer starts out non-null, so finding null afterwards proves that the refused query
    // cleared it.
    void* face = &face;
    EXPECT_EQ(KY_R_NO_INTERFACE, scheduler->QueryInterface(PI::IID_IScheduler, &face));
    EXPECT_EQ(nullptr, face);
    EXPECT_EQ(KY_R_INVALID_POINTER, scheduler->QueryInterface(IID_IKyUnknown, nullptr));
    EXPECT_EQ(0, created->Activate());
    // Only the factory's reference is left, so neither the queries above nor Activate kept one.
    EXPECT_EQ(0u, created.Release());
}

TEST_F(StartupTest, DeactivateEndsTheHostPluginsAndTheSubscriptionOnce)
{
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(10), DailyTrigger());
    ASSERT_EQ(0, StartScheduler());
    Trace().Clear();

    // The second round repeats Deactivate on a scheduler that has already ended. It has to answer
    // 0 again, and the deactivation counts must stay at 1.
    for (int round = 0; round < 2; ++round)
    {
        EXPECT_EQ(0, m_Scheduler->Deactivate());
        EXPECT_EQ(1u, HostRuntime::CScheduler::Control().Lifecycle().Deactivations.load());
        EXPECT_EQ(1u, HostRuntime::CThreadPool::Control().Lifecycle().Deactivations.load());
        EXPECT_EQ(0u, HostRuntime::CScheduler::Control().Lifecycle().Live());
        EXPECT_EQ(0u, HostRuntime::CThreadPool::Control().Lifecycle().Live());
        EXPECT_EQ(0u, Testing::Statistics(OfTest::kInstance).Subscriptions);
    }
    // The maps stay, but nothing can be bound or started any more.
    EXPECT_EQ(1u, m_Scheduler->Bindings().ObjectToRecurrentTrigger);
    // Both plug-in pointers are dropped by Deactivate. Start is refused for want of the pool and
    // AddTrigger for want of the host scheduler, so the two preconditions are traced in the order
    // of the two calls.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, m_Scheduler->Start(Id(50), const_cast<KYSTR>(L"Daily")));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, m_Scheduler->AddTrigger(Committed(Id(10))));
    EXPECT_EQ(
        (std::vector<std::string>{"m_CreatorExecutionThreadPool != nullptr", "m_ptrScheduler != nullptr"}),
        Preconditions());
}

TEST_F(StartupTest, ADeactivatedSchedulerHearsNoMoreAndGoesWhenItsOwnerDropsIt)
{
    ASSERT_EQ(0, StartScheduler());
    ASSERT_EQ(0, m_Scheduler->Deactivate());
    Trace().Clear();
    CreateObject(ReportRecurrentTrigger::Name.c_str(), Id(10), DailyTrigger());
    // Without this wait the checks could pass merely because a notification was still on its way.
    WaitForNotifications();
    EXPECT_EQ(0u, m_Scheduler->Bindings().TriggerToObject);
    // An AddTrigger on a deactivated scheduler traces a failed precondition. The empty trace
    // therefore shows that the notification did not arrive, and not just that it was refused.
    EXPECT_TRUE(FailedCalls().empty() && Preconditions().empty())
        << "a notification reached the deactivated scheduler:\n"
        << Trace().Dump();
    // The test's pointer is the last holder. A subscription that still kept its listener would
    // leave the count above 0.
    EXPECT_EQ(0u, m_Scheduler.Release()) << "someone still holds the scheduler";
}
} // namespace
} // namespace SchedulerTest
