// Fixture of the tests that make and destroy core-library handles: exact handle
// tracking is on for the test (a double destroy, or a destroy of a pointer the
// core library never handed out, aborts), and every handle the test made is
// destroyed again by its end.
//
//   class KyStringTest : public KyTest::CHandleTrackingTest {};
#pragma once

#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

namespace KyTest
{
class CHandleTrackingTest : public ::testing::Test
{
protected:
    void SetUp() override { KyTestSetHandleTracking(true); }
    void TearDown() override
    {
        EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText();
        KyTestSetHandleTracking(false);
    }

    KyLiveHandleCheck m_Handles;
};
} // namespace KyTest
