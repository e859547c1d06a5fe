// The SQLite storage back end of the object store: the store's objects kept in
// one database file, so that what was committed survives the end of the
// process.
//
// The file
//   Tables of our own (SqliteSchemaSql): the objects (serial, global id, type,
//   parent, version, times), their attribute values typed by the variant code,
//   the entries of multi-language texts, the links of the owning relations in
//   link order, the types named by the objects and links, and the store's own
//   numbers (the next serial, kept so that a deleted object's serial and REF
//   are never handed out again, and the number every REF carries). The header
//   carries SqliteApplicationId and SqliteSchemaVersion.
//
// Opening (Load)
//   1. The file is opened (created when missing) and locked with an exclusive
//      advisory lock held until Close: a second store on the same file, in this
//      process or another, is refused. The file itself may not be a symbolic
//      link (it is not followed; links in the folders above are); after each
//      opening by SQLite the name must still be the locked file (device and
//      inode).
//   2. A rollback journal beside the file (an opening or a switch to the log
//      that was cut short) is undone by a writing connection when the file is
//      ours or nothing was committed in it before; another's is refused.
//   3. On a read-only connection, before anything is written: a file with
//      pages must carry our application id, a schema version we read, and
//      pass SQLite's quick check. A foreign, newer or damaged file is refused
//      and left as it was. A file without application id, version or any
//      schema row (what an opening cut short by a crash could leave before)
//      is taken as new.
//   4. The writing connection: a new file gets the schema, application id and
//      version in one transaction of the rollback journal; then exclusive
//      locking, WAL, synchronous FULL (a commit that answered success
//      survives a crash of the process or the machine).
//   5. Everything is read into the contents the store indexes. A serial out
//      of 1..INT64_MAX, or a kept next serial not above every stored serial,
//      is refused as damage.
//
// Commit (Store): the change set is written in one SQLite transaction with
// prepared statements; any failure rolls it back and answers the failure, so
// neither the file nor (the store applies nothing then) the memory changes.
//
// Every refusal and failure is traced at level 2 on the host's trace engine
// "PI"/"ObjectFramework", naming the file and the reason: "Object store: the
// database file %1 cannot be used: %2".
//
// Failure injection and recording (FrameworkControl, like every call of the
// framework stand-in), one name per back-end call: "SqliteBackend::Open" (at
// the start of Load), "SqliteBackend::Begin", one per statement
// ("SqliteBackend::InsertType", "SqliteBackend::InsertObject",
// "SqliteBackend::WriteValue", "SqliteBackend::ClearTextEntries",
// "SqliteBackend::InsertTextEntry", "SqliteBackend::ClearLinks",
// "SqliteBackend::InsertLink", "SqliteBackend::SetParent",
// "SqliteBackend::TouchObject", "SqliteBackend::TouchLinking",
// "SqliteBackend::DeleteLinksTo", "SqliteBackend::DeleteLinksFrom",
// "SqliteBackend::DeleteValues", "SqliteBackend::DeleteTextEntries",
// "SqliteBackend::DeleteObject", "SqliteBackend::SetNextSerial"), each counted
// per execution, and "SqliteBackend::Commit". A refused call fails the way a
// failing SQLite call does.
//
// States: Closed --Load succeeded--> Open --Close (or destruction)--> Closed.
// Store answers KY_R_INVALID_OBJECT_STATE unless Open; a back end is loaded
// once. The store calls it under its commit lock, so it takes no lock itself.
#pragma once

#include "host/hostsupport.h"
#include "ofstore.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace HostRuntime::ObjectFramework
{
// The storage instance that the project's database file holds.
inline constexpr std::wstring_view SqliteInstanceName = L"StorageManager_Reporting_Sqlite";
// "KYRS"
inline constexpr int32_t SqliteApplicationId = 0x4B595253;
inline constexpr int32_t SqliteSchemaVersion = 1;

// The pragmas every writing connection runs, and the tables and indexes of a
// new file; a benchmark comparing with plain SQLite uses the same.
HOSTSUPPORT_API const char* SqliteConnectionPragmas();
HOSTSUPPORT_API const char* SqliteSchemaSql();

class HOSTSUPPORT_API CSqliteStorageBackend final : public IStorageBackend
{
public:
    explicit CSqliteStorageBackend(std::filesystem::path file);
    ~CSqliteStorageBackend() override;
    CSqliteStorageBackend(const CSqliteStorageBackend&) = delete;
    CSqliteStorageBackend& operator=(const CSqliteStorageBackend&) = delete;

    KYRESULT Load(CStorageContents& contents) override;
    KYRESULT Store(const CChangeSet& changes) override;
    void Close() override;

    const std::filesystem::path& File() const noexcept;

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_Impl;
};

// A level-2 line on the host's trace engine "PI"/"ObjectFramework", where the
// store writes its refusals and failures.
void TraceStoreError(const char* format, std::initializer_list<std::string_view> parameters) noexcept;

// The back end of a persistent store that has none registered: for
// SqliteInstanceName the database file that the project settings name (a
// relative one below the project folder), else null (the store keeps to
// memory).
std::unique_ptr<IStorageBackend> DefaultStorageBackend(const std::wstring& instanceName);
} // namespace HostRuntime::ObjectFramework
