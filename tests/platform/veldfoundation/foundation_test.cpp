// Folders, the executable's path and events of the foundation library.
#include "kycore/kyresult.h"
#include <kycore/kycore.h>
#include <kycore/kycore_testing.h>
#include <veld/veldfoundation.h>
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Gives each test its own new temporary directory holding one regular file, file.txt, and removes
// the whole tree afterwards, so no test sees folders that another one made.
class FoldersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six trailing X characters in place, so it gets a writable,
        // null-terminated copy of the pattern, and the buffer then holds the real path.
        std::string pattern = (fs::temp_directory_path() / "kyveld-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(buffer.data()));
        m_Root = buffer.data();
        std::ofstream(m_Root / "file.txt") << "x";
    }
    void TearDown() override { fs::remove_all(m_Root); }

    // Turns each char into one wchar_t without decoding, which is right for ASCII text only.
    static std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

    fs::path m_Root;
};

TEST_F(FoldersTest, CreatesMissingParentsWithEitherSeparator)
{
    struct Case
    {
        // Appended to the root as plain text, so it must begin with its own separator.
        const char* relative;
        // Joined with the path operator, so it must not begin with a slash: an absolute right side
        // would replace m_Root.
        const char* expectedFolder;
    };
    // The order matters: "/a/b/c" makes a/b on the way, so the last case proves that an existing
    // folder counts as success.
    const Case cases[] = {
        {"\\Reports\\Templates", "Reports/Templates"},
        {"/a/b/c", "a/b/c"},
        {"/mixed\\one/two\\", "mixed/one/two"},
        {"/a/b", "a/b"}, // exists already
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(0, CreateDirectoryRecursive(Wide(m_Root.string() + c.relative).c_str())) << c.relative;
        EXPECT_TRUE(fs::is_directory(m_Root / c.expectedFolder)) << c.relative;
    }
}

TEST_F(FoldersTest, RefusesPathsThatCannotBeFolders)
{
    struct Case
    {
        const char* what;
        std::wstring path;
        KYRESULT expected;
    };
    // 0xD800 is half of a surrogate pair and no character on its own. The empty case passes a
    // valid pointer to a terminator, so the null pointer is tried separately below.
    const Case cases[] = {
        {"names a file", Wide(m_Root.string() + "/file.txt"), KY_R_ACCESS_DENIED},
        {"passes through a file", Wide(m_Root.string() + "\\file.txt\\sub"), KY_R_ACCESS_DENIED},
        {"empty", L"", KY_R_INVALID_ARGUMENTS},
        {"not a valid text", std::wstring(1, static_cast<wchar_t>(0xD800)), KY_R_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, CreateDirectoryRecursive(c.path.c_str())) << c.what;
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, CreateDirectoryRecursive(nullptr));
    // A refusal must also leave the file in place, not swap it for a folder.
    EXPECT_TRUE(fs::is_regular_file(m_Root / "file.txt"));
}

TEST(ExecutablePathTest, AnswersTheRunningProgramUnlessATestSetsIt)
{
    // Taken before the first string is handed out, so the balance at the end covers every path
    // returned here; the caller owns each one and must destroy it.
    const KyLiveHandleCheck handles;
    KYSTR path = nullptr;
    ASSERT_EQ(0, OSGetExecutableFilePath(&path));
    // On Linux this link names the running binary, which gives an expected value independent of
    // the library.
    const fs::path expected = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(expected.wstring(), std::wstring(path));
    KyDestroyString(path);

    VeldTesting::SetExecutableFilePath(L"C:\\Program Files\\Runtime\\bin\\Runtime.exe");
    ASSERT_EQ(0, OSGetExecutableFilePath(&path));
    EXPECT_STREQ(L"C:\\Program Files\\Runtime\\bin\\Runtime.exe", path);
    KyDestroyString(path);

    // Null removes the override, so the real path is answered again, here and in later tests.
    VeldTesting::SetExecutableFilePath(nullptr);
    ASSERT_EQ(0, OSGetExecutableFilePath(&path));
    EXPECT_EQ(expected.wstring(), std::wstring(path));
    KyDestroyString(path);

    EXPECT_EQ(KY_R_INVALID_POINTER, OSGetExecutableFilePath(nullptr));
    EXPECT_TRUE(handles.Balanced()) << handles.DeltaText();
}

class EventTest : public ::testing::Test
{
protected:
    // Compares with the count at the start rather than with zero, so events living outside the
    // test do not disturb the check.
    void SetUp() override { m_LiveEvents = VeldTesting::LiveEventCount(); }
    void TearDown() override
    {
        // The scale outlives a test, and TearDown runs even after a failed ASSERT, so later tests
        // get real timeouts back.
        VeldTesting::SetEventTimeoutScale(1.0);
        EXPECT_EQ(m_LiveEvents, VeldTesting::LiveEventCount());
    }
    uint32_t m_LiveEvents = 0;
};

TEST_F(EventTest, ASetBeforeTheWaitIsRemembered)
{
    VELDEVENT event = VELDCreateEvent(0, 0, 0);
    ASSERT_NE(nullptr, event);
    ASSERT_EQ(0, VELDSetEvent(event));
    EXPECT_EQ(0, VELDWaitForSingleEvent(event, 60000));
    VELDDestroyEvent(event);
}

TEST_F(EventTest, TimeOutsAreScaledAndTheWaitConsumesAnAutoResetSet)
{
    // 60000 ms at this scale is 6 ms: a real wait that ends quickly.
    VeldTesting::SetEventTimeoutScale(0.0001);
    // The first argument selects manual reset, the second the initial state.
    VELDEVENT automatic = VELDCreateEvent(0, 1, 0);
    VELDEVENT manual = VELDCreateEvent(1, 0, nullptr);
    ASSERT_NE(nullptr, automatic);
    ASSERT_NE(nullptr, manual);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, VELDWaitForSingleEvent(automatic, 60000)); // initially set
    // The wait before used up the initial set, so this one runs into its timeout.
    EXPECT_EQ(KY_R_FAIL, VELDWaitForSingleEvent(automatic, 60000));
    EXPECT_EQ(KY_R_FAIL, VELDWaitForSingleEvent(manual, 60000));
    // Two waits have timed out by now, about 12 ms when scaled but 120 seconds when not, so the
    // limit tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    ASSERT_EQ(0, VELDSetEvent(manual));
    EXPECT_EQ(0, VELDWaitForSingleEvent(manual, 60000));
    EXPECT_EQ(0, VELDWaitForSingleEvent(manual, 60000)); // stays set
    ASSERT_EQ(0, VELDResetEvent(manual));
    EXPECT_EQ(KY_R_FAIL, VELDWaitForSingleEvent(manual, 60000));

    VELDDestroyEvent(automatic);
    VELDDestroyEvent(manual);
}

TEST_F(EventTest, ANullHandleFails)
{
    EXPECT_EQ(KY_R_INVALID_POINTER, VELDSetEvent(nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, VELDResetEvent(nullptr));
    EXPECT_EQ(KY_R_INVALID_POINTER, VELDWaitForSingleEvent(nullptr, 0));
    // Must do nothing; TearDown still expects the live count unchanged.
    VELDDestroyEvent(nullptr);
}
} // namespace
