#include "check.h"

#include "apply.h"
#include "configfile.h"
#include "projectcopy.h"
#include "session.h"
#include "support.h"

#include "host/hostproject.h"
#include "host/scheduler/schedulertesting.h"

#include <filesystem>

namespace ReportingHost
{
int CheckFile(const COptions& options)
{
    {
        std::string why;
        if (!IsReadableRegularFile(options.CheckFile, why))
        {
            COutput::Error("--check " + options.CheckFile + ": " + why);
            return 2;
        }
    }
    CProjectCopy copy;
    std::string message;
    std::filesystem::path project;
    if (!options.ProjectFolder.empty())
    {
        std::error_code ec;
        project = std::filesystem::absolute(options.ProjectFolder, ec).lexically_normal();
        // A missing folder is checked as an empty project; anything else
        // that is no folder is no project at all.
        if (std::filesystem::exists(project, ec) && !std::filesystem::is_directory(project, ec))
        {
            COutput::Error("--check: --project " + project.string() + " is not a folder");
            return 2;
        }
    }
    // A stop from here on removes the copy.
    CHostSession::HoldStopSignals();
    if (copy.Make(project, false, message) != CProjectCopy::EResult::Made)
    {
        COutput::Error("--check: " + message);
        return 1;
    }
    std::error_code ec;
    const bool empty =
        project.empty() ||
        !std::filesystem::exists(project / std::filesystem::path(HostRuntime::DefaultDatabaseFile), ec);
    Output().Line("checking " + options.CheckFile + " against " +
                  (empty ? std::string("an empty project") : "a copy of " + project.string()) +
                  "; the project is left as it is");
    COptions onCopy = options;
    onCopy.ProjectFolder = copy.Folder().string();
    CHostSession session(onCopy);
    if (!session.Prepare())
        return 2;
    // Nothing fires while the file is checked: the scheduler's clock stands
    // still at this moment.
    HostRuntime::CSchedulerHost::UseSimulatedClock(HostRuntime::CSchedulerHost::Now());
    int status = 1;
    if (session.Start())
        status = ApplyFile(session, options.CheckFile, EApplyMode::Check);
    else if (session.FileRefused())
        status = 2;
    else if (CHostSession::StopRequested())
        // An interrupted check has decided nothing about the file.
        COutput::Error("--check " + options.CheckFile + ": stopped by a signal before the file was checked");
    session.Shutdown();
    return status;
}
} // namespace ReportingHost
