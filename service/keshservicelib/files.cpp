// Template and report files: the upload of a template's source file and the
// attributes the host needs to download a template or a report file.
#include "framework/kytrace.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
KYRESULT CKESHService::GetAttribute(PI::IObject*, uint32_t, CKyVariant&)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::GetSourceFilePathFromTemplate(PI::IObject*, CKyString&)
{
    return KY_R_NOT_SUPPORTED;
}

// The ready rule reaches this operation through its template lookup.
KYRESULT CKESHService::GetAttributesForDownloadTemplate(const KYUUID& templateId, KYSTR* pSourceFilePath,
                                                        KYSTR* pName)
{
    (void)pSourceFilePath;
    (void)pName;
    try
    {
        CKyCompPtr<PI::IObject> reportTemplate;
        const KYRESULT rc = GetReportTemplateById(CKyUUID(templateId), reportTemplate.PutOut());
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetReportTemplateById(uuid, &reportTemplate)", rc,
                                 "KESH::CKESHService::GetAttributesForDownloadTemplate");
            return rc;
        }
        return KY_R_NOT_SUPPORTED;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

KYRESULT CKESHService::GetAttributesForDownloadReport(const KYUUID&, KYSTR*, KYSTR*)
{
    return KY_R_NOT_SUPPORTED;
}

KYRESULT CKESHService::UploadFile(KYSTR, CKyString&)
{
    return KY_R_NOT_SUPPORTED;
}
} // namespace KESH
