// The file transfer in each reply mode: the copy, the one answer and its
// thread, the reference to the reply, and the failures answered through it.
#include "hostfakes.h"
#include "support/hostfixture.h"

#include "host/filetransfer/filetransfer.h"

#include "framework/kycompptr.h"
#include <kycore/kycore_testing.h>
#include <pi/filetransfer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using HostRuntime::CFileTransferSource;
using HostSupport::EReplyMode;
using HostTest::CFakeFileReply;
using HostTest::kWait;

// Exercises copying a file into the project folder and reporting the outcome through a reply
// object. The call itself returns 0 once a transfer is accepted; later failures such as a bad
// target or a missing source arrive in the reply. The tests pick a reply mode, start the transfer,
// wait for the answer and then for the idle queue, and only then look at references and files. The
// mode, the answer result and the hook before the write are set outside the source instance.
constexpr const wchar_t* kTarget = L"Reports\\Templates\\a.xlsx";

// Reads in binary so that the bytes compare exactly. A file that can't be opened gives an empty
// string, which differs from the contents the tests expect.
std::string Content(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class FileTransferTest : public KyTest::FreshHostTest
{
protected:
    void SetUp() override
    {
        FreshHostTest::SetUp();
        CKyCompPtr<IKyUnknown> unknown;
        ASSERT_EQ(0, CreateMainPluginByKey(HostRuntime::CN_FileTransferSource, unknown.PutOut()));
        ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IFileTransferSource, m_Source));
        ASSERT_EQ(0, m_Source->Activate());
        ASSERT_EQ(0, m_Source->Initialize(nullptr));
        m_SourceFile = Host().WriteFile("in/a.xlsx", "template bytes");
    }
    void TearDown() override
    {
        m_Source = nullptr;
        FreshHostTest::TearDown();
    }

    // The result is only whether the call was accepted. The source path is a temporary string that
    // ends with this call, so a transfer that runs later can't rely on the pointer.
    KYRESULT Get(const fs::path& source, const wchar_t* target, CFakeFileReply& reply)
    {
        return m_Source->GetFile(0, source.wstring().c_str(), target, &reply, nullptr);
    }
    // The place where the usual target must land: its backslashes separate folders, so the file
    // ends up two folders below the project folder.
    fs::path Landed() { return Host().ProjectFolder() / "Reports" / "Templates" / "a.xlsx"; }

    CKyCompPtr<PI::IFileTransferSource> m_Source;
    fs::path m_SourceFile;
};

TEST_F(FileTransferTest, EachModeCopiesTheFileAndAnswersOnce)
{
    struct Case
    {
        const char* what;
        EReplyMode mode;
        bool withoutResults;
        bool onCallersThread;
    };
    // The last field says whether the answer must come on the test's own thread, which holds only
    // for the inline mode. The case without results still copies the file but names no source and
    // target pair in the answer.
    const Case cases[] = {
        {"inside the call", EReplyMode::Inline, false, true},
        {"later", EReplyMode::Later, false, false},
        {"held until released", EReplyMode::Held, false, false},
        {"without results", EReplyMode::Later, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Without this, the copy from the previous case would satisfy the content check and break
        // the check that a held transfer has written nothing.
        fs::remove_all(Host().ProjectFolder() / "Reports");
        CFileTransferSource::Control().Replies().SetMode(c.mode);
        CFileTransferSource::SetAnswerWithoutResults(c.withoutResults);
        CFakeFileReply reply;

        ASSERT_EQ(0, Get(m_SourceFile, kTarget, reply));
        if (c.mode == EReplyMode::Held)
        {
            EXPECT_EQ(0, reply.Calls());
            EXPECT_FALSE(fs::exists(Landed())); // nothing happens before the release
            EXPECT_EQ(1u, reply.References());
            EXPECT_EQ(1u, CFileTransferSource::Control().Replies().ReleaseHeld());
        }
        ASSERT_TRUE(reply.WaitFor(1));
        // The reply counts the answer before the transfer drops its reference, so the reference
        // check below has to wait for the idle queue.
        ASSERT_TRUE(CFileTransferSource::Control().Replies().WaitIdle(kWait));

        EXPECT_EQ(1, reply.Calls());
        EXPECT_EQ(c.onCallersThread, reply.Thread() == std::this_thread::get_id());
        EXPECT_EQ(0u, reply.References());
        const CFakeFileReply::CAnswer answer = reply.Answer();
        EXPECT_EQ(0, answer.GlobalError);
        EXPECT_TRUE(answer.SystemErrors.empty());
        if (c.withoutResults)
            EXPECT_TRUE(answer.Results.empty());
        else
        {
            ASSERT_EQ(1u, answer.Results.size());
            EXPECT_EQ(m_SourceFile.wstring(), answer.Results[0].first);
            EXPECT_EQ(kTarget, answer.Results[0].second);
        }
        EXPECT_EQ("template bytes", Content(Landed()));
    }
}

TEST_F(FileTransferTest, RefusedTransfersAreAnsweredWithAFailure)
{
    // A folder outside the project that serves as a source which exists but is no file.
    fs::create_directories(Host().Root() / "folder");
    struct Case
    {
        const char* what;
        fs::path source;
        const wchar_t* target;
        KYRESULT answerResult; // the test's answer failure, 0 for none
        KYRESULT expected;
    };
    // The first two targets are refused by their text and the next two cases by their source. The
    // last one has a valid source and target and fails only because the test set the answer
    // result.
    const Case cases[] = {
        {"target leaves the project", m_SourceFile, L"..\\a.xlsx", 0, KY_R_ACCESS_DENIED},
        {"absolute target", m_SourceFile, L"\\tmp\\a.xlsx", 0, KY_R_ACCESS_DENIED},
        {"source missing", Host().Root() / "in" / "missing.xlsx", kTarget, 0, KY_R_NOT_EXISTING},
        {"source is a folder", Host().Root() / "folder", kTarget, 0, KY_R_NOT_EXISTING},
        {"answer failure chosen by the test", m_SourceFile, kTarget, KY_R_FAIL, KY_R_FAIL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Set in every round, so a 0 keeps the normal outcome and no failure is carried over from
        // another case.
        CFileTransferSource::Control().Replies().SetAnswerResult(c.answerResult);
        CFakeFileReply reply;
        ASSERT_EQ(0, Get(c.source, c.target, reply));
        ASSERT_TRUE(reply.WaitFor(1));
        ASSERT_TRUE(CFileTransferSource::Control().Replies().WaitIdle(kWait));
        const CFakeFileReply::CAnswer answer = reply.Answer();
        EXPECT_EQ(c.expected, answer.GlobalError);
        // A failed transfer reports its code twice, as the global error and as the single system
        // error, and names no result.
        EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(c.expected)}, answer.SystemErrors);
        EXPECT_TRUE(answer.Results.empty());
        EXPECT_EQ(0u, reply.References());
    }
    // The project folder lies directly below the root, so a target that climbs one level would
    // have landed here. The second check covers all cases at once, as nothing is removed between
    // them.
    EXPECT_FALSE(fs::exists(Host().Root() / "a.xlsx"));
    EXPECT_FALSE(fs::exists(Landed()));
}

// A source that is no regular file is refused before it is opened: a FIFO
// without a writer would block the open, and with it the one delivery thread
// and every transfer after it.
TEST_F(FileTransferTest, AFifoSourceIsRefusedWithoutWaitingOnIt)
{
    const fs::path fifo = Host().Root() / "in" / "pipe.xlsx";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    CFileTransferSource::Control().Replies().SetMode(EReplyMode::Later);
    CFakeFileReply refused;
    ASSERT_EQ(0, Get(fifo, kTarget, refused));
    // Kept in a variable and not asserted at once: leaving the test now would leave the delivery
    // thread blocked in the open.
    const bool answered = refused.WaitFor(1);
    if (!answered)
    {
        // The transfer is stuck in the open: a writer that comes and goes
        // lets it go, so the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A nonblocking open for writing fails when nobody has the pipe open for reading, so there
        // may be no descriptor to close.
        if (writer >= 0)
            ::close(writer);
        EXPECT_TRUE(refused.WaitFor(1));
    }
    ASSERT_TRUE(answered) << "the transfer waited on the FIFO";
    EXPECT_EQ(KY_R_NOT_EXISTING, refused.Answer().GlobalError);
    EXPECT_FALSE(fs::exists(Landed()));

    // A second, ordinary transfer shows that the delivery thread went on after the refusal.
    CFakeFileReply next;
    ASSERT_EQ(0, Get(m_SourceFile, kTarget, next));
    ASSERT_TRUE(next.WaitFor(1));
    EXPECT_EQ(0, next.Answer().GlobalError);
    EXPECT_EQ("template bytes", Content(Landed()));
    ASSERT_TRUE(CFileTransferSource::Control().Replies().WaitIdle(kWait));
}

// Every symbolic link on the way to the target is refused, wherever it points
// and whenever it appears: the file never lands outside the project folder,
// and the answer says so.
TEST_F(FileTransferTest, ASymbolicLinkInTheTargetPathIsRefused)
{
    const fs::path outside = Host().Root() / "outside";
    const fs::path templates = Host().ProjectFolder() / "Reports" / "Templates";
    struct Case
    {
        const char* what;
        // Prepares the project folder before the transfer.
        std::function<void()> prepare;
        // Runs between reaching the target folder and writing (may be empty).
        std::function<void()> beforeWrite;
    };
    const Case cases[] = {
        {"dangling link as the last part",
         [&]
         {
             // The folders are real here, so the link is the last part alone. Its target does not
             // exist, and a plain open for creation would follow it and create the file outside.
             fs::create_directories(templates);
             fs::create_symlink(outside / "a.xlsx", templates / "a.xlsx");
         },
         {}},
        {"link to an existing outside file",
         [&]
         {
             fs::create_directories(templates);
             // These bytes differ from the source file's, so the scan after the transfer can tell
             // an untouched file from an overwritten one.
             Host().WriteFile("outside/a.xlsx", "outside bytes");
             fs::create_symlink(outside / "a.xlsx", templates / "a.xlsx");
         },
         {}},
        {"link as a middle folder",
         [&]
         {
             fs::create_directories(Host().ProjectFolder() / "Reports");
             fs::create_directory_symlink(outside, templates);
         },
         {}},
        {"link that stays inside the project",
         [&]
         {
             // The link points to a folder inside the project and must be refused all the same.
             // Following it would create a Templates folder there, which is checked after the
             // transfer.
             fs::create_directories(Host().ProjectFolder() / "Elsewhere");
             fs::create_directory_symlink(Host().ProjectFolder() / "Elsewhere",
                                          Host().ProjectFolder() / "Reports");
         },
         {}},
        {"folder swapped for a link before the write", [] {},
         [&]
         {
             // The swap happens after the target folder was reached. A write by path would then
             // follow the link outside, and a write into the folder already open would land in the
             // moved one. Both places are checked below.
             fs::rename(templates, templates.parent_path() / "Moved");
             fs::create_directory_symlink(outside, templates);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Removing a tree deletes a link itself and not what it points to, so the outside folder
        // needs its own removal. The moved folder lies below Reports and goes with it.
        fs::remove_all(Host().ProjectFolder() / "Reports");
        fs::remove_all(Host().ProjectFolder() / "Elsewhere");
        fs::remove_all(outside);
        fs::create_directories(outside);
        c.prepare();
        // Set for every case, because an empty hook also clears the one from the round before.
        CFileTransferSource::SetBeforeWriteHook(c.beforeWrite);
        CFakeFileReply reply;

        ASSERT_EQ(0, Get(m_SourceFile, kTarget, reply));
        ASSERT_TRUE(reply.WaitFor(1));
        ASSERT_TRUE(CFileTransferSource::Control().Replies().WaitIdle(kWait));

        const CFakeFileReply::CAnswer answer = reply.Answer();
        EXPECT_EQ(KY_R_ACCESS_DENIED, answer.GlobalError);
        EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(KY_R_ACCESS_DENIED)}, answer.SystemErrors);
        EXPECT_TRUE(answer.Results.empty());
        // Nothing was written outside (an outside file keeps its bytes), and
        // nothing was left where the folder was moved to.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(outside))
            EXPECT_EQ("outside bytes", Content(entry.path())) << entry.path();
        EXPECT_FALSE(fs::exists(Host().ProjectFolder() / "Elsewhere" / "Templates"));
        if (fs::exists(templates.parent_path() / "Moved"))
        {
            // Only the last case has this folder. It must be empty, so a temporary file left
            // behind would fail the test too.
            EXPECT_TRUE(fs::is_empty(templates.parent_path() / "Moved"));
        }
    }
}

// The file is written beside the target and renamed into place: an existing
// file is replaced whole and nothing else is left in the folder.
TEST_F(FileTransferTest, AnExistingTargetIsReplacedWhole)
{
    // The old text has 28 characters and the new one 14, so overwriting in place without cutting
    // the file would leave 14 old characters at the end.
    Host().WriteFile("project/Reports/Templates/a.xlsx", "an older and longer template");
    CFakeFileReply reply;
    ASSERT_EQ(0, Get(m_SourceFile, kTarget, reply));
    ASSERT_TRUE(reply.WaitFor(1));
    ASSERT_TRUE(CFileTransferSource::Control().Replies().WaitIdle(kWait));
    EXPECT_EQ(0, reply.Answer().GlobalError);
    EXPECT_EQ("template bytes", Content(Landed()));
    // The count and the path check together show that the target is the only entry, with no
    // temporary file beside it.
    size_t files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(Landed().parent_path()))
    {
        EXPECT_EQ(Landed(), entry.path());
        ++files;
    }
    EXPECT_EQ(1u, files);
}

// These calls fail before any transfer is queued. The caller learns of it from the return value
// alone, so the reply must get neither a call nor a lasting reference.
TEST_F(FileTransferTest, RefusedCallsNeverAnswer)
{
    CFakeFileReply reply;
    CFileTransferSource::Control().Failures().FailCall("GetFile", KY_R_NO_INIT);
    EXPECT_EQ(KY_R_NO_INIT, Get(m_SourceFile, kTarget, reply));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, m_Source->GetFile(0, nullptr, kTarget, &reply, nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, m_Source->GetFile(0, L"a", kTarget, nullptr, nullptr));
    ASSERT_TRUE(CFileTransferSource::Control().Replies().WaitIdle(kWait));
    EXPECT_EQ(0, reply.Calls());
    EXPECT_EQ(0u, reply.References());
    // Refused calls are recorded as well: one armed failure, one null source and one null reply
    // make 3.
    EXPECT_EQ(3u, CFileTransferSource::Control().Calls().Count("GetFile"));
}

TEST_F(FileTransferTest, AHeldAnswerThatIsNeverReleasedStillReleasesTheReply)
{
    CFileTransferSource::Control().Replies().SetMode(EReplyMode::Held);
    CFakeFileReply reply;
    ASSERT_EQ(0, Get(m_SourceFile, kTarget, reply));
    EXPECT_EQ(1u, reply.References());
    // With the source gone, the reference can be dropped only by whatever holds the queued answer,
    // which the reset then discards without delivering it.
    m_Source = nullptr;
    CFileTransferSource::Control().Replies().Reset();
    EXPECT_EQ(0, reply.Calls());
    EXPECT_EQ(0u, reply.References());
}
} // namespace
