// Attribute validation: the generic rules and the rules of each object type.
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::AttributeValidation(CKyCompPtr<PI::IObjectType> objectType, uint32_t, CKyVariant value)
{
    objectType = nullptr;
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationHmiRuntime(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportRecurrentTrigger(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportTagTrigger(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportContextTrigger(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportAlarmTrigger(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportShiftTrigger(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportJobOrderTrigger(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportFileSystemStorageLocation(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportWebDavStorageLocation(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportEmailStorageLocation(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportTask(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReport(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::AttributeValidationReportFile(uint32_t, CKyVariant value)
{
    value.Clear();
    return KY_R_NOT_SUPPORTED;
}

bool CKESHService::ValidateVarType(uint16_t varType, uint32_t expectedType, bool, CKyString)
{
    return varType == expectedType;
}

bool CKESHService::IsMandatoryStringEmpty(const CKyVariant&, uint32_t)
{
    return false;
}
} // namespace KESH
