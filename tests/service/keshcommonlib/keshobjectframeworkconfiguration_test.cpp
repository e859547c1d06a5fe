/*
 * Checks a configuration object that answers from fixed values: a component name, a storage flag
 * of 1 and an instance name for storage kinds 1 and 2, with KY_R_NOT_SUPPORTED for its remaining
 * settings. A null out-pointer to a supported or unsupported getter is refused first and traced as
 * an error, while an unsupported setting is answered silently and leaves the caller's variable as
 * it was. Names go out as new strings that the caller destroys. The fixture compares live handles
 * after each test, so a string that is not destroyed fails the test that asked for it.
 */
#include "service/keshcommonlib/keshobjectframeworkconfiguration.h"

#include "framework/kycompptr.h"
#include "kycore/kyresult.h"
#include "support/tracecapture.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{
using KESH::CKESHObjectFrameworkConfiguration;

class ObjectFrameworkConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Tracking is on from before the configuration is created until after the balance has been
        // read, so its whole life is covered.
        KyTestSetHandleTracking(true);
        m_Trace.SetLevel("KESH", "KESHCommonLib", 2);
        m_Configuration = new CKESHObjectFrameworkConfiguration();
    }
    void TearDown() override
    {
        // Released by hand because the member would otherwise live until the fixture is destroyed,
        // after the balance check, and whatever it still held would count as a leak.
        m_Configuration.Release();
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
        KyTestSetHandleTracking(false);
    }

    KyLiveHandleCheck m_Handles;
    TraceCapture m_Trace;
    CKyCompPtr<PI::IObjectFrameworkConfiguration> m_Configuration;
};

TEST_F(ObjectFrameworkConfigurationTest, NullOutPointersAreRefusedWithTheirCondition)
{
    // A borrowed raw pointer that the lambdas copy; the fixture's reference keeps the object alive
    // while they run.
    PI::IObjectFrameworkConfiguration* c = m_Configuration;
    struct Case
    {
        const char* operation;
        const char* condition;
        std::function<KYRESULT()> call;
    };
    // The operation and condition are pasted into the expected trace text, so they must match the
    // traced spelling exactly, including the name of the parameter.
    const Case cases[] = {
        {"GetComponent", "pComponent != nullptr", [c] { return c->GetComponent(nullptr); }},
        {"GetLoggingConfiguration", "ppLoggingConfiguration != nullptr",
         [c] { return c->GetLoggingConfiguration(nullptr); }},
        {"GetLoggingSupport", "pLogAccessSupport != nullptr", [c] { return c->GetLoggingSupport(nullptr); }},
        {"GetLoggingServiceId", "pServiceId != nullptr", [c] { return c->GetLoggingServiceId(nullptr); }},
        {"GetRdfBuildNumer", "pRdfBuildNumber != nullptr", [c] { return c->GetRdfBuildNumer(nullptr); }},
        // The out-pointer is tested before the kind.
        {"GetStorageInstanceName", "pInstanceName != nullptr",
         [c] { return c->GetStorageInstanceName(1, nullptr); }},
        {"GetStorageSupport", "pPersistencySupport != nullptr",
         [c] { return c->GetStorageSupport(nullptr); }},
        {"GetTransientSupport", "pTransientSupport != nullptr",
         [c] { return c->GetTransientSupport(nullptr); }},
    };
    for (const Case& test : cases)
    {
        m_Trace.Clear();
        EXPECT_EQ(test.call(), KY_R_INVALID_ARGUMENTS) << test.operation;
        const std::string expected = std::string("Precondition unsatisfied. Function: "
                                                 "KESH::CKESHObjectFrameworkConfiguration::") +
                                     test.operation + ", Condition: " + test.condition +
                                     ". Will return KY_R_INVALID_ARGUMENTS";
        // Comparing the whole list also proves that exactly one line was written. For the first
        // case it ends in "GetComponent, Condition: pComponent != nullptr. Will return
        // KY_R_INVALID_ARGUMENTS".
        EXPECT_EQ(m_Trace.Texts(), std::vector<std::string>{expected}) << test.operation;
    }

    // The refusal is written at level 2, so a limit of 1 silences it while the result stays the
    // same.
    m_Trace.SetLevel("KESH", "KESHCommonLib", 1);
    m_Trace.Clear();
    EXPECT_EQ(c->GetComponent(nullptr), KY_R_INVALID_ARGUMENTS) << "the same answer below the error level";
    EXPECT_EQ(m_Trace.Count(), 0u);
}

TEST_F(ObjectFrameworkConfigurationTest, UnsupportedSettingsWriteNothing)
{
    // Every variable starts with a value that is neither null nor zero, so a getter that cleared
    // its output before refusing would be caught below.
    IKyUnknown* logging = reinterpret_cast<IKyUnknown*>(this);
    uint8_t support = 7;
    KYUUID serviceId{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    uint32_t buildNumber = 7;
    uint8_t transient = 7;
    EXPECT_EQ(m_Configuration->GetLoggingConfiguration(&logging), KY_R_NOT_SUPPORTED);
    EXPECT_EQ(m_Configuration->GetLoggingSupport(&support), KY_R_NOT_SUPPORTED);
    EXPECT_EQ(m_Configuration->GetLoggingServiceId(&serviceId), KY_R_NOT_SUPPORTED);
    EXPECT_EQ(m_Configuration->GetRdfBuildNumer(&buildNumber), KY_R_NOT_SUPPORTED);
    EXPECT_EQ(m_Configuration->GetTransientSupport(&transient), KY_R_NOT_SUPPORTED);
    // Unlike the getters above, this one answers a null pointer with KY_R_NOT_SUPPORTED and makes
    // no argument check.
    EXPECT_EQ(m_Configuration->Reserved5(nullptr), KY_R_NOT_SUPPORTED);
    EXPECT_EQ(logging, reinterpret_cast<IKyUnknown*>(this));
    EXPECT_EQ(support, 7);
    EXPECT_EQ(serviceId.Data1, 0x11111111u);
    EXPECT_EQ(buildNumber, 7u);
    EXPECT_EQ(transient, 7);
    EXPECT_EQ(m_Trace.Count(), 0u);

    // Starts at 0 because the supported answer is 1; a call that wrote nothing would fail.
    uint8_t persistency = 0;
    EXPECT_EQ(m_Configuration->GetStorageSupport(&persistency), KY_R_OK);
    EXPECT_EQ(persistency, 1);
}

TEST_F(ObjectFrameworkConfigurationTest, StorageInstanceNamesByKind)
{
    struct Case
    {
        uint32_t kind;
        KYRESULT expected;
        const KYCHAR* name;
    };
    // Kinds 0 and 3 lie just outside the supported pair 1 and 2, and 0xFFFFFFFF is the largest
    // value the parameter can hold.
    for (const Case& c :
         {Case{1, KY_R_OK, L"StorageManager_Reporting_SqlServer"},
          Case{2, KY_R_OK, L"StorageManager_Reporting_Sqlite"}, Case{0, KY_R_NOT_SUPPORTED, nullptr},
          Case{3, KY_R_NOT_SUPPORTED, nullptr}, Case{0xFFFFFFFFu, KY_R_NOT_SUPPORTED, nullptr}})
    {
        // A local array serves as the starting value. It was not allocated as a string of the
        // framework, so it must never reach KyDestroyString; the refused kinds therefore leave
        // through the continue.
        KYCHAR untouched[] = L"untouched";
        KYSTR name = untouched;
        EXPECT_EQ(m_Configuration->GetStorageInstanceName(c.kind, &name), c.expected) << c.kind;
        if (c.name == nullptr)
        {
            EXPECT_EQ(name, untouched) << c.kind;
            continue;
        }
        // Has to stop the test here, because going on would destroy the local array.
        ASSERT_NE(name, untouched);
        EXPECT_STREQ(name, c.name);
        KyDestroyString(name);
    }
}

TEST_F(ObjectFrameworkConfigurationTest, EveryComponentCallHandsOutItsOwnCopy)
{
    KYSTR first = nullptr;
    KYSTR second = nullptr;
    ASSERT_EQ(m_Configuration->GetComponent(&first), KY_R_OK);
    ASSERT_EQ(m_Configuration->GetComponent(&second), KY_R_OK);
    EXPECT_STREQ(first, L"Reporting");
    EXPECT_STREQ(second, L"Reporting");
    // Two addresses are required, as each caller destroys its own string; a shared one would be
    // destroyed twice.
    EXPECT_NE(first, second);
    KyDestroyString(first);
    KyDestroyString(second);

    // A name that does not convert is answered as a new empty text.
    CKyCompPtr<PI::IObjectFrameworkConfiguration> unnamed(new CKESHObjectFrameworkConfiguration("\xC3\x28"));
    KYSTR empty = nullptr;
    ASSERT_EQ(unnamed->GetComponent(&empty), KY_R_OK);
    // The failed conversion still gives success and an allocated string, so a caller can read and
    // destroy it like any other name.
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, L"");
    KyDestroyString(empty);
}

TEST_F(ObjectFrameworkConfigurationTest, AnswersOnlyItsOwnInterface)
{
    void* out = nullptr;
    ASSERT_EQ(m_Configuration->QueryInterface(PI::IID_IObjectFrameworkConfiguration, &out), KY_R_OK);
    EXPECT_EQ(out, m_Configuration.Get());
    // Gives back the reference that the successful query added; the final count of 1 depends on
    // it.
    m_Configuration->Release();
    EXPECT_EQ(m_Configuration->QueryInterface(PI::IID_IObjectFrameworkReply, &out), KY_R_NO_INTERFACE);
    EXPECT_EQ(out, nullptr);
    m_Configuration->AddRef();
    EXPECT_EQ(m_Configuration->Release(), 1u);
}
} // namespace
