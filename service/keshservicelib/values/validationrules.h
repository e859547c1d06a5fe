// The rules of attribute validation: one table per validating operation, each
// row one attribute id of that operation's object type (or of every type, for
// the generic rules). CKESHService::ApplyValidationRules walks a table; an
// attribute id without a row passes whatever its value.
//
// Row kinds:
//   Type           the type word, flags included, equals VarType
//   Mandatory      a KY_VT_STR text of at least one character
//   Range          a KY_VT_UINT32 between Low and High, both included
//   Discriminator  a KY_VT_UINT32 equal to Low, the DataType of the object's type
//   Alternative    KY_VT_VARIANT or KY_VT_STR (a ConditionValue)
//   NonNullUuid    a KY_VT_UUID whose 16 bytes are not all zero
// Message is the type warning's text for a value of the wrong type; Refusal is
// the level-2 line a value of the right type but out of its rule writes (%1 the
// operation, %2 the value, %3 the discriminator).
#pragma once

#include <kycore/kycore.h>

#include <cstdint>
#include <span>

namespace KESH::ValidationRules
{
enum class ERuleKind : uint8_t
{
    Type,
    Mandatory,
    Range,
    Discriminator,
    Alternative,
    NonNullUuid
};

struct CRule
{
    uint32_t AttributeId;
    ERuleKind Kind;
    uint16_t VarType;
    uint32_t Low;
    uint32_t High;
    const char* Message;
    const char* Refusal;
};

struct CRuleSet
{
    // The operation's qualified name: its entry line and %1 of its refusals.
    const char* Function;
    std::span<const CRule> Rules;
};

constexpr CRule TypeRule(uint32_t id, uint16_t varType, const char* message)
{
    return {id, ERuleKind::Type, varType, 0, 0, message, nullptr};
}
constexpr CRule Mandatory(uint32_t id)
{
    return {id, ERuleKind::Mandatory, KY_VT_STR, 0, 0, nullptr, nullptr};
}
constexpr CRule Range(uint32_t id, uint32_t low, uint32_t high, const char* message, const char* refusal)
{
    return {id, ERuleKind::Range, KY_VT_UINT32, low, high, message, refusal};
}
constexpr CRule DataType(uint32_t discriminator, const char* refusal)
{
    return {4,
            ERuleKind::Discriminator,
            KY_VT_UINT32,
            discriminator,
            discriminator,
            "KY_VT_UINT32. value is not a DataType",
            refusal};
}
constexpr CRule ConditionValue(uint32_t id)
{
    return {id, ERuleKind::Alternative, KY_VT_VARIANT, 0, 0, nullptr, nullptr};
}
constexpr CRule NonNullUuid(uint32_t id, const char* message, const char* refusal)
{
    return {id, ERuleKind::NonNullUuid, KY_VT_UUID, 0, 0, message, refusal};
}

// Every object type.
inline constexpr CRule HmiRuntimeRules[] = {
    TypeRule(13, KY_VT_REF, "KY_VT_REF. value is not a REF"),
    Mandatory(16),
    TypeRule(17, KY_VT_DATETIME64, "KY_VT_DATETIME64. value is not a CreationTime"),
    TypeRule(18, KY_VT_DATETIME64, "KY_VT_DATETIME64. value is not a LastModificationTime"),
    NonNullUuid(19, "KY_VT_UUID. value is not a GlobaldID",
                "%1: The GlobaldID value was null. invalid GlobaldID"),
};

inline constexpr CRule ReportFileRules[] = {
    TypeRule(1, KY_VT_UINT32, "KY_VT_UINT32. value is not a SubElementId"),
    Mandatory(64),
    TypeRule(65, KY_VT_UINT16, "KY_VT_UINT16. value is not a FileSize"),
    TypeRule(66, KY_VT_BOOL, "KY_VT_BOOL. value is not a Downloadable"),
    Range(67, 1, 3, "KY_VT_UINT32. value is not a Report File FileType",
          "%1: The report file type is not known. File type was %2 "),
};

inline constexpr CRule ReportRules[] = {
    TypeRule(64, KY_VT_DATETIME64, "KY_VT_DATETIME64. value is not a GenerationStartTime"),
    TypeRule(65, KY_VT_DATETIME64, "KY_VT_DATETIME64. value is not a GenerationEndTime"),
    Mandatory(66),
};

inline constexpr CRule ReportTaskRules[] = {
    TypeRule(64, KY_VT_REF, "KY_VT_REF. value is not a Template"),
    Mandatory(67),
    TypeRule(68, KY_VT_BOOL, "KY_VT_BOOL. value is not a Enable"),
    TypeRule(69, KY_VT_UINT32, "KY_VT_UINT32. value is not a Report Task FileType"),
    TypeRule(70, KY_VT_UUID, "KY_VT_UUID. value is not a TemplateGlobalId"),
};

// Subject (104) and Body (105) have no rule.
inline constexpr CRule ReportEmailStorageLocationRules[] = {
    DataType(3, "%1: ReportStorageLocationType was set to %2 instead of %3 (Email) "),
    Mandatory(96),
    TypeRule(97, KY_VT_UINT32, "KY_VT_UINT32. value is not a ServerPort"),
    Mandatory(98),
    TypeRule(99, KY_VT_BLOB, "KY_VT_BLOB. value is not a SenderCertificateContent"),
    Mandatory(100),
    Mandatory(101),
    Mandatory(102),
    Mandatory(103),
};

inline constexpr CRule ReportWebDavStorageLocationRules[] = {
    DataType(2, "%1: ReportStorageLocationType was set to %2 instead of %3 (WebDav) "),
    Mandatory(96),
    Mandatory(97),
    TypeRule(98, KY_VT_BLOB, "KY_VT_BLOB. value is not a CertificateContent"),
};

inline constexpr CRule ReportFileSystemStorageLocationRules[] = {
    DataType(1, "%1: ReportStorageLocationType was set to %2 instead of %3 (FileSystem) "),
    Mandatory(96),
};

inline constexpr CRule ReportJobOrderTriggerRules[] = {
    DataType(6, "%1: ReportTriggerType was set to %2 instead of %3 (JobOrderTrigger) "),
    TypeRule(96, KY_VT_REF, "KY_VT_REF. value is not a VopNode"),
};

inline constexpr CRule ReportShiftTriggerRules[] = {
    DataType(5, "%1: ReportTriggerType was set to %2 instead of %3 (ShiftTrigger) "),
    TypeRule(96, KY_VT_REF, "KY_VT_REF. value is not a VopNode"),
    TypeRule(97, KY_VT_TIMESPAN64, "KY_VT_TIMESPAN64. value is not a Offset"),
    TypeRule(98, KY_VT_UINT32, "KY_VT_UINT32. value is not a OffsetType"),
};

// DataType (4) and ConditionSystems (98) have no rule.
inline constexpr CRule ReportAlarmTriggerRules[] = {
    Mandatory(96),
    TypeRule(97, KY_VT_UINT32, "KY_VT_UINT32. value is not a ConditionLanguage"),
};

inline constexpr CRule ReportContextTriggerRules[] = {
    DataType(3, "%1: ReportTriggerType was set to %2 instead of %3 (ContextTrigger) "),
    TypeRule(96, KY_VT_UUID, "KY_VT_UUID. value is not a ContextDefinition"),
    Range(97, 1, 6, "KY_VT_UINT32. value is not a ContextTrigger Condition",
          "%1: The Condition is not valid. value was %2 "),
    ConditionValue(98),
    TypeRule(99, KY_VT_REF, "KY_VT_REF. value is not a ConditionTag"),
};

inline constexpr CRule ReportTagTriggerRules[] = {
    DataType(2, "%1: ReportTriggerType was set to %2 instead of %3 (TagTrigger) "),
    TypeRule(96, KY_VT_REF, "KY_VT_REF. value is not a TagTrigger Tag"),
    TypeRule(97, KY_VT_UINT32, "KY_VT_UINT32. value is not a TagTrigger Condition"),
    ConditionValue(98),
    TypeRule(99, KY_VT_REF, "KY_VT_REF. value is not a TagTrigger ConditionTag"),
};

// WeekOfMonth (102) and Month (103) have no rule.
inline constexpr CRule ReportRecurrentTriggerRules[] = {
    DataType(1, "%1: ReportTriggerType was set to %2 instead of %3 (RecurrentTrigger) "),
    Range(96, 1, 4, "KY_VT_UINT32. value is not a Recurrent trigger type",
          "%1: The recurrenceType is not valid. value was %2 "),
    TypeRule(97, KY_VT_DATETIME64, "KY_VT_DATETIME64. value is not a Start value"),
    TypeRule(98, KY_VT_DATETIME64, "KY_VT_DATETIME64. value is not a End value"),
    Range(99, 1, 999, "KY_VT_UINT32. value is not a Periodicity",
          "%1: Periodicity was set to %2 . But the periodicity range is 1...999"),
    Range(100, 1, 127, "KY_VT_UINT32. value is not a WeekDays",
          "%1: The week day is not valid. value was %2 "),
    Range(101, 0, 31, "KY_VT_UINT32. value is not a DayNumber",
          "%1: DayNumber was set to %2 . But a month can only have 31 days max"),
    Range(104, 0, 2, "KY_VT_UINT32. value is not a RangeEndMode",
          "%1: The recurrent range mode is not valid. value was %2 "),
    Range(105, 1, 999, "KY_VT_UINT32. value is not a OccurrenceCount",
          "%1: occurrenceCount was set to %2 . But the occurrenceCount range is 1...999"),
};

#define KESH_VALIDATION_RULE_SET(Type)                                                                       \
    inline constexpr CRuleSet Type{"KESH::CKESHService::AttributeValidation" #Type, Type##Rules};
KESH_VALIDATION_RULE_SET(HmiRuntime)
KESH_VALIDATION_RULE_SET(ReportRecurrentTrigger)
KESH_VALIDATION_RULE_SET(ReportTagTrigger)
KESH_VALIDATION_RULE_SET(ReportContextTrigger)
KESH_VALIDATION_RULE_SET(ReportAlarmTrigger)
KESH_VALIDATION_RULE_SET(ReportShiftTrigger)
KESH_VALIDATION_RULE_SET(ReportJobOrderTrigger)
KESH_VALIDATION_RULE_SET(ReportFileSystemStorageLocation)
KESH_VALIDATION_RULE_SET(ReportWebDavStorageLocation)
KESH_VALIDATION_RULE_SET(ReportEmailStorageLocation)
KESH_VALIDATION_RULE_SET(ReportTask)
KESH_VALIDATION_RULE_SET(Report)
KESH_VALIDATION_RULE_SET(ReportFile)
#undef KESH_VALIDATION_RULE_SET
} // namespace KESH::ValidationRules
