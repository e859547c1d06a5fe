// Template files through the commit road: an upload replaces its target whole
// and a rollback does not bring the old file back, so an upload whose target
// another template names is refused before the transfer, and the whole call
// rolls back with the owner's file as it was. A template may replace its own
// file, and a file no template names may be replaced.
#include "support/servicefixture.h"
#include "support/transactiondata.h"

#include "host/objectframework/objectframework_testing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace
{
namespace fs = std::filesystem;
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;

constexpr uint32_t kReportTemplate = 0x1B0001;
constexpr uint32_t kName = 2;
// The cases set this attribute in two forms. A text holds the path of a source file and leads to
// an upload; a blob holds the path of a file already in the project and only names it.
constexpr uint32_t kContent = 64;

// Distinct numbers give distinct ids, as only the first field changes: kOwner is 0xF11E0001. The
// same function numbers the transaction and its steps, from 10 and 100 upwards, clear of the three
// templates.
CKyUUID Id(uint32_t n)
{
    return CKyUUID(KYUUID{0xF11E0000u + n, 0x24, 0x24, {1, 2, 3, 4, 5, 6, 7, 8}});
}
const CKyUUID kOwner = Id(1); // committed, its Content names Reports\Templates\weekly.xlsx
// Not seeded: it exists afterwards only if the case's transaction creates it and is committed.
const CKyUUID kB = Id(2);
// Appears only in cases that are refused, so the test can demand for every case that it does not
// exist.
const CKyUUID kC = Id(3);

// A file that cannot be opened gives an empty text, which is how the cases express "no such file".
// Binary mode keeps the bytes as they are, without newline conversion.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

CKyVariant Text(const fs::path& path)
{
    return CKyVariant(CKyString(path.wstring().c_str()));
}

// One row per test. Expected files are given as their whole contents, and RefusedFile is read only
// when RefusedBy is set.
struct CCase
{
    // Also the source of the test name, so two rows must still differ once everything but letters
    // and digits is dropped.
    const char* Name;
    // Builds the one transaction of the call; sources are below Host().Root().
    std::function<void(KyTest::CTransactionDraft&, const std::function<CKyVariant(const char*)>& source)>
        Build;
    // Host failures to inject before the call (may be empty).
    std::function<void()> Inject;
    KYRESULT Expected;
    // The template folder's files afterwards.
    std::string Weekly;
    // SetUp writes no shared.xlsx, so an empty text here means that nothing was uploaded under
    // that name.
    std::string Shared;
    std::string Loose;
    bool OwnerExists;
    bool BExists;
    // The template named by the refusal line; null: no refusal.
    const CKyUUID* RefusedBy;
    const wchar_t* RefusedFile;
    // The owner's stored Content (null: the form an upload stores).
    const char* OwnerContent = nullptr;
};

class TemplateFilesTest : public KyTest::ServiceTest, public ::testing::WithParamInterface<CCase>
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        ASSERT_TRUE(StartService());
        ASSERT_TRUE(Access::Initialized(Service()));
        // The parameter is already available in SetUp, so a case can choose how the owner's path
        // is stored before the service sees the object.
        const char* content = GetParam().OwnerContent;
        const std::string stored = content != nullptr ? content : "Reports\\Templates\\weekly.xlsx";
        CSeedObject owner;
        owner.TypeName = L"ReportTemplate";
        owner.GlobalId = kOwner;
        owner.Parent = Access::RuntimeId(Service());
        owner.Attributes.emplace_back(kName, CKyVariant(L"Owner"));
        // The size includes the closing zero: "Reports\Templates\weekly.xlsx" has 29 characters
        // and is stored as 30 bytes.
        owner.Attributes.emplace_back(kContent,
                                      CKyVariant::FromBlob(CKyBlob(stored.c_str(), stored.size() + 1)));
        ASSERT_EQ(KY_R_OK, Seed({owner}));
        // These contents differ from those of every upload source, so a replaced file can be told
        // from an untouched one.
        Host().WriteFile("project/Reports/Templates/weekly.xlsx", "owner's sheet");
        Host().WriteFile("project/Reports/Templates/loose.xlsx", "nobody's sheet");
        // The files are written below "project" but read through ProjectFolder(). If the two
        // parted, each read would give an empty text and the cases would fail for a misleading
        // reason, so this is checked first.
        ASSERT_EQ("owner's sheet", ReadFile(Templates() / "weekly.xlsx")) << "the project folder moved";
        Trace().SetLevel("KESH", "KESHService", 3);
        Trace().Clear();
    }

    fs::path Templates() { return Host().ProjectFolder() / "Reports" / "Templates"; }
    // Needs both a result that is no failure and an object actually handed out.
    bool Exists(const CKyUUID& id)
    {
        CKyCompPtr<PI::IObject> object;
        return Access::GetObjectByGlobalId(Service(), id, object.PutOut()) >= 0 && object;
    }
};

TEST_P(TemplateFilesTest, AnUploadNeverReplacesAnotherTemplatesFile)
{
    const CCase& c = GetParam();
    // Each source file contains its own relative path, so the content of the target tells which
    // upload won. "one/shared.xlsx" and "two/shared.xlsx" share a file name and therefore aim at
    // the same target in the template folder.
    auto source = [&](const char* relative)
    { return Text(Host().WriteFile(std::string("sources/") + relative, std::string(relative))); };
    CBatch batch;
    c.Build(batch.Add(Id(100)), source);
    // Failures are injected only after the case has filled its draft and written its sources, so
    // they are aimed at the commit rather than at this preparation.
    if (c.Inject)
        c.Inject();
    CKyCompPtr<PI::ITransactionDataArray> transactions = batch.Build();
    CKyCompPtr<CRecordingConfigurationReply> reply(new CRecordingConfigurationReply());
    EXPECT_EQ(c.Expected, Face()->Commit(transactions, reply)) << Trace().Dump();
    // Lifted before the checks, because Exists asks the service for objects and should not run
    // into an injected failure.
    HostRuntime::ObjectFrameworkTesting::Control().Failures().Reset();

    EXPECT_EQ(c.Weekly, ReadFile(Templates() / "weekly.xlsx"));
    EXPECT_EQ(c.Shared, ReadFile(Templates() / "shared.xlsx"));
    EXPECT_EQ(c.Loose, ReadFile(Templates() / "loose.xlsx"));
    EXPECT_EQ(c.OwnerExists, Exists(kOwner));
    EXPECT_EQ(c.BExists, Exists(kB));
    EXPECT_FALSE(Exists(kC));
    // The search uses the format text with its placeholders; the inserted values are compared one
    // by one below.
    const auto refusal = Trace().Find("%1: the template file %2 belongs to the template %3; not replaced");
    if (c.RefusedBy == nullptr)
    {
        EXPECT_FALSE(refusal) << Trace().Dump();
    }
    else
    {
        // An ASSERT, since the line found is dereferenced below.
        ASSERT_TRUE(refusal) << Trace().Dump();
        EXPECT_EQ(2u, refusal->Level());
        EXPECT_EQ("KESH::CKESHService::UploadFile", refusal->Params[0].Text);
        // The trace keeps its parameters as narrow text, so the wide path is converted to UTF-8
        // first.
        EXPECT_EQ(CKyString(c.RefusedFile).ToUtf8(), refusal->Params[1].Text);
        EXPECT_EQ(c.RefusedBy->ToString().ToUtf8(), refusal->Params[2].Text);
    }
    std::lock_guard lock(reply->m_Mutex);
    // The recorded report is let go while the reply's own mutex is held.
    reply->Report = nullptr;
}

const CCase kCases[] = {
    {"another template's file, the call rolled back later",
     [](KyTest::CTransactionDraft& t, const auto& source)
     {
         // The unknown attribute 999 would fail the call anyway, but only after the upload step.
         // The sheet survives because the refusal comes at step 11, before any bytes are moved.
         t.Create(Id(10), kB, kReportTemplate)
             .Set(Id(11), kB, kContent, source("two/weekly.xlsx"))
             .Set(Id(12), kB, 999, CKyVariant(L"no such attribute"));
     },
     nullptr, KY_R_INVALID_ARGUMENTS, "owner's sheet", "", "nobody's sheet", true, false, &kOwner,
     L"Reports\\Templates\\weekly.xlsx"},
    {"another template's file, the call otherwise sound",
     [](KyTest::CTransactionDraft& t, const auto& source)
     { t.Create(Id(10), kB, kReportTemplate).Set(Id(11), kB, kContent, source("two/weekly.xlsx")); },
     nullptr, KY_R_INVALID_ARGUMENTS, "owner's sheet", "", "nobody's sheet", true, false, &kOwner,
     L"Reports\\Templates\\weekly.xlsx"},
    {"another template's file, its Content written with the other separator",
     [](KyTest::CTransactionDraft& t, const auto& source)
     { t.Create(Id(10), kB, kReportTemplate).Set(Id(11), kB, kContent, source("two/weekly.xlsx")); },
     nullptr, KY_R_INVALID_ARGUMENTS, "owner's sheet", "", "nobody's sheet", true, false, &kOwner,
     L"Reports\\Templates\\weekly.xlsx", "Reports/Templates/weekly.xlsx"},
    {"a file uploaded earlier in the same call by another template",
     [](KyTest::CTransactionDraft& t, const auto& source)
     {
         // Ownership counts from the moment it is set, not from the commit: kB's upload at step 11
         // makes it the owner that step 13 runs into. The rollback removes kB, yet
         // "one/shared.xlsx" stays in the folder, because files are not rolled back.
         t.Create(Id(10), kB, kReportTemplate)
             .Set(Id(11), kB, kContent, source("one/shared.xlsx"))
             .Create(Id(12), kC, kReportTemplate)
             .Set(Id(13), kC, kContent, source("two/shared.xlsx"));
     },
     nullptr, KY_R_INVALID_ARGUMENTS, "owner's sheet", "one/shared.xlsx", "nobody's sheet", true, false, &kB,
     L"Reports\\Templates\\shared.xlsx"},
    {"a file named by a blob earlier in the same call by another template",
     [](KyTest::CTransactionDraft& t, const auto& source)
     {
         // Stored with forward slashes, while the refusal line is expected with backslashes, so
         // paths have to be brought to one form before they are compared.
         const std::string named = "Reports/Templates/loose.xlsx";
         t.Create(Id(10), kB, kReportTemplate)
             .Set(Id(11), kB, kContent, CKyVariant::FromBlob(CKyBlob(named.c_str(), named.size() + 1)))
             .Create(Id(12), kC, kReportTemplate)
             .Set(Id(13), kC, kContent, source("two/loose.xlsx"));
     },
     nullptr, KY_R_INVALID_ARGUMENTS, "owner's sheet", "", "nobody's sheet", true, false, &kB,
     L"Reports\\Templates\\loose.xlsx"},
    {"the object naming a file by a blob cannot tell its id",
     [](KyTest::CTransactionDraft& t, const auto&)
     {
         // No upload takes place here. Naming a file by a blob needs the id of the object that
         // names it, so a failing GetUuid fails the whole call with its own code and without a
         // refusal line.
         const std::string named = "Reports/Templates/loose.xlsx";
         t.Create(Id(10), kB, kReportTemplate)
             .Set(Id(11), kB, kContent, CKyVariant::FromBlob(CKyBlob(named.c_str(), named.size() + 1)));
     },
     []
     {
         HostRuntime::ObjectFrameworkTesting::Control().Failures().FailCall("ITransactionObject::GetUuid",
                                                                            KY_R_ACCESS_DENIED);
     },
     KY_R_ACCESS_DENIED, "owner's sheet", "", "nobody's sheet", true, false, nullptr, nullptr},
    {"a template replaces its own file",
     [](KyTest::CTransactionDraft& t, const auto& source)
     { t.Set(Id(10), kOwner, kContent, source("three/weekly.xlsx")); },
     nullptr, KY_R_OK, "three/weekly.xlsx", "", "nobody's sheet", true, false, nullptr, nullptr},
    {"a template uploads one file twice in one call",
     [](KyTest::CTransactionDraft& t, const auto& source)
     {
         // The second upload meets a file owned by kB itself and is let through, so the later
         // content, "two/shared.xlsx", remains.
         t.Create(Id(10), kB, kReportTemplate)
             .Set(Id(11), kB, kContent, source("one/shared.xlsx"))
             .Set(Id(12), kB, kContent, source("two/shared.xlsx"));
     },
     nullptr, KY_R_OK, "owner's sheet", "two/shared.xlsx", "nobody's sheet", true, true, nullptr, nullptr},
    {"a file no template names",
     [](KyTest::CTransactionDraft& t, const auto& source)
     { t.Create(Id(10), kB, kReportTemplate).Set(Id(11), kB, kContent, source("two/loose.xlsx")); },
     nullptr, KY_R_OK, "owner's sheet", "", "two/loose.xlsx", true, true, nullptr, nullptr},
    {"the owner deleted earlier in the same call",
     [](KyTest::CTransactionDraft& t, const auto& source)
     {
         // The deletion must come before the upload: it frees the file name within the same call,
         // though nothing has been committed yet.
         t.Delete(Id(10), kOwner)
             .Create(Id(11), kB, kReportTemplate)
             .Set(Id(12), kB, kContent, source("two/weekly.xlsx"));
     },
     nullptr, KY_R_OK, "two/weekly.xlsx", "", "nobody's sheet", false, true, nullptr, nullptr},
    {"the owners cannot be read",
     [](KyTest::CTransactionDraft& t, const auto& source)
     { t.Create(Id(10), kB, kReportTemplate).Set(Id(11), kB, kContent, source("two/loose.xlsx")); },
     []
     {
         // The target has no owner, but that cannot be established when the templates are
         // unreadable. The upload then fails with the read error instead of treating the file as
         // free, and the old sheet stays.
         HostRuntime::ObjectFrameworkTesting::Control().Failures().FailCall("IObject::GetAttributeAccess",
                                                                            KY_R_ACCESS_DENIED);
     },
     KY_R_ACCESS_DENIED, "owner's sheet", "", "nobody's sheet", true, false, nullptr, nullptr},
};

// GoogleTest finds this function through the namespace of CCase, so it has to stay beside the
// type; otherwise a failure message would show the raw bytes of the structure.
void PrintTo(const CCase& c, std::ostream* out)
{
    *out << c.Name;
}

// The case's name in letters and digits, as a test name.
std::string CaseName(const ::testing::TestParamInfo<CCase>& param)
{
    // GoogleTest does not accept spaces or apostrophes in test names, so they are dropped: "a file
    // no template names" becomes "afilenotemplatenames".
    std::string name;
    for (const char* p = param.param.Name; *p != '\0'; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TemplateFilesTest, ::testing::ValuesIn(kCases), CaseName);
} // namespace
