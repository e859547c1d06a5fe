// Attribute validation: the generic rules and the rules of each object type,
// written once in validationrules.h and walked by ApplyValidationRules. Every
// refusal answers KY_R_INVALID_ARGUMENTS after the line of the rule that
// refused; nothing here writes or keeps anything.
#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"
#include "service/keshservicelib/keshservice.h"
#include "service/keshservicelib/values/validationrules.h"

#include <algorithm>

namespace KESH
{
namespace
{
constexpr const char* ValidationName = "KESH::CKESHService::AttributeValidation";

// A KY_VT_UUID value without a UUID behind it counts as the null UUID; it is
// never read through.
bool IsNullUuid(const KYVARIANT& value) noexcept
{
    return value.uuidVal == nullptr || CKyUUID(*value.uuidVal).IsNull();
}
} // namespace

// An attribute meets the generic rules first and then those of its object type. The generic ids
// (13 and 16 to 19) appear in none of the type tables, so at most one row applies to a value.
KYRESULT CKESHService::AttributeValidation(PI::IObjectType* objectType, uint32_t attributeId,
                                           const CKyVariant& value)
{
    if (objectType == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, ValidationName, "objectType");
        return KY_R_INVALID_POINTER;
    }
    // An empty value passes before any rule is looked up, mandatory attributes included:
    // KY_VT_EMPTY is accepted for id 16, while a KY_VT_STR without characters is refused. No
    // warning is asked for, since a value of another type is the normal case here.
    if (ValidateVarType(value.Type(), KY_VT_EMPTY, false, ""))
        return KY_R_OK;

    KYRESULT rc = AttributeValidationHmiRuntime(attributeId, value);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "AttributeValidationHmiRuntime(attributeId, value)", rc,
                             ValidationName);
        return rc;
    }

    uint32_t objectTypeId = 0;
    rc = objectType->GetOstraObjectTypeId(&objectTypeId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectType->GetOstraObjectTypeId(&objectTypeId)", rc,
                             ValidationName);
        return rc;
    }

    using Operation = KYRESULT (CKESHService::*)(uint32_t, const CKyVariant&);
    // Ties a type id to the member function that checks it and to the text of that call, which is
    // traced if the check refuses.
    struct CTypeOperation
    {
        uint32_t TypeId;
        Operation Run;
        const char* Call;
    };
    // A new object type needs a row here besides its rule table; without one its values meet the
    // generic rules alone. HmiRuntime has no row because it has already run for every type.
    static constexpr CTypeOperation operations[] = {
        {ReportRecurrentTrigger::TypeId, &CKESHService::AttributeValidationReportRecurrentTrigger,
         "AttributeValidationReportRecurrentTrigger(attributeId, value)"},
        {ReportTagTrigger::TypeId, &CKESHService::AttributeValidationReportTagTrigger,
         "AttributeValidationReportTagTrigger(attributeId, value)"},
        {ReportContextTrigger::TypeId, &CKESHService::AttributeValidationReportContextTrigger,
         "AttributeValidationReportContextTrigger(attributeId, value)"},
        {ReportAlarmTrigger::TypeId, &CKESHService::AttributeValidationReportAlarmTrigger,
         "AttributeValidationReportAlarmTrigger(attributeId, value)"},
        {ReportShiftTrigger::TypeId, &CKESHService::AttributeValidationReportShiftTrigger,
         "AttributeValidationReportShiftTrigger(attributeId, value)"},
        {ReportJobOrderTrigger::TypeId, &CKESHService::AttributeValidationReportJobOrderTrigger,
         "AttributeValidationReportJobOrderTrigger(attributeId, value)"},
        {ReportFileSystemStorageLocation::TypeId,
         &CKESHService::AttributeValidationReportFileSystemStorageLocation,
         "AttributeValidationReportFileSystemStorageLocation(attributeId, value)"},
        {ReportWebDavStorageLocation::TypeId, &CKESHService::AttributeValidationReportWebDavStorageLocation,
         "AttributeValidationReportWebDavStorageLocation(attributeId, value)"},
        {ReportEmailStorageLocation::TypeId, &CKESHService::AttributeValidationReportEmailStorageLocation,
         "AttributeValidationReportEmailStorageLocation(attributeId, value)"},
        {ReportTask::TypeId, &CKESHService::AttributeValidationReportTask,
         "AttributeValidationReportTask(attributeId, value)"},
        {Report::TypeId, &CKESHService::AttributeValidationReport,
         "AttributeValidationReport(attributeId, value)"},
        {ReportFile::TypeId, &CKESHService::AttributeValidationReportFile,
         "AttributeValidationReportFile(attributeId, value)"},
    };
    const auto* found =
        std::find_if(std::begin(operations), std::end(operations),
                     [&](const CTypeOperation& entry) { return entry.TypeId == objectTypeId; });
    // An object type without an entry is no error, as the generic rules have already accepted the
    // value.
    if (found == std::end(operations))
        return KY_R_OK;
    rc = (this->*found->Run)(attributeId, value);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, found->Call, rc, ValidationName);
        return rc;
    }
    return KY_R_OK;
}

// Like the type operations below, this merely binds one rule set to the shared walk. The set also
// carries the operation's name for the trace.
KYRESULT CKESHService::AttributeValidationHmiRuntime(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::HmiRuntime, attributeId, value);
}

// Periodicity (99) shows the bounds: 1 and 999 pass, 0 and 1000 are refused.
KYRESULT CKESHService::AttributeValidationReportRecurrentTrigger(uint32_t attributeId,
                                                                 const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportRecurrentTrigger, attributeId, value);
}

KYRESULT CKESHService::AttributeValidationReportTagTrigger(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportTagTrigger, attributeId, value);
}

// Condition (97) must lie between 1 and 6 here, whereas the tag trigger checks the type of its own
// 97 and accepts any KY_VT_UINT32.
KYRESULT CKESHService::AttributeValidationReportContextTrigger(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportContextTrigger, attributeId, value);
}

KYRESULT CKESHService::AttributeValidationReportAlarmTrigger(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportAlarmTrigger, attributeId, value);
}

// Ids have a meaning only within their type: 96 is a REF here but a mandatory text for the alarm
// trigger, so applying another type's table would refuse good values.
KYRESULT CKESHService::AttributeValidationReportShiftTrigger(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportShiftTrigger, attributeId, value);
}

KYRESULT CKESHService::AttributeValidationReportJobOrderTrigger(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportJobOrderTrigger, attributeId, value);
}

// Storage locations and triggers number their DataType separately: 1 is demanded here and for the
// recurrent trigger alike.
KYRESULT CKESHService::AttributeValidationReportFileSystemStorageLocation(uint32_t attributeId,
                                                                          const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportFileSystemStorageLocation, attributeId, value);
}

// Id 97 is a mandatory text here, while the e-mail location expects a KY_VT_UINT32 under the same
// id.
KYRESULT CKESHService::AttributeValidationReportWebDavStorageLocation(uint32_t attributeId,
                                                                      const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportWebDavStorageLocation, attributeId, value);
}

KYRESULT CKESHService::AttributeValidationReportEmailStorageLocation(uint32_t attributeId,
                                                                     const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportEmailStorageLocation, attributeId, value);
}

KYRESULT CKESHService::AttributeValidationReportTask(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportTask, attributeId, value);
}

// Id 64 is a KY_VT_DATETIME64 here, a KY_VT_REF for a task and a mandatory text for a file.
KYRESULT CKESHService::AttributeValidationReport(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::Report, attributeId, value);
}

// For FileType (67) the values 1 to 3 pass, so 0 and 4 are refused.
KYRESULT CKESHService::AttributeValidationReportFile(uint32_t attributeId, const CKyVariant& value)
{
    return ApplyValidationRules(ValidationRules::ReportFile, attributeId, value);
}

// Finds the attribute's row and judges the value in two steps. The first switch finishes the kinds
// that check the type themselves; the others share one type check before the second switch reads
// the value.
KYRESULT CKESHService::ApplyValidationRules(const ValidationRules::CRuleSet& rules, uint32_t attributeId,
                                            const CKyVariant& value)
{
    using ValidationRules::ERuleKind;
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, rules.Function);

    // The first matching row decides, so an id may stand only once in a table; a second row for it
    // would never be applied.
    const auto row =
        std::find_if(rules.Rules.begin(), rules.Rules.end(),
                     [&](const ValidationRules::CRule& rule) { return rule.AttributeId == attributeId; });
    if (row == rules.Rules.end())
        return KY_R_OK;
    const ValidationRules::CRule& rule = *row;

    switch (rule.Kind)
    {
    // Mandatory and Alternative rows carry no Message, so both kinds have to return before the
    // shared type check, which uses it.
    case ERuleKind::Mandatory:
        return IsMandatoryStringEmpty(value, attributeId) ? KY_R_INVALID_ARGUMENTS : KY_R_OK;
    case ERuleKind::Alternative:
        // Either type is enough. A KY_VT_STR value fails this first test, which may write its
        // warning, and is then accepted by the second.
        if (ValidateVarType(value.Type(), KY_VT_VARIANT, true,
                            "KY_VT_VARIANT. value is not a ConditionValue"))
            return KY_R_OK;
        return ValidateVarType(value.Type(), KY_VT_STR, true, "KY_VT_STR. value is not a ConditionValue")
                   ? KY_R_OK
                   : KY_R_INVALID_ARGUMENTS;
    // Naming the kinds instead of using a default lets a compiler warn when a new kind is added to
    // the enum but not handled here.
    case ERuleKind::Type:
    case ERuleKind::Range:
    case ERuleKind::Discriminator:
    case ERuleKind::NonNullUuid:
        break;
    }

    if (!ValidateVarType(value.Type(), rule.VarType, true, rule.Message))
        return KY_R_INVALID_ARGUMENTS;
    // The type rule has made sure of the value's type from here on.
    const KYVARIANT& raw = value.Get();
    switch (rule.Kind)
    {
    // The comparison is unsigned, so with a Low of 0, as for DayNumber (0 to 31), only the upper
    // bound can refuse: 31 passes and 32 does not.
    case ERuleKind::Range:
        if (raw.ulVal < rule.Low || raw.ulVal > rule.High)
        {
            KY_TRACE(KyTrace::ServiceEngine, 2, rule.Refusal, rules.Function, raw.ulVal);
            return KY_R_INVALID_ARGUMENTS;
        }
        return KY_R_OK;
    // Low alone is compared; DataType rows hold the same number in High. It is also passed to the
    // line as the expected value.
    case ERuleKind::Discriminator:
        if (raw.ulVal != rule.Low)
        {
            KY_TRACE(KyTrace::ServiceEngine, 2, rule.Refusal, rules.Function, raw.ulVal, rule.Low);
            return KY_R_INVALID_ARGUMENTS;
        }
        return KY_R_OK;
    case ERuleKind::NonNullUuid:
        if (IsNullUuid(raw))
        {
            KY_TRACE(KyTrace::ServiceEngine, 2, rule.Refusal, rules.Function);
            return KY_R_INVALID_ARGUMENTS;
        }
        return KY_R_OK;
    // For the Type kind the check above was the whole rule. Mandatory and Alternative have
    // returned earlier and do not get here.
    default:
        return KY_R_OK;
    }
}

namespace
{
void WriteVarTypeWarning(uint16_t varType, uint32_t expectedType, const CKyString& message)
{
    KY_TRACE(KyTrace::ServiceEngine, 3, "%1: The vt was 0x%2:x but should have been 0x%3:x. %4 ",
             "KESH::CKESHService::ValidateVarType", static_cast<uint32_t>(varType), expectedType, message);
}
} // namespace

// Compares the whole type word, so a value with an additional flag does not match. Testing the
// level first spares building the text for a warning that would be dropped.
bool CKESHService::ValidateVarType(uint16_t varType, uint32_t expectedType, bool writeWarning,
                                   const char* message)
{
    if (varType == expectedType)
        return true;
    // The message becomes a text only when the warning is written.
    if (writeWarning && KyTrace::ServiceEngine.Admits(3))
        WriteVarTypeWarning(varType, expectedType, CKyString(message));
    return false;
}

// The caller has already built the text here, so there is nothing to save by asking for the level
// beforehand.
bool CKESHService::ValidateVarType(uint16_t varType, uint32_t expectedType, bool writeWarning,
                                   const CKyString& message)
{
    if (varType == expectedType)
        return true;
    if (writeWarning)
        WriteVarTypeWarning(varType, expectedType, message);
    return false;
}

// True means "refuse": a value of another type counts as empty too, so the caller needs no type
// check of its own.
bool CKESHService::IsMandatoryStringEmpty(const CKyVariant& value, uint32_t attributeId)
{
    if (!ValidateVarType(value.Type(), KY_VT_STR, true, "KY_VT_STR. value is not a CKyString"))
        return true;
    const KYSTR text = value.Get().strVal;
    // The null test has to come first, as it keeps KyStringLen from being given a null text.
    // Length is all that counts, so a single blank is accepted.
    if (text == nullptr || KyStringLen(text) == 0)
    {
        KY_TRACE(KyTrace::ServiceEngine, 2, "%1: The mandatory attibute %2 was empty. ",
                 "KESH::CKESHService::IsMandatoryStringEmpty", attributeId);
        return true;
    }
    return false;
}
} // namespace KESH
