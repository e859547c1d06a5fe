/*
 * Keeps the objects, attribute values, texts and links of an object store in one SQLite file. Load
 * comes first and works once: it locks the file, checks it over a read-only connection, opens the
 * writing connection (creating the schema in a new file) and reads the whole content into a
 * CStorageContents. Store then writes one change set as one transaction through statements
 * prepared at opening; a failure undoes both the file and the cached type rows. They share the
 * lock descriptor, the connection, the next serial and the first failure, whose text goes to the
 * trace. After Close or a failed Load, both are refused.
 */
#include "ofsqlite.h"

#include "host/hostproject.h"
#include "ofcontrol.h"

#include "framework/kycomponent.h"
#include "framework/kystring.h"
#include <okamtrace/okamtrace.h>
#include <pi/multilanguage.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace HostRuntime::ObjectFramework
{
namespace fs = std::filesystem;

namespace
{
// Value column of an attribute whose value is a multi-language text: its
// entries are rows of text_entries.
constexpr int64_t EntriesKept = 1;

// The order counts: with exclusive locking set before the write-ahead log is first used, SQLite
// keeps the log's index in its own memory and needs no -shm file. FULL syncs the log at each
// commit. A journal mode that cannot be switched is answered with the old mode and no error, which
// is why OpenWriter asks for it again afterwards.
const char* const s_Pragmas = "PRAGMA locking_mode=EXCLUSIVE;"
                              "PRAGMA journal_mode=WAL;"
                              "PRAGMA synchronous=FULL;";

// OpenWriter runs this for a new file alone; an existing file keeps the tables it was made with.
// objects.parent is 0 for an object without a parent and repeats what a tree relation in links
// says: Store writes it in step with the links, and ReadAll works from links without reading it.
// links.position keeps the order of a relation's targets. objects.type and links.owner hold a
// types.id, so TypeRow runs before a row that names the type is written.
const char* const s_Schema =
    "CREATE TABLE store(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE types(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE objects(serial INTEGER PRIMARY KEY, global_id BLOB NOT NULL UNIQUE,"
    " type INTEGER NOT NULL, parent INTEGER NOT NULL, version INTEGER NOT NULL,"
    " created INTEGER NOT NULL, modified INTEGER NOT NULL);"
    "CREATE INDEX objects_by_parent ON objects(parent);"
    // code: the variant type code of the value; nesting: how many nested
    // variants (KY_VT_VARIANT) wrap it.
    "CREATE TABLE attribute_values(serial INTEGER NOT NULL, attribute INTEGER NOT NULL,"
    " code INTEGER NOT NULL, nesting INTEGER NOT NULL, value,"
    " PRIMARY KEY(serial, attribute)) WITHOUT ROWID;"
    "CREATE TABLE text_entries(serial INTEGER NOT NULL, attribute INTEGER NOT NULL,"
    " language INTEGER NOT NULL, text TEXT NOT NULL,"
    " PRIMARY KEY(serial, attribute, language)) WITHOUT ROWID;"
    // owner: the type that defines the relation; relation: its attribute id.
    "CREATE TABLE links(source INTEGER NOT NULL, owner INTEGER NOT NULL, relation INTEGER NOT NULL,"
    " position INTEGER NOT NULL, target INTEGER NOT NULL,"
    " PRIMARY KEY(source, owner, relation, position)) WITHOUT ROWID;"
    "CREATE INDEX links_by_target ON links(target);";

// ---- tracing -------------------------------------------------------------------

class CHostTrace
{
public:
    // C++ runs the initialiser of a local static once even when several threads arrive together,
    // so the engine is created a single time.
    static CHostTrace& Instance()
    {
        // Never destroyed: a store may be closed while the process exits.
        static CHostTrace* trace = new CHostTrace();
        return *trace;
    }

    // Runs on the failure paths of Load and Store, so it lets no exception out. Parameters beyond
    // OKAMTRACE_MAX_PARAMS are dropped.
    void Error(const char* format, std::initializer_list<std::string_view> parameters) noexcept
    {
        // The level is read anew at each call, so a changed level takes effect without creating
        // the engine again. The 2 here is the level given to trace_engine_write below and must
        // stay equal to it: low bits of 1 write nothing, 2 or more let the message out.
        if (m_Engine == nullptr || (__atomic_load_n(m_Level, __ATOMIC_RELAXED) & 7u) < 2)
            return;
        OKAMTRACE_PARAM records[OKAMTRACE_MAX_PARAMS];
        uint8_t count = 0;
        for (std::string_view parameter : parameters)
        {
            if (count == OKAMTRACE_MAX_PARAMS)
                break;
            try
            {
                // A string_view need not end in a zero, but trace_param_init gets no length, so
                // the text is copied into a terminated string first.
                const std::string text(parameter);
                trace_param_init(&records[count], OKAMTRACE_KIND_TEXT, text.c_str());
            }
            catch (...)
            {
                // A failed copy costs the text of one parameter, not the message; the empty record
                // keeps the later parameters at their positions.
                trace_param_init(&records[count], OKAMTRACE_KIND_TEXT, "");
            }
            ++count;
        }
        trace_engine_write(m_Engine, 0, 0, 2, format, 0, count, records);
        trace_param_clear(records, count);
    }

private:
    CHostTrace()
    {
        // Without an engine, Error returns at its first test, so a store works the same with
        // tracing unavailable.
        if (trace_engine_create("PI", "ObjectFramework", 0, 0, true, &m_Engine, &m_Level) != OKAMTRACE_OK)
            m_Engine = nullptr;
    }

    OKAMTRACE_HANDLE m_Engine = nullptr;
    uint32_t* m_Level = nullptr;
};

// ---- texts ---------------------------------------------------------------------

// Wide text as UTF-8; false for a code point UTF-8 cannot carry.
bool AppendUtf8(const wchar_t* text, std::string& out)
{
    // Out is emptied first, so it ends up holding this text alone; callers reuse one buffer for
    // many texts. After a false answer it holds the code points before the refused one and must
    // not be stored.
    out.clear();
    for (const wchar_t* at = text; *at != 0; ++at)
    {
        // Each wchar_t is taken as one whole code point, not as half of a pair. A negative one
        // turns into a number above 0x10FFFF here and is refused by the last branch.
        const auto code = static_cast<uint32_t>(*at);
        if (code < 0x80)
            out.push_back(static_cast<char>(code));
        else if (code < 0x800)
        {
            // Two bytes carry 5 and 6 bits: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        else if (code < 0x10000)
        {
            // The surrogate range is reserved for UTF-16 pairs and has no valid UTF-8 form;
            // written out anyway, it would make a text that strict readers reject.
            if (code >= 0xD800 && code <= 0xDFFF)
                return false;
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        else if (code <= 0x10FFFF)
        {
            // Four bytes carry 3, 6, 6 and 6 bits: U+1F600 gives F0 9F 98 80.
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        else
            return false;
    }
    return true;
}

std::string PathText(const fs::path& path)
{
    return path.string();
}

// ---- multi-language texts read back from the file ------------------------------

// A multi-language text as the store hands it out after a restart: the
// entries, ascending by language id, refusing changes while an iterator lives.
class CStoredText final : public PI::IMultiLanguageString
{
public:
    using Entries = std::map<uint32_t, std::wstring>;

    explicit CStoredText(Entries entries) : m_Entries(std::move(entries)) {}

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override
    {
        // The destructor is private, so an object is made with new and goes when its last
        // reference is released.
        return m_RefCount.Release([this]() noexcept { delete this; });
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(iid, ppv,
                                {KyFace<PI::IMultiLanguageString>(PI::IID_IMultiLanguageString, this)});
    }

    KYRESULT Get(uint32_t languageId, PI::IMultiLanguageData** entry) override;
    KYRESULT GetText(uint32_t languageId, KYSTR* text) override
    {
        if (text == nullptr)
            return KY_R_INVALID_POINTER;
        const auto found = m_Entries.find(languageId);
        if (found == m_Entries.end())
            return KY_R_NOT_EXISTING;
        *text = KyCreateString(found->second.c_str());
        return *text != nullptr ? KY_R_OK : KY_R_OUT_OF_MEMORY;
    }
    KYRESULT Add(PI::IMultiLanguageData* entry) override
    {
        if (entry == nullptr)
            return KY_R_INVALID_POINTER;
        uint32_t languageId = 0;
        KYSTR text = nullptr;
        // Language and text are both fetched before anything is stored, so an entry that fails to
        // answer leaves this text unchanged.
        KYRESULT rc = entry->GetLanguage(&languageId);
        if (rc >= 0)
            rc = entry->GetText(&text);
        if (rc < 0)
            return rc;
        // Attach takes over the string that GetText made, which frees it however Put ends; Put
        // copies the characters into the map.
        CKyString held;
        held.Attach(text);
        return Put(languageId, held.c_str());
    }
    KYRESULT SetText(uint32_t languageId, KYSTR text) override { return Put(languageId, text); }
    KYRESULT Remove(uint32_t languageId) override
    {
        // Removing a language that has no entry is no failure: the erase finds nothing and the
        // answer is KY_R_OK.
        if (m_Iterators.load() != 0)
            return KY_R_ACCESS_DENIED;
        m_Entries.erase(languageId);
        return KY_R_OK;
    }
    KYRESULT CreateIterator(PI::IMultiLanguageStringIterator** iterator) override;
    KYRESULT Count(uint32_t* count) override
    {
        if (count == nullptr)
            return KY_R_INVALID_POINTER;
        *count = static_cast<uint32_t>(m_Entries.size());
        return KY_R_OK;
    }
    KYRESULT Clear() override
    {
        if (m_Iterators.load() != 0)
            return KY_R_ACCESS_DENIED;
        m_Entries.clear();
        return KY_R_OK;
    }

    const Entries& Items() const noexcept { return m_Entries; }
    void IteratorGone() noexcept { --m_Iterators; }

private:
    ~CStoredText() = default;

    KYRESULT Put(uint32_t languageId, const KYCHAR* text)
    {
        // An iterator finds its entry by counting from the start of the map, so a change under it
        // would shift what it points at: position 1 of the languages {7, 12} is 12, but after
        // adding 9 it would be 9.
        if (m_Iterators.load() != 0)
            return KY_R_ACCESS_DENIED;
        return HostSupport::Guarded(
            [&]
            {
                // Inserts a new language or replaces the text of a known one. A null text is kept
                // as an empty one, so GetText later finds an entry. The allocation may throw,
                // hence the guard around it.
                m_Entries[languageId] = text != nullptr ? text : L"";
                return KY_R_OK;
            });
    }

    HostSupport::CHostRefCount m_RefCount;
    // Number of living iterators: CreateIterator adds one and the iterator's destructor takes it
    // away through IteratorGone. Put, Remove and Clear answer KY_R_ACCESS_DENIED until it is back
    // to 0.
    std::atomic<uint32_t> m_Iterators{0};
    Entries m_Entries;
};

// A copy of one entry, cut loose from the text it was read from: later changes to that text do not
// show in it, and it may outlive the text.
class CStoredTextEntry final : public PI::IMultiLanguageData
{
public:
    CStoredTextEntry(uint32_t languageId, std::wstring text)
        : m_LanguageId(languageId), m_Text(std::move(text))
    {
    }

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override
    {
        return m_RefCount.Release([this]() noexcept { delete this; });
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(iid, ppv, {KyFace<PI::IMultiLanguageData>(PI::IID_IMultiLanguageData, this)});
    }
    KYRESULT GetLanguage(uint32_t* languageId) override
    {
        if (languageId == nullptr)
            return KY_R_INVALID_ARGUMENTS;
        *languageId = m_LanguageId;
        return KY_R_OK;
    }
    KYRESULT GetText(KYSTR* text) override
    {
        if (text == nullptr)
            return KY_R_INVALID_ARGUMENTS;
        *text = KyCreateString(m_Text.c_str());
        return *text != nullptr ? KY_R_OK : KY_R_OUT_OF_MEMORY;
    }

private:
    ~CStoredTextEntry() = default;

    HostSupport::CHostRefCount m_RefCount;
    const uint32_t m_LanguageId;
    const std::wstring m_Text;
};

// The AddRef gives the caller its reference, which the caller must release. The out pointer is set
// last, so a failed allocation leaves it as it was.
KYRESULT HandOutEntry(uint32_t languageId, const std::wstring& text, PI::IMultiLanguageData** entry)
{
    return HostSupport::Guarded(
        [&]
        {
            auto* made = new CStoredTextEntry(languageId, text);
            made->AddRef();
            *entry = made;
            return KY_R_OK;
        });
}

KYRESULT CStoredText::Get(uint32_t languageId, PI::IMultiLanguageData** entry)
{
    // The caller's pointer must be null on entry, since overwriting a live one would lose the
    // reference it holds. The iterator's Current differs: it clears the pointer itself.
    if (entry == nullptr || *entry != nullptr)
        return KY_R_INVALID_POINTER;
    const auto found = m_Entries.find(languageId);
    if (found == m_Entries.end())
        return KY_R_NOT_EXISTING;
    return HandOutEntry(found->first, found->second, entry);
}

class CStoredTextIterator final : public PI::IMultiLanguageStringIterator
{
public:
    // CreateIterator adds to the text's iterator count once this constructor has succeeded. An
    // iterator made elsewhere without that step would take away a count on destruction that was
    // never added.
    explicit CStoredTextIterator(CStoredText* text) : m_Text(text) {}

    uint32_t AddRef() override { return m_RefCount.AddRef(); }
    uint32_t Release() override
    {
        return m_RefCount.Release([this]() noexcept { delete this; });
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(
            iid, ppv, {KyFace<PI::IMultiLanguageStringIterator>(PI::IID_IMultiLanguageStringIterator, this)});
    }
    KYRESULT Reset() override
    {
        // Reset stands on the first entry, not before it, so a loop runs Reset, Current, MoveNext,
        // Current. For an empty text Reset already answers KY_R_NOT_EXISTING.
        m_Position = 0;
        return m_Position < m_Text->Items().size() ? KY_R_OK : KY_R_NOT_EXISTING;
    }
    KYRESULT MoveNext() override
    {
        // The position moves on even past the end; Current and MoveNext then answer
        // KY_R_NOT_EXISTING until Reset.
        ++m_Position;
        return m_Position < m_Text->Items().size() ? KY_R_OK : KY_R_NOT_EXISTING;
    }
    KYRESULT Current(PI::IMultiLanguageData** entry) override
    {
        if (entry == nullptr)
            return KY_R_INVALID_POINTER;
        *entry = nullptr;
        if (m_Position >= m_Text->Items().size())
            return KY_R_NOT_EXISTING;
        // A map has no access by index, so each call walks from the beginning to the position.
        // That is cheap for the few languages of a text, but makes a full pass quadratic.
        const auto at = std::next(m_Text->Items().begin(), static_cast<std::ptrdiff_t>(m_Position));
        return HandOutEntry(at->first, at->second, entry);
    }

private:
    // A destructor's body runs before its members are destroyed, so m_Text still holds the text
    // when the count goes down.
    ~CStoredTextIterator() { m_Text->IteratorGone(); }

    HostSupport::CHostRefCount m_RefCount;
    CKyCompPtr<CStoredText> m_Text;
    size_t m_Position = 0;
};

KYRESULT CStoredText::CreateIterator(PI::IMultiLanguageStringIterator** iterator)
{
    if (iterator == nullptr)
        return KY_R_INVALID_POINTER;
    return HostSupport::Guarded(
        [&]
        {
            auto* made = new CStoredTextIterator(this);
            // Counted only after the allocation succeeded. If new throws, no iterator exists to
            // take the count back, and the text would refuse changes from then on.
            ++m_Iterators;
            made->AddRef();
            *iterator = made;
            return KY_R_OK;
        });
}

// The entries of a multi-language text handed to the store, read through its
// own iterator; false when the value is no such text or cannot be read.
bool ReadTextEntries(IKyUnknown* object, std::vector<std::pair<uint32_t, std::wstring>>& entries)
{
    entries.clear();
    CKyCompPtr<PI::IMultiLanguageString> text;
    if (object == nullptr || object->QueryInterface(PI::IID_IMultiLanguageString, text.PutOutVoid()) < 0 ||
        !text)
        return false;
    CKyCompPtr<PI::IMultiLanguageStringIterator> iterator;
    if (text->CreateIterator(iterator.PutOut()) < 0 || !iterator)
        return false;
    // Reset fails on an empty text, so the loop does not run and the answer is true with no
    // entries: an empty text is a valid value, unlike an object that is no text.
    for (KYRESULT rc = iterator->Reset(); rc >= 0; rc = iterator->MoveNext())
    {
        CKyCompPtr<PI::IMultiLanguageData> entry;
        uint32_t languageId = 0;
        KYSTR raw = nullptr;
        // The tests run left to right, so GetText is asked last and raw is still null if an
        // earlier call fails. On failure the entries gathered so far stay in the vector; the
        // caller must not use them.
        if (iterator->Current(entry.PutOut()) < 0 || !entry || entry->GetLanguage(&languageId) < 0 ||
            entry->GetText(&raw) < 0)
        {
            KyDestroyString(raw);
            return false;
        }
        entries.emplace_back(languageId, raw != nullptr ? raw : L"");
        KyDestroyString(raw);
    }
    return true;
}

// ---- fixed-width fields of blobs -----------------------------------------------

void PutBigEndian(uint8_t* at, uint64_t value, int bytes)
{
    // Fills from the last byte backwards, taking the lowest 8 bits each time: 0x1234 in 4 bytes
    // becomes 00 00 12 34. Bits that do not fit into the given width are dropped.
    for (int index = bytes - 1; index >= 0; --index)
    {
        at[index] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t GetBigEndian(const uint8_t* at, int bytes)
{
    // The inverse of PutBigEndian: 00 00 12 34 builds up 0, 0, 0x12 and then 0x1234. Up to 8 bytes
    // fit the result.
    uint64_t value = 0;
    for (int index = 0; index < bytes; ++index)
        value = (value << 8) | at[index];
    return value;
}

// Writing the fields by value keeps the stored id free of the machine's byte order: Data1
// 0x00112233, Data2 0x4455 and Data3 0x6677 give 00 11 22 33 44 55 66 77. Data4 is bytes already
// and is copied as it stands. UuidFromBytes must mirror this layout, or stored ids change their
// meaning.
void UuidBytes(const KYUUID& id, uint8_t (&bytes)[16])
{
    PutBigEndian(bytes, id.Data1, 4);
    PutBigEndian(bytes + 4, id.Data2, 2);
    PutBigEndian(bytes + 6, id.Data3, 2);
    std::memcpy(bytes + 8, id.Data4, 8);
}

// Reads 16 bytes without knowing the length; ReadAttribute and ReadAll check the column's size
// before they call it.
KYUUID UuidFromBytes(const uint8_t* bytes)
{
    KYUUID id;
    id.Data1 = static_cast<uint32_t>(GetBigEndian(bytes, 4));
    id.Data2 = static_cast<uint16_t>(GetBigEndian(bytes + 4, 2));
    id.Data3 = static_cast<uint16_t>(GetBigEndian(bytes + 6, 2));
    std::memcpy(id.Data4, bytes + 8, 8);
    return id;
}

KYRESULT FromSqlite(int code)
{
    // An extended result code keeps its primary code in the low 8 bits: SQLITE_BUSY_SNAPSHOT is
    // 517, and 517 & 0xFF is 5, SQLITE_BUSY. Without the mask, extended codes would fall through
    // to KY_R_FAIL once OpenWriter has switched them on.
    switch (code & 0xFF)
    {
    case SQLITE_NOMEM:
        return KY_R_OUT_OF_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return KY_R_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
        return KY_R_INCONSISTENT_CONFIGURATION;
    default:
        return KY_R_FAIL;
    }
}

// The files the stores of this process hold locked, by device and inode.
using FileKey = std::pair<dev_t, ino_t>;
// Allocated and never freed, as the set below is, so a store closed during process exit still
// finds both. The mutex is not recursive: CloseAll takes it, so it must not be called from code
// that holds it.
std::mutex& LockedFilesMutex()
{
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}
// Used with the mutex held: Lock looks up and adds, CloseAll erases.
std::set<FileKey>& LockedFiles()
{
    static std::set<FileKey>* files = new std::set<FileKey>();
    return *files;
}

// A serial as the file may hold one: an integer from 1 to INT64_MAX (a text or
// real would be read as some number; 0 and below are no serial).
bool IsSerial(sqlite3_stmt* row, int column)
{
    return sqlite3_column_type(row, column) == SQLITE_INTEGER && sqlite3_column_int64(row, column) >= 1;
}

std::string SqliteText(int code, sqlite3* db)
{
    // The connection's own message says more, but belongs to its last error. A code the caller
    // made up, such as the SQLITE_CANTOPEN for a refused journal mode, does not match that error
    // and gets the general text, not a message about something else.
    std::string text = sqlite3_errstr(code);
    if (db != nullptr && sqlite3_errcode(db) == code)
        text = sqlite3_errmsg(db);
    return text + " (SQLite " + std::to_string(code) + ")";
}
} // namespace

const char* SqliteConnectionPragmas()
{
    return s_Pragmas;
}

const char* SqliteSchemaSql()
{
    return s_Schema;
}

// ---- the back end ----------------------------------------------------------------

struct CSqliteStorageBackend::CImpl
{
    // The values index both Statements and Prepared, so a new entry goes before StatementCount and
    // at the same place in the Statements table.
    enum EStatement
    {
        InsertType,
        InsertObject,
        WriteValue,
        ClearTextEntries,
        InsertTextEntry,
        ClearLinks,
        InsertLink,
        SetParent,
        TouchObject,
        TouchLinking,
        DeleteLinksTo,
        DeleteLinksFrom,
        DeleteValues,
        DeleteTextEntries,
        DeleteObject,
        SetNextSerial,
        StatementCount
    };
    struct CStatementDef
    {
        const char* Call;
        const char* Sql;
    };
    // One entry per EStatement, in the same order. Call names the step for EnterCall and for
    // failure texts. The numbers in the SQL follow the order of the binder's calls, not the column
    // order: InsertObject binds serial, id, type, time and parent, so parent is ?5 and the time ?4
    // serves for both created and modified. A new object starts at version 1. TouchLinking raises
    // the version once per linking object however many links it has to the target, and leaves its
    // modification time alone.
    static constexpr CStatementDef Statements[StatementCount] = {
        {"SqliteBackend::InsertType", "INSERT INTO types(name) VALUES(?1)"},
        {"SqliteBackend::InsertObject",
         "INSERT INTO objects(serial, global_id, type, parent, version, created, "
         "modified) VALUES(?1, ?2, ?3, ?5, 1, ?4, ?4)"},
        {"SqliteBackend::WriteValue", "INSERT OR REPLACE INTO attribute_values(serial, attribute, code, "
                                      "nesting, value) VALUES(?1, ?2, ?3, ?4, ?5)"},
        {"SqliteBackend::ClearTextEntries", "DELETE FROM text_entries WHERE serial = ?1 AND attribute = ?2"},
        {"SqliteBackend::InsertTextEntry",
         "INSERT INTO text_entries(serial, attribute, language, text) VALUES(?1, ?2, ?3, ?4)"},
        {"SqliteBackend::ClearLinks", "DELETE FROM links WHERE source = ?1 AND owner = ?2 AND relation = ?3"},
        {"SqliteBackend::InsertLink",
         "INSERT INTO links(source, owner, relation, position, target) VALUES(?1, ?2, ?3, ?4, ?5)"},
        {"SqliteBackend::SetParent", "UPDATE objects SET parent = ?2 WHERE serial = ?1"},
        {"SqliteBackend::TouchObject",
         "UPDATE objects SET version = version + 1, modified = ?2 WHERE serial = ?1"},
        {"SqliteBackend::TouchLinking", "UPDATE objects SET version = version + 1 WHERE serial IN "
                                        "(SELECT source FROM links WHERE target = ?1)"},
        {"SqliteBackend::DeleteLinksTo", "DELETE FROM links WHERE target = ?1"},
        {"SqliteBackend::DeleteLinksFrom", "DELETE FROM links WHERE source = ?1"},
        {"SqliteBackend::DeleteValues", "DELETE FROM attribute_values WHERE serial = ?1"},
        {"SqliteBackend::DeleteTextEntries", "DELETE FROM text_entries WHERE serial = ?1"},
        {"SqliteBackend::DeleteObject", "DELETE FROM objects WHERE serial = ?1"},
        {"SqliteBackend::SetNextSerial", "UPDATE store SET value = ?1 WHERE key = 'next_serial'"},
    };

    explicit CImpl(fs::path file) : File(std::move(file)), FileText(PathText(File)) {}
    ~CImpl() { CloseAll(); }

    // ---- failures --------------------------------------------------------------

    // Records the first failure of a commit or an opening; the later ones are
    // its consequences.
    KYRESULT Fail(KYRESULT result, std::string what)
    {
        // A negative Failure means one is recorded already. Load and Store set it back to KY_R_OK
        // before they start; otherwise an old failure would hide the new one.
        if (Failure >= 0)
        {
            Failure = result;
            FailureText = std::move(what);
        }
        // Answers the caller's own result even when an earlier failure was kept, so callers can
        // return it directly.
        return result;
    }
    KYRESULT FailSqlite(int code, const char* doing)
    {
        return Fail(FromSqlite(code), std::string(doing) + ": " + SqliteText(code, Db));
    }
    // Used when EnterCall answers a negative result for a step: the step is then not carried out,
    // and the refusal is recorded like a real failure.
    KYRESULT Injected(KYRESULT result, const char* call)
    {
        return Fail(result, std::string(call) + ": refused by failure injection");
    }

    // ---- statements --------------------------------------------------------------

    // Binds in order; the first refused binding fails the statement's Run.
    class CBinder
    {
    public:
        // Serves one run of one prepared statement. Statements are shared by the whole back end,
        // so two binders for the same statement must not be in use at once.
        CBinder(CImpl& owner, EStatement which)
            : m_Owner(owner), m_Which(which), m_Statement(owner.Prepared[which])
        {
        }
        CBinder& Int(int64_t value)
        {
            // SQLite numbers parameters from 1 and the index is raised before each binding, so the
            // order of the calls must follow ?1, ?2 and so on.
            Check(sqlite3_bind_int64(m_Statement, ++m_Index, value));
            return *this;
        }
        CBinder& Null()
        {
            Check(sqlite3_bind_null(m_Statement, ++m_Index));
            return *this;
        }
        // The bytes must live until Run.
        CBinder& Blob(const void* bytes, size_t size)
        {
            // A null pointer given to bind_blob64 would store NULL, which reads back as no blob at
            // all. The zero-length form keeps an empty blob apart from a missing one.
            Check(size == 0 ? sqlite3_bind_zeroblob(m_Statement, ++m_Index, 0)
                            : sqlite3_bind_blob64(m_Statement, ++m_Index, bytes, size, SQLITE_STATIC));
            return *this;
        }
        CBinder& Text(const std::string& text)
        {
            // SQLITE_STATIC makes no copy: the string must stay unchanged until Run. An empty
            // string still has a non-null data pointer, so it is stored as an empty text and not
            // as NULL.
            Check(sqlite3_bind_text64(m_Statement, ++m_Index, text.data(), text.size(), SQLITE_STATIC,
                                      SQLITE_UTF8));
            return *this;
        }
        // Executes the statement once and resets it.
        KYRESULT Run()
        {
            // A refused binding skips both EnterCall and the step, so the statement never runs
            // with a parameter missing.
            KYRESULT rc = m_Bound;
            if (rc >= 0 && (rc = EnterCall(Statements[m_Which].Call)) < 0)
                m_Owner.Injected(rc, Statements[m_Which].Call);
            if (rc >= 0)
            {
                const int stepped = sqlite3_step(m_Statement);
                if (stepped != SQLITE_DONE && stepped != SQLITE_ROW)
                    rc = m_Owner.FailSqlite(stepped, Statements[m_Which].Call);
            }
            // After a failed step reset answers that failure again: it is
            // recorded already. Every run binds every parameter anew.
            static_cast<void>(sqlite3_reset(m_Statement));
            return rc;
        }

    private:
        void Check(int code)
        {
            // Keeps the first refusal; later bindings are still tried, but Run answers this one.
            if (code != SQLITE_OK && m_Bound >= 0)
                m_Bound = m_Owner.FailSqlite(code, Statements[m_Which].Call);
        }

        CImpl& m_Owner;
        const EStatement m_Which;
        sqlite3_stmt* const m_Statement;
        int m_Index = 0;
        KYRESULT m_Bound = KY_R_OK;
    };
    CBinder Bind(EStatement which) { return CBinder(*this, which); }

    KYRESULT Exec(const char* sql, const char* doing)
    {
        // Runs the statements in the text one after another and stops at the first that fails, so
        // a failure can leave a transaction open: OpenWriter and Store roll back for that reason.
        const int code = sqlite3_exec(Db, sql, nullptr, nullptr, nullptr);
        return code == SQLITE_OK ? KY_R_OK : FailSqlite(code, doing);
    }

    // ---- values --------------------------------------------------------------------

    KYRESULT WriteAttribute(ObjectSerial serial, uint32_t attributeId, const KYVARIANT& value,
                            bool replacing);
    KYRESULT ReadAttribute(sqlite3_stmt* row,
                           const std::map<std::pair<int64_t, int64_t>, CStoredText::Entries>& texts,
                           CKyVariant& out);

    // ---- types -----------------------------------------------------------------------

    KYRESULT TypeRow(const std::wstring& name, int64_t& row)
    {
        // The cache spares a query per object. It is filled from the file by ReadAll, so a name
        // missing here is missing in the types table too.
        if (auto found = TypeRows.find(name); found != TypeRows.end())
        {
            row = found->second;
            return KY_R_OK;
        }
        if (!AppendUtf8(name.c_str(), Scratch))
            return Fail(KY_R_INVALID_ARGUMENTS, "a type name cannot be written as UTF-8");
        KYRESULT rc = Bind(InsertType).Text(Scratch).Run();
        if (rc < 0)
            return rc;
        // Must be read right after the insert, since the next insert on this connection into a
        // rowid table changes it. types.id is the table's rowid, so this number is the new type's
        // id.
        row = sqlite3_last_insert_rowid(Db);
        TypeRows.emplace(name, row);
        // Noted so that Store can take the name out of TypeRows again if the transaction fails.
        NewTypes.push_back(name);
        return KY_R_OK;
    }

    // ---- opening and closing -------------------------------------------------------

    KYRESULT Lock();
    KYRESULT SameFile(const char* opening);
    KYRESULT RollBackOwnJournal();
    KYRESULT CheckReadOnly(bool& fresh);
    KYRESULT OpenWriter(bool fresh, CStorageContents& contents);
    KYRESULT ReadAll(CStorageContents& contents);

    void CloseAll() noexcept
    {
        // May run more than once, as after a failed Load or an explicit Close the destructor calls
        // it again: each handle is cleared as it goes. The statements go first, because
        // sqlite3_close refuses a connection that still has any.
        for (sqlite3_stmt*& statement : Prepared)
        {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
        if (Db != nullptr)
        {
            // A connection whose statements are all finalised closes.
            sqlite3_close(Db);
            Db = nullptr;
        }
        if (LockFd >= 0)
        {
            // The lock goes after SQLite has closed, so it still covers what closing writes to the
            // file. Erasing the key and closing the descriptor happen under one hold of the mutex:
            // between the two, another store of this process could open the file, and this close
            // would then drop the POSIX locks of its SQLite connection.
            std::lock_guard locked(LockedFilesMutex());
            LockedFiles().erase(LockedFile);
            ::close(LockFd);
            LockFd = -1;
        }
    }

    const fs::path File;
    // Made from File in the constructor, so it must stay declared after it: members are
    // initialised in the order of their declaration.
    const std::string FileText;
    int LockFd = -1;
    FileKey LockedFile{};
    // True when Lock itself made the file; Load then removes it again if opening fails and it is
    // still empty.
    bool CreatedFile = false;
    sqlite3* Db = nullptr;
    sqlite3_stmt* Prepared[StatementCount] = {};
    bool Opened = false;
    bool Closed = false;
    // Kept in the file; grows with creations, never with deletions.
    ObjectSerial NextSerial = 1;
    // Ids of the stored types by name. It must match the types table: a stale id would write
    // objects under a type that does not exist, and a forgotten one would insert the name again
    // against its UNIQUE rule.
    std::unordered_map<std::wstring, int64_t> TypeRows;
    // Types added by the commit under way: forgotten again if it fails.
    std::vector<std::wstring> NewTypes;
    KYRESULT Failure = KY_R_OK;
    std::string FailureText;
    // UTF-8 of the text being bound. Statements refer to it without a copy, so it must not be
    // filled again between Text and Run.
    std::string Scratch;
    std::vector<std::pair<uint32_t, std::wstring>> Entries;
};

KYRESULT CSqliteStorageBackend::CImpl::WriteAttribute(ObjectSerial serial, uint32_t attributeId,
                                                      const KYVARIANT& value, bool replacing)
{
    // Nested variants are unwrapped to the innermost value; a nested value held
    // by reference is stored as what it refers to.
    int64_t nesting = 0;
    // Example: a variant holding a variant holding the INT32 5 ends with nesting 2, code
    // KY_VT_INT32 and value 5; ReadAttribute wraps the 5 twice to get it back.
    const KYVARIANT* inner = &value;
    CKyVariant dereferenced;
    for (;;)
    {
        if ((inner->vt & KY_VT_BYREF) != 0)
        {
            // The copy is made in a variable of its own, because inner may point into
            // dereferenced: writing there directly would destroy the source while it is being
            // read. After the move, dereferenced keeps the value alive until the row has been
            // written.
            CKyVariant copy;
            const KYRESULT rc = KyVariantCopyInd(copy.PutOut(), inner);
            if (rc < 0)
                return Fail(rc, "attribute " + std::to_string(attributeId) +
                                    ": a value held by reference "
                                    "cannot be read");
            dereferenced = std::move(copy);
            inner = dereferenced.Ptr();
        }
        // An empty nested variant stops the loop too: it has nothing to unwrap and is stored with
        // the code KY_VT_VARIANT and NULL.
        if (inner->vt != KY_VT_VARIANT || inner->pvarVal == nullptr)
            break;
        ++nesting;
        inner = inner->pvarVal;
    }

    const uint16_t code = inner->vt;
    // The row is bound in pieces and run after the switch, so what it points at must last until
    // then. A return from within the switch leaves the statement bound but not stepped, and the
    // next use binds its parameters anew.
    CBinder row = Bind(WriteValue);
    row.Int(static_cast<int64_t>(serial)).Int(attributeId).Int(code).Int(nesting);
    // Declared outside the switch because the row refers to these bytes until Run; 24 is the size
    // of the larger user, a REF of 6 parts of 4 bytes.
    uint8_t bytes[24];
    bool textEntries = false;
    switch (code)
    {
    case KY_VT_EMPTY:
        row.Null();
        break;
    case KY_VT_BOOL:
    case KY_VT_UINT8:
        row.Int(inner->bVal);
        break;
    case KY_VT_INT32:
        row.Int(inner->lVal);
        break;
    case KY_VT_UINT32:
        row.Int(inner->ulVal);
        break;
    case KY_VT_UINT16:
    case KY_VT_TIMESPAN64:
    case KY_VT_DATETIME64:
        row.Int(inner->llVal);
        break;
    case KY_VT_STR:
        // A null string becomes NULL and an empty one an empty text, so the two are still told
        // apart after a restart.
        if (inner->strVal == nullptr)
            row.Null();
        else if (AppendUtf8(inner->strVal, Scratch))
            row.Text(Scratch);
        else
            return Fail(KY_R_INVALID_ARGUMENTS,
                        "attribute " + std::to_string(attributeId) + ": a text that UTF-8 cannot carry");
        break;
    case KY_VT_BLOB:
        if (inner->blobVal == nullptr)
            row.Null();
        else
            row.Blob(inner->blobVal->Bytes, inner->blobVal->Size);
        break;
    case KY_VT_UUID:
        if (inner->uuidVal == nullptr)
            row.Null();
        else
        {
            // The array id ends with this block, before the row runs, so its bytes are moved to
            // the longer-lived buffer and bound from there.
            uint8_t id[16];
            UuidBytes(*inner->uuidVal, id);
            std::memcpy(bytes, id, 16);
            row.Blob(bytes, 16);
        }
        break;
    case KY_VT_REF:
        if (inner->refVal == nullptr)
            row.Null();
        else
        {
            // Part n goes to offset 4 * n, high byte first: part 2 fills bytes 8 to 11.
            // ReadAttribute reads them back with the same offsets.
            for (int part = 0; part < 6; ++part)
                PutBigEndian(bytes + 4 * part, inner->refVal->Parts[part], 4);
            row.Blob(bytes, 24);
        }
        break;
    case KY_VT_UNKNOWN:
        // The entries are read into memory now and written after the value's row. A text without
        // entries still stores EntriesKept, which sets it apart from a null interface.
        if (inner->punkVal == nullptr)
            row.Null();
        else if (ReadTextEntries(inner->punkVal, Entries))
        {
            row.Int(EntriesKept);
            textEntries = true;
        }
        else
            return Fail(KY_R_NOT_SUPPORTED, "attribute " + std::to_string(attributeId) +
                                                ": an interface value other than a multi-language text");
        break;
    case KY_VT_VARIANT: // a nested variant without a value
        row.Null();
        break;
    default:
        return Fail(KY_R_NOT_SUPPORTED,
                    "attribute " + std::to_string(attributeId) + ": variant code " + std::to_string(code));
    }
    KYRESULT rc = row.Run();
    // The old value may have been a multi-language text, so its entries go whatever the new value
    // is; left behind, they would mix with or collide with new ones. A new object has none, and
    // its insert saves the statement.
    if (rc >= 0 && replacing)
        rc = Bind(ClearTextEntries).Int(static_cast<int64_t>(serial)).Int(attributeId).Run();
    if (rc < 0 || !textEntries)
        return rc;
    // Scratch may be filled again here, since the value's row has already run and each entry runs
    // before the next is converted. Two entries with the same language break the primary key and
    // fail the commit.
    for (const auto& [languageId, text] : Entries)
    {
        if (!AppendUtf8(text.c_str(), Scratch))
            return Fail(KY_R_INVALID_ARGUMENTS,
                        "attribute " + std::to_string(attributeId) + ": a text that UTF-8 cannot carry");
        if ((rc = Bind(InsertTextEntry)
                      .Int(static_cast<int64_t>(serial))
                      .Int(attributeId)
                      .Int(languageId)
                      .Text(Scratch)
                      .Run()) < 0)
            return rc;
    }
    return KY_R_OK;
}

KYRESULT CSqliteStorageBackend::CImpl::ReadAttribute(
    sqlite3_stmt* row, const std::map<std::pair<int64_t, int64_t>, CStoredText::Entries>& texts,
    CKyVariant& out)
{
    // Columns: serial, attribute, code, nesting, value.
    const int64_t code = sqlite3_column_int64(row, 2);
    const int64_t nesting = sqlite3_column_int64(row, 3);
    const bool null = sqlite3_column_type(row, 4) == SQLITE_NULL;
    const int64_t number = sqlite3_column_int64(row, 4);
    auto damaged = [&](const char* what)
    { return Fail(KY_R_INCONSISTENT_CONFIGURATION, std::string("a stored value is damaged: ") + what); };
    if (nesting < 0 || nesting > 64)
        return damaged("nesting");

    // Holds the value without an owner until Attach below. The failing returns inside the switch
    // happen before anything has been allocated into it, so nothing is lost there.
    KYVARIANT value;
    KyVariantInit(&value);
    // The switch tests the full 64-bit number, so a stored code that only looks valid once cut to
    // 16 bits still ends as damaged.
    value.vt = static_cast<uint16_t>(code);
    switch (code)
    {
    case KY_VT_EMPTY:
        break;
    case KY_VT_BOOL:
    case KY_VT_UINT8:
        value.bVal = static_cast<uint8_t>(number);
        break;
    case KY_VT_INT32:
        value.lVal = static_cast<int32_t>(number);
        break;
    case KY_VT_UINT32:
        value.ulVal = static_cast<uint32_t>(number);
        break;
    case KY_VT_UINT16:
    case KY_VT_TIMESPAN64:
    case KY_VT_DATETIME64:
        value.llVal = number;
        break;
    case KY_VT_STR:
        if (!null)
        {
            // Text first, then its size: the first call may convert the value, and the size is
            // that of the converted form.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 4));
            const int size = sqlite3_column_bytes(row, 4);
            KYSTR converted = nullptr;
            if (text == nullptr || KyCreateKYSTRfromUTF8(text, static_cast<uint32_t>(size), &converted) < 0 ||
                converted == nullptr)
                return damaged("text");
            value.strVal = converted;
        }
        break;
    case KY_VT_BLOB:
        if (!null)
        {
            const int size = sqlite3_column_bytes(row, 4);
            const void* bytes = sqlite3_column_blob(row, 4);
            // Size 0 is an empty blob, not a missing one: a missing one was stored as NULL and
            // leaves blobVal as KyVariantInit set it.
            value.blobVal = KyCreateBlob(static_cast<uint64_t>(size), size > 0 ? bytes : nullptr);
            if (value.blobVal == nullptr)
                return Fail(KY_R_OUT_OF_MEMORY, "no room for a blob");
        }
        break;
    case KY_VT_UUID:
        if (!null)
        {
            // The length is checked before the fixed 16-byte read, which would otherwise run past
            // a shorter blob.
            if (sqlite3_column_bytes(row, 4) != 16)
                return damaged("UUID");
            value.uuidVal = KyCreateUUID();
            if (value.uuidVal == nullptr)
                return Fail(KY_R_OUT_OF_MEMORY, "no room for a UUID");
            *value.uuidVal = UuidFromBytes(static_cast<const uint8_t*>(sqlite3_column_blob(row, 4)));
        }
        break;
    case KY_VT_REF:
        if (!null)
        {
            if (sqlite3_column_bytes(row, 4) != 24)
                return damaged("REF");
            value.refVal = KyCreateREF();
            if (value.refVal == nullptr)
                return Fail(KY_R_OUT_OF_MEMORY, "no room for a REF");
            const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(row, 4));
            for (int part = 0; part < 6; ++part)
                value.refVal->Parts[part] = static_cast<uint32_t>(GetBigEndian(bytes + 4 * part, 4));
        }
        break;
    case KY_VT_UNKNOWN:
        if (!null)
        {
            // An empty multi-language text has a value row but no entry rows, so finding none
            // gives an empty text and not a failure.
            const auto found = texts.find({sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1)});
            CKyCompPtr<CStoredText> text(
                new CStoredText(found != texts.end() ? found->second : CStoredText::Entries{}));
            value.punkVal = text.Detach();
        }
        break;
    case KY_VT_VARIANT:
        value.pvarVal = nullptr;
        break;
    default:
        return damaged("variant code");
    }
    // From here on out owns the value, so a failure while wrapping it leaks nothing.
    out.Attach(value);

    for (int64_t level = 0; level < nesting; ++level)
    {
        // Each round moves what out holds into a new variant on the heap and makes out the variant
        // around it. The memory is obtained before Detach: if it cannot be had, out still owns the
        // value.
        auto* nested = static_cast<KYVARIANT*>(std::malloc(sizeof(KYVARIANT)));
        if (nested == nullptr)
            return Fail(KY_R_OUT_OF_MEMORY, "no room for a nested variant");
        *nested = out.Detach();
        KYVARIANT wrapper;
        KyVariantInit(&wrapper);
        wrapper.vt = KY_VT_VARIANT;
        wrapper.pvarVal = nested;
        out.Attach(wrapper);
    }
    return KY_R_OK;
}

KYRESULT CSqliteStorageBackend::CImpl::Lock()
{
    // Closing any descriptor of a file drops every POSIX lock this process
    // holds on it, SQLite's among them: a file that a store of this process
    // holds is refused before a descriptor of it is opened.
    std::lock_guard locked(LockedFilesMutex());
    // Compared by device and inode, not by name, so the same file under another path or hard link
    // is recognised. A symbolic link is passed over here and refused by the open below.
    struct stat before;
    if (::lstat(File.c_str(), &before) == 0 && !S_ISLNK(before.st_mode) &&
        LockedFiles().count({before.st_dev, before.st_ino}) != 0)
        return Fail(KY_R_ACCESS_DENIED, "the file is in use by another store of this process");
    // SQLite makes its journal, log and index by name beside the file: none
    // of them may be a link either.
    for (const char* suffix : {"-journal", "-wal", "-shm"})
    {
        struct stat companion;
        if (::lstat((File.string() + suffix).c_str(), &companion) == 0 && S_ISLNK(companion.st_mode))
            return Fail(KY_R_ACCESS_DENIED, std::string("the file's companion ") + File.filename().string() +
                                                suffix +
                                                " is a symbolic link, which the store does not follow");
    }
    // The file itself is never a link: one would put the store wherever it
    // points (a dangling one, outside the project). Links in the folders
    // above it are the user's to make.
    constexpr int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    // The exclusive create succeeds only if no file was there, which is how CreatedFile can be
    // trusted to mean that this store made it. An existing file answers EEXIST and is opened
    // without creating. A symbolic link also answers EEXIST, then fails the second open with ELOOP
    // because of O_NOFOLLOW.
    LockFd = ::open(File.c_str(), flags | O_CREAT | O_EXCL, 0644);
    CreatedFile = LockFd >= 0;
    if (LockFd < 0 && errno == EEXIST)
        LockFd = ::open(File.c_str(), flags);
    struct stat opened;
    if (LockFd < 0 || ::fstat(LockFd, &opened) != 0)
    {
        // Kept before close, which may change errno; the choice of failure text below depends on
        // it.
        const int error = errno;
        if (LockFd >= 0)
            ::close(LockFd);
        LockFd = -1;
        if (error == ELOOP)
            return Fail(KY_R_ACCESS_DENIED, "the file is a symbolic link, which the store does not follow");
        return Fail(error == ENOENT ? KY_R_NOT_EXISTING : KY_R_ACCESS_DENIED,
                    std::string("the file cannot be opened for writing: ") + std::strerror(error));
    }
    if (!S_ISREG(opened.st_mode))
    {
        ::close(LockFd);
        LockFd = -1;
        return Fail(KY_R_ACCESS_DENIED, "the file is no regular file");
    }
    // Does not wait: a second runtime on the same project gets a refusal at once. The lock belongs
    // to this descriptor and ends when CloseAll closes it.
    if (::flock(LockFd, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close(LockFd);
        LockFd = -1;
        if (error == EWOULDBLOCK)
            return Fail(KY_R_ACCESS_DENIED,
                        "the file is in use by another store (another runtime on the same "
                        "project?)");
        return Fail(KY_R_ACCESS_DENIED, std::string("the file cannot be locked: ") + std::strerror(error));
    }
    // Entered only once the lock is held, while the mutex is still taken from the lookup above, so
    // two stores of this process cannot both pass that lookup for one file.
    LockedFile = {opened.st_dev, opened.st_ino};
    LockedFiles().insert(LockedFile);
    return KY_R_OK;
}

// SQLite opens the file by its name: right after each opening the name must
// still be the file the lock descriptor holds (same device and inode, no
// link), so SQLite opened that very file.
KYRESULT CSqliteStorageBackend::CImpl::SameFile(const char* opening)
{
    struct stat now;
    // The open lock descriptor keeps the inode in use, so its number cannot be given to another
    // file meanwhile and an equal pair means the same file.
    if (::lstat(File.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != LockedFile.first ||
        now.st_ino != LockedFile.second)
        return Fail(KY_R_ACCESS_DENIED, std::string("the file was replaced while ") + opening);
    return KY_R_OK;
}

// A rollback journal beside the file is the trace of a transaction that never
// ended: a reading connection cannot undo it, so a writing one does, but only
// for a file that is ours (our application id) or that holds nobody's data
// (no application id, and either the journal says the file was empty before
// or the file is still the half-made form: no version, no schema row).
// Anything else stays as it is and is refused.
KYRESULT CSqliteStorageBackend::CImpl::RollBackOwnJournal()
{
    const std::string journal = File.string() + "-journal";
    struct stat journalStat;
    // No journal, or one cut to nothing, means that no transaction was left unfinished.
    if (::lstat(journal.c_str(), &journalStat) != 0 || journalStat.st_size == 0)
        return KY_R_OK;
    if (!S_ISREG(journalStat.st_mode))
        return Fail(KY_R_ACCESS_DENIED, "the file's journal is no regular file");
    // The file's header and the header of its first page, the schema's
    // root: a table leaf (0x0D) with its count of cells at 103.
    uint8_t header[108] = {};
    // Read through the descriptor that holds the lock, so these are the bytes of the file the
    // store has claimed. A file shorter than 108 bytes counts as having no application id; it then
    // needs a journal that says it was empty before.
    const bool whole = ::pread(LockFd, header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
    const uint32_t applicationId = whole ? static_cast<uint32_t>(GetBigEndian(header + 68, 4)) : 0;
    const bool halfMade = whole && applicationId == 0 && GetBigEndian(header + 60, 4) == 0 &&
                          header[100] == 0x0D && GetBigEndian(header + 103, 2) == 0;
    // The journal's magic, then (at 16) the page count before the
    // transaction. Until the journal is safely written its magic is zero,
    // and SQLite has not touched the file yet: no journal to undo then.
    static const uint8_t magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    uint8_t journalHeader[20] = {};
    const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool complete = fd >= 0 && ::pread(fd, journalHeader, sizeof(journalHeader), 0) ==
                                         static_cast<ssize_t>(sizeof(journalHeader));
    if (fd >= 0)
        ::close(fd);
    // Nothing to undo; CheckReadOnly goes on and judges the file as it is.
    if (!complete || journalHeader[0] == 0)
        return KY_R_OK;
    const bool emptyBefore =
        std::memcmp(journalHeader, magic, sizeof(magic)) == 0 && GetBigEndian(journalHeader + 16, 4) == 0;
    // Example: a first opening cut off while creating the schema leaves id 0 and a journal that
    // counts 0 pages, so emptyBefore holds and it is undone. A file with id 0, rows in its schema
    // and a journal that counts 12 pages is refused before any connection opens it for writing.
    if (applicationId != static_cast<uint32_t>(SqliteApplicationId) &&
        !(applicationId == 0 && (emptyBefore || halfMade)))
        return Fail(KY_R_INCONSISTENT_CONFIGURATION,
                    "the file has an unfinished transaction of another application (application id " +
                        std::to_string(applicationId) + ")");
    sqlite3* writer = nullptr;
    int code =
        sqlite3_open_v2(FileText.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // When opening failed, rc stays KY_R_OK so that the SQLite failure is the one recorded below.
    KYRESULT rc = code == SQLITE_OK ? SameFile("its unfinished transaction was undone") : KY_R_OK;
    if (code == SQLITE_OK && rc >= 0)
        // Reading the schema undoes the journal.
        code = sqlite3_exec(writer, "PRAGMA locking_mode=EXCLUSIVE;SELECT count(*) FROM sqlite_master;",
                            nullptr, nullptr, nullptr);
    if (rc >= 0 && code != SQLITE_OK)
        rc = Fail(FromSqlite(code),
                  "the file's unfinished transaction cannot be undone: " + SqliteText(code, writer));
    // Closed after a failed opening too: SQLite hands out a connection even then, to carry the
    // error text, and closing a null one does nothing.
    sqlite3_close(writer);
    return rc;
}

KYRESULT CSqliteStorageBackend::CImpl::CheckReadOnly(bool& fresh)
{
    // A read-only connection in WAL mode makes the shared-memory index beside
    // the file; what it made goes again, the file itself is never written.
    const fs::path shm = fs::path(File.string() + "-shm");
    const fs::path wal = fs::path(File.string() + "-wal");
    std::error_code error;
    // Noted before a connection opens the file, so that the end of this method removes only what
    // appeared in between.
    const bool shmExisted = fs::exists(shm, error);
    const bool walExisted = fs::exists(wal, error);

    KYRESULT result = RollBackOwnJournal();
    if (result < 0)
        return result;
    sqlite3* reader = nullptr;
    int code =
        sqlite3_open_v2(FileText.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code == SQLITE_OK)
        result = SameFile("it was opened for reading");
    auto query = [&](const char* sql, int64_t* number, std::string* text) -> int
    {
        // Runs one statement and takes the first column of its first row. No row counts as success
        // and leaves the outputs as they were; the statement is finalised on each path, so the
        // reader can close.
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(reader, sql, -1, &statement, nullptr);
        if (rc == SQLITE_OK)
        {
            rc = sqlite3_step(statement);
            if (rc == SQLITE_ROW)
            {
                if (number != nullptr)
                    *number = sqlite3_column_int64(statement, 0);
                if (text != nullptr)
                {
                    const unsigned char* column = sqlite3_column_text(statement, 0);
                    *text = column != nullptr ? reinterpret_cast<const char*>(column) : "";
                }
                rc = SQLITE_OK;
            }
            else if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
        sqlite3_finalize(statement);
        return rc;
    };

    int64_t pages = 0;
    int64_t applicationId = 0;
    int64_t version = 0;
    int64_t tables = 0;
    std::string check;
    // An empty file answers 0 pages. It is new, so the further questions are skipped and their
    // variables keep 0.
    if (code == SQLITE_OK && result >= 0)
        code = query("PRAGMA page_count", &pages, nullptr);
    if (code == SQLITE_OK && result >= 0 && pages > 0)
    {
        code = query("PRAGMA application_id", &applicationId, nullptr);
        if (code == SQLITE_OK)
            code = query("PRAGMA user_version", &version, nullptr);
        // The schema is counted only if both marks are 0, the one case in which the count decides
        // between a half-made file and someone else's.
        if (code == SQLITE_OK && applicationId == 0 && version == 0)
            code = query("SELECT count(*) FROM sqlite_master", &tables, nullptr);
        // quick_check reads the whole file, so it runs only for a file that can be accepted. For
        // others, check stays empty, but one of the earlier branches below refuses them first.
        if (code == SQLITE_OK && applicationId == SqliteApplicationId && version >= 1 &&
            version <= SqliteSchemaVersion)
            code = query("PRAGMA quick_check", nullptr, &check);
    }
    // What a first opening that ended before its schema was written leaves
    // (by an earlier order of its steps, the write-ahead log switched on
    // first): pages, but no application id, no version and nothing in the
    // schema. Nobody's data is in it: it is taken as new.
    const bool halfMade = pages > 0 && applicationId == 0 && version == 0 && tables == 0;
    // A refusal from SameFile is already recorded and must stay the result, so SQLite's code is
    // looked at only without one.
    if (result >= 0 && code != SQLITE_OK)
    {
        const int primary = code & 0xFF;
        if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
            result = Fail(KY_R_INCONSISTENT_CONFIGURATION,
                          "the file is damaged or no SQLite database: " + SqliteText(code, reader));
        else
            result = Fail(FromSqlite(code), "the file cannot be read: " + SqliteText(code, reader));
    }
    else if (pages > 0 && !halfMade)
    {
        // A file with 3 pages, id 0, version 0 and 2 tables is not half made and ends here as
        // another application's. The id is judged before the version, because a version number
        // means nothing in a foreign file.
        if (applicationId != SqliteApplicationId)
            result = Fail(KY_R_INCONSISTENT_CONFIGURATION,
                          "the file belongs to another application (application id " +
                              std::to_string(applicationId) + ")");
        else if (version > SqliteSchemaVersion)
            result =
                Fail(KY_R_INCONSISTENT_CONFIGURATION,
                     "the file was written by a newer version (schema version " + std::to_string(version) +
                         ", this version reads up to " + std::to_string(SqliteSchemaVersion) + ")");
        else if (version < 1)
            result = Fail(KY_R_INCONSISTENT_CONFIGURATION, "the file is damaged: it has no schema version");
        else if (check != "ok")
            result = Fail(KY_R_INCONSISTENT_CONFIGURATION, "the file is damaged: " + check);
    }
    // Closed after the failure texts are built, as they come from this connection, and before the
    // files beside the database are removed, as it may still use them.
    sqlite3_close(reader);

    if (!shmExisted)
        fs::remove(shm, error);
    // A log with content may hold committed transactions that have not reached the database file,
    // so only an empty one goes.
    if (!walExisted && fs::exists(wal, error) && fs::file_size(wal, error) == 0)
        fs::remove(wal, error);
    fresh = result >= 0 && (pages == 0 || halfMade);
    return result;
}

KYRESULT CSqliteStorageBackend::CImpl::OpenWriter(bool fresh, CStorageContents& contents)
{
    // Even after a failure Db may hold a connection; Load's failure path closes it through
    // CloseAll.
    int code = sqlite3_open_v2(FileText.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK)
        return FailSqlite(code, "opening the file for writing");
    KYRESULT rc = SameFile("it was opened for writing");
    if (rc < 0)
        return rc;
    // Makes later failure texts carry the detailed code. FromSqlite masks it, so the results stay
    // the same.
    sqlite3_extended_result_codes(Db, 1);

    // A new file gets its schema, application id and version in one
    // transaction of the rollback journal, and only then the write-ahead log:
    // a crash before the commit leaves a journal that undoes it all, one
    // after it a whole file in the old journal mode. (The log switched on
    // first would leave a page without an application id, refused as
    // another's.)
    if (fresh)
    {
        const std::string create = std::string("PRAGMA locking_mode=EXCLUSIVE;PRAGMA synchronous=FULL;"
                                               "PRAGMA journal_mode=DELETE;BEGIN IMMEDIATE;") +
                                   s_Schema + "PRAGMA application_id=" + std::to_string(SqliteApplicationId) +
                                   ";PRAGMA user_version=" + std::to_string(SqliteSchemaVersion) +
                                   ";INSERT INTO store(key, value) VALUES('next_serial', 1);"
                                   "INSERT INTO store(key, value) VALUES('ref_number', " +
                                   std::to_string(contents.RefNumber) + ");COMMIT;";
        if ((rc = Exec(create.c_str(), "creating the schema")) < 0)
        {
            // The text stops at its first failing statement, which may lie before BEGIN or after
            // it. Autocommit is off only inside a transaction, so a rollback is tried just when
            // there is one. The failure was recorded before, and the rollback does not change it.
            if (sqlite3_get_autocommit(Db) == 0)
                sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
            return rc;
        }
    }

    rc = Exec(s_Pragmas, "setting the connection up");
    if (rc < 0)
        return rc;
    {
        // The journal mode answers what it became: a file that cannot take a
        // write-ahead log stays in its old mode, and then a crash could tear a
        // commit.
        sqlite3_stmt* statement = nullptr;
        code = sqlite3_prepare_v2(Db, "PRAGMA journal_mode", -1, &statement, nullptr);
        if (code == SQLITE_OK && (code = sqlite3_step(statement)) == SQLITE_ROW)
        {
            const unsigned char* mode = sqlite3_column_text(statement, 0);
            // SQLite reports no error for a mode it did not take, so one is made up here: "delete"
            // becomes SQLITE_CANTOPEN, and opening ends with KY_R_ACCESS_DENIED.
            code = mode != nullptr && std::strcmp(reinterpret_cast<const char*>(mode), "wal") == 0
                       ? SQLITE_OK
                       : SQLITE_CANTOPEN;
        }
        sqlite3_finalize(statement);
        if (code != SQLITE_OK)
            return FailSqlite(code, "switching to the write-ahead log");
    }

    // Comes last because preparing needs the tables to exist. If one fails, those already prepared
    // are finalised by CloseAll, as the array starts out with null pointers.
    for (int index = 0; index < StatementCount; ++index)
        if ((code = sqlite3_prepare_v3(Db, Statements[index].Sql, -1, SQLITE_PREPARE_PERSISTENT,
                                       &Prepared[index], nullptr)) != SQLITE_OK)
            return FailSqlite(code, "preparing the statements");
    return KY_R_OK;
}

KYRESULT CSqliteStorageBackend::CImpl::ReadAll(CStorageContents& contents)
{
    int code = SQLITE_OK;
    // Runs one query and hands each row to the visitor; a failing visitor
    // ends it.
    auto each = [&](const char* sql, auto&& visit) -> KYRESULT
    {
        // The statement ends on each path. A visitor's failure comes back as it is, recorded by
        // the visitor itself; a SQLite failure is recorded here.
        sqlite3_stmt* statement = nullptr;
        code = sqlite3_prepare_v2(Db, sql, -1, &statement, nullptr);
        KYRESULT rc = KY_R_OK;
        while (code == SQLITE_OK && rc >= 0)
        {
            const int stepped = sqlite3_step(statement);
            if (stepped == SQLITE_DONE)
                break;
            if (stepped != SQLITE_ROW)
            {
                code = stepped;
                break;
            }
            rc = visit(statement);
        }
        sqlite3_finalize(statement);
        if (code != SQLITE_OK)
            return FailSqlite(code, "reading the file");
        return rc;
    };
    auto column16 = [](sqlite3_stmt* row, int column) -> std::wstring
    {
        // Answers an empty text when the column is NULL or cannot be converted; the query for type
        // names treats that as damage.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
        KYSTR converted = nullptr;
        std::wstring result;
        if (text != nullptr &&
            KyCreateKYSTRfromUTF8(text, static_cast<uint32_t>(sqlite3_column_bytes(row, column)),
                                  &converted) >= 0 &&
            converted != nullptr)
            result = converted;
        KyDestroyString(converted);
        return result;
    };

    bool keptNext = false;
    KYRESULT rc =
        each("SELECT key, value FROM store",
             [&](sqlite3_stmt* row)
             {
                 const std::string_view key(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
                 const int64_t value = sqlite3_column_int64(row, 1);
                 // Unknown keys are passed over without a failure. Whether next_serial was there
                 // at all is checked at the end; a missing ref_number leaves the number the caller
                 // passed in.
                 if (key == "next_serial")
                 {
                     if (!IsSerial(row, 1))
                         return Fail(KY_R_INCONSISTENT_CONFIGURATION,
                                     "the file is damaged: the kept next serial is out of range");
                     NextSerial = static_cast<ObjectSerial>(value);
                     keptNext = true;
                 }
                 else if (key == "ref_number")
                 {
                     // The type is tested besides the range, since SQLite would turn a stored text
                     // into some number, often 0, which would pass the range.
                     if (sqlite3_column_type(row, 1) != SQLITE_INTEGER || value < 0 || value > UINT32_MAX)
                         return Fail(KY_R_INCONSISTENT_CONFIGURATION,
                                     "the file is damaged: the kept REF number is out of range");
                     contents.RefNumber = static_cast<uint32_t>(value);
                 }
                 return KY_R_OK;
             });
    // The same pairs as TypeRows the other way round, needed only while reading. They must be
    // complete before the objects and links, which name their types by id.
    std::unordered_map<int64_t, std::wstring> typeNames;
    if (rc >= 0)
        rc = each("SELECT id, name FROM types",
                  [&](sqlite3_stmt* row)
                  {
                      std::wstring name = column16(row, 1);
                      if (name.empty())
                          return Fail(KY_R_INCONSISTENT_CONFIGURATION, "a stored type name is damaged");
                      // Filling the cache here is what lets Store reuse the id of a type it meets
                      // again after a restart.
                      TypeRows.emplace(name, sqlite3_column_int64(row, 0));
                      typeNames.emplace(sqlite3_column_int64(row, 0), std::move(name));
                      return KY_R_OK;
                  });
    auto typeName = [&](int64_t row, std::wstring& name)
    {
        const auto found = typeNames.find(row);
        if (found == typeNames.end())
            return Fail(KY_R_INCONSISTENT_CONFIGURATION, "a stored object names no stored type");
        name = found->second;
        return KY_R_OK;
    };

    // Holds positions in contents.Objects and not pointers, because the vector moves its elements
    // as it grows.
    std::unordered_map<ObjectSerial, size_t> bySerial;
    if (rc >= 0)
        rc = each("SELECT serial, global_id, type, version, created, modified FROM objects ORDER BY serial",
                  [&](sqlite3_stmt* row)
                  {
                      CStoredObject object;
                      if (!IsSerial(row, 0))
                          return Fail(KY_R_INCONSISTENT_CONFIGURATION,
                                      "the file is damaged: a stored serial is out of range");
                      object.Serial = static_cast<ObjectSerial>(sqlite3_column_int64(row, 0));
                      if (sqlite3_column_bytes(row, 1) != 16)
                          return Fail(KY_R_INCONSISTENT_CONFIGURATION, "a stored global id is damaged");
                      object.GlobalId =
                          UuidFromBytes(static_cast<const uint8_t*>(sqlite3_column_blob(row, 1)));
                      const KYRESULT found = typeName(sqlite3_column_int64(row, 2), object.TypeName);
                      if (found < 0)
                          return found;
                      object.Version = static_cast<uint64_t>(sqlite3_column_int64(row, 3));
                      object.CreationTime = sqlite3_column_int64(row, 4);
                      object.ModificationTime = sqlite3_column_int64(row, 5);
                      // The size before the push is the index that this object is about to get.
                      bySerial.emplace(object.Serial, contents.Objects.size());
                      contents.Objects.push_back(std::move(object));
                      return KY_R_OK;
                  });

    // All entries are gathered before the values are read, so ReadAttribute can find a text's
    // entries by serial and attribute while its own query is running.
    std::map<std::pair<int64_t, int64_t>, CStoredText::Entries> texts;
    if (rc >= 0)
        rc = each("SELECT serial, attribute, language, text FROM text_entries",
                  [&](sqlite3_stmt* row)
                  {
                      texts[{sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1)}].emplace(
                          static_cast<uint32_t>(sqlite3_column_int64(row, 2)), column16(row, 3));
                      return KY_R_OK;
                  });
    if (rc >= 0)
        rc = each(
            "SELECT serial, attribute, code, nesting, value FROM attribute_values ORDER BY serial, attribute",
            [&](sqlite3_stmt* row)
            {
                const auto found = bySerial.find(static_cast<ObjectSerial>(sqlite3_column_int64(row, 0)));
                if (found == bySerial.end())
                    return KY_R_OK; // a value of no object: nothing can read it
                CAttributeValue attribute;
                attribute.Id = static_cast<uint32_t>(sqlite3_column_int64(row, 1));
                const KYRESULT read = ReadAttribute(row, texts, attribute.Value);
                if (read < 0)
                    return read;
                contents.Objects[found->second].Attributes.push_back(std::move(attribute));
                return KY_R_OK;
            });
    if (rc >= 0)
        rc = each(
            "SELECT source, owner, relation, target FROM links ORDER BY source, owner, relation, position",
            [&](sqlite3_stmt* row)
            {
                if (!IsSerial(row, 0) || !IsSerial(row, 3))
                    return Fail(KY_R_INCONSISTENT_CONFIGURATION,
                                "the file is damaged: a stored link names a serial out of range");
                const auto source = static_cast<ObjectSerial>(sqlite3_column_int64(row, 0));
                const int64_t owner = sqlite3_column_int64(row, 1);
                const auto relation = static_cast<uint32_t>(sqlite3_column_int64(row, 2));
                std::wstring ownerName;
                const KYRESULT found = typeName(owner, ownerName);
                if (found < 0)
                    return found;
                // The rows come sorted, so a relation's targets follow one another and a new group
                // starts when source, owner or relation changes. Source 5 with relation 7 to 9 and
                // 11, then relation 8 to 9, gives two groups with targets {9, 11} and {9}. Without
                // the ORDER BY, groups would split and targets lose their order.
                if (contents.Links.empty() || contents.Links.back().Serial != source ||
                    contents.Links.back().RelationId != relation ||
                    contents.Links.back().OwnerTypeName != ownerName)
                    contents.Links.push_back(CStoredLinks{source, std::move(ownerName), relation, {}});
                contents.Links.back().Targets.push_back(
                    static_cast<ObjectSerial>(sqlite3_column_int64(row, 3)));
                return KY_R_OK;
            });
    if (rc < 0)
        return rc;
    // The next serial is kept so that no serial (and REF) is handed out
    // twice: one at or below a stored serial would be, and a new object would
    // take the links that name it.
    ObjectSerial highest = 0;
    for (const CStoredObject& object : contents.Objects)
        highest = std::max(highest, object.Serial);
    for (const CStoredLinks& links : contents.Links)
    {
        // Links count as well as objects, because a link may name a serial higher than that of any
        // stored object.
        highest = std::max(highest, links.Serial);
        for (ObjectSerial target : links.Targets)
            highest = std::max(highest, target);
    }
    if (!keptNext)
        return Fail(KY_R_INCONSISTENT_CONFIGURATION, "the file is damaged: it keeps no next serial");
    // With 41 as the highest stored serial, a kept 42 passes and 41 is refused.
    if (NextSerial <= highest)
        return Fail(KY_R_INCONSISTENT_CONFIGURATION,
                    "the file is damaged: the kept next serial " + std::to_string(NextSerial) +
                        " is not above the stored serial " + std::to_string(highest));
    contents.NextSerial = NextSerial;
    return KY_R_OK;
}

// ---- CSqliteStorageBackend ---------------------------------------------------

CSqliteStorageBackend::CSqliteStorageBackend(fs::path file) : m_Impl(std::make_unique<CImpl>(std::move(file)))
{
}

CSqliteStorageBackend::~CSqliteStorageBackend() = default;

const fs::path& CSqliteStorageBackend::File() const noexcept
{
    return m_Impl->File;
}

KYRESULT CSqliteStorageBackend::Load(CStorageContents& contents)
{
    CImpl& impl = *m_Impl;
    return HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            // One chance per back end: a failed Load sets Closed, so another attempt needs a new
            // one.
            if (impl.Opened || impl.Closed)
                return KY_R_INVALID_OBJECT_STATE;
            impl.Failure = KY_R_OK;
            KYRESULT rc = EnterCall("SqliteBackend::Open");
            if (rc < 0)
                impl.Injected(rc, "SqliteBackend::Open");
            else if (impl.File.empty())
                rc = impl.Fail(KY_R_INCONSISTENT_CONFIGURATION,
                               "the database file lies below the project folder, and the project has none");
            bool fresh = false;
            if (rc >= 0)
                rc = impl.Lock();
            if (rc >= 0)
                rc = impl.CheckReadOnly(fresh);
            if (rc >= 0)
                rc = impl.OpenWriter(fresh, contents);
            if (rc >= 0)
                rc = impl.ReadAll(contents);
            if (rc >= 0)
            {
                impl.Opened = true;
                return KY_R_OK;
            }
            CHostTrace::Instance().Error("Object store: the database file %1 cannot be used: %2",
                                         {impl.FileText, impl.FailureText});
            contents = CStorageContents();
            // Asked before CloseAll, which sets LockFd to -1. A negative descriptor means that
            // this store never got hold of the file or gave it up.
            const bool created = impl.CreatedFile && impl.LockFd >= 0;
            const FileKey made = impl.LockedFile;
            impl.CloseAll();
            impl.TypeRows.clear();
            struct stat left;
            // Only an empty file that this store made, and that still has the same device and
            // inode, is removed. One that was there before, or that has received content, stays.
            if (created && ::lstat(impl.File.c_str(), &left) == 0 && S_ISREG(left.st_mode) &&
                left.st_size == 0 && FileKey{left.st_dev, left.st_ino} == made)
                ::unlink(impl.File.c_str());
            impl.Closed = true;
            return rc;
        });
}

KYRESULT CSqliteStorageBackend::Store(const CChangeSet& changes)
{
    using S = CImpl;
    CImpl& impl = *m_Impl;
    if (!impl.Opened || impl.Closed)
        return KY_R_INVALID_OBJECT_STATE;
    // Forgets the failure of an earlier commit, so that this one records its own. A failed commit
    // that could be rolled back does not stop the next.
    impl.Failure = KY_R_OK;
    impl.NewTypes.clear();
    const KYRESULT result = HostSupport::Guarded(
        [&]() -> KYRESULT
        {
            KYRESULT rc = EnterCall("SqliteBackend::Begin");
            if (rc < 0)
                return impl.Injected(rc, "SqliteBackend::Begin");
            // IMMEDIATE takes the write lock at once, so a file that cannot be written shows
            // before any change is made.
            if ((rc = impl.Exec("BEGIN IMMEDIATE", "SqliteBackend::Begin")) < 0)
                return rc;
            const int64_t time = changes.Time;

            // Everything that goes, with every link to and from it; who linked
            // it changes too.
            for (ObjectSerial serial : changes.Deleted)
            {
                const auto row = static_cast<int64_t>(serial);
                // TouchLinking finds the linking objects through the links, so it must run before
                // DeleteLinksTo removes them; in the other order no version would rise.
                if ((rc = impl.Bind(S::TouchLinking).Int(row).Run()) < 0 ||
                    (rc = impl.Bind(S::DeleteLinksTo).Int(row).Run()) < 0 ||
                    (rc = impl.Bind(S::DeleteLinksFrom).Int(row).Run()) < 0 ||
                    (rc = impl.Bind(S::DeleteValues).Int(row).Run()) < 0 ||
                    (rc = impl.Bind(S::DeleteTextEntries).Int(row).Run()) < 0 ||
                    (rc = impl.Bind(S::DeleteObject).Int(row).Run()) < 0)
                    return rc;
            }

            // Counted in a local variable and taken over only after COMMIT, so a failed commit
            // leaves the serials of the back end as the file has them.
            ObjectSerial next = impl.NextSerial;
            std::vector<ObjectSerial> created;
            created.reserve(changes.Created.size());
            for (const CCreatedObject& object : changes.Created)
                created.push_back(object.Serial);
            // binary_search below needs ascending order. The test first spares the sort when the
            // serials already come that way.
            if (!std::is_sorted(created.begin(), created.end()))
                std::sort(created.begin(), created.end());
            auto isCreated = [&](ObjectSerial serial)
            { return std::binary_search(created.begin(), created.end(), serial); };
            // A transaction lists the links of each new object right after it:
            // the parent goes into the object's row.
            size_t ownLinks = 0;
            for (const CCreatedObject& object : changes.Created)
            {
                // The file keeps serials up to INT64_MAX and a next serial
                // above each: the last one cannot be handed out.
                if (object.Serial >= static_cast<ObjectSerial>(INT64_MAX))
                    return impl.Fail(KY_R_FAIL, "the store has no serial left for a new object");
                // The cursor ownLinks runs on across objects. With objects 10 and 11 created and
                // links for 10, 10, 11 and 4, it stops at 2 after the first object and at 3 after
                // the second. These links are only searched for the parent here; the links loop
                // below writes them.
                ObjectSerial parent = 0;
                for (; ownLinks < changes.Links.size() && changes.Links[ownLinks].Serial == object.Serial;
                     ++ownLinks)
                    if (IsTree(changes.Links[ownLinks].Relation) && !changes.Links[ownLinks].Targets.empty())
                        parent = changes.Links[ownLinks].Targets.front();
                int64_t type = 0;
                // Runs before the object's row, which needs the id; a type seen for the first time
                // gets its row here, inside the same transaction.
                if ((rc = impl.TypeRow(object.Type->Name, type)) < 0)
                    return rc;
                uint8_t id[16];
                UuidBytes(object.GlobalId, id);
                const auto row = static_cast<int64_t>(object.Serial);
                if ((rc = impl.Bind(S::InsertObject)
                              .Int(row)
                              .Blob(id, sizeof(id))
                              .Int(type)
                              .Int(time)
                              .Int(static_cast<int64_t>(parent))
                              .Run()) < 0)
                    return rc;
                for (const CAttributeValue& attribute : object.Attributes)
                    if ((rc = impl.WriteAttribute(object.Serial, attribute.Id, attribute.Value, false)) < 0)
                        return rc;
                // With a next serial of 42 and the new objects 42 and 43, this ends at 44. The
                // maximum keeps it from falling when objects come in another order.
                next = std::max(next, object.Serial + 1);
            }

            std::vector<ObjectSerial> modified;
            for (size_t index = 0; index < changes.Links.size(); ++index)
            {
                const CLinkChange& change = changes.Links[index];
                int64_t owner = 0;
                // The owner is the type that defines the relation, which need not be the type of
                // the object, so it may have to be stored here as well.
                if ((rc = impl.TypeRow(change.Relation->Owner->Name(), owner)) < 0)
                    return rc;
                const auto row = static_cast<int64_t>(change.Serial);
                // An object created in this commit has no old links to clear, and its row already
                // carries version 1 and the time, so it is not touched again below.
                const bool fresh = isCreated(change.Serial);
                if (!fresh &&
                    (rc = impl.Bind(S::ClearLinks).Int(row).Int(owner).Int(change.Relation->Id).Run()) < 0)
                    return rc;
                // Positions count from 0 for each relation, and ReadAll sorts by them. The whole
                // target list is rewritten, so no gaps or old positions remain.
                int64_t position = 0;
                for (ObjectSerial target : change.Targets)
                    if ((rc = impl.Bind(S::InsertLink)
                                  .Int(row)
                                  .Int(owner)
                                  .Int(change.Relation->Id)
                                  .Int(position++)
                                  .Int(static_cast<int64_t>(target))
                                  .Run()) < 0)
                        return rc;
                // For indexes below ownLinks the parent went into the inserted row already. Later
                // changes set it here: to the first target, or to 0 when the tree link was
                // emptied. Without this step objects.parent and links would disagree.
                if (IsTree(change.Relation) && index >= ownLinks &&
                    (rc = impl.Bind(S::SetParent)
                              .Int(row)
                              .Int(change.Targets.empty() ? 0 : static_cast<int64_t>(change.Targets.front()))
                              .Run()) < 0)
                    return rc;
                if (!fresh)
                    modified.push_back(change.Serial);
            }
            for (const CAttributeChange& change : changes.Changed)
            {
                // Passes true for replacing, so that entries of an earlier multi-language text go
                // with the old value.
                if ((rc = impl.WriteAttribute(change.Serial, change.Id, change.Value, true)) < 0)
                    return rc;
                if (!isCreated(change.Serial))
                    modified.push_back(change.Serial);
            }
            // unique drops only neighbours, hence the sort. {7, 3, 7} becomes {3, 7}, so an object
            // with several changes in one commit rises by one version here and not by two.
            std::sort(modified.begin(), modified.end());
            modified.erase(std::unique(modified.begin(), modified.end()), modified.end());
            for (ObjectSerial serial : modified)
                if ((rc = impl.Bind(S::TouchObject).Int(static_cast<int64_t>(serial)).Int(time).Run()) < 0)
                    return rc;
            // A commit that creates nothing leaves next unchanged and saves the statement.
            // Deletions never lower the number, so a deleted serial is not given to another
            // object.
            if (next != impl.NextSerial &&
                (rc = impl.Bind(S::SetNextSerial).Int(static_cast<int64_t>(next)).Run()) < 0)
                return rc;

            // Asked after all the work is done: a refusal here leaves a full transaction open,
            // which the rollback below must undo.
            if ((rc = EnterCall("SqliteBackend::Commit")) < 0)
                return impl.Injected(rc, "SqliteBackend::Commit");
            if ((rc = impl.Exec("COMMIT", "SqliteBackend::Commit")) < 0)
                return rc;
            // The file holds the new number from here on, so memory may follow.
            impl.NextSerial = next;
            return KY_R_OK;
        });
    if (result >= 0)
        return result;

    // Nothing of the commit stays: not in the file, not in what this back end
    // remembers of it.
    if (impl.Failure >= 0)
        impl.Fail(result, result == KY_R_OUT_OF_MEMORY ? "out of memory" : "unexpected failure");
    // The rollback takes these rows out of the file. A name left in the cache would hand later
    // objects an id that no type has, or that SQLite has since given to another type.
    for (const std::wstring& name : impl.NewTypes)
        impl.TypeRows.erase(name);
    impl.NewTypes.clear();
    // SQLite ends the transaction by itself after some errors, such as a full disk; a ROLLBACK
    // would then fail for want of a transaction and close the back end without need.
    if (sqlite3_get_autocommit(impl.Db) == 0)
    {
        const int code = sqlite3_exec(impl.Db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (code != SQLITE_OK)
        {
            // A connection that cannot roll back is in no state we know: it
            // takes no further commit.
            impl.FailureText += "; rolling back failed too: " + SqliteText(code, impl.Db);
            impl.Closed = true;
        }
    }
    CHostTrace::Instance().Error("Object store: a commit could not be written to the database file %1: %2",
                                 {impl.FileText, impl.FailureText});
    return result;
}

void CSqliteStorageBackend::Close()
{
    // May be called again or before Load: CloseAll passes over what is not open.
    m_Impl->CloseAll();
    m_Impl->Closed = true;
}

void TraceStoreError(const char* format, std::initializer_list<std::string_view> parameters) noexcept
{
    CHostTrace::Instance().Error(format, parameters);
}

std::unique_ptr<IStorageBackend> DefaultStorageBackend(const std::wstring& instanceName)
{
    // A null pointer means that this instance gets no SQLite file: either it is another instance
    // or the settings name no database file. The caller must expect it.
    if (instanceName != SqliteInstanceName)
        return nullptr;
    const CProjectSettings settings = GetProjectSettings();
    if (settings.DatabaseFile.empty())
        return nullptr;
    fs::path file(settings.DatabaseFile);
    // A relative name counts from the project folder: data/store.db in /srv/app becomes
    // /srv/app/data/store.db. Without a folder the path is left empty on purpose, so that Load
    // refuses it with a clear message instead of using the process's current directory.
    if (file.is_relative())
        file = settings.ProjectFolder.empty() ? fs::path() : fs::path(settings.ProjectFolder) / file;
    return std::make_unique<CSqliteStorageBackend>(std::move(file));
}
} // namespace HostRuntime::ObjectFramework
