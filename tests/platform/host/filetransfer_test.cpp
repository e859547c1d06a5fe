// Where the file transfer puts a relative target, and the targets it refuses
// by their text (links on the way are refused by the transfer itself).
#include "support/hostfixture.h"

#include "host/filetransfer/filetransfer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace
{
using HostRuntime::CFileTransferSource;

class TargetTest : public KyTest::FreshHostTest
{
};

TEST_F(TargetTest, RelativeTargetsLandBelowTheProjectFolder)
{
    struct Case
    {
        const wchar_t* target;
        const char* expected;
    };
    const Case cases[] = {
        {L"Reports\\Templates\\a.xlsx", "Reports/Templates/a.xlsx"},
        {L"Reports/Templates/a.xlsx", "Reports/Templates/a.xlsx"},
        {L"a.xlsx", "a.xlsx"},
        {L"Reports\\..\\b.xlsx", "b.xlsx"},
        {L"Reports\\.\\Shift 3\\c d.pdf", "Reports/Shift 3/c d.pdf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Host().ProjectFolder() / c.expected,
                  CFileTransferSource::ResolveTarget(Host().ProjectFolder(), c.target))
            << HostSupport::ToUtf8(c.target);
}

TEST_F(TargetTest, TargetsThatLeaveTheProjectFolderAreRefused)
{
    const wchar_t* const targets[] = {
        L"..\\a.xlsx",
        L"Reports\\..\\..\\a.xlsx",
        L"..\\project\\..\\..\\a.xlsx",
        L"\\etc\\a.xlsx",
        L"/etc/a.xlsx",
        L"C:\\Reports\\a.xlsx",
        L"Reports\\", // names no file
        L".",
        L"",
    };
    for (const wchar_t* target : targets)
        EXPECT_TRUE(CFileTransferSource::ResolveTarget(Host().ProjectFolder(), target).empty())
            << HostSupport::ToUtf8(target);
}
} // namespace
