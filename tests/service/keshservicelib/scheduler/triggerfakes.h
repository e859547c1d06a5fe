// A listener of the trigger objects that records what it was told and may
// run a test's action inside OnConfigurationChange.
#pragma once

#include "kycore/kyresult.h"

#include "support/countingfake.h"

#include <pi/scheduler.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace TriggerTest
{
class CFakeListener : public KyTest::TCountingFake<PI::ITriggerConfigurationChange>
{
public:
    CFakeListener() : TCountingFake({PI::IID_ITriggerConfigurationChange}) {}

    std::function<void(PI::ITrigger*)> Action;

    KYRESULT OnConfigurationChange(PI::ITrigger* trigger) override
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Told.push_back(trigger);
        }
        if (Action)
            Action(trigger);
        return KY_R_OK;
    }
    std::vector<PI::ITrigger*> Told() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Told;
    }
    size_t Count() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Told.size();
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<PI::ITrigger*> m_Told;
};
} // namespace TriggerTest
