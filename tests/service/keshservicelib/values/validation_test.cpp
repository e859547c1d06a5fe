// Attribute validation against the rules of each object type of the reporting
// model: one table of values, accepted or refused, with the warning and error
// lines each must write. The object types come from the module's own
// initializer, run against the host's type factory.
#include "valuesfixture.h"

#include <functional>

namespace ValuesTest
{
namespace
{
// Starts the lines of the type check. The level test also uses it to tell which expected lines
// vanish below level 3.
constexpr const char* kValidate = "KESH::CKESHService::ValidateVarType: ";

// Lower-case digits without prefix or padding, as the type warnings print them: 30 gives "1e". A
// 32-bit value needs at most eight digits and the terminator, so the buffer suffices.
std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}
// The type warning of ValidateVarType.
std::string TypeWarning(uint32_t vt, uint32_t expected, const std::string& message)
{
    // The blank after the closing text belongs to the line. These lines are compared in full, so
    // it may not be trimmed.
    return std::string(kValidate) + "The vt was 0x" + Hex(vt) + " but should have been 0x" + Hex(expected) +
           ". " + message + " ";
}
// The same text as Mandatory(16), for the attribute that the generic rules check on every type.
std::string Empty16()
{
    return "KESH::CKESHService::IsMandatoryStringEmpty: The mandatory attibute 16 was empty. ";
}
// The line carries the attribute's number but not the type, so it reads the same for attribute 96
// of an e-mail storage location and of an alarm trigger.
std::string Mandatory(uint32_t id)
{
    return "KESH::CKESHService::IsMandatoryStringEmpty: The mandatory attibute " + std::to_string(id) +
           " was empty. ";
}
// The operation is the part of the function name after "AttributeValidation", which for the
// type-specific rules is the type's name: "ReportFile" gives the line of
// AttributeValidationReportFile.
std::string Refusal(const std::string& operation, const std::string& text)
{
    return "KESH::CKESHService::AttributeValidation" + operation + ": " + text;
}
// The prefix of the call-failed line that names the refusing operation.
std::string Refused(const std::string& operation)
{
    // Has no "..." of its own. The table appends it, because the call-failed line goes on after
    // this prefix and only its beginning is checked.
    return CallFailed("AttributeValidation" + operation + "(attributeId, value)", KY_R_INVALID_ARGUMENTS);
}

// At namespace scope because a by-reference variant keeps the address, which must hold after the
// lambda has returned. Both contents would pass if held directly (2 lies within the periodicity
// range of 1 to 999), so the refusal can come only from the by-reference type word.
uint8_t g_ByRefBool = 1;
uint32_t g_ByRefUInt32 = 2;

struct CCase
{
    // The name by which the fixture looks the type up. It decides which rules run, since the same
    // attribute number means different things on different types.
    const wchar_t* Type;
    uint32_t AttributeId;
    // A function, so that each run of a row builds a fresh value; the rows are run at several
    // trace levels.
    std::function<CKyVariant()> Value;
    // Holds at every trace level: the level changes which lines are written, not whether the value
    // is accepted.
    KYRESULT Expected;
    // The lines at level 3 and below, in order; a line that ends in "..." is
    // matched up to there.
    std::vector<std::string> Lines;
};

// A fixed moment for rows in which a date is accepted. Those rules look at the type of the value,
// so the date itself does not matter.
CKyVariant DateTime()
{
    return CKyVariant::FromDateTime(132000000000000000);
}

// Each row stands alone and can be moved or added freely. Attribute numbers are to be read
// together with the type: 96 is a mandatory text for an alarm trigger, a REF for a job order
// trigger, and a number from 1 to 4 for a recurrent trigger. Three tests walk this table: one at
// full trace, one at reduced levels, and one that uses just the type and attribute of each row and
// sends an empty value instead.
std::vector<CCase> Cases()
{
    // The lambdas that use it capture it by copy, because they are called after this function has
    // returned.
    const CKyUUID someId = Id(77);
    // Shortens the many recurrent trigger rows; it is the operation's name for Refusal and
    // Refused.
    const std::string rt = "ReportRecurrentTrigger";
    // A refused row lists the reason first and then the call-failed line of the operation that
    // refused, in the order in which they are written. An accepted row lists nothing, with one
    // exception: attribute 98 of the tag and context triggers. There the value is checked as a
    // variant first and as text second, so a text passes but leaves the warning of the first
    // check. The number 42 fails both and leaves two warnings and the call-failed line. Range
    // rules are given on both sides of each bound where they have two, such as 0, 1, 999 and 1000
    // for the periodicity.
    return {
        // Generic rules, whatever the type.
        {L"ReportTemplate",
         16,
         [] { return Str(L""); },
         KY_R_INVALID_ARGUMENTS,
         {Empty16(),
          CallFailed("AttributeValidationHmiRuntime(attributeId, value)", KY_R_INVALID_ARGUMENTS) + "..."}},
        {L"ReportTask",
         16,
         [] { return U32(5); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UINT32, KY_VT_STR, "KY_VT_STR. value is not a CKyString"),
          CallFailed("AttributeValidationHmiRuntime(attributeId, value)", KY_R_INVALID_ARGUMENTS) + "..."}},
        {L"ReportTask", 16, [] { return Str(L"   "); }, 0, {}},
        {L"HmiRuntime",
         13,
         [] { return Str(L"1.2.3.4.5.6"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_REF, "KY_VT_REF. value is not a REF"), "Call ..."}},
        {L"HmiRuntime", 13, [] { return Ref(L"1.2.3.4.5.6"); }, 0, {}},
        {L"ReportList", 17, [] { return DateTime(); }, 0, {}},
        {L"ReportList",
         18,
         [] { return U32(1); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UINT32, KY_VT_DATETIME64,
                      "KY_VT_DATETIME64. value is not a LastModificationTime"),
          "Call ..."}},
        {L"ReportTask",
         19,
         [] { return Uuid(CKyUUID()); },
         KY_R_INVALID_ARGUMENTS,
         {"KESH::CKESHService::AttributeValidationHmiRuntime: The GlobaldID value was null. invalid "
          "GlobaldID",
          "Call ..."}},
        {L"ReportTask",
         19,
         [] { return UuidWithoutHandle(); },
         KY_R_INVALID_ARGUMENTS,
         {"KESH::CKESHService::AttributeValidationHmiRuntime: The GlobaldID value was null. invalid "
          "GlobaldID",
          "Call ..."}},
        {L"ReportTask", 19, [=] { return Uuid(someId); }, 0, {}},
        {L"ReportTask",
         19,
         [] { return Str(L"{00000000-0000-0000-0000-000000000001}"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_UUID, "KY_VT_UUID. value is not a GlobaldID"), "Call ..."}},
        // Name, DisplayName and Description have no rule.
        {L"ReportTask", 2, [] { return Str(L""); }, 0, {}},
        {L"ReportTemplate", 3, [] { return U32(1); }, 0, {}},
        {L"ReportStorageLocation", 20, [] { return U32(1); }, 0, {}},
        // A value held by reference fails every type rule.
        {L"ReportTask",
         68,
         [] { return ByRef(KY_VT_BOOL, &g_ByRefBool); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_BOOL | KY_VT_BYREF, KY_VT_BOOL, "KY_VT_BOOL. value is not a Enable"),
          Refused("ReportTask") + "..."}},
        {L"ReportRecurrentTrigger",
         99,
         [] { return ByRef(KY_VT_UINT32, &g_ByRefUInt32); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UINT32 | KY_VT_BYREF, KY_VT_UINT32, "KY_VT_UINT32. value is not a Periodicity"),
          "Call ..."}},

        // ReportFile.
        {L"ReportFile",
         1,
         [] { return Str(L"1"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_UINT32, "KY_VT_UINT32. value is not a SubElementId"), "Call ..."}},
        {L"ReportFile",
         64,
         [] { return Str(L""); },
         KY_R_INVALID_ARGUMENTS,
         {Mandatory(64), Refused("ReportFile") + "..."}},
        {L"ReportFile", 65, [] { return CKyVariant::FromUInt64(1ull << 40); }, 0, {}},
        {L"ReportFile",
         65,
         [] { return U32(12); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UINT32, KY_VT_UINT16, "KY_VT_UINT16. value is not a FileSize"), "Call ..."}},
        {L"ReportFile", 66, [] { return CKyVariant::FromBool(true); }, 0, {}},
        {L"ReportFile",
         67,
         [] { return U32(0); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal("ReportFile", "The report file type is not known. File type was 0 "),
          Refused("ReportFile") + "..."}},
        {L"ReportFile",
         67,
         [] { return U32(4); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal("ReportFile", "The report file type is not known. File type was 4 "), "Call ..."}},
        {L"ReportFile", 67, [] { return U32(1); }, 0, {}},
        {L"ReportFile", 67, [] { return U32(3); }, 0, {}},
        {L"ReportFile",
         67,
         [] { return Str(L"2"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_UINT32, "KY_VT_UINT32. value is not a Report File FileType"),
          "Call ..."}},

        // Report.
        {L"Report", 64, [] { return DateTime(); }, 0, {}},
        {L"Report",
         65,
         [] { return Str(L"2024-01-01T00:00:00Z"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_DATETIME64, "KY_VT_DATETIME64. value is not a GenerationEndTime"),
          Refused("Report") + "..."}},
        {L"Report", 66, [] { return Str(L""); }, KY_R_INVALID_ARGUMENTS, {Mandatory(66), "Call ..."}},

        // ReportTask.
        {L"ReportTask", 64, [] { return Ref(L"1.2.3.4.5.6"); }, 0, {}},
        {L"ReportTask",
         64,
         [=] { return Uuid(someId); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UUID, KY_VT_REF, "KY_VT_REF. value is not a Template"), "Call ..."}},
        {L"ReportTask", 67, [] { return Str(L""); }, KY_R_INVALID_ARGUMENTS, {Mandatory(67), "Call ..."}},
        {L"ReportTask", 67, [] { return Str(L"{Name}_{Date}"); }, 0, {}},
        {L"ReportTask",
         68,
         [] { return U32(1); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UINT32, KY_VT_BOOL, "KY_VT_BOOL. value is not a Enable"), "Call ..."}},
        {L"ReportTask", 69, [] { return U32(0); }, 0, {}},
        {L"ReportTask", 69, [] { return U32(4); }, 0, {}},
        {L"ReportTask", 70, [] { return Uuid(CKyUUID()); }, 0, {}},

        // ReportEmailStorageLocation.
        {L"ReportEmailStorageLocation", 4, [] { return U32(3); }, 0, {}},
        {L"ReportEmailStorageLocation",
         4,
         [] { return U32(1); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal("ReportEmailStorageLocation",
                  "ReportStorageLocationType was set to 1 instead of 3 (Email) "),
          Refused("ReportEmailStorageLocation") + "..."}},
        {L"ReportEmailStorageLocation",
         4,
         [] { return Str(L"3"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_UINT32, "KY_VT_UINT32. value is not a DataType"), "Call ..."}},
        {L"ReportEmailStorageLocation",
         96,
         [] { return Str(L""); },
         KY_R_INVALID_ARGUMENTS,
         {Mandatory(96), "Call ..."}},
        {L"ReportEmailStorageLocation",
         97,
         [] { return Str(L"25"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_UINT32, "KY_VT_UINT32. value is not a ServerPort"), "Call ..."}},
        {L"ReportEmailStorageLocation", 99, [] { return Blob("cert"); }, 0, {}},
        {L"ReportEmailStorageLocation",
         103,
         [] { return Str(L""); },
         KY_R_INVALID_ARGUMENTS,
         {Mandatory(103), "Call ..."}},
        {L"ReportEmailStorageLocation", 104, [] { return U32(9); }, 0, {}},
        {L"ReportEmailStorageLocation", 105, [] { return Str(L""); }, 0, {}},

        // ReportWebDavStorageLocation and ReportFileSystemStorageLocation.
        {L"ReportWebDavStorageLocation",
         4,
         [] { return U32(3); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal("ReportWebDavStorageLocation",
                  "ReportStorageLocationType was set to 3 instead of 2 (WebDav) "),
          "Call ..."}},
        {L"ReportWebDavStorageLocation",
         97,
         [] { return Str(L""); },
         KY_R_INVALID_ARGUMENTS,
         {Mandatory(97), "Call ..."}},
        {L"ReportWebDavStorageLocation",
         98,
         [] { return Str(L"cert"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_BLOB, "KY_VT_BLOB. value is not a CertificateContent"), "Call ..."}},
        {L"ReportFileSystemStorageLocation", 4, [] { return U32(1); }, 0, {}},
        {L"ReportFileSystemStorageLocation",
         96,
         [] { return Str(L""); },
         KY_R_INVALID_ARGUMENTS,
         {Mandatory(96), Refused("ReportFileSystemStorageLocation") + "..."}},

        // Triggers.
        {L"ReportJobOrderTrigger",
         4,
         [] { return U32(2); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal("ReportJobOrderTrigger", "ReportTriggerType was set to 2 instead of 6 (JobOrderTrigger) "),
          Refused("ReportJobOrderTrigger") + "..."}},
        {L"ReportJobOrderTrigger",
         96,
         [] { return Str(L"1.2.3.4.5.6"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_REF, "KY_VT_REF. value is not a VopNode"), "Call ..."}},
        {L"ReportShiftTrigger", 4, [] { return U32(5); }, 0, {}},
        {L"ReportShiftTrigger", 97, [] { return CKyVariant::FromTimeSpan(36000000000); }, 0, {}},
        {L"ReportShiftTrigger",
         97,
         [] { return U32(1); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UINT32, KY_VT_TIMESPAN64, "KY_VT_TIMESPAN64. value is not a Offset"),
          "Call ..."}},
        {L"ReportShiftTrigger", 98, [] { return U32(77); }, 0, {}},
        {L"ReportAlarmTrigger", 4, [] { return U32(99); }, 0, {}},
        {L"ReportAlarmTrigger",
         96,
         [] { return Str(L""); },
         KY_R_INVALID_ARGUMENTS,
         {Mandatory(96), Refused("ReportAlarmTrigger") + "..."}},
        {L"ReportAlarmTrigger",
         97,
         [] { return Str(L"1"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_UINT32, "KY_VT_UINT32. value is not a ConditionLanguage"),
          "Call ..."}},
        {L"ReportAlarmTrigger", 98, [] { return Str(L"anything"); }, 0, {}},
        {L"ReportContextTrigger", 4, [] { return U32(3); }, 0, {}},
        {L"ReportContextTrigger", 96, [] { return Uuid(CKyUUID()); }, 0, {}},
        {L"ReportContextTrigger",
         97,
         [] { return U32(7); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal("ReportContextTrigger", "The Condition is not valid. value was 7 "),
          Refused("ReportContextTrigger") + "..."}},
        {L"ReportContextTrigger",
         97,
         [] { return U32(0); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal("ReportContextTrigger", "The Condition is not valid. value was 0 "), "Call ..."}},
        {L"ReportContextTrigger", 97, [] { return U32(6); }, 0, {}},
        {L"ReportContextTrigger", 97, [] { return U32(1); }, 0, {}},
        {L"ReportContextTrigger", 99, [] { return Ref(L"0.0.0.0.0.1"); }, 0, {}},
        {L"ReportTagTrigger",
         4,
         [] { return U32(1); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal("ReportTagTrigger", "ReportTriggerType was set to 1 instead of 2 (TagTrigger) "),
          "Call ..."}},
        {L"ReportTagTrigger",
         96,
         [] { return Str(L"1.2.3.4.5.6"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_REF, "KY_VT_REF. value is not a TagTrigger Tag"), "Call ..."}},
        {L"ReportTagTrigger", 97, [] { return U32(7); }, 0, {}},
        {L"ReportTagTrigger", 98, [] { return Nested(U32(3)); }, 0, {}},
        {L"ReportTagTrigger",
         98,
         [] { return Str(L"42"); },
         0,
         {TypeWarning(KY_VT_STR, KY_VT_VARIANT, "KY_VT_VARIANT. value is not a ConditionValue")}},
        {L"ReportTagTrigger",
         98,
         [] { return U32(42); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UINT32, KY_VT_VARIANT, "KY_VT_VARIANT. value is not a ConditionValue"),
          TypeWarning(KY_VT_UINT32, KY_VT_STR, "KY_VT_STR. value is not a ConditionValue"),
          Refused("ReportTagTrigger") + "..."}},
        {L"ReportTagTrigger",
         99,
         [] { return U32(1); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_UINT32, KY_VT_REF, "KY_VT_REF. value is not a TagTrigger ConditionTag"),
          "Call ..."}},
        {L"ReportContextTrigger",
         98,
         [] { return Str(L"on"); },
         0,
         {TypeWarning(KY_VT_STR, KY_VT_VARIANT, "KY_VT_VARIANT. value is not a ConditionValue")}},

        // ReportRecurrentTrigger: the ranges at and beyond their bounds.
        {L"ReportRecurrentTrigger", 4, [] { return U32(1); }, 0, {}},
        {L"ReportRecurrentTrigger",
         4,
         [] { return U32(2); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "ReportTriggerType was set to 2 instead of 1 (RecurrentTrigger) "),
          Refused(rt) + "..."}},
        {L"ReportRecurrentTrigger",
         96,
         [] { return U32(0); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "The recurrenceType is not valid. value was 0 "), "Call ..."}},
        {L"ReportRecurrentTrigger",
         96,
         [] { return U32(5); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "The recurrenceType is not valid. value was 5 "), "Call ..."}},
        {L"ReportRecurrentTrigger", 96, [] { return U32(4); }, 0, {}},
        {L"ReportRecurrentTrigger",
         97,
         [] { return Str(L"2024-01-01T00:00:00Z"); },
         KY_R_INVALID_ARGUMENTS,
         {TypeWarning(KY_VT_STR, KY_VT_DATETIME64, "KY_VT_DATETIME64. value is not a Start value"),
          "Call ..."}},
        {L"ReportRecurrentTrigger", 98, [] { return DateTime(); }, 0, {}},
        {L"ReportRecurrentTrigger",
         99,
         [] { return U32(0); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "Periodicity was set to 0 . But the periodicity range is 1...999"), "Call ..."}},
        {L"ReportRecurrentTrigger",
         99,
         [] { return U32(1000); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "Periodicity was set to 1000 . But the periodicity range is 1...999"), "Call ..."}},
        {L"ReportRecurrentTrigger", 99, [] { return U32(1); }, 0, {}},
        {L"ReportRecurrentTrigger", 99, [] { return U32(999); }, 0, {}},
        {L"ReportRecurrentTrigger",
         100,
         [] { return U32(0); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "The week day is not valid. value was 0 "), "Call ..."}},
        {L"ReportRecurrentTrigger",
         100,
         [] { return U32(128); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "The week day is not valid. value was 128 "), "Call ..."}},
        {L"ReportRecurrentTrigger", 100, [] { return U32(1); }, 0, {}},
        {L"ReportRecurrentTrigger", 100, [] { return U32(127); }, 0, {}},
        {L"ReportRecurrentTrigger", 101, [] { return U32(0); }, 0, {}},
        {L"ReportRecurrentTrigger", 101, [] { return U32(31); }, 0, {}},
        {L"ReportRecurrentTrigger",
         101,
         [] { return U32(32); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "DayNumber was set to 32 . But a month can only have 31 days max"), "Call ..."}},
        {L"ReportRecurrentTrigger", 102, [] { return Str(L"any"); }, 0, {}},
        {L"ReportRecurrentTrigger", 103, [] { return Str(L"any"); }, 0, {}},
        {L"ReportRecurrentTrigger", 104, [] { return U32(0); }, 0, {}},
        {L"ReportRecurrentTrigger",
         104,
         [] { return U32(3); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "The recurrent range mode is not valid. value was 3 "), "Call ..."}},
        {L"ReportRecurrentTrigger",
         105,
         [] { return U32(0); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "occurrenceCount was set to 0 . But the occurrenceCount range is 1...999"),
          "Call ..."}},
        {L"ReportRecurrentTrigger",
         105,
         [] { return U32(1000); },
         KY_R_INVALID_ARGUMENTS,
         {Refusal(rt, "occurrenceCount was set to 1000 . But the occurrenceCount range is 1...999"),
          "Call ..."}},
        {L"ReportRecurrentTrigger", 105, [] { return U32(999); }, 0, {}},

        // Types with the generic rules only.
        {L"ReportTemplate", 64, [] { return Str(L"C:\\t.xlsx"); }, 0, {}},
        {L"ReportList", 65, [] { return U32(1); }, 0, {}},
        {L"ReportTrigger", 4, [] { return U32(99); }, 0, {}},
    };
}

// "Call ..." accepts any line that begins with "Call ", so a row can leave open which operation's
// call failed. A line without the three dots must agree to the last character, trailing blanks
// included.
bool Matches(const std::string& expected, const std::string& actual)
{
    if (expected.size() >= 3 && expected.ends_with("..."))
        return actual.starts_with(expected.substr(0, expected.size() - 3));
    return expected == actual;
}

// Names the row in a failure message. Many rows share a type, so the attribute number is given
// too, and the level because the same rows run at more than one.
std::string Describe(const CCase& c, uint32_t level)
{
    return CKyString(c.Type).ToUtf8() + " attribute " + std::to_string(c.AttributeId) + " at level " +
           std::to_string(level);
}

// Adds nothing to the base: validation needs only the object types, so neither a store nor a
// transaction is started.
class AttributeValidationTest : public CValuesTest
{
};

TEST_F(AttributeValidationTest, EveryRuleAcceptsAndRefusesAsItsTableSays)
{
    for (const CCase& c : Cases())
    {
        CKyCompPtr<PI::IObjectType> type = Type(c.Type);
        // A misspelt type name stops the test here. Passed on as null, it would come back as
        // KY_R_INVALID_POINTER and look like a refusal by a rule.
        ASSERT_TRUE(type);
        // After the lookup of the type, so that only lines of the validation itself are compared.
        Trace().Clear();
        // For a periodicity of 1000, for example, the result must be KY_R_INVALID_ARGUMENTS, and
        // the lines must be the range refusal followed by a call-failed line.
        EXPECT_EQ(c.Expected, Access::AttributeValidation(Service(), type, c.AttributeId, c.Value()))
            << Describe(c, 7);
        // Leaves out the entry lines, which are written at level 7 and have a test of their own.
        const std::vector<std::string> lines = LinesUpTo(3);
        // The sizes are compared first. When they differ the loop does not run, so indexing the
        // expected lines stays within bounds, and an extra line counts as a mismatch just like a
        // missing one.
        bool same = lines.size() == c.Lines.size();
        for (size_t i = 0; same && i < lines.size(); ++i)
            same = Matches(c.Lines[i], lines[i]);
        EXPECT_TRUE(same) << Describe(c, 7) << "\n" << Trace().Dump();
    }
}

// The refusal happens at any level; the type warnings need level 3, the
// error lines level 2, and level 0 writes nothing at all.
TEST_F(AttributeValidationTest, WarningsOnlyAtLevelThreeAndAbove)
{
    // Two levels suffice: 2 must keep the error lines and drop the type warnings, 0 must drop
    // both.
    for (uint32_t level : {0u, 2u})
    {
        // Set once for the whole pass over the table; each row then only clears the lines
        // collected so far.
        Trace().SetLevel("KESH", "KESHService", level);
        for (const CCase& c : Cases())
        {
            CKyCompPtr<PI::IObjectType> type = Type(c.Type);
            Trace().Clear();
            // The result is the same as at full trace, which shows that a rule does not depend on
            // its warning being written.
            EXPECT_EQ(c.Expected, Access::AttributeValidation(Service(), type, c.AttributeId, c.Value()))
                << Describe(c, level);
            std::vector<std::string> expected;
            // At level 0 nothing is expected. At level 2 the lines of the type check fall away and
            // the rest keep their order: the tag trigger's value 42 goes from three lines to its
            // call-failed line alone, while an empty mandatory text keeps both of its lines.
            for (const std::string& line : c.Lines)
                if (level >= 2 && !line.starts_with(kValidate))
                    expected.push_back(line);
            // Reads up to level 7, above the level set, so that a line written in spite of it is
            // found instead of being filtered out here.
            const std::vector<std::string> lines = LinesUpTo(7);
            bool same = lines.size() == expected.size();
            for (size_t i = 0; same && i < lines.size(); ++i)
                same = Matches(expected[i], lines[i]);
            EXPECT_TRUE(same) << Describe(c, level) << "\n" << Trace().Dump();
        }
    }
}

TEST_F(AttributeValidationTest, AnEmptyValuePassesEveryAttributeOfEveryTypeWithoutALine)
{
    for (const CCase& c : Cases())
    {
        Trace().Clear();
        // An empty variant is not an empty text: Str(L"") is refused for attribute 16, while a
        // value of no type passes. A client can thus clear an attribute, even a mandatory one, as
        // far as validation is concerned.
        EXPECT_EQ(0, Access::AttributeValidation(Service(), Type(c.Type), c.AttributeId, CKyVariant()))
            << Describe(c, 7);
        // Counts lines of every level. Not even an entry line appears, so the empty value is
        // answered before the generic operation is entered.
        EXPECT_EQ(0u, Trace().Count()) << Describe(c, 7) << "\n" << Trace().Dump();
    }
}

// The per-type operation writes its own entry line, and only the one the
// object type's id selects runs.
TEST_F(AttributeValidationTest, EntryLinesNameTheGenericAndTheTypesOwnOperation)
{
    // The value passes, so no warning or error line mixes with the entry lines.
    ASSERT_EQ(0, Access::AttributeValidation(Service(), Type(L"ReportWebDavStorageLocation"), 96,
                                             Str(L"https://x")));
    std::vector<std::string> entries;
    for (const TraceCapture::Line& line : Trace().Lines("KESH", "KESHService"))
        if (line.Level() == 7)
            entries.push_back(line.Text);
    // The order is part of the check: the generic rules run first, then those of the type. A
    // second type-specific operation would show up as a third entry.
    EXPECT_EQ(
        (std::vector<std::string>{"KESH::CKESHService::AttributeValidationHmiRuntime",
                                  "KESH::CKESHService::AttributeValidationReportWebDavStorageLocation"}),
        entries);

    Trace().Clear();
    // This type has no operation of its own, so the one line is the generic entry. The empty text
    // passes because the generic rules do not cover attribute 96, although it is a mandatory text
    // on other types.
    ASSERT_EQ(0, Access::AttributeValidation(Service(), Type(L"ReportList"), 96, Str(L"")));
    EXPECT_EQ(1u, Trace().Count()) << Trace().Dump();
}

TEST_F(AttributeValidationTest, WithoutAnObjectTypeNoRuleRuns)
{
    // With a type, an empty text for attribute 16 would be refused as KY_R_INVALID_ARGUMENTS. The
    // pointer result shows that the missing type is noticed before any rule looks at the value.
    EXPECT_EQ(KY_R_INVALID_POINTER, Access::AttributeValidation(Service(), nullptr, 16, Str(L"")));
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::AttributeValidation, "
                         "Condition: nullptr != objectType. Will return KY_R_INVALID_POINTER"))
        << Trace().Dump();
    // CountOf is given the message with its placeholders, so it counts this line whichever
    // attribute it was written for.
    EXPECT_EQ(0u, Trace().CountOf("%1: The mandatory attibute %2 was empty. "));
}

// The generic rules have run when the type's id cannot be read; the value is
// then refused with that call's result rather than passed unchecked.
TEST_F(AttributeValidationTest, ATypeIdThatCannotBeReadRefusesTheValue)
{
    // Looked up before the failure is set, so that the failure meets only the call made by the
    // validation.
    CKyCompPtr<PI::IObjectType> type = Type(L"ReportFile");
    HostRuntime::TypeFactory::Control().Failures().FailCall("IObjectType::GetOstraObjectTypeId",
                                                            KY_R_UNEXPECTED);
    // 9 is not a known file type, so the ReportFile rule would answer KY_R_INVALID_ARGUMENTS.
    // Getting KY_R_UNEXPECTED instead shows that this rule was not reached and that the failed
    // call decides the result.
    EXPECT_EQ(KY_R_UNEXPECTED, Access::AttributeValidation(Service(), type, 67, U32(9)));
    EXPECT_TRUE(
        Trace().ContainsPart(CallFailed("objectType->GetOstraObjectTypeId(&objectTypeId)", KY_R_UNEXPECTED)))
        << Trace().Dump();
    // Exactly one entry: the generic rules ran before the id was asked for, and were not run again
    // after the failure.
    EXPECT_EQ(1u, Trace().CountOf("KESH::CKESHService::AttributeValidationHmiRuntime"));
}

TEST_F(AttributeValidationTest, MandatoryTextAndTypeWordChecks)
{
    // Called directly, the check counts a value of no type as empty. AttributeValidation does not
    // get this far with such a value, since it accepts it beforehand.
    EXPECT_TRUE(Access::IsMandatoryStringEmpty(Service(), CKyVariant(), 67));
    EXPECT_TRUE(Access::IsMandatoryStringEmpty(Service(), Str(L""), 67));
    // A blank is text: nothing is trimmed, which is why the table accepts a name of three blanks.
    EXPECT_FALSE(Access::IsMandatoryStringEmpty(Service(), Str(L" "), 67));
    // The type words are compared whole. Equal words pass; the by-reference flag alone makes the
    // same base type differ in the next check.
    EXPECT_TRUE(Access::ValidateVarType(Service(), KY_VT_STR, KY_VT_STR, true, CKyString("m")));
    // The mandatory checks above have written lines, which would spoil the count below.
    Trace().Clear();
    // The fourth argument asks for the warning. With false the answer is the same but nothing is
    // written, which lets a caller probe a type without leaving a line.
    EXPECT_FALSE(
        Access::ValidateVarType(Service(), KY_VT_STR | KY_VT_BYREF, KY_VT_STR, false, CKyString("m")));
    EXPECT_EQ(0u, Trace().Count()) << "no warning asked for";
}
} // namespace
} // namespace ValuesTest
