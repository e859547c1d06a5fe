/*
 * Builds the text of --list-types from the object model that the module registers, joined with the
 * module's validation rules and this host's meanings of numbers. ListTypes loads the model,
 * ModelReference picks between the list of types and the page of one type, and the helpers above
 * them each produce one piece of a line. The registry is shared by the whole program and has to be
 * filled before ModelReference reads it, so LoadModel comes first. Text for the user is returned
 * as UTF-8, while names are compared as wide strings.
 */
#include "reference.h"

#include "session.h"
#include "support.h"
#include "validationrulesets.h"

#include "framework/kystring.h"
#include "host/scheduler/codemeanings.h"
#include "host/typefactory/typeregistry.h"
#include "service/keshservicelib/values/validationrules.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace ReportingHost
{
namespace TF = HostRuntime::TypeFactory;
namespace VR = KESH::ValidationRules;

namespace
{
// The service checks every value against the rule set of HmiRuntime (its
// generic rules), then against the set of the object's own type.
constexpr std::wstring_view GenericRuleSet = L"HmiRuntime";

std::string Utf8(const std::wstring& text)
{
    return CKyString(text.c_str()).ToUtf8();
}

// Pads to at least six digits, so 255 becomes 0x0000FF. The longest result has ten characters,
// which fits the buffer with its NUL.
std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", value);
    return text;
}

const char* KindName(PI::ObjectKind kind)
{
    switch (kind)
    {
    case PI::ObjectKind::BaseObject:
        return "BaseObject";
    case PI::ObjectKind::System:
        return "System";
    case PI::ObjectKind::Object:
        return "Object";
    case PI::ObjectKind::Element:
        return "Element";
    case PI::ObjectKind::SubElement:
        return "SubElement";
    case PI::ObjectKind::Instance:
        return "Instance";
    }
    // Reached only by a value that is none of the kinds listed above.
    return "?";
}

// A type counts as creatable when it is not abstract and has a type id other than 0. The list of
// types and the note on a type's page both use this test, so they agree.
bool Creatable(const TF::CObjectTypeDef& type)
{
    return !type.IsAbstract() && type.TypeId() != 0;
}

// Null when no set has that name, which RulesOf allows for.
const VR::CRuleSet* RuleSetNamed(std::wstring_view name)
{
    for (const CNamedRuleSet& set : NamedRuleSets)
        if (name == set.TypeName)
            return set.Rules;
    return nullptr;
}

// Collects the rules for one attribute, generic ones first and the type's own after them. The
// order matters to ValueKind, which keeps the last range it meets. The result points into the rule
// sets and owns nothing.
std::vector<const VR::CRule*> RulesOf(const TF::CObjectTypeDef& type, uint32_t attributeId)
{
    std::vector<const VR::CRule*> rules;
    std::vector<const VR::CRuleSet*> sets{RuleSetNamed(GenericRuleSet)};
    // For HmiRuntime itself both sets are the same, and adding it twice would print its rules
    // twice.
    if (type.Name() != GenericRuleSet)
        sets.push_back(RuleSetNamed(type.Name()));
    for (const VR::CRuleSet* set : sets)
        if (set != nullptr)
            for (const VR::CRule& rule : set->Rules)
                if (rule.AttributeId == attributeId)
                    rules.push_back(&rule);
    return rules;
}

// The JSON value a file gives, as the program types it (configfile.cpp).
std::string ValueKind(const TF::CAttributeDef& attribute, const std::vector<const VR::CRule*>& rules)
{
    // The last range wins: with a generic 0 to 100 and a type's own 1 to 10, the text says "number
    // 1 to 10".
    const VR::CRule* range = nullptr;
    for (const VR::CRule* rule : rules)
        if (rule->Kind == VR::ERuleKind::Range)
            range = rule;
    switch (attribute.Type)
    {
    case PI::AttributeType::String:
        return "text";
    case PI::AttributeType::Bool:
        return "boolean (true or false)";
    case PI::AttributeType::UInt32:
        return range != nullptr
                   ? "number " + std::to_string(range->Low) + " to " + std::to_string(range->High)
                   : "number 0 to 4294967295";
    case PI::AttributeType::Int32:
        return "number (32-bit integer)";
    case PI::AttributeType::FileSize:
        return "number (a size in bytes)";
    case PI::AttributeType::DateTime:
        return "date and time, UTC (\"2030-01-31T08:00:00Z\", \"now+20s\")";
    case PI::AttributeType::TimeSpan:
        return "time span (seconds, or \"20s\", \"5m\", \"1h\", \"1d\")";
    case PI::AttributeType::Uuid:
        return "GUID";
    case PI::AttributeType::Ref:
        return "REF (\"a.b.c.d.e.f\", or the GUID of an object committed before)";
    case PI::AttributeType::Content:
        return "file content (a path relative to the configuration file)";
    case PI::AttributeType::Any:
        return "text or number";
    case PI::AttributeType::MultiLanguageString:
        return "multi-language text (cannot be given in a file)";
    case PI::AttributeType::UInt32Set:
        return "set of numbers (cannot be given in a file)";
    }
    // For a type code without a case above; its number is printed so that the line still says
    // something definite.
    return "type code " + std::to_string(static_cast<uint32_t>(attribute.Type)) +
           " (cannot be given in a file)";
}

// Words to add after the value kind. An empty result means that there is nothing to add, and
// TypeReference then leaves out the separator too.
std::string RuleText(const VR::CRule& rule)
{
    switch (rule.Kind)
    {
    case VR::ERuleKind::Mandatory:
        return "not empty";
    case VR::ERuleKind::Discriminator:
        return std::to_string(rule.Low) + " for this type";
    case VR::ERuleKind::NonNullUuid:
        return "not the null GUID";
    case VR::ERuleKind::Alternative:
        return "a text, or a value of the compared tag's type";
    case VR::ERuleKind::Type:
    // The value kind at the start of the line already covers these two.
    case VR::ERuleKind::Range:
        break;
    }
    return {};
}

// Both names must match exactly, and only the type's own name is tried, not those of its bases.
// Null means that no explanation is printed under the attribute.
const HostRuntime::CodeMeanings::CAttributeCodes* MeaningsOf(const TF::CObjectTypeDef& type,
                                                             const std::wstring& attribute)
{
    for (const auto& entry : HostRuntime::CodeMeanings::Attributes)
        if (CKyString(entry.TypeName).View() == type.Name() &&
            CKyString(entry.AttributeName).View() == attribute)
            return &entry;
    return nullptr;
}

// Fills up with spaces and never cuts: a text of 30 characters stays whole in a column of 26.
std::string Pad(std::string text, size_t width)
{
    if (text.size() < width)
        text.resize(width, ' ');
    return text;
}

// One line for each creatable type; used both as the answer without a type name and as the help
// after an unknown one.
std::string TypeList(const TF::CTypeRegistry& registry)
{
    std::string text;
    for (const TF::CObjectTypeDef* type : registry.Types())
        if (Creatable(*type))
            text += "  " + Pad(Utf8(type->Name()), 34) + KindName(type->Kind()) + ", type id " +
                    Hex(type->TypeId()) + "\n";
    return text;
}

std::string TargetList(const TF::CTypeRegistry& registry, const TF::CRelationDef& relation)
{
    std::string text;
    for (const std::wstring& name : registry.TargetNames(relation))
        text += (text.empty() ? "" : ", ") + Utf8(name);
    return text;
}

std::string TypeReference(const TF::CTypeRegistry& registry, const TF::CObjectTypeDef& type)
{
    // Walks from the direct base to the root, so a type C derived from B, itself derived from A,
    // shows "B < A". A type without a base gets no such part.
    std::string chain;
    for (const TF::CObjectTypeDef* base = type.Base(); base != nullptr; base = base->Base())
        chain += (chain.empty() ? "" : " < ") + Utf8(base->Name());
    std::string text = Utf8(type.Name()) + " (" + KindName(type.Kind()) + ", type id " + Hex(type.TypeId()) +
                       (type.IsAbstract() ? ", abstract" : "") +
                       (chain.empty() ? "" : "; derives from " + chain) + ")\n";
    if (!Creatable(type))
        text += "A configuration file cannot create it.\n";

    text += "\nAttributes ({\"set\": \"{GUID}\", \"attribute\": NAME, \"value\": VALUE}):\n";
    for (const TF::CAttributeDef* attribute : registry.Attributes(type))
    {
        // Relations are stored as attributes as well, but are set by other rules and have their
        // own section below.
        if (attribute->Kind == PI::AttributeKind::Relation ||
            attribute->Kind == PI::AttributeKind::RelationUuid)
            continue;
        // Looked up with the id, since the rules name attributes by number and not by text.
        const std::vector<const VR::CRule*> rules = RulesOf(type, attribute->Id);
        std::string line = "  " + Pad(Utf8(attribute->Name), 26);
        if (attribute->Kind == PI::AttributeKind::Provided)
        {
            // Not given by a file; the module checks only that its value is
            // the type's own.
            line += "set automatically (" + Utf8(attribute->Provider) + ")";
            for (const VR::CRule* rule : rules)
                if (rule->Kind == VR::ERuleKind::Discriminator)
                    line += "; " + std::to_string(rule->Low) + " for this type";
        }
        else
        {
            line += ValueKind(*attribute, rules);
            // Rules without words are skipped, so no empty "; " appears in the line.
            for (const VR::CRule* rule : rules)
                if (const std::string words = RuleText(*rule); !words.empty())
                    line += "; " + words;
        }
        line += "  [id " + std::to_string(attribute->Id) + "]";
        text += line + "\n";
        // Added only where this host has an entry for the attribute: a summary line, then one line
        // for each code.
        if (const auto* meanings = MeaningsOf(type, attribute->Name))
        {
            text += "      this host: " + std::string(meanings->Summary) + "\n";
            for (const HostRuntime::CodeMeanings::CCode& code : meanings->Codes)
                text += "      " + Pad(std::to_string(code.Value), 4) + code.Meaning + "\n";
        }
    }

    text += "\nRelations (values: the GUID of an object, or a list of them):\n";
    for (const TF::CRelationSide& side : registry.RelationSides(type))
    {
        // Must come before front(), which is undefined on an empty list.
        if (side.Relations.empty())
            continue;
        // The first relation describes the side when it is the owning one. An inverse side can
        // belong to several relations, so that branch goes through all of them.
        const TF::CRelationDef& relation = *side.Relations.front();
        std::string line = "  " + Pad(Utf8(side.Name), 26);
        if (side.Inverse)
        {
            std::string owners;
            for (const TF::CRelationDef* owning : side.Relations)
                owners +=
                    (owners.empty() ? "" : ", ") + Utf8(owning->Owner->Name()) + "." + Utf8(owning->Name);
            line += "the other side of " + owners + " (read only; set it there)";
        }
        else
        {
            line +=
                std::string(relation.ToOne ? "to-one" : "to-many") + ", to " + TargetList(registry, relation);
            // A parent is fixed by the create item, so the reader is pointed to that key and not
            // to a set item.
            if (relation.Name == L"Parent")
                line += " (given at creation: \"parent\")";
            line +=
                "  [id " + std::to_string(relation.Id) + ", global ids in " + Utf8(relation.UuidName) + "]";
        }
        text += line + "\n";
    }
    text += "\nThis host's meanings of numbers are how its scheduler reads them; all times are UTC.\n";
    return text;
}
} // namespace

// An empty name asks for the list, any other for one type's page. Success fills `text` and failure
// fills `error`, which spans several lines because it ends with the list of valid types.
bool ModelReference(const std::string& typeName, std::string& text, std::string& error)
{
    const TF::CTypeRegistry& registry = TF::CTypeRegistry::Instance();
    if (typeName.empty())
    {
        text = "Types a configuration file may create ({\"create\": TYPE, \"id\": \"{GUID}\"});\n"
               "reporting-host --list-types TYPE lists a type's attributes and relations:\n" +
               TypeList(registry);
        return true;
    }
    const TF::CObjectTypeDef* type = registry.FindType(CKyString(typeName.c_str()).View());
    if (type == nullptr)
    {
        error = "--list-types: there is no type '" + typeName + "'; the types a file may create:\n" +
                TypeList(registry);
        return false;
    }
    text = TypeReference(registry, *type);
    return true;
}

int ListTypes(const COptions& options)
{
    Output().ToStderr();
    CHostSession session(options);
    // Stays 1 when the model cannot be loaded; a known type or the plain list turns it into 0, an
    // unknown type into 2.
    int status = 1;
    if (session.LoadModel())
    {
        std::string text;
        std::string error;
        status = ModelReference(options.ListType, text, error) ? 0 : 2;
        if (status == 0)
            std::fputs(text.c_str(), stdout);
        else
        {
            // The valid types follow the message, one a line: each line is
            // escaped on its own, so the list stays readable.
            size_t begin = 0;
            // For "a\nb" the passes take positions 0 to 1 and 2 to 3. The last line has no line
            // break, so find returns npos and min turns that into the size, 3; `begin` then
            // becomes 4 and the loop ends.
            while (begin < error.size())
            {
                const size_t end = std::min(error.find('\n', begin), error.size());
                // Empty lines, such as one from two line breaks in a row, are not printed.
                if (end > begin)
                    COutput::Error(error.substr(begin, end - begin));
                begin = end + 1;
            }
        }
    }
    // Runs after a failed load too, so both outcomes leave the session by the same path.
    session.Shutdown();
    return status;
}
} // namespace ReportingHost
