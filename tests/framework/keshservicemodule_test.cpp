/*
 * A module built from a table of class ids and factories is asked for instances, and the tests
 * check what it creates, shares, keeps and releases. A global script steers the served object and
 * its factory and records what happened to them, so most results are read from the script's
 * counters and from reference counts. A second group goes through KyCreateInstanceModule and
 * KyExitModule, which work on one module shared by the whole process. That group has to end each
 * test with an exit, or a kept instance would carry over into the next one.
 */
#include "framework/keshservicemodule.h"

#include "framework/kycomponent.h"
#include "framework/singletoncomponent.h"
#include "objectmodel/objecttypefactoryinitializerimpl.h"
#include "service/keshservicelib/keshservice.h"
#include "support/countingfake.h"
#include <kycore/kycore_testing.h>
#include <pi/objecttype.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

namespace
{
struct ITestFace : IKyUnknown
{
protected:
    ~ITestFace() = default;
};
constexpr KYUUID IID_ITestFace = {0x7E57FACE, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
// CServedObject does not list this interface, so a request for it gets as far as a created or kept
// object and then fails with KY_R_NO_INTERFACE.
constexpr KYUUID IID_ITestUnanswered = {0x7E57FACE, 0x0009, 0x0009, {9, 9, 9, 9, 9, 9, 9, 9}};

// Served in this table order; their key order is Low, LowHighByte, High (the
// high bits must count as unsigned).
constexpr KYUUID CLSID_High = {0x90000000, 0x0001, 0x0001, {0x01, 0, 0, 0, 0, 0, 0, 0}};
// Differs from CLSID_Low only in the first byte of the last field: 0x80 is 128 unsigned and sorts
// after 0x01, but as a signed char it would be -128 and sort before it.
constexpr KYUUID CLSID_LowHighByte = {0x10000000, 0x0001, 0x0001, {0x80, 0, 0, 0, 0, 0, 0, 0}};
constexpr KYUUID CLSID_Low = {0x10000000, 0x0001, 0x0001, {0x01, 0, 0, 0, 0, 0, 0, 0}};
constexpr KYUUID CLSID_NotServed = {0x20000000, 0x0001, 0x0001, {0x01, 0, 0, 0, 0, 0, 0, 0}};

// Inputs and records in one place. Alive follows constructor and destructor, while FinalReleased
// follows FinalRelease, so an object that is destroyed without its final release, or the reverse,
// shows up as a difference between the two.
struct ModuleScript
{
    int FactoryCalls = 0;
    int Alive = 0;
    KYRESULT FinalConstructResult = KY_R_OK;
    bool FactoryThrows = false;
    std::vector<CKyUUID> FinalReleased;
    std::function<void(const CKyUUID&)> DuringFinalRelease;
};
ModuleScript g_Script;

class CServedObject : public CKyCoClass, public ITestFace, public CKyAtomicRefCount
{
public:
    CServedObject() { ++g_Script.Alive; }
    ~CServedObject() override { --g_Script.Alive; }

    uint32_t AddRef() override { return IncrementRef(); }
    uint32_t Release() override { return ReleaseCoClass(*this); }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(iid, ppv, {KyFace<ITestFace>(IID_ITestFace, this)});
    }
    KYRESULT FinalConstruct() override { return g_Script.FinalConstructResult; }
    // The class id is recorded before the hook runs, so releases caused by the hook itself are
    // listed after this one. The test for an empty hook is needed: calling an empty std::function
    // throws, and an exception leaving a noexcept function ends the process.
    void FinalRelease() noexcept override
    {
        g_Script.FinalReleased.push_back(GetClassId());
        if (g_Script.DuringFinalRelease)
            g_Script.DuringFinalRelease(GetClassId());
    }
};

KYRESULT CountingFactory(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out)
{
    // Counted before the throw, so a failed attempt counts as a call too.
    ++g_Script.FactoryCalls;
    if (g_Script.FactoryThrows)
        throw std::bad_alloc();
    return KyCreateCoClassInstance<CServedObject>(classId, iid, name, out);
}

// Answers success and hands out nothing.
KYRESULT EmptyFactory(const KYUUID&, const KYUUID&, KYSTR, void** out)
{
    ++g_Script.FactoryCalls;
    *out = nullptr;
    return KY_R_OK;
}

class ServiceModule : public ::testing::Test
{
protected:
    ServiceModule()
        : m_Module({{CLSID_High, &CountingFactory},
                    {CLSID_LowHighByte, &CountingFactory},
                    {CLSID_Low, &CountingFactory}})
    {
    }
    // A fresh script for each test also drops a hook that an earlier test may have left behind.
    void SetUp() override { g_Script = ModuleScript(); }
    void TearDown() override
    {
        // Kept instances still count as alive, so they have to go before the check. A test that
        // forgets to release a reference of its own fails here.
        m_Module.ReleaseInstances();
        EXPECT_EQ(g_Script.Alive, 0);
    }

    // Hands the caller one reference to release, or null when the request is refused. The cast
    // from void is valid only for interfaces whose pointer is the ITestFace pointer; IKyUnknown
    // qualifies because ITestFace is the object's one IKyUnknown base that is listed as a face.
    ITestFace* Create(const KYUUID& classId, const KYUUID& iid = IID_ITestFace, KYRESULT expected = KY_R_OK)
    {
        void* out = nullptr;
        EXPECT_EQ(m_Module.CreateInstance(classId, nullptr, iid, nullptr, &out), expected);
        return static_cast<ITestFace*>(out);
    }
    static uint32_t CountOf(IKyUnknown* object)
    {
        // Release answers the remaining count, so the pair reads the count without changing it.
        // The object must already have a reference, or this would destroy it.
        object->AddRef();
        return object->Release();
    }

    KESH::CKESHServiceModule m_Module;
};

struct RefusedRequest
{
    const char* Name;
    KYUUID ClassId;
    bool WithOuter;
    KYRESULT Expected;
};

class ServiceModuleRefusal : public ServiceModule, public ::testing::WithParamInterface<RefusedRequest>
{
};

TEST_P(ServiceModuleRefusal, CreatesAndKeepsNothing)
{
    const RefusedRequest& request = GetParam();
    KyTest::CCountingFake outer;
    void* out = nullptr;
    EXPECT_EQ(m_Module.CreateInstance(request.ClassId, request.WithOuter ? &outer : nullptr, IID_ITestFace,
                                      nullptr, &out),
              request.Expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_Script.FactoryCalls, 0);
    EXPECT_EQ(m_Module.KeptInstanceCount(), 0u);
    // A refused outer object must not be touched, not even with a passing AddRef.
    EXPECT_EQ(outer.AddRefs(), 0u);
}

// The middle case fixes the order of the checks: with both an unknown class and an outer object,
// the unknown class decides the answer. Name becomes part of the test's name, so it has to be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceModuleRefusal,
    ::testing::Values(RefusedRequest{"NotServed", CLSID_NotServed, false, KY_R_CLASS_NOT_AVAILABLE},
                      RefusedRequest{"NotServedWithOuter", CLSID_NotServed, true, KY_R_CLASS_NOT_AVAILABLE},
                      RefusedRequest{"ServedWithOuter", CLSID_Low, true, KY_R_FAIL}),
    [](const ::testing::TestParamInfo<RefusedRequest>& param) { return std::string(param.param.Name); });

TEST_F(ServiceModule, FirstRequestKeepsOneReferenceAndLaterRequestsShareTheInstance)
{
    ITestFace* first = Create(CLSID_Low);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CountOf(first), 2u) << "the caller's and the map's";

    ITestFace* second = Create(CLSID_Low, IID_IKyUnknown);
    EXPECT_EQ(second, first);
    EXPECT_EQ(g_Script.FactoryCalls, 1);
    EXPECT_EQ(CountOf(first), 3u);

    // Starts non-null so that the null expected afterwards proves that the failing call cleared
    // it.
    void* none = first;
    EXPECT_EQ(m_Module.CreateInstance(CLSID_Low, nullptr, IID_ITestUnanswered, nullptr, &none),
              KY_R_NO_INTERFACE);
    EXPECT_EQ(none, nullptr);
    // With an instance already kept, a null out-pointer is answered as KY_R_INVALID_POINTER; on a
    // first request the answer is KY_R_FAIL, as the next test shows.
    EXPECT_EQ(m_Module.CreateInstance(CLSID_Low, nullptr, IID_ITestFace, nullptr, nullptr),
              KY_R_INVALID_POINTER);
    // Still 3, from first, second and the map: neither failed request left a reference behind.
    EXPECT_EQ(CountOf(first), 3u);

    second->Release();
    first->Release();
    EXPECT_EQ(g_Script.Alive, 1) << "the map still keeps it";
}

TEST_F(ServiceModule, FirstRequestWithoutOutPointerCreatesNothing)
{
    EXPECT_EQ(m_Module.CreateInstance(CLSID_Low, nullptr, IID_ITestFace, nullptr, nullptr), KY_R_FAIL);
    EXPECT_EQ(g_Script.FactoryCalls, 0);
    EXPECT_EQ(m_Module.KeptInstanceCount(), 0u);
}

TEST_F(ServiceModule, FailedFirstCreationKeepsNothingAndTheNextRequestTriesAgain)
{
    // Two ways to fail after the object exists: the interface is not answered, or FinalConstruct
    // refuses. Both objects must get their FinalRelease and be destroyed, which gives 2 entries
    // below.
    EXPECT_EQ(Create(CLSID_High, IID_ITestUnanswered, KY_R_NO_INTERFACE), nullptr);
    g_Script.FinalConstructResult = KY_R_INVALID_OBJECT_STATE;
    EXPECT_EQ(Create(CLSID_High, IID_ITestFace, KY_R_INVALID_OBJECT_STATE), nullptr);
    EXPECT_EQ(m_Module.KeptInstanceCount(), 0u);
    EXPECT_EQ(g_Script.Alive, 0);
    EXPECT_EQ(g_Script.FinalReleased.size(), 2u);

    g_Script.FinalConstructResult = KY_R_OK;
    ITestFace* object = Create(CLSID_High);
    ASSERT_NE(object, nullptr);
    // Two failed attempts and this one; a remembered failure would have stopped the count at 2.
    EXPECT_EQ(g_Script.FactoryCalls, 3);
    EXPECT_EQ(m_Module.KeptInstanceCount(), 1u);
    object->Release();
}

// The exception is answered as a result code and the section is left on the
// way out: taking it again afterwards would hang otherwise.
TEST_F(ServiceModule, FactoryThatThrowsLeavesTheSectionAndKeepsNothing)
{
    g_Script.FactoryThrows = true;
    void* out = nullptr;
    // The bad_alloc must not cross the call, and the object map must not gain an entry for the
    // class.
    EXPECT_EQ(m_Module.CreateInstance(CLSID_Low, nullptr, IID_ITestFace, nullptr, &out), KY_R_OUT_OF_MEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_Module.KeptInstanceCount(), 0u);

    g_Script.FactoryThrows = false;
    ITestFace* object = Create(CLSID_Low);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(m_Module.KeptInstanceCount(), 1u);
    object->Release();
}

TEST_F(ServiceModule, ReleaseInstancesReleasesEachKeptInstanceOnceInKeyOrder)
{
    // Releasing at once leaves the map's reference as the only one, so ReleaseInstances alone
    // decides when each object dies.
    for (const KYUUID& classId : {CLSID_High, CLSID_LowHighByte, CLSID_Low})
        Create(classId)->Release();
    ASSERT_EQ(g_Script.Alive, 3);

    m_Module.ReleaseInstances();
    EXPECT_EQ(g_Script.Alive, 0);
    // Creation ran High, LowHighByte, Low, the exact reverse, so releasing in creation or table
    // order would fail here.
    EXPECT_EQ(g_Script.FinalReleased,
              (std::vector<CKyUUID>{CKyUUID(CLSID_Low), CKyUUID(CLSID_LowHighByte), CKyUUID(CLSID_High)}));
    EXPECT_EQ(m_Module.KeptInstanceCount(), 0u);

    // The map is empty now, so a second walk must not release anything again: the list stays at 3.
    m_Module.ReleaseInstances();
    EXPECT_EQ(g_Script.FinalReleased.size(), 3u);

    ITestFace* fresh = Create(CLSID_Low);
    EXPECT_EQ(g_Script.FactoryCalls, 4) << "after the exit a request creates a new instance";
    fresh->Release();
}

TEST_F(ServiceModule, InstanceTheHostStillHoldsOutlivesReleaseInstances)
{
    ITestFace* held = Create(CLSID_Low);
    // Drops only the map's reference, taking the count from 2 to 1; the object dies with the
    // holder's release.
    m_Module.ReleaseInstances();
    EXPECT_EQ(g_Script.Alive, 1);
    EXPECT_EQ(held->Release(), 0u);
    EXPECT_EQ(g_Script.Alive, 0);
}

// A final release that asks the module for another instance runs while the
// kept entries are being dropped; it must find a consistent map.
TEST_F(ServiceModule, ReleaseThatReentersTheModuleDuringReleaseInstances)
{
    Create(CLSID_Low)->Release();
    // Starts as a failure so that a hook that never ran cannot pass for a successful request.
    KYRESULT reentered = KY_R_FAIL;
    // Only the release of Low asks for another instance. The request takes the module's section
    // and adds an entry while ReleaseInstances is still at work, so a walk over the live map or a
    // section that cannot be entered again would break here.
    g_Script.DuringFinalRelease = [this, &reentered](const CKyUUID& classId)
    {
        if (!(classId == CKyUUID(CLSID_Low)))
            return;
        void* out = nullptr;
        reentered = m_Module.CreateInstance(CLSID_High, nullptr, IID_ITestFace, nullptr, &out);
        if (out != nullptr)
            static_cast<ITestFace*>(out)->Release();
    };

    m_Module.ReleaseInstances();
    // The hook refers to a local of this test, and the High instance is finally released only in
    // TearDown, after that local is gone.
    g_Script.DuringFinalRelease = nullptr;

    EXPECT_EQ(reentered, KY_R_OK);
    // High was added during the walk and survives it; TearDown's ReleaseInstances is what drops
    // it.
    EXPECT_EQ(m_Module.KeptInstanceCount(), 1u) << "the instance made during the walk is kept";
    EXPECT_EQ(g_Script.Alive, 1);
}

// The module's own instance, through the exports the host calls.
class ModuleExports : public ::testing::Test
{
protected:
    // The exit comes first because an instance the module still keeps may own handles, which would
    // spoil the balance. Exiting again after a test that already did so is harmless.
    void TearDown() override
    {
        EXPECT_EQ(KyExitModule(), KY_R_OK);
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
    }

    KyLiveHandleCheck m_Handles;
};

TEST(ServiceModuleFactories, ASuccessWithoutAnObjectIsAFailureAndKeepsNothing)
{
    // This test does not use the fixture, so it has to clear the counters itself.
    g_Script = ModuleScript();
    KESH::CKESHServiceModule module({{CLSID_Low, &EmptyFactory}});
    int marker = 0;
    // A valid address that is not an object: the null expected below can only come from the
    // module, not from the initial value.
    void* out = &marker;
    EXPECT_EQ(KY_R_UNEXPECTED, module.CreateInstance(CLSID_Low, nullptr, IID_ITestFace, nullptr, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, module.KeptInstanceCount());
    EXPECT_EQ(KY_R_UNEXPECTED, module.CreateInstance(CLSID_Low, nullptr, IID_ITestFace, nullptr, &out));
    EXPECT_EQ(2, g_Script.FactoryCalls) << "nothing was kept, so the next request asks again";
}

TEST_F(ModuleExports, ServiceIsCreatedOnceWithACopyOfItsNameAndReleasedAtExit)
{
    EXPECT_EQ(KyInitModule(), KY_R_OK);
    KYSTR name = KyCreateString(L"Reporting");
    void* out = nullptr;
    ASSERT_EQ(KyCreateInstanceModule(KESH::CLSID_KESHService, nullptr, IID_IKyComponentLifecycle, name, &out),
              KY_R_OK);
    // The name is destroyed before it is compared, so the service must have taken a copy and not
    // the pointer.
    KyDestroyString(name);
    auto* lifecycle = static_cast<IKyComponentLifecycle*>(out);
    // The reference count and the creation name are not on the interface, so the test casts down
    // to the concrete base. This holds only while the service derives from it.
    auto* service = static_cast<PI::CSingletonComponent*>(lifecycle);
    EXPECT_EQ(service->RefCount(), 2u);
    EXPECT_STREQ(service->GetCreationName().c_str(), L"Reporting");
    EXPECT_TRUE(service->GetClassId() == CKyUUID(KESH::CLSID_KESHService));

    // The same instance again; IKyUnknown is its IKESHService face.
    void* again = nullptr;
    // The service has several faces, and IKyUnknown must answer the same pointer each time, since
    // pointer comparison is how callers tell whether two references mean one object.
    ASSERT_EQ(KyCreateInstanceModule(KESH::CLSID_KESHService, nullptr, IID_IKyUnknown, nullptr, &again),
              KY_R_OK);
    void* serviceFace = nullptr;
    ASSERT_EQ(lifecycle->QueryInterface(KESH::IID_IKESHService, &serviceFace), KY_R_OK);
    EXPECT_EQ(again, serviceFace);
    static_cast<IKyUnknown*>(again)->Release();
    static_cast<IKyUnknown*>(serviceFace)->Release();

    EXPECT_EQ(lifecycle->Activate(), KY_R_OK);
    EXPECT_EQ(lifecycle->Deactivate(), KY_R_OK);

    // Exit drops the module's reference while the test still holds its own, so the count goes from
    // 2 to 1 and the object stays usable until the last Release.
    EXPECT_EQ(KyExitModule(), KY_R_OK);
    EXPECT_EQ(service->RefCount(), 1u);
    EXPECT_EQ(KyExitModule(), KY_R_OK) << "a second exit does nothing";
    EXPECT_EQ(lifecycle->Release(), 0u);
}

TEST_F(ModuleExports, ServesTheObjectModelInitializer)
{
    void* out = nullptr;
    ASSERT_EQ(KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr,
                                     PI::IID_IObjectTypeFactoryInitializer, nullptr, &out),
              KY_R_OK);
    auto* initializer = static_cast<PI::IObjectTypeFactoryInitializer*>(out);
    void* unknown = nullptr;
    EXPECT_EQ(KyCreateInstanceModule(CLSID_ObjectTypeFactoryInitializerImpl, nullptr, IID_IKyUnknown, nullptr,
                                     &unknown),
              KY_R_OK);
    // Equal pointers show both that the instance is shared and that the initializer face is also
    // its IKyUnknown.
    EXPECT_EQ(unknown, out);
    static_cast<IKyUnknown*>(unknown)->Release();
    // After the exit only the test's reference is left, so the Release below must answer 0.
    EXPECT_EQ(KyExitModule(), KY_R_OK);
    EXPECT_EQ(initializer->Release(), 0u);
}

TEST_F(ModuleExports, UnservedClassAndAggregationAreRefused)
{
    KyTest::CCountingFake outer;
    void* out = nullptr;
    EXPECT_EQ(KyCreateInstanceModule(CLSID_NotServed, &outer, IID_IKyUnknown, nullptr, &out),
              KY_R_CLASS_NOT_AVAILABLE);
    EXPECT_EQ(KyCreateInstanceModule(KESH::CLSID_KESHService, &outer, IID_IKyUnknown, nullptr, &out),
              KY_R_FAIL);
    EXPECT_EQ(out, nullptr);
    // Neither refusal may leave an entry in the module shared by the process, where later tests
    // would find it.
    EXPECT_EQ(KESH::KyServiceModule().KeptInstanceCount(), 0u);
}
} // namespace
