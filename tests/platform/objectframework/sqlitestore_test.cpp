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
#include <new>
#include <set>
#include <utility>

namespace
{
using namespace OfTest;
namespace fs = std::filesystem;
using HostRuntime::ObjectFramework::CSqliteStorageBackend;
using HostRuntime::ObjectFramework::CStorageContents;

// A type for values of every kind: attributes kValues.. are stored and take
// any value.
inline constexpr uint32_t kSampleId = 0x10005;
// The attributes take the ids 100 to 123. EveryKindOfValue gives 22 values, so the last two stay
// empty; a longer list needs a higher kValueCount.
inline constexpr uint32_t kValues = 100;
inline constexpr uint32_t kValueCount = 24;

// Takes the raw content for comparisons before and after a start. A file that cannot be opened
// gives an empty string, just as an empty file does.
std::string Bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// File names without their folder, in a set, so that the order in which the directory is read does
// not matter. Comparing two listings shows a journal, log or other companion that was left behind.
std::set<std::string> Listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Works on the file through a plain SQLite connection, past the store's back end. The connection
// is closed before the return; for a file in WAL mode, closing the last connection also writes the
// log back and removes it.
void Sql(const fs::path& file, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, &error)) << (error ? error : "");
    // The message was allocated by SQLite and has to go back through its own free, which accepts
    // null when there was no error.
    sqlite3_free(error);
    EXPECT_EQ(SQLITE_OK, sqlite3_close(db));
}

std::string Hex(const void* bytes, size_t size)
{
    std::string text;
    // Two digits and the terminating zero. The bytes 0x00 and 0xFF become "00ff".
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
        // A null string and an empty one describe differently, "str:null" against "str:", so a
        // restart that turned one into the other would be noticed.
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
        // Follows the nesting to its end: an int32 of -5 wrapped twice gives
        // "variant(variant(int32:-5))".
        return value.pvarVal ? "variant(" + Describe(*value.pvarVal) + ")" : "variant:null";
    case KY_VT_UNKNOWN:
    {
        if (!value.punkVal)
            return "unknown:null";
        // Described by its languages and texts and not by its pointer, because a restart builds
        // new objects for the same content.
        CKyCompPtr<PI::IMultiLanguageString> text;
        if (value.punkVal->QueryInterface(PI::IID_IMultiLanguageString, text.PutOutVoid()) < 0)
            return "unknown:other";
        CKyCompPtr<PI::IMultiLanguageStringIterator> iterator;
        EXPECT_EQ(0, text->CreateIterator(iterator.PutOut()));
        std::string entries = "texts[";
        // A negative result from Reset or MoveNext ends the loop, so a text without entries comes
        // out as "texts[]" and differs from "unknown:null".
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
        // A code without a case of its own still shows up by its number and so cannot pass for an
        // empty value.
        return "code:" + std::to_string(value.vt);
    }
}

// Attach hands over the raw value as it is, so what the caller allocated for it belongs to the
// returned variant from then on.
CKyVariant Raw(KYVARIANT value)
{
    CKyVariant held;
    held.Attach(value);
    return held;
}

CKyVariant Nested(CKyVariant inner)
{
    // The inner value moves into this block: Detach leaves the parameter empty, so its content has
    // one owner, the outer variant.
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
    // The list must not be longer than the REF's Parts. The one caller passes six numbers, and the
    // tests read the parts 0 to 5.
    std::copy(parts.begin(), parts.end(), value.refVal->Parts);
    return Raw(value);
}

// A value that has a type code but no content, such as "str:null". It is neither the empty variant
// nor an empty string, and the store has to keep the three apart.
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
    // The variant has to hold a reference of its own, because the local pointer lets go of the
    // text on return. An empty list still gives a text object, not a null one.
    return CKyVariant::FromUnknown(text.Get());
}

// Values of every code the store holds, the edge values of each.
std::vector<CKyVariant> EveryKindOfValue()
{
    // Zero bytes at the start and in the middle, and bytes above 0x7F, would be cut or changed if
    // the blob were handled as text anywhere on its way.
    const uint8_t bytes[] = {0, 1, 2, 0xFF, 0, 0x80};
    std::vector<CKyVariant> values;
    values.push_back(CKyVariant());
    values.push_back(CKyVariant::FromBool(true));
    values.push_back(CKyVariant::FromBool(false));
    // The lowest int32. It is written as a subtraction because 2147483648 does not fit an int, so
    // the number cannot be written directly with a minus sign.
    values.push_back(CKyVariant::FromInt32(-2147483647 - 1));
    values.push_back(CKyVariant::FromUInt8(255));
    values.push_back(CKyVariant::FromUInt32(0xFFFFFFFFu));
    // The top bit is set. SQLite's integers are signed 64-bit numbers, so this value checks that
    // large unsigned ones come back unchanged.
    values.push_back(CKyVariant::FromUInt64(0xFEDCBA9876543210ull));
    values.push_back(CKyVariant::FromTimeSpan(-36000000000LL));
    values.push_back(CKyVariant::FromDateTime(133000000000000000LL));
    // Mixes characters of two, three and four bytes in UTF-8; the last one lies beyond the 16-bit
    // range.
    values.push_back(CKyVariant(L"Gr\u00fc\u00dfe, \u65e5\u672c \U0001D11E"));
    values.push_back(CKyVariant(L""));
    values.push_back(Null(KY_VT_STR));
    values.push_back(CKyVariant::FromBlob(CKyBlob(bytes, sizeof(bytes))));
    // A blob of size 0, which must come back as a blob and not as a null or empty value.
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

// Runs the tests on a database file and adds a Sample type with 24 attributes that take any value.
// Restart is for starts that have to succeed, TryStart for those whose result is in question.
// Tests that use CSqliteStorageBackend directly mostly release m_Manager and close the host's
// stores first, since a file serves one store at a time.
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
        // The usual model stays, so SeedSample and its ids work here too; Sample comes on top of
        // it.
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
        // The manager goes first, then the stores close and give up the file. A new framework
        // started before that would find the file in use.
        m_Manager.Release();
        Host().CloseObjectStores();
        m_Manager = StartFramework();
        ASSERT_TRUE(m_Manager);
    }

    // Initialises a new framework; answers what OnInitialize reported.
    KYRESULT TryStart()
    {
        // As in Restart, the old store must have let go of the file before the new framework tries
        // it.
        m_Manager.Release();
        Host().CloseObjectStores();
        CConfiguration configuration;
        CKyCompPtr<IKyUnknown> unknown;
        EXPECT_EQ(0, CObjectFramework::Create(unknown.PutOut()));
        CKyCompPtr<PI::IObjectFramework> framework;
        EXPECT_EQ(0, unknown.QueryInterface(PI::IID_IObjectFramework, framework));
        CFrameworkReply reply;
        // Initialize itself is accepted even when the file is refused. The verdict on the file
        // comes in reply.Result.
        EXPECT_EQ(0, framework->Initialize(&configuration, &reply));
        EXPECT_TRUE(reply.WaitFor(1));
        // After a failed start m_Manager stays empty, so helpers that begin transactions or read
        // committed objects have to wait for a start that succeeds.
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
        // Closed so that the caller can change the file with SQL or overwrite its bytes. The
        // host's setting still names it, so a following TryStart opens this same file.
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
            // An attribute that cannot be read is left out of the text. Otherwise an entry looks
            // like " 103=int32:-2147483648".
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
        // The REF handed out by GetRef passes to the returned object without another copy.
        ref.Attach(raw);
        return ref;
    }

    fs::path m_File;
};

// Commits every kind of value, then deletes, changes and links in a second commit, and compares
// the store before and after a restart by its snapshot, by the REFs handed out and by the links.
// The end looks at serials: a new object must not take over the REF of a deleted one.
TEST_F(SqliteStoreTest, ARestartKeepsEveryObjectValueLinkAndSerial)
{
    SeedSample();
    const std::vector<CKyVariant> values = EveryKindOfValue();
    // Keeps the loop below within the attributes the Sample type has.
    ASSERT_LE(values.size(), kValueCount);
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> sample =
        Create(transaction, L"Sample", Id(20), Get(transaction, kRuntime));
    for (size_t index = 0; index < values.size(); ++index)
        ASSERT_EQ(0, Set(sample, kValues + static_cast<uint32_t>(index), values[index])) << index;
    ASSERT_EQ(0, Set(sample, kName, Text(L"every value")));
    // A second sample below the first, and one that goes again.
    Create(transaction, L"Sample", Id(21), sample);
    // Created only to be deleted again. Its serial was given out before the restart and belongs to
    // no stored object afterwards.
    Create(transaction, L"Sample", Id(22), Get(transaction, kRuntime));
    ASSERT_EQ(0, Commit(transaction));
    // The REF has to be taken now, while the object still exists. The last checks use it after the
    // deletion.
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
    // What SeedSample put in and the samples 20 and 21; sample 22 is gone by now.
    ASSERT_EQ(7u, refs.size());
    // What a value of every code came to be, as written.
    std::string written;
    // The expected text is built from the values in hand and not read from the store, so a value
    // changed on the way in is noticed before the restart. The 22 values fill 100 to 121, and "
    // 122=empty 123=empty" ends the text.
    for (size_t index = 0; index < kValueCount; ++index)
        written += " " + std::to_string(kValues + index) + "=" +
                   (index < values.size() ? Describe(values[index]) : "empty");
    EXPECT_EQ(written, Values(Committed(Id(20))));

    Restart();
    ASSERT_TRUE(fs::exists(Host().ProjectFolder() / HostRuntime::DefaultDatabaseFile));
    // The snapshot taken before came from the running store, this one from what the new framework
    // read out of the file.
    EXPECT_EQ(before, Snapshot());
    EXPECT_EQ(written, Values(Committed(Id(20))));
    // Inverse sides are read back too: the trigger lists the task linking it.
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK}), Linked(Committed(kTriggerB), L"Tasks"));
    // Every REF handed out before finds its object again.
    CKyCompPtr<PI::IObjectModel> model;
    // The model belongs to the framework started after the restart, while the REFs come from the
    // one before.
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
    // The serial lies in two 32-bit parts, the high one first: parts 1 and 2 give 4294967298. The
    // cast before the shift keeps the high part from being lost.
    const auto serialOf = [](const CKyREF& ref)
    { return (static_cast<uint64_t>(ref.Get()->Parts[4]) << 32) | ref.Get()->Parts[5]; };
    EXPECT_GT(serialOf(newRef), serialOf(goneRef));
    // The first part is the same on both sides of the restart, so the two REFs differ by their
    // serials and not by their store.
    EXPECT_EQ(goneRef.Get()->Parts[0], newRef.Get()->Parts[0]);
    CKyCompPtr<PI::IObject> none;
    // The old REF finds nothing, although a new object was created after the deletion.
    EXPECT_EQ(KY_R_NOT_EXISTING, model->Get(goneRef.Get(), none.PutOut()));

    // And the next restart keeps that as well, twice over.
    const std::string after = Snapshot();
    // The second restart shows that merely opening and closing the store does not change what it
    // holds.
    Restart();
    Restart();
    EXPECT_EQ(after, Snapshot());
}

// Takes the steps of a commit one by one and lets each fail. After the failure the memory and, by
// a restart, the file must be as before. A second failure followed at once by a success then shows
// that the back end had undone its half-done work by itself.
TEST_F(SqliteStoreTest, ACommitThatSqliteCannotWriteChangesNeitherTheFileNorTheMemory)
{
    // The names under which the back end asks the failure injection. The change below has to reach
    // every one of them, or its commit would succeed where a failure is expected.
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
        // A new file for each step, failure0.sqlite and so on. With one shared file the Sample
        // type would already be recorded after the first successful change, and InsertType would
        // not run again.
        Host().UseDatabaseFile(Host().Root() / ("failure" + std::to_string(index++) + ".sqlite"));
        Restart();
        SeedSample();
        {
            CKyCompPtr<PI::ITransaction> transaction = Begin();
            // Gives the task a multi-language author beforehand, so that the change has old text
            // entries to clear when it writes the new one.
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
            // The trigger leaves its old parent before it is linked below the new sample, so the
            // commit has to write a parent that is created in the same commit.
            EXPECT_EQ(0, Links(moved, kParent)->Clear());
            EXPECT_EQ(0, Link(transaction, moved, kParent, sample));
            EXPECT_EQ(0, Links(task, kTriggers)->Clear());
            EXPECT_EQ(0, Link(transaction, task, kTriggers, Get(transaction, kTriggerB)));
            EXPECT_EQ(0, Set(task, kAuthor, Texts({{1031, L"nachher"}})));
            return Commit(transaction);
        };
        const std::string before = Snapshot();
        trace.Clear();
        // Reset after the seeding, so that CallCount below covers the change alone.
        Testing::Control().Failures().Reset();
        Testing::Control().Failures().FailCall(call, KY_R_FAIL);
        EXPECT_EQ(KY_R_FAIL, change());
        // The refused call was the first of its kind, and the last.
        EXPECT_EQ(1u, Testing::Control().Failures().CallCount(call));
        EXPECT_TRUE(trace.ContainsPart(std::string(call) + ": refused by failure injection")) << trace.Dump();
        // Read from memory; the same comparison after the restart reads the file.
        EXPECT_EQ(before, Snapshot());
        Restart();
        EXPECT_EQ(before, Snapshot());

        // The back end goes on working after a failure: the same commit,
        // refused once more and then let through, is kept.
        Testing::Control().Failures().FailCall(call, KY_R_FAIL);
        EXPECT_EQ(KY_R_FAIL, change());
        Testing::Control().Failures().Reset();
        // No restart lies between the refusal and this attempt: the same back end, on the same
        // connection, must be able to begin again and finish.
        ASSERT_EQ(0, change());
        const std::string changed = Snapshot();
        // Makes sure that the change really changes something; otherwise the comparisons above
        // would prove nothing.
        EXPECT_NE(before, changed);
        Restart();
        EXPECT_EQ(changed, Snapshot());
    }
}

// Runs body in a child process; answers its exit status, or -1 when it did
// not end within the time.
int InChild(const std::function<int()>& body, std::chrono::milliseconds timeout = 10s)
{
    // Nothing is ever written to this pipe. It only tells the parent when the child ends, because
    // poll reports the hang-up once the last write end is closed.
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0)
    {
        ::close(ends[0]);
        // Ends the child without running the destructors and exit handlers it inherited, which
        // belong to the parent's test run.
        _exit(body());
    }
    ::close(ends[1]);
    // The pipe closes when the child ends.
    pollfd watch{ends[0], POLLIN, 0};
    // The parent has closed its own write end by now; while that was open, the end of the child
    // would not show here. Zero means that the time ran out.
    const int ready = poll(&watch, 1, static_cast<int>(timeout.count()));
    ::close(ends[0]);
    if (ready <= 0)
        kill(child, SIGKILL);
    int status = 0;
    // Collects the child in both cases, after its own end or after the kill, so that no zombie is
    // left.
    waitpid(child, &status, 0);
    // A child that died by a signal gives -1 as well, just like one that ran out of time. Tests
    // that let the child kill itself expect exactly this -1.
    return ready > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child commits groups of ten samples and reports each group through a pipe after its commit.
// The parent kills it after at least 25 reports, at whatever point it has then reached, and reads
// the file: groups must be complete, without gaps, and no fewer than were reported.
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
        // The exit codes 2 to 5 name the step at which the child gave up. They appear in the
        // message if it ends before it is killed.
        if (Testing::Seed(kInstance, {runtime}) < 0)
            _exit(2);
        // A limit for the child itself, in case nobody kills it. Reaching it ends the child with
        // 5, which fails the check for a signal.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (uint32_t group = 0; std::chrono::steady_clock::now() < deadline; ++group)
        {
            std::vector<Testing::CSeedObject> objects(kGroup);
            for (uint32_t n = 0; n < kGroup; ++n)
            {
                objects[n].TypeName = L"Sample";
                // The id carries the group: sample 3 of group 2 gets 1023, and (1023 - 1000) / 10
                // gives group 2 again when the file is read.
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
    // Stops at 25 reports, after ten seconds without one, or when the child has ended and the read
    // comes back short.
    while (acknowledged.size() < kAcknowledged && poll(&watch, 1, 10000) > 0 &&
           read(acks[0], &group, sizeof(group)) == sizeof(group))
        acknowledged.push_back(group);
    // The child is still committing, so the kill may fall between two commits or into the middle
    // of one.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Reports written between the 25th and the kill are still in the pipe and count too. The loop
    // ends because the parent has closed its own write end and the child's went with the child.
    while (read(acks[0], &group, sizeof(group)) == sizeof(group))
        acknowledged.push_back(group);
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);
    ASSERT_GE(acknowledged.size(), kAcknowledged);

    m_Manager = StartFramework();
    ASSERT_TRUE(m_Manager);
    // Groups by number in ascending order, which the check for gaps below relies on.
    std::map<uint32_t, uint32_t> perGroup;
    for (const CKyUUID& id : OfType(L"Sample"))
        ++perGroup[(id.Data1 - 1000) / kGroup];
    uint32_t expected = 0;
    for (const auto& [each, count] : perGroup)
    {
        EXPECT_EQ(kGroup, count) << "commit " << each << " is torn";
        // The child commits its groups in order, so finding group 5 without group 4 would mean
        // that an earlier commit was lost while a later one stayed.
        EXPECT_EQ(expected++, each) << "commits are missing before " << each;
    }
    // Every commit that answered success is there.
    EXPECT_GE(perGroup.size(), acknowledged.size());
    EXPECT_EQ(1u, OfType(L"Runtime").size());
}

// Six files that cannot serve as the store. For each one the start must fail with the expected
// code and a trace that names the file and the reason, and neither the file nor its folder may
// have changed.
TEST_F(SqliteStoreTest, FilesThatAreNotOursAreRefusedAndLeftAsTheyWere)
{
    struct Case
    {
        const char* Name;
        // Run by the loop and not while the table is built, because MakeStoreFile starts and
        // closes a store and one case arms a failure meant for the next start.
        std::function<fs::path()> Make;
        const char* Reason;
        KYRESULT Expected;
    };
    const Case cases[] = {
        {"a foreign SQLite file",
         [&]
         {
             const fs::path file = Host().Root() / "foreign.sqlite";
             // A file that SQLite makes by itself has the application id 0, which is the id the
             // trace then names.
             Sql(file, "CREATE TABLE notes(text); INSERT INTO notes VALUES('keep me');");
             return file;
         },
         "belongs to another application (application id 0)", KY_R_INCONSISTENT_CONFIGURATION},
        {"an SQLite file of another application in WAL mode",
         [&]
         {
             const fs::path file = Host().Root() / "other.sqlite";
             // The table has a name the store uses as well, so the application id is what gives
             // this file away.
             Sql(file, "PRAGMA journal_mode=WAL; PRAGMA application_id=305419896; CREATE TABLE objects(x);");
             return file;
         },
         "belongs to another application (application id 305419896)", KY_R_INCONSISTENT_CONFIGURATION},
        {"a file of a newer schema",
         [&]
         {
             const fs::path file = MakeStoreFile("newer.sqlite");
             // One above the highest schema version that can be read, as the expected reason says.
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
             // Overwrites 4096 bytes from offset 4096 on. The header at the start of the file
             // stays intact, so the file still looks like a store and the damage shows only
             // further in.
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
             // Armed after MakeStoreFile, which has to open the same file successfully first.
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
        // Taken after the file is made and before the start, so a journal, log or other companion
        // left by the refused start would make the listings differ.
        const std::set<std::string> listing = Listing(file.parent_path());
        TraceCapture trace;
        trace.SetLevel("PI", "ObjectFramework", 2);
        EXPECT_EQ(test.Expected, TryStart());
        EXPECT_TRUE(trace.ContainsPart("the database file " + file.string() + " cannot be used: "))
            << trace.Dump();
        EXPECT_TRUE(trace.ContainsPart(test.Reason)) << trace.Dump();
        EXPECT_EQ(bytes, Bytes(file));
        EXPECT_EQ(listing, Listing(file.parent_path()));
        // Disarms the failure again, so that it cannot reach a later start.
        Testing::Control().Failures().Reset();
    }
}

TEST_F(SqliteStoreTest, ARelativeFileWithoutAProjectFolderIsRefused)
{
    HostRuntime::CProjectSettings settings = Host().Settings();
    // With no project folder there is nothing a relative file name could be resolved against.
    settings.ProjectFolder.clear();
    settings.DatabaseFile = HostRuntime::DefaultDatabaseFile;
    Host().SetSettings(settings);
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    EXPECT_EQ(KY_R_INCONSISTENT_CONFIGURATION, TryStart());
    EXPECT_TRUE(trace.ContainsPart("lies below the project folder, and the project has none"))
        << trace.Dump();
}

// Tries a second store twice, against one in this process and against one held by a child process.
// The two refusals have the same code but different traces. Afterwards the original store must
// open with nothing changed and still be able to commit.
TEST_F(SqliteStoreTest, ASecondStoreOnTheSameFileIsRefused)
{
    SeedSample();
    const std::string before = Snapshot();
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    // In this process...
    {
        // The framework started in SetUp still has this file open at this point.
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
    // Two pipes keep the processes in step. The child reports through the first that it has tried
    // the file; the second carries no data and keeps the child waiting until the parent closes its
    // end.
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
        // Opened after the fork, so the file is held by the child and by nothing the parent shares
        // with it.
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
    // The second store is tried only after the child has reported; before that the file might
    // still be free.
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
    // The child must have ended before the restart below, which needs the file for itself.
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

// The start runs in a child because giving up root cannot be taken back. Its exit code tells the
// outcome: 0 for the expected refusal, 10 to 14 for the check that failed.
TEST_F(SqliteStoreTest, AReadOnlyFolderFailsTheStartUpWithAClearTrace)
{
    // Closed before the fork, so that the child does not inherit an open SQLite connection.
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
                         // The group goes before the user: once the user id has been given up, the
                         // process may no longer change its groups. All three ids are set, so
                         // nothing is left to return to.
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
                         // A refused start must give the code for denied access and must not hand
                         // out a framework.
                         if (reply.Result != KY_R_ACCESS_DENIED || reply.Framework != nullptr)
                             return 12;
                         if (!trace.ContainsPart("the database file " + file.string() +
                                                 " cannot be used: the file cannot be opened for writing: "
                                                 "Permission denied"))
                             return 13;
                         // Even a file left empty by the attempt would count as a failure here.
                         return fs::exists(file) ? 14 : 0;
                     }));
    EXPECT_TRUE(Listing(folder).empty());
}

// A change the file holds but memory cannot take (no memory at the apply's
// first allocation): the commit answers success, the store closes itself
// with a level-2 line and refuses later commits, and a restart finds the
// change.
TEST_F(SqliteStoreTest, AnApplyThatFailsAfterTheFileHoldsTheChangeClosesTheStore)
{
    // Seeded before the hook is set, so that the exception meets the commit under test.
    SeedSample();
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    bool thrown = false;
    Testing::SetApplyHook(
        [&]
        {
            // std::exchange answers the old value: false on the first call, which throws, and true
            // afterwards, so later applies go through.
            if (!std::exchange(thrown, true))
                throw std::bad_alloc();
        });
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    Create(transaction, L"Template", Id(30), Get(transaction, kRuntime));
    // Success, because the file already holds the change when the apply fails. An error here would
    // tell the caller that nothing was kept.
    EXPECT_EQ(0, Commit(transaction));
    // The hook refers to the local variable thrown and must be gone before that ends.
    Testing::SetApplyHook(nullptr);
    ASSERT_TRUE(thrown);
    const auto line = trace.Find(
        "Object store: the store %1 closed itself: a committed change could not be applied in memory (a "
        "restart reads what was committed)");
    ASSERT_TRUE(line) << trace.Dump();
    EXPECT_EQ(2u, line->Level());

    // The closed store still begins transactions and takes creations. It is the commit that it
    // refuses.
    CKyCompPtr<PI::ITransaction> later = Begin();
    ASSERT_TRUE(later);
    CKyCompPtr<PI::ITransactionObject> runtime;
    ASSERT_EQ(0, later->Create(Id(40), L"Runtime", nullptr, runtime.PutOut()));
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, Commit(later));

    // The restart reads the file: the template whose apply failed is there, the runtime refused
    // afterwards is not.
    Restart();
    EXPECT_TRUE(Committed(Id(30))) << "the file holds the change";
    EXPECT_FALSE(Committed(Id(40)));
}

// ---- the first opening and what the file may hold -----------------------------

// A VFS over the default one that kills its process at its Nth write,
// truncation, sync or deletion of a file: a crash at exactly that point of
// whatever the process runs.
class CCrashPoint
{
public:
    // In the child only: every connection opened from now on goes through it.
    static void Install(uint32_t point)
    {
        // Starts from a copy of the default VFS, so whatever is not replaced here works as before.
        // Opening and deleting go through this class, and the file methods come from s_Methods.
        s_Point = point;
        s_Real = sqlite3_vfs_find(nullptr);
        s_Vfs = *s_Real;
        // SQLite finds a VFS by its name, so the copy needs one that differs from the default's.
        s_Vfs.zName = "crashpoint";
        // SQLite allocates this many bytes for each file it opens: room for CFile, with the real
        // VFS's own file directly behind it.
        s_Vfs.szOsFile = static_cast<int>(sizeof(CFile)) + s_Real->szOsFile;
        s_Vfs.xOpen = &Open;
        s_Vfs.xDelete = [](sqlite3_vfs*, const char* name, int syncDir)
        {
            Step();
            return s_Real->xDelete(s_Real, name, syncDir);
        };
        // The 1 makes it the default, so the back end uses it without naming it.
        sqlite3_vfs_register(&s_Vfs, 1);
    }

private:
    struct CFile
    {
        // Has to be the first member. SQLite knows the file only as an sqlite3_file pointer, and
        // Real() casts that pointer back to CFile.
        sqlite3_file Base;
        sqlite3_file* Real;
    };

    static void Step()
    {
        // Counts over all files together, starting at 1, and is called before the real operation:
        // with point 3 two operations are done and the third never happens. SIGKILL leaves the
        // process no chance to clean up.
        if (++s_Steps == s_Point)
            kill(getpid(), SIGKILL);
    }
    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<CFile*>(file)->Real; }

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
    {
        auto* own = reinterpret_cast<CFile*>(file);
        // The address just behind CFile, inside the block whose size Install set.
        own->Real = reinterpret_cast<sqlite3_file*>(own + 1);
        const int rc = s_Real->xOpen(s_Real, name, own->Real, flags, outFlags);
        // SQLite calls xClose on a file whose methods are set, even after a failed open. So the
        // methods are set only if the real open set its own.
        own->Base.pMethods = own->Real->pMethods != nullptr ? &s_Methods : nullptr;
        return rc;
    }

    static const sqlite3_io_methods s_Methods;
    static inline uint32_t s_Point = 0;
    // The parent never calls Install, so each forked child begins with a count of 0.
    static inline uint32_t s_Steps = 0;
    static inline sqlite3_vfs* s_Real = nullptr;
    static inline sqlite3_vfs s_Vfs{};
};

// The entries follow the member order of sqlite3_io_methods, where 3 is the version that includes
// shared memory and the fetch calls. They pass everything on to the real file; write, truncate and
// sync count a step first. The real file has to offer version 3 too, because its methods are
// called without a check.
const sqlite3_io_methods CCrashPoint::s_Methods = {
    3,
    [](sqlite3_file* f)
    {
        const int rc = Real(f)->pMethods->xClose(Real(f));
        return rc;
    },
    [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset)
    { return Real(f)->pMethods->xRead(Real(f), out, amount, offset); },
    [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
    {
        Step();
        return Real(f)->pMethods->xWrite(Real(f), data, amount, offset);
    },
    [](sqlite3_file* f, sqlite3_int64 size)
    {
        Step();
        return Real(f)->pMethods->xTruncate(Real(f), size);
    },
    [](sqlite3_file* f, int flags)
    {
        Step();
        return Real(f)->pMethods->xSync(Real(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); },
    [](sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); },
    [](sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); },
    [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
    [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out)
    { return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out); },
    [](sqlite3_file* f, int offset, int n, int flags)
    { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); },
    [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
    [](sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); },
    [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
    { return Real(f)->pMethods->xFetch(Real(f), offset, amount, out); },
    [](sqlite3_file* f, sqlite3_int64 offset, void* page)
    { return Real(f)->pMethods->xUnfetch(Real(f), offset, page); },
};

void RemoveDatabase(const fs::path& file)
{
    // The empty suffix stands for the database itself. Its companions must go with it, or SQLite
    // could apply an old journal or log to the next file of the same name. Removing a file that is
    // not there is no error.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        fs::remove(file.string() + suffix);
}

// A first opening killed at each point where it writes, syncs or deletes,
// one after another until an opening runs to its end: every following start
// opens the file as a store, and so does the one after it. The opening starts
// from no file, or from the half-made file an earlier order of its steps left
// (write-ahead log on, one page, nothing else).
TEST_F(SqliteStoreTest, AFirstOpeningKilledAtAnyPointLeavesAFileThatOpens)
{
    // The fixture's store is closed before the children are forked, as nothing of SQLite may be
    // open across a fork.
    m_Manager.Release();
    Host().CloseObjectStores();
    const fs::path file = Host().Root() / "first.sqlite";
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    // A process killed with a transaction of the log unfinished, as the
    // earlier order could leave the half-made file: with its log and index.
    const auto halfMadeWithLog = [&]
    {
        Sql(file, "PRAGMA journal_mode=WAL; VACUUM;");
        InChild(
            [&]
            {
                sqlite3* db = nullptr;
                sqlite3_open(file.c_str(), &db);
                // Twenty blobs of 4000 bytes are far more than a cache of one page holds, so
                // SQLite has to write pages to the log before any commit.
                sqlite3_exec(
                    db,
                    "PRAGMA cache_size=1; BEGIN; CREATE TABLE big(x); INSERT INTO big WITH RECURSIVE "
                    "c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 20) SELECT "
                    "randomblob(4000) FROM c;",
                    nullptr, nullptr, nullptr);
                // Killed with the transaction open and the connection not closed, so the log stays
                // behind unfinished.
                kill(getpid(), SIGKILL);
                return 0;
            });
        // Makes sure that the log has content; without it this start would be the same as the
        // plain half-made file.
        ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
    };
    struct Start
    {
        const char* Name;
        std::function<void()> Prepare; // what lies there before the opening
    };
    const Start starts[] = {{"no file", [] {}},
                            {"half-made file", [&] { Sql(file, "PRAGMA journal_mode=WAL; VACUUM;"); }},
                            {"half-made file with an unfinished log", halfMadeWithLog}};
    for (const Start& from : starts)
    {
        SCOPED_TRACE(from.Name);
        // An upper limit, so that a start that never runs to its end fails the test and does not
        // loop forever.
        constexpr uint32_t kMostPoints = 400;
        uint32_t point = 1;
        for (; point <= kMostPoints; ++point)
        {
            SCOPED_TRACE("killed at point " + std::to_string(point));
            // Each point begins from the same state; what the last killed opening left must not
            // help or hinder this one.
            RemoveDatabase(file);
            from.Prepare();
            const int ended = InChild(
                [&]
                {
                    // In the child and before the back end opens the file, since only connections
                    // opened afterwards go through it.
                    CCrashPoint::Install(point);
                    CSqliteStorageBackend backend(file);
                    CStorageContents contents;
                    return backend.Load(contents) >= 0 ? 0 : 1;
                });
            if (ended == 0)
            {
                EXPECT_FALSE(fs::exists(file.string() + "-journal")) << "an opening that ran to its end";
                break;
            }
            // A 1 would mean that the opening failed on its own before it reached the point. That
            // is an error and not a crash to recover from.
            ASSERT_EQ(-1, ended) << "the child was killed";
            // The first pass has to cope with what the crash left, the second with what the first
            // one made of it. The back end ends with each pass and frees the file for the next.
            for (int start = 0; start < 2; ++start)
            {
                CSqliteStorageBackend backend(file);
                CStorageContents contents;
                ASSERT_EQ(0, backend.Load(contents)) << trace.Dump();
                EXPECT_TRUE(contents.Objects.empty());
                // A next serial of 1 and no objects: the file is a new, empty store and not a
                // partly filled one.
                EXPECT_EQ(1u, contents.NextSerial);
            }
        }
        // Also shows that the crash points are in effect at all. If they were bypassed, the very
        // first opening would run to its end with point at 1.
        EXPECT_GT(point, 5u) << "an opening writes at several points";
        // The last value of point is the first one that was not reached: if an opening does 30
        // steps, point 31 lets it finish and 30 is recorded.
        RecordProperty(std::string("points from ") + from.Name, static_cast<int>(point - 1));
        EXPECT_LE(point, kMostPoints) << "no opening ran to its end";
    }
    RemoveDatabase(file);
}

// The file an earlier order of the first opening's steps left when it was cut
// short (the write-ahead log on, nothing else) is taken as new; a file with a
// table of someone else's, even an empty one, is not.
TEST_F(SqliteStoreTest, AHalfMadeFileIsTakenAsNewAndAForeignTableIsNot)
{
    // Both halves open their files directly, so the fixture's own store is closed first.
    m_Manager.Release();
    Host().CloseObjectStores();
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);

    const fs::path halfMade = Host().Root() / "halfmade.sqlite";
    // Creating and dropping a table leaves a file that is not empty but holds no table.
    Sql(halfMade, "PRAGMA journal_mode=WAL; CREATE TABLE scratch(x); DROP TABLE scratch;");
    ASSERT_GT(fs::file_size(halfMade), 0u);
    {
        CSqliteStorageBackend backend(halfMade);
        CStorageContents contents;
        EXPECT_EQ(0, backend.Load(contents)) << trace.Dump();
    }
    Host().UseDatabaseFile(halfMade);
    // The opening above has made the file into a store. Here the framework starts on it, and the
    // seeded sample has to survive a restart.
    ASSERT_EQ(0, TryStart());
    SeedSample();
    const std::string seeded = Snapshot();
    Restart();
    EXPECT_EQ(seeded, Snapshot());
    m_Manager.Release();
    Host().CloseObjectStores();

    const fs::path foreign = Host().Root() / "foreign-empty.sqlite";
    // The application id is 0, as in the half-made file. What tells the two apart is the table,
    // although it has no rows.
    Sql(foreign, "PRAGMA journal_mode=WAL; CREATE TABLE notes(text);");
    const std::string bytes = Bytes(foreign);
    const std::set<std::string> listing = Listing(foreign.parent_path());
    CSqliteStorageBackend backend(foreign);
    CStorageContents contents;
    EXPECT_EQ(KY_R_INCONSISTENT_CONFIGURATION, backend.Load(contents));
    EXPECT_TRUE(trace.ContainsPart("belongs to another application (application id 0)")) << trace.Dump();
    EXPECT_EQ(bytes, Bytes(foreign));
    EXPECT_EQ(listing, Listing(foreign.parent_path()));
}

// The database file is never a link; the folders above it may be.
TEST_F(SqliteStoreTest, ADatabaseFileThatIsALinkIsRefusedAndNotFollowed)
{
    m_Manager.Release();
    Host().CloseObjectStores();
    const fs::path outside = Host().Root() / "outside";
    fs::create_directories(outside);
    const fs::path project = Host().Root() / "project";
    fs::create_directories(project);
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);

    // A dangling link: nothing is made where it points.
    const fs::path dangling = project / "dangling.sqlite";
    // The target does not exist. An opening that followed the link would create it in the other
    // folder.
    fs::create_symlink(outside / "made.sqlite", dangling);
    // A link to a store of our own: it stays as it is.
    const fs::path target = MakeStoreFile("target.sqlite");
    // Kept for comparison: the link leads to a valid store, so following it would succeed and
    // might write to the target.
    const std::string targetBytes = Bytes(target);
    const fs::path linked = project / "linked.sqlite";
    fs::create_symlink(target, linked);
    for (const fs::path& link : {dangling, linked})
    {
        SCOPED_TRACE(link.string());
        trace.Clear();
        CSqliteStorageBackend backend(link);
        CStorageContents contents;
        EXPECT_EQ(KY_R_ACCESS_DENIED, backend.Load(contents));
        EXPECT_TRUE(trace.ContainsPart("the database file " + link.string() +
                                       " cannot be used: the file is a symbolic link"))
            << trace.Dump();
        // The link must still be a link and not have been replaced by a file.
        EXPECT_TRUE(fs::is_symlink(link));
    }
    // A companion SQLite makes by name beside the file: a dangling log link.
    const fs::path store = project / "companion.sqlite";
    // SQLite forms the log's name by adding "-wal" to the database name and would write through
    // this link.
    fs::create_symlink(outside / "made.sqlite-wal", store.string() + "-wal");
    {
        trace.Clear();
        CSqliteStorageBackend backend(store);
        CStorageContents contents;
        EXPECT_EQ(KY_R_ACCESS_DENIED, backend.Load(contents));
        EXPECT_TRUE(trace.ContainsPart("the file's companion companion.sqlite-wal is a symbolic link"))
            << trace.Dump();
        // The companion is checked before the database is made: a refusal must not leave a new
        // file behind.
        EXPECT_FALSE(fs::exists(store));
    }
    // Covers the dangling database link and the dangling log link together.
    EXPECT_TRUE(Listing(outside).empty());
    EXPECT_EQ(targetBytes, Bytes(target));

    // A project below a linked folder opens.
    const fs::path viaLink = Host().Root() / "linked-project";
    fs::create_directory_symlink(project, viaLink);
    CSqliteStorageBackend backend(viaLink / "store.sqlite");
    CStorageContents contents;
    EXPECT_EQ(0, backend.Load(contents)) << trace.Dump();
    // The store lies in the real folder, reached through the link above it; only the file itself
    // and its companions may not be links.
    EXPECT_TRUE(fs::is_regular_file(project / "store.sqlite"));
}

// No descriptor of an open store (the lock, SQLite's file, log and index)
// passes to a program the process starts.
TEST_F(SqliteStoreTest, EveryDescriptorOfAnOpenStoreIsCloseOnExec)
{
    SeedSample();
    size_t seen = 0;
    // On Linux this folder has one link for each descriptor of the process, named after its number
    // and pointing to the open file.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        // Comparing by the beginning of the path also takes in the log and index, whose names are
        // the database's with a suffix. Entries whose link cannot be read are passed over.
        if (error || target.string().rfind(m_File.string(), 0) != 0)
            continue;
        ++seen;
        // The name of the entry is the descriptor number that fcntl needs.
        const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << target;
    }
    // Without this the test would also pass if the loop had matched nothing.
    EXPECT_GE(seen, 2u) << "the lock and SQLite's own";
}

// Serials the file keeps or stores out of range, or a kept next serial that a
// stored one reaches, are damage: the file is refused and left as it was.
TEST_F(SqliteStoreTest, SerialsOutOfRangeAreRefusedAsDamage)
{
    struct Case
    {
        const char* Name;
        const char* Sql;
        const char* Reason;
    };
    // Each statement damages a valid store in one place. The limits are met closely: 4294967296 is
    // the first number above 32 bits, and a next serial equal to a stored serial or link target is
    // already too low, as it has to be greater. 1e19 lies above 9223372036854775807, the largest
    // integer SQLite keeps.
    const Case cases[] = {
        {"negative next serial", "UPDATE store SET value = -5 WHERE key = 'next_serial';",
         "the kept next serial is out of range"},
        {"next serial 0", "UPDATE store SET value = 0 WHERE key = 'next_serial';",
         "the kept next serial is out of range"},
        {"next serial above INT64_MAX", "UPDATE store SET value = 1e19 WHERE key = 'next_serial';",
         "the kept next serial is out of range"},
        {"next serial as text", "UPDATE store SET value = 'seven' WHERE key = 'next_serial';",
         "the kept next serial is out of range"},
        {"next serial not above a stored one",
         "UPDATE store SET value = (SELECT max(serial) FROM objects) WHERE key = 'next_serial';",
         "is not above the stored serial"},
        {"no next serial", "DELETE FROM store WHERE key = 'next_serial';", "it keeps no next serial"},
        {"negative stored serial",
         "UPDATE objects SET serial = -5 WHERE serial = (SELECT max(serial) FROM objects);",
         "a stored serial is out of range"},
        {"negative link target", "UPDATE links SET target = -1;",
         "a stored link names a serial out of range"},
        {"next serial not above a link target",
         "UPDATE links SET target = (SELECT value FROM store WHERE key = 'next_serial');",
         "is not above the stored serial"},
        {"REF number above 32 bits", "UPDATE store SET value = 4294967296 WHERE key = 'ref_number';",
         "the kept REF number is out of range"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.Name);
        // The distance from the start of the table gives the case its number, from
        // serials-0.sqlite on, so no case works on a file another one has damaged.
        const fs::path file =
            MakeStoreFile(std::string("serials-") + std::to_string(&test - cases) + ".sqlite");
        // Possible because MakeStoreFile has closed the store again.
        Sql(file, test.Sql);
        const std::string bytes = Bytes(file);
        TraceCapture trace;
        trace.SetLevel("PI", "ObjectFramework", 2);
        // Opens the file just damaged, since MakeStoreFile left the host's setting on it.
        EXPECT_EQ(KY_R_INCONSISTENT_CONFIGURATION, TryStart());
        EXPECT_TRUE(trace.ContainsPart("the database file " + file.string() +
                                       " cannot be used: the file is damaged: "))
            << trace.Dump();
        EXPECT_TRUE(trace.ContainsPart(test.Reason)) << trace.Dump();
        // The refusal must not have repaired or rewritten anything.
        EXPECT_EQ(bytes, Bytes(file));
    }
}

// A file whose next serial is the last one the file can keep: a creation
// needing it is refused, nothing is written, and the file still opens (it
// used to keep a next serial above INT64_MAX and was refused as damaged).
TEST_F(SqliteStoreTest, ACreationBeyondTheLastSerialIsRefusedAndTheFileStillOpens)
{
    const fs::path file = MakeStoreFile("last-serial.sqlite");
    // The highest signed 64-bit number. As a kept next serial it is still in range, so the start
    // below succeeds.
    Sql(file, "UPDATE store SET value = 9223372036854775807 WHERE key = 'next_serial';");
    ASSERT_EQ(0, TryStart());
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    Create(transaction, L"Template", Id(30), Get(transaction, kRuntime));
    // Giving out this serial would need a next one of 9223372036854775808, which the file cannot
    // keep, so the commit is refused as a whole.
    EXPECT_EQ(KY_R_FAIL, Commit(transaction));
    EXPECT_TRUE(trace.ContainsPart("the store has no serial left for a new object")) << trace.Dump();
    // A next serial written out of range would show here, as the start would then refuse the file
    // as damaged.
    EXPECT_EQ(0, TryStart());
    EXPECT_FALSE(Committed(Id(30)));
}

// Another application's file with a transaction it never ended: refused, its
// journal and its bytes left for that application to undo.
TEST_F(SqliteStoreTest, AnUnfinishedTransactionOfAnotherApplicationIsLeftAlone)
{
    m_Manager.Release();
    Host().CloseObjectStores();
    const fs::path file = Host().Root() / "unfinished.sqlite";
    // The foreign table with its row is committed and closed; the unfinished transaction comes on
    // top of it.
    Sql(file, "CREATE TABLE notes(text); INSERT INTO notes VALUES('keep me');");
    ASSERT_EQ(-1,
              InChild(
                  [&]
                  {
                      sqlite3* db = nullptr;
                      // An exit code of 1 differs from the expected -1, so a failed opening is not
                      // taken for the kill.
                      if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
                          return 1;
                      // A small cache writes the journal and the file
                      // long before the commit.
                      sqlite3_exec(db,
                                   "PRAGMA cache_size=1; BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                   "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO notes SELECT "
                                   "printf('%0500d', i) FROM n;",
                                   nullptr, nullptr, nullptr);
                      // Killed before a commit or rollback: the journal stays beside a file that
                      // already has some of the 2000 rows of 500 characters.
                      kill(getpid(), SIGKILL);
                      return 2;
                  }));
    // Makes sure there is an unfinished transaction to find.
    ASSERT_GT(fs::file_size(file.string() + "-journal"), 0u);
    const std::string bytes = Bytes(file);
    const std::string journal = Bytes(file.string() + "-journal");
    TraceCapture trace;
    trace.SetLevel("PI", "ObjectFramework", 2);
    CSqliteStorageBackend backend(file);
    CStorageContents contents;
    // An ordinary SQLite connection would roll the journal back on its first read and so change
    // the file and delete the journal. The back end has to refuse before that, which the two
    // comparisons below confirm.
    EXPECT_EQ(KY_R_INCONSISTENT_CONFIGURATION, backend.Load(contents));
    EXPECT_TRUE(trace.ContainsPart("the file has an unfinished transaction of another application"))
        << trace.Dump();
    EXPECT_EQ(bytes, Bytes(file));
    EXPECT_EQ(journal, Bytes(file.string() + "-journal"));
}
} // namespace
