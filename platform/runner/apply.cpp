#include "apply.h"

#include "commitdata.h"
#include "configfile.h"
#include "session.h"
#include "support.h"
#include "traces.h"

#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/schedulertesting.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace ReportingHost
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
constexpr auto CommitWait = 60s;
} // namespace

int ApplyFile(CHostSession& session, const std::string& file)
{
    const std::string name = fs::path(file).filename().string();
    CModelSnapshot model;
    if (!session.Snapshot(model))
    {
        Output().Line("apply " + name + ": the model cannot be read");
        return 1;
    }
    CConfigPlan plan;
    std::string error;
    if (!LoadConfigFile(file, HostRuntime::CSchedulerHost::Now(), model, plan, error))
    {
        COutput::Error(error);
        return 2;
    }
    if (!plan.CreatedIds.empty() && std::all_of(plan.CreatedIds.begin(), plan.CreatedIds.end(),
                                                [&](const CKyUUID& id) { return model.count(id) != 0; }))
    {
        Output().Line("apply " + name + ": every object it creates (" +
                      std::to_string(plan.CreatedIds.size()) + ") exists already; nothing of it was applied");
        return 0;
    }

    std::vector<CItemDraft> drafts;
    for (const CPlannedItem& item : plan.Items)
        drafts.push_back(item.Draft);
    CKyCompPtr<PI::ITransactionDataArray> transactions = MakeTransactions(CKyUUID::Generate(), drafts);
    CKyCompPtr<CCommitReply> reply = CCommitReply::Create();
    Output().Line("apply " + name + ": " + std::to_string(plan.Items.size()) + " items in one commit");
    const CCommitReasons reasons;
    const KYRESULT rc = session.Service()->Commit(transactions.Get(), reply.Get());
    std::optional<CCommitReply::COutcome> outcome;
    if (rc != KY_R_INVALID_POINTER && rc != KY_R_NO_INIT)
        outcome = reply->Wait(CommitWait);
    if (!outcome)
    {
        Output().Line("apply " + name + ": the service gave no outcome (Commit answered " + CodeText(rc) +
                      "); nothing of it was applied");
        reasons.Print();
        return 1;
    }
    size_t number = 0;
    for (const CPlannedItem& item : plan.Items)
    {
        ++number;
        std::string line = "  item " + std::to_string(number) + " " + item.Description + ": ";
        const auto code = outcome->ItemCodes.find(item.Draft.ItemId);
        if (code == outcome->ItemCodes.end())
            line += "not processed";
        else if (code->second >= 0)
            line += "ok";
        else
        {
            line += "FAILED " + CodeText(code->second);
            if (item.Draft.Type == PI::TransactionItemType::Create && model.count(item.Draft.ObjectId) != 0)
                line += "; an object with this global id exists already";
        }
        Output().Line(line);
    }
    if (outcome->Result < 0)
    {
        Output().Line("apply " + name + ": the commit failed with " + CodeText(outcome->Result) +
                      "; nothing of it was applied");
        reasons.Print();
        return 1;
    }
    // The scheduler learns of new triggers from the store's notifications:
    // the run (and its tag writes) starts once it has read them.
    if (!HostRuntime::ObjectFrameworkTesting::WaitForNotifications(StorageInstance, CommitWait) ||
        !HostRuntime::CSchedulerHost::WaitIdle(CommitWait))
        Output().Line("apply " + name + ": the scheduler did not take the changes in within " +
                      std::to_string(CommitWait.count()) + " s");
    Output().Line("apply " + name + ": committed");
    return 0;
}
} // namespace ReportingHost
