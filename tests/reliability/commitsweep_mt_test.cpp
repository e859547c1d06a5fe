// Failure sweep of the commit road: a Commit with create, set-attribute,
// relation and delete items in three transactions, against a store kept in
// the project's SQLite file and with the module's own scheduler following the
// trigger changes, with every host call of the call refused in turn
// and every answer of the host failed in turn. Whatever fails, the store (in
// memory and in the file) is the one before the call or the one after the
// whole call, the configuration callback is called once with the call's
// result (not at all when the transaction could not begin), and nothing the
// call made stays alive.
#include "reliabilityhost.h"
#include "sweep.h"

#include "support/transactiondata.h"

#include "framework/kyarray.h"
#include "framework/kymap.h"
#include "host/objectframework/objectframework_testing.h"
#include "objectmodel/objectmodel.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KyReliability
{
namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using Access = KESH::CKESHServiceTestAccess;
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;

constexpr uint32_t kTaskType = 0x1B0010;
constexpr uint32_t kReportType = 0x1B0012;
constexpr uint32_t kReportListType = 0x1B0014;

CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0x5EE90000u + n, 0x19, 0x19, {1, 2, 3, 4, 5, 6, 7, 8}});
}

// Seeded before the service starts: the runtime, a storage location (so
// that the start-up creates none), a template, two triggers and a task.
const CKyUUID kRuntime = Id(0);
const CKyUUID kStorage = Id(5);
const CKyUUID kTemplate = Id(1);
const CKyUUID kRecurrent = Id(2);
const CKyUUID kTag = Id(3);
const CKyUUID kTaskOne = Id(4);
// Made by the call.
const CKyUUID kTaskTwo = Id(10);
const CKyUUID kList = Id(11);
const CKyUUID kReport = Id(12);

KYRESULT SeedConfiguration()
{
    using Seed = Testing::CSeedObject;
    Seed runtimeObject;
    runtimeObject.TypeName = L"HmiRuntime";
    runtimeObject.GlobalId = kRuntime;
    const CKyUUID& runtime = kRuntime;
    auto seed = [&](const wchar_t* type, const CKyUUID& id, const wchar_t* name)
    {
        Seed object;
        object.TypeName = type;
        object.GlobalId = id;
        object.Parent = runtime;
        object.Attributes.emplace_back(2, CKyVariant(name));
        return object;
    };
    return Testing::Seed(StorageInstance,
                         {runtimeObject, seed(L"ReportFileSystemStorageLocation", kStorage, L"S"),
                          seed(L"ReportTemplate", kTemplate, L"T"),
                          seed(L"ReportRecurrentTrigger", kRecurrent, L"R1"),
                          seed(L"ReportTagTrigger", kTag, L"G1"), seed(L"ReportTask", kTaskOne, L"K1")});
}

CKyVariant UuidArray(std::initializer_list<CKyUUID> ids)
{
    CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>> array(
        new KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>());
    for (const CKyUUID& id : ids)
        array->Append(id);
    return CKyVariant::FromUnknown(array.Get());
}

CKyVariant Texts(std::vector<CKyVariant> values)
{
    CKyCompPtr<IKyArrayVariant> array;
    CKyArrayVariant::Create(values, array.PutOut());
    return CKyVariant::FromUnknown(array.Get());
}

void BuildBatch(CBatch& batch)
{
    batch.Add(Id(101))
        .Create(Id(201), kTaskTwo, kTaskType)
        .Set(Id(202), kTaskTwo, 2, CKyVariant(L"K2"))
        .Set(Id(203), kTaskTwo, 68, CKyVariant::FromBool(true))
        .Set(Id(204), kTaskTwo, 69, CKyVariant(L"3")) // adjusted to a number
        .Set(Id(205), kTaskTwo, 64, CKyVariant::FromUUID(kTemplate))
        .Set(Id(206), kTaskTwo, 66, UuidArray({kRecurrent, kTag}))
        .Set(Id(207), kTaskOne, 72, Texts({CKyVariant(kRecurrent.ToString())}));
    batch.Add(Id(102))
        .Create(Id(211), kList, kReportListType)
        .Create(Id(212), kReport, kReportType, kList)
        .Set(Id(213), kList, 66, CKyVariant(kReport.ToString()))
        .Set(Id(214), kTaskTwo, 80, CKyVariant::FromUUID(kList))
        .Set(Id(215), kRecurrent, 99, CKyVariant::FromUInt32(2))
        .Delete(Id(216), kTag);
    batch.Add(Id(103)).Delete(Id(221), kTaskOne).Set(Id(222), kTaskTwo, 2, CKyVariant(L"K2 renamed"));
}

// The item ids of each transaction of the batch, in order.
const std::vector<std::vector<CKyUUID>> kItems = {
    {Id(201), Id(202), Id(203), Id(204), Id(205), Id(206), Id(207)},
    {Id(211), Id(212), Id(213), Id(214), Id(215), Id(216)},
    {Id(221), Id(222)},
};
const std::vector<CKyUUID> kTransactions = {Id(101), Id(102), Id(103)};

// The entries a report may hold for a call that ended with result: one per
// processed transaction, every item of it in order; all items 0 when the
// call succeeded; otherwise every transaction before the last one clean and
// the last one holding the failure, unless ending the host transaction
// failed after every item succeeded.
void ExpectReport(const CRecordingConfigurationReply& reply, KYRESULT result)
{
    const auto& entries = reply.Entries;
    ASSERT_LE(entries.size(), kTransactions.size());
    if (result >= 0)
    {
        ASSERT_EQ(entries.size(), kTransactions.size());
    }
    bool lastFailed = false;
    for (size_t t = 0; t < entries.size(); ++t)
    {
        SCOPED_TRACE("transaction " + std::to_string(t));
        EXPECT_EQ(entries[t].Id, kTransactions[t]);
        EXPECT_EQ(entries[t].Code, KY_R_OK);
        ASSERT_EQ(entries[t].Items.size(), kItems[t].size());
        bool failed = false;
        for (size_t i = 0; i < kItems[t].size(); ++i)
        {
            EXPECT_EQ(entries[t].Items[i].Id, kItems[t][i]);
            failed = failed || entries[t].Items[i].Code < 0;
        }
        if (t + 1 < entries.size() || result >= 0)
        {
            EXPECT_FALSE(failed) << "a failing transaction ends the batch";
        }
        else
            lastFailed = failed;
    }
    if (result < 0 && !lastFailed)
    {
        EXPECT_EQ(entries.size(), kTransactions.size())
            << "a call that failed without a failing item failed when its transaction ended";
    }
}

uint32_t ReferencesBesidesOurs(IKyUnknown* object)
{
    const uint32_t count = object->AddRef();
    object->Release();
    return count - 2;
}

TEST(CommitSweep, EveryHostFailureLeavesTheStoreBeforeOrAfterTheWholeCall)
{
    std::string before;
    std::string whole;
    const CSweepTotals totals = Sweep(
        "commit",
        [&](const CSweepPoint& point) -> CRun
        {
            KyLiveHandleCheck handles;
            CRun run;
            {
                CServiceHost host({.DatabaseFile = true, .RealScheduler = true});
                EXPECT_EQ(KY_R_OK, host.Create());
                EXPECT_EQ(KY_R_OK, SeedConfiguration());
                EXPECT_TRUE(host.Start());
                EXPECT_TRUE(Access::Initialized(host.Service()));
                if (::testing::Test::HasFailure())
                    return run;
                const std::string seeded = Testing::Dump(StorageInstance);
                if (point.Undisturbed())
                    before = seeded;
                EXPECT_EQ(before, seeded) << "every run starts from the same store";

                CBatch batch;
                BuildBatch(batch);
                CKyCompPtr<PI::ITransactionDataArray> transactions = batch.Build();
                CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
                KYRESULT result = KY_R_OK;
                // The scheduler hears of the trigger changes after the call,
                // on the framework's thread: the window lasts until it has.
                bool quiet = false;
                run = Armed(point,
                            [&]
                            {
                                result = host.Face()->Commit(transactions, reply);
                                quiet = host.WaitQuiet();
                            });
                SCOPED_TRACE("failed: " + run.FailedCall);
                EXPECT_TRUE(quiet);
                const std::string after = Testing::Dump(StorageInstance);

                if (point.Undisturbed())
                {
                    EXPECT_EQ(KY_R_OK, result) << host.Trace().Dump();
                    whole = after;
                    EXPECT_NE(before, whole);
                }
                if (result < 0)
                {
                    EXPECT_EQ(before, after) << "a failed commit changed the store";
                }
                else
                {
                    EXPECT_EQ(whole, after) << "a commit that answered success applied only part of the call";
                }

                const bool begun = run.FailedCall != "PIObjectFramework::BeginTransaction";
                {
                    std::lock_guard lock(reply->m_Mutex);
                    EXPECT_EQ(begun ? 1u : 0u, reply->Calls);
                    if (reply->Calls == 1)
                    {
                        EXPECT_EQ(result, reply->Result);
                        EXPECT_FALSE(reply->MoreToCome);
                        ExpectReport(*reply, result);
                    }
                    reply->Report = nullptr;
                }

                EXPECT_EQ(0u, host.Shutdown()) << "the service is still held";
                EXPECT_EQ(0u, ReferencesBesidesOurs(reply.Get()));
                EXPECT_EQ(0u, ReferencesBesidesOurs(transactions.Get()));
                EXPECT_EQ("", LiveHostInstances());

                // The file holds what the memory held.
                Testing::CloseStores();
                {
                    CKyCompPtr<PI::ITransactionManager> reopened;
                    EXPECT_EQ(KY_R_OK, Testing::OpenTransactionManager(StorageInstance, reopened.PutOut()));
                    EXPECT_EQ(after, Testing::Dump(StorageInstance))
                        << "the database file differs from the memory";
                }
                Testing::CloseStores();
            }
            EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
            return run;
        });
    EXPECT_GT(totals.Calls, 0u);
}
} // namespace
} // namespace KyReliability
