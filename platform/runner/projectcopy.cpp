/*
 * Copies what makes up a project into a fresh temporary folder and deletes that folder with the
 * object. Make creates the folder first, then either stops at an empty copy or locks the database
 * and copies the files under that lock. The object must outlive whatever works on the copy. After
 * a failure the folder may already exist, and the destructor still removes it.
 */
#include "projectcopy.h"

#include "host/hostproject.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ReportingHost
{
namespace fs = std::filesystem;

namespace
{
constexpr const char* ProjectIdFileName = "project-id";

// Closes the descriptor (and so drops its lock) when it goes.
struct CDescriptor
{
    // Negative means no open file, so a failed open leaves nothing to close.
    int Fd = -1;
    ~CDescriptor()
    {
        if (Fd >= 0)
            close(Fd);
    }
};
} // namespace

// The error code form of remove_all reports failures without throwing, as an exception leaving a
// destructor would end the program.
CProjectCopy::~CProjectCopy()
{
    if (!m_Folder.empty())
    {
        std::error_code ec;
        fs::remove_all(m_Folder, ec);
    }
}

CProjectCopy::EResult CProjectCopy::Make(const fs::path& project, bool requireDatabase, std::string& message)
{
    // A folder of our own (mode 0700, a name no one else has).
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec)
    {
        message = "no temporary folder for the copy of the project: " + ec.message();
        return EResult::Failed;
    }
    std::string pattern = (temporary / "reporting-host-copy-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer that
    // ends in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
    {
        message = "no temporary folder for the copy of the project: " + std::string(std::strerror(errno));
        return EResult::Failed;
    }
    // Stored before anything is copied, so each later failure still leaves a folder the destructor
    // knows of.
    m_Folder = name.data();

    const fs::path database =
        project.empty() ? fs::path() : project / fs::path(HostRuntime::DefaultDatabaseFile);
    if (project.empty() || !fs::exists(database, ec))
    {
        if (requireDatabase)
        {
            message = "the folder " + project.string() + " holds no project (no " +
                      database.filename().string() + ")";
            return EResult::NoProject;
        }
        // A project may have its id but no database yet; the copy then keeps that id.
        if (!project.empty() && fs::is_regular_file(project / ProjectIdFileName, ec) &&
            !fs::copy_file(project / ProjectIdFileName, m_Folder / ProjectIdFileName, ec))
        {
            message = (project / ProjectIdFileName).string() + ": cannot be copied: " + ec.message();
            return EResult::Failed;
        }
        return EResult::Made;
    }

    // A running program holds its database with an exclusive lock; the shared
    // one taken here keeps any from starting until the copy is made.
    CDescriptor lock;
    lock.Fd = open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (lock.Fd < 0)
    {
        message = database.string() + ": cannot be read: " + std::strerror(errno);
        return EResult::Failed;
    }
    // LOCK_NB returns at once with EWOULDBLOCK instead of waiting for the other program. `lock`
    // lives to the end of the function, so the lock covers the copying below.
    if (flock(lock.Fd, LOCK_SH | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
        {
            message = "the project " + project.string() +
                      " is in use by another program (its database is locked); stop that program first";
            return EResult::InUse;
        }
        message = database.string() + ": cannot be locked: " + std::strerror(errno);
        return EResult::Failed;
    }
    // In SQLite's write-ahead mode the "-wal" file can hold commits that the database file lacks,
    // so the copy needs both, taken under the same lock.
    for (const fs::path& file : {project / ProjectIdFileName, database, fs::path(database.string() + "-wal")})
    {
        // The id file and the log may be absent, which is no error.
        if (!fs::exists(file, ec))
            continue;
        if (!fs::is_regular_file(file, ec) || !fs::copy_file(file, m_Folder / file.filename(), ec))
        {
            message = file.string() + ": cannot be copied" + (ec ? ": " + ec.message() : std::string());
            return EResult::Failed;
        }
    }
    return EResult::Made;
}
} // namespace ReportingHost
