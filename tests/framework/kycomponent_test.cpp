/*
 * Runs KyCreateCoClassInstance through its successful and failing paths and checks what the
 * created object went through. A global script tells the test class which step has to fail and
 * counts its constructions, final releases and destructions. SetUp resets the script, each test
 * then creates through the factory, and TearDown compares the counts and the live handles. An
 * object left alive therefore fails its test even when the body has no check for it.
 */
#include "framework/kycomponent.h"

#include "framework/kycompptr.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace
{
struct ITestFirst : IKyUnknown
{
    virtual int First() = 0;

protected:
    // Protected and not virtual, so nobody can delete an object through this interface; it has to
    // end through Release.
    ~ITestFirst() = default;
};
struct ITestSecond : IKyUnknown
{
    virtual int Second() = 0;

protected:
    ~ITestSecond() = default;
};
constexpr KYUUID IID_ITestFirst = {0x7E570001, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr KYUUID IID_ITestSecond = {0x7E570002, 0x0002, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};
// CTestCoClass lists no face for this id, so every query for it has to be refused.
constexpr KYUUID IID_ITestUnanswered = {0x7E570003, 0x0003, 0x0003, {3, 3, 3, 3, 3, 3, 3, 3}};

// What the test class does and what happened to it; reset by each test.
struct CoClassScript
{
    KYRESULT FinalConstructResult = KY_R_OK;
    bool ConstructorThrowsBadAlloc = false;
    bool FinalConstructThrows = false;
    int Constructed = 0;
    int FinalReleased = 0;
    int Destroyed = 0;
    // Once false it stays false for the rest of the test, so one destructor that ran too early is
    // still seen in TearDown.
    bool FinalReleaseBeforeDestruction = true;
};
// The factory calls the constructor itself, so a test can reach the object before it exists only
// through a global.
CoClassScript g_Script;

// A creatable class with two faces, so the second face lives at another
// address than the object's IKyUnknown.
class CTestCoClass : public CKyCoClass, public ITestFirst, public ITestSecond, public CKyAtomicRefCount
{
public:
    CTestCoClass()
    {
        if (g_Script.ConstructorThrowsBadAlloc)
            throw std::bad_alloc();
        // Counted after the throw, because a constructor that throws is never followed by its
        // destructor. Counting earlier would leave Constructed at 1 and Destroyed at 0, and
        // TearDown would fail.
        ++g_Script.Constructed;
    }
    ~CTestCoClass() override
    {
        ++g_Script.Destroyed;
        // For one object FinalRelease has already raised FinalReleased to 1, and the line above
        // makes Destroyed 1 as well. If FinalRelease was skipped or came later, 0 meets 1 here and
        // the flag drops.
        if (g_Script.FinalReleased != g_Script.Destroyed)
            g_Script.FinalReleaseBeforeDestruction = false;
    }

    uint32_t AddRef() override { return IncrementRef(); }
    uint32_t Release() override { return ReleaseCoClass(*this); }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        // The order of the faces matters: IID_IKyUnknown is expected to come back as the first
        // one, ITestFirst. Each interface brings its own IKyUnknown base, so a plain cast of this
        // object to IKyUnknown would be ambiguous.
        return KyQueryInterface(
            iid, ppv, {KyFace<ITestFirst>(IID_ITestFirst, this), KyFace<ITestSecond>(IID_ITestSecond, this)});
    }
    int First() override { return 1; }
    int Second() override { return 2; }

    KYRESULT FinalConstruct() override
    {
        // Leaves by exception rather than by result; the factory is expected to catch it and
        // answer KY_R_FAIL.
        if (g_Script.FinalConstructThrows)
            throw std::runtime_error("FinalConstruct");
        return g_Script.FinalConstructResult;
    }
    void FinalRelease() noexcept override { ++g_Script.FinalReleased; }
};

constexpr KYUUID CLSID_TestCoClass = {0x7E57C1A5, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

class CoClassFactory : public ::testing::Test
{
protected:
    void SetUp() override { g_Script = CoClassScript(); }
    void TearDown() override
    {
        // Catches an object that was never deleted as well as one deleted twice.
        EXPECT_EQ(g_Script.Constructed, g_Script.Destroyed);
        EXPECT_TRUE(g_Script.FinalReleaseBeforeDestruction);
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
    }

    // Built with the fixture, before the test body runs, so what the body creates and does not
    // give back shows up as a difference.
    KyLiveHandleCheck m_Handles;
};

TEST_F(CoClassFactory, QueryRuleAnswersTheFaceOfEachIdWithOneReference)
{
    void* raw = nullptr;
    ASSERT_EQ(KyCreateCoClassInstance<CTestCoClass>(CLSID_TestCoClass, IID_ITestFirst, nullptr, &raw),
              KY_R_OK);
    CKyCompPtr<ITestFirst> first;
    // The factory hands out one reference and Attach takes it over without adding another, hence
    // the count of 1 below.
    first.Attach(static_cast<ITestFirst*>(raw));
    CTestCoClass* object = static_cast<CTestCoClass*>(first.Get());
    EXPECT_EQ(object->RefCount(), 1u);

    void* unknown = nullptr;
    EXPECT_EQ(first->QueryInterface(IID_IKyUnknown, &unknown), KY_R_OK);
    EXPECT_EQ(unknown, static_cast<void*>(static_cast<ITestFirst*>(object)))
        << "IKyUnknown is the first face";

    void* second = nullptr;
    EXPECT_EQ(first->QueryInterface(IID_ITestSecond, &second), KY_R_OK);
    ASSERT_EQ(second, static_cast<void*>(static_cast<ITestSecond*>(object)));
    EXPECT_EQ(static_cast<ITestSecond*>(second)->Second(), 2);
    // One reference each for first, unknown and second.
    EXPECT_EQ(object->RefCount(), 3u);

    // Starts as a non-null address, so the null found afterwards must have been written by the
    // refused query.
    void* none = &second;
    EXPECT_EQ(first->QueryInterface(IID_ITestUnanswered, &none), KY_R_NO_INTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(first->QueryInterface(IID_ITestSecond, nullptr), KY_R_INVALID_POINTER);
    EXPECT_EQ(object->RefCount(), 3u);

    // A void pointer has to be cast back to the interface it was answered as, because the cast
    // from void applies no offset between the faces.
    static_cast<ITestSecond*>(second)->Release();
    static_cast<IKyUnknown*>(unknown)->Release();
    EXPECT_EQ(g_Script.FinalReleased, 0);
    // Two of the three references are gone, so this release takes the count from 1 to 0 and must
    // run FinalRelease and the destructor.
    EXPECT_EQ(first.Release(), 0u);
    EXPECT_EQ(g_Script.FinalReleased, 1);
    EXPECT_EQ(g_Script.Destroyed, 1);
}

TEST_F(CoClassFactory, StoresTheClassIdAndACopyOfTheName)
{
    KYSTR name = KyCreateString(L"ReportingService");
    void* raw = nullptr;
    ASSERT_EQ(KyCreateCoClassInstance<CTestCoClass>(CLSID_TestCoClass, IID_ITestSecond, name, &raw), KY_R_OK);
    // Destroyed before the name is read back, so the check below holds only if the object made its
    // own copy.
    KyDestroyString(name);
    CKyCompPtr<ITestSecond> second;
    second.Attach(static_cast<ITestSecond*>(raw));
    const CTestCoClass* object = static_cast<CTestCoClass*>(second.Get());

    EXPECT_TRUE(object->GetClassId() == CKyUUID(CLSID_TestCoClass));
    EXPECT_STREQ(object->GetCreationName().c_str(), L"ReportingService");

    void* unnamed = nullptr;
    ASSERT_EQ(KyCreateCoClassInstance<CTestCoClass>(CLSID_TestCoClass, IID_ITestFirst, nullptr, &unnamed),
              KY_R_OK);
    CKyCompPtr<ITestFirst> first;
    first.Attach(static_cast<ITestFirst*>(unnamed));
    EXPECT_TRUE(static_cast<CTestCoClass*>(first.Get())->GetCreationName().IsEmpty());
}

struct FactoryFailure
{
    const char* Name;
    // Called in the test body, after SetUp; a change made to the script earlier would be wiped by
    // the reset.
    void (*Arrange)();
    KYUUID Iid;
    KYRESULT Expected;
    // Also the expected number of FinalRelease calls: 1 once the constructor has finished, 0 when
    // it threw.
    int ExpectedConstructed;
};

class CoClassFactoryFailure : public CoClassFactory, public ::testing::WithParamInterface<FactoryFailure>
{
};

// Every failure leaves a null out-pointer and nothing alive; an object that
// was built runs FinalRelease before it is deleted (checked in TearDown).
TEST_P(CoClassFactoryFailure, LeavesNothingAlive)
{
    const FactoryFailure& failure = GetParam();
    failure.Arrange();
    void* out = &g_Script;
    EXPECT_EQ(KyCreateCoClassInstance<CTestCoClass>(CLSID_TestCoClass, failure.Iid, nullptr, &out),
              failure.Expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_Script.Constructed, failure.ExpectedConstructed);
    EXPECT_EQ(g_Script.FinalReleased, failure.ExpectedConstructed);
}

// GoogleTest makes the returned text part of the test name, so each Name must be unique and
// consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoClassFactoryFailure,
    ::testing::Values(FactoryFailure{"InterfaceNotAnswered", [] {}, IID_ITestUnanswered, KY_R_NO_INTERFACE,
                                     1},
                      FactoryFailure{"FinalConstructFails",
                                     [] { g_Script.FinalConstructResult = KY_R_INVALID_OBJECT_STATE; },
                                     IID_ITestFirst, KY_R_INVALID_OBJECT_STATE, 1},
                      FactoryFailure{"FinalConstructThrows", [] { g_Script.FinalConstructThrows = true; },
                                     IID_ITestFirst, KY_R_FAIL, 1},
                      FactoryFailure{"NoStorage", [] { g_Script.ConstructorThrowsBadAlloc = true; },
                                     IID_ITestFirst, KY_R_OUT_OF_MEMORY, 0}),
    [](const ::testing::TestParamInfo<FactoryFailure>& param) { return std::string(param.param.Name); });

TEST_F(CoClassFactory, NullOutPointerBuildsNothing)
{
    EXPECT_EQ(KyCreateCoClassInstance<CTestCoClass>(CLSID_TestCoClass, IID_ITestFirst, nullptr, nullptr),
              KY_R_INVALID_POINTER);
    // The out-pointer has to be checked before anything is built, since an object created here
    // could not be handed to anyone.
    EXPECT_EQ(g_Script.Constructed, 0);
}
} // namespace
