// Model queries over the current committed model. The three primitives take
// the service lock and check their out-pointer; the wrappers check the ready
// flag first (without the lock) and name their delegate's call when it fails.
// A type name is answered with the objects of that type and of every type
// derived from it.
#include "framework/kyarray.h"
#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
namespace
{
using CObjectArrayImpl = KyInternal::CKyArrayInterfaceImpl<PI::IObjectArray>;

// A new object array of the objects, in *ppObjects with one reference.
void HandOutArray(std::vector<CKyCompPtr<PI::IObject>> objects, PI::IObjectArray** ppObjects)
{
    // The smart pointer owns the array while it is filled, so an exception from Append frees it
    // and leaves *ppObjects as it was. Detach then passes that reference to the caller without
    // counting it down.
    CKyCompPtr<CObjectArrayImpl> array(new CObjectArrayImpl());
    array->Reserve(objects.size());
    for (CKyCompPtr<PI::IObject>& object : objects)
        array->Append(std::move(object));
    *ppObjects = array.Detach();
}

// The wrappers' failure line: the delegate's call and the wrapper's name.
KYRESULT Delegated(KYRESULT rc, const char* call, const char* function)
{
    // The delegate has already run by now, since its result is an argument. The line traced here
    // comes on top of whatever the delegate traced itself.
    if (rc < 0)
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, call, rc, function);
    // Success codes above zero are flattened: a delegate's 1 becomes KY_R_OK, while a negative
    // code passes through unchanged.
    return rc < 0 ? rc : KY_R_OK;
}
} // namespace

// ---- primitives --------------------------------------------------------------

KYRESULT CKESHService::GetObjectsByTypeName(const CKyString& typeName, PI::IObjectArray** ppObjects)
{
    constexpr const char* function = "KESH::CKESHService::GetObjectsByTypeName";
    if (ppObjects == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "ppObjects");
        return KY_R_INVALID_POINTER;
    }
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
    // The mutex has to be recursive: NotifyCurrentObjectModel holds it while its queries come back
    // in here on the same thread.
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    *ppObjects = nullptr;
    // Checked under the lock and apart from the ready flag, because a primitive can be called
    // without a wrapper. From here on *ppObjects is null on the early returns.
    if (!m_TransactionManager)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "nullptr != m_TransactionManager",
                              "KY_R_NO_INIT");
        return KY_R_NO_INIT;
    }
    // The model is fetched anew on each call and not kept, so two calls may answer from different
    // commits unless the caller holds the service lock across both.
    CKyCompPtr<PI::IObjectModel> objectModel;
    KYRESULT rc = m_TransactionManager->GetModel(objectModel.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_TransactionManager->GetModel(&objectModel)", rc,
                             function);
        return rc;
    }
    rc = objectModel->Get(typeName.c_str(), ppObjects);
    // No object of the type, or a success that hands out no array, is the
    // empty answer.
    if (rc == KY_R_NOT_EXISTING || (rc >= 0 && *ppObjects == nullptr))
    {
        // An array may have come along with KY_R_NOT_EXISTING. Its reference is given back before
        // the pointer is overwritten, or it would leak.
        if (*ppObjects != nullptr)
        {
            (*ppObjects)->Release();
            *ppObjects = nullptr;
        }
        // An empty array instead of null lets callers use the result unchecked: GetReports calls
        // Count on it straight away.
        HandOutArray({}, ppObjects);
        return KY_R_OK;
    }
    if (rc < 0)
    {
        // The level is asked first so that the error formatter is built only when the line will be
        // traced.
        if (KyTraceAt(KyTrace::ServiceEngine, 2))
        {
            const CKyErrorFormatter error(rc, __FILE__, function);
            KY_TRACE(KyTrace::ServiceEngine, 2, "%1: failed to get objects with %2", function, error);
        }
        return rc;
    }
    return KY_R_OK;
}

// Exactly one object of the type, or KY_R_NOT_EXISTING when there is none (so
// a caller never gets success with a null object); more than one:
// KY_R_INVALID_ARGUMENTS.
KYRESULT CKESHService::GetObjectByTypeName(const CKyString& typeName, PI::IObject** ppObject)
{
    // Asks the model directly instead of going through GetObjectsByTypeName, then decides by the
    // count of the array: 0 gives KY_R_NOT_EXISTING, 1 hands out element 0, 2 or more gives
    // KY_R_INVALID_ARGUMENTS.
    constexpr const char* function = "KESH::CKESHService::GetObjectByTypeName";
    if (ppObject == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "ppObject");
        return KY_R_INVALID_POINTER;
    }
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    *ppObject = nullptr;
    if (!m_TransactionManager)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "nullptr != m_TransactionManager",
                              "KY_R_NO_INIT");
        return KY_R_NO_INIT;
    }
    CKyCompPtr<PI::IObjectModel> objectModel;
    KYRESULT rc = m_TransactionManager->GetModel(objectModel.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_TransactionManager->GetModel(&objectModel)", rc,
                             function);
        return rc;
    }
    CKyCompPtr<PI::IObjectArray> objects;
    rc = objectModel->Get(typeName.c_str(), objects.PutOut());
    // Returned without a trace line of its own; for GetRuntime, Delegated writes one.
    if (rc < 0)
        return rc;
    if (!objects)
        return KY_R_NOT_EXISTING;
    uint32_t count = 0;
    rc = objects->Count(&count);
    if (rc < 0)
        return rc;
    if (count == 0)
        return KY_R_NOT_EXISTING;
    // Objects of derived types count too: one object of the named type plus one of a type derived
    // from it makes 2 and is refused, with *ppObject still null.
    if (count > 1)
        return KY_R_INVALID_ARGUMENTS;
    rc = objects->ElementAt(0, ppObject);
    if (rc >= 0 && *ppObject == nullptr)
        return KY_R_NOT_EXISTING;
    return rc;
}

KYRESULT CKESHService::GetObjectByGlobalId(CKyUUID globalId, PI::IObject** ppObject)
{
    // Differs from the type queries in that an unknown id is not turned into an empty answer: the
    // model's failure is traced and returned as it is.
    constexpr const char* function = "KESH::CKESHService::GetObjectByGlobalId";
    if (ppObject == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "ppObject");
        return KY_R_INVALID_POINTER;
    }
    KY_TRACE_ENTRY(KyTrace::ServiceEngine, function);
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    *ppObject = nullptr;
    if (!m_TransactionManager)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, "nullptr != m_TransactionManager",
                              "KY_R_NO_INIT");
        return KY_R_NO_INIT;
    }
    CKyCompPtr<PI::IObjectModel> objectModel;
    KYRESULT rc = m_TransactionManager->GetModel(objectModel.PutOut());
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "m_TransactionManager->GetModel(&objectModel)", rc,
                             function);
        return rc;
    }
    rc = objectModel->Get(globalId, ppObject);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectModel->Get(globalId, ppObject)", rc, function);
        return rc;
    }
    // KY_R_OK does not promise an object, as the model may answer success and leave *ppObject
    // null. Callers must test for that; Observe and GetObjectOfTypeById both turn it into
    // KY_R_NOT_EXISTING.
    return KY_R_OK;
}

// ---- wrappers ----------------------------------------------------------------

KYRESULT CKESHService::GetRuntime(PI::IObject** ppRuntime)
{
    constexpr const char* function = "KESH::CKESHService::GetRuntime";
    try
    {
        // The ready check comes before the pointer check made in the primitive. With a null
        // ppRuntime the caller gets KY_R_NO_INIT while the service is not ready and
        // KY_R_INVALID_POINTER afterwards. When not ready, *ppRuntime is not written.
        if (!CheckInitialized(function))
            return KY_R_NO_INIT;
        return Delegated(GetObjectByTypeName(HmiRuntime::Name, ppRuntime),
                         "GetObjectByTypeName(HmiRuntime::Name, ppRuntime)", function);
    }
    catch (const std::bad_alloc&)
    {
        return KY_R_OUT_OF_MEMORY;
    }
    catch (...)
    {
        return KY_R_FAIL;
    }
}

// NotifyCurrentObjectModel calls this through a member pointer in its replay table, as it does the
// storage location, trigger and task queries. The four must keep the same signature.
KYRESULT CKESHService::GetReportTemplates(PI::IObjectArray** ppTemplates)
{
    constexpr const char* function = "KESH::CKESHService::GetReportTemplates";
    if (!CheckInitialized(function))
        return KY_R_NO_INIT;
    return Delegated(GetObjectsByTypeName(ReportTemplate::Name, ppTemplates),
                     "GetObjectsByTypeName(ReportTemplate::Name, ppTemplates)", function);
}

KYRESULT CKESHService::GetReportTemplateById(const CKyUUID& globalId, PI::IObject** ppTemplate)
{
    constexpr const char* function = "KESH::CKESHService::GetReportTemplateById";
    if (!CheckInitialized(function))
        return KY_R_NO_INIT;
    // The wrapper's name and the call text are passed along so that the helper's trace lines name
    // this method and not the helper.
    return GetObjectOfTypeById(function, "GetObjectByGlobalId(globalId, ppTemplate)", globalId,
                               ReportTemplate::TypeId, ppTemplate);
}

KYRESULT CKESHService::GetReportStorageLocations(PI::IObjectArray** ppStorageLocations)
{
    constexpr const char* function = "KESH::CKESHService::GetReportStorageLocations";
    if (!CheckInitialized(function))
        return KY_R_NO_INIT;
    return Delegated(GetObjectsByTypeName(ReportStorageLocation::Name, ppStorageLocations),
                     "GetObjectsByTypeName(ReportStorageLocation::Name, ppStorageLocations)", function);
}

KYRESULT CKESHService::GetReportTriggers(PI::IObjectArray** ppTriggers)
{
    constexpr const char* function = "KESH::CKESHService::GetReportTriggers";
    if (!CheckInitialized(function))
        return KY_R_NO_INIT;
    return Delegated(GetObjectsByTypeName(ReportTrigger::Name, ppTriggers),
                     "GetObjectsByTypeName(ReportTrigger::Name, ppTriggers)", function);
}

KYRESULT CKESHService::GetReportTasks(PI::IObjectArray** ppTasks)
{
    constexpr const char* function = "KESH::CKESHService::GetReportTasks";
    if (!CheckInitialized(function))
        return KY_R_NO_INIT;
    return Delegated(GetObjectsByTypeName(ReportTask::Name, ppTasks),
                     "GetObjectsByTypeName(ReportTask::Name, ppTasks)", function);
}

// Stricter than GetReportTasks, which also lists objects of derived types: an object whose own
// type id is not ReportTask::TypeId may appear in that list and still be KY_R_NOT_EXISTING here.
KYRESULT CKESHService::GetReportTaskById(const CKyUUID& globalId, PI::IObject** ppTask)
{
    constexpr const char* function = "KESH::CKESHService::GetReportTaskById";
    if (!CheckInitialized(function))
        return KY_R_NO_INIT;
    return GetObjectOfTypeById(function, "GetObjectByGlobalId(globalId, ppTask)", globalId,
                               ReportTask::TypeId, ppTask);
}

// A lookup by id answers only an object of the asked type: a task started by
// the id of a template must not queue a creator run.
KYRESULT CKESHService::GetObjectOfTypeById(const char* function, const char* call, const CKyUUID& globalId,
                                           uint32_t typeId, PI::IObject** ppObject)
{
    // A null ppObject is refused inside this call with a negative code, so the dereference on the
    // next line is reached only with a valid pointer.
    KYRESULT rc = GetObjectByGlobalId(globalId, ppObject);
    if (rc >= 0 && *ppObject == nullptr)
        rc = KY_R_NOT_EXISTING;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, call, rc, function);
        return rc;
    }
    CKyCompPtr<PI::IObject> object;
    // Attach takes over the caller's reference without adding one. With *ppObject cleared next,
    // each failure below releases the object and leaves the caller with null; only the Detach at
    // the end gives it back.
    object.Attach(*ppObject);
    *ppObject = nullptr;

    CKyCompPtr<PI::IObjectType> objectType;
    rc = object->GetObjectType(objectType.PutOut());
    if (rc >= 0 && !objectType)
        rc = KY_R_UNEXPECTED;
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrObject->GetObjectType(&objectType)", rc, function);
        return rc;
    }
    uint32_t objectTypeId = 0;
    rc = objectType->GetOstraObjectTypeId(&objectTypeId);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "objectType->GetOstraObjectTypeId(&objectTypeId)", rc,
                             function);
        return rc;
    }
    // Compares for equality, so a derived type with its own id does not match. The caller gets the
    // same code as for an unknown id; only the trace tells the two apart.
    if (objectTypeId != typeId)
    {
        // The text knows two types: an id other than ReportTask::TypeId is traced as
        // ReportTemplate. A lookup for a third type needs its own text here.
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function,
                              typeId == ReportTask::TypeId ? "ReportTask::TypeId == objectTypeId"
                                                           : "ReportTemplate::TypeId == objectTypeId",
                              "KY_R_NOT_EXISTING");
        return KY_R_NOT_EXISTING;
    }
    *ppObject = object.Detach();
    return KY_R_OK;
}

// Every failure while walking the reports returns at once; the report array
// then stays in *ppReports and *ppReportFiles is not written.
KYRESULT CKESHService::GetReports(PI::IObjectArray** ppReports, PI::IObjectArray** ppReportFiles)
{
    // Lists the reports by type, then follows each report's Files relation to collect the files.
    // Unlike in the other wrappers, both out-pointers are checked before the ready flag.
    constexpr const char* function = "KESH::CKESHService::GetReports";
    if (ppReports == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "ppReports");
        return KY_R_INVALID_POINTER;
    }
    if (ppReportFiles == nullptr)
    {
        KY_TRACE_PRECONDITION_NULL(KyTrace::ServiceEngine, function, "ppReportFiles");
        return KY_R_INVALID_POINTER;
    }
    if (!CheckInitialized(function))
        return KY_R_NO_INIT;
    KYRESULT rc = GetObjectsByTypeName(Report::Name, ppReports);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "GetObjectsByTypeName(Report::Name, ppReports)", rc,
                             function);
        return rc;
    }
    // A borrowed pointer: the reference belongs to the caller through *ppReports, so it is not
    // released here. It cannot be null, because GetObjectsByTypeName answers success only with an
    // array.
    PI::IObjectArray* reports = *ppReports;
    uint32_t reportCount = 0;
    rc = reports->Count(&reportCount);
    if (rc < 0)
    {
        KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrReports->Count(&reportCount)", rc, function);
        return rc;
    }

    // Files are gathered in report order and without removing duplicates: reports with 2, 0 and 1
    // files give 3 entries, and a file linked from two reports appears twice.
    std::vector<CKyCompPtr<PI::IObject>> reportFiles;
    for (uint32_t reportIndex = 0; reportIndex < reportCount; ++reportIndex)
    {
        CKyCompPtr<PI::IObject> ptrReport;
        rc = reports->ElementAt(reportIndex, ptrReport.PutOut());
        // A success without an object is made a failure here, because the steps below call through
        // the pointer. The same holds for the link access and the file collection.
        if (rc >= 0 && !ptrReport)
            rc = KY_R_UNEXPECTED;
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrReports->ElementAt(reportIndex, &ptrReport)", rc,
                                 function);
            return rc;
        }
        CKyCompPtr<PI::ILinkAccess> ptrLinkAccess;
        rc = ptrReport->GetLinkAccess(ptrLinkAccess.PutOut());
        if (rc >= 0 && !ptrLinkAccess)
            rc = KY_R_UNEXPECTED;
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrReport->GetLinkAccess(&ptrLinkAccess)", rc,
                                 function);
            return rc;
        }
        CKyCompPtr<PI::ILinkedObjectCollection> ptrFiles;
        rc = ptrLinkAccess->GetLinkedObjects(Report::Relations::Files::Name.c_str(), ptrFiles.PutOut());
        if (rc >= 0 && !ptrFiles)
            rc = KY_R_UNEXPECTED;
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine,
                                 "ptrLinkAccess->GetLinkedObjects(Report::Relations::Files::Name, &ptrFiles)",
                                 rc, function);
            return rc;
        }
        uint32_t count = 0;
        rc = ptrFiles->Count(&count);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrFiles->Count(&count)", rc, function);
            return rc;
        }
        for (uint32_t index = 0; index < count; ++index)
        {
            CKyCompPtr<PI::IObject> ptrFile;
            rc = ptrFiles->ElementAt(index, ptrFile.PutOut());
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(KyTrace::ServiceEngine, "ptrFiles->ElementAt(index, &ptrFile)", rc,
                                     function);
                return rc;
            }
            // An empty link is skipped and does not end the walk, unlike a null report: a count of
            // 3 with a null in the middle yields two files.
            if (!ptrFile)
                continue;
            CKyCompPtr<PI::IObject> file;
            // An element that does not offer IObject is left out without a trace line, so the file
            // array can be shorter than the sum of the counts.
            if (ptrFile.QueryInterface(PI::IID_IObject, file) >= 0 && file)
                reportFiles.push_back(std::move(file));
        }
    }
    // Reached only when the whole walk succeeded, so the caller never gets a partial file list.
    // With no reports or no files this is an empty array, not null.
    HandOutArray(std::move(reportFiles), ppReportFiles);
    return KY_R_OK;
}
} // namespace KESH
