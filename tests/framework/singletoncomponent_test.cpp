/*
 * Checks the activation counting of PI::CSingletonComponent through a subclass whose two hooks
 * count their runs, return a result chosen by the test and can run a callback. The fixture owns
 * one reference to such a component and captures the PI/Basics trace, so a test scripts the hooks,
 * calls Activate and Deactivate, then compares returned codes, hook runs, activation count and
 * trace lines. A script must be set before the call that reaches its hook. One test drops the
 * fixture's reference itself and clears the pointer, which TearDown allows for.
 */
#include "framework/singletoncomponent.h"

#include "framework/kycompptr.h"
#include "support/tracecapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>

namespace
{
// Hooks that count their runs, answer scripted results and may run an action
// (re-entry, a throw) while the component's lock is held.
class CTestSingleton : public PI::CSingletonComponent
{
public:
    KYRESULT FirstResult = KY_R_OK;
    KYRESULT LastResult = KY_R_OK;
    std::function<void()> DuringFirst;
    std::function<void()> DuringLast;
    int FirstRuns = 0;
    int LastRuns = 0;
    // Starts at a value no test expects, so the check for 0 in the first test fails if the
    // shut-down hook stored no count.
    uint32_t CountDuringLast = 0xFFFFFFFFu;

protected:
    KYRESULT OnFirstActivation() override
    {
        // Counted before the callback, so a run that throws is counted although it never reaches
        // its answer.
        ++FirstRuns;
        if (DuringFirst)
            DuringFirst();
        return FirstResult;
    }
    KYRESULT OnLastDeactivation() override
    {
        ++LastRuns;
        CountDuringLast = GetActivationCount();
        if (DuringLast)
            DuringLast();
        return LastResult;
    }
};

class SingletonComponent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Trace.SetLevel("PI", "Basics", 2);
        m_Component = new CTestSingleton();
        // The fixture's one reference, given back in TearDown; the count of 1 at the end of the
        // last test relies on it.
        m_Component->AddRef();
    }
    void TearDown() override
    {
        if (m_Component != nullptr)
            m_Component->Release();
    }

    TraceCapture m_Trace;
    CTestSingleton* m_Component = nullptr;
};

TEST_F(SingletonComponent, OnlyTheFirstActivationAndTheLastDeactivationRunAHook)
{
    struct Step
    {
        KYRESULT (PI::CSingletonComponent::*Call)();
        int FirstRuns, LastRuns;
        uint32_t Count;
        bool Active;
    };
    const Step steps[] = {
        {&PI::CSingletonComponent::Activate, 1, 0, 1, true},
        {&PI::CSingletonComponent::Activate, 1, 0, 2, true},
        {&PI::CSingletonComponent::Deactivate, 1, 0, 1, true},
        {&PI::CSingletonComponent::Deactivate, 1, 1, 0, false},
    };
    int index = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(index++);
        EXPECT_EQ((m_Component->*step.Call)(), KY_R_OK);
        EXPECT_EQ(m_Component->FirstRuns, step.FirstRuns);
        EXPECT_EQ(m_Component->LastRuns, step.LastRuns);
        EXPECT_EQ(m_Component->GetActivationCount(), step.Count);
        EXPECT_EQ(m_Component->IsActive(), step.Active);
    }
    EXPECT_EQ(m_Component->CountDuringLast, 0u) << "the count is 0 while the shut-down hook runs";
    EXPECT_EQ(m_Trace.Count(), 0u) << m_Trace.Dump();
}

TEST_F(SingletonComponent, ExtraDeactivateIsTracedAndAnsweredZero)
{
    EXPECT_EQ(m_Component->Deactivate(), KY_R_OK);
    EXPECT_EQ(m_Component->LastRuns, 0);
    const auto lines = m_Trace.Lines("PI", "Basics");
    ASSERT_EQ(lines.size(), 1u) << m_Trace.Dump();
    EXPECT_EQ(lines[0].Text, "Component already deactivated");
    EXPECT_EQ(lines[0].Level(), 2u);

    // Drops the line of the first call; otherwise the count of 0 below could not show that the
    // second call wrote nothing.
    m_Trace.Clear();
    m_Trace.SetLevel("PI", "Basics", 1);
    EXPECT_EQ(m_Component->Deactivate(), KY_R_OK);
    EXPECT_EQ(m_Trace.Count(), 0u) << "below level 2 nothing is written";
}

TEST_F(SingletonComponent, FailedFirstActivationCountsNothingAndRunsAgainNextTime)
{
    m_Component->FirstResult = KY_R_INVALID_OBJECT_STATE;
    EXPECT_EQ(m_Component->Activate(), KY_R_INVALID_OBJECT_STATE);
    EXPECT_EQ(m_Component->GetActivationCount(), 0u);
    EXPECT_FALSE(m_Component->IsActive());

    m_Component->FirstResult = KY_R_OK;
    EXPECT_EQ(m_Component->Activate(), KY_R_OK);
    // 2 because the failed attempt ran the hook too: the count stayed at 0, so the next Activate
    // was again a first one.
    EXPECT_EQ(m_Component->FirstRuns, 2);
    EXPECT_EQ(m_Component->GetActivationCount(), 1u);
    EXPECT_EQ(m_Component->Deactivate(), KY_R_OK);
}

TEST_F(SingletonComponent, ShutDownResultIsAnsweredAndTheComponentIsInactiveAnyway)
{
    m_Component->LastResult = KY_R_FAIL;
    ASSERT_EQ(m_Component->Activate(), KY_R_OK);
    EXPECT_EQ(m_Component->Deactivate(), KY_R_FAIL);
    EXPECT_FALSE(m_Component->IsActive());
    EXPECT_EQ(m_Component->GetActivationCount(), 0u);
}

// No exception leaves Activate or Deactivate; a thrown hook counts as failed.
TEST_F(SingletonComponent, ThrowingHookAnswersAFailureCode)
{
    m_Component->DuringFirst = [] { throw std::bad_alloc(); };
    EXPECT_EQ(m_Component->Activate(), KY_R_OUT_OF_MEMORY);
    EXPECT_EQ(m_Component->GetActivationCount(), 0u);
    EXPECT_FALSE(m_Component->IsActive());

    m_Component->DuringFirst = nullptr;
    // Throws something that is no std::exception: bad_alloc above has its own code, this gives
    // KY_R_FAIL.
    m_Component->DuringLast = [] { throw 42; };
    ASSERT_EQ(m_Component->Activate(), KY_R_OK);
    EXPECT_EQ(m_Component->Deactivate(), KY_R_FAIL);
    EXPECT_FALSE(m_Component->IsActive());
}

TEST_F(SingletonComponent, HookMayReenterOnTheSameThread)
{
    KYRESULT inner = KY_R_FAIL;
    m_Component->DuringFirst = [this, &inner]
    {
        m_Component->DuringFirst = nullptr;
        inner = m_Component->Deactivate();
    };
    EXPECT_EQ(m_Component->Activate(), KY_R_OK);
    EXPECT_EQ(inner, KY_R_OK);
    EXPECT_TRUE(m_Trace.Contains("Component already deactivated"));
    // 1, not 0: the inner Deactivate ran while the count was still 0 and took nothing away, and
    // the outer Activate was counted after the hook.
    EXPECT_EQ(m_Component->GetActivationCount(), 1u);
    EXPECT_EQ(m_Component->Deactivate(), KY_R_OK);
}

TEST_F(SingletonComponent, ReleasedWhileActiveTracesTheMissingDeactivations)
{
    ASSERT_EQ(m_Component->Activate(), KY_R_OK);
    ASSERT_EQ(m_Component->Activate(), KY_R_OK);
    ASSERT_EQ(m_Component->Deactivate(), KY_R_OK);
    // A local, since the component's own LastRuns cannot be read once the last reference is gone.
    int lastRuns = -1;
    m_Component->DuringLast = [&lastRuns] { lastRuns = 1; };

    EXPECT_EQ(m_Component->Release(), 0u);
    m_Component = nullptr;

    EXPECT_EQ(lastRuns, -1) << "destruction does not run the shut-down hook";
    // Looked up by its format text with %1; the written text has the number filled in: 2
    // activations less 1 deactivation leave 1.
    const auto line = m_Trace.Find("Missing number of deactivations. %1");
    ASSERT_TRUE(line) << m_Trace.Dump();
    EXPECT_EQ(line->Text, "Missing number of deactivations. 1");
    EXPECT_EQ(line->Level(), 2u);
    EXPECT_EQ(line->Subcomponent, "Basics");
}

TEST_F(SingletonComponent, AnswersTheLifecycleFaceOnly)
{
    void* face = nullptr;
    ASSERT_EQ(m_Component->QueryInterface(IID_IKyComponentLifecycle, &face), KY_R_OK);
    EXPECT_EQ(face, static_cast<void*>(static_cast<IKyComponentLifecycle*>(m_Component)));
    EXPECT_EQ(m_Component->RefCount(), 2u);
    static_cast<IKyComponentLifecycle*>(face)->Release();

    ASSERT_EQ(m_Component->QueryInterface(IID_IKyUnknown, &face), KY_R_OK);
    // Same pointer for both ids. The inner cast picks the base subobject, whose address may differ
    // from that of the component.
    EXPECT_EQ(face, static_cast<void*>(static_cast<IKyComponentLifecycle*>(m_Component)));
    static_cast<IKyUnknown*>(face)->Release();

    const KYUUID other = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(m_Component->QueryInterface(other, &face), KY_R_NO_INTERFACE);
    // face still held the pointer of the previous query, so null shows that a refused query clears
    // it.
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(m_Component->RefCount(), 1u);
}
} // namespace
