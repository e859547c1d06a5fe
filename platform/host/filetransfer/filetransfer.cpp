#include "filetransfer.h"
#include "host/hostplugin.h"

#include "host/hostproject.h"
#include "transferresults.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace HostRuntime
{
namespace
{
std::atomic<bool> s_AnswerWithoutResults{false};
std::mutex s_HookMutex;
std::function<void()> s_BeforeWrite;

void RunBeforeWriteHook()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(s_HookMutex);
        hook = s_BeforeWrite;
    }
    if (hook)
        hook();
}

void ResetFileTransferSource()
{
    CFileTransferSource::Control().Reset();
    s_AnswerWithoutResults = false;
    CFileTransferSource::SetBeforeWriteHook(nullptr);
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

// An open file descriptor, closed with its holder.
class CFd
{
public:
    CFd() = default;
    explicit CFd(int fd) : m_Fd(fd) {}
    CFd(CFd&& other) noexcept : m_Fd(std::exchange(other.m_Fd, -1)) {}
    CFd& operator=(CFd&& other) noexcept
    {
        if (this != &other)
        {
            Close();
            m_Fd = std::exchange(other.m_Fd, -1);
        }
        return *this;
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    ~CFd() { Close(); }

    int Get() const noexcept { return m_Fd; }
    explicit operator bool() const noexcept { return m_Fd >= 0; }
    // Closes now; false when the close reports an error (a write that failed late).
    bool Close() noexcept
    {
        const int fd = std::exchange(m_Fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_Fd = -1;
};

// The folder named by part inside the folder dir, never through a symbolic
// link; made when it does not exist and create is set.
CFd OpenFolderBelow(int dir, const std::string& part, bool create)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    CFd folder(::openat(dir, part.c_str(), flags));
    if (!folder && errno == ENOENT && create)
    {
        if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST)
            return CFd();
        folder = CFd(::openat(dir, part.c_str(), flags));
    }
    // A link fails here (ELOOP, or ENOTDIR for a link to a file), like a file.
    return folder;
}

// Walks the parts of the target's folder from the project folder, one at a
// time and never through a link.
CFd OpenTargetFolder(int projectFolder, const std::vector<std::string>& folders, bool create)
{
    CFd current(::fcntl(projectFolder, F_DUPFD_CLOEXEC, 0));
    for (const std::string& part : folders)
    {
        if (!current)
            return current;
        current = OpenFolderBelow(current.Get(), part, create);
    }
    return current;
}

bool WriteAll(int fd, const char* bytes, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool CopyContent(int from, int to)
{
    std::vector<char> buffer(64 * 1024);
    for (;;)
    {
        const ssize_t read = ::read(from, buffer.data(), buffer.size());
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return false;
        if (read == 0)
            return true;
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(read)))
            return false;
    }
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The source, a local file the caller names, opened for reading; none when it
// is not a regular file. Only a regular file is opened at all, and without
// waiting (a FIFO or a device swapped in after the look would block the open
// and with it every later transfer); what was opened must be the file that
// was looked at.
CFd OpenSource(const fs::path& path)
{
    struct stat looked
    {
    };
    if (::stat(path.c_str(), &looked) != 0 || !S_ISREG(looked.st_mode))
        return CFd();
    CFd input(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!input)
        return input;
    const int flags = ::fcntl(input.Get(), F_GETFL);
    struct stat opened
    {
    };
    if (flags < 0 || ::fcntl(input.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::fstat(input.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(opened, looked))
        return CFd();
    return input;
}

// A name beside the target that no other transfer uses.
std::string TemporaryName(const std::string& name)
{
    static std::atomic<uint64_t> s_Next{0};
    return "." + name + ".transfer-" + std::to_string(::getpid()) + "-" + std::to_string(s_Next.fetch_add(1));
}

// Copies the file; answers 0 or the failure that the reply reports.
//
// The target is reached from the project folder's own descriptor one part at
// a time, refusing every symbolic link on the way and as the last part, so no
// link (dangling, pointing out, or swapped in meanwhile) can take the copy
// elsewhere. The bytes go to a new file beside the target, which is renamed
// into place; afterwards the path is walked again, and a target path changed
// in the meantime takes the file back out and refuses the transfer.
KYRESULT Transfer(const std::wstring& source, const std::wstring& target)
{
    const std::wstring folderText = GetProjectSettings().ProjectFolder;
    if (folderText.empty())
        return KY_R_INVALID_OBJECT_STATE;
    const fs::path projectPath = LocalPath(folderText, true).lexically_normal();
    const fs::path resolved = CFileTransferSource::ResolveTarget(projectPath, target);
    if (resolved.empty())
        return KY_R_ACCESS_DENIED;
    std::vector<std::string> folders;
    for (const fs::path& part : resolved.lexically_relative(projectPath))
        folders.push_back(part.native());
    const std::string name = folders.back();
    folders.pop_back();

    CFd input = OpenSource(LocalPath(source, false));
    struct stat sourceState
    {
    };
    if (!input || ::fstat(input.Get(), &sourceState) != 0)
        return KY_R_NOT_EXISTING;

    // The project folder is the host's own setting, trusted as it stands.
    std::error_code error;
    fs::create_directories(projectPath, error);
    CFd project(::open(projectPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!project)
        return KY_R_ACCESS_DENIED;
    CFd folder = OpenTargetFolder(project.Get(), folders, true);
    if (!folder)
        return KY_R_ACCESS_DENIED;
    struct stat existing
    {
    };
    if (::fstatat(folder.Get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode))
        return KY_R_ACCESS_DENIED; // a link, a folder or anything else that is not a file

    RunBeforeWriteHook();

    std::string temporary;
    CFd output;
    for (int attempt = 0; attempt < 16 && !output; ++attempt)
    {
        temporary = TemporaryName(name);
        output =
            CFd(::openat(folder.Get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, sourceState.st_mode & 0777));
        if (!output && errno != EEXIST)
            break;
    }
    if (!output)
        return KY_R_ACCESS_DENIED;
    struct stat written
    {
    };
    const bool copied = CopyContent(input.Get(), output.Get()) && ::fstat(output.Get(), &written) == 0;
    if (!output.Close() || !copied ||
        ::renameat(folder.Get(), temporary.c_str(), folder.Get(), name.c_str()) != 0)
    {
        ::unlinkat(folder.Get(), temporary.c_str(), 0);
        return KY_R_ACCESS_DENIED;
    }

    CFd again = OpenTargetFolder(project.Get(), folders, false);
    struct stat landed
    {
    };
    if (again && ::fstatat(again.Get(), name.c_str(), &landed, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(landed, written))
        return KY_R_OK;
    // A folder on the way was replaced while the file was written: it did not
    // land at the target, so it goes again.
    struct stat left
    {
    };
    if (::fstatat(folder.Get(), name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(left, written))
        ::unlinkat(folder.Get(), name.c_str(), 0);
    return KY_R_ACCESS_DENIED;
}
} // namespace

HostSupport::CPluginControl& CFileTransferSource::Control()
{
    static HostSupport::CPluginControl control("KESH_PIFileTransferSource");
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

void CFileTransferSource::SetBeforeWriteHook(std::function<void()> hook)
{
    std::lock_guard lock(s_HookMutex);
    s_BeforeWrite = std::move(hook);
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
