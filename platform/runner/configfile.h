// Configuration files of the host program: a JSON list of create,
// set-attribute and delete items, turned into the items of one commit.
//
//   {"description": "...",
//    "items": [
//     {"create": "ReportTask", "id": "{GUID}", "parent": "{GUID}"},
//     {"set": "{GUID}", "attribute": "Name", "value": "Daily report"},
//     {"delete": "{GUID}"}
//   ]}
//
// "parent" is optional (the service places the object below the HmiRuntime
// object); "description" (a text) is allowed at the top and in every item. A
// set item names the attribute by name; the object's type comes from a create
// item of the same file or from the current model, and the attribute's kind
// and type code decide how the JSON value is typed (see TypeValue). A
// top-level array is read as the item list too.
//
// Reading is strict: only a regular file of at most MaxConfigFileBytes, no key
// beyond the ones above, no key twice in one object, no NUL in a text, no text
// longer than MaxTextBytes, no more than MaxConfigValues values, and a value is
// a scalar or a list of scalars. What the parser can see is refused while it
// parses, before a value of the wrong shape is built. Every refusal is a
// message naming the file and, where there is one, the item; no exception
// leaves the loader.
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
#include <string_view>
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

inline constexpr uint64_t MaxConfigFileBytes = 64ull << 20;
inline constexpr size_t MaxTextBytes = size_t{1} << 20;
// Values of every kind (texts, numbers, lists, items) in one file: what the
// parsed document costs is bounded by their number, not by the file's size
// alone (a list of numbers costs some 16 times the bytes it takes in a file).
inline constexpr size_t MaxConfigValues = size_t{1} << 20;

// What a load checks.
enum class CheckScope
{
    // Everything: the objects the file names must be created by it or be in
    // the model.
    Everything,
    // Everything that needs no existing object: a set item on an object the
    // file does not create, and a REF given as an object's GUID, are checked
    // for their form only (the model is not read).
    WithoutExistingObjects,
};

// Reads and types the file. `now` is the moment "now" in relative date and
// times (UTC ticks). False with a message naming the file and the item for
// an unreadable file, invalid JSON, an unknown type or attribute, or a value
// that cannot be typed.
bool LoadConfigFile(const std::filesystem::path& file, uint64_t now, const CModelSnapshot& model,
                    CConfigPlan& plan, std::string& error, CheckScope scope = CheckScope::Everything);

// The same for the content of a file: `name` starts the messages, `baseFolder`
// resolves template paths.
bool LoadConfigText(const std::string& name, std::string_view content,
                    const std::filesystem::path& baseFolder, uint64_t now, const CModelSnapshot& model,
                    CConfigPlan& plan, std::string& error, CheckScope scope = CheckScope::Everything);

// Checks what LoadConfigFile checks without existing objects, so a file that
// cannot be applied is refused before any project is touched.
bool PrecheckConfigFile(const std::filesystem::path& file, uint64_t now, std::string& error);

// Reads a regular file of at most `limit` bytes, opened without blocking (a
// FIFO, device or folder is refused without being read). False with the reason
// ("is not a regular file", "is larger than ...", the system's error).
bool ReadRegularFile(const std::filesystem::path& file, uint64_t limit, std::string& content,
                     std::string& why);
// The same check without reading: the path names a regular file that can be
// opened for reading.
bool IsReadableRegularFile(const std::filesystem::path& file, std::string& why);

// The JSON value typed for the attribute (exposed for tests). `baseFolder`
// resolves a template's Content path.
bool TypeValue(const HostRuntime::TypeFactory::CAttributeDef& attribute, const nlohmann::json& json,
               uint64_t now, const std::filesystem::path& baseFolder, const CModelSnapshot& model,
               CKyVariant& value, std::string& error);

// "2030-01-31T08:00:00Z" or with an offset, "2030-01-31T09:00:00+01:00"
// (converted to UTC; up to seven digits of a fraction of a second after the
// seconds), or relative to `now`: "now", or "now" followed by + or -, decimal
// digits and one of the units s, m, h, d ("now+20s", "now-1h"). Years 1601 to
// 9999. False when it is neither.
bool ParseDateTime(const std::string& text, uint64_t now, uint64_t& ticks);

// The six-part text of a REF, and the braced upper-case text of a UUID.
std::string RefText(KYREF ref);
std::string UuidText(const KYUUID& id);
} // namespace ReportingHost
