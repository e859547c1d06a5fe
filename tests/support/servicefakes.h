// Counting fakes of the host's side of the service's interface: the observer,
// the commit callback and the read callback. Each records what it was called
// with; they are owned by the test.
#pragma once

#include "support/countingfake.h"

#include "framework/kycompptr.h"
#include <pi/attributeread.h>
#include <pi/configurationdata.h>
#include <pi/objectframework.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace KyTest
{
// Calls is one total over all the counted notifications, so a test that must tell them apart has
// to trigger them one at a time. The two reserved slots leave it unchanged. It is atomic because
// no lock guards it.
class CFakeObserver : public TCountingFake<PI::IObjectNotification>
{
public:
    CFakeObserver() : TCountingFake({PI::IID_IObjectNotification}) {}
    void OnAttributeChanged(PI::IObject*, uint32_t, const KYVARIANT&, const KYVARIANT&) override { ++Calls; }
    void OnReset() override { ++Calls; }
    void OnCreate(PI::IObject*, bool, PI::IObject*) override { ++Calls; }
    void OnDelete(PI::IObject*) override { ++Calls; }
    void Reserved7() override {}
    void Reserved8() override {}
    void OnSynchronize(uint32_t, IKyUnknown*) override { ++Calls; }

    std::atomic<uint32_t> Calls{0};
};

// Keeps the values of the latest reply only; an earlier one survives just as a step in Calls.
class CFakeConfigurationReply : public TCountingFake<PI::IConfigurationReply>
{
public:
    CFakeConfigurationReply() : TCountingFake({PI::IID_IConfigurationReply}) {}
    KYRESULT OnCommitResult(KYRESULT result, uint32_t systemId, PI::IOstraTransactionErrorDataArray* report,
                            bool moreToCome) override
    {
        // One lock covers the counter and the values, so a test that takes m_Mutex while reading
        // sees them all from the same reply.
        std::lock_guard lock(m_Mutex);
        ++Calls;
        Result = result;
        SystemId = systemId;
        HadReport = report != nullptr;
        MoreToCome = moreToCome;
        return KY_R_OK;
    }

    std::mutex m_Mutex;
    uint32_t Calls = 0;
    // Starts at 1, and MoreToCome starts true, so a final reply with result 0 differs visibly from
    // no reply at all.
    KYRESULT Result = 1;
    uint32_t SystemId = 0;
    // The report's interfaces are read by the commit's own tests.
    bool HadReport = false;
    bool MoreToCome = true;
};

class CFakeReadReply : public TCountingFake<PI::IReadAttributesReply>
{
public:
    CFakeReadReply() : TCountingFake({PI::IID_IReadAttributesReply}) {}
    KYRESULT OnReadResult(KYRESULT result, uint32_t systemId, PI::IAttributeDataArray* answers,
                          bool moreToCome) override
    {
        std::lock_guard lock(m_Mutex);
        ++Calls;
        Result = result;
        SystemId = systemId;
        // Holds the array beyond the callback, so a test can look into the answers afterwards.
        Answers = answers;
        AnswerCount = 0;
        // UINT32_MAX marks a null array or a failing Count, while an array that is really empty
        // gives 0.
        if (answers == nullptr || answers->Count(&AnswerCount) < 0)
            AnswerCount = UINT32_MAX;
        MoreToCome = moreToCome;
        return KY_R_OK;
    }

    std::mutex m_Mutex;
    uint32_t Calls = 0;
    KYRESULT Result = 1;
    uint32_t SystemId = 0;
    CKyCompPtr<PI::IAttributeDataArray> Answers;
    uint32_t AnswerCount = 0;
    bool MoreToCome = true;
};
} // namespace KyTest
