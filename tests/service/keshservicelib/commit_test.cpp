// The commit road: a batch of the host's transactions applied in one host
// transaction of the stand-in object framework, the report read back through
// the host's interfaces, and the store checked afterwards.
#include "support/servicefixture.h"
#include "support/transactiondata.h"

#include "kycore/kyresult.h"
#include "objectmodel/objectmodel.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace
{
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;
namespace Testing = HostRuntime::ObjectFrameworkTesting;

constexpr uint32_t kReportTask = 0x1B0010;
constexpr uint32_t kReportList = 0x1B0014;
constexpr uint32_t kReport = 0x1B0012;

// Distinct ids by number: transactions, items and objects.
CKyUUID Id(uint32_t n)
{
    // Only the first field varies: Id(101) starts with 0xC0DE0065. Transactions, items and objects
    // share this one number space, so the tests keep their ranges apart, for example 1 to 3, 11 to
    // 31 and 101 to 104.
    return CKyUUID(KYUUID{0xC0DE0000u + n, 0x15, 0x15, {1, 2, 3, 4, 5, 6, 7, 8}});
}

class CommitTest : public KyTest::ServiceTest
{
protected:
    // The base class comes first, then the service starts, and only then can the runtime object's
    // id be read. Level 3 lets warnings through, and clearing the trace drops the lines from
    // start-up.
    void SetUp() override
    {
        ServiceTest::SetUp();
        ASSERT_TRUE(StartService());
        ASSERT_TRUE(Access::Initialized(Service()));
        m_Runtime = Access::RuntimeId(Service());
        Trace().SetLevel("KESH", "KESHService", 3);
        Trace().Clear();
    }

    // Commits the batch (null: no transaction array) and answers Commit's result.
    KYRESULT Run(const CBatch* batch, CRecordingConfigurationReply& reply)
    {
        CKyCompPtr<PI::ITransactionDataArray> transactions;
        if (batch != nullptr)
            transactions = batch->Build();
        return Face()->Commit(transactions, &reply);
    }

    // A failed lookup also counts as absent, so injected failures have to be cleared before this
    // is asked.
    bool Exists(const CKyUUID& id)
    {
        CKyCompPtr<PI::IObject> object;
        return Access::GetObjectByGlobalId(Service(), id, object.PutOut()) >= 0 && object;
    }

    // If any step fails the id stays null, which never equals an id made by Id(n).
    CKyUUID ParentOf(const CKyUUID& id)
    {
        CKyCompPtr<PI::IObject> object;
        CKyCompPtr<PI::IObject> parent;
        CKyUUID parentId;
        if (Access::GetObjectByGlobalId(Service(), id, object.PutOut()) >= 0 && object &&
            object->GetParent(parent.PutOut()) >= 0 && parent)
            parent->GetUuid(&parentId);
        return parentId;
    }

    CKyUUID m_Runtime;
};

// Expected report: per entry, the transaction id and the item codes in order.
struct CExpectedEntry
{
    // 0 stands for an entry whose id is null.
    uint32_t Transaction;
    // Items that were never fetched have no place in this list, so it can be shorter than the
    // transaction.
    std::vector<std::pair<uint32_t, KYRESULT>> Items;
};

struct CommitCase
{
    const char* Name;
    // Builds the batch; false: Commit gets no transaction array.
    std::function<bool(CBatch&, const CKyUUID& runtime)> Build;
    // Host failures to inject before the call.
    std::function<void()> Inject;
    // Compared with both the return value of Commit and the result given to the callback.
    KYRESULT Expected;
    std::vector<CExpectedEntry> Entries;
    // Objects that must exist afterwards, and those that must not.
    std::vector<uint32_t> Present;
    // On a rollback this lists objects whose own item reported KY_R_OK as well.
    std::vector<uint32_t> Absent;
    // A line the call must have written (rendered text), or null.
    const char* Line;
};

// A failing item doesn't stop the rest of its own transaction, but no later transaction is
// started, and everything done so far is rolled back. The report keeps each item's own code, so
// KY_R_OK beside an item doesn't mean that its object exists.
TEST_F(CommitTest, BatchesAreAppliedWholeOrRolledBackWithOneEntryPerProcessedTransaction)
{
    const CommitCase cases[] = {
        {"no transaction array",
         [](CBatch&, const CKyUUID&) { return false; },
         nullptr,
         KY_R_OK,
         {},
         {},
         {},
         nullptr},
        {"empty transaction array",
         [](CBatch&, const CKyUUID&) { return true; },
         nullptr,
         KY_R_OK,
         {},
         {},
         {},
         nullptr},
        {"creates without and with a parent",
         [](CBatch& b, const CKyUUID&)
         {
             // Item 13 names object 102 as its parent, which item 12 creates just before it. Items
             // see the work of earlier ones in the same batch, so the parent comes first.
             b.Add(Id(1))
                 .Create(Id(11), Id(101), kReportTask)
                 .Create(Id(12), Id(102), kReportList)
                 .Create(Id(13), Id(103), kReport, Id(102));
             return true;
         },
         nullptr,
         KY_R_OK,
         {{1, {{11, KY_R_OK}, {12, KY_R_OK}, {13, KY_R_OK}}}},
         {101, 102, 103},
         {},
         nullptr},
        {"a create with a null object id",
         [](CBatch& b, const CKyUUID&)
         {
             // Item 11 fails, yet item 12 still runs and reports KY_R_OK. Object 102 is absent all
             // the same, because the whole batch is undone.
             b.Add(Id(1)).Create(Id(11), CKyUUID(), kReportTask).Create(Id(12), Id(102), kReportTask);
             return true;
         },
         nullptr,
         KY_R_INVALID_ARGUMENTS,
         {{1, {{11, KY_R_INVALID_ARGUMENTS}, {12, KY_R_OK}}}},
         {},
         {102},
         "Precondition unsatisfied. Function: KESH::CKESHService::CreateObjectFromTransactionItem, "
         "Condition: "
         "!objectId.IsNull(). Will return KY_R_INVALID_ARGUMENTS"},
        {"an item of an unknown type",
         [](CBatch& b, const CKyUUID&)
         {
             // The draft is filled by hand, since its type 3 is one that the service doesn't know.
             KyTest::CItemDraft unknown;
             unknown.Type = 3;
             unknown.Id = Id(12);
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask).Add(unknown);
             return true;
         },
         nullptr,
         KY_R_INVALID_ARGUMENTS,
         {{1, {{11, KY_R_OK}, {12, KY_R_INVALID_ARGUMENTS}}}},
         {},
         {101},
         "KESH::CKESHService::CommitTransactionItem the transaction item type was unknown"},
        {"three transactions, the second failing",
         [](CBatch& b, const CKyUUID&)
         {
             // Item 22 reuses object id 101, which transaction 1 has already created, and so it
             // fails. Transaction 3 gets no entry, and object 101 goes as well because all three
             // share one host transaction.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
             b.Add(Id(2)).Create(Id(21), Id(102), kReportTask).Create(Id(22), Id(101), kReportTask);
             b.Add(Id(3)).Create(Id(31), Id(103), kReportTask);
             return true;
         },
         nullptr,
         KY_R_INVALID_ARGUMENTS,
         {{1, {{11, KY_R_OK}}}, {2, {{21, KY_R_OK}, {22, KY_R_INVALID_ARGUMENTS}}}},
         {},
         {101, 102, 103},
         nullptr},
        {"a delete of a missing object",
         [](CBatch& b, const CKyUUID&)
         {
             // Object 90 is never created. Deleting it counts as done, so the batch is kept.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask).Delete(Id(12), Id(90));
             return true;
         },
         nullptr,
         KY_R_OK,
         {{1, {{11, KY_R_OK}, {12, KY_R_OK}}}},
         {101},
         {},
         nullptr},
        {"a create and a delete of the same object",
         [](CBatch& b, const CKyUUID&)
         {
             // The delete finds the object created two items earlier, so only 102 is left.
             b.Add(Id(1))
                 .Create(Id(11), Id(101), kReportTask)
                 .Create(Id(12), Id(102), kReportTask)
                 .Delete(Id(13), Id(101));
             return true;
         },
         nullptr,
         KY_R_OK,
         {{1, {{11, KY_R_OK}, {12, KY_R_OK}, {13, KY_R_OK}}}},
         {102},
         {101},
         nullptr},
        {"a delete whose lookup fails otherwise",
         [](CBatch& b, const CKyUUID&)
         {
             // Object 101 does exist, so the lookup fails solely through the injected code. A
             // lookup that fails for a reason other than a missing object is an error, not a
             // skipped delete.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask).Delete(Id(12), Id(101));
             return true;
         },
         [] { Testing::Control().Failures().FailCall("ITransaction::Get", KY_R_ACCESS_DENIED, 2); },
         KY_R_ACCESS_DENIED,
         {{1, {{11, KY_R_OK}, {12, KY_R_ACCESS_DENIED}}}},
         {},
         {101},
         "Call transaction->Get(globalId, &object) returned Error. "},
        {"a delete of the runtime object",
         [](CBatch& b, const CKyUUID& runtime)
         {
             // The runtime object's id is known only after the start, which is why the builders
             // receive it as an argument.
             b.Add(Id(1)).Delete(Id(11), runtime);
             return true;
         },
         nullptr,
         KY_R_INVALID_ARGUMENTS,
         {{1, {{11, KY_R_INVALID_ARGUMENTS}}}},
         {},
         {},
         "KESH::CKESHService::DeleteObject: the runtime object cannot be deleted"},
        {"a set on a missing object",
         [](CBatch& b, const CKyUUID&)
         {
             // Unlike a delete, a set on the missing object 90 fails and takes the new object 101
             // with it.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask).Set(Id(12), Id(90), 2, CKyVariant(L"Daily"));
             return true;
         },
         nullptr,
         KY_R_NOT_EXISTING,
         {{1, {{11, KY_R_OK}, {12, KY_R_NOT_EXISTING}}}},
         {},
         {101},
         "Call transaction->Get(objectId, &updatedObject) returned Error. "},
        {"a set that validation refuses",
         [](CBatch& b, const CKyUUID&)
         {
             // Item 12 is accepted, then validation refuses the value for attribute 67. The
             // accepted set is lost too, along with the object.
             b.Add(Id(1))
                 .Create(Id(11), Id(101), kReportTask)
                 .Set(Id(12), Id(101), 2, CKyVariant(L"Daily"))
                 .Set(Id(13), Id(101), 67, CKyVariant(L""));
             return true;
         },
         nullptr,
         KY_R_INVALID_ARGUMENTS,
         {{1, {{11, KY_R_OK}, {12, KY_R_OK}, {13, KY_R_INVALID_ARGUMENTS}}}},
         {},
         {101},
         "Call SetAttributesAndRelations(transaction, updatedObject, attributeId, newValue) returned "
         "Error. "},
        {"sets that are skipped",
         [](CBatch& b, const CKyUUID&)
         {
             // Neither set fails: attribute 17 is one that callers may not set, and item 13
             // carries a variant without a value. Both items report KY_R_OK and the object is
             // kept.
             b.Add(Id(1))
                 .Create(Id(11), Id(101), kReportTask)
                 .Set(Id(12), Id(101), 17, CKyVariant(L"now"))
                 .Set(Id(13), Id(101), 2, CKyVariant());
             return true;
         },
         nullptr,
         KY_R_OK,
         {{1, {{11, KY_R_OK}, {12, KY_R_OK}, {13, KY_R_OK}}}},
         {101},
         {},
         "KESH::CKESHService::SkipAttribute: attribute 17 needs to be set automatically. Please remove them "
         "from "
         "the attribute list"},
        {"a create whose type cannot be read",
         [](CBatch& b, const CKyUUID&)
         {
             // FailItem belongs to the create just added: its type can't be read, so the object is
             // never made, but the item still has its entry.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask).FailItem("GetObjectTypeId", KY_R_FAIL);
             return true;
         },
         nullptr,
         KY_R_FAIL,
         {{1, {{11, KY_R_FAIL}}}},
         {},
         {101},
         "Call createTransactionItem->GetObjectTypeId(&objectType) returned Error. "},
        {"a transaction array whose count fails",
         [](CBatch& b, const CKyUUID&)
         {
             // Fail on the batch itself hits the transaction array. No transaction is reached, so
             // the callback gets a report without entries.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
             b.Fail("Count", KY_R_FAIL);
             return true;
         },
         nullptr,
         KY_R_FAIL,
         {},
         {},
         {101},
         "Call pTransactions->Count(&transactionCount) returned Error. "},
        {"an item array whose count fails",
         [](CBatch& b, const CKyUUID&)
         {
             // Here Fail is chained to the second transaction and hits its item array. The entry
             // for transaction 2 already exists by then, hence an entry without items.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
             b.Add(Id(2)).Create(Id(21), Id(102), kReportTask).Fail("Count", KY_R_FAIL);
             return true;
         },
         nullptr,
         KY_R_FAIL,
         {{1, {{11, KY_R_OK}}}, {2, {}}},
         {},
         {101, 102},
         "Call transactionItemDataArray->Count(&itemCount) returned Error. "},
        {"a transaction that cannot be fetched",
         [](CBatch& b, const CKyUUID&)
         {
             // Index 1 is the second transaction. It can't be fetched, so it leaves no entry,
             // while the first keeps its own.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
             b.Add(Id(2)).Create(Id(21), Id(102), kReportTask);
             b.Fail("ElementAt", KY_R_FAIL, 1);
             return true;
         },
         nullptr,
         KY_R_FAIL,
         {{1, {{11, KY_R_OK}}}},
         {},
         {101, 102},
         "Call pTransactions->ElementAt(i, &transactionData) returned Error. "},
        {"a null transaction",
         [](CBatch& b, const CKyUUID&)
         {
             // The fetch succeeds but yields null. That ends the batch like a failed fetch, with a
             // code of its own.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
             b.AddNull();
             return true;
         },
         nullptr,
         KY_R_INVALID_POINTER,
         {{1, {{11, KY_R_OK}}}},
         {},
         {101},
         "Precondition unsatisfied. Function: KESH::CKESHService::Commit, Condition: nullptr != "
         "transactionData. "
         "Will return KY_R_INVALID_POINTER"},
        {"an item that cannot be fetched, and a null item",
         [](CBatch& b, const CKyUUID&)
         {
             // Index 0 is item 11, index 1 fails to be fetched, index 2 is null and index 3 is
             // item 14. The loop carries on to item 14, but the two in between leave no item
             // entry. The first failure, KY_R_NOT_EXISTING, is the one answered, not a later one
             // for the null item.
             b.Add(Id(1))
                 .Create(Id(11), Id(101), kReportTask)
                 .Create(Id(12), Id(102), kReportTask)
                 .AddNull()
                 .Create(Id(14), Id(104), kReportTask)
                 .Fail("ElementAt", KY_R_NOT_EXISTING, 1);
             return true;
         },
         nullptr,
         KY_R_NOT_EXISTING,
         {{1, {{11, KY_R_OK}, {14, KY_R_OK}}}},
         {},
         {101, 102, 104},
         "Call transactionItemDataArray->ElementAt(i, &transactionItemData) returned Error. "},
        {"the items of a transaction cannot be read",
         [](CBatch& b, const CKyUUID&)
         {
             // Transaction 2 fails before its entry is added, in contrast to a failing item count,
             // which leaves an empty entry. Transaction 3 isn't reached.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
             b.Add(Id(2)).Create(Id(21), Id(102), kReportTask).Fail("GetTransactionItems", KY_R_FAIL);
             b.Add(Id(3)).Create(Id(31), Id(103), kReportTask);
             return true;
         },
         nullptr,
         KY_R_FAIL,
         {{1, {{11, KY_R_OK}}}},
         {},
         {101, 102, 103},
         nullptr},
        {"a transaction id that cannot be read",
         [](CBatch& b, const CKyUUID&)
         {
             // The id serves the report only, so failing to read it doesn't fail the batch. The
             // entry has a null id, written as 0 here, and object 101 stays.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask).Fail("GetId", KY_R_FAIL);
             return true;
         },
         nullptr,
         KY_R_OK,
         {{0, {{11, KY_R_OK}}}},
         {101},
         {},
         nullptr},
        {"a commit that the host answers negatively",
         [](CBatch& b, const CKyUUID&)
         {
             // Each item succeeds and the host refuses only the final store. The item codes stay
             // KY_R_OK, so the overall result alone tells of the failure.
             b.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
             return true;
         },
         [] { Testing::Control().Failures().FailCall("StoreChanges", KY_R_ACCESS_DENIED); },
         KY_R_ACCESS_DENIED,
         {{1, {{11, KY_R_OK}}}},
         {},
         {101},
         nullptr},
    };

    for (const CommitCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Trace().Clear();
        Testing::Control().Failures().Reset();
        CBatch batch;
        // The builder's answer decides between an empty array and no array at all; the two are
        // separate cases.
        const bool withArray = c.Build(batch, m_Runtime);
        if (c.Inject)
            c.Inject();
        CRecordingConfigurationReply* reply = new CRecordingConfigurationReply();
        // Keeps the reply alive until the end of the iteration, since its fields are read after
        // Commit has returned.
        CKyCompPtr<CRecordingConfigurationReply> replyRef(reply);

        EXPECT_EQ(Run(withArray ? &batch : nullptr, *reply), c.Expected) << Trace().Dump();
        // Cleared at once, so that the lookups and the cleanup below work on the real store.
        Testing::Control().Failures().Reset();

        // Held until the iteration ends, past the cleanup commit, which reports to a reply of its
        // own.
        std::lock_guard lock(reply->m_Mutex);
        ASSERT_EQ(reply->Calls, 1u);
        EXPECT_EQ(reply->Result, c.Expected);
        EXPECT_EQ(reply->SystemId, 1u);
        EXPECT_FALSE(reply->MoreToCome);
        // Must hold before the loop, which indexes both lists by the same position.
        ASSERT_EQ(reply->Entries.size(), c.Entries.size());
        for (size_t i = 0; i < c.Entries.size(); ++i)
        {
            const auto& entry = reply->Entries[i];
            EXPECT_EQ(entry.Id, c.Entries[i].Transaction == 0 ? CKyUUID() : Id(c.Entries[i].Transaction));
            EXPECT_EQ(entry.Code, KY_R_OK) << "a transaction entry's code stays 0";
            ASSERT_EQ(entry.Items.size(), c.Entries[i].Items.size()) << "entry " << i;
            for (size_t j = 0; j < entry.Items.size(); ++j)
            {
                EXPECT_EQ(entry.Items[j].Id, Id(c.Entries[i].Items[j].first));
                EXPECT_EQ(entry.Items[j].Code, c.Entries[i].Items[j].second) << "item " << j;
            }
        }
        for (uint32_t object : c.Present)
            EXPECT_TRUE(Exists(Id(object))) << object;
        for (uint32_t object : c.Absent)
            EXPECT_FALSE(Exists(Id(object))) << object;
        if (c.Line != nullptr)
        {
            EXPECT_TRUE(Trace().ContainsPart(c.Line)) << Trace().Dump();
        }
        // Checked after each case, because created objects hang below the runtime object and the
        // later cases need it.
        EXPECT_TRUE(Exists(m_Runtime));

        // What was created goes again, so the next case starts from the same store.
        CBatch cleanup;
        // Deletes all four object ids whatever the case has created, because deleting a missing
        // one is skipped with KY_R_OK. Item ids run from 1001 to 1004, clear of those in the
        // table.
        auto& t = cleanup.Add(Id(99));
        for (uint32_t object : {101u, 102u, 103u, 104u})
            t.Delete(Id(900 + object), Id(object));
        CKyCompPtr<CRecordingConfigurationReply> cleanupReply(new CRecordingConfigurationReply());
        ASSERT_EQ(Run(&cleanup, *cleanupReply), KY_R_OK);
    }
}

// Without a parent id an object goes directly below the runtime object, and with one it goes below
// the named object, even if that was created in the same batch.
TEST_F(CommitTest, ObjectsGoBelowTheRuntimeOrTheNamedParent)
{
    CBatch batch;
    batch.Add(Id(1))
        .Create(Id(11), Id(101), kReportTask)
        .Create(Id(12), Id(102), kReportList)
        .Create(Id(13), Id(103), kReport, Id(102));
    CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
    ASSERT_EQ(Run(&batch, *reply), KY_R_OK);
    EXPECT_EQ(ParentOf(Id(101)), m_Runtime);
    EXPECT_EQ(ParentOf(Id(102)), m_Runtime);
    EXPECT_EQ(ParentOf(Id(103)), Id(102));
}

// Values and relations of set-attribute items reach the objects: a task's
// name, its Enable flag and its trigger through the trigger's uuid attribute.
TEST_F(CommitTest, SetItemsWriteValuesAndRelations)
{
    constexpr uint32_t kRecurrentTrigger = 0x1B0003;
    CBatch batch;
    // The trigger is created before the task, because item 16 refers to it by its uuid written as
    // text. That attribute, 72, becomes a link between the two objects rather than a plain value.
    batch.Add(Id(1))
        .Create(Id(11), Id(101), kRecurrentTrigger)
        .Set(Id(12), Id(101), 2, CKyVariant(L"Every minute"))
        .Create(Id(13), Id(102), kReportTask)
        .Set(Id(14), Id(102), 2, CKyVariant(L"Daily"))
        .Set(Id(15), Id(102), 68, CKyVariant::FromBool(true))
        .Set(Id(16), Id(102), 72, CKyVariant(CKyString(Id(101).ToString())));
    CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
    ASSERT_EQ(Run(&batch, *reply), KY_R_OK) << Trace().Dump();

    CKyCompPtr<PI::IObject> task;
    ASSERT_EQ(KY_R_OK, Access::GetObjectByGlobalId(Service(), Id(102), task.PutOut()));
    CKyCompPtr<PI::IAttributeAccess> attributes;
    ASSERT_EQ(KY_R_OK, task->GetAttributeAccess(attributes.PutOut()));
    CKyVariant name;
    ASSERT_EQ(KY_R_OK, attributes->GetAttribute(2, name.PutOut()));
    EXPECT_EQ(std::wstring(L"Daily"), CKyString(name.Get()).c_str());
    CKyVariant enable;
    ASSERT_EQ(KY_R_OK, attributes->GetAttribute(68, enable.PutOut()));
    // The type is checked first because it says which member of the variant holds the value.
    EXPECT_EQ(KY_VT_BOOL, enable.Get().vt);
    EXPECT_EQ(1, enable.Get().boolVal);

    CKyCompPtr<PI::IObject> trigger;
    ASSERT_EQ(KY_R_OK, Access::GetObjectByGlobalId(Service(), Id(101), trigger.PutOut()));
    CKyCompPtr<PI::ILinkAccess> links;
    ASSERT_EQ(KY_R_OK, trigger->GetLinkAccess(links.PutOut()));
    CKyCompPtr<PI::ILinkedObjectCollection> tasks;
    // The relation was set on the task but is read from the trigger's side, so this shows that the
    // link can be followed backwards.
    ASSERT_EQ(KY_R_OK, links->GetLinkedObjects(L"ReportTasks", tasks.PutOut()));
    uint32_t count = 0;
    ASSERT_EQ(KY_R_OK, tasks->Count(&count));
    ASSERT_EQ(1u, count);
    CKyCompPtr<PI::IObject> linked;
    ASSERT_EQ(KY_R_OK, tasks->ElementAt(0, linked.PutOut()));
    // Compares addresses: the lookup by id and the link must lead to the same object.
    EXPECT_EQ(task.Get(), linked.Get());
}

TEST_F(CommitTest, ADeleteOfAMissingObjectIsSkippedWithAWarning)
{
    CBatch batch;
    batch.Add(Id(1)).Delete(Id(11), Id(90));
    CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
    ASSERT_EQ(Run(&batch, *reply), KY_R_OK);
    // Found by the unrendered format. The text names %3 before %2, but Params follows the numbers:
    // function, uuid, then error.
    const auto line =
        Trace().Find("%1: GetReportTaskById returned with error: %3 Object uuid was: %2. Delete "
                     "action was skipped");
    ASSERT_TRUE(line) << Trace().Dump();
    // This is exactly the level chosen in SetUp; with a lower one the warning would not be
    // captured.
    EXPECT_EQ(line->Level(), 3u);
    ASSERT_EQ(line->Params.size(), 3u);
    EXPECT_EQ(line->Params[0].Text, "KESH::CKESHService::DeleteObject");
    EXPECT_EQ(line->Params[1].Text, Id(90).ToString().ToUtf8());
    EXPECT_NE(line->Params[2].Text.find("ResultCode: 0x8000001c"), std::string::npos) << line->Params[2].Text;
}

// Commit returns without calling its callback only for a null callback, a
// service that is not ready or a transaction that cannot begin.
TEST_F(CommitTest, WithoutATransactionTheCallbackIsNotCalled)
{
    struct Case
    {
        const char* Name;
        std::function<void()> Inject;
        KYRESULT Expected;
        const char* Line;
    };
    // Beginning a transaction can fail in two ways: the call itself is refused, or it is accepted
    // and the answer that follows is a failure. Both end in the same trace line.
    const Case cases[] = {
        {"begin refused",
         [] { Testing::Control().Failures().FailCall("BeginTransaction", KY_R_ACCESS_DENIED); },
         KY_R_ACCESS_DENIED, "Call BeginTransaction(&transaction) returned Error. "},
        {"begin answered with a failure", [] { Testing::Control().Replies().SetAnswerResult(KY_R_FAIL); },
         KY_R_FAIL, "Call BeginTransaction(&transaction) returned Error. "},
        {"not ready", [this] { Access::SetInitialized(Service(), false); }, KY_R_NO_INIT,
         "KESH::CKESHService::Commit: The Reporting service was not initialized correctly."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Trace().Clear();
        c.Inject();
        CBatch batch;
        batch.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
        CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
        EXPECT_EQ(Run(&batch, *reply), c.Expected);
        // With no callback, the return value is all the caller learns about these failures.
        EXPECT_EQ(reply->Calls, 0u);
        EXPECT_TRUE(Trace().ContainsPart(c.Line)) << Trace().Dump();
        // All three injections are undone whichever one was used, so that the store can be checked
        // and the next case starts clean.
        Testing::Control().Failures().Reset();
        Testing::Control().Replies().SetAnswerResult(KY_R_OK);
        Access::SetInitialized(Service(), true);
        EXPECT_FALSE(Exists(Id(101)));
    }

    // The missing callback is what gets refused: a null transaction array alone is answered with
    // KY_R_OK in the table above.
    EXPECT_EQ(Face()->Commit(nullptr, nullptr), KY_R_INVALID_POINTER);
}

// A report that cannot be made is answered before anything begins.
TEST_F(CommitTest, WithoutMemoryForTheReportNothingBegins)
{
    // The hook throws where the report is made. The exception must not leave Commit, which turns
    // it into KY_R_OUT_OF_MEMORY.
    Access::SetMakingErrorReport(Service(), [] { throw std::bad_alloc(); });
    CBatch batch;
    batch.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
    CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
    // Starting the service may have begun transactions already, so the count is compared with this
    // value and not with 0.
    const size_t begins = Testing::Control().Calls().Count("BeginTransaction");
    EXPECT_EQ(Run(&batch, *reply), KY_R_OUT_OF_MEMORY);
    // Removed before the checks, so the hook can't affect later work by the service.
    Access::SetMakingErrorReport(Service(), nullptr);
    EXPECT_EQ(Testing::Control().Calls().Count("BeginTransaction"), begins);
    EXPECT_EQ(reply->Calls, 0u);
    EXPECT_FALSE(Exists(Id(101)));
}

TEST_F(CommitTest, TheReportOutlivesTheCallOnlyThroughTheHostsReferences)
{
    CBatch batch;
    batch.Add(Id(1)).Create(Id(11), Id(101), kReportTask);
    CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
    ASSERT_EQ(Run(&batch, *reply), KY_R_OK);
    // The recording reply keeps a reference to the report it was given, which makes it possible to
    // look at the report after Commit has returned.
    ASSERT_TRUE(reply->Report);
    // The callback's own reference is the only one left.
    EXPECT_EQ(reply->Report->AddRef(), 2u);
    // Gives back the reference just added, so the count returns to the single one held by the
    // callback.
    EXPECT_EQ(reply->Report->Release(), 1u);
}
} // namespace
