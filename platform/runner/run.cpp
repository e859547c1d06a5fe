/*
 * Carries one run of the host from prepared options to an exit status. RunProject owns the session
 * and the follower, and RunSession starts the service, then hands the files to ApplyFile one at a
 * time, refreshing the follower after the start and after each success. RunUntilEnd then blocks in
 * CHostSession::WaitForStop, waking for the next due tag write, the end time or a signal.
 * Exceptions from these steps are turned into a status in RunProject, so that Shutdown still
 * follows.
 */
#include "run.h"

#include "apply.h"
#include "configfile.h"
#include "follow.h"
#include "session.h"
#include "support.h"

#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include "framework/kyvariant.h"
#include "host/scheduler/schedulertesting.h"
#include "host/threadpool/threadpool.h"
#include <pi/scheduler.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ReportingHost
{
namespace
{
constexpr uint32_t GoodQuality = 0xC0;

// Picks the variant's type from the spelling: "true" becomes a bool, "42" an Int32, "3000000000" a
// UInt32 because it exceeds INT32_MAX, while "5000000000", "1.5" and "TRUE" stay text.
bool TagValue(const std::string& text, CKyVariant& value)
{
    if (text == "true" || text == "false")
    {
        value = CKyVariant::FromBool(text == "true");
        return true;
    }
    // strtoll reports overflow through errno but leaves it alone on success, so a stale value
    // would turn a valid number into text.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    // Empty text also leaves end at the terminating zero, so without the empty test it would be
    // taken for the number 0.
    if (!text.empty() && *end == '\0' && errno == 0)
    {
        if (number >= INT32_MIN && number <= INT32_MAX)
            value = CKyVariant::FromInt32(static_cast<int32_t>(number));
        else if (number >= 0 && number <= UINT32_MAX)
            value = CKyVariant::FromUInt32(static_cast<uint32_t>(number));
        else
            value = CKyVariant(CKyString(text.c_str()));
        return true;
    }
    value = CKyVariant(CKyString(text.c_str()));
    return true;
}
void RunUntilEnd(const COptions& options)
{
    struct CPending
    {
        std::chrono::steady_clock::time_point Due;
        CTagWrite Write;
    };
    // One base for the writes and the end: both count from here, after the files were applied, not
    // from the program's start.
    const auto start = std::chrono::steady_clock::now();
    std::vector<CPending> writes;
    for (const CTagWrite& write : options.TagWrites)
        writes.push_back({start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(write.Seconds)),
                          write});
    // Stable, so writes due at the same time keep their command-line order and the last one given
    // wins.
    std::stable_sort(writes.begin(), writes.end(),
                     [](const CPending& a, const CPending& b) { return a.Due < b.Due; });
    std::optional<std::chrono::steady_clock::time_point> end;
    if (options.RunForSeconds)
        end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(*options.RunForSeconds));
    Output().Line(end ? "running for " + std::to_string(static_cast<long long>(*options.RunForSeconds)) +
                            " s (SIGINT or SIGTERM ends it earlier)"
                      : "running until SIGINT or SIGTERM");

    size_t next = 0;
    for (;;)
    {
        // With an end at 10 s and writes at 3 s and 12 s, the loop wakes at 3 s and 10 s, and the
        // last write is never made. With neither an end nor a write left, wake is empty and only a
        // signal ends the wait.
        std::optional<std::chrono::steady_clock::time_point> wake = end;
        if (next < writes.size() && (!wake || writes[next].Due < *wake))
            wake = writes[next].Due;
        if (const int signal = CHostSession::WaitForStop(wake); signal != 0)
        {
            Output().Line(std::string("signal ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                          ": ending the run");
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested before the writes, so a write due exactly at the end is dropped.
        if (end && now >= *end)
        {
            Output().Line("the run time is over");
            return;
        }
        // One write per pass; if more are due, the next wait has a deadline already past and
        // returns at once, after looking for a signal again.
        if (next < writes.size() && now >= writes[next].Due)
        {
            const CTagWrite write = writes[next++].Write;
            CKyREF ref;
            CKyVariant value;
            // Prepare has already refused the run if one of these refs does not parse.
            ParseTagRef(write.Ref, ref);
            TagValue(write.Value, value);
            const KYRESULT rc = HostRuntime::CSchedulerHost::WriteTag(ref.Get(), value.Get(), GoodQuality);
            Output().Line("tag " + write.Ref + " = " + write.Value +
                          (rc < 0 ? " could not be written: " + CodeText(rc) : " written"));
        }
    }
}
// A test of the program asks for a failure that reaches the run as an
// exception once the service is ready (REPORTING_HOST_FAIL=run-throws, or
// run-throws-file-error for a failing file): what ends the run early must
// still shut the service down in order.
void FailWhenAsked()
{
    const char* asked = std::getenv("REPORTING_HOST_FAIL");
    if (asked == nullptr)
        return;
    if (std::string_view(asked) == "run-throws")
        throw std::runtime_error("failure asked for by REPORTING_HOST_FAIL");
    if (std::string_view(asked) == "run-throws-file-error")
        throw std::filesystem::filesystem_error("failure asked for by REPORTING_HOST_FAIL",
                                                std::make_error_code(std::errc::io_error));
}

int RunSession(CHostSession& session, CRunFollower& follower, const COptions& options)
{
    if (!session.Start())
    {
        // Asked before the stop request, so a refused file gives 2 even when a signal arrived
        // meanwhile.
        if (session.FileRefused())
            return 2;
        // A stop asked for during the start-up is no failure.
        return CHostSession::StopRequested() ? 0 : 1;
    }
    follower.Refresh(session);
    FailWhenAsked();
    for (const std::string& file : options.ApplyFiles)
    {
        if (CHostSession::StopRequested())
            return 0;
        // The first file that fails ends the run with its status; later files are not applied.
        if (const int status = ApplyFile(session, file); status != 0)
            return status;
        follower.Refresh(session);
    }
    RunUntilEnd(options);
    return 0;
}
} // namespace

// The run: the files applied in order, then the triggers fire until the end.
// Whatever ends it, the session is shut down in order before the program
// ends: the module lets go of the host's objects before they go.
int RunProject(const COptions& options)
{
    // Declared before the follower, so it is destroyed after it.
    CHostSession session(options);
    // Follows the run to the end of the shut-down, which ends the creators still running.
    CRunFollower follower;
    int status = 0;
    try
    {
        // Prepare only checks options and resolves paths, so there is no service or module to shut
        // down yet.
        if (!session.Prepare())
            return 2;
        status = RunSession(session, follower, options);
    }
    catch (const std::exception& e)
    {
        const bool fileError = dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr ||
                               dynamic_cast<const std::ios_base::failure*>(&e) != nullptr;
        Output().Line(std::string("unexpected failure: ") + e.what() + "; shutting down");
        status = fileError ? 2 : 1;
    }
    catch (...)
    {
        Output().Line("unexpected failure; shutting down");
        status = 1;
    }
    // Also reached when the start failed halfway; Shutdown tests what was set up before undoing
    // it.
    session.Shutdown();
    return status;
}
} // namespace ReportingHost
