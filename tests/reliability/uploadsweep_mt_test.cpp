// Failure sweep of a template upload: a Commit that creates a template and
// gives its Content as the path of a file, which the service uploads through
// the host's file transfer into the project's template folder while the
// commit waits (event time-outs scaled, so a lost answer ends in
// milliseconds). Before the transfer the service reads which template owns
// the target (the committed templates and their Content), so a committed
// template is in the store and its file in the folder. Every host call
// refused in turn, every answer failed in turn: the store is the one before
// the call or the one after it, the uploaded file exists whenever the store
// names it, the committed template's file is never touched, and nothing stays
// alive. A second road uploads onto the committed template's file: refused
// at every point, the whole call rolled back.
#include "reliabilityhost.h"
#include "sweep.h"

#include "support/transactiondata.h"

#include "host/objectframework/objectframework_testing.h"
#include <kycore/kycore_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
const CKyUUID kOwner = Id(3);
constexpr const char* kOwnerBytes = "the owner's sheet";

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
    // A committed template whose Content names monthly.xlsx.
    const std::string owned = "Reports\\Templates\\monthly.xlsx";
    Testing::CSeedObject owner;
    owner.TypeName = L"ReportTemplate";
    owner.GlobalId = kOwner;
    owner.Parent = kRuntime;
    owner.Attributes.emplace_back(2, CKyVariant(L"Monthly"));
    owner.Attributes.emplace_back(64, CKyVariant::FromBlob(CKyBlob(owned.c_str(), owned.size() + 1)));
    return Testing::Seed(StorageInstance, {runtime, storage, owner});
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Sweeps a Commit that creates a template whose Content is the source
// outside/<fileName>. refused: the target is the committed template's file,
// so the call fails at every point.
CSweepTotals SweepUpload(const char* name, const char* fileName, bool refused)
{
    std::string before;
    std::string whole;
    std::vector<std::string> undisturbedCalls;
    const CSweepTotals totals =
        Sweep(name,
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
                      const fs::path source =
                          host.Host().WriteFile(std::string("outside/") + fileName, "sheet bytes");
                      const fs::path uploaded =
                          host.Host().ProjectFolder() / "Reports" / "Templates" / fileName;
                      const fs::path owned =
                          host.Host().WriteFile("project/Reports/Templates/monthly.xlsx", kOwnerBytes);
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
                          undisturbedCalls = run.CallNames;
                          if (refused)
                          {
                              EXPECT_EQ(KY_R_INVALID_ARGUMENTS, result) << host.Trace().Dump();
                          }
                          else
                          {
                              EXPECT_EQ(KY_R_OK, result) << host.Trace().Dump();
                          }
                          whole = after;
                          EXPECT_NE(std::string::npos, whole.find("ReportTemplate")) << whole;
                      }
                      EXPECT_EQ(kOwnerBytes, ReadFile(owned)) << "the committed template's file was touched";
                      if (refused)
                      {
                          EXPECT_GT(0, result) << "an upload onto another template's file answered success";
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
    // The owner lookup is among the swept calls: the uploader's id, the
    // committed templates and the Content of each (its attribute access).
    const auto called = [&](const std::string& call)
    { return std::find(undisturbedCalls.begin(), undisturbedCalls.end(), call) != undisturbedCalls.end(); };
    EXPECT_TRUE(called("PIObjectFramework::ITransactionObject::GetUuid"));
    EXPECT_TRUE(called("PIObjectFramework::IObject::GetUuid"));
    EXPECT_TRUE(called("PIObjectFramework::IObject::GetAttributeAccess"));
    EXPECT_TRUE(called("PIObjectFramework::IAttributeAccess::GetAttribute"));
    EXPECT_NE(refused, called("KESH_PIFileTransferSource::GetFile"))
        << "a refused upload asks for no transfer";
    return totals;
}

TEST(UploadSweep, EveryHostFailureLeavesNoHalfUploadedTemplate)
{
    SweepUpload("template upload", "weekly.xlsx", false);
}

TEST(UploadSweep, AnUploadOntoAnotherTemplatesFileIsRefusedAtEveryPoint)
{
    SweepUpload("template upload onto another template's file", "monthly.xlsx", true);
}
} // namespace
} // namespace KyReliability
