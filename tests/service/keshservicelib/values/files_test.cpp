// Template uploads through the file transfer stand-in (answers inside the
// call, held, refused, failed, without results), the file names an upload
// refuses, and the download attributes of templates and report files with the
// rule that a template's source path is one an upload made.
#include "valuesfixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace ValuesTest
{
namespace
{
namespace fs = std::filesystem;

// Attribute numbers count per object type: 64 is the content of a ReportTemplate here, while
// SeedReportFile below uses the same number for the URI of a ReportFile.
constexpr uint32_t kContent = 64;
const CKyUUID kTemplateId = Id(50);
const CKyUUID kFileId = Id(51);
const CKyUUID kReportId = Id(52);
const CKyUUID kTaskId = Id(53);
const CKyUUID kStorageId = Id(54);

// Opened as binary so that no line-end conversion changes the bytes compared. A file that cannot
// be opened gives an empty text, so a missing upload shows up as a mismatch with the expected
// bytes and not as an exception.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A value of another type gives a marker instead of an empty text, so it cannot be mistaken for an
// empty blob. The length comes from the blob's size and not from a zero byte, which keeps the
// trailing zero an upload stores visible to the comparisons.
std::string BytesOf(const CKyVariant& value)
{
    if (value.Type() != KY_VT_BLOB || value.Get().blobVal == nullptr)
        return "<no blob>";
    const KYBLOBDATA& blob = *value.Get().blobVal;
    return std::string(reinterpret_cast<const char*>(blob.Bytes), static_cast<size_t>(blob.Size));
}

// Takes over a text an out-parameter received.
std::wstring Take(KYSTR& text)
{
    // The copy has to be made before the text is destroyed. A null text becomes an empty one here,
    // so callers that must tell the two apart test for null first.
    std::wstring copy = text != nullptr ? text : L"";
    KyDestroyString(text);
    text = nullptr;
    return copy;
}

// Every test starts with an open transaction and one new ReportTemplate whose content has not been
// written. Writing a text to that content is what starts an upload, and TearDown rolls the
// transaction back.
class TemplateUploadTest : public CValuesTest
{
protected:
    void SetUp() override
    {
        // The base fixture, the store and the file transfer have to be up before the transaction
        // begins, and the template is created inside that transaction.
        CValuesTest::SetUp();
        StartStore();
        StartFileTransfer();
        // With inline replies the answer arrives during the GetFile call itself, so the service's
        // wait ends at once. The time-out case switches to held replies later.
        FileTransfer().Replies().SetMode(HostSupport::EReplyMode::Inline);
        m_Transaction = Begin();
        m_Template = Create(m_Transaction, L"ReportTemplate", kTemplateId);
    }
    void TearDown() override
    {
        // The transaction is null when SetUp did not get as far as beginning one, and then there
        // is nothing to roll back.
        if (m_Transaction)
        {
            EXPECT_EQ(0, Rollback(m_Transaction));
        }
        // Both references are dropped before the base fixture takes down what they came from, the
        // object before its transaction.
        m_Template = nullptr;
        m_Transaction = nullptr;
        CValuesTest::TearDown();
    }

    // Hands the path over as a text variant, which the service takes as a file to upload, and
    // returns the service's result unchanged. The path is UTF-8.
    KYRESULT SetContent(const std::string& sourcePath)
    {
        return Access::SetAttribute(Service(), m_Template, kContent,
                                    CKyVariant(CKyString(sourcePath.c_str())));
    }
    // The relative target Reports\Templates of an upload ends up here, below the project folder.
    fs::path TemplateFolder() { return Host().ProjectFolder() / "Reports" / "Templates"; }

    CKyCompPtr<PI::ITransaction> m_Transaction;
    CKyCompPtr<PI::ITransactionObject> m_Template;
};

TEST_F(TemplateUploadTest, ATextForContentUploadsTheFileAndStoresItsId)
{
    const fs::path source = Host().WriteFile("outside/weekly.xlsx", "sheet bytes");
    ASSERT_EQ(0, SetContent(source.string())) << Trace().Dump();

    // The stored id is the relative target path with a closing zero byte: 29 characters and the
    // zero make 30 bytes. The zero is appended as a character because one inside the literal would
    // end the text when the string is built from it.
    EXPECT_EQ(std::string("Reports\\Templates\\weekly.xlsx") + '\0',
              BytesOf(Read(m_Template.Get(), kContent)));
    EXPECT_EQ("sheet bytes", ReadFile(TemplateFolder() / "weekly.xlsx"));
    const std::vector<HostSupport::CRecordedCall> calls = FileTransfer().Calls().Calls();
    ASSERT_EQ(1u,
              std::count_if(calls.begin(), calls.end(),
                            [](const HostSupport::CRecordedCall& call) { return call.Call == "GetFile"; }));
    // The recorded detail joins both arguments of GetFile: the source goes through as the caller
    // gave it, and the target is the template folder plus the bare file name.
    for (const HostSupport::CRecordedCall& call : calls)
        if (call.Call == "GetFile")
        {
            EXPECT_EQ(source.string() + " -> Reports\\Templates\\weekly.xlsx", call.Detail);
        }

    // A blob is written as it is, without an upload.
    ASSERT_EQ(0, Access::SetAttribute(Service(), m_Template, kContent, Blob("raw")));
    // The count is a running total, so the one call still belongs to the upload above and the blob
    // added none.
    EXPECT_EQ("raw", BytesOf(Read(m_Template.Get(), kContent)));
    EXPECT_EQ(1u, FileTransfer().Calls().Count("GetFile"));
}

TEST_F(TemplateUploadTest, AFileIdBeyondAsciiIsStoredAsItsWholeUtf8Text)
{
    // The literal is split after the escape because a hex escape takes in every hex digit that
    // follows: the c of the next part would become part of it.
    const fs::path source = Host().WriteFile("outside/w\xC3\xB6"
                                             "chentlich.xlsx",
                                             "x");
    ASSERT_EQ(0, SetContent(source.string())) << Trace().Dump();
    // The two-byte letter makes the size differ from the number of characters: 34 characters are
    // 35 bytes in UTF-8, and 36 with the closing zero. A size taken from the character count would
    // cut off the end.
    EXPECT_EQ(std::string("Reports\\Templates\\w\xC3\xB6"
                          "chentlich.xlsx") +
                  '\0',
              BytesOf(Read(m_Template.Get(), kContent)));
}

// The file name is what follows the last '\' or '/': a Windows path asks for
// the same target; the source itself is the file transfer source's to check.
TEST_F(TemplateUploadTest, ASourceTheTransferCannotReadFailsTheWrite)
{
    EXPECT_EQ(KY_R_NOT_EXISTING, SetContent("C:\\Templates\\weekly.xlsx"));
    // The name itself is acceptable, so the request does reach the transfer once, and the error is
    // the transfer's own.
    EXPECT_EQ(1u, FileTransfer().Calls().Count("GetFile"));
    EXPECT_EQ("C:\\Templates\\weekly.xlsx -> Reports\\Templates\\weekly.xlsx",
              FileTransfer().Calls().Calls().back().Detail);
    // The content is written only after a successful upload, so a failed one leaves the attribute
    // without a value.
    EXPECT_EQ(KY_VT_EMPTY, Read(m_Template.Get(), kContent).Type());
    // The trace quotes the failing call as it is written in the service, so rewording that call
    // there changes the text expected here.
    EXPECT_TRUE(Trace().ContainsPart(
        CallFailed("UploadFile(CKyString(src.string()), &strFileId)", KY_R_NOT_EXISTING)))
        << Trace().Dump();
}

TEST_F(TemplateUploadTest, ANameThatIsNoPlainFileNameIsRefusedBeforeTheTransfer)
{
    // Only the part after the last separator is judged: "C:\Templates\" leaves nothing, "a\.."
    // leaves "..", and "C:\a:b.xlsx" leaves a name with a colon. Device names are refused in
    // either case and with an extension, and "nul.tar.gz" shows that the part before the first dot
    // decides. A dot or space at the end and control characters, 0x7F included, are refused as
    // well.
    const std::vector<std::string> refused = {
        "",          "C:\\Templates\\", "/tmp/",         ".",     "a\\..",       "..",
        "C:",        "C:\\a:b.xlsx",    "stream.xlsx:x", "CON",   "dir/con.txt", "Lpt1.doc",
        "aux",       "COM9.xlsx",       "name.",         "name ", "tab\tname",   "bell\x07.xlsx",
        "del\x7F.x", "nul.tar.gz",
    };
    for (const std::string& source : refused)
    {
        // Cleared for each name, because otherwise the line left by an earlier name would satisfy
        // the check below.
        Trace().Clear();
        EXPECT_EQ(KY_R_INVALID_ARGUMENTS, SetContent(source)) << source;
        EXPECT_TRUE(
            Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::UploadFile, "
                             "Condition: IsPlainFileName(fileName). Will return KY_R_INVALID_ARGUMENTS"))
            << source << "\n"
            << Trace().Dump();
    }
    // Checked once after the loop: none of the refused names led to a transfer.
    EXPECT_EQ(0u, FileTransfer().Calls().Count("GetFile"));
    EXPECT_EQ(KY_VT_EMPTY, Read(m_Template.Get(), kContent).Type());

    // Names that only look like device names are plain.
    for (const char* name : {"CONSOLE.xlsx", "com10.txt", "LPT.doc", "a.con"})
    {
        // These have to exist as real files, since they pass the name check and are transferred.
        // "com10.txt" has one digit too many for a device, "LPT.doc" has none, and "a.con" carries
        // the device name only as its extension.
        const fs::path source = Host().WriteFile(std::string("outside/") + name, "x");
        EXPECT_EQ(0, SetContent(source.string())) << name;
    }
}

// Each way the transfer can end: refused, failed in its answer, answered
// without a file, or not answered at all.
TEST_F(TemplateUploadTest, EveryOutcomeOfTheTransferIsAnswered)
{
    const fs::path source = Host().WriteFile("outside/weekly.xlsx", "x");

    // The failure set here is used up by one call: the next upload reaches the transfer again and
    // fails through its answer instead.
    FileTransfer().Failures().FailCall("GetFile", KY_R_ACCESS_DENIED);
    EXPECT_EQ(KY_R_ACCESS_DENIED, SetContent(source.string()));
    EXPECT_TRUE(Trace().ContainsPart(
        CallFailed("m_FileTransferSource->GetFile(0, CKyString(relativeSourcePath.string()), "
                   "CKyString(relativeTargetPath.string()), ptrOnTagValueReadReply, nullptr)",
                   KY_R_ACCESS_DENIED)));

    // Needed for the absence check below, since the refused call above left a trace line with that
    // same GetFile text.
    Trace().Clear();
    FileTransfer().Replies().SetAnswerResult(KY_R_INVALID_OBJECT_STATE);
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, SetContent(source.string()));
    EXPECT_FALSE(Trace().ContainsPart("Call m_FileTransferSource->GetFile")) << "the reply traced it";
    // The answer has to succeed again, so that the next case fails only for want of a file.
    FileTransfer().Replies().SetAnswerResult(0);

    // Success without a file would leave the template naming nothing.
    Trace().Clear();
    // This switch belongs to the class and not to the fixture's own instance, so it is turned off
    // again right after the case.
    HostRuntime::CFileTransferSource::SetAnswerWithoutResults(true);
    EXPECT_EQ(KY_R_UNEXPECTED, SetContent(source.string()));
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::UploadFile, Condition: "
                         "!strFileId.IsEmpty(). Will return KY_R_UNEXPECTED"));
    HostRuntime::CFileTransferSource::SetAnswerWithoutResults(false);

    // A source that never answers: the wait's time-out (60 s, scaled down).
    Trace().Clear();
    // 60 s times 0.0005 is 30 ms, which lets the real wait run out without slowing the test down.
    Host().ScaleEventTimeouts(0.0005);
    FileTransfer().Replies().SetMode(HostSupport::EReplyMode::Held);
    EXPECT_EQ(KY_R_FAIL, SetContent(source.string()));
    EXPECT_TRUE(Trace().ContainsPart(CallFailed("ptrOnTagValueReadReply->Wait()", KY_R_FAIL)));
    // The earlier requests were answered inline, so the single held one is the request whose wait
    // ran out.
    EXPECT_EQ(1u, FileTransfer().Replies().HeldCount());

    // After four failed uploads in a row the content still has no value: no path through the
    // failures writes a partial or empty id.
    EXPECT_EQ(KY_VT_EMPTY, Read(m_Template.Get(), kContent).Type());
}

// A link on the way to the template folder is the transfer's refusal.
TEST_F(TemplateUploadTest, ATemplateFolderThatIsALinkIsRefusedByTheTransfer)
{
    const fs::path source = Host().WriteFile("outside/weekly.xlsx", "x");
    // The link's target really exists, so an upload that followed the link could succeed and would
    // leave its file there. That gives the last check of this test its meaning.
    fs::create_directories(Host().Root() / "elsewhere");
    // Only the parent folder is made: the link needs it, and the template folder itself must not
    // exist yet because the link takes its name.
    fs::create_directories(Host().ProjectFolder() / "Reports");
    fs::create_directory_symlink(Host().Root() / "elsewhere", TemplateFolder());
    EXPECT_EQ(KY_R_ACCESS_DENIED, SetContent(source.string()));
    EXPECT_FALSE(fs::exists(Host().Root() / "elsewhere" / "weekly.xlsx"));
}

TEST_F(TemplateUploadTest, WithoutAFileTransferSourceNothingIsAsked)
{
    Access::SetFileTransferSource(Service(), nullptr);
    // The source file exists, so the error can come only from the absent transfer source.
    const fs::path source = Host().WriteFile("outside/weekly.xlsx", "x");
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, SetContent(source.string()));
    EXPECT_EQ(0u, FileTransfer().Calls().Count("GetFile"));
}

// The upload is not undone when the write after it fails.
TEST_F(TemplateUploadTest, AFailedWriteAfterTheUploadLeavesTheFile)
{
    const fs::path source = Host().WriteFile("outside/weekly.xlsx", "kept");
    // Set after SetUp has created the template, so it hits the write of the file id that follows
    // the upload.
    Testing::Control().Failures().FailCall("IAttributeAccess::SetAttribute", KY_R_ACCESS_DENIED);
    EXPECT_EQ(KY_R_ACCESS_DENIED, SetContent(source.string()));
    // The file stays in the template folder although the template's content never came to name it.
    EXPECT_EQ("kept", ReadFile(TemplateFolder() / "weekly.xlsx"));
}

// ---- downloads -----------------------------------------------------------------

class DownloadTest : public CValuesTest
{
protected:
    // Downloads only read what was seeded, so neither a transaction nor a file transfer is
    // started.
    void SetUp() override
    {
        CValuesTest::SetUp();
        StartStore();
    }
    // An empty store again, for the next case of a table.
    void ResetStore()
    {
        // The order matters: the reset comes first, then the reply mode, so that the new store
        // already starts with inline replies.
        Testing::Reset();
        Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Inline);
        StartStore();
    }
    // Stores the content as given, so a test can place paths that an upload would refuse. An empty
    // variant leaves the attribute out altogether instead of storing an empty value.
    void SeedTemplate(CKyVariant content)
    {
        std::vector<std::pair<uint32_t, CKyVariant>> attributes;
        attributes.emplace_back(2, Str(L"Weekly"));
        if (!content.IsEmpty())
            attributes.emplace_back(kContent, std::move(content));
        SeedBelowRuntime({{L"ReportTemplate", kTemplateId, {}, std::move(attributes)}});
    }
    // An empty downloadable leaves attribute 66 out. The Report and the ReportTask are there as
    // existing objects of other types, which the lookups must not accept as a file or a template.
    void SeedReportFile(const wchar_t* uri, CKyVariant downloadable)
    {
        std::vector<std::pair<uint32_t, CKyVariant>> attributes;
        attributes.emplace_back(64, Str(uri));
        if (!downloadable.IsEmpty())
            attributes.emplace_back(66, std::move(downloadable));
        // Report files are offered below the project folder or below a
        // storage location: this one is the base of the absolute URIs here.
        SeedBelowRuntime({{L"ReportFile", kFileId, {}, std::move(attributes)},
                          {L"Report", kReportId, {}, {{66, Str(L"Daily")}}},
                          {L"ReportTask", kTaskId, {}, {}},
                          {L"ReportFileSystemStorageLocation", kStorageId, {}, {{96, Str(L"D:\\Out")}}}});
    }
    KYRESULT DownloadTemplate(const CKyUUID& id, std::wstring& path, std::wstring& name)
    {
        KYSTR pathText = nullptr;
        KYSTR nameText = nullptr;
        const KYRESULT rc = Service().GetAttributesForDownloadTemplate(id, &pathText, &nameText);
        path = pathText != nullptr ? Take(pathText) : L"<none>";
        name = nameText != nullptr ? Take(nameText) : L"<none>";
        return rc;
    }
    // Works like DownloadTemplate. Tests that must show a refusal leaves the caller's values alone
    // call the service directly with texts already in place.
    KYRESULT DownloadReport(const CKyUUID& id, std::wstring& uri, std::wstring& name)
    {
        KYSTR uriText = nullptr;
        KYSTR nameText = nullptr;
        const KYRESULT rc = Service().GetAttributesForDownloadReport(id, &uriText, &nameText);
        uri = uriText != nullptr ? Take(uriText) : L"<none>";
        name = nameText != nullptr ? Take(nameText) : L"<none>";
        return rc;
    }
};

// A template's source path is offered only in the form an upload stores it.
TEST_F(DownloadTest, OnlyAPathAnUploadMadeIsOffered)
{
    struct CCase
    {
        std::string Stored;
        KYRESULT Expected;
    };
    // Exactly three parts are accepted, Reports, Templates and a plain file name, with either
    // separator between them. A doubled separator makes an empty part, "sub" makes a fourth one,
    // and "C:Reports" fails although no separator follows the drive.
    const std::vector<CCase> cases = {
        {"Reports\\Templates\\weekly.xlsx", 0},
        {"Reports/Templates/weekly.xlsx", 0},
        {"Reports\\Templates/weekly.xlsx", 0},
        {"..\\..\\etc\\passwd", KY_R_ACCESS_DENIED},
        {"Reports\\Templates\\..\\..\\secret.txt", KY_R_ACCESS_DENIED},
        {"Reports\\Templates\\..", KY_R_ACCESS_DENIED},
        {"C:\\Reports\\Templates\\weekly.xlsx", KY_R_ACCESS_DENIED},
        {"C:Reports\\Templates\\weekly.xlsx", KY_R_ACCESS_DENIED},
        {"\\Reports\\Templates\\weekly.xlsx", KY_R_ACCESS_DENIED},
        {"/etc/passwd", KY_R_ACCESS_DENIED},
        {"\\\\server\\share\\weekly.xlsx", KY_R_ACCESS_DENIED},
        {"Reports\\Other\\weekly.xlsx", KY_R_ACCESS_DENIED},
        {"Reports\\Templates\\sub\\weekly.xlsx", KY_R_ACCESS_DENIED},
        {"Reports\\Templates\\", KY_R_ACCESS_DENIED},
        {"Reports\\\\Templates\\weekly.xlsx", KY_R_ACCESS_DENIED},
        {"Reports\\Templates\\CON", KY_R_ACCESS_DENIED},
        {"Reports\\Templates\\a:b", KY_R_ACCESS_DENIED},
        {"weekly.xlsx", KY_R_ACCESS_DENIED},
    };
    for (const CCase& c : cases)
    {
        // The zero byte is added to match the form in which an upload stores the path.
        SeedTemplate(Blob(c.Stored + '\0'));
        Trace().Clear();
        std::wstring path;
        std::wstring name;
        EXPECT_EQ(c.Expected, DownloadTemplate(kTemplateId, path, name)) << c.Stored;
        if (c.Expected == 0)
        {
            // The path comes back as it was stored, without unifying the separators:
            // "Reports/Templates/weekly.xlsx" keeps its slashes.
            EXPECT_EQ(std::wstring(CKyString(c.Stored.c_str()).View()), path) << c.Stored;
            EXPECT_EQ(L"Weekly", name);
        }
        else
        {
            // A refusal comes before either text is handed out, so the name is held back too.
            EXPECT_EQ(L"<none>", path) << c.Stored;
            EXPECT_EQ(L"<none>", name) << c.Stored;
            EXPECT_TRUE(Trace().Contains(
                "Precondition unsatisfied. Function: KESH::CKESHService::GetAttributesForDownloadTemplate, "
                "Condition: IsUploadedTemplatePath(sourceTemplatePath). Will return KY_R_ACCESS_DENIED"))
                << c.Stored;
        }
        // The next case seeds a template with the same id, which needs an empty store.
        ResetStore();
    }
}

// The content's bytes are read up to the first zero byte and never past the
// blob's size; a content without a text gives the empty path.
TEST_F(DownloadTest, TheSourcePathComesFromTheContentBytes)
{
    struct CCase
    {
        const char* Name;
        std::function<CKyVariant()> Content;
        std::wstring Path;
    };
    // The zero-first case passes its length of 2, since a length counted from the literal would be
    // 0 and repeat the empty blob. In the case that is not UTF-8, 0xC3 announces a second byte
    // that "(" cannot be, so the whole text is dropped and not just the bad byte.
    const std::vector<CCase> cases = {
        {"stored by an upload",
         [] { return Blob(std::string("Reports\\Templates\\a.xlsx") + '\0' + "tail"); },
         L"Reports\\Templates\\a.xlsx"},
        {"without a zero byte", [] { return Blob("Reports\\Templates\\b.xlsx"); },
         L"Reports\\Templates\\b.xlsx"},
        {"text instead of a blob", [] { return Str(L"Reports\\Templates\\c.xlsx"); },
         L"Reports\\Templates\\c.xlsx"},
        {"no content", [] { return CKyVariant(); }, L""},
        {"empty blob", [] { return Blob(""); }, L""},
        {"zero byte first", [] { return Blob(std::string_view("\0x", 2)); }, L""},
        {"not UTF-8", [] { return Blob("Reports\\Templates\\\xC3(.xlsx"); }, L""},
        {"a number", [] { return U32(7); }, L""},
    };
    for (const CCase& c : cases)
    {
        SeedTemplate(c.Content());
        std::wstring path;
        std::wstring name;
        // An empty path counts as success, not as a refusal: the form check of the test above
        // applies only where there is a path to offer.
        EXPECT_EQ(0, DownloadTemplate(kTemplateId, path, name)) << c.Name << "\n" << Trace().Dump();
        EXPECT_EQ(c.Path, path) << c.Name;
        EXPECT_EQ(L"Weekly", name) << c.Name;
        ResetStore();
    }
}

TEST_F(DownloadTest, ATemplateIsFoundOnlyWhenReadyAndOfItsType)
{
    SeedTemplate(Blob("Reports\\Templates\\a.xlsx"));
    SeedReportFile(L"report.pdf", CKyVariant::FromBool(true));
    std::wstring path;
    std::wstring name;
    // The task exists but is of another type, and it gets the same answer as the unknown id in the
    // next call.
    EXPECT_EQ(KY_R_NOT_EXISTING, DownloadTemplate(kTaskId, path, name));
    EXPECT_EQ(KY_R_NOT_EXISTING, DownloadTemplate(Id(98), path, name));
    EXPECT_TRUE(
        Trace().ContainsPart(CallFailed("GetReportTemplateById(uuid, &reportTemplate)", KY_R_NOT_EXISTING)));

    // The template is still in the store, so the error shows that the state of the service is
    // checked before the lookup.
    Access::SetInitialized(Service(), false);
    Trace().Clear();
    EXPECT_EQ(KY_R_NO_INIT, DownloadTemplate(kTemplateId, path, name));
    EXPECT_TRUE(Trace().Contains("KESH::CKESHService::GetReportTemplateById: The Reporting service was not "
                                 "initialized correctly."))
        << Trace().Dump();
    KYSTR text = nullptr;
    // The service is still marked as not initialized here, yet the null pointer is what gets
    // reported: the arguments are checked first.
    EXPECT_EQ(KY_R_INVALID_POINTER, Service().GetAttributesForDownloadTemplate(kTemplateId, nullptr, &text));
    EXPECT_EQ(KY_R_INVALID_POINTER, Service().GetAttributesForDownloadTemplate(kTemplateId, &text, nullptr));
    // The valid out-parameter of each call was left alone, so there is nothing to free.
    EXPECT_EQ(nullptr, text);
}

// The path is handed out before the name is read.
TEST_F(DownloadTest, ANameThatCannotBeReadLeavesThePathWritten)
{
    SeedTemplate(Blob("Reports\\Templates\\a.xlsx"));
    // The 2 picks the second read: the first one fetches the content for the path, the second the
    // name.
    Testing::Control().Failures().FailCall("IAttributeAccess::GetAttribute", KY_R_UNEXPECTED, 2);
    std::wstring path;
    std::wstring name;
    EXPECT_EQ(KY_R_UNEXPECTED, DownloadTemplate(kTemplateId, path, name));
    // The caller owns a path even though the call failed, and has to free it; DownloadTemplate
    // does so.
    EXPECT_EQ(L"Reports\\Templates\\a.xlsx", path);
    EXPECT_EQ(L"<none>", name);
    EXPECT_TRUE(Trace().ContainsPart(
        CallFailed("GetAttribute(reportTemplate, OstraAttributes::ReportTemplate::Name, attributeName)",
                   KY_R_UNEXPECTED)));
}

TEST_F(DownloadTest, AReportFileGivesItsUriAndTheNameAfterTheLastSeparator)
{
    struct CCase
    {
        const wchar_t* Uri;
        const wchar_t* Name;
    };
    for (const CCase& c :
         {CCase{L"D:\\Out\\Shift 3\\report.pdf", L"report.pdf"}, CCase{L"Out/report.pdf", L"report.pdf"},
          CCase{L"report.pdf", L"report.pdf"}, CCase{L"D:/Out/report.pdf", L"report.pdf"}})
    {
        // The URIs starting with D: lie below the seeded storage location, and the relative ones
        // count as below the project folder, so all four may be offered.
        SeedReportFile(c.Uri, CKyVariant::FromBool(true));
        std::wstring uri;
        std::wstring name;
        EXPECT_EQ(0, DownloadReport(kFileId, uri, name)) << Trace().Dump();
        EXPECT_EQ(std::wstring(c.Uri), uri);
        EXPECT_EQ(std::wstring(c.Name), name);
        ResetStore();
    }
}

// A report file is offered only below the project folder (a relative URI is
// taken relative to it) or below a storage location's Path, and only where
// the part below that base is plain names: the host would hand out whatever
// file the URI names.
TEST_F(DownloadTest, AReportFileIsOfferedOnlyBelowTheProjectOrAStorageLocation)
{
    // Set once for the whole table: ResetStore empties the store, but the service keeps this path,
    // and the later cases rely on that.
    Access::SetProjectPath(Service(), CKyString(L"/srv/project"));
    struct CCase
    {
        const wchar_t* Uri;
        KYRESULT Expected;
    };
    // A base matches only up to a separator, so "/srv/projectile" and "D:\Outer" are outside
    // although they begin with the text of a base. "/srv/project/" names nothing below its base,
    // "/srv/project//r.pdf" has an empty part, and in "D:\Out\C:\Windows\win.ini" the part "C:" is
    // no plain name.
    const CCase cases[] = {
        {L"/srv/project/Reports/r.pdf", 0},
        {L"/srv/project\\Reports\\r.pdf", 0},
        {L"Reports\\Shift 3\\r.pdf", 0},
        {L"D:\\Out\\r.pdf", 0},
        {L"/etc/shadow", KY_R_ACCESS_DENIED},
        {L"../../../../etc/passwd", KY_R_ACCESS_DENIED},
        {L"/srv/project/../secret", KY_R_ACCESS_DENIED},
        {L"/srv/projectile/r.pdf", KY_R_ACCESS_DENIED},
        {L"/srv/project/", KY_R_ACCESS_DENIED},
        {L"/srv/project//r.pdf", KY_R_ACCESS_DENIED},
        {L"D:\\Out\\..\\Windows\\win.ini", KY_R_ACCESS_DENIED},
        {L"D:\\Out\\", KY_R_ACCESS_DENIED},
        {L"D:\\Out\\C:\\Windows\\win.ini", KY_R_ACCESS_DENIED},
        {L"D:\\Out\\CON", KY_R_ACCESS_DENIED},
        {L"D:\\Outer\\r.pdf", KY_R_ACCESS_DENIED},
        {L"E:\\Out\\r.pdf", KY_R_ACCESS_DENIED},
        {L"Reports\\..\\..\\r.pdf", KY_R_ACCESS_DENIED},
        {L"", KY_R_ACCESS_DENIED},
    };
    for (const CCase& c : cases)
    {
        const std::string uriText = CKyString(c.Uri).ToUtf8();
        SCOPED_TRACE(uriText);
        SeedReportFile(c.Uri, CKyVariant::FromBool(true));
        Trace().Clear();
        // Both out-parameters start with the same text, so a refusal that cleared or replaced
        // either would show. On success the service overwrites the pointers without freeing them,
        // which leaves this text to be destroyed exactly once at the end of the round.
        KYSTR kept = KyCreateString(L"kept");
        KYSTR uri = kept;
        KYSTR name = kept;
        EXPECT_EQ(c.Expected, Service().GetAttributesForDownloadReport(kFileId, &uri, &name));
        if (c.Expected == 0)
        {
            EXPECT_EQ(std::wstring(c.Uri), Take(uri)) << "the stored text";
            EXPECT_EQ(L"r.pdf", Take(name));
        }
        else
        {
            // This compares the pointers, not the characters: even an equal copy would fail.
            EXPECT_EQ(kept, uri);
            EXPECT_EQ(kept, name);
            // Searched by the unfilled message, and the values are kept apart from it. Params
            // counts from zero, so index 2 is the URI that stands for %3.
            const auto line = Trace().Find("%1: report file %2 is not offered: %3 lies neither below the "
                                           "project folder nor below a storage "
                                           "location");
            ASSERT_TRUE(line) << Trace().Dump();
            EXPECT_EQ(2u, line->Level());
            EXPECT_EQ(uriText, line->Params[2].Text);
        }
        KyDestroyString(kept);
        ResetStore();
    }

    // The storage locations cannot be read: their failure, nothing offered.
    SeedReportFile(L"/etc/shadow", CKyVariant::FromBool(true));
    // The first Get finds the report file and the second lists the storage locations. The URI lies
    // outside the project folder, so the answer depends on that list, and its failure must not
    // turn into an offer.
    Testing::Control().Failures().FailCall("IObjectModel::Get", KY_R_UNEXPECTED, 2);
    std::wstring uri;
    std::wstring name;
    EXPECT_EQ(KY_R_UNEXPECTED, DownloadReport(kFileId, uri, name));
    EXPECT_EQ(L"<none>", uri);
    EXPECT_TRUE(Trace().ContainsPart(CallFailed(
        "GetObjectsByTypeName(ReportFileSystemStorageLocation::Name, &locations)", KY_R_UNEXPECTED)))
        << Trace().Dump();
    Testing::Control().Failures().Reset();
}

TEST_F(DownloadTest, AReportFileMustBeDownloadable)
{
    struct CCase
    {
        const char* Name;
        std::function<CKyVariant()> Downloadable;
        KYRESULT Expected;
    };
    // The value is converted to a truth value and not merely tested for being non-zero: the number
    // 1 and the text "1" pass, while 2 and "yes" are denied just like a missing value.
    const std::vector<CCase> cases = {
        {"true", [] { return CKyVariant::FromBool(true); }, 0},
        {"false", [] { return CKyVariant::FromBool(false); }, KY_R_ACCESS_DENIED},
        {"empty", [] { return CKyVariant(); }, KY_R_ACCESS_DENIED},
        {"number one", [] { return U32(1); }, 0},
        {"number two", [] { return U32(2); }, KY_R_ACCESS_DENIED},
        {"text one", [] { return Str(L"1"); }, 0},
        {"text yes", [] { return Str(L"yes"); }, KY_R_ACCESS_DENIED},
    };
    for (const CCase& c : cases)
    {
        // The URI lies below the seeded storage location, so only the downloadable value can cause
        // a denial here.
        SeedReportFile(L"D:\\Out\\report.pdf", c.Downloadable());
        Trace().Clear();
        KYSTR kept = KyCreateString(L"kept");
        KYSTR uri = kept;
        KYSTR name = kept;
        EXPECT_EQ(c.Expected, Service().GetAttributesForDownloadReport(kFileId, &uri, &name)) << c.Name;
        if (c.Expected == 0)
        {
            EXPECT_EQ(L"D:\\Out\\report.pdf", Take(uri)) << c.Name;
            EXPECT_EQ(L"report.pdf", Take(name)) << c.Name;
        }
        else
        {
            // The pointers are unchanged, so a denied caller learns neither the URI nor the name.
            EXPECT_EQ(kept, uri) << c.Name;
            EXPECT_EQ(kept, name) << c.Name;
            EXPECT_TRUE(Trace().ContainsPart(
                "KESH::CKESHService::GetAttributesForDownloadReport: you are not "
                "allowed to download report file " +
                kFileId.ToString().ToUtf8() + " , downloadable was false ResultCode: 0x80000005"))
                << c.Name << "\n"
                << Trace().Dump();
        }
        KyDestroyString(kept);
        ResetStore();
    }
}

// Attribute 66 of a Report is its TaskName: only a ReportFile is downloaded.
TEST_F(DownloadTest, OnlyAReportFileIsDownloaded)
{
    SeedReportFile(L"report.pdf", CKyVariant::FromBool(true));
    std::wstring uri;
    std::wstring name;
    // The seeded Report holds the text "Daily" in attribute 66. The type is checked, so that text
    // is not taken for a downloadable flag and the answer is that no such file exists.
    EXPECT_EQ(KY_R_NOT_EXISTING, DownloadReport(kReportId, uri, name));
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: "
                         "KESH::CKESHService::GetAttributesForDownloadReport, Condition: ReportFile::TypeId "
                         "== objectTypeId. Will return KY_R_NOT_EXISTING"))
        << Trace().Dump();
    EXPECT_EQ(L"<none>", uri);
    // An unknown id gives the same result, but from the lookup and not from the type check, as the
    // trace shows.
    EXPECT_EQ(KY_R_NOT_EXISTING, DownloadReport(Id(97), uri, name));
    EXPECT_TRUE(
        Trace().ContainsPart(CallFailed("GetObjectByGlobalId(uuid, &reportFile)", KY_R_NOT_EXISTING)));

    // The report file is still stored, so the error comes from the missing transaction manager
    // alone.
    Access::SetTransactionManager(Service(), nullptr);
    EXPECT_EQ(KY_R_NO_INIT, DownloadReport(kFileId, uri, name));
    KYSTR text = nullptr;
    // As with templates, null out-parameters are reported first, although the service has no
    // transaction manager at this point.
    EXPECT_EQ(KY_R_INVALID_POINTER, Service().GetAttributesForDownloadReport(kFileId, nullptr, &text));
    EXPECT_EQ(KY_R_INVALID_POINTER, Service().GetAttributesForDownloadReport(kFileId, &text, nullptr));
}
} // namespace
} // namespace ValuesTest
