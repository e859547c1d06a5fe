// The task that runs the report creator for one report task on a thread of
// the report scheduler's creator pool.
//
// The creator is started without a shell, so that no configured value (the
// project argument, the execution path, PATH) can change what runs: the
// program "node", looked up in the extended PATH, runs with the argument
// vector node --max-old-space-size=4096 index.js in the working directory
// <execution path>KESHCreator/JS, with the process's environment, PATH
// extended by the execution path, and PROCESS_NAME, PROJ_ID and TASK_ID set.
// It starts in a process group of its own, with only standard input, output
// and error open, every signal at its default and none blocked. Its standard
// output is read through a pipe, the first MiB kept and the rest dropped,
// while its end is watched; once it has ended, the pipe is read for at most a
// second more, and a process it started that still holds the pipe then ends
// with its process group. A creator that cannot be started raises the alarm
// "ReportingSystemAlarms.ReportCreatorCannotBeStarted:ReportCreatorCannotBeStarted";
// a task taken up after the report scheduler's shut-down began starts nothing
// and raises nothing.
#pragma once

#include "service/keshservicelib/scheduler/creatorchildren.h"

#include "framework/kycomponent.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include "kycore/kyresult.h"
#include <kycore/kycollections.h>
#include <pi/threadpool.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KESH
{
// What ExecuteCommand starts: everything is passed as it is, nothing is read
// by a shell.
struct CCreatorCommand
{
    std::string WorkingDirectory;
    // Looked up in SearchPath unless it holds a '/'.
    std::string Program;
    // argv[0] first.
    std::vector<std::string> Arguments;
    // The child's whole environment, "NAME=value" each.
    std::vector<std::string> Environment;
    // The PATH that the program is looked up in (the one in Environment).
    std::string SearchPath;

    // The equivalent command line for a POSIX shell, every value quoted; for
    // the trace only, never run.
    std::string ToShellText() const;
};

class CCreateCreatorTask final : public PI::ITask, public CKyAtomicRefCount
{
public:
    // executionPath: the runtime executable's folder, ending with its
    // separator; projectId: the project argument (its braces are dropped);
    // taskId and taskName: the report task's. children: where the running
    // creator is recorded so that the scheduler's deactivation can end it;
    // null records it nowhere.
    CCreateCreatorTask(const CKyString& executionPath, const CKyString& projectId, const KYUUID& taskId,
                       const CKyString& taskName, std::shared_ptr<CCreatorChildren> children = nullptr);

    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    // PI::ITask
    void Execute() override;
    KYRESULT GetName(KYSTR* pName) override;

    // Starts the command and appends what it writes to its standard output
    // (bytes kept by count, the first MiB of them; leftOut, when given, gets
    // how many were dropped); waits for its end. 0 when it could be started,
    // KY_R_INVALID_OBJECT_STATE when the report scheduler is shutting down,
    // KY_R_FAIL when it could not be started otherwise.
    KYRESULT ExecuteCommand(const CCreatorCommand& command, std::string& output, uint64_t* leftOut = nullptr);
    // Raises the alarm through an alarm source of its own; attributes may be null.
    static KYRESULT TriggerAlarm(KYSTR alarmName, IKyMapIDToVariant* pAttributes);

    // The command for one run with this process name (tests read it).
    CCreatorCommand BuildCommand(const CKyString& processName) const;

    const CKyString& GetExecutionPath() const noexcept { return m_ExecutionPath; }
    const CKyString& GetProjectId() const noexcept { return m_ProjectId; }
    const CKyUUID& GetTaskId() const noexcept { return m_TaskId; }
    const CKyString& GetTaskName() const noexcept { return m_TaskName; }

private:
    ~CCreateCreatorTask() override = default;

    CKyString m_Name;
    CKyString m_ExecutionPath;
    CKyString m_ProjectId;
    CKyUUID m_TaskId;
    CKyString m_TaskName;
    std::shared_ptr<CCreatorChildren> m_Children;
};
} // namespace KESH
