// The reporting store kept in an SQLite database file: a restart finds
// everything that was committed, a commit that SQLite cannot write changes
// neither the file nor the memory, a process killed in the middle of its
// commits leaves each of them whole or absent, and files that are not ours,
// are in use or cannot be written are refused with a trace and left alone.
#include "offixture.h"

#include "host/objectframework/ofsqlite.h"

#include "framework/multilanguage.h"
#include "support/tracecapture.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

namespace
{
using namespace OfTest;
namespace fs = std::filesystem;
using HostRuntime::ObjectFramework::CSqliteStorageBackend;
using HostRuntime::ObjectFramework::CStorageContents;

// A type for values of every kind: attributes kValues.. are stored and take
// any value.
inline constexpr uint32_t kSampleId = 0x10005;
inline constexpr uint32_t kValues = 100;
inline constexpr uint32_t kValueCount = 24;

std::string Bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> Listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void Sql(const fs::path& file, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, &error)) << (error ? error : "");
    sqlite3_free(error);
    EXPECT_EQ(SQLITE_OK, sqlite3_close(db));
}

std::string Hex(const void* bytes, size_t size)
{
    std::string text;
    char digits[3];
    for (size_t index = 0; index < size; ++index)
    {
        std::snprintf(digits, sizeof(digits), "%02x", static_cast<const uint8_t*>(bytes)[index]);
        text += digits;
    }
    return text;
}

// The value with its variant code and every part of its content.
std::string Describe(const KYVARIANT& value)
{
    switch (value.vt)
    {
    case KY_VT_EMPTY:
        return "empty";
    case KY_VT_BOOL:
        return "bool:" + std::to_string(value.bVal);
    case KY_VT_UINT8:
        return "uint8:" + std::to_string(value.bVal);
    case KY_VT_INT32:
        return "int32:" + std::to_string(value.lVal);
    case KY_VT_UINT32:
        return "uint32:" + std::to_string(value.ulVal);
    case KY_VT_UINT16:
        return "uint64:" + std::to_string(value.ullVal);
    case KY_VT_TIMESPAN64:
        return "timespan:" + std::to_string(value.llVal);
    case KY_VT_DATETIME64:
        return "datetime:" + std::to_string(value.llVal);
    case KY_VT_STR:
        return value.strVal ? "str:" + HostSupport::ToUtf8(value.strVal) : "str:null";
    case KY_VT_BLOB:
        return value.blobVal ? "blob:" + std::to_string(value.blobVal->Size) + ":" +
                                   Hex(value.blobVal->Bytes, value.blobVal->Size)
                             : "blob:null";
    case KY_VT_UUID:
        return value.uuidVal ? "uuid:" + Hex(value.uuidVal, sizeof(KYUUID)) : "uuid:null";
    case KY_VT_REF:
    {
        if (!value.refVal)
            return "ref:null";
        std::string text = "ref:";
        for (uint32_t part : value.refVal->Parts)
            text += std::to_string(part) + ".";
        return text;
    }
    case KY_VT_VARIANT:
        return value.pvarVal ? "variant(" + Describe(*value.pvarVal) + ")" : "variant:null";
    case KY_VT_UNKNOWN:
    {
        if (!value.punkVal)
            return "unknown:null";
        CKyCompPtr<PI::IMultiLanguageString> text;
        if (value.punkVal->QueryInterface(PI::IID_IMultiLanguageString, text.PutOutVoid()) < 0)
            return "unknown:other";
        CKyCompPtr<PI::IMultiLanguageStringIterator> iterator;
        EXPECT_EQ(0, text->CreateIterator(iterator.PutOut()));
        std::string entries = "texts[";
        for (KYRESULT rc = iterator->Reset(); rc >= 0; rc = iterator->MoveNext())
        {
            CKyCompPtr<PI::IMultiLanguageData> entry;
            uint32_t language = 0;
            EXPECT_EQ(0, iterator->Current(entry.PutOut()));
            EXPECT_EQ(0, entry->GetLanguage(&language));
            KYSTR raw = nullptr;
            EXPECT_EQ(0, entry->GetText(&raw));
            entries += std::to_string(language) + "=" + HostSupport::ToUtf8(TakeText(raw).c_str()) + ";";
        }
        return entries + "]";
    }
    default:
        return "code:" + std::to_string(value.vt);
    }
}

CKyVariant Raw(KYVARIANT value)
{
    CKyVariant held;
    held.Attach(value);
    return held;
}

CKyVariant Nested(CKyVariant inner)
{
    auto* nested = static_cast<KYVARIANT*>(std::malloc(sizeof(KYVARIANT)));
    *nested = inner.Detach();
    KYVARIANT value;
    KyVariantInit(&value);
    value.vt = KY_VT_VARIANT;
    value.pvarVal = nested;
    return Raw(value);
}

CKyVariant RefValue(std::initializer_list<uint32_t> parts)
{
    KYVARIANT value;
    KyVariantInit(&value);
    value.vt = KY_VT_REF;
    value.refVal = KyCreateREF();
    std::copy(parts.begin(), parts.end(), value.refVal->Parts);
    return Raw(value);
}

CKyVariant Null(uint16_t code)
{
    KYVARIANT value;
    KyVariantInit(&value);
    value.vt = code;
    return Raw(value);
}

CKyVariant Texts(std::initializer_list<std::pair<uint32_t, std::wstring>> entries)
{
    CKyCompPtr<PI::IMultiLanguageString> text(new PI::CMultiLanguageString());
    for (auto [language, words] : entries)
        EXPECT_EQ(0, text->SetText(language, words.data()));
    return CKyVariant::FromUnknown(text.Get());
}

// Values of every code the store holds, the edge values of each.
std::vector<CKyVariant> EveryKindOfValue()
{
    const uint8_t bytes[] = {0, 1, 2, 0xFF, 0, 0x80};
    std::vector<CKyVariant> values;
    values.push_back(CKyVariant());
    values.push_back(CKyVariant::FromBool(true));
    values.push_back(CKyVariant::FromBool(false));
    values.push_back(CKyVariant::FromInt32(-2147483647 - 1));
    values.push_back(CKyVariant::FromUInt8(255));
    values.push_back(CKyVariant::FromUInt32(0xFFFFFFFFu));
    values.push_back(CKyVariant::FromUInt64(0xFEDCBA9876543210ull));
    values.push_back(CKyVariant::FromTimeSpan(-36000000000LL));
    values.push_back(CKyVariant::FromDateTime(133000000000000000LL));
    values.push_back(CKyVariant(L"Gr\u00fc\u00dfe, \u65e5\u672c \U0001D11E"));
    values.push_back(CKyVariant(L""));
    values.push_back(Null(KY_VT_STR));
    values.push_back(CKyVariant::FromBlob(CKyBlob(bytes, sizeof(bytes))));
    values.push_back(CKyVariant::FromBlob(CKyBlob(bytes, 0)));
    values.push_back(CKyVariant::FromUUID(
        CKyUUID(0x8DCD82DF, 0x4A38, 0x438F, {0xAA, 0x1F, 0x17, 0xDF, 0xCF, 0x12, 0x36, 0x78})));
    values.push_back(Null(KY_VT_UUID));
    values.push_back(RefValue({7, 0, 0, 0, 0xFFFFFFFFu, 42}));
    values.push_back(Nested(CKyVariant(L"a condition value")));
    values.push_back(Nested(Nested(CKyVariant::FromInt32(-5))));
    values.push_back(Texts({{1033, L"Hello"}, {1031, L"Hallo"}, {3082, L"Hola \u00a1"}}));
    values.push_back(Texts({}));
    values.push_back(Null(KY_VT_UNKNOWN));
    return values;
}

class SqliteStoreTest : public ObjectFrameworkTest
{
protected:
    void SetUp() override
    {
        ObjectFrameworkTest::SetUp();
        // Started again, now on the project's database file.
        m_File = Host().UseDatabaseFile();
        Restart();
    }

    void DefineTypes() override
    {
        DefineModel();
        CKyCompPtr<PI::IObjectTypeFactory> factory = HostRuntime::TypeFactory::CreateFactory();
        CKyCompPtr<PI::IObjectTypeBuilder> sample;
        ASSERT_EQ(0, factory->CreateObjectType(L"Sample", PI::ObjectKind::Object, kSampleId, 1, L"Item", 0,
                                               sample.PutOut()));
        KYVARIANT empty;
        KyVariantInit(&empty);
        for (uint32_t index = 0; index < kValueCount; ++index)
        {
            const std::wstring name = L"Value" + std::to_wstring(index);
            EXPECT_EQ(0, sample->AddAttribute(kValues + index, name.c_str(), PI::AttributeType::Any, empty));
        }
    }

    // As a restart of the runtime: the stores end, a new framework opens them.
    void Restart()
    {
        m_Manager.Release();
        Host().CloseObjectStores();
        m_Manager = StartFramework();
        ASSERT_TRUE(m_Manager);
    }

    // Initialises a new framework; answers what OnInitialize reported.
    KYRESULT TryStart()
    {
        m_Manager.Release();
        Host().CloseObjectStores();
        CConfiguration configuration;
        CKyCompPtr<IKyUnknown> unknown;
        EXPECT_EQ(0, CObjectFramework::Create(unknown.PutOut()));
        CKyCompPtr<PI::IObjectFramework> framework;
        EXPECT_EQ(0, unknown.QueryInterface(PI::IID_IObjectFramework, framework));
        CFrameworkReply reply;
        EXPECT_EQ(0, framework->Initialize(&configuration, &reply));
        EXPECT_TRUE(reply.WaitFor(1));
        if (reply.Result >= 0)
        {
            EXPECT_EQ(0, framework->GetTransactionManager(m_Manager.PutOut()));
        }
        return reply.Result;
    }

    // A store on a file of its own holding the sample; closed again.
    fs::path MakeStoreFile(const std::string& name)
    {
        const fs::path file = Host().UseDatabaseFile(Host().Root() / name);
        Restart();
        SeedSample();
        m_Manager.Release();
        Host().CloseObjectStores();
        return file;
    }

    std::string Values(PI::IObject* object)
    {
        std::string text;
        CKyCompPtr<PI::IAttributeAccess> access;
        EXPECT_EQ(0, object->GetAttributeAccess(access.PutOut()));
        for (uint32_t index = 0; index < kValueCount; ++index)
        {
            CKyVariant value;
            if (access->GetAttribute(kValues + index, value.PutOut()) >= 0)
                text += " " + std::to_string(kValues + index) + "=" + Describe(value);
        }
        return text;
    }

    // Dump(), every author as a value and the values of every sample: equal
    // snapshots, equal stores.
    std::string Snapshot()
    {
        std::string text = Dump();
        for (const CKyUUID& id : OfType(L"Root"))
        {
            CKyCompPtr<PI::IAttributeAccess> access;
            CKyVariant author;
            EXPECT_EQ(0, Committed(id)->GetAttributeAccess(access.PutOut()));
            EXPECT_EQ(0, access->GetAttribute(kAuthor, author.PutOut()));
            text += std::to_string(id.Data1) + " author " + Describe(author) + "\n";
        }
        for (const CKyUUID& id : OfType(L"Sample"))
            text += std::to_string(id.Data1) + Values(Committed(id)) + "\n";
        return text;
    }

    CKyREF RefOf(PI::IObject* object)
    {
        KYREF raw = nullptr;
        EXPECT_EQ(0, object->GetRef(&raw));
        CKyREF ref;
        ref.Attach(raw);
        return ref;
    }

    fs::path m_File;
};

TEST_F(SqliteStoreTest, ARestartKeepsEveryObjectValueLinkAndSerial)
{
    SeedSample();
    const std::vector<CKyVariant> values = EveryKindOfValue();
    ASSERT_LE(values.size(), kValueCount);
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> sample =
        Create(transaction, L"Sample", Id(20), Get(transaction, kRuntime));
    for (size_t index = 0; index < values.size(); ++index)
        ASSERT_EQ(0, Set(sample, kValues + static_cast<uint32_t>(index), values[index])) << index;
    ASSERT_EQ(0, Set(sample, kName, Text(L"every value")));
    // A second sample below the first, and one that goes again.
    Create(transaction, L"Sample", Id(21), sample);
    Create(transaction, L"Sample", Id(22), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    const CKyREF goneRef = RefOf(Committed(Id(22)));
    transaction = Begin();
    ASSERT_EQ(0, transaction->Delete(Get(transaction, Id(22))));
    ASSERT_EQ(0, Set(Get(transaction, kTaskK), kAuthor, Text(L"changed later")));
    ASSERT_EQ(0, Link(transaction, Get(transaction, kTaskK), kTriggers, Get(transaction, kTriggerB)));
    ASSERT_EQ(0, Commit(transaction));

    const std::string before = Snapshot();
    std::vector<std::pair<CKyUUID, CKyREF>> refs;
    for (const CKyUUID& id : OfType(L"Root"))
        refs.emplace_back(id, RefOf(Committed(id)));
    ASSERT_EQ(7u, refs.size());
    // What a value of every code came to be, as written.
    std::string written;
    for (size_t index = 0; index < kValueCount; ++index)
        written += " " + std::to_string(kValues + index) + "=" +
                   (index < values.size() ? Describe(values[index]) : "empty");
    EXPECT_EQ(written, Values(Committed(Id(20))));

    Restart();
    ASSERT_TRUE(fs::exists(Host().ProjectFolder() / HostRuntime::DefaultDatabaseFile));
    EXPECT_EQ(before, Snapshot());
    EXPECT_EQ(written, Values(Committed(Id(20))));
    // Inverse sides are read back too: the trigger lists the task linking it.
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK}), Linked(Committed(kTriggerB), L"Tasks"));
    // Every REF handed out before finds its object again.
    CKyCompPtr<PI::IObjectModel> model;
    ASSERT_EQ(0, m_Manager->GetModel(model.PutOut()));
    for (const auto& [id, ref] : refs)
    {
        CKyCompPtr<PI::IObject> found;
        ASSERT_EQ(0, model->Get(ref.Get(), found.PutOut()));
        CKyUUID foundId;
        ASSERT_EQ(0, found->GetUuid(&foundId));
        EXPECT_EQ(id, foundId);
    }
    // A creation after the restart gets a serial above every earlier one, the
    // deleted object's too, so its REF is never handed out again.
    transaction = Begin();
    Create(transaction, L"Template", Id(30), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    const CKyREF newRef = RefOf(Committed(Id(30)));
    const auto serialOf = [](const CKyREF& ref)
    { return (static_cast<uint64_t>(ref.Get()->Parts[4]) << 32) | ref.Get()->Parts[5]; };
    EXPECT_GT(serialOf(newRef), serialOf(goneRef));
    EXPECT_EQ(goneRef.Get()->Parts[0], newRef.Get()->Parts[0]);
    CKyCompPtr<PI::IObject> none;
    EXPECT_EQ(KY_R_NOT_EXISTING, model->Get(goneRef.Get(), none.PutOut()));

    // And the next restart keeps that as well, twice over.
    const std::string after = Snapshot();
    Restart();
    Restart();
    EXPECT_EQ(after, Snapshot());
}

TEST_F(SqliteStoreTest, ACommitThatSqliteCannotWriteChangesNeitherTheFileNorTheMemory)
{
    const char* const calls[] = {
        "SqliteBackend::Begin",
        "SqliteBackend::TouchLinking",
        "SqliteBackend::DeleteLinksTo",
        "SqliteBackend::DeleteLinksFrom",
        "SqliteBackend::DeleteValues",
        "SqliteBackend::DeleteTextEntries",
        "SqliteBackend::DeleteObject",
        "SqliteBackend::InsertType",
        "SqliteBackend::InsertObject",
        "SqliteBackend::WriteValue",
        "SqliteBackend::InsertTextEntry",
        "SqliteBackend::ClearLinks",
        "SqliteBackend::InsertLink",
        "SqliteBackend::SetParent",
        "SqliteBackend::ClearTextEntries",
        "SqliteBackend::TouchObject",
        "SqliteBackend::SetNextSerial",
        "SqliteBackend::Commit",
    };
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    int index = 0;
    for (const char* call : calls)
    {
        SCOPED_TRACE(call);
        Host().UseDatabaseFile(Host().Root() / ("failure" + std::to_string(index++) + ".sqlite"));
        Restart();
        SeedSample();
        {
            CKyCompPtr<PI::ITransaction> transaction = Begin();
            ASSERT_EQ(0, Set(Get(transaction, kTaskK), kAuthor, Texts({{1031, L"vorher"}})));
            ASSERT_EQ(0, Commit(transaction));
        }
        // One commit that runs every statement: a deletion of an object that
        // is linked, a creation of a type the file has not seen with a
        // multi-language text, an existing object moved below it, one relinked
        // and rewritten.
        auto change = [&]
        {
            CKyCompPtr<PI::ITransaction> transaction = Begin();
            CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
            EXPECT_EQ(0, transaction->Delete(Get(transaction, kTemplateT)));
            CKyCompPtr<PI::ITransactionObject> sample =
                Create(transaction, L"Sample", Id(40), Get(transaction, kRuntime));
            EXPECT_EQ(0, Set(sample, kValues, Texts({{1033, L"new"}})));
            CKyCompPtr<PI::ITransactionObject> moved = Get(transaction, kTriggerA);
            EXPECT_EQ(0, Links(moved, kParent)->Clear());
            EXPECT_EQ(0, Link(transaction, moved, kParent, sample));
            EXPECT_EQ(0, Links(task, kTriggers)->Clear());
            EXPECT_EQ(0, Link(transaction, task, kTriggers, Get(transaction, kTriggerB)));
            EXPECT_EQ(0, Set(task, kAuthor, Texts({{1031, L"nachher"}})));
            return Commit(transaction);
        };
        const std::string before = Snapshot();
        trace.Clear();
        Testing::Control().Failures().Reset();
        Testing::Control().Failures().FailCall(call, KY_R_FAIL);
        EXPECT_EQ(KY_R_FAIL, change());
        // The refused call was the first of its kind, and the last.
        EXPECT_EQ(1u, Testing::Control().Failures().CallCount(call));
        EXPECT_TRUE(trace.ContainsPart(std::string(call) + ": refused by failure injection")) << trace.Dump();
        EXPECT_EQ(before, Snapshot());
        Restart();
        EXPECT_EQ(before, Snapshot());

        // The back end goes on working after a failure: the same commit,
        // refused once more and then let through, is kept.
        Testing::Control().Failures().FailCall(call, KY_R_FAIL);
        EXPECT_EQ(KY_R_FAIL, change());
        Testing::Control().Failures().Reset();
        ASSERT_EQ(0, change());
        const std::string changed = Snapshot();
        EXPECT_NE(before, changed);
        Restart();
        EXPECT_EQ(changed, Snapshot());
    }
}

// Runs body in a child process; answers its exit status, or -1 when it did
// not end within the time.
int InChild(const std::function<int()>& body, std::chrono::milliseconds timeout = 10s)
{
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0)
    {
        ::close(ends[0]);
        _exit(body());
    }
    ::close(ends[1]);
    // The pipe closes when the child ends.
    pollfd watch{ends[0], POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(timeout.count()));
    ::close(ends[0]);
    if (ready <= 0)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return ready > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SqliteStoreTest, ACommitKilledMidwayIsWhollyPresentOrWhollyAbsent)
{
    constexpr uint32_t kGroup = 10;
    constexpr uint32_t kAcknowledged = 25;
    const fs::path file = Host().UseDatabaseFile(Host().Root() / "killed.sqlite");
    // Nothing of SQLite may be open across the fork.
    m_Manager.Release();
    Host().CloseObjectStores();

    int acks[2];
    ASSERT_EQ(0, pipe(acks));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(acks[0]);
        Testing::CSeedObject runtime;
        runtime.TypeName = L"Runtime";
        runtime.GlobalId = kRuntime;
        if (Testing::Seed(kInstance, {runtime}) < 0)
            _exit(2);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (uint32_t group = 0; std::chrono::steady_clock::now() < deadline; ++group)
        {
            std::vector<Testing::CSeedObject> objects(kGroup);
            for (uint32_t n = 0; n < kGroup; ++n)
            {
                objects[n].TypeName = L"Sample";
                objects[n].GlobalId = Id(1000 + group * kGroup + n);
                objects[n].Parent = kRuntime;
                objects[n].Attributes.emplace_back(kValues, CKyVariant(L"a text of some length to write"));
                objects[n].Attributes.emplace_back(kValues + 1, CKyVariant::FromUInt32(group));
            }
            if (Testing::Seed(kInstance, objects) < 0)
                _exit(3);
            // Told only once the commit answered success.
            if (write(acks[1], &group, sizeof(group)) != sizeof(group))
                _exit(4);
        }
        _exit(5);
    }
    ::close(acks[1]);
    std::vector<uint32_t> acknowledged;
    uint32_t group = 0;
    pollfd watch{acks[0], POLLIN, 0};
    while (acknowledged.size() < kAcknowledged && poll(&watch, 1, 10000) > 0 &&
           read(acks[0], &group, sizeof(group)) == sizeof(group))
        acknowledged.push_back(group);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read(acks[0], &group, sizeof(group)) == sizeof(group))
        acknowledged.push_back(group);
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);
    ASSERT_GE(acknowledged.size(), kAcknowledged);

    m_Manager = StartFramework();
    ASSERT_TRUE(m_Manager);
    std::map<uint32_t, uint32_t> perGroup;
    for (const CKyUUID& id : OfType(L"Sample"))
        ++perGroup[(id.Data1 - 1000) / kGroup];
    uint32_t expected = 0;
    for (const auto& [each, count] : perGroup)
    {
        EXPECT_EQ(kGroup, count) << "commit " << each << " is torn";
        EXPECT_EQ(expected++, each) << "commits are missing before " << each;
    }
    // Every commit that answered success is there.
    EXPECT_GE(perGroup.size(), acknowledged.size());
    EXPECT_EQ(1u, OfType(L"Runtime").size());
}

TEST_F(SqliteStoreTest, FilesThatAreNotOursAreRefusedAndLeftAsTheyWere)
{
    struct Case
    {
        const char* Name;
        std::function<fs::path()> Make;
        const char* Reason;
        KYRESULT Expected;
    };
    const Case cases[] = {
        {"a foreign SQLite file",
         [&]
         {
             const fs::path file = Host().Root() / "foreign.sqlite";
             Sql(file, "CREATE TABLE notes(text); INSERT INTO notes VALUES('keep me');");
             return file;
         },
         "belongs to another application (application id 0)", KY_R_INCONSISTENT_CONFIGURATION},
        {"an SQLite file of another application in WAL mode",
         [&]
         {
             const fs::path file = Host().Root() / "other.sqlite";
             Sql(file, "PRAGMA journal_mode=WAL; PRAGMA application_id=305419896; CREATE TABLE objects(x);");
             return file;
         },
         "belongs to another application (application id 305419896)", KY_R_INCONSISTENT_CONFIGURATION},
        {"a file of a newer schema",
         [&]
         {
             const fs::path file = MakeStoreFile("newer.sqlite");
             Sql(file, "PRAGMA user_version=2;");
             return file;
         },
         "written by a newer version (schema version 2, this version reads up to 1)",
         KY_R_INCONSISTENT_CONFIGURATION},
        {"a damaged file",
         [&]
         {
             const fs::path file = MakeStoreFile("damaged.sqlite");
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(4096);
             out << std::string(4096, '\xA5');
             return file;
         },
         "damaged", KY_R_INCONSISTENT_CONFIGURATION},
        {"a file that is no database",
         [&] { return Host().WriteFile("notes.sqlite", std::string(600, 'x')); },
         "damaged or no SQLite database", KY_R_INCONSISTENT_CONFIGURATION},
        {"a refused opening",
         [&]
         {
             const fs::path file = MakeStoreFile("refused.sqlite");
             Testing::Control().Failures().FailCall("SqliteBackend::Open", KY_R_ACCESS_DENIED);
             return file;
         },
         "SqliteBackend::Open: refused by failure injection", KY_R_ACCESS_DENIED},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Name);
        const fs::path file = test.Make();
        Host().UseDatabaseFile(file);
        const std::string bytes = Bytes(file);
        const std::set<std::string> listing = Listing(file.parent_path());
        TraceCapture trace;
        trace.SetLevel("PI", "ObjectFramework", 2);
        EXPECT_EQ(test.Expected, TryStart());
        EXPECT_TRUE(trace.ContainsPart("the database file " + file.string() + " cannot be used: "))
            << trace.Dump();
        EXPECT_TRUE(trace.ContainsPart(test.Reason)) << trace.Dump();
        EXPECT_EQ(bytes, Bytes(file));
        EXPECT_EQ(listing, Listing(file.parent_path()));
        Testing::Control().Failures().Reset();
    }
}

TEST_F(SqliteStoreTest, ARelativeFileWithoutAProjectFolderIsRefused)
{
    HostRuntime::CProjectSettings settings = Host().Settings();
    settings.ProjectFolder.clear();
    settings.DatabaseFile = HostRuntime::DefaultDatabaseFile;
    Host().SetSettings(settings);
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    EXPECT_EQ(KY_R_INCONSISTENT_CONFIGURATION, TryStart());
    EXPECT_TRUE(trace.ContainsPart("lies below the project folder, and the project has none"))
        << trace.Dump();
}

TEST_F(SqliteStoreTest, ASecondStoreOnTheSameFileIsRefused)
{
    SeedSample();
    const std::string before = Snapshot();
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    // In this process...
    {
        CSqliteStorageBackend second(m_File);
        CStorageContents contents;
        EXPECT_EQ(KY_R_ACCESS_DENIED, second.Load(contents));
        EXPECT_TRUE(contents.Objects.empty());
        EXPECT_TRUE(trace.ContainsPart("the file is in use by another store of this process"))
            << trace.Dump();
    }
    // ... and in another one, while a store of that one holds the file.
    m_Manager.Release();
    Host().CloseObjectStores();
    int ready[2];
    int done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        ::close(done[1]);
        CSqliteStorageBackend first(m_File);
        CStorageContents contents;
        const char opened = first.Load(contents) >= 0 ? 'y' : 'n';
        char none = 0;
        // Holds the file until the parent closes its end.
        if (write(ready[1], &opened, 1) != 1 || read(done[0], &none, 1) < 0)
            _exit(1);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char opened = 0;
    pollfd watch{ready[0], POLLIN, 0};
    EXPECT_EQ(1, poll(&watch, 1, 10000));
    EXPECT_EQ(1, read(ready[0], &opened, 1));
    EXPECT_EQ('y', opened);
    {
        CSqliteStorageBackend second(m_File);
        CStorageContents contents;
        EXPECT_EQ(KY_R_ACCESS_DENIED, second.Load(contents));
        EXPECT_TRUE(
            trace.ContainsPart("the file is in use by another store (another runtime on the same project?)"))
            << trace.Dump();
    }
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Restart();
    EXPECT_EQ(before, Snapshot());
    // The first store still commits, and a restart finds it all.
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    Create(transaction, L"Template", Id(30), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    const std::string after = Snapshot();
    Restart();
    EXPECT_EQ(after, Snapshot());
}

TEST_F(SqliteStoreTest, AReadOnlyFolderFailsTheStartUpWithAClearTrace)
{
    m_Manager.Release();
    Host().CloseObjectStores();
    const fs::path folder = Host().Root() / "readonly";
    fs::create_directories(folder);
    // The user the child runs as must reach the folder, and may not write it.
    fs::permissions(Host().Root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const fs::path file = Host().UseDatabaseFile(folder / HostRuntime::DefaultDatabaseFile);
    // Root writes everywhere: the child gives that up first.
    EXPECT_EQ(0, InChild(
                     [&]
                     {
                         if (geteuid() == 0 &&
                             (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
                             return 10;
                         TraceCapture trace;
                         trace.SetLevel("PI", "ObjectFramework", 2);
                         CConfiguration configuration;
                         CKyCompPtr<IKyUnknown> unknown;
                         CKyCompPtr<PI::IObjectFramework> framework;
                         CFrameworkReply reply;
                         if (CObjectFramework::Create(unknown.PutOut()) < 0 ||
                             unknown.QueryInterface(PI::IID_IObjectFramework, framework) < 0 ||
                             framework->Initialize(&configuration, &reply) < 0 || !reply.WaitFor(1))
                             return 11;
                         if (reply.Result != KY_R_ACCESS_DENIED || reply.Framework != nullptr)
                             return 12;
                         if (!trace.ContainsPart("the database file " + file.string() +
                                                 " cannot be used: the file cannot be opened for writing: "
                                                 "Permission denied"))
                             return 13;
                         return fs::exists(file) ? 14 : 0;
                     }));
    EXPECT_TRUE(Listing(folder).empty());
}
} // namespace
