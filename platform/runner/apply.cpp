/*
 * Turns a configuration file into one commit and reports what became of each item. A snapshot of
 * the model is taken first, because both the loader and the comparison with existing objects work
 * from it. Creates that the comparison leaves out are not sent, yet they still get an outcome
 * line, so the flags and the plan share one index. The commit answers through a reply object that
 * is waited on, and its codes are matched back to the plan by item id.
 */
#include "apply.h"

#include "commitdata.h"
#include "configfile.h"
#include "session.h"
#include "support.h"
#include "traces.h"

#include "framework/kystring.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/schedulertesting.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

namespace ReportingHost
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
// Limits each wait separately: the reply, the store's notifications and the scheduler may take up
// to 60 s each, so one call can block for about three times that.
constexpr auto CommitWait = 60s;

// Totals for the closing line. Created and Deleted count items, while Updated counts distinct
// objects.
struct CCounts
{
    size_t Created = 0;
    size_t Updated = 0;
    size_t Deleted = 0;
};

// A snapshot entry may carry no type definition, and the mismatch message has to be built for that
// case too.
std::string TypeName(const HostRuntime::TypeFactory::CObjectTypeDef* type)
{
    return type != nullptr ? CKyString(type->Name().c_str()).ToUtf8()
                           : std::string("an object of no known type");
}

// A file is applied again after it was edited: a create naming an object
// that exists with the same type and parent is left out, and the file's set
// items for it change it. One that exists as another type or below another
// parent is a fault of the file, found before anything is committed. A
// create after a delete of the same object in the file goes to the commit.
bool MatchExistingObjects(const CConfigPlan& plan, const CModelSnapshot& model, std::vector<bool>& leftOut,
                          std::string& error)
{
    leftOut.assign(plan.Items.size(), false);
    // Filled as the loop advances, so only a delete placed before the create counts. In "delete X,
    // create X" the create passes unchecked; in "create X, delete X" it is compared with the
    // model.
    std::set<CKyUUID> deleted;
    for (size_t index = 0; index < plan.Items.size(); ++index)
    {
        const CItemDraft& draft = plan.Items[index].Draft;
        if (draft.Type == PI::TransactionItemType::Delete)
            deleted.insert(draft.ObjectId);
        if (draft.Type != PI::TransactionItemType::Create || deleted.count(draft.ObjectId) != 0)
            continue;
        const auto found = model.find(draft.ObjectId);
        if (found == model.end())
            continue;
        const CExistingObject& existing = found->second;
        // Numbered from 1, as in the outcome lines of ApplyFile, so index 0 is reported as "item
        // 1".
        const std::string where =
            "item " + std::to_string(index + 1) + " (" + plan.Items[index].Description + ")";
        // An existing object without a type counts as a mismatch, since nothing proves that it is
        // of the wanted type.
        if (existing.Type == nullptr || existing.Type->TypeId() != draft.ObjectTypeId)
        {
            error = where + ": the object exists already as " + TypeName(existing.Type) +
                    "; delete it first to create it as another type";
            return false;
        }
        // A null parent id in the draft stands for a place directly below the runtime object,
        // which the snapshot records as a flag and not as a parent id.
        const bool sameParent =
            draft.ParentId.IsNull() ? existing.BelowRuntime : existing.Parent == draft.ParentId;
        if (!sameParent)
        {
            error =
                where + ": the object exists already below " +
                (existing.BelowRuntime ? std::string("the HmiRuntime object") : UuidText(existing.Parent)) +
                "; delete it first to create it below another parent";
            return false;
        }
        leftOut[index] = true;
    }
    return true;
}
} // namespace

int ApplyFile(CHostSession& session, const std::string& file, EApplyMode mode)
{
    const bool check = mode == EApplyMode::Check;
    const std::string name = (check ? "check " : "apply ") + fs::path(file).filename().string();
    CModelSnapshot model;
    if (!session.Snapshot(model))
    {
        Output().Line(name + ": the model cannot be read");
        return 1;
    }
    CConfigPlan plan;
    std::string error;
    if (!LoadConfigFile(file, HostRuntime::CSchedulerHost::Now(), model, plan, error))
    {
        COutput::Error(error);
        return 2;
    }
    std::vector<bool> leftOut;
    if (!MatchExistingObjects(plan, model, leftOut, error))
    {
        COutput::Error(file + ": " + error);
        return 2;
    }

    std::vector<CItemDraft> drafts;
    CCounts counts;
    // A set, so that several set items for one object count once. Objects absent from the snapshot
    // are not entered: setting values on an object created by this same file is part of its
    // creation.
    std::set<CKyUUID> updated;
    // Example: the file creates A, which exists already with the same type and parent, and sets
    // two of its attributes. The create is skipped, two drafts are sent, and the totals are 0
    // created, 1 updated, 0 deleted.
    for (size_t index = 0; index < plan.Items.size(); ++index)
    {
        const CItemDraft& draft = plan.Items[index].Draft;
        if (leftOut[index])
            continue;
        drafts.push_back(draft);
        if (draft.Type == PI::TransactionItemType::Create)
            ++counts.Created;
        else if (draft.Type == PI::TransactionItemType::Delete)
            ++counts.Deleted;
        else if (model.count(draft.ObjectId) != 0)
            updated.insert(draft.ObjectId);
    }
    counts.Updated = updated.size();
    // No drafts from a plan with items means that each item was a create left out above. A plan
    // without items fails the second test and goes on to an empty commit.
    if (drafts.empty() && !plan.Items.empty())
    {
        Output().Line(name + ": nothing to change: every object it creates (" +
                      std::to_string(plan.Items.size()) + ") exists already with its type and parent");
        return 0;
    }
    CKyCompPtr<PI::ITransactionDataArray> transactions = MakeTransactions(CKyUUID::Generate(), drafts);
    CKyCompPtr<CCommitReply> reply = CCommitReply::Create();
    Output().Line(name + ": " + std::to_string(drafts.size()) + " items in one commit" +
                  (drafts.size() == plan.Items.size()
                       ? std::string()
                       : " (" + std::to_string(plan.Items.size() - drafts.size()) +
                             " creates of existing objects left out)"));
    // Constructed before the commit so that it exists while the commit runs; it is printed only on
    // the two failing paths.
    const CCommitReasons reasons;
    const KYRESULT rc = session.Service()->Commit(transactions.Get(), reply.Get());
    std::optional<CCommitReply::COutcome> outcome;
    // After these two answers no reply is waited for. Any other code, failures included, still
    // waits, because the outcome with the item codes comes through the reply and not through the
    // return value.
    if (rc != KY_R_INVALID_POINTER && rc != KY_R_NO_INIT)
        outcome = reply->Wait(CommitWait);
    if (!outcome)
    {
        Output().Line(name + ": the service gave no outcome (Commit answered " + CodeText(rc) +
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
        // Tested before the code lookup: a left-out item was never sent, has no code, and would
        // otherwise be shown as "not processed".
        if (leftOut[number - 1])
            line += "exists already with this type and parent; left out of the commit";
        else if (code == outcome->ItemCodes.end())
            line += "not processed";
        else if (code->second >= 0)
            line += "ok";
        else
        {
            line += "FAILED " + CodeText(code->second);
            // Only a create that follows a delete of the same object can get here with its object
            // in the snapshot; the others were left out or refused before the commit.
            if (item.Draft.Type == PI::TransactionItemType::Create && model.count(item.Draft.ObjectId) != 0)
                line += "; an object with this global id exists already";
        }
        Output().Line(line);
    }
    if (outcome->Result < 0)
    {
        Output().Line(name + ": the commit failed with " + CodeText(outcome->Result) +
                      (check ? "; the project is unchanged" : "; nothing of it was applied"));
        reasons.Print();
        return 1;
    }
    // The scheduler learns of new triggers from the store's notifications:
    // the run (and its tag writes) starts once it has read them.
    if (!HostRuntime::ObjectFrameworkTesting::WaitForNotifications(StorageInstance, CommitWait) ||
        !HostRuntime::CSchedulerHost::WaitIdle(CommitWait))
        Output().Line(name + ": the scheduler did not take the changes in within " +
                      std::to_string(CommitWait.count()) + " s");
    // A timeout in the waits above only adds a line. The commit has succeeded by then, so the
    // totals are printed and the status stays 0.
    Output().Line(name + (check ? ": every item is accepted (" : ": committed (") +
                  std::to_string(counts.Created) + " created, " + std::to_string(counts.Updated) +
                  " updated, " + std::to_string(counts.Deleted) + " deleted)" +
                  (check ? "; the project is unchanged" : ""));
    return 0;
}
} // namespace ReportingHost
