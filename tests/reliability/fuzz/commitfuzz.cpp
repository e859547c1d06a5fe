/*
 * Turns one byte string into a batch of create, set, delete and unknown items, commits it to a
 * live service and judges the outcome. While the bytes are decoded, each item goes both into the
 * batch and into a small model of the store, which assumes that the call will succeed. After the
 * commit a failed call must have left the store's text as it was, and a successful one must match
 * the model unless the model met an item it cannot follow. The harness object is shared by all
 * inputs, so Initialize has to run before Reset, Run or RefsOf can reach the host. Each input ends
 * with a reset to the baseline and a handle count, and a broken rule aborts the process.
 */
#include "commitfuzz.h"

#include "../reliabilityhost.h"

#include "support/transactiondata.h"

#include "framework/kyarray.h"
#include "framework/kycompptr.h"
#include "framework/kyhandles.h"
#include "framework/kymap.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "host/objectframework/objectframework_testing.h"
#include "host/scheduler/schedulertesting.h"
#include "objectmodel/objectmodeltable.h"
#include <kycore/kycollections.h>
#include <kycore/kycore_testing.h>
#include <pi/piarrays.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace KyCommitFuzz
{
namespace
{
namespace Testing = HostRuntime::ObjectFrameworkTesting;
using Access = KESH::CKESHServiceTestAccess;
using KyReliability::CServiceHost;
using KyTest::CBatch;
using KyTest::CRecordingConfigurationReply;
using KyTest::CTransactionDraft;

// ---- ids -------------------------------------------------------------------

CKyUUID Id(uint32_t n)
{
    // Only the first field varies, so a number gives the same id in each run and a saved input
    // replays alike. The callers keep their ranges apart: below 0x0F for pool objects, 0x100 to
    // 0x107 for transactions, 0x1000 up for items of an input, 0x900 and 0x9000 up for the reset.
    return CKyUUID(KYUUID{0xF0220000u + n, 0x19, 0x19, {1, 2, 3, 4, 5, 6, 7, 8}});
}

// The object pool: the runtime, the baseline objects, and ids for new ones.
constexpr uint32_t kRuntime = 0;
// The numbers 1 to 6 serve both as index into the pool and as argument of Id, so pool entry n has
// the id Id(n). Index 0 is the exception: RunOne puts the service's own runtime id there. The
// baseline leaves 7 to 14 unused, which gives creates an id that is still free.
constexpr uint32_t kTemplate = 1;
constexpr uint32_t kRecurrent = 2;
constexpr uint32_t kTag = 3;
constexpr uint32_t kTask = 4;
constexpr uint32_t kStorage = 5;
constexpr uint32_t kList = 6;
constexpr uint32_t kPoolSize = 15;

// The spelling of an id that keys the maps here. It has to agree with the spelling in the store's
// dump, because Parse takes its keys straight from that text and the model looks them up with this
// one.
std::string Text(const CKyUUID& id)
{
    return id.ToString().ToUtf8();
}

// Ends in abort so that the fuzzer sees a crash and keeps the input. It also means that the exit
// handler set in Initialize does not run on this path.
[[noreturn]] void Broken(const std::string& what, const std::string& detail = {})
{
    // Flushed before the message, so that verbose lines already printed are not lost with the
    // abort.
    std::fflush(stdout);
    std::fprintf(stderr, "commit fuzz: invariant broken: %s\n%s\n", what.c_str(), detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// ---- the object model, by type name ---------------------------------------------

struct CTypeFacts
{
    const KyObjectModel::CTypeDefinition* Definition = nullptr;
    // Own and inherited attributes together; where a type and its base share an id, the entry of
    // the derived type stands.
    std::map<uint32_t, PI::AttributeType> Attributes;
    // Relation id and uuid attribute id -> relation name.
    std::map<uint32_t, std::string> Relations;
    // RunOne picks from this list by index, attributes first and relations after them, each part
    // in rising order of id. An id that is both an attribute and a relation stands here twice.
    std::vector<uint32_t> Ids; // every attribute, relation and uuid id
};

// The object model flattened for lookup by name and by type id. The definitions are pointed to,
// not copied, so they must outlive this object.
class CModelTables
{
public:
    CModelTables()
    {
        // The names go in first, in a pass of their own: the second pass climbs to base types by
        // name, and a base may stand later in the table than the type that derives from it.
        for (const auto& type : KyObjectModel::Types)
            m_ByName[type.Name->ToUtf8()] = &type;
        for (const auto& type : KyObjectModel::Types)
        {
            CTypeFacts facts;
            facts.Definition = &type;
            // Climbs from the type itself to its root. As emplace leaves an existing key alone,
            // what the derived type says about an id wins over its bases.
            for (const KyObjectModel::CTypeDefinition* t = &type; t != nullptr; t = Base(*t))
            {
                for (const auto& attribute : t->Attributes)
                    facts.Attributes.emplace(attribute.Id, attribute.Type);
                for (const auto& relation : t->Relations)
                {
                    // Both ids of a relation lead to one name, so a set through either of them
                    // replaces the same list of links in the model.
                    facts.Relations.emplace(relation.Id, relation.Name->ToUtf8());
                    facts.Relations.emplace(relation.UuidId, relation.Name->ToUtf8());
                }
            }
            for (const auto& [id, unused] : facts.Attributes)
                facts.Ids.push_back(id);
            for (const auto& [id, unused] : facts.Relations)
                facts.Ids.push_back(id);
            m_Facts[type.Name->ToUtf8()] = std::move(facts);
            // Abstract types and those with type id 0 are left out of the list that creates choose
            // from. ById searches the same list, so the model counts a create of such a type as
            // one that must fail.
            if (!type.Abstract && type.TypeId != 0)
                m_Concrete.push_back(&type);
        }
    }

    // Null for a name the model does not know. The pointer stays good for the whole process, since
    // the table behind it is a static that does not change once built.
    const CTypeFacts* Facts(const std::string& name) const
    {
        auto it = m_Facts.find(name);
        return it == m_Facts.end() ? nullptr : &it->second;
    }
    const KyObjectModel::CTypeDefinition* ById(uint32_t typeId) const
    {
        for (const auto* type : m_Concrete)
            if (type->TypeId == typeId)
                return type;
        return nullptr;
    }
    // In the order of the object model's table. RunOne takes an index modulo the size, so adding
    // or moving a type changes what a saved input creates.
    const std::vector<const KyObjectModel::CTypeDefinition*>& Concrete() const { return m_Concrete; }

private:
    // Null ends the climb in the constructor, both for a root without a base name and for a base
    // name that is not in the table.
    const KyObjectModel::CTypeDefinition* Base(const KyObjectModel::CTypeDefinition& type) const
    {
        if (type.BaseName == nullptr || type.BaseName->IsEmpty())
            return nullptr;
        auto it = m_ByName.find(type.BaseName->ToUtf8());
        return it == m_ByName.end() ? nullptr : it->second;
    }

    std::map<std::string, const KyObjectModel::CTypeDefinition*> m_ByName;
    std::map<std::string, CTypeFacts> m_Facts;
    std::vector<const KyObjectModel::CTypeDefinition*> m_Concrete;
};

const CModelTables& Tables()
{
    // Built at the first use and kept, so pointers from Facts, ById and Concrete can be held
    // without care for their lifetime.
    static const CModelTables tables;
    return tables;
}

// ---- the store as structure, read from its canonical text ------------------------

struct CObjectState
{
    std::string Type;
    // Stays empty when the object's line has no parent part.
    std::string Parent;
    std::map<uint32_t, std::string> Attributes; // value as the store's text writes it
    // Target ids by relation name, in the order of the store. The order counts in comparisons,
    // since these are compared as vectors.
    std::map<std::string, std::vector<std::string>> Links;

    // Compares type, parent, attributes and links member by member; the check after each reset
    // compares whole stores with it.
    friend bool operator==(const CObjectState&, const CObjectState&) = default;
};
using CStoreState = std::map<std::string, CObjectState>;

// Splits at blanks outside the quotes of texts (a quote inside a text is
// always written escaped).
std::vector<std::string> Tokens(const std::string& line)
{
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    for (char c : line)
    {
        if (c == '"')
            quoted = !quoted;
        // A blank inside quotes belongs to the text: the line X T @2="a b" gives the three tokens
        // X, T and @2="a b", not four.
        if (c == ' ' && !quoted)
        {
            tokens.push_back(std::move(current));
            current.clear();
        }
        else
            current.push_back(c);
    }
    // The last token has no blank after it and is added here. An empty line therefore gives one
    // empty token, which Parse rejects because it wants an id and a type at least.
    tokens.push_back(std::move(current));
    return tokens;
}

// Reads one object per line, such as X T parent P @2="a b" ->N[A,B]: id, type, then parts in any
// order. Attribute values are kept as written, because the model compares them as text. A part of
// another form is passed over, while a line with fewer than two tokens aborts.
CStoreState Parse(const std::string& dump)
{
    CStoreState state;
    size_t start = 0;
    while (start < dump.size())
    {
        const size_t end = dump.find('\n', start);
        const std::string line = dump.substr(start, end - start);
        // A last line without a line break gives npos; the substr above then takes the rest of the
        // text, and this ends the loop.
        start = end == std::string::npos ? dump.size() : end + 1;
        const std::vector<std::string> tokens = Tokens(line);
        if (tokens.size() < 2)
            Broken("an unreadable line of the store", line);
        CObjectState object;
        object.Type = tokens[1];
        for (size_t i = 2; i < tokens.size(); ++i)
        {
            const std::string& token = tokens[i];
            // The parent's id is a token of its own, so the index moves past it and the loop does
            // not read it as a part.
            if (token == "parent" && i + 1 < tokens.size())
                object.Parent = tokens[++i];
            else if (token.starts_with("@"))
            {
                // Splits at the first equals sign only, so a value may hold more of them. In @68=V
                // the number is the two characters from index 1, and all after the sign is the
                // value.
                const size_t equals = token.find('=');
                object.Attributes[static_cast<uint32_t>(std::stoul(token.substr(1, equals - 1)))] =
                    token.substr(equals + 1);
            }
            else if (token.starts_with("->"))
            {
                const size_t open = token.find('[');
                std::vector<std::string>& targets = object.Links[token.substr(2, open - 2)];
                // Cuts off the arrow, the name and both brackets. For ->A[x,y], eight characters
                // with the bracket at 3, it takes three characters from index 4: x,y.
                std::string list = token.substr(open + 1, token.size() - open - 2);
                size_t at = 0;
                // Empty brackets skip the loop but leave an entry without targets, which
                // CModel::Check treats like no entry at all.
                while (at < list.size())
                {
                    const size_t comma = list.find(',', at);
                    targets.push_back(
                        list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                    at = comma == std::string::npos ? list.size() : comma + 1;
                }
            }
        }
        state[tokens[0]] = std::move(object);
    }
    return state;
}

// ---- values ---------------------------------------------------------------------

// A variant array that holds itself at one index: every decoder that follows
// it meets it again. It keeps no reference to itself; ElementAt makes one.
class CSelfArray final : public IKyArrayVariant, public CKyAtomicRefCount
{
public:
    // selfAt runs from 0 to the number of values, the last of which puts the array behind its
    // other elements. The index methods rely on that range.
    CSelfArray(std::vector<CKyVariant> values, uint32_t selfAt)
        : m_Values(std::move(values)), m_SelfAt(selfAt)
    {
    }

    uint32_t AddRef() override { return IncrementRef(); }
    // The object ends itself with its last reference, and the private destructor keeps it from
    // living anywhere but on the heap.
    uint32_t Release() override
    {
        const uint32_t remaining = DecrementRef();
        if (remaining == 0)
            delete this;
        return remaining;
    }
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override
    {
        return KyQueryInterface(iid, ppv, {KyFace<IKyArrayVariant>(IID_IKyArrayVariant, this)});
    }
    KYRESULT Count(uint32_t* count) override
    {
        if (count == nullptr)
            return KY_R_INVALID_ARGUMENTS;
        *count = static_cast<uint32_t>(m_Values.size()) + 1;
        return KY_R_OK;
    }
    // The array reports one element more than it stores. With two values and itself at 1, index 0
    // gives the first value, 1 the array and 2 the second value, which is why indexes beyond its
    // own place are lowered by one. An index equal to the number of stored values is thus still
    // valid.
    KYRESULT ElementAt(uint32_t index, KYVARIANT* value) override
    {
        if (value == nullptr || index > m_Values.size())
            return KY_R_INVALID_ARGUMENTS;
        // The caller's variant is cleared before it is filled, so it must come in initialised.
        KyVariantClear(value);
        if (index == m_SelfAt)
        {
            // The variant handed out owns this reference and gives it back when it is cleared.
            // Without it the caller's clear would release a reference that someone else holds.
            AddRef();
            value->vt = KY_VT_UNKNOWN;
            value->punkVal = static_cast<IKyArrayVariant*>(this);
            return KY_R_OK;
        }
        return KyVariantCopy(value, &m_Values[index < m_SelfAt ? index : index - 1].Get());
    }
    // Gives the address of the stored variant, not a copy. No variant is stored for the array's
    // own place, so that index is refused here although ElementAt answers it.
    KYRESULT ElementPtrAt(uint32_t index, KYVARIANT** value) override
    {
        if (value == nullptr || index > m_Values.size() || index == m_SelfAt)
            return KY_R_INVALID_ARGUMENTS;
        *value = m_Values[index < m_SelfAt ? index : index - 1].GetAddress();
        return KY_R_OK;
    }

private:
    ~CSelfArray() override = default;
    std::vector<CKyVariant> m_Values;
    uint32_t m_SelfAt;
};

// Hands out the input piece by piece. Past the end it gives zeros without moving on, so an input
// of any length, even an empty one, decodes to a complete batch and no caller needs to test for
// the end.
class CReader
{
public:
    CReader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
    uint8_t Byte() { return m_At < m_Size ? m_Data[m_At++] : 0; }
    uint32_t U16() { return Byte() | (uint32_t{Byte()} << 8); }
    uint32_t U32() { return U16() | (U16() << 16); }
    uint64_t U64() { return U32() | (uint64_t{U32()} << 32); }
    bool Done() const { return m_At >= m_Size; }

private:
    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_At = 0;
};

// What the decoder knows while it builds a batch.
struct CPoolObject
{
    CKyUUID Id;
    CKyREF Ref; // null for objects the store does not hold yet
};

// Makes variants out of input bytes. It holds references to the reader, the pool and the arena,
// all of which must outlive it, and it reads from the same reader as RunOne, so the two take turns
// on one stream of bytes.
class CValueMaker
{
public:
    CValueMaker(CReader& in, const std::vector<CPoolObject>& pool, std::deque<uint64_t>& arena)
        : m_In(in), m_Pool(pool), m_Arena(arena)
    {
    }

    // Makes a value of any kind, whether or not something can take it. depth counts the variants
    // and arrays around this one; the nesting kinds stop recursing at a limit, so a long input
    // cannot exhaust the stack.
    CKyVariant Value(uint32_t depth)
    {
        // The numbers 0 to 22 have cases of their own and 23 falls to the default. Both 9 and 10
        // make a text, which makes texts twice as likely as another kind.
        const uint8_t kind = m_In.Byte() % 24;
        switch (kind)
        {
        case 0:
            return CKyVariant();
        case 1:
        {
            CKyVariant value = CKyVariant::FromBool(true);
            const uint8_t b = m_In.Byte();
            // Writes past what FromBool would allow. A byte of 3 gives 0 and 4 gives 1, but 5
            // leaves remainder 2 and is stored as 5.
            value.GetAddress()->bVal = b % 3 == 2 ? b : b % 3; // 2 and up: not a boolean
            return value;
        }
        case 2:
            return CKyVariant::FromInt32(static_cast<int32_t>(m_In.U32()));
        case 3:
            return CKyVariant::FromUInt8(m_In.Byte());
        case 4:
            // The first byte chooses and the next ones give the value, so half of these numbers
            // stay below 256.
            return CKyVariant::FromUInt32(m_In.Byte() < 128 ? m_In.Byte() : m_In.U32());
        case 5:
            return CKyVariant::FromUInt64(m_In.U64());
        case 6:
            return CKyVariant::FromTimeSpan(static_cast<int64_t>(m_In.U64()));
        case 7:
            // Around the start of 2024, or anything.
            return CKyVariant::FromDateTime(m_In.Byte() < 200
                                                ? 133485408000000000LL + int64_t{m_In.U32()} * 10000000
                                                : static_cast<int64_t>(m_In.U64()));
        case 8:
        {
            std::vector<uint8_t> bytes(m_In.Byte() % 24);
            for (uint8_t& byte : bytes)
                byte = m_In.Byte();
            return CKyVariant::FromBlob(CKyBlob(bytes.data(), bytes.size()));
        }
        case 9:
        case 10:
            // Only a pointer to the characters is passed on, so a zero character that MakeText
            // happened to draw ends the text there.
            return CKyVariant(CKyString(MakeText().c_str()));
        case 11:
            return CKyVariant::FromUUID(PoolId());
        case 12:
        {
            // An even byte leaves the id null. For an odd one the braces fix the order in which
            // the fields read their bytes, left to right, so an input gives the same id with any
            // compiler.
            KYUUID id{};
            if (m_In.Byte() % 2)
                id = KYUUID{m_In.U32(),
                            static_cast<uint16_t>(m_In.U16()),
                            static_cast<uint16_t>(m_In.U16()),
                            {m_In.Byte(), m_In.Byte(), m_In.Byte(), m_In.Byte(), m_In.Byte(), m_In.Byte(),
                             m_In.Byte(), m_In.Byte()}};
            return CKyVariant::FromUUID(id);
        }
        case 13:
            return CKyVariant::FromREF(PoolRef());
        case 14:
        {
            // Starts from a REF with all parts zero and keeps it for an even byte. Otherwise each
            // part is drawn anew, mostly as a single byte and now and then as a full 32 bits.
            CKyREF ref = CKyREF::FromString(L"0.0.0.0.0.0");
            if (m_In.Byte() % 2 && ref)
                for (uint32_t& part : ref.Get()->Parts)
                    part = m_In.Byte() < 200 ? m_In.Byte() : m_In.U32();
            return CKyVariant::FromREF(std::move(ref));
        }
        case 15:
        {
            // A variant inside a variant, as deep as the input says.
            CKyVariant inner = depth < 40 ? Value(depth + 1) : CKyVariant();
            // The nested variant lives in a heap block that passes to the outer value with Attach
            // below, so nothing here frees it once it is attached. Wrapping stops at depth 40,
            // where the innermost variant is empty.
            auto* nested = static_cast<KYVARIANT*>(std::malloc(sizeof(KYVARIANT)));
            if (nested == nullptr)
                return CKyVariant();
            KyVariantInit(nested);
            KyVariantCopy(nested, &inner.Get());
            KYVARIANT raw;
            KyVariantInit(&raw);
            raw.vt = KY_VT_VARIANT;
            raw.pvarVal = nested;
            CKyVariant value;
            value.Attach(raw);
            return value;
        }
        case 16:
        {
            // Zero to four elements. Recursion here runs to depth 24, deeper than the 16 levels
            // that the model's Decode follows, so some arrays are beyond the model on purpose of
            // their depth alone.
            std::vector<CKyVariant> values(m_In.Byte() % 5);
            for (CKyVariant& value : values)
                value = depth < 24 ? Value(depth + 1) : CKyVariant();
            CKyCompPtr<IKyArrayVariant> array;
            CKyArrayVariant::Create(values, array.PutOut());
            return CKyVariant::FromUnknown(array.Get());
        }
        case 17:
        {
            CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<IKyArrayString>> array(
                new KyInternal::CKyArrayInterfaceImpl<IKyArrayString>());
            for (uint32_t n = m_In.Byte() % 4; n > 0; --n)
                array->Append(CKyString(MakeText().c_str()));
            return CKyVariant::FromUnknown(static_cast<IKyArrayString*>(array.Get()));
        }
        case 18:
        {
            CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<IKyArrayREF>> array(
                new KyInternal::CKyArrayInterfaceImpl<IKyArrayREF>());
            for (uint32_t n = m_In.Byte() % 4; n > 0; --n)
                array->Append(PoolRef());
            return CKyVariant::FromUnknown(static_cast<IKyArrayREF*>(array.Get()));
        }
        case 19:
        {
            CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>> array(
                new KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>());
            for (uint32_t n = m_In.Byte() % 4; n > 0; --n)
                array->Append(PoolId());
            return CKyVariant::FromUnknown(static_cast<IKyArrayUUID*>(array.Get()));
        }
        case 20:
        {
            std::vector<CKyVariant> values(m_In.Byte() % 3);
            for (CKyVariant& value : values)
                value = depth < 24 ? Value(depth + 1) : CKyVariant();
            // Drawn while values still holds its elements, since the next line moves them out. One
            // more than the size makes each place possible, the end included, and keeps the
            // divisor above zero when there are no other values.
            const uint32_t selfAt = m_In.Byte() % static_cast<uint32_t>(values.size() + 1);
            CKyCompPtr<CSelfArray> array(new CSelfArray(std::move(values), selfAt));
            return CKyVariant::FromUnknown(static_cast<IKyArrayVariant*>(array.Get()));
        }
        case 21:
        {
            // An integer held by reference; the harness keeps the integer
            // alive until the call has ended.
            m_Arena.push_back(m_In.U64());
            KYVARIANT raw;
            KyVariantInit(&raw);
            static constexpr uint16_t kinds[] = {KY_VT_INT32, KY_VT_UINT32, KY_VT_BOOL, KY_VT_UINT16};
            raw.vt = static_cast<uint16_t>(kinds[m_In.Byte() % 4] | KY_VT_BYREF);
            // The address must survive later values of the same batch. Adding at the end of a
            // deque leaves its earlier elements where they are; a vector could move them and leave
            // this pointer dangling. The slot has 64 bits, more than each of the four kinds reads.
            raw.byref = &m_Arena.back();
            CKyVariant value;
            value.Attach(raw);
            return value;
        }
        case 22:
        {
            // A type word that no variant has (the copy refuses it).
            KYVARIANT raw;
            KyVariantInit(&raw);
            // The bit 0x0800 is always set, and 0x4000 and 0x8000 never are. Drawing 0 gives
            // 0x0800, and drawing 0xFFFF gives 0x3FFF.
            raw.vt = static_cast<uint16_t>(0x0800 | (m_In.U16() & 0x37FF));
            CKyVariant value;
            value.Attach(raw);
            return value;
        }
        default:
        {
            // Numbers written as text, for attributes that convert them. Among them are a negative
            // one, one just past 32 bits, a fraction, an empty text and a word.
            static constexpr const wchar_t* numbers[] = {L"3",   L"-1", L"0", L"4294967296",
                                                         L"1.5", L"",   L"2", L"true"};
            return CKyVariant(numbers[m_In.Byte() % 8]);
        }
        }
    }

    // A value of the form the attribute (or relation) takes, mostly: the
    // batches that commit are the ones the model checks.
    CKyVariant ForAttribute(std::optional<PI::AttributeType> type)
    {
        // Bytes from 176 up, about a third of all, give a value of any kind. An exhausted reader
        // gives zero, which lands on the fitting side.
        if (m_In.Byte() >= 176)
            return Value(0);
        // No type stands for a relation. RunOne comes here only with an id that it found among the
        // attributes or the relations, so nothing else arrives without one.
        if (!type)
        {
            // A relation: one object, a text of one, or an array of them.
            switch (m_In.Byte() % 6)
            {
            case 0:
                return CKyVariant::FromUUID(PoolId());
            case 1:
                return CKyVariant::FromREF(PoolRef());
            case 2:
                return CKyVariant(PoolId().ToString());
            case 3:
            {
                CKyCompPtr<KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>> array(
                    new KyInternal::CKyArrayInterfaceImpl<IKyArrayUUID>());
                for (uint32_t n = m_In.Byte() % 3; n > 0; --n)
                    array->Append(PoolId());
                return CKyVariant::FromUnknown(static_cast<IKyArrayUUID*>(array.Get()));
            }
            case 4:
                // An empty value names no object. The model takes it, like an empty array, as a
                // relation set to no targets.
                return CKyVariant();
            default:
                return Value(0);
            }
        }
        switch (*type)
        {
        case PI::AttributeType::DateTime:
            return CKyVariant::FromDateTime(133485408000000000LL + int64_t{m_In.U16()} * 36000000000LL);
        case PI::AttributeType::Int32:
            // The signed cast brings in small negative numbers: a byte of 0xFF becomes -1.
            return CKyVariant::FromInt32(static_cast<int8_t>(m_In.Byte()));
        case PI::AttributeType::String:
        case PI::AttributeType::MultiLanguageString:
            return CKyVariant(CKyString(MakeText().c_str()));
        case PI::AttributeType::TimeSpan:
            return CKyVariant::FromTimeSpan(int64_t{m_In.U16()} * 10000000);
        case PI::AttributeType::UInt32:
        case PI::AttributeType::UInt32Set:
            // One value in four is a decimal text such as 200, which sends the model through its
            // conversion; the others are plain numbers from 0 to 15.
            return m_In.Byte() % 4 == 0 ? CKyVariant(std::to_wstring(m_In.Byte()).c_str())
                                        : CKyVariant::FromUInt32(m_In.Byte() % 16);
        case PI::AttributeType::FileSize:
            return CKyVariant::FromUInt64(m_In.U32());
        case PI::AttributeType::Uuid:
            // The text form leads the model through its parsing of UUID texts, and the two forms
            // of one id have to end up as the same stored value.
            return m_In.Byte() % 2 ? CKyVariant::FromUUID(PoolId()) : CKyVariant(PoolId().ToString());
        case PI::AttributeType::Content:
        {
            std::vector<uint8_t> bytes(m_In.Byte() % 16);
            for (uint8_t& byte : bytes)
                byte = m_In.Byte();
            return CKyVariant::FromBlob(CKyBlob(bytes.data(), bytes.size()));
        }
        case PI::AttributeType::Bool:
            return CKyVariant::FromBool(m_In.Byte() % 2 != 0);
        case PI::AttributeType::Ref:
            return m_In.Byte() % 2 ? CKyVariant::FromREF(PoolRef()) : CKyVariant(PoolRef().ToString());
        default:
            return Value(0);
        }
    }

    // One byte in sixteen gives the null id: 15 and 31 do. Other bytes count round the pool of
    // fifteen, so 7 gives entry 7 and 16 gives entry 1. The pool must not be empty.
    CKyUUID PoolId()
    {
        const uint8_t b = m_In.Byte();
        if (b % 16 == 15)
            return CKyUUID();
        return m_Pool[b % m_Pool.size()].Id;
    }
    CKyREF PoolRef()
    {
        // Objects that were in the store before the call give a clone of their REF, so the pool
        // keeps its own. An entry without one, such as an id that this very batch creates, gives a
        // fixed REF text instead.
        const CPoolObject& object = m_Pool[m_In.Byte() % m_Pool.size()];
        return object.Ref ? object.Ref.Clone() : CKyREF::FromString(L"9.9.9.9.9.9");
    }

    std::wstring MakeText()
    {
        // Modes 0 to 4 are the special texts, and the remaining three of eight make short ones.
        const uint8_t mode = m_In.Byte() % 8;
        std::wstring text;
        switch (mode)
        {
        case 0: // the id of a pool object
            return std::wstring(PoolId().ToString().c_str());
        case 1: // the REF of a pool object
            return std::wstring(PoolRef().ToString().c_str());
        case 2: // half a surrogate pair, alone or in company
            text = L"a";
            // The mask spans both halves of the surrogate range, 0xD800 to 0xDFFF, so the lone
            // half can be a leading or a trailing one.
            text.push_back(static_cast<wchar_t>(0xD800 + (m_In.U16() & 0x7FF)));
            return text;
        case 3: // beyond U+10FFFF
            text.push_back(static_cast<wchar_t>(0x110000 + (m_In.U32() & 0x7FEFFFFF)));
            return text;
        case 4: // long
            // One letter repeated, from 1 up to 262141 times.
            return std::wstring(1 + m_In.U16() * 4, static_cast<wchar_t>(L'a' + m_In.Byte() % 26));
        default:
            // Printable ASCII, one byte a character; 0xE0 and up: any 16 bits.
            for (uint32_t n = m_In.Byte() % 16; n > 0; --n)
            {
                const uint8_t b = m_In.Byte();
                // The remainder keeps the character between 0x20 and 0x7E: a byte of 0x41 gives
                // 0x61, and 0x5F wraps round to 0x20.
                text.push_back(static_cast<wchar_t>(b < 0xE0 ? 0x20 + b % 0x5F : m_In.U16()));
            }
            return text;
        }
    }

private:
    CReader& m_In;
    const std::vector<CPoolObject>& m_Pool;
    std::deque<uint64_t>& m_Arena;
};

// ---- the reference model ------------------------------------------------------

class CModel
{
public:
    // Starts from the store as it was before the call. The items must be applied in the order in
    // which the batch holds them, because a later item may depend on what an earlier one created
    // or deleted. The outcome counts only when the call succeeds.
    CModel(CStoreState state, std::map<std::string, std::string> refs, std::string runtime)
        : m_State(std::move(state)), m_RefToId(std::move(refs)), m_Runtime(std::move(runtime))
    {
    }

    void Create(const CKyUUID& id, uint32_t typeId, const CKyUUID& parent)
    {
        const auto* type = Tables().ById(typeId);
        // Creates that name the null id, an id already in use, a type that is not concrete or a
        // parent that is not there. An object created earlier in the batch counts as there, and
        // one deleted earlier does not.
        if (type == nullptr || id.IsNull() || m_State.count(Text(id)) ||
            (!parent.IsNull() && !m_State.count(Text(parent))))
            return Impossible("a create that must fail");
        CObjectState object;
        object.Type = type->Name->ToUtf8();
        // A null parent means the runtime. The new object starts without attributes and links, so
        // whatever the service stored for it beyond the items shows up in Check as a difference.
        object.Parent = parent.IsNull() ? m_Runtime : Text(parent);
        m_State[Text(id)] = std::move(object);
    }

    void Delete(const CKyUUID& id)
    {
        const std::string key = Text(id);
        if (key == m_Runtime)
            return Impossible("a delete of the runtime");
        if (!m_State.count(key))
            return; // skipped with a warning
        // Deleting an object takes all that lies below it. One pass is not enough, because the map
        // is sorted by id and a grandchild may come before its parent: it is then found only in
        // the next pass. The loop ends with the first pass that adds nothing.
        std::set<std::string> gone{key};
        for (bool grew = true; grew;)
        {
            grew = false;
            for (const auto& [other, object] : m_State)
                if (!gone.count(other) && gone.count(object.Parent))
                    grew = gone.insert(other).second || grew;
        }
        for (const std::string& each : gone)
            m_State.erase(each);
        // Survivors lose their links to what has gone, and the targets left keep their order.
        for (auto& [other, object] : m_State)
            for (auto& [name, targets] : object.Links)
                std::erase_if(targets, [&](const std::string& t) { return gone.count(t) != 0; });
    }

    void Set(const CKyUUID& id, uint32_t attributeId, const CKyVariant& given)
    {
        // What the item's GetNewValue hands out: a copy, refused for a type
        // word that no variant has.
        KYVARIANT handedOut;
        KyVariantInit(&handedOut);
        if (KyVariantCopy(&handedOut, &given.Get()) < 0)
            return Impossible("a value the item cannot copy");
        CKyVariant value;
        value.Attach(handedOut);
        auto it = m_State.find(Text(id));
        if (it == m_State.end())
            return Impossible("a set on an object that is not there");
        // These return without a change and without giving up the model, so the old value is
        // expected to survive. The test stands before the lookup of the type, so it holds for
        // types that lack the attribute as well.
        static const std::set<uint32_t> automatic = {19, 17, 18, 1, 13, 6, 4};
        if (automatic.count(attributeId) || (attributeId == 2 && value.Get().vt == KY_VT_EMPTY))
            return;
        const CTypeFacts* facts = Tables().Facts(it->second.Type);
        if (facts == nullptr)
            return Impossible("an object of an unknown type");
        // Relations are looked up before attributes, so an id found in both is treated as a
        // relation whatever form its value has.
        if (auto relation = facts->Relations.find(attributeId); relation != facts->Relations.end())
        {
            // The uuid attribute of Parent routes to Parent (6), which is set
            // automatically: skipped like it.
            if (relation->second == "Parent")
                return;
            return SetRelation(it->second, relation->second, value);
        }
        auto attribute = facts->Attributes.find(attributeId);
        if (attribute == facts->Attributes.end())
            return Impossible("a set of an attribute the type does not have");
        // Conversions work on this copy, so that what gets stored has the attribute's own type, as
        // it would if the caller had given that type at once.
        CKyVariant adjusted = value;
        KYVARIANT& raw = *adjusted.GetAddress();
        switch (static_cast<uint32_t>(attribute->second))
        {
        case 10:
        case 16:
        {
            const uint16_t target =
                attribute->second == PI::AttributeType::Int32 ? KY_VT_INT32 : KY_VT_UINT32;
            // An empty value stays empty and one of the right type stays as it is. Anything else
            // is converted in place, source and target being the same variant, and a failure there
            // means that the item should not have succeeded.
            if (raw.vt != KY_VT_EMPTY && raw.vt != target && KyVariantChangeType(&raw, &raw, 0, target) < 0)
                return Impossible("a number that does not convert");
            break;
        }
        case 18:
            if (raw.vt == KY_VT_STR)
            {
                // The parser answers an unusable text with the null id, so a text that spells out
                // the null id is refused as well.
                const CKyUUID parsed{CKyString(raw.strVal)};
                if (parsed.IsNull())
                    return Impossible("a UUID text that gives none");
                adjusted = CKyVariant::FromUUID(parsed);
            }
            break;
        case 22:
            if (raw.vt == KY_VT_STR)
            {
                CKyREF parsed = CKyREF::FromString(raw.strVal);
                if (parsed.IsNull())
                    return Impossible("a REF text that gives none");
                adjusted = CKyVariant::FromREF(std::move(parsed));
            }
            break;
        case 19:
            if (raw.vt == KY_VT_STR)
            {
                // Uploaded: the stored value names the file the transfer made.
                m_Unknown.insert({Text(id), attributeId});
                it->second.Attributes.erase(attributeId);
                return;
            }
            break;
        default:
            break;
        }
        // A known value brings the attribute back under comparison after an earlier upload had
        // taken it out.
        m_Unknown.erase({Text(id), attributeId});
        KYVARIANT stored;
        KyVariantInit(&stored);
        // Follows a value held by reference and copies what it points to, so the model keeps the
        // integer itself and not an address in the arena.
        if (KyVariantCopyInd(&stored, &adjusted.Get()) < 0)
            return Impossible("a value that cannot be copied");
        CKyVariant kept;
        kept.Attach(stored);
        // Written by the function that the store's dump is compared with, so the two can be
        // matched as plain text.
        it->second.Attributes[attributeId] = Testing::DumpValue(kept.Get());
    }

    // The store after a successful call must be this.
    void Check(const CStoreState& after) const
    {
        if (m_Unmodelled)
            return;
        // All differences are gathered before the abort, because one wrong item often shows in
        // several objects.
        std::string differences;
        for (const auto& [id, expected] : m_State)
        {
            auto it = after.find(id);
            if (it == after.end())
            {
                differences += "missing " + id + "\n";
                continue;
            }
            const CObjectState& actual = it->second;
            if (actual.Type != expected.Type || actual.Parent != expected.Parent)
                differences += id + ": type or parent " + actual.Type + " " + actual.Parent + ", expected " +
                               expected.Type + " " + expected.Parent + "\n";
            // The ids of both sides together, so that a value which is missing and one which is
            // too many are both found.
            std::set<uint32_t> ids;
            for (const auto& [attribute, unused] : expected.Attributes)
                ids.insert(attribute);
            for (const auto& [attribute, unused] : actual.Attributes)
                ids.insert(attribute);
            for (uint32_t attribute : ids)
            {
                if (m_Unknown.count({id, attribute}))
                    continue;
                auto e = expected.Attributes.find(attribute);
                auto a = actual.Attributes.find(attribute);
                // Keeps an attribute that is absent apart from one that is stored with an empty
                // value.
                const std::string want = e == expected.Attributes.end() ? "(none)" : e->second;
                const std::string got = a == actual.Attributes.end() ? "(none)" : a->second;
                if (want != got)
                    differences +=
                        id + " @" + std::to_string(attribute) + ": " + got + ", expected " + want + "\n";
            }
            auto withoutEmpty = [](const std::map<std::string, std::vector<std::string>>& links)
            {
                // Setting a relation to nothing leaves a name with an empty list in the model. The
                // store may write that or leave the name out, and both count as the same.
                std::map<std::string, std::vector<std::string>> kept;
                for (const auto& [name, targets] : links)
                    if (!targets.empty())
                        kept[name] = targets;
                return kept;
            };
            if (withoutEmpty(expected.Links) != withoutEmpty(actual.Links))
                differences += id + ": other links\n";
        }
        // The loop above starts from the expected objects and cannot see extra ones; this one
        // finds them.
        for (const auto& [id, unused] : after)
            if (!m_State.count(id))
                differences += "unexpected " + id + "\n";
        if (!differences.empty())
            Broken("a committed call differs from the model that applied every item", differences);
    }

    // An item that every service refuses (an unknown item type).
    void Refuse() { Impossible("an item of an unknown type"); }

    bool Unmodelled() const { return m_Unmodelled; }
    // Empty as long as the model has followed each item.
    const std::string& Why() const { return m_Why; }

private:
    // The call answered success, yet this item cannot have succeeded: the
    // model does not follow (the service decides otherwise, and may have a
    // reason to); the call is then only checked for all or nothing.
    void Impossible(const std::string& why)
    {
        // The first reason is kept, since later ones may only follow from it. The flag is never
        // taken back: items after it still change the state, but that state is no longer compared.
        if (!m_Unmodelled)
            m_Why = why;
        m_Unmodelled = true;
    }

    // Replaces the whole list of the relation; it does not add to it. A value that cannot be
    // decoded or that names a missing object leaves the list alone, because the new one is stored
    // only after all its targets were found.
    void SetRelation(CObjectState& object, const std::string& name, const CKyVariant& value)
    {
        std::vector<std::string> refs;
        std::vector<std::string> uuids;
        if (!Decode(value.Get(), refs, uuids, 0))
            return Impossible("a value of relation " + name +
                              " that cannot be decoded: " + Testing::DumpValue(value.Get()));
        // REFs come first and UUIDs after them, however the value mixed them: an array of UUID A
        // followed by the REF of B gives the targets B, A. Duplicates stay.
        std::vector<std::string> targets;
        for (const std::string& ref : refs)
        {
            auto it = m_RefToId.find(ref);
            // The REFs were read before the call, so an object created in this batch can be named
            // by its UUID but not by REF. The second test catches one that an earlier item
            // deleted.
            if (it == m_RefToId.end() || !m_State.count(it->second))
                return Impossible("a REF of no object");
            targets.push_back(it->second);
        }
        for (const std::string& uuid : uuids)
        {
            if (!m_State.count(uuid))
                return Impossible("a UUID of no object");
            targets.push_back(uuid);
        }
        object.Links[name] = std::move(targets);
    }

    static std::string RefText(KYREF ref)
    {
        // Copies, so the REF given remains the caller's to destroy. The text has the same form as
        // the keys that RefsOf writes, which the lookup needs.
        CKyREF copy(ref);
        return copy.ToString().ToUtf8();
    }

    bool DecodeText(const KYCHAR* text, std::vector<std::string>& refs, std::vector<std::string>& uuids)
    {
        const CKyREF ref = CKyREF::FromString(text != nullptr ? text : L"");
        const CKyUUID uuid{CKyString(text != nullptr ? text : L"")};
        const bool isRef = !ref.IsNull();
        // The text must read as exactly one of the two. The sides are equal when both parsers
        // accept it or both refuse it, and either case is a failure; a null text is read like an
        // empty one.
        if (isRef == !uuid.IsNull())
            return false; // neither, or both
        if (isRef)
            refs.push_back(ref.ToString().ToUtf8());
        else
            uuids.push_back(Text(uuid));
        return true;
    }

    // Appends what the value names to the two lists, in the order found, and goes down into
    // arrays. When it returns false the lists may be partly filled, and SetRelation then drops
    // them.
    bool Decode(const KYVARIANT& value, std::vector<std::string>& refs, std::vector<std::string>& uuids,
                uint32_t depth)
    {
        switch (value.vt)
        {
        case KY_VT_EMPTY:
            return true;
        case KY_VT_UUID:
            // A missing pointer counts as the null id, which decodes but is then found to name no
            // object.
            uuids.push_back(Text(value.uuidVal != nullptr ? CKyUUID(*value.uuidVal) : CKyUUID()));
            return true;
        case KY_VT_REF:
            refs.push_back(value.refVal != nullptr ? RefText(value.refVal) : "0.0.0.0.0.0");
            return true;
        case KY_VT_STR:
            return DecodeText(value.strVal, refs, uuids);
        case KY_VT_UNKNOWN:
            break;
        default:
            return false;
        }
        // The depth limit ends an array that holds itself: depths 0 to 15 are opened and the next
        // one fails. A failing element fails the whole value, so such an array never decodes.
        if (value.punkVal == nullptr || depth >= 16)
            return false;
        CKyCompPtr<IKyArrayVariant> variants;
        CKyCompPtr<IKyArrayString> texts;
        CKyCompPtr<IKyArrayREF> refArray;
        CKyCompPtr<IKyArrayUUID> uuidArray;
        // The answers are not looked at, because an interface that is not there leaves its pointer
        // null. An object may offer more than one of the four, and each one it has is read in
        // turn.
        value.punkVal->QueryInterface(IID_IKyArrayVariant, variants.PutOutVoid());
        value.punkVal->QueryInterface(IID_IKyArrayString, texts.PutOutVoid());
        value.punkVal->QueryInterface(IID_IKyArrayREF, refArray.PutOutVoid());
        value.punkVal->QueryInterface(IID_IKyArrayUUID, uuidArray.PutOutVoid());
        if (!variants && !texts && !refArray && !uuidArray)
            return false;
        uint32_t count = 0;
        if (variants && variants->Count(&count) >= 0)
            for (uint32_t i = 0; i < count; ++i)
            {
                CKyVariant element;
                if (variants->ElementAt(i, element.PutOut()) < 0 ||
                    !Decode(element.Get(), refs, uuids, depth + 1))
                    return false;
            }
        count = 0;
        if (texts && texts->Count(&count) >= 0)
            for (uint32_t i = 0; i < count; ++i)
            {
                KYSTR text = nullptr;
                if (texts->ElementAt(i, &text) < 0)
                    return false;
                const bool decoded = DecodeText(text, refs, uuids);
                // The text belongs to this loop, so it is destroyed before the result is tested;
                // otherwise the early return would leave it behind and upset the handle count of
                // the input.
                KyDestroyString(text);
                if (!decoded)
                    return false;
            }
        count = 0;
        if (refArray && refArray->Count(&count) >= 0)
            for (uint32_t i = 0; i < count; ++i)
            {
                KYREF ref = nullptr;
                if (refArray->ElementAt(i, &ref) < 0)
                    return false;
                refs.push_back(ref != nullptr ? RefText(ref) : "0.0.0.0.0.0");
                KyDestroyREF(ref);
            }
        count = 0;
        if (uuidArray && uuidArray->Count(&count) >= 0)
            for (uint32_t i = 0; i < count; ++i)
            {
                KYUUID uuid{};
                if (uuidArray->ElementAt(i, &uuid) < 0)
                    return false;
                uuids.push_back(Text(CKyUUID(uuid)));
            }
        return true;
    }

    CStoreState m_State;
    // From the REF's text to the object's id, as read before the call.
    std::map<std::string, std::string> m_RefToId;
    std::string m_Runtime;
    // Object and attribute pairs whose stored value cannot be foretold; Check passes over them.
    std::set<std::pair<std::string, uint32_t>> m_Unknown;
    bool m_Unmodelled = false;
    std::string m_Why;
};

// ---- the host --------------------------------------------------------------------

struct CHarness
{
    std::unique_ptr<CServiceHost> Host;
    std::string Baseline; // the store after every reset
    std::filesystem::path Fixture;
    // A path that is formed but never written, so an upload from it finds no file.
    std::filesystem::path Missing;
    CStatistics Statistics;
};

// Null until Initialize has run. Statistics and the exit handler test for that; the other
// functions take it for granted.
CHarness* g_Harness = nullptr;

KYRESULT Run(CBatch& batch, CKyCompPtr<CRecordingConfigurationReply>& reply)
{
    CKyCompPtr<PI::ITransactionDataArray> transactions = batch.Build();
    // A new reply for each call, since it counts its calls and RunOne expects exactly one. The
    // caller keeps it to read the report afterwards.
    reply = new CRecordingConfigurationReply();
    return g_Harness->Host->Face()->Commit(transactions, reply);
}

// Puts the store back to the baseline: everything but the runtime goes, the
// baseline objects come again.
void Reset()
{
    // What has to go is read from the store itself, so the reset does not depend on the input, on
    // the model or on whether the call succeeded.
    const CStoreState state = Parse(Testing::Dump(KyReliability::StorageInstance));
    CBatch batch;
    CTransactionDraft& clear = batch.Add(Id(0x900));
    uint32_t item = 0x9000;
    for (const auto& [id, object] : state)
        if (object.Type != "HmiRuntime")
        {
            KYUUID uuid{};
            if (KyUUIDFromString(id.c_str(), &uuid) < 0)
                Broken("an object id the store wrote unreadably", id);
            // An object may already have gone with its parent when its own item comes. Such a
            // delete is skipped, so the order of these items does not matter.
            clear.Delete(Id(item++), uuid);
        }
    CKyCompPtr<CRecordingConfigurationReply> reply;
    if (Run(batch, reply) < 0)
        Broken("the store cannot be emptied", g_Harness->Host->Trace().Dump());
    // A global id deleted in a host transaction cannot be created again in
    // the same one: the baseline comes in a call of its own.
    batch = CBatch();
    // A draft of the new batch; the one used for clearing belonged to the batch that was just
    // replaced. The item numbers run on over both calls, so no item id comes twice in a reset.
    CTransactionDraft& baseline = batch.Add(Id(0x901));
    baseline.Create(Id(item++), Id(kTemplate), 0x1B0001);
    baseline.Set(Id(item++), Id(kTemplate), 2, CKyVariant(L"T"));
    baseline.Create(Id(item++), Id(kRecurrent), 0x1B0003);
    baseline.Set(Id(item++), Id(kRecurrent), 2, CKyVariant(L"R"));
    baseline.Set(Id(item++), Id(kRecurrent), 96, CKyVariant::FromUInt32(1));
    baseline.Set(Id(item++), Id(kRecurrent), 97, CKyVariant::FromDateTime(133485408000000000LL));
    baseline.Set(Id(item++), Id(kRecurrent), 99, CKyVariant::FromUInt32(1));
    baseline.Set(Id(item++), Id(kRecurrent), 104, CKyVariant::FromUInt32(0));
    baseline.Create(Id(item++), Id(kTag), 0x1B0004);
    baseline.Set(Id(item++), Id(kTag), 2, CKyVariant(L"G"));
    baseline.Create(Id(item++), Id(kTask), 0x1B0010);
    baseline.Set(Id(item++), Id(kTask), 2, CKyVariant(L"K"));
    baseline.Set(Id(item++), Id(kTask), 68, CKyVariant::FromBool(true));
    // The objects named here and in the next line were created by earlier items of this draft, and
    // that order has to stay. One is given as a UUID and the other as text.
    baseline.Set(Id(item++), Id(kTask), 70, CKyVariant::FromUUID(Id(kTemplate)));
    baseline.Set(Id(item++), Id(kTask), 72, CKyVariant(Id(kRecurrent).ToString()));
    baseline.Create(Id(item++), Id(kStorage), 0x1B000A);
    baseline.Set(Id(item++), Id(kStorage), 2, CKyVariant(L"S"));
    baseline.Create(Id(item++), Id(kList), 0x1B0014);
    const KYRESULT rc = Run(batch, reply);
    if (rc < 0)
        Broken("the store cannot be put back to its start", g_Harness->Host->Trace().Dump());
    // Drops what the reset itself has traced, so that a dump printed for the next input starts
    // with that input.
    g_Harness->Host->Trace().Clear();
    g_Harness->Host->WaitQuiet();
}

// Does two jobs: it returns the map from REF text to id for the model, and it fills in the REFs of
// the pool. It must therefore run before the first value is made, as PoolRef would otherwise find
// no REF at all.
std::map<std::string, std::string> RefsOf(const CStoreState& state, std::vector<CPoolObject>& pool)
{
    std::map<std::string, std::string> refs;
    CKyCompPtr<PI::ITransactionManager> manager = Access::TransactionManager(g_Harness->Host->Service());
    CKyCompPtr<PI::IObjectModel> model;
    if (!manager || manager->GetModel(model.PutOut()) < 0)
        Broken("no model to read the REFs from");
    for (CPoolObject& object : pool)
    {
        // An id that no object has yet keeps its null REF.
        if (!state.count(Text(object.Id)))
            continue;
        CKyCompPtr<PI::IObject> committed;
        KYREF ref = nullptr;
        if (model->Get(object.Id, committed.PutOut()) < 0 || committed->GetRef(&ref) < 0)
            Broken("an object of the store without a REF", Text(object.Id));
        // The wrapper takes a copy, so the REF received from the object is destroyed right after.
        object.Ref = CKyREF(ref);
        KyDestroyREF(ref);
        refs[object.Ref.ToString().ToUtf8()] = Text(object.Id);
    }
    return refs;
}

// The report the commit owes: one entry per processed transaction,
// all items of each in order; a failure ends the batch at the failing
// transaction, unless ending the host transaction failed after every item.
void CheckReport(const CRecordingConfigurationReply& reply, KYRESULT result,
                 const std::vector<CKyUUID>& transactions, const std::vector<std::vector<CKyUUID>>& items)
{
    // The caller holds the reply's lock while this reads the entries.
    const auto& entries = reply.Entries;
    if (entries.size() > transactions.size())
        Broken("more report entries than transactions");
    if (result >= 0 && entries.size() != transactions.size())
        Broken("a committed call without an entry for every transaction");
    bool lastFailed = false;
    for (size_t t = 0; t < entries.size(); ++t)
    {
        // The entry's own code has to be good even for a transaction that failed; the failure
        // shows only in the codes of its items.
        if (entries[t].Id != transactions[t] || entries[t].Code != KY_R_OK)
            Broken("a report entry with another id or a code", std::to_string(t));
        // Holds for the failing transaction too: the items after the failing one are still listed.
        if (entries[t].Items.size() != items[t].size())
            Broken("a report entry without every item of its transaction", std::to_string(t));
        bool failed = false;
        for (size_t i = 0; i < items[t].size(); ++i)
        {
            if (entries[t].Items[i].Id != items[t][i])
                Broken("an item entry with another id");
            failed = failed || entries[t].Items[i].Code < 0;
        }
        // A failing item is allowed only in the last entry of a failed call. With three
        // transactions and a failure in the second, two entries are right and three are not.
        if (failed && (result >= 0 || t + 1 != entries.size()))
            Broken("a failing item that did not end the batch, or a committed call with a failing item");
        lastFailed = failed;
    }
    // Catches a batch that stopped early without saying why. A failed call with no entries at all
    // ends here too, because a batch has at least one transaction.
    if (result < 0 && !lastFailed && entries.size() != transactions.size())
        Broken("a failed call that stopped before its last transaction without a failing item");
}
} // namespace

int Initialize()
{
    // Makes a second call harmless: the fuzzer's start calls this, and RunOne does so again for
    // each input.
    if (g_Harness != nullptr)
        return 0;
    // Never destroyed: threads of the host may still run while the process
    // ends, and what they reach stays valid.
    g_Harness = new CHarness();
    g_Harness->Host = std::make_unique<CServiceHost>(
        KyReliability::CServiceHostOptions{.DatabaseFile = true, .RealScheduler = true});
    CServiceHost& host = *g_Harness->Host;
    // Set before the service is created. Nothing here moves this clock on, so a trigger made by an
    // input does not come due merely because the run takes long.
    HostRuntime::CSchedulerHost::UseSimulatedClock(HostRuntime::TicksFromCivil({2024, 3, 1, 12, 0, 0}));
    // Millions of calls: the stand-ins keep no record of each.
    Testing::SetCallRecording(false);
    if (host.Create() < 0 || !host.Start() || !Access::Initialized(host.Service()))
        Broken("the service does not start", host.Trace().Dump());
    // The errors of the service, so that a broken invariant shows them.
    host.Trace().SetLevel("KESH", "KESHService", 2);
    g_Harness->Fixture = host.Host().WriteFile("fixture/weekly.xlsx", "sheet");
    g_Harness->Missing = host.Host().Root() / "fixture" / "missing.xlsx";
    // The first reset creates the baseline, and only then is its text taken as the measure for all
    // later ones. It runs after the harness has its host, which Reset reaches through the global.
    Reset();
    g_Harness->Baseline = Testing::Dump(KyReliability::StorageInstance);
    std::atexit(
        []
        {
            const CStatistics s = Statistics();
            std::printf(
                "commit fuzz: %llu inputs, %llu committed, %llu rolled back, %llu committed beyond the "
                "model\n",
                static_cast<unsigned long long>(s.Inputs), static_cast<unsigned long long>(s.Committed),
                static_cast<unsigned long long>(s.RolledBack), static_cast<unsigned long long>(s.Unmodelled));
            std::fflush(stdout);
            // An orderly end: the service's threads stop before the process does.
            if (g_Harness != nullptr && g_Harness->Host)
                g_Harness->Host->Shutdown();
        });
    return 0;
}

int RunOne(const uint8_t* data, size_t size)
{
    Initialize();
    CHarness& harness = *g_Harness;
    ++harness.Statistics.Inputs;
    // Counts from here, after Initialize, so what the host holds for good is not charged to the
    // input. The block below ends the batch, the values and the reply before the count is
    // compared, and the reset has removed the stored objects by then.
    const KyLiveHandleCheck handles;
    {
        // The exact text is kept for the test after a failed call, and its parsed form feeds the
        // model and the choice of attributes.
        const std::string before = Testing::Dump(KyReliability::StorageInstance);
        const CStoreState beforeState = Parse(before);
        const std::string runtime = Text(Access::RuntimeId(harness.Host->Service()));

        std::vector<CPoolObject> pool;
        for (uint32_t n = 0; n < kPoolSize; ++n)
            pool.push_back({n == kRuntime ? Access::RuntimeId(harness.Host->Service()) : Id(n), CKyREF()});
        CModel model(beforeState, RefsOf(beforeState, pool), runtime);

        CReader in(data, size);
        // Declared before the batch, so it is destroyed after it: values held by reference in the
        // items point into it.
        std::deque<uint64_t> arena;
        CValueMaker values(in, pool, arena);
        CBatch batch;
        std::vector<CKyUUID> transactionIds;
        std::vector<std::vector<CKyUUID>> itemIds;
        // The type of each object as the batch goes, for choosing attributes.
        std::map<std::string, std::string> types;
        // Creates add to this list and deletes take nothing out. A set on an object deleted
        // earlier in the batch thus still gets an attribute of its old type, and reaches the
        // service as a plausible item on a missing object.
        for (const auto& [id, object] : beforeState)
            types[id] = object.Type;
        uint32_t nextItem = 0x1000;
        const uint32_t transactionCount = 1 + in.Byte() % 3;
        for (uint32_t t = 0; t < transactionCount; ++t)
        {
            const uint8_t idByte = in.Byte();
            // With only eight ids two transactions of one batch can share one; a byte of 0xFF
            // gives the null id.
            const CKyUUID transactionId = idByte == 0xFF ? CKyUUID() : Id(0x100 + idByte % 8);
            CTransactionDraft& transaction = batch.Add(transactionId);
            transactionIds.push_back(transactionId);
            itemIds.emplace_back();
            const uint32_t itemCount = in.Byte() % 10;
            for (uint32_t i = 0; i < itemCount; ++i)
            {
                const CKyUUID itemId = Id(nextItem++);
                itemIds.back().push_back(itemId);
                // Of sixteen numbers, 0 to 3 create, 4 to 11 set, 12 to 14 delete and 15 makes an
                // unknown item.
                const uint8_t kind = in.Byte() % 16;
                CKyUUID objectId = values.PoolId();
                // The runtime object cannot be put back by the reset after
                // the input, so no input writes it.
                if (kind >= 4 && kind < 12 && objectId == pool[kRuntime].Id)
                    objectId = Id(kTask);
                if (kind < 4)
                {
                    const uint8_t typeByte = in.Byte();
                    const auto& concrete = Tables().Concrete();
                    // Bytes below 240 give a type that can be created, and the rest give any 32
                    // bits, which is nearly always a type that does not exist.
                    const uint32_t typeId =
                        typeByte < 240 ? concrete[typeByte % concrete.size()]->TypeId : in.U32();
                    const uint8_t parentKind = in.Byte() % 4;
                    // No parent, the runtime, any pool id whether or not it has an object, or the
                    // list object of the baseline.
                    const CKyUUID parent = parentKind == 0   ? CKyUUID()
                                           : parentKind == 1 ? pool[kRuntime].Id
                                           : parentKind == 2 ? values.PoolId()
                                                             : Id(kList);
                    transaction.Create(itemId, objectId, typeId, parent);
                    model.Create(objectId, typeId, parent);
                    // Noted even when the create cannot succeed, for example on an id in use; this
                    // only steers the choice of attributes and is not part of the check.
                    if (const auto* type = Tables().ById(typeId))
                        types[Text(objectId)] = type->Name->ToUtf8();
                }
                else if (kind < 12)
                {
                    const uint8_t attributeByte = in.Byte();
                    auto type = types.find(Text(objectId));
                    const CTypeFacts* facts = type == types.end() ? nullptr : Tables().Facts(type->second);
                    uint32_t attributeId = 0;
                    // Most sets use an id that the object's type has. From 220 to 239 the byte
                    // gives a small number, 225 for instance the id 5, and above that any 32 bits.
                    // An object without a known type takes the second way for low bytes too.
                    if (attributeByte < 220 && facts != nullptr && !facts->Ids.empty())
                        attributeId = facts->Ids[attributeByte % facts->Ids.size()];
                    else
                        attributeId = attributeByte < 240 ? attributeByte % 110 : in.U32();
                    std::optional<PI::AttributeType> attributeType;
                    // Tells a relation, which is known but has no attribute type, from an id the
                    // type does not have. The latter gets a value of any kind.
                    bool known = false;
                    if (facts != nullptr)
                    {
                        if (auto a = facts->Attributes.find(attributeId); a != facts->Attributes.end())
                            attributeType = a->second, known = true;
                        known = known || facts->Relations.count(attributeId) != 0;
                    }
                    CKyVariant value = known ? values.ForAttribute(attributeType) : values.Value(0);
                    // A text for a file attribute is a path the service
                    // uploads: only the harness's own file, or one missing.
                    if (facts != nullptr && value.Get().vt == KY_VT_STR)
                        if (auto attribute = facts->Attributes.find(attributeId);
                            attribute != facts->Attributes.end() &&
                            attribute->second == PI::AttributeType::Content &&
                            !facts->Relations.count(attributeId))
                            value = CKyVariant(CKyString(
                                (in.Byte() % 2 ? harness.Fixture : harness.Missing).wstring().c_str()));
                    // The value moves into the item as it is: a copy would
                    // empty a type word that no variant has.
                    if (std::getenv("KY_COMMIT_FUZZ_VERBOSE") != nullptr)
                        std::printf("  set %s @%u = %s\n", Text(objectId).c_str(), attributeId,
                                    Testing::DumpValue(value.Get()).substr(0, 80).c_str());
                    // The model goes first, because the next line moves the value away.
                    model.Set(objectId, attributeId, value);
                    transaction.Set(itemId, objectId, attributeId, std::move(value));
                    continue;
                }
                else if (kind < 15)
                {
                    transaction.Delete(itemId, objectId);
                    model.Delete(objectId);
                }
                else
                {
                    KyTest::CItemDraft unknown;
                    // From 3 to 258, beyond the item types that the batch otherwise uses.
                    unknown.Type = 3 + in.Byte();
                    unknown.Id = itemId;
                    unknown.ObjectId = objectId;
                    transaction.Add(unknown);
                    model.Refuse();
                }
            }
        }

        CKyCompPtr<CRecordingConfigurationReply> reply;
        const KYRESULT result = Run(batch, reply);
        // Work that the commit set off has to end before the dump, or the text could show the
        // store half changed.
        harness.Host->WaitQuiet();
        const std::string after = Testing::Dump(KyReliability::StorageInstance);
        {
            std::lock_guard lock(reply->m_Mutex);
            // Exactly one call is due, for a failed commit as much as for a successful one.
            if (reply->Calls != 1)
                Broken("the configuration callback was called " + std::to_string(reply->Calls) + " times");
            if (reply->Result != result)
                Broken("the callback heard another result than Commit answered");
            CheckReport(*reply, result, transactionIds, itemIds);
            reply->Report = nullptr;
        }
        if (std::getenv("KY_COMMIT_FUZZ_VERBOSE") != nullptr)
            std::printf("  result 0x%08x\n%s", static_cast<unsigned>(result),
                        harness.Host->Trace().Dump().c_str());
        if (result < 0)
        {
            ++harness.Statistics.RolledBack;
            // Compared as text, so a change of a single value is enough: a failed call has to undo
            // all items that had already been applied.
            if (after != before)
                Broken("a failed call changed the store", "before:\n" + before + "after:\n" + after);
        }
        else
        {
            ++harness.Statistics.Committed;
            // Returns at once when the model gave up. Such a call counts both as committed and as
            // beyond the model.
            model.Check(Parse(after));
            if (model.Unmodelled())
            {
                ++harness.Statistics.Unmodelled;
                if (std::getenv("KY_COMMIT_FUZZ_VERBOSE") != nullptr)
                    std::printf("  beyond the model: %s\n", model.Why().c_str());
            }
        }
    }
    // Runs after the block, when the batch and the reply of the input are gone, and before the
    // handles are compared.
    Reset();
    // The runtime object stays (it cannot be deleted), and with it the
    // attributes that inputs gave it; everything else is as at the start.
    auto withoutRuntimeValues = [](const std::string& dump)
    {
        CStoreState state = Parse(dump);
        for (auto& [id, object] : state)
            if (object.Type == "HmiRuntime")
                object.Attributes.clear();
        return state;
    };
    // Without this test an input that leaves something behind would go unnoticed and a later,
    // innocent input would be blamed for it.
    if (const std::string now = Testing::Dump(KyReliability::StorageInstance);
        withoutRuntimeValues(now) != withoutRuntimeValues(harness.Baseline))
        Broken("the store did not come back to its start", "start:\n" + harness.Baseline + "now:\n" + now);
    if (!handles.Balanced())
        Broken("core-library handles left behind", handles.DeltaText());
    return 0;
}

CStatistics Statistics()
{
    // A copy of the counters, all at their defaults before Initialize has run.
    return g_Harness != nullptr ? g_Harness->Statistics : CStatistics{};
}
} // namespace KyCommitFuzz
