// Test-only access to the members and internal operations of the reporting
// service. The service names this class as its friend; only tests define it.
// A room's tests add the entries they need here.
#pragma once

#include "service/keshservicelib/keshservice.h"

#include <chrono>
#include <mutex>

namespace KESH
{
// Stateless forwarding to the service's private members. Most state accessors copy or assign under
// m_ServiceMutex. That mutex is recursive, so they can also be called by a thread that already
// holds Lock(). The start-up counters have a mutex of their own in the start-up state.
class CKESHServiceTestAccess
{
public:
    using Service = CKESHService;

    // ---- members ----
    static bool Initialized(Service& s) { return s.m_Initialized.load(); }
    // Test-only: marks the service ready without its start-up thread (the
    // model must already hold the HmiRuntime object and the transaction
    // manager must be set).
    static void SetInitialized(Service& s, bool ready) { s.m_Initialized.store(ready); }
    // Answers by value: the copy is made before the guard unlocks, so a later change in the
    // service does not reach the caller.
    static CKyUUID RuntimeId(Service& s)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        return s.m_RuntimeId;
    }
    // Stores the id alone. It does not check that the model has an object with that id;
    // ServiceTest::MakeReadyWithoutStartup sees to that before it calls this.
    static void SetRuntimeId(Service& s, const CKyUUID& id)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        s.m_RuntimeId = id;
    }
    // Reads one value under the lock. Two separate calls may straddle a change, so a test that
    // needs this id and another member to match holds Lock() around both.
    static uint32_t ServiceSystemId(Service& s)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        return s.m_ServiceSystemId;
    }
    static void SetServiceSystemId(Service& s, uint32_t id)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        s.m_ServiceSystemId = id;
    }
    static CKyString ProjectPath(Service& s)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        return s.m_ProjectPath;
    }
    // Changes only this member; the report path and the template path are not recomputed here.
    static void SetProjectPath(Service& s, const CKyString& path)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        s.m_ProjectPath = path;
    }
    static CKyString ReportPath(Service& s)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        return s.m_ReportPath;
    }
    static CKyString TemplatePath(Service& s)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        return s.m_TemplatePath;
    }
    // The returned pointer has a reference of its own, so the object stays alive even if the
    // service replaces or clears its member meanwhile.
    static CKyCompPtr<PI::IRuntimeSource> RuntimeSource(Service& s) { return Read(s, s.m_RuntimeSource); }
    static CKyCompPtr<PI::IObjectFramework> ObjectFramework(Service& s)
    {
        return Read(s, s.m_ObjectFramework);
    }
    static CKyCompPtr<PI::ITransactionManager> TransactionManager(Service& s)
    {
        return Read(s, s.m_TransactionManager);
    }
    // Sets the manager without touching the ready flag or the runtime id; a test that wants a
    // ready service has to set those as well.
    static void SetTransactionManager(Service& s, PI::ITransactionManager* manager)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        s.m_TransactionManager = manager;
    }
    static CKyCompPtr<PI::IFileTransferSource> FileTransferSource(Service& s)
    {
        return Read(s, s.m_FileTransferSource);
    }
    static CKyCompPtr<PI::IAlarmSource> AlarmSource(Service& s) { return Read(s, s.m_AlarmSource); }
    static CKyCompPtr<IKESHScheduler> Scheduler(Service& s) { return Read(s, s.m_ptrScheduler); }
    static CKyCompPtr<PI::IServiceAdapter> ServiceAdapter(Service& s) { return Read(s, s.m_ServiceAdapter); }
    static std::vector<uint32_t> AutomaticallySetAttributeIds(Service& s)
    {
        return s.m_AutomaticallySetAttributeIds;
    }
    // Replaces the stored factory only. A scheduler the service already holds in m_ptrScheduler
    // stays, so choose the factory before activation.
    static void SetSchedulerFactory(Service& s, KESHSchedulerFactory factory)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        s.m_SchedulerFactory = factory;
    }
    // The hook is a plain function pointer: a lambda with captures does not convert to it, so a
    // test passes its state through static or global variables.
    static void SetMakingErrorReport(Service& s, void (*hook)())
    {
        std::lock_guard lock(s.m_ServiceMutex);
        s.m_MakingErrorReport = hook;
    }
    // Hands out the mutex itself, for instance to try it from another thread. On the thread that
    // owns it try_lock would succeed, because it is recursive.
    static std::recursive_mutex& ServiceMutex(Service& s) { return s.m_ServiceMutex; }
    // The lock lasts as long as the returned object. Keep it in a named variable; a discarded
    // result unlocks at once.
    static std::unique_lock<std::recursive_mutex> Lock(Service& s)
    {
        return std::unique_lock<std::recursive_mutex>(s.m_ServiceMutex);
    }
    // Waits until no start-up thread runs any more.
    static bool WaitForNoStartupThreads(Service& s, std::chrono::milliseconds timeout)
    {
        // Waits on the start-up state's mutex, not on the service's. Do not call it while holding
        // Lock(): a start-up thread that needs the service mutex could not end, and the wait would
        // time out.
        Service::CStartupState& state = *s.m_StartupState;
        std::unique_lock lock(state.Mutex);
        // True at once when no thread is running, false when the time-out passes first.
        return state.Changed.wait_for(lock, timeout, [&] { return state.ThreadsRunning == 0; });
    }

    // Start-up threads started and not yet ended (running or waiting for the
    // one before them).
    static uint32_t StartupThreadsRunning(Service& s)
    {
        // A snapshot that may be outdated as soon as the lock is gone; to wait for the end, use
        // WaitForNoStartupThreads.
        std::lock_guard lock(s.m_StartupState->Mutex);
        return s.m_StartupState->ThreadsRunning;
    }

    // ---- internal operations ----
    static KYRESULT TriggerAlarm(Service& s, KYSTR name, IKyMapIDToVariant* parameters)
    {
        // This call and the forwarding ones below take no lock here, so any locking is up to the
        // member itself. The member's result comes back unchanged, failures included.
        return s.TriggerAlarm(name, parameters);
    }
    static KYRESULT BeginTransaction(Service& s, PI::ITransaction** transaction)
    {
        return s.BeginTransaction(transaction);
    }
    static KYRESULT CommitTransaction(Service& s, PI::ITransaction* transaction)
    {
        return s.CommitTransaction(transaction);
    }
    static KYRESULT RollbackTransaction(Service& s, PI::ITransaction* transaction)
    {
        return s.RollbackTransaction(transaction);
    }
    static KYRESULT HandleTransaction(Service& s, PI::ITransaction* transaction, KYRESULT res)
    {
        return s.HandleTransaction(transaction, res);
    }
    // The output pointer goes on unchecked here and in the other getters, so a null one reaches
    // the member itself.
    static KYRESULT GetObjectsByTypeName(Service& s, const CKyString& name, PI::IObjectArray** out)
    {
        return s.GetObjectsByTypeName(name, out);
    }
    static KYRESULT GetObjectByTypeName(Service& s, const CKyString& name, PI::IObject** out)
    {
        return s.GetObjectByTypeName(name, out);
    }
    static KYRESULT GetObjectByGlobalId(Service& s, const CKyUUID& id, PI::IObject** out)
    {
        return s.GetObjectByGlobalId(id, out);
    }
    static KYRESULT GetReportTemplates(Service& s, PI::IObjectArray** out)
    {
        return s.GetReportTemplates(out);
    }
    static KYRESULT GetReportTemplateById(Service& s, const CKyUUID& id, PI::IObject** out)
    {
        return s.GetReportTemplateById(id, out);
    }
    static KYRESULT GetReportStorageLocations(Service& s, PI::IObjectArray** out)
    {
        return s.GetReportStorageLocations(out);
    }
    static KYRESULT GetReportTriggers(Service& s, PI::IObjectArray** out) { return s.GetReportTriggers(out); }
    static KYRESULT GetReportTasks(Service& s, PI::IObjectArray** out) { return s.GetReportTasks(out); }
    static KYRESULT GetReportTaskById(Service& s, const CKyUUID& id, PI::IObject** out)
    {
        return s.GetReportTaskById(id, out);
    }
    // Both outputs have the same type, so swapping them compiles: the reports come first, the
    // files second.
    static KYRESULT GetReports(Service& s, PI::IObjectArray** reports, PI::IObjectArray** files)
    {
        return s.GetReports(reports, files);
    }
    static KYRESULT CreateOrGetHmiRuntimeObject(Service& s) { return s.CreateOrGetHmiRuntimeObject(); }
    static KYRESULT NotifyCurrentObjectModel(Service& s, PI::IObjectNotification* observer)
    {
        return s.NotifyCurrentObjectModel(observer);
    }
    // First half of a pair: requestedIds is filled through the reference and can then go,
    // read-only, to CollectRequestedAttributeResults.
    static KYRESULT CollectRequestedAttributeIds(Service& s, PI::IAttributeReadDataArray* requests,
                                                 KESHRequestedAttributeIds& requestedIds)
    {
        return s.CollectRequestedAttributeIds(requests, requestedIds);
    }
    static KYRESULT CollectRequestedAttributeResults(Service& s,
                                                     const KESHRequestedAttributeIds& requestedIds,
                                                     std::vector<CKyCompPtr<PI::IAttributeData>>& answers)
    {
        return s.CollectRequestedAttributeResults(requestedIds, answers);
    }

    // ---- values: validation, writing, relations, creation; files ----
    static void SetFileTransferSource(Service& s, PI::IFileTransferSource* source)
    {
        // Uses the mutex that FileTransferSource() also takes, so a reader on another thread gets
        // either the old source or the new one.
        std::lock_guard lock(s.m_ServiceMutex);
        s.m_FileTransferSource = source;
    }
    static KYRESULT AttributeValidation(Service& s, PI::IObjectType* type, uint32_t attributeId,
                                        const CKyVariant& value)
    {
        // The member wants a smart pointer. This temporary lives until the call has returned, so
        // the type stays referenced throughout the validation.
        return s.AttributeValidation(CKyCompPtr<PI::IObjectType>(type), attributeId, value);
    }
    // The actual type comes first and the expected one second. Both are unsigned integers that
    // convert silently, so swapped arguments would still compile.
    static bool ValidateVarType(Service& s, uint16_t varType, uint32_t expected, bool warn,
                                const CKyString& message)
    {
        return s.ValidateVarType(varType, expected, warn, message);
    }
    static bool IsMandatoryStringEmpty(Service& s, const CKyVariant& value, uint32_t attributeId)
    {
        return s.IsMandatoryStringEmpty(value, attributeId);
    }
    // value is changed in place through the reference, so a test that compares before and after
    // has to keep a copy.
    static KYRESULT AdjustAttributeType(Service& s, CKyVariant& value, uint32_t attributeType)
    {
        return s.AdjustAttributeType(value, attributeType);
    }
    static KYRESULT SetAttribute(Service& s, PI::ITransactionObject* object, uint32_t attributeId,
                                 const CKyVariant& value)
    {
        return s.SetAttribute(object, attributeId, value);
    }
    // Unlike SetAttribute, this needs the transaction besides the object.
    static KYRESULT SetRelation(Service& s, PI::ITransaction* transaction, PI::ITransactionObject* object,
                                uint32_t relationId, const CKyVariant& value)
    {
        return s.SetRelation(transaction, object, relationId, value);
    }
    // Object references and UUIDs come back in separate vectors. Neither is cleared here, so pass
    // empty ones to see only what this call yields.
    static KYRESULT DecodeLinkedObjectIds(Service& s, const CKyVariant& value, std::vector<CKyREF>& refs,
                                          std::vector<CKyUUID>& uuids)
    {
        return s.DecodeLinkedObjectIds(value, refs, uuids);
    }
    static KYRESULT SetAttributesAndRelations(Service& s, PI::ITransaction* transaction,
                                              PI::ITransactionObject* object, uint32_t attributeId,
                                              const CKyVariant& value)
    {
        return s.SetAttributesAndRelations(transaction, object, attributeId, value);
    }
    // The overload for a whole map. The argument count decides: four arguments select this one,
    // five select the one for a single attribute.
    static KYRESULT SetAttributesAndRelations(Service& s, PI::ITransaction* transaction,
                                              PI::ITransactionObject* object, IKyMapStringToVariant* map)
    {
        return s.SetAttributesAndRelations(transaction, object, map);
    }
    static bool SkipAttribute(Service& s, uint32_t attributeId, const CKyVariant& value)
    {
        return s.SkipAttribute(attributeId, value);
    }
    // attributeId is a non-const reference, so the call needs a variable, and the member may
    // change its value. Do not assume it is the same afterwards.
    static KYRESULT GetIsRelation(Service& s, PI::ITransactionObject* object, uint32_t& attributeId,
                                  bool& isRelation)
    {
        return s.GetIsRelation(object, attributeId, isRelation);
    }
    static KYRESULT CreateObjectsFromIkyArrayIUnknown(Service& s, IKyArrayIUnknown* maps)
    {
        return s.CreateObjectsFromIkyArrayIUnknown(maps);
    }
    // Handles one element inside a transaction the caller supplies, whereas
    // CreateObjectsFromIkyArrayIUnknown takes the whole array and no transaction.
    static KYRESULT CreateObjectFromIKyUnknown(Service& s, PI::ITransaction* transaction, IKyUnknown* element)
    {
        return s.CreateObjectFromIKyUnknown(transaction, element);
    }
    static KYRESULT UploadFile(Service& s, const CKyString& source, CKyString& fileId)
    {
        // source is const while the member takes a handle, so a separate string is built from the
        // text. It outlives the call, and the caller's string is not the one handed on.
        CKyString copy(source.c_str());
        return s.UploadFile(copy.GetHandle(), fileId);
    }
    static KYRESULT GetSourceFilePathFromTemplate(Service& s, PI::IObject* reportTemplate, CKyString& path)
    {
        return s.GetSourceFilePathFromTemplate(reportTemplate, path);
    }

private:
    // The member arrives by reference so that it is not read until the guard is held. Passing it
    // by value would copy the pointer before the lock is taken, and a concurrent assignment could
    // then interfere.
    template <class T> static CKyCompPtr<T> Read(Service& s, const CKyCompPtr<T>& member)
    {
        std::lock_guard lock(s.m_ServiceMutex);
        return member;
    }
};
} // namespace KESH
