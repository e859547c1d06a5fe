#include "filetransfer.h"
#include "host/hostplugin.h"

#include "host/hostproject.h"
#include "transferresults.h"

#include <atomic>
#include <system_error>

namespace fs = std::filesystem;

namespace HostRuntime
{
namespace
{
std::atomic<bool> s_AnswerWithoutResults{false};

void ResetFileTransferSource()
{
    CFileTransferSource::Control().Reset();
    s_AnswerWithoutResults = false;
}

const HostPluginRegistrar s_Registrar(CN_FileTransferSource, &CFileTransferSource::Create,
                                      &ResetFileTransferSource);

// A host text as a local path; host folders may use '\' between their parts.
fs::path LocalPath(std::wstring_view text, bool hostSeparators)
{
    std::string utf8 = HostSupport::ToUtf8(std::wstring(text).c_str());
    if (hostSeparators)
        for (char& c : utf8)
            if (c == '\\')
                c = '/';
    return fs::path(utf8);
}

bool StaysBelow(const fs::path& folder, const fs::path& candidate)
{
    const fs::path relative = candidate.lexically_relative(folder);
    if (relative.empty() || relative == ".")
        return false;
    return *relative.begin() != "..";
}

// Copies the file; answers 0 or the failure that the reply reports.
KYRESULT Transfer(const std::wstring& source, const std::wstring& target)
{
    const std::wstring folderText = GetProjectSettings().ProjectFolder;
    if (folderText.empty())
        return KY_R_INVALID_OBJECT_STATE;
    const fs::path resolved = CFileTransferSource::ResolveTarget(LocalPath(folderText, true), target);
    if (resolved.empty())
        return KY_R_ACCESS_DENIED;
    const fs::path sourcePath = LocalPath(source, false);
    std::error_code error;
    if (!fs::is_regular_file(sourcePath, error))
        return KY_R_NOT_EXISTING;
    fs::create_directories(resolved.parent_path(), error);
    if (error)
        return KY_R_ACCESS_DENIED;
    fs::copy_file(sourcePath, resolved, fs::copy_options::overwrite_existing, error);
    return error ? KY_R_ACCESS_DENIED : 0;
}
} // namespace

HostSupport::CPluginControl& CFileTransferSource::Control()
{
    static HostSupport::CPluginControl control;
    return control;
}

HostSupport::CHostInstanceList<CFileTransferSource>& CFileTransferSource::Instances()
{
    static HostSupport::CHostInstanceList<CFileTransferSource> instances;
    return instances;
}

void CFileTransferSource::SetAnswerWithoutResults(bool on)
{
    s_AnswerWithoutResults = on;
}

fs::path CFileTransferSource::ResolveTarget(const fs::path& projectFolder, std::wstring_view target)
{
    if (target.empty() || projectFolder.empty())
        return {};
    if (target.front() == L'\\' || target.front() == L'/')
        return {};
    if (target.size() >= 2 && target[1] == L':')
        return {}; // a drive: absolute on the host
    const fs::path base = projectFolder.lexically_normal();
    fs::path candidate = (base / LocalPath(target, true)).lexically_normal();
    if (!StaysBelow(base, candidate) || !candidate.has_filename())
        return {};
    // Symbolic links inside the project may point elsewhere: compare the
    // resolved forms as well.
    std::error_code error;
    const fs::path realBase = fs::weakly_canonical(base, error);
    if (error)
        return {};
    const fs::path realCandidate = fs::weakly_canonical(candidate, error);
    if (error || !StaysBelow(realBase, realCandidate))
        return {};
    return candidate;
}

KYRESULT CFileTransferSource::Initialize(IKyUnknown* /*settings*/)
{
    return InitializeWithoutSettings();
}

KYRESULT CFileTransferSource::GetFile(uint32_t /*flags*/, const KYCHAR* sourcePath, const KYCHAR* targetPath,
                                      PI::IFileTransferReply* reply, IKyUnknown* /*context*/)
{
    return HostSupport::Guarded(
        [&]
        {
            KYRESULT rc = Control().Enter("GetFile", HostSupport::ToUtf8(sourcePath) + " -> " +
                                                         HostSupport::ToUtf8(targetPath));
            if (rc < 0)
                return rc;
            if (!reply)
                return KY_R_INVALID_POINTER;
            if (!sourcePath || !targetPath)
                return KY_R_INVALID_ARGUMENTS;

            // Everything the answer needs is copied now; the caller destroys its
            // texts when the call returns. The reference keeps the reply alive
            // until it has been answered.
            CKyCompPtr<PI::IFileTransferReply> heldReply(reply);
            std::wstring source(sourcePath);
            std::wstring target(targetPath);
            const KYRESULT answerResult = Control().Replies().AnswerResult();
            const bool withoutResults = s_AnswerWithoutResults.load();

            Control().Replies().Deliver(
                [heldReply, source, target, answerResult, withoutResults]
                {
                    const KYRESULT globalError = answerResult < 0 ? answerResult : Transfer(source, target);
                    std::vector<CKyVariant> systemErrors;
                    std::vector<CKyCompPtr<PI::IFileTransferResult>> results;
                    if (globalError < 0)
                        systemErrors.push_back(CKyVariant::FromUInt32(static_cast<uint32_t>(globalError)));
                    else if (!withoutResults)
                        results.emplace_back(new CTransferResult(source, target));
                    CKyCompPtr<IKyArrayVariant> errorArray(new CVariantArray(std::move(systemErrors)));
                    CKyCompPtr<PI::IFileTransferResultArray> resultArray(
                        new CTransferResultArray(std::move(results)));
                    heldReply->OnGetFile(globalError, errorArray, resultArray);
                });
            return KYRESULT{0};
        });
}
} // namespace HostRuntime
