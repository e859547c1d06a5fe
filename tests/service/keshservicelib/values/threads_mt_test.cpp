// The value operations with the host answering on its own threads: object
// creation whose transaction replies and template upload come from the
// stand-ins' delivery threads, an upload answer that comes after the service
// gave up waiting, and creations from several threads at once.
#include "valuesfixture.h"

#include <veld/veldfoundation_testing.h>

#include <filesystem>
#include <thread>

namespace ValuesTest
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ValuesThreadsTest : public CValuesTest
{
protected:
    void SetUp() override
    {
        CValuesTest::SetUp();
        StartStore();
        StartFileTransfer();
        Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Later);
        FileTransfer().Replies().SetMode(HostSupport::EReplyMode::Later);
    }
};

TEST_F(ValuesThreadsTest, ATemplateCreatedFromAMapUploadsItsContent)
{
    const fs::path source = Host().WriteFile("outside/monthly.xlsx", "monthly");
    const CKyUUID id = Id(60);
    ASSERT_EQ(0, Access::CreateObjectsFromIkyArrayIUnknown(
                     Service(), Maps({Map({{L"TypeName", Str(L"ReportTemplate")},
                                           {L"GlobalId", Uuid(id)},
                                           {L"Name", Str(L"Monthly")},
                                           {L"Content", Str(CKyString(source.c_str()).c_str())}})})))
        << Trace().Dump();
    const CKyVariant content = Read(Committed(id).Get(), 64);
    ASSERT_EQ(KY_VT_BLOB, content.Type());
    const KYBLOBDATA& blob = *content.Get().blobVal;
    EXPECT_EQ(std::string("Reports\\Templates\\monthly.xlsx") + '\0',
              std::string(reinterpret_cast<const char*>(blob.Bytes), static_cast<size_t>(blob.Size)));
    EXPECT_TRUE(fs::exists(Host().ProjectFolder() / "Reports" / "Templates" / "monthly.xlsx"));
}

// The service stops waiting after its time-out; the answer that comes later
// finds the reply alive and changes nothing.
TEST_F(ValuesThreadsTest, AnAnswerAfterTheTimeOutIsHarmless)
{
    const fs::path source = Host().WriteFile("outside/late.xlsx", "late");
    const uint32_t eventsBefore = VeldTesting::LiveEventCount();
    Host().ScaleEventTimeouts(0.0005);
    FileTransfer().Replies().SetMode(HostSupport::EReplyMode::Held);
    CKyString fileId;
    EXPECT_EQ(KY_R_FAIL, Access::UploadFile(Service(), CKyString(source.c_str()), fileId));
    EXPECT_TRUE(fileId.IsEmpty());
    EXPECT_EQ(1u, FileTransfer().Replies().ReleaseHeld());
    EXPECT_TRUE(FileTransfer().Replies().WaitIdle(10s));
    EXPECT_TRUE(fs::exists(Host().ProjectFolder() / "Reports" / "Templates" / "late.xlsx"));
    EXPECT_EQ(eventsBefore, VeldTesting::LiveEventCount()) << "the reply is gone with its event";
}

// Creations from several threads take the service lock one after another;
// each call's maps end in one transaction of their own.
TEST_F(ValuesThreadsTest, CreationsFromSeveralThreadsEachCommitTheirOwnObjects)
{
    constexpr uint32_t threads = 4;
    constexpr uint32_t perThread = 5;
    std::vector<std::thread> workers;
    std::vector<KYRESULT> results(threads, 1);
    for (uint32_t t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                std::vector<CKyCompPtr<IKyMapStringToVariant>> maps;
                for (uint32_t i = 0; i < perThread; ++i)
                    maps.push_back(Map({{L"TypeName", Str(L"ReportRecurrentTrigger")},
                                        {L"GlobalId", Uuid(Id(100 + t * perThread + i))},
                                        {L"Periodicity", U32(1 + i)}}));
                results[t] = Access::CreateObjectsFromIkyArrayIUnknown(Service(), Maps(maps));
            });
    for (std::thread& worker : workers)
        worker.join();
    for (KYRESULT rc : results)
        EXPECT_EQ(0, rc);
    EXPECT_EQ(threads * perThread, OfType(L"ReportRecurrentTrigger").size());
}
} // namespace
} // namespace ValuesTest
