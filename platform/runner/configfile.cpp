/*
 * Turns a JSON configuration text into a plan of create, set and delete items whose values already
 * have the type their attribute expects. A file is read whole into memory under a size limit,
 * parsed with a callback that refuses wrong shapes while reading, then walked item by item against
 * the type registry and a snapshot of the model. Items are handled in file order with a growing
 * map of object types, so a set finds an object that an earlier create introduced. Failures come
 * back as false with one message, and an exception thrown in a load step is turned into such a
 * message. A failed load leaves the plan empty, not half filled.
 */
#include "configfile.h"

#include "framework/kyhandles.h"
#include "framework/kystring.h"
#include "host/scheduler/recurrence.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <set>

namespace ReportingHost
{
namespace TF = HostRuntime::TypeFactory;
using Json = nlohmann::json;

namespace
{
constexpr uint64_t TicksPerSecond = HostRuntime::TicksPerSecond;
// What a message quotes of a value or a text the file gave.
constexpr size_t QuotedLength = 60;

// A refusal found while parsing, thrown out of the parser's callback.
struct CRefusal
{
    // Already carries its "item N: " head, because the position is known only while the parser is
    // still inside the item.
    std::string Message;
};

// The latest moment a date and time may name: 9999-12-31T23:59:59.9999999Z.
uint64_t LatestTicks()
{
    // The civil time has whole seconds only, so the last second of 9999 is converted and all but
    // one tick of a further second is added.
    HostRuntime::CCivilTime last;
    last.Year = 9999;
    last.Month = 12;
    last.Day = 31;
    last.Hour = 23;
    last.Minute = 59;
    last.Second = 59;
    return HostRuntime::TicksFromCivil(last) + TicksPerSecond - 1;
}

// The text with its control characters, backslashes and `quote` escaped, cut
// after about `limit` bytes (never inside a UTF-8 sequence).
std::string Escaped(std::string_view text, size_t limit, char quote)
{
    std::string out;
    size_t index = 0;
    for (; index < text.size(); ++index)
    {
        // Taken as unsigned, since bytes of a multi-byte UTF-8 sequence would be negative in a
        // signed char and pass the control character test below.
        const auto c = static_cast<unsigned char>(text[index]);
        // The cut falls between two UTF-8 sequences.
        if (out.size() >= limit && (c & 0xC0) != 0x80)
            break;
        // A `quote` of 0 means the text is shown without quotes, so no quote character needs
        // escaping. Backslashes are escaped in both cases, which keeps a real backslash apart from
        // the escapes added here.
        if ((quote != 0 && c == static_cast<unsigned char>(quote)) || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7F)
        {
            // Backslash, u, four hexadecimal digits and the terminator take seven of the eight
            // bytes; a byte that gets here is at most 0x7F.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        }
        else
            out += static_cast<char>(c);
    }
    // The index stops short of the end only when the loop was cut, so the dots mark a shortened
    // text.
    if (index < text.size())
        out += "...";
    return out;
}

// A text the file gave, between quotes, as a message shows it.
std::string Quoted(std::string_view text, char quote = '\'', size_t limit = QuotedLength)
{
    // The limit applies to the escaped text, so the two quotes and possible dots come on top of
    // it.
    return quote + Escaped(text, limit, quote) + quote;
}

// A JSON value as a message shows it, never longer than about 60 characters.
// A value is a scalar or a list of them (the parser refuses deeper nesting),
// so nothing below a list's elements is looked into.
std::string Describe(const Json& json)
{
    // Texts go through Quoted so that they are cut and escaped. What remains for dump() is a
    // number, a boolean or null, which is short by nature.
    const auto scalar = [](const Json& value) -> std::string
    {
        if (value.is_string())
            return Quoted(value.get_ref<const std::string&>(), '"');
        if (value.is_array())
            return value.empty() ? "[]" : "[...]";
        if (value.is_object())
            return value.empty() ? "{}" : "{...}";
        return value.dump();
    };
    if (!json.is_array())
        return scalar(json);
    std::string text = "[";
    for (const Json& element : json)
    {
        // The length is tested before an element is added, so an element that was begun is shown
        // up to its own limit and only the ones after it become dots.
        if (text.size() > QuotedLength)
        {
            text += ", ...";
            break;
        }
        // The text starts as "[", so a size above one means that an element is already there and
        // needs a comma.
        if (text.size() > 1)
            text += ", ";
        text += scalar(element);
    }
    return text + "]";
}

// Edit distance of two words, letters compared without case, a swap of two
// neighbours counted as one edit.
size_t Distance(const std::string& a, const std::string& b)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which the bytes of non-ASCII text can be.
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // d[i][j] is the number of edits that turn the first i letters of `a` into the first j letters
    // of `b`. Row 0 and column 0 are pure insertions and deletions, and the last cell is the
    // answer.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j)
        {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two letters that match crosswise cost one edit on top of the cell before both.
            // "craete" is thus 1 away from "create", where two replacements would make it 2.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// "; <what>: A, B, C".
std::string Listed(const std::string& what, const std::vector<std::string>& words)
{
    std::string list;
    for (const std::string& word : words)
        list += (list.empty() ? "" : ", ") + word;
    return "; " + what + ": " + list;
}

// "; did you mean 'X'?" when one valid word is close to the given one, else
// the valid words: "; <what>: A, B, C".
std::string Suggestion(const std::string& given, const std::vector<std::string>& valid,
                       const std::string& what)
{
    // Words far longer than any valid one are not compared letter by letter.
    if (given.size() <= 64)
    {
        const std::string* best = nullptr;
        // One more than the largest distance accepted, as the test below is strict. A word of 6
        // letters allows 2 edits, since 6 / 4 is below 2; a word of 12 letters allows 3.
        size_t bestDistance = std::max<size_t>(2, given.size() / 4) + 1;
        for (const std::string& word : valid)
        {
            const size_t distance = Distance(given, word);
            // Strictly less, so among equally close words the one listed first wins.
            if (distance < bestDistance)
            {
                best = &word;
                bestDistance = distance;
            }
        }
        if (best != nullptr)
            return "; did you mean '" + *best + "'?";
    }
    return Listed(what, valid);
}

// Registry names are wide text, while messages and the file's own texts are UTF-8 bytes.
std::string Utf8(const std::wstring& text)
{
    return CKyString(text.c_str()).ToUtf8();
}

// The null GUID counts as a failure even though it is well formed. A draft uses a null ParentId
// for "no parent", so a parent the file does give can't be mistaken for none.
bool ParseUuid(const std::string& text, CKyUUID& id)
{
    KYUUID parsed{};
    if (KyUUIDFromString(text.c_str(), &parsed) != 0)
        return false;
    id = parsed;
    return !id.IsNull();
}

// A REF of six zeros is refused as well, since RefText writes that text for a null REF. The lookup
// of a model object's REF relies on this to report an object that has none.
bool ParseRef(const std::string& text, CKyREF& ref)
{
    CKyString wide(text.c_str());
    KYREF parsed = nullptr;
    if (wide.IsEmpty() || KyStringToREF(wide.c_str(), &parsed) != 0 || parsed == nullptr)
        return false;
    bool nonZero = false;
    for (uint32_t part : parsed->Parts)
        nonZero = nonZero || part != 0;
    // `ref` has to be made from the parsed REF before KyDestroyREF releases it.
    ref = CKyREF(parsed);
    KyDestroyREF(parsed);
    return nonZero;
}

// `count` decimal digits at `at`.
bool Digits(std::string_view text, size_t at, size_t count, uint32_t& number)
{
    // The length is tested first, so callers may ask for digits past the end of a short text and
    // simply get false. `number` may be changed even then.
    if (at + count > text.size())
        return false;
    number = 0;
    for (size_t index = at; index < at + count; ++index)
    {
        if (text[index] < '0' || text[index] > '9')
            return false;
        number = number * 10 + static_cast<uint32_t>(text[index] - '0');
    }
    return true;
}

// Decimal digits followed by one unit s, m, h or d, e.g. "20s": the ticks, at
// most `largest`.
bool ParseAmount(std::string_view text, uint64_t largest, uint64_t& ticks)
{
    // A unit alone, such as "s", has no amount and is refused.
    if (text.size() < 2)
        return false;
    uint64_t scale = 0;
    switch (text.back())
    {
    case 's':
        scale = TicksPerSecond;
        break;
    case 'm':
        scale = 60 * TicksPerSecond;
        break;
    case 'h':
        scale = 3600 * TicksPerSecond;
        break;
    case 'd':
        scale = 86400 * TicksPerSecond;
        break;
    default:
        return false;
    }
    uint64_t amount = 0;
    for (size_t index = 0; index + 1 < text.size(); ++index)
    {
        const char c = text[index];
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying that amount * 10 + digit stays within largest / scale, so
        // neither that step nor the final product overflows. With a largest of 1e11 seconds and
        // unit d the bound is 1157407: after 115740, digit 7 passes because (1157407 - 7) / 10 is
        // 115740, and digit 8 fails because the quotient drops to 115739. The bound must be at
        // least 9, or the subtraction would wrap.
        if (amount > (largest / scale - digit) / 10)
            return false;
        amount = amount * 10 + digit;
    }
    ticks = amount * scale;
    return true;
}

// The keys of the file's top object and of its items.
const std::vector<std::string>& TopKeys()
{
    // The parser callback and LoadDocument both use this list, and its order is the order in which
    // a message names the keys.
    static const std::vector<std::string> keys{"items", "description"};
    return keys;
}
const std::vector<std::string>& ItemKeys()
{
    // Holds the keys of all three item kinds together, because the parser meets keys before the
    // kind is settled. KeysOf narrows them afterwards, so a new item key has to be added in both
    // places.
    static const std::vector<std::string> keys{"create",    "id",    "parent", "set",
                                               "attribute", "value", "delete", "description"};
    return keys;
}

// The parser's callback: refuses, while the document is read and before any
// value of the wrong shape is built, what a configuration cannot hold: a list
// or an object anywhere but as the file, its item list, an item or an item's
// value list (so a value is a scalar or a list of scalars and nothing nests
// deeper), an item that is not an object or holds not exactly one of the item
// kinds, an unknown key, a key given twice in one object, a text holding NUL
// and a text longer than MaxTextBytes. It knows which item it is in, for the
// message.
class CParseChecks
{
public:
    // Refuses by throwing and otherwise returns true: returning false would make the library drop
    // the value silently and read on. The depth is not needed, as the frame stack already tells
    // where the parser is.
    bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed)
    {
        switch (event)
        {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // Counted at its start, so a list or object is charged before its content is read.
            CountValue();
            // RoleOfNew looks at the parent, which is still the top of the stack here, so it has
            // to run before the new frame is pushed.
            m_Frames.push_back({RoleOfNew(event == Json::parse_event_t::object_start), 0, {}, {}});
            break;
        case Json::parse_event_t::key:
            Key(parsed.get_ref<const std::string&>());
            break;
        case Json::parse_event_t::value:
            CountValue();
            if (parsed.is_string())
                CheckText(parsed.get_ref<const std::string&>());
            // Only the item list is strict about scalars here. A number under "id" or a lone
            // scalar as the whole document passes the callback and is refused by LoadDocument.
            if (!m_Frames.empty() && m_Frames.back().Role == CRole::List)
                Refuse("is not an object");
            Counted();
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            // Tested before the frame is popped and counted, so that a refusal still names this
            // item and not the next one.
            if (m_Frames.back().Role == CRole::Item)
            {
                const std::set<std::string>& keys = m_Frames.back().Keys;
                if (keys.count("create") + keys.count("set") + keys.count("delete") != 1)
                    Refuse("must hold exactly one of \"create\", \"set\" and \"delete\"");
            }
            m_Frames.pop_back();
            // After the pop the top frame is the parent, whose count of finished children goes up
            // by one.
            Counted();
            break;
        }
        return true;
    }

    // "item N: " while the parser is inside the item list, else "".
    std::string Where() const
    {
        // Count holds the finished items, so the one being read is the next: with two items done
        // the message says "item 3: ". A syntax error between two items is likewise put to the
        // item that should follow.
        for (const CFrame& frame : m_Frames)
            if (frame.Role == CRole::List)
                return "item " + std::to_string(frame.Count + 1) + ": ";
        return {};
    }

private:
    enum class CRole
    {
        File,  // the top object
        List,  // the item list
        Item,  // an item
        Values // the list an item's "value" holds
    };
    struct CFrame
    {
        CRole Role = CRole::File;
        // Children finished so far, not those begun.
        size_t Count = 0;
        // The key read last, which tells RoleOfNew what a list or object starting now belongs to.
        std::string Key;
        // The keys seen in this object, for finding repeats and for counting the item kinds at its
        // end.
        std::set<std::string> Keys;
    };

    // The role of a list or object that starts here; refuses one that cannot
    // be here.
    CRole RoleOfNew(bool object) const
    {
        // A document that is itself a list is taken as the item list, so the object around "items"
        // is optional.
        if (m_Frames.empty())
            return object ? CRole::File : CRole::List;
        const CFrame& parent = m_Frames.back();
        switch (parent.Role)
        {
        case CRole::File:
            // Unknown keys were refused when they were read, so another key here is "description",
            // which takes no list or object.
            if (parent.Key != "items")
                Refuse("\"" + parent.Key + "\" must be a text");
            if (object)
                Refuse("\"items\" is not a list");
            return CRole::List;
        case CRole::List:
            if (!object)
                Refuse("is not an object");
            return CRole::Item;
        case CRole::Item:
            // Of the item keys only "value" may hold a list; the others are texts.
            if (parent.Key != "value")
                Refuse("\"" + parent.Key + "\" must be a text");
            if (object)
                Refuse("a value is a text, a number, true, false, null or a list of them, not an object");
            return CRole::Values;
        // A list or object inside a value list goes on to the refusal below, whichever of the two
        // it is.
        case CRole::Values:
            break;
        }
        Refuse(
            "values nest deeper than a configuration file holds (a value is a text, a number, true, false, "
            "null or a list of them)");
    }

    void Key(const std::string& key)
    {
        // Checked like any other text, so a key that is too long or holds a NUL is refused before
        // it is stored or compared.
        CheckText(key);
        CFrame& frame = m_Frames.back();
        // The JSON library itself accepts a repeated key and keeps just one of the values, so the
        // repeat can only be noticed here, while reading.
        if (!frame.Keys.insert(key).second)
            Refuse("the key " + Quoted(key, '"') + " is given twice");
        // Objects occur only as the file or as an item, as RoleOfNew refuses them elsewhere, so
        // two key lists are enough.
        const bool top = frame.Role == CRole::File;
        const std::vector<std::string>& allowed = top ? TopKeys() : ItemKeys();
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            Refuse("unknown key " + Quoted(key, '"') + (top ? " in the file" : " in an item") +
                   Suggestion(key, allowed, top ? "the keys it may hold" : "the keys an item may hold"));
        frame.Key = key;
    }

    void CheckText(const std::string& text) const
    {
        // Texts are later handed on through c_str(), where a NUL would silently cut off the rest.
        if (text.find('\0') != std::string::npos)
            Refuse("a text holds a NUL character (\\u0000): " + Quoted(text, '"'));
        if (text.size() > MaxTextBytes)
            Refuse("a text is longer than 1 MiB (" + std::to_string(text.size()) + " bytes)");
    }
    // What the parsed document costs in memory is bounded by the number of
    // its values, whatever their size in the file.
    void CountValue()
    {
        // The count is raised before the comparison, so exactly MaxConfigValues values are
        // accepted. Keys are not counted.
        if (++m_Values > MaxConfigValues)
            Refuse("the file holds more than " + std::to_string(MaxConfigValues) +
                   " values (texts, numbers, lists, items...); split it into several files");
    }
    void Counted()
    {
        // The outermost value has no parent to count it.
        if (!m_Frames.empty())
            ++m_Frames.back().Count;
    }
    [[noreturn]] void Refuse(const std::string& why) const { throw CRefusal{Where() + why}; }

    // Innermost last and at most four deep: file, item list, item, value list. Empty before the
    // document starts and after it ends.
    std::vector<CFrame> m_Frames;
    size_t m_Values = 0;
};

// What the parser's exception says, without its "[json.exception...] " head.
std::string ParserText(const Json::exception& e)
{
    std::string_view text = e.what();
    // The head ends at the first "] ", so "[json.exception.parse_error.101] parse error" becomes
    // "parse error". A text without that head is kept whole.
    if (text.rfind("[json.exception.", 0) == 0)
        if (const size_t end = text.find("] "); end != std::string::npos)
            text.remove_prefix(end + 2);
    // The parser quotes what it last read, which may be most of the file.
    return Escaped(text, 200, 0);
}

bool ParseDocument(std::string_view content, Json& document, std::string& error)
{
    CParseChecks checks;
    try
    {
        // Passed by reference because the parser would otherwise work on a copy, and Where() in
        // the handlers below would answer from an untouched object without an item number. The
        // handler for out_of_range has to stand before the one for Json::exception, its base
        // class.
        document = Json::parse(content, std::ref(checks));
        return true;
    }
    catch (const CRefusal& refusal)
    {
        error = refusal.Message;
    }
    catch (const Json::out_of_range& e)
    {
        // A number beyond a double, e.g. 1e400.
        error = checks.Where() + "a number is out of range: " + ParserText(e);
    }
    catch (const Json::exception& e)
    {
        error = checks.Where() + "not valid JSON: " + ParserText(e);
    }
    return false;
}

bool OpenRegularFile(const std::filesystem::path& file, int& fd, struct stat& status, std::string& why)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. On success the caller owns the descriptor and
    // must close it; on failure nothing is left open.
    fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    // Asks about the open descriptor, not the path, so the file that is checked is the one that
    // will be read even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0)
    {
        // The message is built before close, which may change errno.
        why = std::string("cannot be read: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(status.st_mode))
    {
        why = S_ISDIR(status.st_mode) ? "is a folder, not a regular file" : "is not a regular file";
        ::close(fd);
        return false;
    }
    return true;
}

// What the typing of one file knows.
struct CTyping
{
    // One moment for the whole load, so "now+10s" and "now+20s" in different items are exactly ten
    // seconds apart.
    uint64_t Now = 0;
    std::filesystem::path BaseFolder;
    // A reference, so the snapshot must outlive this object.
    const CModelSnapshot& Model;
    // Decides whether objects missing from the model are an error or are left for a later load.
    CheckScope Scope = CheckScope::Everything;
};

// A relation names objects: one GUID or REF text, or a list of them.
bool TypeLinkedObject(const Json& json, CKyVariant& value, std::string& error)
{
    if (!json.is_string())
    {
        error = "a relation names objects by GUID or REF text, not " + Describe(json);
        return false;
    }
    const std::string& text = json.get_ref<const std::string&>();
    CKyUUID id;
    // GUID first, then REF. Only the form of the text is checked here, not whether such an object
    // exists.
    if (ParseUuid(text, id))
    {
        value = CKyVariant::FromUUID(id);
        return true;
    }
    CKyREF ref;
    if (ParseRef(text, ref))
    {
        value = CKyVariant::FromREF(std::move(ref));
        return true;
    }
    error = Quoted(text) + " is neither a GUID nor a REF";
    return false;
}

bool TypeRelation(const Json& json, CKyVariant& value, std::string& error)
{
    // A single text gives a plain GUID or REF value, while a list gives an array even with one
    // element or none. An empty list therefore differs from null, which TypeValueFor turns into an
    // empty value.
    if (!json.is_array())
        return TypeLinkedObject(json, value, error);
    std::vector<CKyVariant> elements;
    for (const Json& element : json)
    {
        CKyVariant typed;
        // One bad element refuses the whole list, and its message is passed on unchanged.
        if (!TypeLinkedObject(element, typed, error))
            return false;
        elements.push_back(std::move(typed));
    }
    CKyCompPtr<IKyArrayVariant> array = MakeVariantArray(elements);
    value = CKyVariant::FromUnknown(array.Get());
    return true;
}

bool TypeUnsigned(const Json& json, uint64_t largest, uint64_t& number)
{
    // The parser stores non-negative integers as unsigned, so the signed branch serves values that
    // were built in code. A number with a fraction part is neither, so 5.0 is refused.
    if (json.is_number_unsigned())
        number = json.get<uint64_t>();
    else if (json.is_number_integer() && json.get<int64_t>() >= 0)
        number = static_cast<uint64_t>(json.get<int64_t>());
    else
        return false;
    return number <= largest;
}

// The attribute types a file can give a value of.
bool CanBeGiven(const TF::CAttributeDef& attribute)
{
    // The answer serves the suggestions in messages. The types accepted here have to match the
    // cases of TypeValueFor, or a message would propose an attribute that is then refused, or hide
    // one that works.
    if (attribute.Kind == PI::AttributeKind::Relation || attribute.Kind == PI::AttributeKind::RelationUuid)
        return attribute.Relation == nullptr || attribute.Relation->Name != L"Parent";
    if (attribute.Kind != PI::AttributeKind::Stored)
        return false;
    switch (attribute.Type)
    {
    case PI::AttributeType::String:
    case PI::AttributeType::Bool:
    case PI::AttributeType::UInt32:
    case PI::AttributeType::FileSize:
    case PI::AttributeType::Int32:
    case PI::AttributeType::DateTime:
    case PI::AttributeType::TimeSpan:
    case PI::AttributeType::Uuid:
    case PI::AttributeType::Ref:
    case PI::AttributeType::Content:
    case PI::AttributeType::Any:
        return true;
    default:
        return false;
    }
}

bool TypeValueFor(const TF::CAttributeDef& attribute, const Json& json, const CTyping& typing,
                  CKyVariant& value, std::string& error)
{
    // Cleared first, so that null, accepted for every attribute, yields an empty value and a
    // refusal leaves nothing from before.
    value = CKyVariant();
    if (json.is_null())
        return true;
    if (attribute.Kind == PI::AttributeKind::Relation || attribute.Kind == PI::AttributeKind::RelationUuid)
        return TypeRelation(json, value, error);

    // Returns false so that a case can refuse in a single statement. The message is only the tail
    // of a sentence: LoadDocument puts the attribute and type name before "expects".
    const auto wrongType = [&](const char* expected)
    {
        error = "expects " + std::string(expected) + ", not " + Describe(json);
        return false;
    };
    // May be called only after is_string() held, because get_ref throws for another type.
    const auto text = [&]() -> const std::string& { return json.get_ref<const std::string&>(); };
    switch (attribute.Type)
    {
    case PI::AttributeType::String:
        if (!json.is_string())
            return wrongType("a text");
        value = CKyVariant(CKyString(text().c_str()));
        return true;
    case PI::AttributeType::Bool:
        if (!json.is_boolean())
            return wrongType("true or false");
        value = CKyVariant::FromBool(json.get<bool>());
        return true;
    case PI::AttributeType::UInt32:
    {
        uint64_t number = 0;
        if (!TypeUnsigned(json, std::numeric_limits<uint32_t>::max(), number))
            return wrongType("a number from 0 to 4294967295");
        value = CKyVariant::FromUInt32(static_cast<uint32_t>(number));
        return true;
    }
    case PI::AttributeType::FileSize:
    {
        uint64_t number = 0;
        if (!TypeUnsigned(json, std::numeric_limits<uint64_t>::max(), number))
            return wrongType("a size in bytes");
        value = CKyVariant::FromUInt64(number);
        return true;
    }
    // Without the split, 18446744073709551615 read as a signed number would be -1 and pass as a
    // valid 32-bit value.
    case PI::AttributeType::Int32:
        // Read as unsigned when it is (above the signed 64-bit range it would wrap).
        if (!json.is_number_integer() ||
            (json.is_number_unsigned() ? json.get<uint64_t>() > std::numeric_limits<int32_t>::max()
                                       : json.get<int64_t>() < std::numeric_limits<int32_t>::min() ||
                                             json.get<int64_t>() > std::numeric_limits<int32_t>::max()))
            return wrongType("a 32-bit integer");
        value = CKyVariant::FromInt32(static_cast<int32_t>(json.get<int64_t>()));
        return true;
    case PI::AttributeType::DateTime:
    {
        uint64_t ticks = 0;
        if (!json.is_string() || !ParseDateTime(text(), typing.Now, ticks))
            return wrongType("a date and time (\"2030-01-31T08:00:00Z\", \"2030-01-31T09:00:00+01:00\", "
                             "\"now\" or \"now+20s\")");
        value = CKyVariant::FromDateTime(static_cast<int64_t>(ticks));
        return true;
    }
    case PI::AttributeType::TimeSpan:
    {
        constexpr double LargestSeconds = 1e11;
        int64_t ticks = 0;
        uint64_t amount = 0;
        if (json.is_number())
        {
            // Numbers are seconds and may be negative or have fractions: 1.5 gives one and a half
            // times TicksPerSecond, and what is smaller than a tick is cut off. The bound keeps
            // the product within int64_t, outside which the conversion would be undefined; written
            // as a negation, the test would refuse NaN too.
            const double seconds = json.get<double>();
            if (!(seconds > -LargestSeconds && seconds < LargestSeconds))
                return wrongType("a time span");
            ticks = static_cast<int64_t>(seconds * static_cast<double>(TicksPerSecond));
        }
        else if (json.is_string() &&
                 ParseAmount(text(), static_cast<uint64_t>(LargestSeconds) * TicksPerSecond, amount))
            ticks = static_cast<int64_t>(amount);
        else
            return wrongType("a time span in seconds or as \"20s\", \"5m\", \"1h\", \"1d\"");
        value = CKyVariant::FromTimeSpan(ticks);
        return true;
    }
    case PI::AttributeType::Uuid:
    {
        CKyUUID id;
        if (!json.is_string() || !ParseUuid(text(), id))
            return wrongType("a GUID");
        value = CKyVariant::FromUUID(id);
        return true;
    }
    case PI::AttributeType::Ref:
    {
        if (!json.is_string())
            return wrongType("a REF (\"a.b.c.d.e.f\") or the GUID of an object");
        CKyREF ref;
        if (ParseRef(text(), ref))
        {
            value = CKyVariant::FromREF(std::move(ref));
            return true;
        }
        CKyUUID id;
        if (!ParseUuid(text(), id))
            return wrongType("a REF (\"a.b.c.d.e.f\") or the GUID of an object");
        // An object's REF is known once it is committed.
        if (typing.Scope == CheckScope::WithoutExistingObjects)
            return true;
        const auto found = typing.Model.find(id);
        // Looks in the model alone, so the GUID of an object this same file creates is refused as
        // well: it has no REF before its commit.
        if (found == typing.Model.end())
        {
            error = "names the object " + UuidText(id) +
                    ", which is not in the model yet (a REF is known after the object is committed)";
            return false;
        }
        // Fails for a stored REF of all zeros too, which is reported as having none.
        if (!ParseRef(found->second.Ref, ref))
        {
            error = "the object " + UuidText(id) + " has no REF";
            return false;
        }
        value = CKyVariant::FromREF(std::move(ref));
        return true;
    }
    case PI::AttributeType::Content:
    {
        if (!json.is_string() || text().empty())
            return wrongType("the path of a file, relative to the configuration file");
        std::filesystem::path source(text());
        // Relative paths start from the folder of the configuration file, not from the working
        // folder of the process.
        if (source.is_relative())
            source = typing.BaseFolder / source;
        std::string why;
        // Opens the file once and closes it again, so a missing or unreadable file is reported at
        // load and not at commit. The content itself is not read here.
        if (!IsReadableRegularFile(source, why))
        {
            error = "names the file " + Quoted(source.string(), '\'', PATH_MAX) + ", which " + why;
            return false;
        }
        std::error_code ec;
        // With working folder /srv and base folder conf, "../data/a.bin" becomes /srv/data/a.bin,
        // which means the same wherever it is used later. The dots are removed in the text only,
        // without looking at symbolic links.
        source = std::filesystem::absolute(source, ec).lexically_normal();
        value = CKyVariant(CKyString(source.c_str()));
        return true;
    }
    case PI::AttributeType::Any:
        // The service takes a text (or a nested variant); numbers and
        // booleans are given as their text.
        if (json.is_string())
            value = CKyVariant(CKyString(text().c_str()));
        else if (json.is_number() || json.is_boolean())
            value = CKyVariant(CKyString(json.dump().c_str()));
        else
            return wrongType("a text or a number");
        return true;
    default:
        error = "cannot be given in a configuration file (type code " +
                std::to_string(static_cast<uint32_t>(attribute.Type)) + ")";
        return false;
    }
}

// The keys an item of each kind may hold.
const std::vector<std::string>& KeysOf(const std::string& kind)
{
    static const std::vector<std::string> create{"create", "id", "parent", "description"};
    static const std::vector<std::string> set{"set", "attribute", "value", "description"};
    static const std::vector<std::string> remove{"delete", "description"};
    // Any other word gets the keys of a delete item, so callers must pass one of the three kinds.
    return kind == "create" ? create : kind == "set" ? set : remove;
}

// Refuses a key the object may not hold, naming the closest allowed one.
bool KnownKeys(const Json& object, const std::vector<std::string>& allowed, const std::string& what,
               std::string& error)
{
    // The parser callback has already refused keys that no item may hold. What is caught here is a
    // key of the wrong kind, such as "parent" in a set item.
    for (const auto& [key, value] : object.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
        {
            error = "unknown key " + Quoted(key, '"') + " in " + what +
                    Suggestion(key, allowed, "the keys it may hold");
            return false;
        }
    return true;
}

bool Description(const Json& object, std::string& error)
{
    // The text is only checked for its type and then left out of the plan; the description of a
    // planned item is built from its other fields.
    const auto found = object.find("description");
    if (found == object.end() || found->is_string())
        return true;
    error = "\"description\" must be a text";
    return false;
}

// The types a file can create; those derived from `base` when one is given.
std::vector<std::string> CreatableTypes(const TF::CTypeRegistry& registry,
                                        const TF::CObjectTypeDef* base = nullptr)
{
    std::vector<std::string> names;
    for (const TF::CObjectTypeDef* type : base ? registry.SelfAndDerived(*base) : registry.Types())
        if (!type->IsAbstract() && type->TypeId() != 0)
            names.push_back(Utf8(type->Name()));
    return names;
}

std::vector<std::string> GivableAttributes(const TF::CTypeRegistry& registry, const TF::CObjectTypeDef& type)
{
    std::vector<std::string> names;
    // Run only once an attribute name was not found, to build the list of alternatives.
    for (const TF::CAttributeDef* attribute : registry.Attributes(type))
        if (CanBeGiven(*attribute))
            names.push_back(Utf8(attribute->Name));
    return names;
}

bool LoadDocument(const std::string& name, std::string_view content, const CTyping& typing, CConfigPlan& plan,
                  std::string& error)
{
    Json document;
    std::string why;
    if (!ParseDocument(content, document, why))
    {
        error = name + ": " + why;
        return false;
    }
    // Points into `document`, which therefore has to stay alive and unchanged while the items are
    // walked.
    const Json* items = &document;
    if (document.is_object())
    {
        if (!KnownKeys(document, TopKeys(), "the file", why) || !Description(document, why))
        {
            error = name + ": " + why;
            return false;
        }
        const auto found = document.find("items");
        if (found == document.end())
        {
            error = name + ": has no \"items\" list";
            return false;
        }
        items = &*found;
    }
    else if (!document.is_array())
    {
        error = name + ": is neither {\"items\": [...]} nor a list of items";
        return false;
    }
    // Reached when "items" is a scalar, such as {"items": 5}; the parser callback refuses only an
    // object there.
    if (!items->is_array())
    {
        error = name + ": \"items\" is not a list";
        return false;
    }

    const TF::CTypeRegistry& registry = TF::CTypeRegistry::Instance();
    // The type of every object the file may name: the model's, then its own
    // creations.
    std::map<CKyUUID, const TF::CObjectTypeDef*> types;
    // When existing objects are left out, the map starts empty and a missing id no longer means an
    // error. A model object's type may be null, which the set and delete branches test for.
    if (typing.Scope == CheckScope::Everything)
        for (const auto& [id, object] : typing.Model)
            types[id] = object.Type;

    size_t number = 0;
    for (const Json& item : *items)
    {
        // Counts from one, like the numbers the parser callback gives, so both kinds of message
        // name the same item.
        ++number;
        const std::string where = name + ": item " + std::to_string(number) + ": ";
        // Returns false, so the helpers and the item branches can report and leave at once. The
        // helpers have already set the message when they return false.
        const auto fail = [&](const std::string& text)
        {
            error = where + text;
            return false;
        };
        if (!item.is_object())
            return fail("is not an object");
        const auto textOf = [&](const char* key, std::string& text) -> bool
        {
            const auto found = item.find(key);
            if (found == item.end() || !found->is_string())
                return fail(std::string("\"") + key + "\" must be a text");
            text = found->get<std::string>();
            return true;
        };
        const auto idOf = [&](const char* key, CKyUUID& id) -> bool
        {
            std::string text;
            if (!textOf(key, text))
                return false;
            if (!ParseUuid(text, id))
                return fail(std::string("\"") + key + "\": " + Quoted(text) + " is not a GUID");
            return true;
        };
        const int kinds = static_cast<int>(item.contains("create")) + static_cast<int>(item.contains("set")) +
                          static_cast<int>(item.contains("delete"));
        if (kinds != 1)
            return fail("must hold exactly one of \"create\", \"set\" and \"delete\"");
        const std::string kind = item.contains("create") ? "create" : item.contains("set") ? "set" : "delete";
        if (!KnownKeys(item, KeysOf(kind), "a " + kind + " item", why) || !Description(item, why))
            return fail(why);

        CPlannedItem planned;
        // Each item gets an id of its own, since the commit outcome reports its codes per item id
        // and not per object.
        planned.Draft.ItemId = CKyUUID::Generate();
        if (kind == "create")
        {
            std::string typeName;
            if (!textOf("create", typeName) || !idOf("id", planned.Draft.ObjectId))
                return false;
            const TF::CObjectTypeDef* type = registry.FindType(CKyString(typeName.c_str()).View());
            if (type == nullptr || type->IsAbstract() || type->TypeId() == 0)
            {
                // A known type that can't be created itself is answered with its creatable
                // descendants; an unknown name, or a type without such descendants, gets a
                // spelling suggestion or the full list.
                const std::vector<std::string> derived =
                    type ? CreatableTypes(registry, type) : std::vector<std::string>{};
                return fail(Quoted(typeName) + " is not a report object type that can be created" +
                            (derived.empty() ? Suggestion(typeName, CreatableTypes(registry),
                                                          "the types that can be created")
                                             : Listed("the types derived from it that can be", derived)));
            }
            // A null parent means the same as none and leaves ParentId null. contains() has to
            // come first, because the const operator[] must not be used with a missing key.
            if (item.contains("parent") && !item["parent"].is_null())
            {
                if (!idOf("parent", planned.Draft.ParentId))
                    return false;
            }
            planned.Draft.Type = PI::TransactionItemType::Create;
            planned.Draft.ObjectTypeId = type->TypeId();
            planned.Description = "create " + typeName + " " + UuidText(planned.Draft.ObjectId);
            // From here on, later items may set attributes of this object. A set that stands
            // before its create does not find it in this map.
            types[planned.Draft.ObjectId] = type;
            plan.CreatedIds.push_back(planned.Draft.ObjectId);
        }
        else if (kind == "set")
        {
            std::string attributeName;
            if (!idOf("set", planned.Draft.ObjectId) || !textOf("attribute", attributeName))
                return false;
            // Leaving out "value" is refused, while an explicit null is accepted and gives an
            // empty value.
            const auto value = item.find("value");
            if (value == item.end())
                return fail("has no \"value\"");
            const auto typeIt = types.find(planned.Draft.ObjectId);
            // Leaves the item out of the plan after its keys, its GUID and the attribute name's
            // form were checked.
            if (typeIt == types.end() && typing.Scope == CheckScope::WithoutExistingObjects)
                continue; // an existing object's: checked once the model is read
            if (typeIt == types.end() || typeIt->second == nullptr)
                return fail("the object " + UuidText(planned.Draft.ObjectId) +
                            " is neither created by this file nor in the model");
            const TF::CObjectTypeDef& type = *typeIt->second;
            const TF::CAttributeDef* attribute =
                registry.FindAttribute(type, CKyString(attributeName.c_str()).View());
            const std::string typeName = Utf8(type.Name());
            // Tested ahead of the general checks so that the message can point to the create item,
            // the one place where a parent is given.
            if (attribute != nullptr && attribute->Relation != nullptr &&
                attribute->Relation->Name == L"Parent")
                return fail(attributeName + " cannot be set: an object's parent is given when it is created "
                                            "(\"parent\" of its create item)");
            if (attribute == nullptr)
                return fail(typeName + " has no attribute " + Quoted(attributeName) +
                            Suggestion(attributeName, GivableAttributes(registry, type),
                                       "the attributes a file can set on it"));
            std::string typeError;
            // The parts join into a sentence such as "Enabled of Report expects true or false, not
            // 5".
            if (!TypeValueFor(*attribute, *value, typing, planned.Draft.Value, typeError))
                return fail(attributeName + " of " + typeName + " " + typeError);
            planned.Draft.Type = PI::TransactionItemType::SetAttribute;
            planned.Draft.AttributeId = attribute->Id;
            planned.Draft.ObjectTypeId = type.TypeId();
            planned.Description = "set " + attributeName + " of " + typeName + " " +
                                  UuidText(planned.Draft.ObjectId) + " to " + Describe(*value);
        }
        else
        {
            if (!idOf("delete", planned.Draft.ObjectId))
                return false;
            const auto typeIt = types.find(planned.Draft.ObjectId);
            planned.Draft.Type = PI::TransactionItemType::Delete;
            // An object whose type is not known is not refused here: the item is planned with type
            // id 0.
            planned.Draft.ObjectTypeId =
                typeIt != types.end() && typeIt->second != nullptr ? typeIt->second->TypeId() : 0;
            planned.Description = "delete " + UuidText(planned.Draft.ObjectId);
        }
        // Appended in file order, which the plan keeps.
        plan.Items.push_back(std::move(planned));
    }
    return true;
}

// Runs a load step; what it throws becomes a message, so no exception leaves
// the loader.
template <typename Step> bool Guarded(const std::string& name, std::string& error, Step&& step)
{
    // A step that returns false has set the message itself; the handlers write one only for what
    // was thrown. std::bad_alloc is derived from std::exception, so its handler has to come first.
    try
    {
        return step();
    }
    catch (const std::bad_alloc&)
    {
        error = name + ": cannot be loaded: out of memory";
    }
    catch (const std::exception& e)
    {
        error = name + ": cannot be loaded: " + Quoted(e.what());
    }
    catch (...)
    {
        error = name + ": cannot be loaded: an unexpected failure";
    }
    return false;
}
} // namespace

std::string RefText(KYREF ref)
{
    // ParseRef refuses this text, so writing a missing REF and reading it back does not produce a
    // valid one.
    if (ref == nullptr)
        return "0.0.0.0.0.0";
    // Six numbers of up to ten digits, five dots and the terminator need 66 bytes.
    char text[80];
    std::snprintf(text, sizeof text, "%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32,
                  ref->Parts[0], ref->Parts[1], ref->Parts[2], ref->Parts[3], ref->Parts[4], ref->Parts[5]);
    return text;
}

std::string UuidText(const KYUUID& id)
{
    // Braces, 32 digits, four hyphens and the terminator need 39 bytes.
    char text[48];
    std::snprintf(text, sizeof text, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1,
                  id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                  id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

bool ParseDateTime(const std::string& text, uint64_t now, uint64_t& ticks)
{
    const uint64_t latest = LatestTicks();
    if (text.rfind("now", 0) == 0)
    {
        // Also keeps latest - now below from wrapping around.
        if (now > latest)
            return false;
        if (text.size() == 3)
        {
            ticks = now;
            return true;
        }
        const char sign = text[3];
        uint64_t span = 0;
        // What follows the sign must be a complete amount with its unit, so "now+20" and "now+"
        // are refused.
        if ((sign != '+' && sign != '-') || !ParseAmount(std::string_view(text).substr(4), latest, span))
            return false;
        // Tests the room on the side of the sign before calculating, so the result neither passes
        // the year 9999 nor wraps below zero.
        if (sign == '+' ? span > latest - now : span > now)
            return false;
        ticks = sign == '+' ? now + span : now - span;
        return true;
    }
    // YYYY-MM-DDTHH:MM:SS, a fraction, then Z or +HH:MM / -HH:MM.
    uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order matters: the length test stands before the first direct index, and the last
    // position read is 18. Digits checks the length for itself.
    if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
        text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second))
        return false;
    size_t at = 19;
    uint64_t fraction = 0;
    if (at < text.size() && text[at] == '.')
    {
        uint64_t scale = TicksPerSecond;
        size_t digits = 0;
        // The first step moves past the dot. Each digit is worth a tenth of the one before, so
        // ".25" adds two tenths and five hundredths of a second. More than seven digits are
        // refused, not rounded.
        while (++at < text.size() && text[at] >= '0' && text[at] <= '9')
        {
            if (++digits > 7)
                return false;
            scale /= 10;
            fraction += static_cast<uint64_t>(text[at] - '0') * scale;
        }
        if (digits == 0)
            return false;
    }
    int64_t offsetSeconds = 0;
    const std::string_view zone = std::string_view(text).substr(at);
    // The zone is required: with nothing after the seconds `zone` is empty and fails the length
    // test below. A lower-case z is refused too.
    if (zone != "Z")
    {
        uint32_t offsetHours = 0, offsetMinutes = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, offsetHours) ||
            zone[3] != ':' || !Digits(zone, 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return false;
        offsetSeconds =
            (zone[0] == '+' ? 1 : -1) * static_cast<int64_t>(offsetHours * 3600 + offsetMinutes * 60);
    }
    // Stands before the conversion so that only fields in range reach it. Second 60 is refused, so
    // a leap second can't be given.
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    HostRuntime::CCivilTime civil;
    civil.Year = static_cast<int32_t>(year);
    civil.Month = month;
    civil.Day = day;
    civil.Hour = hour;
    civil.Minute = minute;
    civil.Second = second;
    uint64_t local = HostRuntime::TicksFromCivil(civil);
    // A day past the month's end is not a date.
    const HostRuntime::CCivilTime back = HostRuntime::CivilFromTicks(local);
    if (back.Day != day || back.Month != month)
        return false;
    local += fraction;
    const uint64_t offset =
        static_cast<uint64_t>(offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) * TicksPerSecond;
    // Local time less the offset is UTC; it stays within the years 1601 to 9999.
    if (offsetSeconds > 0 ? offset > local : offset > latest - local)
        return false;
    ticks = offsetSeconds > 0 ? local - offset : local + offset;
    return true;
}

bool TypeValue(const TF::CAttributeDef& attribute, const Json& json, uint64_t now,
               const std::filesystem::path& baseFolder, const CModelSnapshot& model, CKyVariant& value,
               std::string& error)
{
    // Uses the full scope, so a GUID given for a REF attribute must be in `model`. Unlike in a
    // file load, the message names no attribute.
    const CTyping typing{now, baseFolder, model, CheckScope::Everything};
    return Guarded("the value", error, [&] { return TypeValueFor(attribute, json, typing, value, error); });
}

bool IsReadableRegularFile(const std::filesystem::path& file, std::string& why)
{
    int fd = -1;
    struct stat status
    {
    };
    // Readability is tested by really opening the file, so the answer takes permissions into
    // account but holds for this moment only.
    if (!OpenRegularFile(file, fd, status, why))
        return false;
    ::close(fd);
    return true;
}

bool ReadRegularFile(const std::filesystem::path& file, uint64_t limit, std::string& content,
                     std::string& why)
{
    content.clear();
    int fd = -1;
    struct stat status
    {
    };
    if (!OpenRegularFile(file, fd, status, why))
        return false;
    // Closes the descriptor, so the caller has to return right after it. The limit is shown in
    // whole MiB.
    const auto tooLarge = [&](uint64_t size)
    {
        why = "is larger than " + std::to_string(limit >> 20) + " MiB (" + std::to_string(size) + " bytes)";
        ::close(fd);
        return false;
    };
    // Refuses by the reported size before any memory is taken for the content.
    if (static_cast<uint64_t>(status.st_size) > limit)
        return tooLarge(static_cast<uint64_t>(status.st_size));
    // Growing the buffer can throw; the handler at the end closes the descriptor and passes the
    // exception on.
    try
    {
        // A file that grows while it is read is read up to one byte past the
        // limit, never further.
        content.resize(static_cast<size_t>(status.st_size) + 1);
        size_t filled = 0;
        for (;;)
        {
            // The extra byte above lets an unchanged file reach its end without growing the
            // buffer. A full one must grow before the next read, since a read of zero bytes
            // returns 0 and would look like the end of the file.
            if (filled == content.size())
            {
                // The buffer is full here, so a size above the limit means that too many bytes
                // were really read. Otherwise limit + 1 is larger than the present size, and the
                // resize below makes room.
                if (content.size() > limit)
                    return tooLarge(content.size());
                content.resize(std::min<uint64_t>(limit + 1, content.size() * 2 + 4096));
            }
            const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
            // A signal interrupted the read before any data came, so it is simply repeated.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                why = std::string("cannot be read: ") + std::strerror(errno);
                ::close(fd);
                return false;
            }
            if (got == 0)
                break;
            filled += static_cast<size_t>(got);
        }
        // Cuts off the unused tail, which would otherwise reach the parser as NUL bytes.
        content.resize(filled);
    }
    catch (...)
    {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return true;
}

bool LoadConfigText(const std::string& name, std::string_view content,
                    const std::filesystem::path& baseFolder, uint64_t now, const CModelSnapshot& model,
                    CConfigPlan& plan, std::string& error, CheckScope scope)
{
    // Reset here and again after a failure, so a caller never sees items of an earlier or a
    // half-finished load.
    plan = CConfigPlan{};
    error.clear();
    const bool loaded = Guarded(name, error,
                                [&]
                                {
                                    // The given name stands in for a path; LoadConfigFile replaces
                                    // it with the real one.
                                    plan.File = name;
                                    const CTyping typing{now, baseFolder, model, scope};
                                    return LoadDocument(name, content, typing, plan, error);
                                });
    if (!loaded)
        plan = CConfigPlan{};
    return loaded;
}

bool LoadConfigFile(const std::filesystem::path& file, uint64_t now, const CModelSnapshot& model,
                    CConfigPlan& plan, std::string& error, CheckScope scope)
{
    plan = CConfigPlan{};
    error.clear();
    const bool loaded =
        Guarded("a configuration file", error,
                [&]
                {
                    const std::string name = file.string();
                    std::string content;
                    std::string why;
                    if (!ReadRegularFile(file, MaxConfigFileBytes, content, why))
                    {
                        error = name + ": " + why;
                        return false;
                    }
                    // A bare file name has no parent folder, so relative paths in the file then
                    // start from the working folder.
                    const std::filesystem::path baseFolder =
                        file.has_parent_path() ? file.parent_path() : ".";
                    // This call guards itself and puts the file name into its messages, so the
                    // error is passed on as it is.
                    if (!LoadConfigText(name, content, baseFolder, now, model, plan, error, scope))
                        return false;
                    plan.File = file;
                    return true;
                });
    if (!loaded)
        plan = CConfigPlan{};
    return loaded;
}

bool PrecheckConfigFile(const std::filesystem::path& file, uint64_t now, std::string& error)
{
    CConfigPlan plan;
    // The empty model lives until the call returns, as long as the reference to it is used. The
    // plan is thrown away, and success is provisional: attributes set on existing objects and REFs
    // given by GUID are looked up only by a load in full scope.
    return LoadConfigFile(file, now, {}, plan, error, CheckScope::WithoutExistingObjects);
}
} // namespace ReportingHost
