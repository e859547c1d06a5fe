// Helpers shared by the core library's test programs.
#pragma once

#include "kycore/kyresult.h"

#include <kycore/kycore.h>
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Owning holders, so that a failed assertion does not also leak.
struct KyStrDeleter
{
    void operator()(KYCHAR* s) const { KyDestroyString(s); }
};
using KyUniqueStr = std::unique_ptr<KYCHAR, KyStrDeleter>;

struct KyVariantHolder
{
    KYVARIANT V;
    KyVariantHolder() { KyVariantInit(&V); }
    ~KyVariantHolder() { KyVariantClear(&V); }
    KyVariantHolder(const KyVariantHolder&) = delete;
    KyVariantHolder& operator=(const KyVariantHolder&) = delete;
};

inline std::wstring TextOf(const KYCHAR* s)
{
    return s ? std::wstring(s) : std::wstring();
}

// Every test of the core library ends with the live-handle counts where they
// started.
class KyCoreTest : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_TRUE(m_Handles.Balanced()) << m_Handles.DeltaText(); }

    KyLiveHandleCheck m_Handles;
};
