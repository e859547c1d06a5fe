// Plain SQLite for the benchmarks' floors: a database with the store's own
// pragmas and schema, prepared statements and the store's key layout. Each
// benchmark defines BenchModel::Fail, which names the program.
#pragma once

#include "host/objectframework/ofsqlite.h"

#include "framework/kyuuid.h"

#include <kycore/kycore.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace BenchModel
{
// Reports the failure and ends the program.
void Fail(const char* what);

namespace PlainSqlite
{
inline void Exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail(sqlite3_errmsg(db));
}

inline sqlite3_stmt* Prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        Fail(sqlite3_errmsg(db));
    return statement;
}

inline void Step(sqlite3_stmt* statement)
{
    if (sqlite3_step(statement) != SQLITE_DONE)
        Fail("a plain insert failed");
    sqlite3_reset(statement);
}

// A global id as the store keeps it: its fields big-endian, 16 bytes.
inline void StoredId(const CKyUUID& id, uint8_t (&bytes)[16])
{
    auto bigEndian = [&](int at, uint64_t value, int size)
    {
        for (int index = at + size - 1; index >= at; --index, value >>= 8)
            bytes[index] = static_cast<uint8_t>(value);
    };
    bigEndian(0, id.Data1, 4);
    bigEndian(4, id.Data2, 2);
    bigEndian(6, id.Data3, 2);
    for (int index = 0; index < 8; ++index)
        bytes[8 + index] = id.Data4[index];
}

// A fresh database file with the store's connection pragmas (WAL, synchronous
// FULL), its schema, the store's own rows, the types and the runtime object
// (serial 1).
inline sqlite3* OpenLikeTheStore(const std::filesystem::path& file, const std::string& typeRows)
{
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(file.string() + suffix);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        Fail("cannot open a plain database");
    Exec(db, HostRuntime::ObjectFramework::SqliteConnectionPragmas());
    Exec(db, (std::string("BEGIN;") + HostRuntime::ObjectFramework::SqliteSchemaSql() +
              "INSERT INTO store VALUES('next_serial', 2), ('ref_number', 1);"
              "INSERT INTO types(name) VALUES" +
              typeRows +
              ";"
              "INSERT INTO objects VALUES(1, x'00000001000000000000000000000000', 1, 0, 1, 0, 0);COMMIT;")
                 .c_str());
    return db;
}

// The store's statements for the rows a creation writes.
inline constexpr const char* InsertObjectSql =
    "INSERT INTO objects(serial, global_id, type, parent, version, "
    "created, modified) VALUES(?1, ?2, ?3, ?5, 1, ?4, ?4)";
inline constexpr const char* WriteValueSql =
    "INSERT OR REPLACE INTO attribute_values(serial, attribute, code, "
    "nesting, value) VALUES(?1, ?2, ?3, ?4, ?5)";
inline constexpr const char* InsertLinkSql =
    "INSERT INTO links(source, owner, relation, position, target) VALUES(?1, ?2, ?3, ?4, ?5)";
inline constexpr const char* SetNextSerialSql = "UPDATE store SET value = ?1 WHERE key = 'next_serial'";
// The rows of a commit of creations, written through the store's statements
// inside one BEGIN IMMEDIATE ... COMMIT. Owns the database: closes it at the end.
class CCreationRows
{
public:
    explicit CCreationRows(sqlite3* db)
        : m_Db(db), m_Object(Prepare(db, InsertObjectSql)), m_Value(Prepare(db, WriteValueSql)),
          m_Link(Prepare(db, InsertLinkSql)), m_Next(Prepare(db, SetNextSerialSql))
    {
    }
    CCreationRows(const CCreationRows&) = delete;
    CCreationRows& operator=(const CCreationRows&) = delete;
    ~CCreationRows()
    {
        for (sqlite3_stmt* statement : {m_Object, m_Value, m_Link, m_Next})
            sqlite3_finalize(statement);
        sqlite3_close(m_Db);
    }

    void Begin() { Exec(m_Db, "BEGIN IMMEDIATE"); }
    void Object(int64_t serial, const CKyUUID& id, int64_t type)
    {
        uint8_t bytes[16];
        StoredId(id, bytes);
        sqlite3_bind_int64(m_Object, 1, serial);
        sqlite3_bind_blob64(m_Object, 2, bytes, sizeof(bytes), SQLITE_STATIC);
        sqlite3_bind_int64(m_Object, 3, type);
        sqlite3_bind_int64(m_Object, 4, 0);
        sqlite3_bind_int64(m_Object, 5, 1);
        Step(m_Object);
    }
    void Text(int64_t serial, int64_t attribute, const std::string& text)
    {
        Value(serial, attribute, KY_VT_STR);
        sqlite3_bind_text64(m_Value, 5, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        Step(m_Value);
    }
    void Number(int64_t serial, int64_t attribute, int64_t number)
    {
        Value(serial, attribute, KY_VT_UINT32);
        sqlite3_bind_int64(m_Value, 5, number);
        Step(m_Value);
    }
    // A link of the relation from the object to the runtime (serial 1).
    void Link(int64_t serial, int64_t owner, int64_t relation)
    {
        sqlite3_bind_int64(m_Link, 1, serial);
        sqlite3_bind_int64(m_Link, 2, owner);
        sqlite3_bind_int64(m_Link, 3, relation);
        sqlite3_bind_int64(m_Link, 4, 0);
        sqlite3_bind_int64(m_Link, 5, 1);
        Step(m_Link);
    }
    void Commit(int64_t nextSerial)
    {
        sqlite3_bind_int64(m_Next, 1, nextSerial);
        Step(m_Next);
        Exec(m_Db, "COMMIT");
    }

private:
    void Value(int64_t serial, int64_t attribute, int64_t code)
    {
        sqlite3_bind_int64(m_Value, 1, serial);
        sqlite3_bind_int64(m_Value, 2, attribute);
        sqlite3_bind_int64(m_Value, 3, code);
        sqlite3_bind_int64(m_Value, 4, 0);
    }

    sqlite3* const m_Db;
    sqlite3_stmt* const m_Object;
    sqlite3_stmt* const m_Value;
    sqlite3_stmt* const m_Link;
    sqlite3_stmt* const m_Next;
};
} // namespace PlainSqlite
} // namespace BenchModel
