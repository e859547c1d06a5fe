/*
 * Prints the configuration of a project as plain text on stdout. ShowProject makes a copy of the
 * project, starts a session on the copy with the scheduler's clock held still, walks the object
 * model and gathers the objects in a CConfigurationView. After the walk, Text() sorts them and
 * Describe() writes one block per object, asking the live object for its attributes and links at
 * that time. So the text has to be built after the last Add() and before the session is shut down.
 * One moment taken as now serves the clock, the heading and the next firing of recurrent triggers.
 */
#include "show.h"

#include "configfile.h"
#include "projectcopy.h"
#include "session.h"
#include "support.h"

#include "framework/kycompptr.h"
#include "framework/kystring.h"
#include "framework/kyvariant.h"
#include "host/scheduler/codemeanings.h"
#include "host/scheduler/recurrence.h"
#include "host/scheduler/schedulertesting.h"
#include "host/typefactory/typeregistry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <vector>

namespace ReportingHost
{
namespace TF = HostRuntime::TypeFactory;

namespace
{
// The CKyString is built from c_str(), so the text ends at the first null character if the string
// holds one.
std::string Utf8(const std::wstring& text)
{
    return CKyString(text.c_str()).ToUtf8();
}

// A text as a JSON string: quoted, control characters escaped.
std::string Quoted(const std::string& text)
{
    // An indent of -1 keeps the result on one line, and false leaves non-ASCII letters readable
    // instead of turning them into escapes. The replace handler puts U+FFFD for invalid UTF-8,
    // where the default handler would throw.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Picks the union member by vt. Strings are quoted and numbers are not, so the string "5" and the
// number 5 can be told apart.
std::string ValueText(const KYVARIANT& value)
{
    switch (value.vt)
    {
    case KY_VT_STR:
        return Quoted(CKyString(value.strVal).ToUtf8());
    case KY_VT_BOOL:
        return value.boolVal != 0 ? "true" : "false";
    case KY_VT_INT32:
        return std::to_string(value.lVal);
    case KY_VT_UINT8:
        return std::to_string(value.bVal);
    case KY_VT_UINT16: // the full 64 bits (a file size)
        return std::to_string(value.ullVal);
    case KY_VT_UINT32:
        return std::to_string(value.ulVal);
    case KY_VT_DATETIME64:
        // TicksText takes an unsigned count, in which -1 would become a huge number, so a negative
        // value is shown as it is.
        return value.llVal < 0 ? std::to_string(value.llVal) : TicksText(static_cast<uint64_t>(value.llVal));
    case KY_VT_TIMESPAN64:
    {
        // Integer division drops the part below a second: a span of 1.5 s reads 1 s, and one of
        // 0.4 s reads 0 s.
        char text[48];
        std::snprintf(text, sizeof text, "%" PRId64 " s",
                      value.llVal / static_cast<int64_t>(HostRuntime::TicksPerSecond));
        return text;
    }
    case KY_VT_UUID:
        return value.uuidVal != nullptr ? UuidText(*value.uuidVal) : "{}";
    case KY_VT_REF:
        return RefText(value.refVal);
    case KY_VT_BLOB:
        return value.blobVal != nullptr ? "(" + std::to_string(value.blobVal->Size) + " bytes)"
                                        : "(no bytes)";
    case KY_VT_VARIANT:
        // A variant inside a variant is unwrapped by recursion until a plain value or a null
        // pointer is reached.
        return value.pvarVal != nullptr ? ValueText(*value.pvarVal) : "(empty)";
    default:
        // A type without a case above still gets a text with its code, so the value does not
        // vanish from the output.
        return "(a value of type code " + std::to_string(value.vt) + ")";
    }
}

// One object as the walk found it.
struct CShownObject
{
    CKyCompPtr<PI::IObject> Object;
    // Must be set before the object reaches Read() or Describe(), which dereference it unchecked;
    // ShowProject and TaskNote test it first.
    const TF::CObjectTypeDef* Type = nullptr;
    CKyUUID Id;
    CKyUUID Parent;
    bool BelowRuntime = false;
};

// Gathers the objects of one walk and turns them into text. All of them must be added before
// Text() is called: a parent is named by looking up its id among the gathered objects, and one
// that is not there appears as a bare id.
class CConfigurationView
{
public:
    explicit CConfigurationView(uint64_t now) : m_Now(now) {}

    void Add(CShownObject object) { m_Objects.push_back(std::move(object)); }
    std::string Text();

private:
    bool Read(const CShownObject& object, const wchar_t* name, CKyVariant& value) const;
    uint64_t Number(const CShownObject& object, const wchar_t* name) const;
    std::string NameOf(const CShownObject& object) const;
    std::string NameOf(PI::IObject& object) const;
    std::vector<CKyCompPtr<PI::IObject>> Linked(const CShownObject& object,
                                                const std::wstring& relation) const;
    std::string Describe(const CShownObject& object) const;
    std::string RecurrentLine(const CShownObject& trigger) const;
    std::string TagLine(const CShownObject& trigger) const;
    std::string TaskNote(const CShownObject& trigger) const;

    const TF::CTypeRegistry& m_Registry = TF::CTypeRegistry::Instance();
    // The moment from which the next firing is counted; ShowProject gives the same value to the
    // scheduler's simulated clock.
    uint64_t m_Now;
    std::vector<CShownObject> m_Objects;
};

// Looks the attribute up by name in the object's type and reads it by the id found there. False
// when the type has no such attribute, the object gives no attribute access or the read fails; an
// unknown name leaves value as the caller passed it.
bool CConfigurationView::Read(const CShownObject& object, const wchar_t* name, CKyVariant& value) const
{
    const TF::CAttributeDef* attribute = m_Registry.FindAttribute(*object.Type, name);
    CKyCompPtr<PI::IAttributeAccess> access;
    return attribute != nullptr && object.Object->GetAttributeAccess(access.PutOut()) >= 0 && access &&
           access->GetAttribute(attribute->Id, value.PutOut()) >= 0;
}

// The number the scheduler gets from the trigger object: an attribute never
// set reads 0.
uint64_t CConfigurationView::Number(const CShownObject& object, const wchar_t* name) const
{
    CKyVariant value;
    if (!Read(object, name, value))
        return 0;
    switch (value.Type())
    {
    case KY_VT_UINT8:
        return value.Get().bVal;
    case KY_VT_UINT16:
        return value.Get().ullVal;
    case KY_VT_UINT32:
        return value.Get().ulVal;
    case KY_VT_INT32:
        // Going through uint32_t keeps the 32-bit pattern without sign extension: -1 becomes
        // 4294967295, not 18446744073709551615.
        return static_cast<uint64_t>(static_cast<uint32_t>(value.Get().lVal));
    case KY_VT_DATETIME64:
        // A date below zero reads 0, like an attribute never set.
        return value.Get().llVal < 0 ? 0 : static_cast<uint64_t>(value.Get().llVal);
    default:
        return 0;
    }
}

// Gives the quoted Name attribute, or the object's id when the type is unknown, has no Name, or
// the name cannot be read as a string. It works from the bare object because linked objects come
// without a CShownObject.
std::string CConfigurationView::NameOf(PI::IObject& object) const
{
    CKyCompPtr<PI::IObjectType> typeFace;
    KYUUID id{};
    object.GetUuid(&id);
    const TF::CObjectTypeDef* type = object.GetObjectType(typeFace.PutOut()) >= 0 && typeFace
                                         ? TF::CTypeRegistry::FromInterface(typeFace.Get())
                                         : nullptr;
    CKyCompPtr<PI::IAttributeAccess> access;
    const TF::CAttributeDef* name = type != nullptr ? m_Registry.FindAttribute(*type, L"Name") : nullptr;
    CKyVariant value;
    if (name != nullptr && object.GetAttributeAccess(access.PutOut()) >= 0 && access &&
        access->GetAttribute(name->Id, value.PutOut()) >= 0 && value.Type() == KY_VT_STR)
        return Quoted(CKyString(value.Get().strVal).ToUtf8());
    return UuidText(id);
}

std::string CConfigurationView::NameOf(const CShownObject& object) const
{
    return NameOf(*object.Object);
}

// Collects the objects at the other end of a relation. A relation that cannot be read gives an
// empty list just like one without links, and an element that cannot be fetched is skipped, so the
// list may be shorter than the count.
std::vector<CKyCompPtr<PI::IObject>> CConfigurationView::Linked(const CShownObject& object,
                                                                const std::wstring& relation) const
{
    std::vector<CKyCompPtr<PI::IObject>> linked;
    CKyCompPtr<PI::ILinkAccess> links;
    CKyCompPtr<PI::ILinkedObjectCollection> collection;
    uint32_t count = 0;
    if (object.Object->GetLinkAccess(links.PutOut()) < 0 || !links ||
        links->GetLinkedObjects(relation.c_str(), collection.PutOut()) < 0 || !collection ||
        collection->Count(&count) < 0)
        return linked;
    for (uint32_t index = 0; index < count; ++index)
    {
        CKyCompPtr<PI::IObject> element;
        if (collection->ElementAt(index, element.PutOut()) >= 0 && element)
            linked.push_back(element);
    }
    return linked;
}

// The values the scheduler reads from a recurrent trigger, narrowed as the
// trigger object narrows them, and the next firing from the scheduler's own
// rule at this moment.
std::string CConfigurationView::RecurrentLine(const CShownObject& trigger) const
{
    HostRuntime::CRecurrence rule;
    rule.Type = static_cast<uint32_t>(Number(trigger, L"Type"));
    rule.Start = Number(trigger, L"Start");
    rule.End = Number(trigger, L"End");
    // This cast and those below keep only the low bits the field has room for: a Periodicity that
    // reads 65541 becomes 5.
    rule.Periodicity = static_cast<uint16_t>(Number(trigger, L"Periodicity"));
    rule.WeekDays = static_cast<uint8_t>(Number(trigger, L"WeekDays"));
    rule.DayNumber = static_cast<uint16_t>(Number(trigger, L"DayNumber"));
    rule.WeekOfMonth = static_cast<uint32_t>(Number(trigger, L"WeekOfMonth"));
    rule.Month = static_cast<uint8_t>(Number(trigger, L"Month"));
    rule.RangeEndMode = static_cast<uint32_t>(Number(trigger, L"RangeEndMode"));
    rule.OccurrenceCount = static_cast<uint16_t>(Number(trigger, L"OccurrenceCount"));
    // The result holds either a time in Next or, without one, the Reason that is put into words
    // below.
    const HostRuntime::COccurrence next = HostRuntime::ExplainNextOccurrence(rule, m_Now);
    if (next.Next)
        return "  next firing: " + TicksText(*next.Next) + "\n";
    return std::string("  next firing: never (") + HostRuntime::NoOccurrenceText(next.Reason) + ")\n";
}

// Tells when a tag trigger fires and which comparand applies. The order of the checks matters: an
// unknown condition ends the line, a change needs no comparand, a comparand tag goes before a
// fixed value, and with neither the line says that it never fires.
std::string CConfigurationView::TagLine(const CShownObject& trigger) const
{
    CKyVariant tag;
    CKyVariant comparandTag;
    CKyVariant comparand;
    // The results go unchecked because the code below tests the type of each variant before using
    // it.
    Read(trigger, L"Tag", tag);
    Read(trigger, L"ConditionTag", comparandTag);
    Read(trigger, L"ConditionValue", comparand);
    const uint64_t condition = Number(trigger, L"Condition");
    std::string meaning;
    // The meaning stays empty when the number is not in the scheduler's table, which is how an
    // unknown condition is recognised below.
    for (const auto& code : HostRuntime::CodeMeanings::TagConditions)
        if (code.Value == condition)
            meaning = code.Meaning;
    std::string line = "  fires: at a write of tag " +
                       (tag.Type() == KY_VT_REF ? RefText(tag.Get().refVal) : std::string("(none)")) +
                       ", condition " + std::to_string(condition);
    if (meaning.empty())
        return line + ": never (no such condition)\n";
    line += " (" + meaning + ")";
    if (condition == HostRuntime::TagConditionChange)
        return line + "\n";
    // The comparand tag counts only if it is a reference, is not null and does not read as all
    // zeros; otherwise ConditionValue is used.
    const bool byTag = comparandTag.Type() == KY_VT_REF && comparandTag.Get().refVal != nullptr &&
                       RefText(comparandTag.Get().refVal) != "0.0.0.0.0.0";
    if (byTag)
        return line + ", comparand: the value of tag " + RefText(comparandTag.Get().refVal) + "\n";
    if (comparand.Type() == KY_VT_EMPTY)
        return line + ", comparand: none (it never fires)\n";
    return line + ", comparand: " + ValueText(comparand.Get()) + "\n";
}

// Returns an empty text as soon as one linked task is found enabled, otherwise the note. A task
// whose type is unknown, or whose Enable does not read as a true boolean, counts as not enabled.
std::string CConfigurationView::TaskNote(const CShownObject& trigger) const
{
    for (const CKyCompPtr<PI::IObject>& task : Linked(trigger, L"ReportTasks"))
    {
        // Read() uses just the object and its type, so the ids stay at their defaults.
        CShownObject shown;
        shown.Object = task;
        CKyCompPtr<PI::IObjectType> typeFace;
        if (task->GetObjectType(typeFace.PutOut()) < 0 || !typeFace)
            continue;
        shown.Type = TF::CTypeRegistry::FromInterface(typeFace.Get());
        CKyVariant enabled;
        if (shown.Type != nullptr && Read(shown, L"Enable", enabled) && enabled.Type() == KY_VT_BOOL &&
            enabled.Get().boolVal != 0)
            return {};
    }
    return "  note: a firing would start nothing (no enabled task linked)\n";
}

// Builds the block of one object: a heading with type, name and id, then attributes, parent,
// relations and, for triggers, the firing lines. An attribute without a line may be unset,
// unreadable or of a kind that is skipped.
std::string CConfigurationView::Describe(const CShownObject& object) const
{
    std::string text = Utf8(object.Type->Name()) + " " + NameOf(object) + " " + UuidText(object.Id) + "\n";
    CKyCompPtr<PI::IAttributeAccess> access;
    if (object.Object->GetAttributeAccess(access.PutOut()) >= 0 && access)
        for (const TF::CAttributeDef* attribute : m_Registry.Attributes(*object.Type))
        {
            // The framework's own ids and the relations' id lists are not
            // part of what a file configures.
            if (attribute->Kind != PI::AttributeKind::Stored && attribute->Name != L"Ref")
                continue;
            CKyVariant value;
            if (access->GetAttribute(attribute->Id, value.PutOut()) < 0 || value.Type() == KY_VT_EMPTY)
                continue;
            text += "  " + Utf8(attribute->Name) + ": " + ValueText(value.Get()) + "\n";
        }
    if (!object.BelowRuntime)
    {
        // The parent is named only if the walk delivered it with a known type; otherwise its id is
        // printed. The search is linear, so the time for the whole text can grow with the square
        // of the number of objects.
        const auto parent =
            std::find_if(m_Objects.begin(), m_Objects.end(),
                         [&](const CShownObject& other) { return other.Id == object.Parent; });
        text += "  Parent: " + (parent != m_Objects.end() ? NameOf(*parent) : UuidText(object.Parent)) + "\n";
    }
    for (const TF::CRelationSide& side : m_Registry.RelationSides(*object.Type))
    {
        // These two would repeat the hierarchy, which the Parent line already shows from the
        // child's side.
        if (side.Name == L"Parent" || side.Name == L"Children")
            continue;
        const std::vector<CKyCompPtr<PI::IObject>> linked = Linked(object, side.Name);
        if (linked.empty())
            continue;
        std::string names;
        for (const CKyCompPtr<PI::IObject>& other : linked)
            names += (names.empty() ? "" : ", ") + NameOf(*other);
        text += "  " + Utf8(side.Name) + ": " + names + "\n";
    }
    // The firing lines are chosen by the exact type name, while the task note below uses IsKindOf
    // and so also covers types derived from ReportTrigger.
    const std::wstring& typeName = object.Type->Name();
    if (typeName == L"ReportRecurrentTrigger")
        text += RecurrentLine(object);
    else if (typeName == L"ReportTagTrigger")
        text += TagLine(object);
    if (const TF::CObjectTypeDef* trigger = m_Registry.FindType(L"ReportTrigger");
        trigger != nullptr && object.Type->IsKindOf(*trigger))
        text += TaskNote(object);
    return text;
}

std::string CConfigurationView::Text()
{
    // By type in the order of the model, then as the walk found them.
    std::map<const TF::CObjectTypeDef*, size_t> order;
    // The size is taken before the insert, so the types are numbered 0, 1, 2 and so on in the
    // order the registry lists them.
    for (const TF::CObjectTypeDef* type : m_Registry.Types())
        order.emplace(type, order.size());
    // Two objects of one type compare as equal, so the sort has to be stable to keep them in the
    // walk's order.
    std::stable_sort(m_Objects.begin(), m_Objects.end(),
                     [&](const CShownObject& a, const CShownObject& b)
                     { return order[a.Type] < order[b.Type]; });
    std::string text;
    for (const CShownObject& object : m_Objects)
        text += "\n" + Describe(object);
    return text;
}
} // namespace

// The early returns all come before the session is started; none stands between Start() and
// Shutdown(), and a new one there would skip the shut-down.
int ShowProject(const COptions& options)
{
    // Sends the log lines to stderr first, so that they do not mix with the configuration text on
    // stdout.
    Output().ToStderr();
    CProjectCopy copy;
    std::string message;
    std::error_code ec;
    // Kept for the heading, which names the project the user gave and not the copy the session
    // runs on.
    const std::filesystem::path project =
        std::filesystem::absolute(options.ProjectFolder, ec).lexically_normal();
    // A stop from here on removes the copy.
    CHostSession::HoldStopSignals();
    switch (copy.Make(project, true, message))
    {
    case CProjectCopy::EResult::Made:
        break;
    case CProjectCopy::EResult::NoProject:
        COutput::Error("--show: " + message);
        return 2;
    case CProjectCopy::EResult::InUse:
    case CProjectCopy::EResult::Failed:
        COutput::Error("--show: " + message);
        return 1;
    }
    // The session keeps a reference to its options, so the changed set is a local that outlives
    // it. The copy is declared before the session and is therefore destroyed after it.
    COptions onCopy = options;
    onCopy.ProjectFolder = copy.Folder().string();
    CHostSession session(onCopy);
    if (!session.Prepare())
        return 2;
    // Nothing fires while the configuration is read: the scheduler's clock
    // stands at this moment.
    const uint64_t now = HostRuntime::CSchedulerHost::Now();
    HostRuntime::CSchedulerHost::UseSimulatedClock(now);
    // Stays 1 unless the text was printed, which covers a failed start, a stop by signal and an
    // unreadable model.
    int status = 1;
    if (session.Start())
    {
        // Lives only in this block, so its pointers to model objects are gone before Shutdown()
        // takes the service down.
        CConfigurationView view(now);
        size_t count = 0;
        const bool read = session.Walk(
            [&](PI::IObject& object, const CKyUUID& id, const CKyUUID& parent, bool belowRuntime)
            {
                CShownObject shown;
                shown.Object = &object;
                shown.Id = id;
                shown.Parent = parent;
                shown.BelowRuntime = belowRuntime;
                CKyCompPtr<PI::IObjectType> type;
                if (object.GetObjectType(type.PutOut()) >= 0 && type)
                    shown.Type = TF::CTypeRegistry::FromInterface(type.Get());
                // An object whose type the registry does not know is left out and not counted,
                // because the view needs the type to describe it.
                if (shown.Type != nullptr)
                {
                    view.Add(std::move(shown));
                    ++count;
                }
            });
        // After a failed walk stdout stays empty; the objects found so far are not printed.
        if (read)
        {
            const std::string text = "project " + project.string() + ": " + std::to_string(count) +
                                     (count == 1 ? " object" : " objects") + " (times in UTC, as of " +
                                     TicksText(now) + ")\n" + view.Text();
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
            status = 0;
        }
        else
            COutput::Error("--show: the configuration cannot be read");
    }
    else if (CHostSession::StopRequested())
        COutput::Error("--show: stopped by a signal before the configuration was read");
    session.Shutdown();
    return status;
}
} // namespace ReportingHost
