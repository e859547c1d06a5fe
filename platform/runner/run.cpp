#include "run.h"

#include "apply.h"
#include "configfile.h"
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
#include <optional>
#include <string>
#include <vector>

namespace ReportingHost
{
namespace
{
constexpr uint32_t GoodQuality = 0xC0;

// A trigger as a person reads it, from the values the host scheduler reads.
std::string DescribeTrigger(PI::ITrigger* trigger)
{
    if (trigger == nullptr)
        return "a trigger";
    CKyCompPtr<PI::ITagTrigger> tag;
    if (trigger->QueryInterface(PI::IID_ITagTrigger, tag.PutOutVoid()) >= 0 && tag)
    {
        KYREF id = nullptr;
        uint32_t condition = 0;
        CKyVariant comparand;
        std::string text = "tag trigger on ";
        if (tag->GetId(&id) >= 0)
            text += RefText(id);
        if (id != nullptr)
            KyDestroyREF(id);
        tag->GetCondition(&condition);
        tag->GetConditionValue(comparand.PutOut());
        text += " (condition " + std::to_string(condition) + ", value " +
                CKyString(comparand.Get()).ToUtf8() + ")";
        return text;
    }
    CKyCompPtr<PI::IRecurrentTrigger> recurrent;
    if (trigger->QueryInterface(PI::IID_IRecurrentTrigger, recurrent.PutOutVoid()) >= 0 && recurrent)
    {
        static const char* const types[] = {"?", "daily", "weekly", "monthly", "yearly"};
        uint32_t type = 0;
        uint64_t start = 0;
        uint16_t periodicity = 0;
        recurrent->GetRecurringType(&type);
        recurrent->GetStartTime(&start);
        recurrent->GetPeriodicity(&periodicity);
        return std::string("recurrent trigger (") + (type < 5 ? types[type] : "?") + ", every " +
               std::to_string(periodicity) + ", from " + TicksText(start) + ")";
    }
    return "a trigger";
}

bool TagValue(const std::string& text, CKyVariant& value)
{
    if (text == "true" || text == "false")
    {
        value = CKyVariant::FromBool(text == "true");
        return true;
    }
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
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
// One line per firing: before OnTrigger the tasks accepted so far are noted,
// after it the difference is what this firing started.
void WatchFirings()
{
    HostRuntime::CSchedulerHost::SetFiringObserver(
        [](PI::ITrigger* trigger, uint32_t status, bool delivered)
        {
            thread_local uint64_t acceptedBefore = 0;
            thread_local std::string description;
            if (!delivered)
            {
                acceptedBefore = HostRuntime::CThreadPool::AcceptedTasks();
                description = DescribeTrigger(trigger);
                return;
            }
            const uint64_t started = HostRuntime::CThreadPool::AcceptedTasks() - acceptedBefore;
            char statusText[16];
            std::snprintf(statusText, sizeof statusText, "0x%02X", status);
            Output().Line("firing: " + description + ", status " + statusText + ": " +
                          std::to_string(started) +
                          (started == 1 ? " report task started" : " report tasks started"));
        });
}

void RunUntilEnd(const COptions& options)
{
    struct CPending
    {
        std::chrono::steady_clock::time_point Due;
        CTagWrite Write;
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<CPending> writes;
    for (const CTagWrite& write : options.TagWrites)
        writes.push_back({start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(write.Seconds)),
                          write});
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
        if (end && now >= *end)
        {
            Output().Line("the run time is over");
            return;
        }
        if (next < writes.size() && now >= writes[next].Due)
        {
            const CTagWrite write = writes[next++].Write;
            CKyREF ref;
            CKyVariant value;
            ParseTagRef(write.Ref, ref);
            TagValue(write.Value, value);
            const KYRESULT rc = HostRuntime::CSchedulerHost::WriteTag(ref.Get(), value.Get(), GoodQuality);
            Output().Line("tag " + write.Ref + " = " + write.Value +
                          (rc < 0 ? " could not be written: " + CodeText(rc) : " written"));
        }
    }
}
} // namespace

// The run: the files applied in order, then the triggers fire until the end.
int RunProject(const COptions& options)
{
    CHostSession session(options);
    if (!session.Prepare())
        return 2;
    WatchFirings();
    int status = 0;
    if (!session.Start())
    {
        // A stop asked for during the start-up is no failure.
        status = CHostSession::StopRequested() ? 0 : 1;
    }
    else
    {
        for (const std::string& file : options.ApplyFiles)
        {
            if (CHostSession::StopRequested())
                break;
            status = ApplyFile(session, file);
            if (status != 0)
                break;
        }
        if (status == 0)
            RunUntilEnd(options);
    }
    session.Shutdown();
    return status;
}
} // namespace ReportingHost
