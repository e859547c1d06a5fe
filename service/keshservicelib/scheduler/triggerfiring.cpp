// The report scheduler's firings: a trigger of the host scheduler fires, the
// report tasks linked to its trigger object are walked, and every enabled one
// is started as one run of the report creator on the creator pool.
#include "service/keshservicelib/scheduler/keshschedulerimpl.h"

#include "service/keshservicelib/scheduler/createcreatortask.h"
#include "service/keshservicelib/scheduler/keshschedulerguard.h"

#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"

namespace KESH
{
namespace
{
const CTraceEngine& Engine() noexcept
{
    return KyTrace::ServiceEngine;
}

// The status values that start tasks: no bit outside the quality bits.
constexpr uint32_t StartingStatusBits = 0xC0;

// The text of a task's Name value: a text, or a text held by reference; any
// other value has none.
KYSTR NameText(const KYVARIANT& value) noexcept
{
    // The mask drops the flag bits, so a text held by reference passes this test too and is told
    // apart by the next one.
    if ((value.vt & KY_VT_TYPEMASK) != KY_VT_STR)
        return nullptr;
    // By reference, the value holds a pointer to the text pointer, so one more step is needed, and
    // a null outer pointer yields no text. Either way the result is borrowed from the variant: it
    // must not be used after the variant is cleared or destroyed.
    if ((value.vt & KY_VT_BYREF) != 0)
        return value.byref != nullptr ? *static_cast<const KYSTR*>(value.byref) : nullptr;
    return value.strVal;
}
} // namespace

// Nothing is returned to the host, so a failure on the way shows up only as a trace line. Tasks
// are started in the order of the link collection, each through Start.
void CKESHSchedulerImpl::OnTrigger(PI::ITrigger* pTrigger, uint32_t status)
{
    constexpr const char* function = "KESH::CKESHSchedulerImpl::OnTrigger";
    KY_TRACE(Engine(), 5, function);
    if (pTrigger == nullptr)
        return;
    // A return inside the lambda ends only the lambda, but as nothing follows this call it ends
    // the notification as well.
    SchedulerGuard::Notification(
        [&]
        {
            // Held for the whole walk. Start locks m_Lock again on this same thread, so the mutex
            // has to be recursive; with a plain one the first enabled task would lock against
            // itself.
            std::lock_guard lock(m_Lock);
            // Example: 0xC0 & ~0xC0 is 0 and goes on, as do 0x80 and 0; 0xC1 leaves 0x01 and 0x100
            // leaves 0x100, so both are dropped without a trace line.
            if ((status & ~StartingStatusBits) != 0)
                return;
            // The lookup goes by the trigger's address. One that is not in the map is ignored
            // silently, not treated as an error.
            const auto it = m_TriggerToObject.find(pTrigger);
            if (it == m_TriggerToObject.end())
                return;

            CKyCompPtr<PI::ILinkAccess> ptrLinkAccess;
            KYRESULT rc = it->second->GetLinkAccess(ptrLinkAccess.PutOut());
            // Success without an object counts as a failure too. Since rc would then be no error
            // code, the trace line reports KY_R_EMPTY_VALUE instead.
            if (rc < 0 || !ptrLinkAccess)
            {
                KY_TRACE_CALL_FAILED(Engine(), "it->second->GetLinkAccess(&ptrLinkAccess)",
                                     rc < 0 ? rc : KY_R_EMPTY_VALUE, function);
                return;
            }
            CKyCompPtr<PI::ILinkedObjectCollection> ptrLinkCollection;
            rc = ptrLinkAccess->GetLinkedObjects(ReportTrigger::Relations::ReportTasks::Name.c_str(),
                                                 ptrLinkCollection.PutOut());
            if (rc < 0 || !ptrLinkCollection)
            {
                KY_TRACE_CALL_FAILED(Engine(),
                                     "ptrLinkAccess->GetLinkedObjects(ReportTrigger::Relations::ReportTasks::"
                                     "Name, &ptrLinkCollection)",
                                     rc < 0 ? rc : KY_R_EMPTY_VALUE, function);
                return;
            }
            // Read once before the loop; with 0 linked tasks the loop body is never entered and
            // nothing is traced.
            uint32_t nCount = 0;
            rc = ptrLinkCollection->Count(&nCount);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(Engine(), "ptrLinkCollection->Count(&nCount)", rc, function);
                return;
            }
            // The first step that fails ends this firing's walk; the next
            // firing starts again from the first task.
            for (uint32_t nCounter = 0; nCounter < nCount; ++nCounter)
            {
                CKyCompPtr<PI::IObject> pLinkedObject;
                rc = ptrLinkCollection->ElementAt(nCounter, pLinkedObject.PutOut());
                if (rc < 0 || !pLinkedObject)
                {
                    KY_TRACE_CALL_FAILED(Engine(), "ptrLinkCollection->ElementAt(nCounter, &pLinkedObject)",
                                         rc < 0 ? rc : KY_R_EMPTY_VALUE, function);
                    return;
                }
                CKyCompPtr<PI::IAttributeAccess> ptrAttributeAccess;
                rc = pLinkedObject->GetAttributeAccess(ptrAttributeAccess.PutOut());
                if (rc < 0 || !ptrAttributeAccess)
                {
                    KY_TRACE_CALL_FAILED(Engine(), "pLinkedObject->GetAttributeAccess(&ptrAttributeAccess)",
                                         rc < 0 ? rc : KY_R_EMPTY_VALUE, function);
                    return;
                }
                CKyVariant vtEnable;
                rc = ptrAttributeAccess->GetAttribute(ReportTask::Attributes::Enable::Id, vtEnable.PutOut());
                if (rc < 0)
                {
                    KY_TRACE_CALL_FAILED(
                        Engine(),
                        "ptrAttributeAccess->GetAttribute(ReportTask::Attributes::Enable::Id, &vtEnable)", rc,
                        function);
                    return;
                }
                // A disabled task, or an Enable value of another type, is passed over and the walk
                // goes on; this is the one case that does not end it.
                if (vtEnable.Type() != KY_VT_BOOL || vtEnable.Get().boolVal != 1)
                    continue;
                KYUUID globalID{};
                rc = pLinkedObject->GetUuid(&globalID);
                if (rc < 0)
                {
                    KY_TRACE_CALL_FAILED(Engine(), "pLinkedObject->GetUuid(&globalID)", rc, function);
                    return;
                }
                // Must stay alive until Start has returned, because NameText hands out a pointer
                // into it.
                CKyVariant vtName;
                rc = ptrAttributeAccess->GetAttribute(ReportTask::Attributes::Name::Id, vtName.PutOut());
                if (rc < 0)
                {
                    KY_TRACE_CALL_FAILED(
                        Engine(),
                        "ptrAttributeAccess->GetAttribute(ReportTask::Attributes::Name::Id, &vtName)", rc,
                        function);
                    return;
                }
                // A Name that is no text arrives as null, which Start rejects. With three enabled
                // tasks of which the second has such a Name, the first is queued, the second fails
                // and the third is not reached.
                rc = Start(globalID, NameText(vtName.Get()));
                // Tasks queued earlier in this walk stay queued; nothing takes them back.
                if (rc < 0)
                {
                    KY_TRACE_CALL_FAILED(Engine(), "Start(globalID, vtName)", rc, function);
                    return;
                }
            }
        });
}

// Success means that the pool accepted the task, not that the report was created.
KYRESULT CKESHSchedulerImpl::Start(const KYUUID& globalId, KYSTR taskName)
{
    constexpr const char* function = "KESH::CKESHSchedulerImpl::Start";
    // Only null is refused here; a pointer to an empty text passes.
    if (taskName == nullptr)
    {
        KY_TRACE_PRECONDITION_INVALID_ARGS(Engine(), function, "taskName");
        return KY_R_INVALID_ARGUMENTS;
    }
    // The lambda's return type is deduced, so each of its returns must have the same type,
    // KYRESULT.
    return SchedulerGuard::Result(
        [&]
        {
            // Taken again when OnTrigger is the caller, and for the first time otherwise. It spans
            // the checks and the queueing, so both see the same pool and path.
            std::lock_guard lock(m_Lock);
            if (!m_CreatorExecutionThreadPool)
            {
                KY_TRACE_PRECONDITION(Engine(), function, "m_CreatorExecutionThreadPool != nullptr",
                                      "KY_R_INVALID_OBJECT_STATE");
                return KY_R_INVALID_OBJECT_STATE;
            }
            if (m_ExecutionPath.IsEmpty())
            {
                KY_TRACE_PRECONDITION(Engine(), function, "!m_ExecutionPath.IsEmpty()",
                                      "KY_R_INVALID_OBJECT_STATE");
                return KY_R_INVALID_OBJECT_STATE;
            }
            const CKyString name(taskName);
            // Each call makes its own task object, and no check is made here for an earlier run of
            // the same report task that is still waiting.
            CKyCompPtr<CCreateCreatorTask> ptrTask(new CCreateCreatorTask(m_ExecutionPath, m_ProjectArgument,
                                                                          globalId, name, m_CreatorChildren));
            const KYRESULT rc =
                m_CreatorExecutionThreadPool->QueueTask(ptrTask, PI::Priority::NormalPriority, nullptr);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(
                    Engine(),
                    "m_CreatorExecutionThreadPool->QueueTask(ptrTask, PI::Priority::NormalPriority, "
                    "nullptr)",
                    rc, function);
                // The pool's line says only that it refused: say which task
                // did not run.
                KY_TRACE(Engine(), 2,
                         "%1: The report task %2 '%3' is not started: the creator pool refused it", function,
                         globalId, name);
                // OnTrigger traces this code once more and ends its walk, so the tasks after this
                // one are not offered to the pool in that firing.
                return rc;
            }
            return KY_R_OK;
        });
}
} // namespace KESH
