// The reporting configuration service: the component through which the host
// reads and changes the report configuration, observes it and starts report
// tasks. One class, its behaviour spread over the files of this folder:
//
//   keshservice.cpp      faces, members, activation, ready rule, adapter
//   startup.cpp          plug-in start-up and the start-up thread
//   transactions.cpp     begin / commit / rollback over the waitable reply
//   queries.cpp          model queries
//   commit.cpp           the commit road and the error report it fills
//   values/              creation from attribute maps, attribute writing and
//                        type adjustment, validation, relations
//   observe.cpp          observation
//   read.cpp             attribute reads
//   tasks.cpp            task starts
//   files.cpp            template upload, download attributes
//   alarms.cpp           service alarms
//   module.cpp           the module's class table
//
// Lifecycle (moved by Activate/Deactivate under the service lock, then the
// singleton's lock; the start-up thread moves "waiting" to "ready"):
//   created --first Activate: plug-in start-up--> active, waiting for the framework
//   waiting --OnInitialize (success): start-up thread--> ready (m_Initialized, never cleared)
//   active --last Deactivate: plug-ins and scheduler dropped--> inactive (ready stays set)
//   inactive --first Activate--> the whole start-up again
//
// Start-up threads (m_StartupState), never waited for by OnInitialize:
//   none --OnInitialize success: thread started, running + 1--> waiting
//   waiting --the run lock (the start-up before it has ended), then
//            AdoptFramework under the service lock--> running
//   running --DecoupledDbInitialization ends: running - 1, finished + 1--> none
//   An OnInitialize that starts no thread counts as a finished run at once; a
//   start-up of an activation that has ended does nothing and ends at once.
//
// Lock order: m_ServiceMutex, then the singleton's lock (Activate, Deactivate)
// or the scheduler's (task starts). m_StartupState's mutex is a leaf.
#pragma once

#include "framework/kycompptr.h"
#include "framework/kyhandles.h"
#include "framework/kymap.h"
#include "framework/kystring.h"
#include "framework/kyuuid.h"
#include "framework/kyvariant.h"
#include "framework/singletoncomponent.h"
#include "kycore/kyresult.h"
#include "service/keshservicelib/scheduler/ikeshscheduler.h"
#include "service/keshservicelib/templateuploads.h"
#include <kesh/ikeshservice.h>
#include <kycore/kyarrays.h>
#include <kycore/kycollections.h>
#include <kycore/kycore.h>
#include <pi/attributeread.h>
#include <pi/configurationdata.h>
#include <pi/objectframework.h>
#include <pi/objecttype.h>
#include <pi/runtime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace KESH
{
class CKESHTransactionErrorDataArray;
class CKESHTransactionErrorData;
class CKESHTransactionItemErrorData;
class CKESHServiceTestAccess;
namespace ValidationRules
{
struct CRuleSet;
}

// Requested attribute ids of one read, by object id (CKyUUID order), in the
// order of the requests.
using KESHRequestedAttributeIds = std::map<CKyUUID, std::vector<uint32_t>>;

class CKESHService : public IKESHService, public PI::CSingletonComponent, public PI::IObjectFrameworkReply
{
public:
    CKESHService();
    ~CKESHService() override;

    // The class factory the module object calls for CLSID_KESHService.
    static KYRESULT CreateComponent(const KYUUID& classId, const KYUUID& iid, KYSTR name, void** out);

    // IKyUnknown, shared by every face.
    uint32_t AddRef() override;
    uint32_t Release() override;
    KYRESULT QueryInterface(const KYUUID& iid, void** ppv) override;

    // IKyComponentLifecycle, of both lifecycle faces: the service lock, then
    // the singleton's counted activation.
    KYRESULT Activate() override;
    KYRESULT Deactivate() override;

    // IKESHService.
    KYRESULT StartTaskById(const KYUUID& taskId) override;
    KYRESULT StartTaskByName(KYSTR taskName) override;
    KYRESULT GetRuntime(PI::IObject** ppRuntime) override;
    KYRESULT GetAttributesForDownloadTemplate(const KYUUID& templateId, KYSTR* pSourceFilePath,
                                              KYSTR* pName) override;
    KYRESULT GetAttributesForDownloadReport(const KYUUID& reportFileId, KYSTR* pFileUri,
                                            KYSTR* pFileName) override;
    KYRESULT Observe(PI::IObjectNotification* pObserver) override;
    KYRESULT Commit(PI::ITransactionDataArray* pTransactions,
                    PI::IConfigurationReply* pConfigurationCb) override;
    KYRESULT ReadAttributes(PI::IAttributeReadDataArray* pRequests,
                            PI::IReadAttributesReply* pReplyCb) override;
    void SetServiceAdapter(PI::IServiceAdapter* pAdapter) override;

    // PI::IObjectFrameworkReply: the framework's answer to its Initialize.
    void OnInitialize(KYRESULT result, PI::IObjectFramework* framework) override;

    // Blocks until at least `runs` start-ups have finished (a start-up thread
    // ended, or an OnInitialize that started none returned) or the time-out
    // passed; answers whether they had. For the host program and tests that
    // must know the start-up is over; nothing in the service waits on it.
    bool WaitForStartupRuns(uint64_t runs, std::chrono::milliseconds timeout);
    uint64_t FinishedStartupRuns();

protected:
    KYRESULT OnFirstActivation() override;
    KYRESULT OnLastDeactivation() override;

private:
    friend class CKESHServiceTestAccess;
    struct CStartupState;

    // ---- ready rule -------------------------------------------------------
    // True when the start-up has set the ready flag; otherwise the refusal
    // line naming `function`.
    bool CheckInitialized(const char* function);
    // The transaction manager, read under the service lock; null (after the
    // "nullptr != m_TransactionManager" precondition line naming `function`)
    // while there is none.
    CKyCompPtr<PI::ITransactionManager> TransactionManagerFor(const char* function);
    // With the service lock held: the manager's current model; otherwise the
    // precondition or call-failed line naming `function`.
    KYRESULT CommittedModel(const char* function, CKyCompPtr<PI::IObjectModel>& objectModel);

    // ---- plug-in start-up -------------------------------------------------
    KYRESULT Initialize();
    KYRESULT InitializeRuntimeSource();
    KYRESULT InitializeFileTransferSource();
    KYRESULT InitializeObjectFramework();

    // ---- database start-up ------------------------------------------------
    // Body of the start-up thread; `generation` is the activation the start-up
    // belongs to.
    void DecoupledDbInitialization(CKyCompPtr<PI::IObjectFramework> framework, uint64_t generation);
    KYRESULT CreateOrGetHmiRuntimeObject();
    KYRESULT CreateDefaultRuntime(PI::ITransaction* transaction);
    KYRESULT CreateProjectPath();
    KYRESULT CreateReportPath();
    KYRESULT CreateTemplatePath();
    KYRESULT InitializeScheduler(uint64_t generation);
    KYRESULT CreateDefaultStorageLocation();
    KYRESULT CreateDefaultObjects(const std::vector<CKyMapStringToVariant>& maps);
    void StartThreadPool();
    // Under the service lock: whether the activation of `generation` is still
    // the current one.
    bool IsCurrentActivation(uint64_t generation);
    // Count a finished start-up run and wake WaitForStartupRuns: one without a
    // thread, and the end of a start-up thread.
    void StartupRunFinished();
    static void StartupThreadFinished(CStartupState& state);
    // Keeps the framework that answered and answers the generation of the
    // activation it belongs to (none when that one has ended); under the
    // service lock, on the start-up thread.
    uint64_t AdoptFramework(PI::IObjectFramework* framework);

    // ---- host transactions ------------------------------------------------
    KYRESULT BeginTransaction(PI::ITransaction** ppTransaction);
    KYRESULT CommitTransaction(PI::ITransaction* transaction);
    KYRESULT RollbackTransaction(PI::ITransaction* transaction);
    KYRESULT HandleTransaction(PI::ITransaction* transaction, KYRESULT res);

    // ---- commit -----------------------------------------------------------
    KYRESULT CommitTransactionItems(PI::ITransactionItemDataArray* items, PI::ITransaction* transaction,
                                    CKESHTransactionErrorData* errorData);
    KYRESULT CommitTransactionItem(PI::ITransactionItemData* item, PI::ITransaction* transaction);
    KYRESULT CreateObjectFromTransactionItem(CKyCompPtr<PI::ITransactionItemData> item,
                                             PI::ITransaction* transaction);
    KYRESULT SetAttributeFromTransactionItem(CKyCompPtr<PI::ITransactionItemData> item,
                                             PI::ITransaction* transaction);
    KYRESULT DeleteObjectFromTransactionItem(CKyCompPtr<PI::ITransactionItemData> item,
                                             PI::ITransaction* transaction);
    KYRESULT DeleteObject(const CKyUUID& globalId, PI::ITransaction* transaction);
    KYRESULT CreateTransactionResponse(PI::ITransactionItemData* item, KYRESULT result,
                                       CKESHTransactionErrorData* errorData);
    KYRESULT FillTransactionItemErrorData(PI::ITransactionItemData* item, KYRESULT result,
                                          CKESHTransactionItemErrorData* itemErrorData);
    KYRESULT NotifyRuntimeConfiguration(PI::IConfigurationReply* pConfigurationCb,
                                        CKESHTransactionErrorDataArray* report, KYRESULT result);

    // ---- creation from attribute maps -------------------------------------
    KYRESULT CreateObjectsFromIkyArrayIUnknown(IKyArrayIUnknown* maps);
    KYRESULT CreateObjectFromIKyUnknown(PI::ITransaction* transaction, IKyUnknown* element);
    KYRESULT SetAttributesAndRelations(PI::ITransaction* transaction, PI::ITransactionObject* object,
                                       uint32_t attributeId, const CKyVariant& value);
    KYRESULT SetAttributesAndRelations(PI::ITransaction* transaction, PI::ITransactionObject* object,
                                       IKyMapStringToVariant* attributes);
    bool SkipAttribute(uint32_t attributeId, const CKyVariant& value);
    // Steps both forms share once a value is not skipped: the detail lines,
    // the relation test, then relation or attribute writing. attributeName is
    // what the detail line shows (null: the id).
    KYRESULT RouteAttributeValue(PI::ITransaction* transaction, PI::ITransactionObject* object,
                                 uint32_t attributeId, const CKyVariant& value,
                                 const CKyString* attributeName);
    KYRESULT GetIsRelation(PI::ITransactionObject* object, uint32_t& attributeId, bool& isRelation);

    // ---- attribute writing and type adjustment ----------------------------
    KYRESULT SetAttribute(PI::ITransactionObject* object, uint32_t attributeId, const CKyVariant& value);
    KYRESULT AdjustAttributeType(CKyVariant& value, uint32_t attributeType);
    // AdjustAttributeType's detail line, and whether it changes the value.
    static void TraceAdjustment(const CKyVariant& value, uint32_t attributeType);
    static bool Adjusts(const CKyVariant& value, uint32_t attributeType);

    // ---- attribute validation ---------------------------------------------
    KYRESULT AttributeValidation(PI::IObjectType* objectType, uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationHmiRuntime(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportRecurrentTrigger(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportTagTrigger(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportContextTrigger(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportAlarmTrigger(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportShiftTrigger(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportJobOrderTrigger(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportFileSystemStorageLocation(uint32_t attributeId,
                                                                const CKyVariant& value);
    KYRESULT AttributeValidationReportWebDavStorageLocation(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportEmailStorageLocation(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportTask(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReport(uint32_t attributeId, const CKyVariant& value);
    KYRESULT AttributeValidationReportFile(uint32_t attributeId, const CKyVariant& value);
    bool ValidateVarType(uint16_t varType, uint32_t expectedType, bool writeWarning, const char* message);
    bool ValidateVarType(uint16_t varType, uint32_t expectedType, bool writeWarning,
                         const CKyString& message);
    bool IsMandatoryStringEmpty(const CKyVariant& value, uint32_t attributeId);
    // The one walk over a rule table that every validating operation runs.
    KYRESULT ApplyValidationRules(const ValidationRules::CRuleSet& rules, uint32_t attributeId,
                                  const CKyVariant& value);

    // ---- relation writing -------------------------------------------------
    // arrayDepth: the number of arrays the value is an element of; an array
    // below 16 others is refused, so an array that holds itself ends.
    KYRESULT SetRelation(PI::ITransaction* transaction, PI::ITransactionObject* object, uint32_t relationId,
                         const CKyVariant& value);
    // decodedValues: the values this decoding has visited so far (null: a
    // decoding of its own); past 65536 the value is refused.
    KYRESULT DecodeLinkedObjectIds(const CKyVariant& value, std::vector<CKyREF>& linkedObjectIds,
                                   std::vector<CKyUUID>& linkedObjectUUIDs, uint32_t arrayDepth = 0,
                                   uint32_t* decodedValues = nullptr);
    KYRESULT DecodeStringToLinkedObjectId(const CKyVariant& value, std::vector<CKyREF>& linkedObjectIds,
                                          std::vector<CKyUUID>& linkedObjectUUIDs);
    KYRESULT DecodeUnknownToLinkedObjectId(const CKyVariant& value, std::vector<CKyREF>& linkedObjectIds,
                                           std::vector<CKyUUID>& linkedObjectUUIDs, uint32_t arrayDepth = 0,
                                           uint32_t* decodedValues = nullptr);

    // ---- model queries ----------------------------------------------------
    KYRESULT GetObjectsByTypeName(const CKyString& typeName, PI::IObjectArray** ppObjects);
    KYRESULT GetObjectByTypeName(const CKyString& typeName, PI::IObject** ppObject);
    KYRESULT GetObjectByGlobalId(CKyUUID globalId, PI::IObject** ppObject);
    KYRESULT GetReportTemplates(PI::IObjectArray** ppTemplates);
    KYRESULT GetReportTemplateById(const CKyUUID& globalId, PI::IObject** ppTemplate);
    KYRESULT GetReportStorageLocations(PI::IObjectArray** ppStorageLocations);
    KYRESULT GetReportTriggers(PI::IObjectArray** ppTriggers);
    KYRESULT GetReportTasks(PI::IObjectArray** ppTasks);
    KYRESULT GetReportTaskById(const CKyUUID& globalId, PI::IObject** ppTask);
    KYRESULT GetReports(PI::IObjectArray** ppReports, PI::IObjectArray** ppReportFiles);
    // A lookup by id that also requires the object type id `typeId`.
    KYRESULT GetObjectOfTypeById(const char* function, const char* call, const CKyUUID& globalId,
                                 uint32_t typeId, PI::IObject** ppObject);

    // ---- observation ------------------------------------------------------
    KYRESULT NotifyCurrentObjectModel(PI::IObjectNotification* pObserver);

    // ---- attribute reads --------------------------------------------------
    KYRESULT CollectRequestedAttributeIds(PI::IAttributeReadDataArray* pRequests,
                                          KESHRequestedAttributeIds& requestedIds);
    KYRESULT CollectRequestedAttributeResults(const KESHRequestedAttributeIds& requestedIds,
                                              std::vector<CKyCompPtr<PI::IAttributeData>>& answers);

    // ---- template and report files ----------------------------------------
    KYRESULT GetAttribute(PI::IObject* object, uint32_t attributeId, CKyVariant& value);
    KYRESULT GetSourceFilePathFromTemplate(PI::IObject* reportTemplate, CKyString& sourcePath);
    KYRESULT UploadFile(KYSTR sourcePath, CKyString& fileId);
    // KY_R_INVALID_ARGUMENTS when another template names the upload target:
    // one committed (and not deleted in this call) or one that uploaded it or
    // named it by a blob earlier in this call.
    KYRESULT CheckTemplateFileOwner(const CKyString& targetPath, CKyUUID& uploaderId);
    // A Content written as a blob (no upload) names its file for the rest of
    // the call, like an upload.
    KYRESULT NoteTemplateFileNamed(PI::ITransactionObject* object, const CKyVariant& content);
    // A deleted object owns no template file from then on in this call.
    void NoteDeletedObject(const CKyUUID& globalId);
    // KY_R_ACCESS_DENIED for a report file URI that lies neither below the
    // project folder nor below a file-system storage location's Path.
    KYRESULT CheckReportFileLocation(const CKyUUID& reportFileId, const CKyString& fileUri);

    // ---- service alarms ---------------------------------------------------
    KYRESULT TriggerAlarm(KYSTR alarmName, IKyMapIDToVariant* parameters);
    // TriggerAlarm with a UTF-8 name and no parameters; the result is dropped.
    void TriggerAlarm(const char* alarmName);

    // ---- members, in this order -------------------------------------------
    std::recursive_mutex m_ServiceMutex;
    CKyUUID m_RuntimeId{};
    uint32_t m_ServiceSystemId = 0;
    // Set with release order after the transaction manager, m_RuntimeId and
    // the paths are in place; read with acquire order.
    std::atomic<bool> m_Initialized{false};
    CKyString m_ProjectPath;
    CKyString m_TemplatePath;
    CKyString m_ReportPath;
    CKyCompPtr<PI::IRuntimeSource> m_RuntimeSource;
    CKyCompPtr<PI::IObjectFramework> m_ObjectFramework;
    CKyCompPtr<PI::ITransactionManager> m_TransactionManager;
    CKyCompPtr<PI::IFileTransferSource> m_FileTransferSource;
    CKyCompPtr<PI::IAlarmSource> m_AlarmSource;
    CKyCompPtr<IKESHScheduler> m_ptrScheduler;
    // GlobalId, CreationTime, LastModificationTime, the id attribute, Ref,
    // Parent, DataType: what an attribute map may not set.
    std::vector<uint32_t> m_AutomaticallySetAttributeIds{19, 17, 18, 1, 13, 6, 4};
    CKyCompPtr<PI::IServiceAdapter> m_ServiceAdapter;
    // The template files of the Commit or creation in progress.
    CTemplateUploads m_TemplateUploads;

    // Moved under m_ServiceMutex: up by one at every first activation and at
    // every last deactivation, so it is odd while active and a start-up knows
    // whether the activation it belongs to is still the current one.
    uint64_t m_ActivationGeneration = 0;
    // The generation of the last first activation.
    uint64_t m_StartupGeneration = 0;
    // The framework whose answer the current activation waits for, and that
    // activation's generation. OnInitialize from any other framework (a late
    // answer to an activation that has ended) starts a start-up of no current
    // activation.
    CKyCompPtr<PI::IObjectFramework> m_PendingFramework;
    uint64_t m_PendingFrameworkGeneration = 0;
    // Makes the scheduler of InitializeScheduler.
    KESHSchedulerFactory m_SchedulerFactory = &CreateKESHScheduler;
    // Test seam: called where Commit makes its error report; a test throws
    // std::bad_alloc there.
    void (*m_MakingErrorReport)() = nullptr;

    // Shared with the start-up threads, so that a thread counts its end only
    // after it has let go of the service: a waiter that sees the count may
    // then release the service for good.
    struct CStartupState
    {
        std::mutex Mutex;
        std::condition_variable Changed;
        uint32_t ThreadsRunning = 0;
        uint64_t RunsFinished = 0;
    };
    const std::shared_ptr<CStartupState> m_StartupState = std::make_shared<CStartupState>();
    // Held by a start-up thread for its whole run; taken before the service
    // lock, never while holding it.
    std::mutex m_StartupRunMutex;
};
} // namespace KESH
