// A private copy of a project in a temporary folder, for the commands that
// must leave the project as it is (--show, --check): the session runs on the
// copy, and the copy is removed when it goes.
#pragma once

#include <filesystem>
#include <string>

namespace ReportingHost
{
class CProjectCopy
{
public:
    enum class EResult
    {
        Made,
        NoProject, // the folder holds no database (and one was required)
        InUse,     // another program holds the project's database
        Failed
    };

    CProjectCopy() = default;
    ~CProjectCopy();
    CProjectCopy(const CProjectCopy&) = delete;
    CProjectCopy& operator=(const CProjectCopy&) = delete;

    // Copies the project's id file, its database and the database's log,
    // while holding a shared lock on the database so that no program starts
    // on it meanwhile. An empty `project`, or (unless `requireDatabase`) a
    // folder without a database, gives an empty copy. Nothing is written
    // below `project`. The message says what went wrong.
    EResult Make(const std::filesystem::path& project, bool requireDatabase, std::string& message);

    const std::filesystem::path& Folder() const { return m_Folder; }

private:
    std::filesystem::path m_Folder;
};
} // namespace ReportingHost
