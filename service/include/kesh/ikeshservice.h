// The reporting configuration service as the host sees it: the interface the
// module serves under the service's class id. The host program and tests
// include this header without any module code behind it.
//
// Readiness: until the service has finished its start-up, the operations that
// need the model answer KY_R_NO_INIT (ReadAttributes answers 0 and hands
// KY_R_NO_INIT to its reply instead).
#pragma once

#include <kycore/kyunknown.h>
#include <pi/attributeread.h>
#include <pi/configurationdata.h>
#include <pi/objectframework.h>
#include <pi/serviceadapter.h>

namespace KESH
{
inline constexpr KYUUID CLSID_KESHService = {
    0x736F2051, 0xCE2B, 0x49C3, {0x86, 0xEE, 0x78, 0x45, 0x99, 0x26, 0x29, 0xEA}};
inline constexpr KYUUID IID_IKESHService = {
    0xAC9A9FE0, 0xC87B, 0x4F04, {0x87, 0x18, 0xC5, 0x57, 0x8A, 0xAF, 0x95, 0x7C}};

// Slot order: AddRef, Release, QueryInterface, Activate, Deactivate,
// StartTaskById, StartTaskByName, GetRuntime, GetAttributesForDownloadTemplate,
// GetAttributesForDownloadReport, Observe, Commit, ReadAttributes,
// SetServiceAdapter.
struct IKESHService : IKyComponentLifecycle
{
    // Starts the report task with the global id.
    virtual KYRESULT StartTaskById(const KYUUID& taskId) = 0;
    // Starts the report task of that name; the caller keeps its text.
    virtual KYRESULT StartTaskByName(KYSTR taskName) = 0;
    // The HmiRuntime object every report object lives below.
    virtual KYRESULT GetRuntime(PI::IObject** ppRuntime) = 0;
    // The uploaded file id and the name of a report template, as new texts the
    // caller destroys.
    virtual KYRESULT GetAttributesForDownloadTemplate(const KYUUID& templateId, KYSTR* pSourceFilePath,
                                                      KYSTR* pName) = 0;
    // The file URI and file name of a report file, as new texts the caller
    // destroys.
    virtual KYRESULT GetAttributesForDownloadReport(const KYUUID& reportFileId, KYSTR* pFileUri,
                                                    KYSTR* pFileName) = 0;
    // Subscribes the observer and replays the current model to it.
    virtual KYRESULT Observe(PI::IObjectNotification* pObserver) = 0;
    // Applies the transactions in one host transaction and answers the report
    // through the reply.
    virtual KYRESULT Commit(PI::ITransactionDataArray* pTransactions,
                            PI::IConfigurationReply* pConfigurationCb) = 0;
    // Reads the requested attributes and answers them through the reply.
    virtual KYRESULT ReadAttributes(PI::IAttributeReadDataArray* pRequests,
                                    PI::IReadAttributesReply* pReplyCb) = 0;
    // The service keeps its own reference; null drops the one it holds.
    virtual void SetServiceAdapter(PI::IServiceAdapter* pAdapter) = 0;

protected:
    ~IKESHService() = default;
};
} // namespace KESH
