// The plug-in registry: key to factory, a new instance per call, test
// replacement and restore.
#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include <kycore/kyunknown.h>
#include <veld/veldfoundation.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <atomic>

namespace
{
// A heap plug-in that counts the living instances, so a test sees every
// reference that the registry hands out come back.
class CPlugin final : public IKyUnknown
{
public:
    // Shared by plug-ins of every kind, so a single check for zero in TearDown covers all
    // factories of a test.
    static inline std::atomic<int> s_Live{0};
    explicit CPlugin(int kind) : m_Kind(kind) { ++s_Live; }
    virtual ~CPlugin() { --s_Live; }

    uint32_t AddRef() override { return ++m_Count; }
    uint32_t Release() override
    {
        // The new count is kept in a local because m_Count is gone once the object has deleted
        // itself.
        const uint32_t count = --m_Count;
        if (count == 0)
            delete this;
        return count;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        // The out pointer is cleared before the interface is checked, so a refused request leaves
        // null; a granted one adds a reference that the caller must release.
        if (!ppv)
            return KY_R_INVALID_POINTER;
        *ppv = nullptr;
        if (!KyIsEqualUUID(iid, IID_IKyUnknown))
            return KY_R_NO_INTERFACE;
        AddRef();
        *ppv = this;
        return 0;
    }
    uint32_t Count() const { return m_Count; }
    int Kind() const { return m_Kind; }

private:
    const int m_Kind;
    // Starts at zero, so whoever creates the object must add the first reference, as MakePlugin
    // does.
    std::atomic<uint32_t> m_Count{0};
};

// The kind is a template argument, so each instantiation is a plain function that can serve as a
// factory, and Kind() later tells which one ran. The caller receives the only reference.
template <int Kind> KYRESULT MakePlugin(IKyUnknown** out)
{
    auto* plugin = new CPlugin(Kind);
    plugin->AddRef();
    *out = plugin;
    return 0;
}

constexpr const KYCHAR* kKey = L"TestPluginA";
// SetUp registers no factory for this key, so it can be created only while a test has put a
// replacement in place.
constexpr const KYCHAR* kOtherKey = L"TestPluginB";

class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears replacements first, so that the factory registered next is the one that answers
        // for kKey.
        VeldTesting::RestoreAllPluginFactories();
        ASSERT_EQ(0, VELDRegisterPluginFactory(kKey, &MakePlugin<1>));
    }
    void TearDown() override
    {
        // Replacements may capture locals of the test body, which are gone by now, so they must
        // not stay. The body's smart pointers are gone too, so an instance still alive means a
        // reference that nobody gave back.
        VeldTesting::RestoreAllPluginFactories();
        EXPECT_EQ(0, CPlugin::s_Live.load());
    }

    // The cast holds only because every factory in these tests makes a CPlugin.
    static int KindOf(const CKyCompPtr<IKyUnknown>& instance)
    {
        return static_cast<CPlugin*>(instance.Get())->Kind();
    }
};

TEST_F(RegistryTest, EachCallMakesANewInstanceWithOneReference)
{
    CKyCompPtr<IKyUnknown> first, second;
    ASSERT_EQ(0, CreateMainPluginByKey(kKey, first.PutOut()));
    ASSERT_EQ(0, CreateMainPluginByKey(kKey, second.PutOut()));

    ASSERT_NE(first.Get(), second.Get());
    // A count of 1 shows that the registry keeps no reference of its own, although it can still
    // list the instances, in order of creation.
    EXPECT_EQ(1u, static_cast<CPlugin*>(first.Get())->Count());
    EXPECT_EQ(1u, static_cast<CPlugin*>(second.Get())->Count());
    EXPECT_EQ(2u, VeldTesting::PluginCreationCount(kKey));
    EXPECT_EQ((std::vector<IKyUnknown*>{first.Get(), second.Get()}), VeldTesting::PluginInstances(kKey));
}

TEST_F(RegistryTest, RefusalsLeaveTheOutPointerNull)
{
    struct Case
    {
        const char* what;
        const KYCHAR* key;
        KYRESULT expected;
    };
    const Case cases[] = {
        {"unknown key", L"NoSuchPlugin", KY_R_CLASS_NOT_AVAILABLE},
        {"key differing in case", L"testplugina", KY_R_CLASS_NOT_AVAILABLE},
        {"empty key", L"", KY_R_INVALID_ARGUMENTS},
        {"null key", nullptr, KY_R_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases)
    {
        // Starts as a non-null dummy that is never dereferenced, so the null seen afterwards must
        // have been written by the call.
        IKyUnknown* out = reinterpret_cast<IKyUnknown*>(0x1);
        EXPECT_EQ(c.expected, CreateMainPluginByKey(c.key, &out)) << c.what;
        EXPECT_EQ(nullptr, out) << c.what;
    }
    EXPECT_EQ(KY_R_INVALID_POINTER, CreateMainPluginByKey(kKey, nullptr));
    // Refused calls do not count as creations.
    EXPECT_EQ(0u, VeldTesting::PluginCreationCount(kKey));
}

TEST_F(RegistryTest, FactoryFailuresArePassedOnWithoutAnInstance)
{
    VeldTesting::ReplacePluginFactory(kKey,
                                      [](IKyUnknown** out)
                                      {
                                          // Hands something out and still fails: the registry must drop it.
                                          MakePlugin<2>(out);
                                          // The instance made above carries one reference. If the
                                          // registry did not release it, s_Live would still be 1
                                          // in TearDown.
                                          return KY_R_ACCESS_DENIED;
                                      });
    IKyUnknown* out = nullptr;
    EXPECT_EQ(KY_R_ACCESS_DENIED, CreateMainPluginByKey(kKey, &out));
    EXPECT_EQ(nullptr, out);

    VeldTesting::ReplacePluginFactory(kKey,
                                      [](IKyUnknown** slot)
                                      {
                                          *slot = nullptr;
                                          return KYRESULT{0};
                                      });
    // A factory that reports success but delivers no instance is turned into an error, so callers
    // never get success with a null pointer.
    EXPECT_EQ(KY_R_CLASS_NOT_AVAILABLE, CreateMainPluginByKey(kKey, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, VeldTesting::PluginCreationCount(kKey));
}

TEST_F(RegistryTest, ReplacementWrapsTheDefaultUntilRestored)
{
    // Fetched before the replacement is set, so that the wrapper can call through to
    // MakePlugin<1>.
    VeldTesting::PluginFactory original = VeldTesting::GetDefaultPluginFactory(kKey);
    ASSERT_TRUE(original);
    int wrapped = 0;
    VeldTesting::ReplacePluginFactory(kKey,
                                      [&](IKyUnknown** out)
                                      {
                                          ++wrapped;
                                          return original(out);
                                      });
    VeldTesting::ReplacePluginFactory(kOtherKey, &MakePlugin<3>);

    CKyCompPtr<IKyUnknown> instance;
    ASSERT_EQ(0, CreateMainPluginByKey(kKey, instance.PutOut()));
    // Kind 1 together with one wrapped call shows that the wrapper ran and the default factory
    // made the instance.
    EXPECT_EQ(1, KindOf(instance));
    EXPECT_EQ(1, wrapped);
    // The pointer still holds the kind 1 plug-in; it has to be released when the pointer is
    // reused, or TearDown would find it alive.
    ASSERT_EQ(0, CreateMainPluginByKey(kOtherKey, instance.PutOut()));
    EXPECT_EQ(3, KindOf(instance));

    VeldTesting::RestorePluginFactory(kKey);
    ASSERT_EQ(0, CreateMainPluginByKey(kKey, instance.PutOut()));
    // Still 1: the creation after the restore went past the wrapper.
    EXPECT_EQ(1, wrapped);

    // A key that only a replacement made creatable is unknown again.
    VeldTesting::RestoreAllPluginFactories();
    IKyUnknown* out = nullptr;
    EXPECT_EQ(KY_R_CLASS_NOT_AVAILABLE, CreateMainPluginByKey(kOtherKey, &out));
    // kKey was created again just before, so zero shows that restoring everything also clears the
    // creation counts.
    EXPECT_EQ(0u, VeldTesting::PluginCreationCount(kKey));
}

TEST_F(RegistryTest, RegisteringAgainReplacesTheFactory)
{
    // Replaces the registered factory itself rather than laying a test replacement over it, so the
    // test registers MakePlugin<1> again at the end.
    ASSERT_EQ(0, VELDRegisterPluginFactory(kKey, &MakePlugin<4>));
    CKyCompPtr<IKyUnknown> instance;
    ASSERT_EQ(0, CreateMainPluginByKey(kKey, instance.PutOut()));
    EXPECT_EQ(4, KindOf(instance));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, VELDRegisterPluginFactory(kKey, nullptr));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, VELDRegisterPluginFactory(L"", &MakePlugin<4>));
    ASSERT_EQ(0, VELDRegisterPluginFactory(kKey, &MakePlugin<1>));
}

TEST_F(RegistryTest, AFactoryMayCreatePluginsByKeyItself)
{
    CKyCompPtr<IKyUnknown> inner;
    // The factory calls back into the registry while the outer creation is still running, so a
    // non-recursive lock held around the factory call would hang here.
    VeldTesting::ReplacePluginFactory(kOtherKey,
                                      [&](IKyUnknown** out)
                                      {
                                          const KYRESULT rc = CreateMainPluginByKey(kKey, inner.PutOut());
                                          // A failed inner creation is passed on and no outer
                                          // plug-in is made.
                                          return rc < 0 ? rc : MakePlugin<3>(out);
                                      });
    CKyCompPtr<IKyUnknown> outer;
    ASSERT_EQ(0, CreateMainPluginByKey(kOtherKey, outer.PutOut()));
    // Both creations succeeded, each with its own instance: the nested call filled inner before
    // outer was made.
    EXPECT_TRUE(inner);
}
} // namespace
