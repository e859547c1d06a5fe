// Template and report files: the upload of a template's source file into the
// project's template folder, and the attributes the host needs to download a
// template or a report file.
//
// Paths the host sees keep the system's own form: an upload's target is
// "Reports\Templates\<file name>" relative to the project folder, and a
// template's stored file id is that text. A file name taken from a client's
// path must be a plain name, and a download only offers a source path of the
// form an upload produces, so neither can name a place outside the template
// folder. A report file is offered only below the project folder or below a
// file-system storage location's Path.
//
// Upload of one file:
//   reply made --GetFile accepted--> waiting (at most UploadWaitMs)
//   waiting --the source answers--> answered: its global error, or the file id
//   waiting --time-out--> given up; a late answer only sets the reply's event
#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"
#include "service/keshcommonlib/onfiletransferreply.h"
#include "service/keshservicelib/keshservice.h"
#include "service/keshservicelib/resultofexception.h"
#include "service/keshservicelib/values/valuesupport.h"

#include <pi/objecttype.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KESH
{
namespace
{
using ValueSupport::Delivered;

constexpr const char* GetAttributeName = "KESH::CKESHService::GetAttribute";
constexpr const char* SourcePathName = "KESH::CKESHService::GetSourceFilePathFromTemplate";
constexpr const char* DownloadTemplateName = "KESH::CKESHService::GetAttributesForDownloadTemplate";
constexpr const char* DownloadReportName = "KESH::CKESHService::GetAttributesForDownloadReport";
constexpr const char* UploadName = "KESH::CKESHService::UploadFile";
constexpr const char* NoteNamedName = "KESH::CKESHService::NoteTemplateFileNamed";

constexpr uint32_t UploadWaitMs = 60000;
// The template folder relative to the project folder, as the host is told it.
constexpr std::wstring_view ReportsFolder = L"Reports";
constexpr std::wstring_view TemplatesFolder = L"Templates";

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The text after the last backslash or slash; the whole text without either.
std::wstring_view FileNameOf(std::wstring_view path)
{
    const size_t last = path.find_last_of(L"\\/");
    return last == std::wstring_view::npos ? path : path.substr(last + 1);
}

// A name that is a file right inside its folder on every file system the host
// may run on: not empty, not "." or "..", no ':', no control character, no
// reserved device name (with or without an extension), no trailing dot or
// blank.
bool IsPlainFileName(std::wstring_view name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    for (wchar_t c : name)
        if (c == L':' || c < 0x20 || c == 0x7F || IsSeparator(c))
            return false;
    if (name.back() == L'.' || name.back() == L' ')
        return false;
    std::wstring stem(name.substr(0, name.find(L'.')));
    for (wchar_t& c : stem)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    static constexpr std::array<std::wstring_view, 4> devices = {L"CON", L"PRN", L"AUX", L"NUL"};
    for (std::wstring_view device : devices)
        if (stem == device)
            return false;
    if (stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) && stem[3] >= L'1' &&
        stem[3] <= L'9')
        return false;
    return true;
}

// The form an upload stores: "Reports", "Templates" and a plain file name,
// joined by either separator; relative, so no drive and no leading separator.
bool IsUploadedTemplatePath(std::wstring_view path)
{
    std::array<std::wstring_view, 3> parts;
    size_t count = 0;
    size_t start = 0;
    while (true)
    {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        if (count == parts.size())
            return false;
        parts[count++] = path.substr(start, end - start);
        if (end == path.size())
            break;
        start = end + 1;
    }
    return count == 3 && parts[0] == ReportsFolder && parts[1] == TemplatesFolder &&
           IsPlainFileName(parts[2]);
}

// Whether every part of a path below its base is a plain name: none empty
// (no leading, doubled or trailing separator), no "..", no drive, no device.
bool IsPlainRelativePath(std::wstring_view path)
{
    size_t start = 0;
    while (true)
    {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        if (!IsPlainFileName(path.substr(start, end - start)))
            return false;
        if (end == path.size())
            return true;
        start = end + 1;
    }
}

// Whether two paths are one text, where either separator stands for the
// other (the host reads both).
bool SamePath(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !(IsSeparator(a[i]) && IsSeparator(b[i])))
            return false;
    return true;
}

// The part of path below the folder base, when path begins with base and a
// separator (either separator on both sides); nothing for another path and
// for an empty base.
std::optional<std::wstring_view> PartBelow(std::wstring_view base, std::wstring_view path)
{
    while (!base.empty() && IsSeparator(base.back()))
        base.remove_suffix(1);
    if (base.empty() || path.size() <= base.size() || !IsSeparator(path[base.size()]) ||
        !SamePath(base, path.substr(0, base.size())))
        return std::nullopt;
    return path.substr(base.size() + 1);
}

// Whether a report file may be offered at the URI: below the project folder
// (a relative URI is taken relative to it) or below the Path of one of the
// project's file-system storage locations.
bool IsBelowAny(std::wstring_view uri, const std::vector<CKyString>& bases)
{
    if (IsPlainRelativePath(uri))
        return true;
    for (const CKyString& base : bases)
        if (const std::optional<std::wstring_view> below = PartBelow(base.View(), uri))
            if (IsPlainRelativePath(*below))
                return true;
    return false;
}

// Calls each(object) for every object of a query's answer in index order; the
// first failure, of the array (traced with the caller's name) or of each,
// ends the walk.
template <class Each> KYRESULT ForEachObject(PI::IObjectArray* objects, const char* function, Each&& each)
{
    uint32_t count = 0;
    KYRESULT rc = objects->Count(&count);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objects->Count(&count)", rc, function);
        return rc;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        CKyCompPtr<PI::IObject> object;
        rc = Delivered(objects->ElementAt(i, object.PutOut()), object);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objects->ElementAt(i, &object)", rc, function);
            return rc;
        }
        if ((rc = each(object.Get())) < 0)
            return rc;
    }
    return KY_R_OK;
}

// The file a Content value names: the text of its blob (the value changed to
// a blob by the core library when it is none) up to the first zero byte; the
// empty text for an empty value, a value that is no blob, a blob without data.
void ContentPathText(CKyVariant& content, CKyString& path)
{
    path.Clear();
    if (content.IsEmpty())
        return;
    if (content.Type() != KY_VT_BLOB && (content.ChangeType(KY_VT_BLOB) < 0 || content.Type() != KY_VT_BLOB))
        return;
    const KYBLOB blob = content.Get().blobVal;
    if (blob == nullptr || blob->Bytes == nullptr || blob->Size == 0)
        return;

    // The bytes up to the first zero byte, never past the blob's size.
    const auto* bytes = reinterpret_cast<const char*>(blob->Bytes);
    const std::string_view text(bytes, static_cast<size_t>(std::min<uint64_t>(blob->Size, 0xFFFFFFFEu)));
    const size_t length = std::min(text.find('\0'), text.size());
    if (length == 0)
        return;
    KYSTR converted = nullptr;
    if (KyCreateKYSTRfromUTF8(bytes, static_cast<uint32_t>(length), &converted) != 0)
    {
        KyDestroyString(converted);
        return;
    }
    path.Attach(converted);
}

// Whether a Downloadable value allows the download: a true boolean (also by
// reference), or a value the core library changes into a true boolean.
bool IsTrue(const CKyVariant& value)
{
    const KYVARIANT& raw = value.Get();
    if (raw.vt == KY_VT_BOOL)
        return raw.boolVal != 0;
    if (raw.vt == (KY_VT_BOOL | KY_VT_BYREF))
        return raw.byref != nullptr && *static_cast<const uint8_t*>(raw.byref) != 0;
    CKyVariant converted(value);
    return converted.ChangeType(KY_VT_BOOL) >= 0 && converted.Type() == KY_VT_BOOL &&
           converted.Get().boolVal != 0;
}

// A new text for an out-parameter of the download operations.
void HandOut(const CKyString& text, KYSTR* out)
{
    KYSTR handle = text.AllocKYSTR();
    if (handle == nullptr)
        throw std::bad_alloc();
    *out = handle;
}
} // namespace

KYRESULT CKESHService::GetAttribute(PI::IObject* object, uint32_t attributeId, CKyVariant& value)
{
    if (object == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, GetAttributeName, "object");
        return KY_R_INVALID_POINTER;
    }
    CKyCompPtr<PI::IAttributeAccess> attribAccess;
    KYRESULT rc = Delivered(object->GetAttributeAccess(attribAccess.PutOut()), attribAccess);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "object->GetAttributeAccess(&attribAccess)", rc,
                             GetAttributeName);
        return rc;
    }
    rc = attribAccess->GetAttribute(attributeId, value.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "attribAccess->GetAttribute(attributeId, &attribute)",
                             rc, GetAttributeName);
        return rc;
    }
    return KY_R_OK;
}

// A template without a Content blob text (empty, no blob, a blob without
// bytes or with bytes that are not UTF-8) has the empty source path.
KYRESULT CKESHService::GetSourceFilePathFromTemplate(PI::IObject* reportTemplate, CKyString& sourcePath)
{
    CKyVariant attributeContent;
    const KYRESULT rc =
        GetAttribute(reportTemplate, OstraAttributes::ReportTemplate::Content, attributeContent);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(
            KyTrace::ServiceEngine,
            "GetAttribute(templateObject, OstraAttributes::ReportTemplate::Content, attributeContent)", rc,
            SourcePathName);
        return rc;
    }
    ContentPathText(attributeContent, sourcePath);
    return KY_R_OK;
}

// The source path is written before the name is read; a failure to read the
// name leaves it written (the caller destroys it).
KYRESULT CKESHService::GetAttributesForDownloadTemplate(const KYUUID& templateId, KYSTR* pSourceFilePath,
                                                        KYSTR* pName)
{
    try
    {
        if (pSourceFilePath == nullptr)
        {
            KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, DownloadTemplateName, "pSourceFilePath");
            return KY_R_INVALID_POINTER;
        }
        if (pName == nullptr)
        {
            KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, DownloadTemplateName, "pName");
            return KY_R_INVALID_POINTER;
        }
        const CKyUUID uuid(templateId);
        CKyCompPtr<PI::IObject> reportTemplate;
        KYRESULT rc = Delivered(GetReportTemplateById(uuid, reportTemplate.PutOut()), reportTemplate);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetReportTemplateById(uuid, &reportTemplate)", rc,
                                 DownloadTemplateName);
            return rc;
        }
        CKyString sourceTemplatePath;
        rc = GetSourceFilePathFromTemplate(reportTemplate, sourceTemplatePath);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "GetSourceFilePathFromTemplate(reportTemplate, sourceTemplatePath)", rc,
                                 DownloadTemplateName);
            return rc;
        }
        // The host reads the file at this path: only a path an upload made is
        // offered, never one that leaves the template folder.
        if (!sourceTemplatePath.IsEmpty() && !IsUploadedTemplatePath(sourceTemplatePath.View()))
        {
            KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, DownloadTemplateName,
                                  "IsUploadedTemplatePath(sourceTemplatePath)", "KY_R_ACCESS_DENIED");
            return KY_R_ACCESS_DENIED;
        }
        HandOut(sourceTemplatePath, pSourceFilePath);

        CKyVariant attributeName;
        rc = GetAttribute(reportTemplate, OstraAttributes::ReportTemplate::Name, attributeName);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(
                KyTrace::ServiceEngine,
                "GetAttribute(reportTemplate, OstraAttributes::ReportTemplate::Name, attributeName)", rc,
                DownloadTemplateName);
            return rc;
        }
        HandOut(CKyString(attributeName.Get()), pName);
        return KY_R_OK;
    }
    catch (...)
    {
        return ResultOfException();
    }
}

// Only a report file is downloaded: attribute 66 of another type is another
// attribute (a Report's TaskName), not Downloadable.
KYRESULT CKESHService::GetAttributesForDownloadReport(const KYUUID& reportFileId, KYSTR* pFileUri,
                                                      KYSTR* pFileName)
{
    try
    {
        if (pFileUri == nullptr)
        {
            KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, DownloadReportName, "pFileUri");
            return KY_R_INVALID_POINTER;
        }
        if (pFileName == nullptr)
        {
            KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, DownloadReportName, "pFileName");
            return KY_R_INVALID_POINTER;
        }
        const CKyUUID uuid(reportFileId);
        CKyCompPtr<PI::IObject> reportFile;
        KYRESULT rc = GetObjectByGlobalId(uuid, reportFile.PutOut());
        if (rc >= 0 && !reportFile)
            rc = KY_R_NOT_EXISTING;
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetObjectByGlobalId(uuid, &reportFile)", rc,
                                 DownloadReportName);
            return rc;
        }
        CKyCompPtr<PI::IObjectType> objectType;
        rc = Delivered(reportFile->GetObjectType(objectType.PutOut()), objectType);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "reportFile->GetObjectType(&objectType)", rc,
                                 DownloadReportName);
            return rc;
        }
        uint32_t objectTypeId = 0;
        rc = objectType->GetOstraObjectTypeId(&objectTypeId);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectType->GetOstraObjectTypeId(&objectTypeId)",
                                 rc, DownloadReportName);
            return rc;
        }
        if (objectTypeId != ReportFile::TypeId)
        {
            KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, DownloadReportName,
                                  "ReportFile::TypeId == objectTypeId", "KY_R_NOT_EXISTING");
            return KY_R_NOT_EXISTING;
        }

        CKyVariant attributeDownloadable;
        rc = GetAttribute(reportFile, OstraAttributes::ReportFile::Downloadable, attributeDownloadable);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(
                KyTrace::ServiceEngine,
                "GetAttribute(reportFile, OstraAttributes::ReportFile::Downloadable, attributeDownloadable)",
                rc, DownloadReportName);
            return rc;
        }
        if (!IsTrue(attributeDownloadable))
        {
            if (auto line = KyTraceAt(KyTrace::ServiceEngine, 3))
            {
                const CKyErrorFormatter error(KY_R_ACCESS_DENIED, __FILE__, DownloadReportName);
                line.Format("%1: you are not allowed to download report file %3 , downloadable was false %2")
                    .AddParam(DownloadReportName)
                    .AddParam(error)
                    .AddParam(uuid)
                    .Write();
            }
            return KY_R_ACCESS_DENIED;
        }

        CKyVariant attributeFileURI;
        rc = GetAttribute(reportFile, OstraAttributes::ReportFile::FileURI, attributeFileURI);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(
                KyTrace::ServiceEngine,
                "GetAttribute(reportFile, OstraAttributes::ReportFile::FileURI, attributeFileURI)", rc,
                DownloadReportName);
            return rc;
        }
        const CKyString fileUri(attributeFileURI.Get());
        rc = CheckReportFileLocation(uuid, fileUri);
        if (rc < 0)
            return rc;
        const CKyString fileName(std::wstring_view(FileNameOf(fileUri.View())));
        KYSTR uriText = nullptr;
        HandOut(fileUri, &uriText);
        try
        {
            HandOut(fileName, pFileName);
        }
        catch (...)
        {
            KyDestroyString(uriText);
            throw;
        }
        *pFileUri = uriText;
        return KY_R_OK;
    }
    catch (...)
    {
        return ResultOfException();
    }
}

// The host reads the file at the URI: it is offered only below the project
// folder or below the Path of a file-system storage location, so a URI
// committed with a report file cannot name any other file of the machine.
// This protects as far as the storage locations are trusted: whoever may
// commit a report file may also commit a location.
KYRESULT CKESHService::CheckReportFileLocation(const CKyUUID& reportFileId, const CKyString& fileUri)
{
    std::vector<CKyString> bases;
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        bases.push_back(m_ProjectPath);
    }
    if (IsBelowAny(fileUri.View(), bases))
        return KY_R_OK;

    CKyCompPtr<PI::IObjectArray> locations;
    KYRESULT rc = GetObjectsByTypeName(ReportFileSystemStorageLocation::Name, locations.PutOut());
    if (rc >= 0 && !locations)
        rc = KY_R_UNEXPECTED;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "GetObjectsByTypeName(ReportFileSystemStorageLocation::Name, &locations)", rc,
                             DownloadReportName);
        return rc;
    }
    rc = ForEachObject(locations, DownloadReportName,
                       [&](PI::IObject* location)
                       {
                           CKyVariant attributePath;
                           const KYRESULT read =
                               GetAttribute(location, OstraAttributes::ReportFileSystemStorageLocation::Path,
                                            attributePath);
                           if (read < 0)
                           {
                               KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                                    "GetAttribute(location, "
                                                    "OstraAttributes::ReportFileSystemStorageLocation::Path, "
                                                    "attributePath)",
                                                    read, DownloadReportName);
                               return read;
                           }
                           if (attributePath.Type() == KY_VT_STR)
                               bases.emplace_back(attributePath.Get());
                           return KY_R_OK;
                       });
    if (rc < 0)
        return rc;
    if (IsBelowAny(fileUri.View(), bases))
        return KY_R_OK;
    KY_TRACE(
        KyTrace::ServiceEngine, 2,
        "%1: report file %2 is not offered: %3 lies neither below the project folder nor below a storage "
        "location",
        DownloadReportName, reportFileId, fileUri);
    return KY_R_ACCESS_DENIED;
}

// An upload replaces its target whole, and a rollback does not bring the old
// file back: a file another template names is never a target. The template
// whose value is being written may replace its own file (in a call that then
// rolls back it keeps its Content, and the file holds the new bytes), and a
// file no template names may be replaced. Every lookup that fails refuses the
// upload, since who owns the target is then unknown.
KYRESULT CKESHService::CheckTemplateFileOwner(const CKyString& targetPath, CKyUUID& uploaderId)
{
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    uploaderId = CKyUUID();
    if (m_TemplateUploads.CurrentObject)
    {
        KYUUID id{};
        const KYRESULT rc = m_TemplateUploads.CurrentObject->GetUuid(&id);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "currentObject->GetUuid(&uploaderId)", rc,
                                 UploadName);
            return rc;
        }
        uploaderId = id;
    }
    auto refused = [&](const CKyUUID& ownerId)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2,
                 "%1: the template file %2 belongs to the template %3; not replaced", UploadName, targetPath,
                 ownerId);
        return KY_R_INVALID_ARGUMENTS;
    };
    for (const auto& [uploaded, ownerId] : m_TemplateUploads.Named)
        if (SamePath(uploaded, targetPath.View()) && !(ownerId == uploaderId))
            return refused(ownerId);

    CKyCompPtr<PI::IObjectArray> templates;
    KYRESULT rc = GetReportTemplates(templates.PutOut());
    if (rc >= 0 && !templates)
        rc = KY_R_UNEXPECTED;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetReportTemplates(&templates)", rc, UploadName);
        return rc;
    }
    return ForEachObject(
        templates, UploadName,
        [&](PI::IObject* reportTemplate)
        {
            KYUUID id{};
            KYRESULT read = reportTemplate->GetUuid(&id);
            if (read < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "reportTemplate->GetUuid(&templateId)", read,
                                     UploadName);
                return read;
            }
            const CKyUUID templateId(id);
            const std::vector<CKyUUID>& deleted = m_TemplateUploads.Deleted;
            if (templateId == uploaderId ||
                std::find(deleted.begin(), deleted.end(), templateId) != deleted.end())
                return KY_R_OK;
            CKyString ownedPath;
            read = GetSourceFilePathFromTemplate(reportTemplate, ownedPath);
            if (read < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                     "GetSourceFilePathFromTemplate(reportTemplate, sourceTemplatePath)",
                                     read, UploadName);
                return read;
            }
            return SamePath(ownedPath.View(), targetPath.View()) ? refused(templateId) : KY_R_OK;
        });
}

KYRESULT CKESHService::NoteTemplateFileNamed(PI::ITransactionObject* object, const CKyVariant& content)
{
    CKyVariant named(content);
    CKyString path;
    ContentPathText(named, path);
    if (path.IsEmpty())
        return KY_R_OK;
    KYUUID id{};
    const KYRESULT rc = object->GetUuid(&id);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "object->GetUuid(&ownerId)", rc, NoteNamedName);
        return rc;
    }
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    m_TemplateUploads.Named.emplace_back(std::wstring(path.View()), CKyUUID(id));
    return KY_R_OK;
}

void CKESHService::NoteDeletedObject(const CKyUUID& globalId)
{
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    m_TemplateUploads.Deleted.push_back(globalId);
    std::erase_if(m_TemplateUploads.Named, [&](const auto& upload) { return upload.second == globalId; });
}

KYRESULT CKESHService::UploadFile(KYSTR sourcePath, CKyString& fileId)
{
    const CKyString source(sourcePath);
    // The file name must stay a file right inside the template folder; what
    // the source itself names is the file transfer source's to check.
    const std::wstring_view fileName = FileNameOf(source.View());
    if (!IsPlainFileName(fileName) || source.ToUtf8().empty())
    {
        KY_TRACE_PRECONDITION_INVALID_ARGS(KyTrace::ServiceEngine, UploadName, "IsPlainFileName(fileName)");
        return KY_R_INVALID_ARGUMENTS;
    }
    std::wstring target;
    target.append(ReportsFolder).append(L"\\").append(TemplatesFolder).append(L"\\").append(fileName);
    const CKyString targetPath{std::wstring_view(target)};

    CKyCompPtr<PI::IFileTransferSource> fileTransferSource;
    {
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        fileTransferSource = m_FileTransferSource;
    }
    if (!fileTransferSource)
        return KY_R_INVALID_OBJECT_STATE;
    CKyUUID uploaderId;
    KYRESULT rc = CheckTemplateFileOwner(targetPath, uploaderId);
    if (rc < 0)
        return rc;

    CKyCompPtr<OnFileTransferReply> ptrOnTagValueReadReply(new OnFileTransferReply());
    if (ptrOnTagValueReadReply->GetEvent() == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, UploadName,
                              "nullptr != ptrOnTagValueReadReply->GetEvent()", "KY_R_OUT_OF_MEMORY");
        return KY_R_OUT_OF_MEMORY;
    }
    rc = fileTransferSource->GetFile(0, source.c_str(), targetPath.c_str(), ptrOnTagValueReadReply, nullptr);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                             "m_FileTransferSource->GetFile(0, CKyString(relativeSourcePath.string()), "
                             "CKyString(relativeTargetPath.string()), ptrOnTagValueReadReply, nullptr)",
                             rc, UploadName);
        return rc;
    }
    {
        // From now on the target may hold this upload's bytes, whatever the
        // answer: it is the uploader's for the rest of the call.
        std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
        m_TemplateUploads.Named.emplace_back(std::wstring(targetPath.View()), uploaderId);
    }
    rc = VELDWaitForSingleEvent(ptrOnTagValueReadReply->GetEvent(), UploadWaitMs);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrOnTagValueReadReply->Wait()", rc, UploadName);
        return rc;
    }
    rc = ptrOnTagValueReadReply->GetGlobalError();
    if (rc < 0)
        return rc;
    KYSTR targetId = nullptr;
    rc = ptrOnTagValueReadReply->GetTargetId(&targetId);
    CKyString uploadedId;
    uploadedId.Attach(targetId);
    if (rc < 0)
        return rc;
    // A transfer that reports success without a file must not leave a
    // template whose content names nothing.
    if (uploadedId.IsEmpty())
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, UploadName, "!strFileId.IsEmpty()", "KY_R_UNEXPECTED");
        return KY_R_UNEXPECTED;
    }
    fileId = uploadedId;
    return KY_R_OK;
}
} // namespace KESH
