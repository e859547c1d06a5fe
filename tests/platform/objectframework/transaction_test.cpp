// The object framework stand-in on one thread: initialisation, the
// transaction overlay, commits that apply all or nothing, the rules of
// creation, deletion and links, and the model's queries. Replies come inside
// the calls here; the other modes and the notifications run in the _mt_ suites.
#include "offixture.h"

#include "host/hostplugin.h"
#include <veld/veldfoundation.h>

#include <functional>
#include <memory>

namespace OfTest
{
namespace
{
using HostSupport::EReplyMode;

class ObjectFrameworkTransactionTest : public ObjectFrameworkTest
{
};

// Three frameworks take part: the fixture's, a second on the same storage instance and a third on
// another. The instance name given by the configuration decides which store a framework sees, not
// the framework object.
TEST_F(ObjectFrameworkTransactionTest, InitializeAnswersOnceAndEveryFrameworkSharesTheStoreOfItsInstance)
{
    SeedSample();

    // A second framework, made by key as the service makes it, finds what the
    // first one committed: a restarted service sees its objects again.
    // The framework keeps the configuration: it goes last.
    CConfiguration configuration;
    CKyCompPtr<IKyUnknown> unknown;
    ASSERT_EQ(0, CreateMainPluginByKey(PI::CN_ObjectFramework, unknown.PutOut()));
    CKyCompPtr<PI::IObjectFramework> framework;
    ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IObjectFramework, framework));
    CFrameworkReply reply;
    ASSERT_EQ(0, framework->Initialize(&configuration, &reply));
    ASSERT_TRUE(reply.WaitFor(1));
    EXPECT_EQ(0, reply.Result);
    EXPECT_EQ(framework.Get(), reply.Framework);
    EXPECT_NE(std::this_thread::get_id(), reply.Thread) << "replies are Inline, yet Initialize answers later";
    EXPECT_EQ(PI::StorageKind::Sqlite, configuration.AskedKind);
    // A second Initialize is refused by its return value alone; the count that stays at 1 shows
    // that the reply is not called again.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, framework->Initialize(&configuration, &reply));
    EXPECT_EQ(1u, reply.Answers());

    CKyCompPtr<PI::ITransactionManager> manager;
    ASSERT_EQ(0, framework->GetTransactionManager(manager.PutOut()));
    CKyCompPtr<PI::IObjectModel> model;
    CKyCompPtr<PI::IObject> task;
    ASSERT_EQ(0, manager->GetModel(model.PutOut()));
    EXPECT_EQ(0, model->Get(kTaskK, task.PutOut()));
    // The pointers are equal, not just the ids, so both frameworks hand out the very same
    // committed object.
    EXPECT_EQ(Committed(kTaskK).Get(), task.Get()) << "one object, whichever framework asks";

    // Another storage instance is another store.
    CConfiguration otherConfiguration;
    CKyCompPtr<IKyUnknown> otherUnknown;
    ASSERT_EQ(0, CObjectFramework::Create(otherUnknown.PutOut()));
    CKyCompPtr<PI::IObjectFramework> other;
    ASSERT_EQ(0, otherUnknown.QueryInterface(PI::IID_IObjectFramework, other));
    // The only difference from the first configuration. It opens a store without the sample, hence
    // the missing task below.
    otherConfiguration.InstanceName = L"StorageManager_Reporting_SqlServer";
    CFrameworkReply otherReply;
    ASSERT_EQ(0, other->Initialize(&otherConfiguration, &otherReply));
    ASSERT_TRUE(otherReply.WaitFor(1));
    CKyCompPtr<PI::ITransactionManager> otherManager;
    CKyCompPtr<PI::IObjectModel> otherModel;
    CKyCompPtr<PI::IObject> none;
    ASSERT_EQ(0, other->GetTransactionManager(otherManager.PutOut()));
    ASSERT_EQ(0, otherManager->GetModel(otherModel.PutOut()));
    EXPECT_EQ(KY_R_NOT_EXISTING, otherModel->Get(kTaskK, none.PutOut()));
}

// A failure shows either in the return value of Initialize or in the reply, and not in both. The
// first two cases answer 0 and report the failure through the reply; the third refuses the call
// and never answers.
TEST_F(ObjectFrameworkTransactionTest, InitializeFailuresAnswerOnceWithoutAFramework)
{
    struct Case
    {
        const char* Name;
        std::function<void(CConfiguration&)> Prepare;
        KYRESULT CallResult;  // what Initialize answers
        KYRESULT ReplyResult; // what OnInitialize receives; 1: no answer at all
    };
    const Case cases[] = {
        {"configuration without instance",
         [](CConfiguration& c) { c.InstanceNameResult = KY_R_NOT_SUPPORTED; }, 0, KY_R_NOT_SUPPORTED},
        {"answered with a failure",
         [](CConfiguration&) { Testing::Control().Replies().SetAnswerResult(KY_R_FAIL); }, 0, KY_R_FAIL},
        {"refused",
         [](CConfiguration&) { Testing::Control().Failures().FailCall("Initialize", KY_R_ACCESS_DENIED); },
         KY_R_ACCESS_DENIED, 1},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Name);
        CConfiguration configuration;
        CKyCompPtr<IKyUnknown> unknown;
        ASSERT_EQ(0, CObjectFramework::Create(unknown.PutOut()));
        CKyCompPtr<PI::IObjectFramework> framework;
        ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IObjectFramework, framework));
        CFrameworkReply reply;
        // The failure is set up only after the framework was made, right before Initialize, so
        // nothing but the call under test can run into it.
        test.Prepare(configuration);
        EXPECT_EQ(test.CallResult, framework->Initialize(&configuration, &reply));
        // The refused case must not wait, as no answer will come.
        if (test.ReplyResult != 1)
        {
            ASSERT_TRUE(reply.WaitFor(1));
        }
        EXPECT_EQ(test.ReplyResult == 1 ? 0u : 1u, reply.Answers());
        // For the refused case this expects the reply's result still to be 1, which shows that
        // nothing was written to it.
        EXPECT_EQ(test.ReplyResult, reply.Result);
        EXPECT_EQ(nullptr, reply.Framework);
        CKyCompPtr<PI::ITransactionManager> manager;
        // A framework whose initialisation failed counts as not initialised and gives out no
        // transaction manager.
        EXPECT_EQ(KY_R_NO_INIT, framework->GetTransactionManager(manager.PutOut()));
        EXPECT_EQ(0u, reply.References()) << "the framework keeps no reference to an answered reply";
        // The control settings are shared by all cases; left in place, the failure set up for one
        // case would also hit the next.
        Testing::Control().Replies().SetAnswerResult(0);
        Testing::Control().Failures().Reset();
    }
}

// One transaction writes while a second, opened before the first change, only reads. The same
// objects are looked at through the writer, the reader and the committed model, before and after
// the commit.
TEST_F(ObjectFrameworkTransactionTest, ATransactionSeesItsOwnChangesAndNobodyElseDoesBeforeTheCommit)
{
    SeedSample();
    CKyCompPtr<PI::ITransaction> writer = Begin();
    CKyCompPtr<PI::ITransaction> reader = Begin();

    CKyCompPtr<PI::ITransactionObject> added = Create(writer, L"Task", Id(50), Get(writer, kRuntime));
    ASSERT_EQ(0, Set(added, kName, Text(L"new")));
    ASSERT_EQ(0, Set(Get(writer, kTaskK), kName, Text(L"renamed")));

    EXPECT_EQ(L"new", Attribute(Get(writer, Id(50)), kName));
    EXPECT_EQ(L"renamed", Attribute(Get(writer, kTaskK), kName));
    CKyREF ref;
    CKyCompPtr<PI::ITransactionObject> byRef;
    // The new object has a REF at once, and the transaction finds it by that REF although the
    // store does not know it yet.
    ASSERT_EQ(0, added->GetRef(ref.PutOut()));
    ASSERT_EQ(0, writer->Get(ref.Get(), byRef.PutOut()));
    CKyUUID found;
    ASSERT_EQ(0, byRef->GetUuid(&found));
    EXPECT_EQ(Id(50), found) << "found by REF before the commit";
    EXPECT_FALSE(Get(reader, Id(50)));
    EXPECT_EQ(L"K", Attribute(Get(reader, kTaskK), kName));
    EXPECT_FALSE(Committed(Id(50)));
    EXPECT_EQ(L"K", Attribute(Committed(kTaskK), kName));
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK}), OfType(L"Task"));

    ASSERT_EQ(0, Commit(writer));
    EXPECT_EQ(L"new", Attribute(Committed(Id(50)), kName));
    EXPECT_EQ(L"renamed", Attribute(Committed(kTaskK), kName));
    // Creation order: the task of the sample comes before the one just committed.
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK, Id(50)}), OfType(L"Task"));
    // A transaction is no snapshot. The reader was opened when the name was still "K", has changed
    // nothing itself, and now reads "renamed".
    EXPECT_EQ(L"renamed", Attribute(Get(reader, kTaskK), kName))
        << "an open transaction reads the new commit";
    EXPECT_TRUE(Get(reader, Id(50)));
    EXPECT_EQ(0, Rollback(reader));
}

// A face let go is handed out again for the next object: it must be wholly
// that object's face, in its own transaction, and a face still held keeps
// its own object.
TEST_F(ObjectFrameworkTransactionTest, AFaceHandedOutAgainIsWhollyTheNewObjects)
{
    SeedSample();
    CKyCompPtr<PI::ITransaction> first = Begin();
    CKyCompPtr<PI::ITransaction> second = Begin();
    CKyCompPtr<PI::ITransactionObject> held = Get(first, kTaskK);
    // The face that Get returns here is a temporary and is let go at the end of the statement,
    // which leaves it free for a later object.
    ASSERT_EQ(0, Set(Get(first, kTemplateT), kName, Text(L"T1")));
    ASSERT_EQ(0, Set(Get(second, kTaskK), kName, Text(L"K2")));
    CKyCompPtr<PI::ITransactionObject> added = Create(first, L"Task", Id(50), Get(first, kRuntime));
    ASSERT_TRUE(added);
    // Lets the face of task 50 go as well, while held keeps the one of task K in use through all
    // the cases.
    added = nullptr;

    // Neighbouring rows differ in transaction, type or name, so anything left over from the
    // previous face would show. The first transaction reads T1 for the template where the second
    // reads T, the second reads K2 for the task where the first reads K, and task 50 was never
    // named and reads as empty.
    const struct
    {
        PI::ITransaction* Transaction;
        CKyUUID Id;
        const wchar_t* TypeName;
        const wchar_t* Name;
    } cases[] = {
        {first, kTemplateT, L"Template", L"T1"}, {first, kTaskK, L"Task", L"K"},
        {second, kTaskK, L"Task", L"K2"},        {first, Id(50), L"Task", L""},
        {second, kTemplateT, L"Template", L"T"},
    };
    for (const auto& c : cases)
    {
        // Let go at the end of each round, so the next Get may be given the same face for another
        // object.
        CKyCompPtr<PI::ITransactionObject> face = Get(c.Transaction, c.Id);
        ASSERT_TRUE(face) << c.Id.Data1;
        CKyUUID id;
        ASSERT_EQ(0, face->GetUuid(&id));
        EXPECT_EQ(c.Id, id);
        CKyCompPtr<PI::IObjectType> type;
        ASSERT_EQ(0, face->GetObjectType(type.PutOut()));
        KYSTR typeName = nullptr;
        ASSERT_EQ(0, type->GetName(&typeName));
        EXPECT_EQ(std::wstring(c.TypeName), TakeText(typeName)) << c.Id.Data1;
        EXPECT_EQ(std::wstring(c.Name), Attribute(face, kName)) << c.Id.Data1;
    }
    // Asked after all the rounds: a face still in use must not have been given to another object.
    CKyUUID heldId;
    ASSERT_EQ(0, held->GetUuid(&heldId));
    EXPECT_EQ(kTaskK, heldId);

    // A face let go after its transaction ended goes with the transaction.
    CKyCompPtr<PI::ITransactionObject> late = Get(second, kTaskK);
    EXPECT_EQ(0, Rollback(second));
    // The test's reference to the transaction goes first and the face last, which is the order
    // this part is about.
    second = nullptr;
    late = nullptr;
    ASSERT_EQ(0, Commit(first));
    // A face may be held longer than its transaction lasts, but after the commit it accepts no
    // more changes.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, Set(held, kName, Text(L"late")));
    EXPECT_EQ(L"T1", Attribute(Committed(kTemplateT), kName));
}

// The transaction makes a change of each kind, with a creation, an attribute, an added link, a
// cleared link and a deletion. The text of the store before and after must be the same.
TEST_F(ObjectFrameworkTransactionTest, RollbackLeavesTheStoreExactlyAsBefore)
{
    SeedSample();
    const std::string before = Dump();
    const size_t objects = Testing::Statistics(kInstance).Objects;

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
    // Made below trigger A, which is deleted a few lines further down, so the rollback also meets
    // an object that was made and deleted in the transaction.
    Create(transaction, L"Task", Id(50), Get(transaction, kTriggerA));
    ASSERT_EQ(0, Set(task, kName, Text(L"changed")));
    ASSERT_EQ(0, Link(transaction, task, kTriggers, Get(transaction, kTriggerB)));
    ASSERT_EQ(0, Links(task, kTemplate)->Clear());
    ASSERT_EQ(0, transaction->Delete(Get(transaction, kTriggerA)));
    ASSERT_EQ(0, Rollback(transaction));

    EXPECT_EQ(before, Dump());
    // Checked besides the text, so that an object left behind in the count shows as well.
    EXPECT_EQ(objects, Testing::Statistics(kInstance).Objects);
    CKyCompPtr<PI::ITransactionObject> none;
    // A rollback ends the transaction, so both it and the faces it gave out refuse further use.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, transaction->Get(kTaskK, none.PutOut()));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, Set(task, kName, Text(L"late")));
}

// One change of the commit is refused: nothing of the transaction is applied.
TEST_F(ObjectFrameworkTransactionTest, ACommitAppliesEverythingOrNothing)
{
    struct Case
    {
        const char* Name;
        std::function<void()> Interfere; // runs after the changes, before the commit
        KYRESULT Expected;
    };
    const Case cases[] = {
        {"storage refuses the change set",
         [] { Testing::Control().Failures().FailCall("StoreChanges", KY_R_FAIL); }, KY_R_FAIL},
        {"commit answered with a failure",
         [] { Testing::Control().Replies().SetAnswerResult(KY_R_UNEXPECTED); }, KY_R_UNEXPECTED},
        {"global id taken meanwhile",
         [this]
         {
             // Both transactions make object 50 while neither is committed, so both creations
             // succeed. The clash can show only when the second one commits.
             CKyCompPtr<PI::ITransaction> other = Begin();
             Create(other, L"Template", Id(50), Get(other, kRuntime));
             ASSERT_EQ(0, Commit(other));
         },
         KY_R_INVALID_ARGUMENTS},
        {"linked object deleted meanwhile",
         [this]
         {
             CKyCompPtr<PI::ITransaction> other = Begin();
             // Trigger B is the target of a link that the waiting transaction has already set for
             // its new task.
             ASSERT_EQ(0, other->Delete(Get(other, kTriggerB)));
             ASSERT_EQ(0, Commit(other));
         },
         KY_R_NOT_EXISTING},
        {"changed object changed meanwhile",
         [this]
         {
             CKyCompPtr<PI::ITransaction> other = Begin();
             // The other transaction changes the author and the waiting one the name. They still
             // clash, because the conflict is seen per object and not per attribute.
             ASSERT_EQ(0, Set(Get(other, kTaskK), kAuthor, Text(L"someone")));
             ASSERT_EQ(0, Commit(other));
         },
         KY_R_INVALID_OBJECT_STATE},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Name);
        // Each case starts from a fresh store. Without this the object 50 that one case commits,
        // or the trigger B that another deletes, would spoil the cases after it.
        Testing::Reset();
        Testing::Control().Replies().SetMode(EReplyMode::Inline);
        m_Manager = StartFramework();
        SeedSample();

        CKyCompPtr<PI::ITransaction> transaction = Begin();
        // A creation, a link, an attribute and a deletion together, so that a commit applied in
        // part would show in the text whichever part it was.
        CKyCompPtr<PI::ITransactionObject> added =
            Create(transaction, L"Task", Id(50), Get(transaction, kRuntime));
        ASSERT_EQ(0, Link(transaction, added, kTriggers, Get(transaction, kTriggerB)));
        ASSERT_EQ(0, Set(Get(transaction, kTaskK), kName, Text(L"changed")));
        ASSERT_EQ(0, transaction->Delete(Get(transaction, kTemplateT)));
        test.Interfere();
        // Taken after Interfere, because the commit made there is meant to stay; only the changes
        // of the refused transaction must be missing.
        const std::string before = Dump();

        EXPECT_EQ(test.Expected, Commit(transaction));
        EXPECT_EQ(before, Dump());
        CKyCompPtr<PI::ITransactionObject> none;
        // A refused commit finishes the transaction too. It cannot be committed again, so the
        // changes have to be made anew in another one.
        EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, transaction->Get(kTaskK, none.PutOut()));
    }
}

// Loads what the store holds at opening and logs every change set it is
// handed, as a persistent back end would store it.
class CRecordingBackend final : public HostRuntime::ObjectFramework::IStorageBackend
{
public:
    // Shared with the test, because the back end itself is handed over as a unique pointer and the
    // test cannot look into it afterwards.
    struct CLog
    {
        std::vector<std::string> Stored;
        // The answer of each following Store call; the test changes it between two commits to make
        // the back end refuse.
        KYRESULT StoreResult = 0;
    };
    explicit CRecordingBackend(std::shared_ptr<CLog> log) : m_Log(std::move(log)) {}

    KYRESULT Load(HostRuntime::ObjectFramework::CStorageContents& contents) override
    {
        // The first number is the serial by which links and deletions name an object: 100 is the
        // runtime and 101 the template.
        contents.Objects.push_back({100, kRuntime, L"Runtime", 0, 0, {}});
        HostRuntime::ObjectFramework::CStoredObject stored{101, kTemplateT, L"Template", 0, 0, {}};
        stored.Attributes.push_back({kName, Text(L"loaded")});
        contents.Objects.push_back(std::move(stored));
        // Puts object 101 below object 100. The link names both ends by serial and not by global
        // id, so the two objects above must have these numbers.
        contents.Links.push_back({101, L"Item", kParent, {100}});
        return 0;
    }
    // Writes one line per change set, in the fixed order of creations, links and deletions.
    // Deleted objects come as bare serials, so they are written as numbers and not as ids.
    KYRESULT Store(const HostRuntime::ObjectFramework::CChangeSet& changes) override
    {
        std::string line;
        for (const auto& created : changes.Created)
            line += "create " + std::to_string(created.GlobalId.Data1) + " " +
                    HostSupport::ToUtf8(created.Type->Name.c_str()) + " attributes " +
                    std::to_string(created.Attributes.size()) + "; ";
        for (const auto& links : changes.Links)
            line += "link " + HostSupport::ToUtf8(links.Relation->Name.c_str()) + " " +
                    std::to_string(links.Targets.size()) + "; ";
        for (auto serial : changes.Deleted)
            line += "delete " + std::to_string(serial) + "; ";
        // The set is logged before the result is given, so one that is refused is on record as
        // well.
        m_Log->Stored.push_back(line);
        return m_Log->StoreResult;
    }

private:
    std::shared_ptr<CLog> m_Log;
};

TEST_F(ObjectFrameworkTransactionTest, TheStorageBackEndFillsTheStoreAndReceivesEveryCommittedChangeSet)
{
    auto log = std::make_shared<CRecordingBackend::CLog>();
    // The order matters: the reset comes first, then the back end is set for the instance, and
    // only then is a framework started, since the back end is asked for its contents when the
    // store opens.
    Testing::Reset();
    Testing::Control().Replies().SetMode(EReplyMode::Inline);
    Testing::SetStorageBackend(kInstance, [log](const std::wstring&)
                               { return std::make_unique<CRecordingBackend>(log); });
    m_Manager = StartFramework();
    EXPECT_EQ((std::vector<CKyUUID>{kTemplateT}), OfType(L"Template"));
    EXPECT_EQ((std::vector<CKyUUID>{kRuntime}), Linked(Committed(kTemplateT), L"Parent"));
    EXPECT_EQ(L"loaded", Attribute(Committed(kTemplateT), kName));

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> task =
        Create(transaction, L"Task", kTaskK, Get(transaction, kTemplateT));
    ASSERT_EQ(0, Set(task, kName, Text(L"K")));
    ASSERT_EQ(0, Commit(transaction));
    ASSERT_EQ(1u, log->Stored.size());
    // The new task has one attribute set, its name, and one link, the one to its parent. The
    // parent given to Create thus reaches the back end as an ordinary link, and neither the
    // automatic attributes nor the loaded objects are in the set.
    EXPECT_EQ("create 5 Task attributes 1; link Parent 1; ", log->Stored[0]);

    // A refusal of the back end leaves the store as it was.
    log->StoreResult = KY_R_ACCESS_DENIED;
    const std::string before = Dump();
    transaction = Begin();
    // Names only the template, but the task made below it has to go too.
    ASSERT_EQ(0, transaction->Delete(Get(transaction, kTemplateT)));
    EXPECT_EQ(KY_R_ACCESS_DENIED, Commit(transaction));
    EXPECT_EQ(before, Dump());
    // The change set names every object that goes, those below first.
    ASSERT_EQ(2u, log->Stored.size());
    const std::string& deleted = log->Stored[1];
    EXPECT_EQ(0u, deleted.find("delete ")) << deleted;
    // The serial given to the task is not fixed, so only the end is compared. The "; " in front of
    // "delete 101" shows that another entry comes before it.
    EXPECT_TRUE(deleted.ends_with("; delete 101; ")) << "the template after the task below it: " << deleted;
    EXPECT_EQ(std::string::npos, deleted.find("create")) << deleted;
}

// Each case breaks one rule of Create and must get the same result, and the rollback at the end
// must leave the text of the store as it was.
TEST_F(ObjectFrameworkTransactionTest, CreateRefusesWhatCannotBeAnObjectOfTheStore)
{
    SeedSample();
    const std::string before = Dump();
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    // Needed only for the case whose parent is taken from another open transaction.
    CKyCompPtr<PI::ITransaction> other = Begin();
    CKyCompPtr<PI::ITransactionObject> runtime = Get(transaction, kRuntime);
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
    // Stays uncommitted, so that the case with id 60 meets an id which this transaction knows and
    // the store does not.
    Create(transaction, L"Template", Id(60), runtime);

    struct Case
    {
        const char* Name;
        std::function<KYRESULT(PI::ITransactionObject**)> Call;
    };
    const Case cases[] = {
        {"type id 0", [&](auto out) { return transaction->Create(Id(70), uint32_t{0}, runtime, out); }},
        {"unknown type id",
         [&](auto out) { return transaction->Create(Id(70), uint32_t{0x999}, runtime, out); }},
        {"unknown type name",
         [&](auto out) { return transaction->Create(Id(70), L"Nothing", runtime, out); }},
        {"abstract type", [&](auto out) { return transaction->Create(Id(70), L"Trigger", runtime, out); }},
        {"null global id", [&](auto out) { return transaction->Create(CKyUUID(), L"Task", runtime, out); }},
        {"id taken in the store",
         [&](auto out) { return transaction->Create(kTriggerA, L"Task", runtime, out); }},
        {"id taken in the transaction",
         [&](auto out) { return transaction->Create(Id(60), L"Task", runtime, out); }},
        {"parent its type cannot have",
         [&](auto out) { return transaction->Create(Id(70), L"Runtime", task, out); }},
        {"parent of another transaction",
         [&](auto out) { return transaction->Create(Id(70), L"Task", Get(other, kRuntime), out); }},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Name);
        // Starts with a value that is not null and is never followed, so the null found afterwards
        // must have been written by the refused Create.
        PI::ITransactionObject* out = reinterpret_cast<PI::ITransactionObject*>(&out);
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, test.Call(&out));
        EXPECT_EQ(nullptr, out);
    }
    CKyCompPtr<PI::ITransactionObject> byId;
    // The counterpart to the refusals: the same transaction and parent with a valid type id
    // succeed, so the cases above failed for their arguments and not for the state of the
    // transaction.
    EXPECT_EQ(0, transaction->Create(Id(71), kTaskId, runtime, byId.PutOut()));
    EXPECT_TRUE(Get(transaction, Id(71)));
    EXPECT_EQ(0, Rollback(other));
    EXPECT_EQ(0, Rollback(transaction));
    EXPECT_EQ(before, Dump());
}

// Trigger A has an object below it and a task that links it. Deleting it must take the one and
// clear the other, first in the view of the transaction and, after the commit, in the store.
TEST_F(ObjectFrameworkTransactionTest, DeleteTakesTheObjectsBelowItAndEveryLinkToThem)
{
    SeedSample();
    {
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        Create(transaction, L"Template", Id(6), Get(transaction, kTriggerA)); // below A
        ASSERT_EQ(0, Commit(transaction));
    }
    // Taken before the deletion, so that the test still has the committed object when the store no
    // longer finds it.
    CKyCompPtr<PI::IObject> deletedTrigger = Committed(kTriggerA);
    CKyREF ref;
    ASSERT_EQ(0, deletedTrigger->GetRef(ref.PutOut()));

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    // Taken before the deletion, to show that a face already in hand follows what the transaction
    // does later.
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
    ASSERT_EQ(0, transaction->Delete(Get(transaction, kTriggerA)));
    EXPECT_FALSE(Get(transaction, kTriggerA));
    EXPECT_FALSE(Get(transaction, Id(6))) << "the object below goes too";
    CKyCompPtr<PI::ITransactionObject> byRef;
    EXPECT_EQ(KY_R_NOT_EXISTING, transaction->Get(ref.Get(), byRef.PutOut()));
    // Starts at 9, so a count of 0 must have been written by the call.
    uint32_t count = 9;
    ASSERT_EQ(0, Links(task, kTriggers)->Count(&count));
    EXPECT_EQ(0u, count) << "the link to the deleted trigger is gone in the transaction";

    // An object made and deleted in the same transaction leaves nothing.
    CKyCompPtr<PI::ITransactionObject> brief =
        Create(transaction, L"Task", Id(7), Get(transaction, kRuntime));
    ASSERT_EQ(0, Link(transaction, brief, kTriggers, Get(transaction, kTriggerB)));
    ASSERT_EQ(0, transaction->Delete(brief));
    // Deleting it twice is answered as not found, and the transaction stays usable: the commit
    // that follows succeeds.
    EXPECT_EQ(KY_R_NOT_EXISTING, transaction->Delete(brief));
    ASSERT_EQ(0, Commit(transaction));

    EXPECT_FALSE(Committed(kTriggerA));
    EXPECT_FALSE(Committed(Id(6)));
    EXPECT_FALSE(Committed(Id(7)));
    EXPECT_EQ(std::vector<CKyUUID>{}, Linked(Committed(kTaskK), L"Triggers"));
    // Trigger A is gone from the children, the others keep their creation order, and the
    // short-lived object 7 never appears.
    EXPECT_EQ((std::vector<CKyUUID>{kTemplateT, kTriggerB, kTaskK}),
              Linked(Committed(kRuntime), L"Children"));
    EXPECT_EQ(std::vector<CKyUUID>{}, Linked(Committed(kTriggerB), L"Tasks"));
    // The deleted object still tells what it was, and links nothing.
    CKyUUID id;
    EXPECT_EQ(0, deletedTrigger->GetUuid(&id));
    EXPECT_EQ(kTriggerA, id);
    // Its own id can still be read, but both the objects that linked it and its parent are empty,
    // so no link leads from the deleted object back into the store.
    EXPECT_EQ(std::vector<CKyUUID>{}, Linked(deletedTrigger, L"Tasks"));
    EXPECT_EQ(std::vector<CKyUUID>{}, Linked(deletedTrigger, L"Parent"));
}

// An id made, deleted and made again in one transaction names the newest
// object; a refused second making of an id leaves the first one found.
TEST_F(ObjectFrameworkTransactionTest, AnIdMadeAgainInOneTransactionNamesTheNewestObject)
{
    SeedSample();
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> first =
        Create(transaction, L"Task", Id(8), Get(transaction, kRuntime));
    ASSERT_TRUE(first);
    ASSERT_EQ(0, Set(first, kName, Text(L"first")));
    CKyCompPtr<PI::ITransactionObject> refused;
    // The id is still in use by first. That the new one would be of another type makes no
    // difference.
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS,
              transaction->Create(Id(8), L"Template", Get(transaction, kRuntime), refused.PutOut()));
    EXPECT_EQ(L"first", Attribute(Get(transaction, Id(8)), kName));

    // Made below an object made here, and gone with it.
    CKyCompPtr<PI::ITransactionObject> below = Create(transaction, L"Template", Id(9), first);
    ASSERT_TRUE(below);
    // Frees id 8 for a new object and also takes the template 9, which exists only in this
    // transaction.
    ASSERT_EQ(0, transaction->Delete(first));
    EXPECT_FALSE(Get(transaction, Id(8)));
    EXPECT_FALSE(Get(transaction, Id(9)));
    CKyCompPtr<PI::ITransactionObject> again =
        Create(transaction, L"Template", Id(8), Get(transaction, kRuntime));
    ASSERT_TRUE(again);
    CKyCompPtr<PI::ITransactionObject> found = Get(transaction, Id(8));
    ASSERT_TRUE(found);
    // Both faces must stand for the same object. Their REFs are compared as text, because an id
    // would be the same for the deleted object and the new one.
    CKyREF made;
    CKyREF seen;
    ASSERT_EQ(0, again->GetRef(made.PutOut()));
    ASSERT_EQ(0, found->GetRef(seen.PutOut()));
    EXPECT_EQ(CKyString(CKyVariant::FromREF(std::move(made)).Get()),
              CKyString(CKyVariant::FromREF(std::move(seen)).Get()));
    // The first object with this id was named "first"; an empty name shows that nothing of it was
    // carried over. The type below must likewise be Template and not Task.
    EXPECT_EQ(L"", Attribute(found, kName));
    CKyCompPtr<PI::IObjectType> type;
    ASSERT_EQ(0, found->GetObjectType(type.PutOut()));
    KYSTR typeName = nullptr;
    ASSERT_EQ(0, type->GetName(&typeName));
    EXPECT_EQ(L"Template", TakeText(typeName));
    ASSERT_EQ(0, Commit(transaction));
    EXPECT_TRUE(Committed(Id(8)));
    EXPECT_FALSE(Committed(Id(9)));
}

// First come the links that must be refused, each in a transaction that is rolled back, and then
// the accepted ones. After each commit those are read from both ends, since only one side is set
// and the other has to follow.
TEST_F(ObjectFrameworkTransactionTest, LinksFollowTheRelationsRulesAndKeepTheirInverseSide)
{
    SeedSample();
    struct Case
    {
        const char* Name;
        // Answers the result of the refused Add, on a transaction of its own.
        std::function<KYRESULT(PI::ITransaction*)> Add;
        KYRESULT Expected;
    };
    const Case cases[] = {
        {"target of the wrong type",
         [this](PI::ITransaction* t) { return Link(t, Get(t, kTaskK), kTriggers, Get(t, kTemplateT)); },
         KY_R_INVALID_ARGUMENTS},
        {"second target of a to-one relation",
         [this](PI::ITransaction* t)
         {
             // The sample task already links template T, so a second, otherwise valid template is
             // one too many for this relation.
             CKyCompPtr<PI::ITransactionObject> second = Create(t, L"Template", Id(60), Get(t, kRuntime));
             return Link(t, Get(t, kTaskK), kTemplate, second);
         },
         KY_R_INVALID_OBJECT_STATE},
        {"duplicate",
         [this](PI::ITransaction* t) { return Link(t, Get(t, kTaskK), kTriggers, Get(t, kTriggerA)); },
         KY_R_INVALID_ARGUMENTS},
        {"object of another transaction",
         [this](PI::ITransaction* t)
         {
             // Trigger B itself would be a valid target; what is refused is that its face belongs
             // to the other transaction.
             CKyCompPtr<PI::ITransaction> other = Begin();
             const KYRESULT rc = Link(t, Get(t, kTaskK), kTriggers, Get(other, kTriggerB));
             EXPECT_EQ(0, Rollback(other));
             return rc;
         },
         KY_R_INVALID_ARGUMENTS},
        {"object deleted in the transaction",
         [this](PI::ITransaction* t)
         {
             // The face is kept over the deletion, as the transaction would no longer find the
             // trigger by its id.
             CKyCompPtr<PI::ITransactionObject> trigger = Get(t, kTriggerB);
             EXPECT_EQ(0, t->Delete(trigger));
             return Link(t, Get(t, kTaskK), kTriggers, trigger);
         },
         KY_R_INVALID_ARGUMENTS},
        {"parent below the object itself",
         [this](PI::ITransaction* t)
         {
             CKyCompPtr<PI::ITransactionObject> trigger = Get(t, kTriggerA);
             CKyCompPtr<PI::ITransactionObject> below = Create(t, L"Template", Id(61), trigger);
             // An object has one parent at most, so the old one has to go first. Otherwise the
             // link would be refused for being a second parent, with another result, and the ring
             // would never be looked at.
             EXPECT_EQ(0, Links(trigger, kParent)->Clear());
             return Link(t, trigger, kParent, below);
         },
         KY_R_INVALID_ARGUMENTS},
    };
    const std::string before = Dump();
    for (const Case& test : cases)
    {
        // Names the case in each failure message, since all cases run through the same few lines.
        SCOPED_TRACE(test.Name);
        CKyCompPtr<PI::ITransaction> transaction = Begin();
        EXPECT_EQ(test.Expected, test.Add(transaction));
        EXPECT_EQ(0, Rollback(transaction));
    }
    EXPECT_EQ(before, Dump());

    // Owning side in link order, inverse sides in creation order of the
    // linking objects, under each inverse name; a new object may link one
    // made after it in the same transaction.
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> second =
        Create(transaction, L"Task", Id(8), Get(transaction, kRuntime));
    // B is linked before A on purpose. A was created first, so the order read back later tells
    // link order from creation order.
    ASSERT_EQ(0, Link(transaction, second, kTriggers, Get(transaction, kTriggerB)));
    ASSERT_EQ(0, Link(transaction, second, kTriggers, Get(transaction, kTriggerA)));
    CKyCompPtr<PI::ITransactionObject> later =
        Create(transaction, L"TagTrigger", Id(9), Get(transaction, kRuntime));
    ASSERT_EQ(0, Link(transaction, second, kTriggers, later));
    ASSERT_EQ(0, Commit(transaction));
    EXPECT_EQ((std::vector<CKyUUID>{Id(8)}), Linked(Committed(Id(9)), L"Tasks"));
    transaction = Begin();
    // Takes the link to object 9 away before the object itself is deleted, leaving the task with B
    // and A.
    ASSERT_EQ(0, Links(Get(transaction, Id(8)), kTriggers)->Remove(Get(transaction, Id(9))));
    ASSERT_EQ(0, transaction->Delete(Get(transaction, Id(9))));
    ASSERT_EQ(0, Commit(transaction));
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerB, kTriggerA}), Linked(Committed(Id(8)), L"Triggers"));
    // The inverse side lists K before 8 because K was created first. Object 9 is gone, so it has
    // no part in any of these lists.
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK, Id(8)}), Linked(Committed(kTriggerA), L"Tasks"));
    EXPECT_EQ((std::vector<CKyUUID>{Id(8)}), Linked(Committed(kTriggerB), L"Tasks"));
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK}), Linked(Committed(kTemplateT), L"Tasks"));
    EXPECT_EQ((std::vector<CKyUUID>{kRuntime}), Linked(Committed(Id(8)), L"Parent"));
    KYRESULT rc = 0;
    // "Triggers" is a relation of tasks. Asked of a template, it gives a failure and not just an
    // empty list.
    Linked(Committed(kTemplateT), L"Triggers", &rc);
    EXPECT_EQ(KY_R_NOT_EXISTING, rc) << "a name the type does not see";

    // Clear empties one relation; the inverse side follows at the commit.
    transaction = Begin();
    ASSERT_EQ(0, Links(Get(transaction, Id(8)), kTriggers)->Clear());
    ASSERT_EQ(0, Commit(transaction));
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK}), Linked(Committed(kTriggerA), L"Tasks"));
    EXPECT_EQ(std::vector<CKyUUID>{}, Linked(Committed(kTriggerB), L"Tasks"));
}

// Two transactions each move one of two siblings below the other. Each move
// is sound in its own view; the second commit would close a ring cut off from
// the tree, so it applies nothing.
TEST_F(ObjectFrameworkTransactionTest, MovesThatTogetherFormARingCannotBothCommit)
{
    SeedSample();
    // Clears the old parent before it links the new one, since the relation holds a single target.
    auto moveBelow = [this](PI::ITransaction* transaction, const CKyUUID& moved, const CKyUUID& parent)
    {
        CKyCompPtr<PI::ITransactionObject> object = Get(transaction, moved);
        EXPECT_EQ(0, Links(object, kParent)->Clear());
        EXPECT_EQ(0, Link(transaction, object, kParent, Get(transaction, parent)));
    };
    // Both must be open before either commits, so that each still sees the two triggers as
    // siblings below the runtime.
    CKyCompPtr<PI::ITransaction> first = Begin();
    CKyCompPtr<PI::ITransaction> second = Begin();
    moveBelow(first, kTriggerA, kTriggerB);
    moveBelow(second, kTriggerB, kTriggerA);
    ASSERT_EQ(0, Commit(first));
    // Taken after the first commit, which is to stay. The refused second one must leave exactly
    // this text.
    const std::string before = Dump();

    // The store now has A below B. Adding B below A would lead from A to B and back to A, without
    // ever reaching the runtime.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, Commit(second));
    EXPECT_EQ(before, Dump());
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerB}), Linked(Committed(kTriggerA), L"Parent"));
    EXPECT_EQ((std::vector<CKyUUID>{kRuntime}), Linked(Committed(kTriggerB), L"Parent"));

    // The same move over a tree that nobody changed meanwhile commits.
    CKyCompPtr<PI::ITransaction> third = Begin();
    // Also a move below a trigger, so the refusal above is due to the ring and not to moving an
    // object as such.
    moveBelow(third, kTemplateT, kTriggerA);
    EXPECT_EQ(0, Commit(third));
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA}), Linked(Committed(kTemplateT), L"Parent"));
}

// The sample is changed by one creation and one deletion first, so the answers must show both:
// object 9 comes last, and trigger B is in none of them.
TEST_F(ObjectFrameworkTransactionTest, TypeQueriesAnswerTheTypeAndItsDerivedTypesInCreationOrder)
{
    SeedSample();
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    Create(transaction, L"TimerTrigger", Id(9), Get(transaction, kRuntime));
    ASSERT_EQ(0, transaction->Delete(Get(transaction, kTriggerB)));
    ASSERT_EQ(0, Commit(transaction));

    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA, Id(9)}), OfType(L"Trigger"));
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA, Id(9)}), OfType(L"TimerTrigger"));
    // Asked by a common base type, objects of different types come in one list by creation, not
    // grouped by type.
    EXPECT_EQ((std::vector<CKyUUID>{kTemplateT, kTriggerA, kTaskK, Id(9)}), OfType(L"Item"));
    EXPECT_EQ((std::vector<CKyUUID>{kRuntime}), OfType(L"System"));
    // A type that exists but has no objects here and a name that is no type at all get the same
    // answer, so a caller cannot tell them apart by it.
    for (const wchar_t* empty : {L"TagTrigger", L"Nothing"})
    {
        // Starts as success, so the failure expected below must have come from the query.
        KYRESULT rc = 0;
        EXPECT_EQ(std::vector<CKyUUID>{}, OfType(empty, &rc));
        EXPECT_EQ(KY_R_NOT_EXISTING, rc);
    }
    CKyCompPtr<PI::IObjectModel> model;
    CKyCompPtr<PI::IObject> none;
    ASSERT_EQ(0, m_Manager->GetModel(model.PutOut()));
    EXPECT_EQ(KY_R_NOT_EXISTING, model->Get(kTriggerB, none.PutOut()));
}

// The task is fetched by id, by type, over the inverse side of a link and by REF. Every way must
// lead to the same pointer, so callers may compare pointers to compare objects.
TEST_F(ObjectFrameworkTransactionTest, OneCommittedObjectIsOnePointerWhereverItIsFound)
{
    SeedSample();
    CKyCompPtr<PI::IObject> task = Committed(kTaskK);
    CKyCompPtr<PI::IObjectModel> model;
    CKyCompPtr<PI::IObjectArray> tasks;
    CKyCompPtr<PI::IObject> element;
    ASSERT_EQ(0, m_Manager->GetModel(model.PutOut()));
    ASSERT_EQ(0, model->Get(L"Task", tasks.PutOut()));
    // The sample has a single task, so it is at index 0, both here and among the tasks of trigger
    // A below.
    ASSERT_EQ(0, tasks->ElementAt(0, element.PutOut()));
    EXPECT_EQ(task.Get(), element.Get());

    CKyCompPtr<PI::ILinkAccess> access;
    CKyCompPtr<PI::ILinkedObjectCollection> linking;
    CKyCompPtr<PI::IObject> linked;
    ASSERT_EQ(0, Committed(kTriggerA)->GetLinkAccess(access.PutOut()));
    ASSERT_EQ(0, access->GetLinkedObjects(L"Tasks", linking.PutOut()));
    ASSERT_EQ(0, linking->ElementAt(0, linked.PutOut()));
    EXPECT_EQ(task.Get(), linked.Get());

    CKyREF ref;
    CKyCompPtr<PI::IObject> byRef;
    ASSERT_EQ(0, task->GetRef(ref.PutOut()));
    ASSERT_EQ(0, model->Get(ref.Get(), byRef.PutOut()));
    EXPECT_EQ(task.Get(), byRef.Get());

    CKyCompPtr<PI::ITransaction> transaction = Begin();
    ASSERT_EQ(0, Set(Get(transaction, kTaskK), kName, Text(L"again")));
    ASSERT_EQ(0, Commit(transaction));
    // The pointer taken before the commit is still the current object: a commit changes it in
    // place and does not put a new one in its stead.
    EXPECT_EQ(task.Get(), Committed(kTaskK).Get()) << "a change keeps the object";
    CKyCompPtr<PI::IObject> parent;
    ASSERT_EQ(0, task->GetParent(parent.PutOut()));
    EXPECT_EQ(Committed(kRuntime).Get(), parent.Get());
}

TEST_F(ObjectFrameworkTransactionTest, AttributesAreDeepCopiesAndTheFrameworkAnswersItsOwn)
{
    // Set before the sample is made, because the creation time is taken when an object is made.
    // The value counts steps of 100 nanoseconds from 1601: 13,200,000,000 seconds, which is the
    // 2019 time expected below.
    Testing::SetClock([] { return int64_t{132000000000000000}; });
    SeedSample();
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
    {
        // The caller's value goes right after the call; a by-reference value
        // is copied as what it refers to.
        CKyVariant author(L"someone");
        ASSERT_EQ(0, Set(task, kAuthor, author));
    }
    uint32_t enable = 1;
    KYVARIANT byReference;
    KyVariantInit(&byReference);
    // The variant holds the address of the local and not its value, so a copy of the variant alone
    // would still depend on that local.
    byReference.vt = KY_VT_UINT32 | KY_VT_BYREF;
    byReference.byref = &enable;
    CKyCompPtr<PI::IAttributeAccess> access;
    ASSERT_EQ(0, task->GetAttributeAccess(access.PutOut()));
    ASSERT_EQ(0, access->SetAttribute(kEnable, byReference));
    // Changed after the call but before the commit. The 1 read back further down shows that the
    // number itself was copied during the call.
    enable = 0;
    // No type check: validation is the service's job.
    ASSERT_EQ(0, Set(task, kName, CKyVariant::FromUInt32(7)));

    // These attributes belong to the framework. Setting one is refused as not allowed, which
    // differs from the answer for the unknown attribute 999 below.
    for (uint32_t automatic : {kGlobalId, kRef, kCreationTime, uint32_t{1}})
        EXPECT_EQ(KY_R_ACCESS_DENIED, Set(task, automatic, Text(L"x"))) << automatic;
    EXPECT_EQ(KY_R_NOT_EXISTING, Set(task, 999, Text(L"x")));
    ASSERT_EQ(0, Commit(transaction));

    CKyCompPtr<PI::IObject> committed = Committed(kTaskK);
    EXPECT_EQ(L"someone", Attribute(committed, kAuthor));
    EXPECT_EQ(L"1", Attribute(committed, kEnable));
    EXPECT_EQ(L"7", Attribute(committed, kName));
    EXPECT_EQ(std::wstring(kTaskK.ToString().View()), Attribute(committed, kGlobalId));
    CKyREF ref;
    ASSERT_EQ(0, committed->GetRef(ref.PutOut()));
    CKyVariant refText(CKyVariant::FromREF(std::move(ref)));
    // The REF is turned into text the same way on both sides, so the test does not depend on what
    // that text looks like.
    EXPECT_EQ(std::wstring(CKyString(refText.Get()).View()), Attribute(committed, kRef));
    EXPECT_EQ(L"2019-04-17T18:40:00.0000000Z", Attribute(committed, kCreationTime));
    EXPECT_EQ(std::wstring(kTemplateT.ToString().View()), Attribute(committed, kTemplate))
        << "a to-one relation reads as the global id it links";
    EXPECT_EQ(std::wstring(kTemplateT.ToString().View()), Attribute(committed, 70));

    CKyCompPtr<PI::IAttributeAccess> committedAccess;
    ASSERT_EQ(0, committed->GetAttributeAccess(committedAccess.PutOut()));
    // The committed object offers the same access interface but can only be read; a change has to
    // go through a transaction.
    EXPECT_EQ(KY_R_ACCESS_DENIED, committedAccess->SetAttribute(kName, CKyVariant(L"direct")));
    CKyVariant value;
    EXPECT_EQ(KY_R_NOT_EXISTING, committedAccess->GetAttribute(999, value.PutOut()));
}

// Everything that can be held from a transaction is taken before the commit and used after it: the
// transaction, an object face and a link collection.
TEST_F(ObjectFrameworkTransactionTest, AFinishedTransactionRefusesEveryFurtherUse)
{
    SeedSample();
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
    CKyCompPtr<PI::ILinkCollection> triggers = Links(task, kTriggers);
    ASSERT_EQ(0, Commit(transaction));

    CKyCompPtr<PI::ITransactionObject> out;
    // The object type, the id and the missing parent would all be accepted in an open transaction,
    // so the result can only speak of its state.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, transaction->Create(Id(80), L"Task", nullptr, out.PutOut()));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, transaction->Get(kTaskK, out.PutOut()));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, transaction->Delete(task));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, Set(task, kName, Text(L"late")));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, triggers->Clear());
    CTransactionReply reply;
    // Refused by the return value, so the reply is never called. The count of 0 below covers both
    // the commit and the rollback.
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, m_Manager->CommitTransaction(transaction, &reply));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, m_Manager->RollbackTransaction(transaction, &reply));
    EXPECT_EQ(0u, reply.Answers());
    EXPECT_EQ(L"K", Attribute(Committed(kTaskK), kName));
}

// Each call is made twice with the same arguments. The first is refused by the control settings
// and must have no effect; the second goes through and does have one, which the commit at the end
// relies on.
TEST_F(ObjectFrameworkTransactionTest, EveryCallCanBeRefusedAndIsRecorded)
{
    SeedSample();
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
    CKyCompPtr<PI::ITransactionObject> trigger = Get(transaction, kTriggerB);
    CKyCompPtr<PI::ILinkCollection> triggers = Links(task, kTriggers);
    CKyCompPtr<PI::IObjectModel> model;
    ASSERT_EQ(0, m_Manager->GetModel(model.PutOut()));
    CSink sink;

    struct Case
    {
        const char* Call;
        std::function<KYRESULT()> Run;
    };
    const Case cases[] = {
        {"ITransaction::Create",
         [&]
         {
             CKyCompPtr<PI::ITransactionObject> out;
             // A task without a parent is accepted here: the second run of this case answers 0.
             return transaction->Create(Id(90), L"Task", nullptr, out.PutOut());
         }},
        {"ITransaction::Get",
         [&]
         {
             CKyCompPtr<PI::ITransactionObject> out;
             return transaction->Get(kTaskK, out.PutOut());
         }},
        {"IAttributeAccess::SetAttribute", [&] { return Set(task, kName, Text(L"refused")); }},
        {"ILinkCollection::Add", [&] { return triggers->Add(trigger); }},
        {"IObjectModel::Get",
         [&]
         {
             CKyCompPtr<PI::IObjectArray> out;
             return model->Get(L"Task", out.PutOut());
         }},
        {"IObject::Subscribe", [&] { return Committed(kRuntime)->Subscribe(true, nullptr, &sink); }},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Call);
        // The record would otherwise also hold the calls made while the test was set up and by the
        // cases before.
        Testing::Control().Calls().Reset();
        Testing::Control().Failures().FailCall(test.Call, KY_R_ACCESS_DENIED);
        EXPECT_EQ(KY_R_ACCESS_DENIED, test.Run());
        // Counted before the second run, so it shows that a refused call is recorded too.
        EXPECT_EQ(1u, Testing::Control().Calls().Count(test.Call));
        // Had the refused run already taken effect, some of these would now fail: the id 90 would
        // be taken and trigger B would be a duplicate link.
        EXPECT_EQ(0, test.Run()) << "only the chosen occurrence is refused";
    }
    // The second run of the last case did subscribe the sink, so it has to be unsubscribed before
    // it goes.
    EXPECT_EQ(0, Committed(kRuntime)->Subscribe(false, nullptr, &sink));
    ASSERT_EQ(0, Commit(transaction));
    // Trigger A comes from the sample and B from the one Add that went through.
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA, kTriggerB}), Linked(Committed(kTaskK), L"Triggers"));
    EXPECT_EQ(0u, sink.References());
}
} // namespace
} // namespace OfTest
