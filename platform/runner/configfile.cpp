#include "configfile.h"

#include "framework/kyhandles.h"
#include "framework/kystring.h"
#include "host/scheduler/recurrence.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace ReportingHost
{
namespace TF = HostRuntime::TypeFactory;

namespace
{
constexpr uint64_t TicksPerSecond = HostRuntime::TicksPerSecond;

bool ParseUuid(const std::string& text, CKyUUID& id)
{
    KYUUID parsed{};
    if (KyUUIDFromString(text.c_str(), &parsed) != 0)
        return false;
    id = parsed;
    return !id.IsNull();
}

bool ParseRef(const std::string& text, CKyREF& ref)
{
    CKyString wide(text.c_str());
    KYREF parsed = nullptr;
    if (wide.IsEmpty() || KyStringToREF(wide.c_str(), &parsed) != 0 || parsed == nullptr)
        return false;
    bool nonZero = false;
    for (uint32_t part : parsed->Parts)
        nonZero = nonZero || part != 0;
    ref = CKyREF(parsed);
    KyDestroyREF(parsed);
    return nonZero;
}

std::string Describe(const nlohmann::json& json)
{
    std::string text = json.dump();
    if (text.size() > 60)
        text = text.substr(0, 57) + "...";
    return text;
}

// A relation names objects: one GUID or REF text, or a list of them.
bool TypeLinkedObject(const nlohmann::json& json, const CModelSnapshot&, CKyVariant& value,
                      std::string& error)
{
    if (!json.is_string())
    {
        error = "a relation names objects by GUID or REF text, not " + Describe(json);
        return false;
    }
    const std::string text = json.get<std::string>();
    CKyUUID id;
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
    error = "'" + text + "' is neither a GUID nor a REF";
    return false;
}

bool TypeRelation(const nlohmann::json& json, const CModelSnapshot& model, CKyVariant& value,
                  std::string& error)
{
    if (!json.is_array())
        return TypeLinkedObject(json, model, value, error);
    std::vector<CKyVariant> elements;
    for (const nlohmann::json& element : json)
    {
        CKyVariant typed;
        if (!TypeLinkedObject(element, model, typed, error))
            return false;
        elements.push_back(std::move(typed));
    }
    CKyCompPtr<IKyArrayVariant> array = MakeVariantArray(elements);
    value = CKyVariant::FromUnknown(array.Get());
    return true;
}

bool TypeUnsigned(const nlohmann::json& json, uint64_t largest, uint64_t& number)
{
    if (json.is_number_unsigned())
        number = json.get<uint64_t>();
    else if (json.is_number_integer() && json.get<int64_t>() >= 0)
        number = static_cast<uint64_t>(json.get<int64_t>());
    else
        return false;
    return number <= largest;
}

bool ParseSpan(const std::string& text, size_t from, int64_t& ticks)
{
    if (from >= text.size())
        return false;
    const char sign = text[from];
    if (sign != '+' && sign != '-')
        return false;
    char* end = nullptr;
    const std::string rest = text.substr(from + 1);
    if (rest.empty() || rest[0] < '0' || rest[0] > '9')
        return false;
    const double amount = std::strtod(rest.c_str(), &end);
    std::string unit = end;
    double scale = 1;
    if (unit.empty() || unit == "s")
        scale = 1;
    else if (unit == "m")
        scale = 60;
    else if (unit == "h")
        scale = 3600;
    else if (unit == "d")
        scale = 86400;
    else
        return false;
    const double seconds = amount * scale;
    if (!(seconds < 1e11))
        return false;
    ticks = static_cast<int64_t>(seconds * static_cast<double>(TicksPerSecond));
    if (sign == '-')
        ticks = -ticks;
    return true;
}
} // namespace

std::string RefText(KYREF ref)
{
    if (ref == nullptr)
        return "0.0.0.0.0.0";
    char text[80];
    std::snprintf(text, sizeof text, "%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32 ".%" PRIu32,
                  ref->Parts[0], ref->Parts[1], ref->Parts[2], ref->Parts[3], ref->Parts[4], ref->Parts[5]);
    return text;
}

std::string UuidText(const KYUUID& id)
{
    char text[48];
    std::snprintf(text, sizeof text, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1,
                  id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                  id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

bool ParseDateTime(const std::string& text, uint64_t now, uint64_t& ticks)
{
    if (text.rfind("now", 0) == 0)
    {
        int64_t offset = 0;
        if (text.size() > 3 && !ParseSpan(text, 3, offset))
            return false;
        if (offset < 0 && static_cast<uint64_t>(-offset) > now)
            return false;
        ticks = static_cast<uint64_t>(static_cast<int64_t>(now) + offset);
        return true;
    }
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6)
        return false;
    std::string rest = text.substr(static_cast<size_t>(consumed));
    uint64_t fraction = 0;
    if (!rest.empty() && rest[0] == '.')
    {
        size_t digits = 1;
        uint64_t scale = TicksPerSecond;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        {
            scale /= 10;
            fraction += static_cast<uint64_t>(rest[digits] - '0') * scale;
            ++digits;
        }
        if (digits == 1 || digits > 8)
            return false;
        rest = rest.substr(digits);
    }
    if (rest != "Z" || year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 ||
        hour > 23 || minute > 59 || second > 59)
        return false;
    HostRuntime::CCivilTime civil;
    civil.Year = year;
    civil.Month = month;
    civil.Day = day;
    civil.Hour = hour;
    civil.Minute = minute;
    civil.Second = second;
    ticks = HostRuntime::TicksFromCivil(civil);
    // A day past the month's end is not a date.
    const HostRuntime::CCivilTime back = HostRuntime::CivilFromTicks(ticks);
    if (back.Day != day || back.Month != month)
        return false;
    ticks += fraction;
    return true;
}

bool TypeValue(const TF::CAttributeDef& attribute, const nlohmann::json& json, uint64_t now,
               const std::filesystem::path& baseFolder, const CModelSnapshot& model, CKyVariant& value,
               std::string& error)
{
    value = CKyVariant();
    if (json.is_null())
        return true;
    if (attribute.Kind == PI::AttributeKind::Relation || attribute.Kind == PI::AttributeKind::RelationUuid)
        return TypeRelation(json, model, value, error);

    const auto wrongType = [&](const char* expected)
    {
        error = "expects " + std::string(expected) + ", not " + Describe(json);
        return false;
    };
    switch (attribute.Type)
    {
    case PI::AttributeType::String:
        if (!json.is_string())
            return wrongType("a text");
        value = CKyVariant(CKyString(json.get<std::string>().c_str()));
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
    case PI::AttributeType::Int32:
        if (!json.is_number_integer() || json.get<int64_t>() < std::numeric_limits<int32_t>::min() ||
            json.get<int64_t>() > std::numeric_limits<int32_t>::max())
            return wrongType("a 32-bit integer");
        value = CKyVariant::FromInt32(static_cast<int32_t>(json.get<int64_t>()));
        return true;
    case PI::AttributeType::DateTime:
    {
        uint64_t ticks = 0;
        if (!json.is_string() || !ParseDateTime(json.get<std::string>(), now, ticks))
            return wrongType("a date and time (\"2030-01-31T08:00:00Z\" or \"now+20s\")");
        value = CKyVariant::FromDateTime(static_cast<int64_t>(ticks));
        return true;
    }
    case PI::AttributeType::TimeSpan:
    {
        int64_t ticks = 0;
        if (json.is_number())
        {
            const double seconds = json.get<double>();
            if (!(seconds > -1e11 && seconds < 1e11))
                return wrongType("a time span");
            ticks = static_cast<int64_t>(seconds * static_cast<double>(TicksPerSecond));
        }
        else if (!json.is_string() || !ParseSpan("+" + json.get<std::string>(), 0, ticks))
            return wrongType("a time span in seconds or as \"20s\", \"5m\", \"1h\", \"1d\"");
        value = CKyVariant::FromTimeSpan(ticks);
        return true;
    }
    case PI::AttributeType::Uuid:
    {
        CKyUUID id;
        if (!json.is_string() || !ParseUuid(json.get<std::string>(), id))
            return wrongType("a GUID");
        value = CKyVariant::FromUUID(id);
        return true;
    }
    case PI::AttributeType::Ref:
    {
        if (!json.is_string())
            return wrongType("a REF (\"a.b.c.d.e.f\") or the GUID of an object");
        const std::string text = json.get<std::string>();
        CKyREF ref;
        if (ParseRef(text, ref))
        {
            value = CKyVariant::FromREF(std::move(ref));
            return true;
        }
        CKyUUID id;
        if (ParseUuid(text, id))
        {
            // An object's REF is known once it is committed.
            const auto found = model.find(id);
            if (found == model.end())
            {
                error = "names the object " + text +
                        ", which is not in the model yet (a REF is known after the object is committed)";
                return false;
            }
            if (!ParseRef(found->second.Ref, ref))
            {
                error = "the object " + text + " has no REF";
                return false;
            }
            value = CKyVariant::FromREF(std::move(ref));
            return true;
        }
        return wrongType("a REF (\"a.b.c.d.e.f\") or the GUID of an object");
    }
    case PI::AttributeType::Content:
    {
        if (!json.is_string() || json.get<std::string>().empty())
            return wrongType("the path of a file, relative to the configuration file");
        std::filesystem::path source(json.get<std::string>());
        if (source.is_relative())
            source = baseFolder / source;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(source, ec))
        {
            error = "the file " + source.string() + " cannot be read";
            return false;
        }
        source = std::filesystem::absolute(source, ec).lexically_normal();
        value = CKyVariant(CKyString(source.string().c_str()));
        return true;
    }
    case PI::AttributeType::Any:
        // The service takes a text (or a nested variant); numbers and
        // booleans are given as their text.
        if (json.is_string())
            value = CKyVariant(CKyString(json.get<std::string>().c_str()));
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

bool LoadConfigFile(const std::filesystem::path& file, uint64_t now, const CModelSnapshot& model,
                    CConfigPlan& plan, std::string& error)
{
    plan = CConfigPlan{};
    plan.File = file;
    const std::string name = file.string();
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
    {
        error = name + ": cannot be read";
        return false;
    }
    std::ostringstream content;
    content << stream.rdbuf();
    if (stream.bad())
    {
        error = name + ": cannot be read";
        return false;
    }
    nlohmann::json document;
    try
    {
        document = nlohmann::json::parse(content.str());
    }
    catch (const nlohmann::json::parse_error& e)
    {
        error = name + ": not valid JSON: " + e.what();
        return false;
    }
    const nlohmann::json* items = &document;
    if (document.is_object())
    {
        const auto found = document.find("items");
        if (found == document.end())
        {
            error = name + ": has no \"items\" list";
            return false;
        }
        items = &*found;
    }
    if (!items->is_array())
    {
        error = name + ": \"items\" is not a list";
        return false;
    }

    const TF::CTypeRegistry& registry = TF::CTypeRegistry::Instance();
    const std::filesystem::path baseFolder = file.has_parent_path() ? file.parent_path() : ".";
    // The type of every object the file may name: the model's, then its own
    // creations.
    std::map<CKyUUID, const TF::CObjectTypeDef*> types;
    for (const auto& [id, object] : model)
        types[id] = object.Type;

    size_t number = 0;
    for (const nlohmann::json& item : *items)
    {
        ++number;
        const std::string where = name + ": item " + std::to_string(number);
        if (!item.is_object())
        {
            error = where + ": is not an object";
            return false;
        }
        const auto textOf = [&](const char* key, std::string& text) -> bool
        {
            const auto found = item.find(key);
            if (found == item.end() || !found->is_string())
            {
                error = where + ": \"" + key + "\" must be a text";
                return false;
            }
            text = found->get<std::string>();
            return true;
        };
        const auto idOf = [&](const char* key, CKyUUID& id) -> bool
        {
            std::string text;
            if (!textOf(key, text))
                return false;
            if (!ParseUuid(text, id))
            {
                error = where + ": \"" + key + "\": '" + text + "' is not a GUID";
                return false;
            }
            return true;
        };
        const int kinds = static_cast<int>(item.contains("create")) + static_cast<int>(item.contains("set")) +
                          static_cast<int>(item.contains("delete"));
        if (kinds != 1)
        {
            error = where + ": must hold exactly one of \"create\", \"set\" and \"delete\"";
            return false;
        }

        CPlannedItem planned;
        planned.Draft.ItemId = CKyUUID::Generate();
        if (item.contains("create"))
        {
            std::string typeName;
            if (!textOf("create", typeName) || !idOf("id", planned.Draft.ObjectId))
                return false;
            const TF::CObjectTypeDef* type = registry.FindType(CKyString(typeName.c_str()).View());
            if (type == nullptr || type->IsAbstract() || type->TypeId() == 0)
            {
                error = where + ": '" + typeName + "' is not a report object type that can be created";
                return false;
            }
            if (item.contains("parent") && !item["parent"].is_null())
            {
                if (!idOf("parent", planned.Draft.ParentId))
                    return false;
            }
            planned.Draft.Type = PI::TransactionItemType::Create;
            planned.Draft.ObjectTypeId = type->TypeId();
            planned.Description = "create " + typeName + " " + UuidText(planned.Draft.ObjectId);
            types[planned.Draft.ObjectId] = type;
            plan.CreatedIds.push_back(planned.Draft.ObjectId);
        }
        else if (item.contains("set"))
        {
            std::string attributeName;
            if (!idOf("set", planned.Draft.ObjectId) || !textOf("attribute", attributeName))
                return false;
            const auto typeIt = types.find(planned.Draft.ObjectId);
            if (typeIt == types.end() || typeIt->second == nullptr)
            {
                error = where + ": the object " + UuidText(planned.Draft.ObjectId) +
                        " is neither created by this file nor in the model";
                return false;
            }
            const TF::CObjectTypeDef& type = *typeIt->second;
            const TF::CAttributeDef* attribute =
                registry.FindAttribute(type, CKyString(attributeName.c_str()).View());
            const std::string typeName = CKyString(type.Name().c_str()).ToUtf8();
            if (attribute == nullptr)
            {
                error = where + ": " + typeName + " has no attribute '" + attributeName + "'";
                return false;
            }
            const auto value = item.find("value");
            if (value == item.end())
            {
                error = where + ": has no \"value\"";
                return false;
            }
            std::string why;
            if (!TypeValue(*attribute, *value, now, baseFolder, model, planned.Draft.Value, why))
            {
                error = where + ": " + attributeName + " of " + typeName + " " + why;
                return false;
            }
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
            planned.Draft.ObjectTypeId =
                typeIt != types.end() && typeIt->second != nullptr ? typeIt->second->TypeId() : 0;
            planned.Description = "delete " + UuidText(planned.Draft.ObjectId);
        }
        plan.Items.push_back(std::move(planned));
    }
    return true;
}
} // namespace ReportingHost
