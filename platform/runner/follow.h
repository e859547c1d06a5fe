// Following the run on stdout, through what the host can see of the module:
// the trigger the scheduler holds when it fires, the module's own trace lines
// and alarms, and the pool's tasks. One line per firing, naming the
// configured trigger when its values name exactly one, and one line per
// report creator run when it ends.
#pragma once

#include "framework/kyuuid.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ReportingHost
{
class CHostSession;

class CRunFollower
{
public:
    CRunFollower();
    // Stops following: no line is printed afterwards.
    ~CRunFollower();
    CRunFollower(const CRunFollower&) = delete;
    CRunFollower& operator=(const CRunFollower&) = delete;

    // Reads the configured triggers and tasks again; called once the service
    // is ready and after every applied file.
    void Refresh(const CHostSession& session);

    struct CState;

private:
    std::shared_ptr<CState> m_State;
    uint64_t m_TraceKey = 0;
};
} // namespace ReportingHost
