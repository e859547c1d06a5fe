// Failure sweep of a template upload: a Commit that creates a template and
// gives its Content as the path of a file, which the service uploads through
// the host's file transfer into the project's template folder while the
// commit waits (event time-outs scaled, so a lost answer ends in
// milliseconds). Every host call refused in turn, every answer failed in
// turn: the store is the one before the call or the one after it, the
// uploaded file exists whenever the store names it, and nothing stays alive.
#include "reliabilityhost.h"
#include "sweep.h"

#include "support/transactiondata.h"

#include "host/objectframework/objectframework_testing.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace KyReliability
{
namespace
{
namespace fs = std::filesystem;
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using Access = KESH::CKESHServiceTestAccess;
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;

CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0xD0AD0000u + n, 0x19, 0x19, {1, 2, 3, 4, 5, 6, 7, 8}});
}
const CKyUUID kRuntime = Id(0);
const CKyUUID kStorage = Id(1);
const CKyUUID kTemplate = Id(2);

KYRESULT SeedRuntime()
{
    Testing::CSeedObject runtime;
    runtime.TypeName = L"HmiRuntime";
    runtime.GlobalId = kRuntime;
    Testing::CSeedObject storage;
    storage.TypeName = L"ReportFileSystemStorageLocation";
    storage.GlobalId = kStorage;
    storage.Parent = kRuntime;
    storage.Attributes.emplace_back(2, CKyVariant(L"S"));
    return Testing::Seed(StorageInstance, {runtime, storage});
}

TEST(UploadSweep, EveryHostFailureLeavesNoHalfUploadedTemplate)
{
    std::string before;
    std::string whole;
    const CSweepTotals totals =
        Sweep("template upload",
              [&](const CSweepPoint& point) -> CRun
              {
                  KyLiveHandleCheck handles;
                  CRun run;
                  {
                      CServiceHost host;
                      EXPECT_EQ(KY_R_OK, host.Create());
                      EXPECT_EQ(KY_R_OK, SeedRuntime());
                      EXPECT_TRUE(host.Start());
                      EXPECT_TRUE(Access::Initialized(host.Service()));
                      if (::testing::Test::HasFailure())
                          return run;
                      // A reply whose event is never set would hold the commit for
                      // a minute; here for 60 ms.
                      host.Host().ScaleEventTimeouts(0.001);
                      const fs::path source = host.Host().WriteFile("outside/weekly.xlsx", "sheet bytes");
                      const fs::path uploaded =
                          host.Host().ProjectFolder() / "Reports" / "Templates" / "weekly.xlsx";
                      const std::string seeded = Testing::Dump(StorageInstance);
                      if (point.Undisturbed())
                          before = seeded;
                      EXPECT_EQ(before, seeded);

                      CBatch batch;
                      batch.Add(Id(10))
                          .Create(Id(11), kTemplate, 0x1B0001)
                          .Set(Id(12), kTemplate, 2, CKyVariant(L"Weekly"))
                          .Set(Id(13), kTemplate, 64, CKyVariant(CKyString(source.wstring().c_str())));
                      CKyCompPtr<PI::ITransactionDataArray> transactions = batch.Build();
                      CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
                      KYRESULT result = KY_R_OK;
                      run = Armed(point, [&] { result = host.Face()->Commit(transactions, reply); });
                      SCOPED_TRACE("failed: " + run.FailedCall);
                      EXPECT_TRUE(host.WaitQuiet());
                      const std::string after = Testing::Dump(StorageInstance);
                      if (point.Undisturbed())
                      {
                          EXPECT_EQ(KY_R_OK, result) << host.Trace().Dump();
                          whole = after;
                          EXPECT_NE(std::string::npos, whole.find("ReportTemplate")) << whole;
                      }
                      if (result < 0)
                      {
                          EXPECT_EQ(before, after) << "a failed upload changed the store";
                      }
                      else
                      {
                          EXPECT_EQ(whole, after) << "a commit that answered success holds another template";
                          std::error_code error;
                          EXPECT_TRUE(fs::is_regular_file(uploaded, error))
                              << "the store names a file that is not there";
                      }
                      const bool begun = run.FailedCall != "PIObjectFramework::BeginTransaction";
                      {
                          std::lock_guard lock(reply->m_Mutex);
                          EXPECT_EQ(begun ? 1u : 0u, reply->Calls);
                          if (reply->Calls == 1)
                          {
                              EXPECT_EQ(result, reply->Result);
                              EXPECT_EQ(1u, reply->Entries.size());
                              bool failedItem = false;
                              for (const auto& entry : reply->Entries)
                              {
                                  EXPECT_EQ(3u, entry.Items.size());
                                  for (const auto& item : entry.Items)
                                      failedItem = failedItem || item.Code < 0;
                              }
                              if (result >= 0)
                              {
                                  EXPECT_FALSE(failedItem);
                              }
                          }
                          reply->Report = nullptr;
                      }

                      EXPECT_EQ(0u, host.Shutdown()) << "the service is still held";
                      EXPECT_EQ("", LiveHostInstances());
                      Testing::CloseStores();
                  }
                  EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
                  return run;
              });
    EXPECT_GT(totals.Calls, 0u);
}
} // namespace
} // namespace KyReliability
