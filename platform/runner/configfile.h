// Configuration files of the host program: a JSON list of create,
// set-attribute and delete items, turned into the items of one commit.
//
//   {"items": [
//     {"create": "ReportTask", "id": "{GUID}", "parent": "{GUID}"},
//     {"set": "{GUID}", "attribute": "Name", "value": "Daily report"},
//     {"delete": "{GUID}"}
//   ]}
//
// "parent" is optional (the service places the object below the HmiRuntime
// object). A set item names the attribute by name; the object's type comes
// from a create item of the same file or from the current model, and the
// attribute's kind and type code decide how the JSON value is typed (see
// TypeValue). A top-level array is read as the item list too.
#pragma once

#include "commitdata.h"

#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "host/typefactory/typeregistry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ReportingHost
{
// An object of the current model, as the program found it below the
// HmiRuntime object.
struct CExistingObject
{
    const HostRuntime::TypeFactory::CObjectTypeDef* Type = nullptr;
    std::string Ref; // six-part text
    CKyUUID Parent;  // the HmiRuntime object's id for an object right below it
    bool BelowRuntime = false;
};
using CModelSnapshot = std::map<CKyUUID, CExistingObject>;

// One item of the commit, with the words the program prints for it.
struct CPlannedItem
{
    CItemDraft Draft;
    std::string Description; // e.g. "set Periodicity of ReportRecurrentTrigger {...}"
};

struct CConfigPlan
{
    std::filesystem::path File;
    std::vector<CPlannedItem> Items;
    // Global ids of the create items, in order.
    std::vector<CKyUUID> CreatedIds;
};

// Reads and types the file. `now` is the moment "now" in relative date and
// times (UTC ticks). False with a message naming the file and the item for
// an unreadable file, invalid JSON, an unknown type or attribute, or a value
// that cannot be typed.
bool LoadConfigFile(const std::filesystem::path& file, uint64_t now, const CModelSnapshot& model,
                    CConfigPlan& plan, std::string& error);

// The JSON value typed for the attribute (exposed for tests). `baseFolder`
// resolves a template's Content path.
bool TypeValue(const HostRuntime::TypeFactory::CAttributeDef& attribute, const nlohmann::json& json,
               uint64_t now, const std::filesystem::path& baseFolder, const CModelSnapshot& model,
               CKyVariant& value, std::string& error);

// "2030-01-31T08:00:00Z" (fractions of a second allowed), "now", "now+20s",
// "now-5m", units s, m, h, d (none: seconds). False when it is neither.
bool ParseDateTime(const std::string& text, uint64_t now, uint64_t& ticks);

// The six-part text of a REF, and the braced upper-case text of a UUID.
std::string RefText(KYREF ref);
std::string UuidText(const KYUUID& id);
} // namespace ReportingHost
