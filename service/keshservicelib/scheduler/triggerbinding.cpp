// The report scheduler's trigger binding: a recurrent or tag trigger object of
// the model becomes a trigger object handed to the host scheduler, and the
// object framework's notifications keep the two in step.
//
// Every value is read from the object's attributes and checked before it goes
// into a trigger field: the type must be the one the schema gives the
// attribute, and a number must fit its field. A value that does not pass is
// traced and leaves the field as it was (an empty value reads as 0, or as no
// REF). The one table below says, per attribute, what it fills and how.
#include "service/keshservicelib/scheduler/keshschedulerimpl.h"

#include "service/keshservicelib/scheduler/keshschedulerguard.h"

#include "framework/kytrace.h"
#include "objectmodel/objectmodel.h"
#include <pi/objecttype.h>

#include <limits>

namespace KESH
{
namespace
{
const CTraceEngine& Engine() noexcept
{
    return KyTrace::ServiceEngine;
}

// What a trigger field takes.
enum class EFieldKind
{
    Number8,       // KY_VT_UINT32 that fits 8 bits
    Number16,      // KY_VT_UINT32 that fits 16 bits
    Number32,      // KY_VT_UINT32
    DateTime,      // KY_VT_DATETIME64
    Ref,           // KY_VT_REF
    ConditionValue // KY_VT_VARIANT or KY_VT_STR, as validation admits
};

// The largest number a field of the kind holds.
constexpr uint64_t Largest(EFieldKind kind) noexcept
{
    switch (kind)
    {
    case EFieldKind::Number8:
        return std::numeric_limits<uint8_t>::max();
    case EFieldKind::Number16:
        return std::numeric_limits<uint16_t>::max();
    case EFieldKind::Number32:
        return std::numeric_limits<uint32_t>::max();
    default:
        return std::numeric_limits<uint64_t>::max();
    }
}

bool Admits(EFieldKind kind, uint16_t vt) noexcept
{
    if (vt == KY_VT_EMPTY)
        return true;
    switch (kind)
    {
    case EFieldKind::DateTime:
        return vt == KY_VT_DATETIME64;
    case EFieldKind::Ref:
        return vt == KY_VT_REF;
    case EFieldKind::ConditionValue:
        return vt == KY_VT_VARIANT || vt == KY_VT_STR;
    default:
        return vt == KY_VT_UINT32;
    }
}

// The number a checked value holds; an empty value reads as 0.
uint64_t NumberOf(const KYVARIANT& value) noexcept
{
    switch (value.vt)
    {
    case KY_VT_UINT32:
        return value.ulVal;
    case KY_VT_DATETIME64:
        return value.ullVal;
    default:
        return 0;
    }
}

// The REF a checked value holds; an empty value holds none.
KYREF RefOf(const KYVARIANT& value) noexcept
{
    return value.vt == KY_VT_REF ? value.refVal : nullptr;
}

// Whether the value may go into a field of the kind; a value that may not is
// traced. function names the operation that read it.
bool CheckValue(const char* function, uint32_t attributeId, EFieldKind kind, const KYVARIANT& value)
{
    if (!Admits(kind, value.vt))
    {
        KY_TRACE(Engine(), 2,
                 "%1: Attribute %2 holds a value of vt 0x%3:x, which its trigger field does not take. "
                 "The field keeps its value",
                 function, attributeId, static_cast<uint32_t>(value.vt));
        return false;
    }
    if (kind != EFieldKind::Ref && kind != EFieldKind::ConditionValue && NumberOf(value) > Largest(kind))
    {
        KY_TRACE(Engine(), 2,
                 "%1: Attribute %2 was set to %3 . But its trigger field holds at most %4. "
                 "The field keeps its value",
                 function, attributeId, NumberOf(value), Largest(kind));
        return false;
    }
    return true;
}

// One attribute of a trigger object and the field it fills.
template <class Trigger> struct CTriggerField
{
    uint32_t AttributeId;
    EFieldKind Kind;
    // The call text of a failed read.
    const char* ReadCall;
    // Stores a checked value; only a setter that can refuse answers less than 0.
    KYRESULT (*Apply)(Trigger& trigger, const KYVARIANT& value);
    // The call text of that refusal; null for setters that never refuse.
    const char* RefusalCall;
};

using CRecurrentField = CTriggerField<CKESHRecurrentTriggerImpl>;
using CTagField = CTriggerField<CKESHTagTriggerImpl>;

namespace Recurrent = ReportRecurrentTrigger::Attributes;
namespace Tag = ReportTagTrigger::Attributes;

// In the order in which a binding reads and sets them.
constexpr CRecurrentField RecurrentFields[] = {
    {Recurrent::Type::Id, EFieldKind::Number32,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::Type::Id, &varValueType)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetRecurringType(static_cast<uint32_t>(NumberOf(v)));
         return KY_R_OK;
     },
     nullptr},
    {Recurrent::Start::Id, EFieldKind::DateTime,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::Start::Id, &varValueStartTime)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetStartTime(NumberOf(v));
         return KY_R_OK;
     },
     nullptr},
    {Recurrent::End::Id, EFieldKind::DateTime,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::End::Id, &varValueEndTime)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetEndTime(NumberOf(v));
         return KY_R_OK;
     },
     nullptr},
    {Recurrent::Periodicity::Id, EFieldKind::Number16,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::Periodicity::Id, "
     "&varValuePeriodicity)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     { return t.SetPeriodicity(static_cast<uint16_t>(NumberOf(v))); },
     "ptrReccurentTrigger->SetPeriodicity(varValuePeriodicity.uint16)"},
    {Recurrent::WeekDays::Id, EFieldKind::Number8,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::WeekDays::Id, &varValueWeekdays)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetWeekDays(static_cast<uint8_t>(NumberOf(v)));
         return KY_R_OK;
     },
     nullptr},
    {Recurrent::DayNumber::Id, EFieldKind::Number16,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::DayNumber::Id, &varValueDayNumber)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetDayNumber(static_cast<uint16_t>(NumberOf(v)));
         return KY_R_OK;
     },
     nullptr},
    {Recurrent::WeekOfMonth::Id, EFieldKind::Number32,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::WeekOfMonth::Id, "
     "&varValueWeekOfMonth)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetWeekOfMonth(static_cast<uint32_t>(NumberOf(v)));
         return KY_R_OK;
     },
     nullptr},
    {Recurrent::Month::Id, EFieldKind::Number8,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::Month::Id, &varValueMonth)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetMonth(static_cast<uint8_t>(NumberOf(v)));
         return KY_R_OK;
     },
     nullptr},
    {Recurrent::RangeEndMode::Id, EFieldKind::Number32,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::RangeEndMode::Id, "
     "&varRecurrenceRangeEndMode)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetRecurrenceRangeEndMode(static_cast<uint32_t>(NumberOf(v)));
         return KY_R_OK;
     },
     nullptr},
    {Recurrent::OccurrenceCount::Id, EFieldKind::Number16,
     "pAttributeAccess->GetAttribute(ReportRecurrentTrigger::Attributes::OccurrenceCount::Id, "
     "&varValueOccurrenceCount)",
     [](CKESHRecurrentTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetOccurrenceCount(static_cast<uint16_t>(NumberOf(v)));
         return KY_R_OK;
     },
     nullptr},
};

// Read in the order Tag, Condition, ConditionTag, ConditionValue and set in
// that order too.
constexpr CTagField TagFields[] = {
    {Tag::Tag::Id, EFieldKind::Ref,
     "pAttributeAccess->GetAttribute(ReportTagTrigger::Attributes::Tag::Id, &varValueTag)",
     [](CKESHTagTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetId(RefOf(v));
         return KY_R_OK;
     },
     nullptr},
    {Tag::Condition::Id, EFieldKind::Number32,
     "pAttributeAccess->GetAttribute(ReportTagTrigger::Attributes::Condition::Id, &varValueCondition)",
     [](CKESHTagTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetCondition(static_cast<uint32_t>(NumberOf(v)));
         return KY_R_OK;
     },
     nullptr},
    {Tag::ConditionTag::Id, EFieldKind::Ref,
     "pAttributeAccess->GetAttribute(ReportTagTrigger::Attributes::ConditionTag::Id, &varValueConditionTag)",
     [](CKESHTagTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetConditionTag(RefOf(v));
         return KY_R_OK;
     },
     nullptr},
    {Tag::ConditionValue::Id, EFieldKind::ConditionValue,
     "pAttributeAccess->GetAttribute(ReportTagTrigger::Attributes::ConditionValue::Id, "
     "&varValueConditionValue)",
     [](CKESHTagTriggerImpl& t, const KYVARIANT& v)
     {
         t.SetConditionValue(v);
         return KY_R_OK;
     },
     nullptr},
};

template <class Trigger, size_t N>
const CTriggerField<Trigger>* FieldOf(const CTriggerField<Trigger> (&fields)[N],
                                      uint32_t attributeId) noexcept
{
    for (const CTriggerField<Trigger>& field : fields)
        if (field.AttributeId == attributeId)
            return &field;
    return nullptr;
}

// Reads every field's attribute, builds the trigger and sets the values in
// table order. A field whose setter can refuse (Periodicity) and whose value
// cannot be used refuses the whole trigger: it could never fire.
template <class Trigger, size_t N>
KYRESULT BuildTrigger(const char* function, const CTriggerField<Trigger> (&fields)[N],
                      PI::IAttributeAccess* pAttributeAccess, CKyCompPtr<Trigger>& built)
{
    CKyVariant values[N];
    for (size_t index = 0; index < N; ++index)
    {
        const KYRESULT rc = pAttributeAccess->GetAttribute(fields[index].AttributeId, values[index].PutOut());
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(Engine(), fields[index].ReadCall, rc, function);
            return rc;
        }
    }
    CKyCompPtr<Trigger> trigger(new Trigger());
    for (size_t index = 0; index < N; ++index)
    {
        const CTriggerField<Trigger>& field = fields[index];
        if (!CheckValue(function, field.AttributeId, field.Kind, values[index]))
        {
            if (field.RefusalCall != nullptr)
                return KY_R_FAIL;
            continue;
        }
        const KYRESULT rc = field.Apply(*trigger, values[index]);
        if (rc < 0)
        {
            KY_TRACE_CALL_FAILED(Engine(), field.RefusalCall, rc, function);
            return rc;
        }
    }
    built = std::move(trigger);
    return KY_R_OK;
}

// A changed attribute of a bound trigger: the value goes through its setter,
// which tells the trigger's listeners. A refusal of the setter is not traced.
template <class Trigger, size_t N>
void ApplyChange(const CTriggerField<Trigger> (&fields)[N], Trigger& trigger, uint32_t attributeId,
                 const KYVARIANT& newValue)
{
    const CTriggerField<Trigger>* field = FieldOf(fields, attributeId);
    if (field == nullptr)
        return;
    if (CheckValue("KESH::CKESHSchedulerImpl::OnAttributeChanged", attributeId, field->Kind, newValue))
        field->Apply(trigger, newValue);
}
} // namespace

template <class Map> void CKESHSchedulerImpl::EraseKey(Map& map, PI::IObject* pObject)
{
    const auto it = map.find(pObject);
    if (it != map.end())
        map.erase(it);
}

KYRESULT CKESHSchedulerImpl::AddTrigger(PI::IObject* pObject)
{
    if (pObject == nullptr)
        return KY_R_FAIL;
    return SchedulerGuard::Result(
        [&]
        {
            std::lock_guard lock(m_Lock);
            CKyCompPtr<PI::IObjectType> objectType;
            uint32_t typeId = 0;
            CKyCompPtr<PI::IAttributeAccess> attrAccess;
            if (pObject->GetObjectType(objectType.PutOut()) < 0 || !objectType ||
                objectType->GetOstraObjectTypeId(&typeId) < 0 ||
                pObject->GetAttributeAccess(attrAccess.PutOut()) < 0 || !attrAccess)
                return KY_R_FAIL;

            constexpr const char* function = "KESH::CKESHSchedulerImpl::AddTrigger";
            KYRESULT rc = KY_R_OK;
            switch (typeId)
            {
            case RecurrentTriggerTypeId:
                rc = AddRecurrenceTrigger(pObject, attrAccess);
                if (rc < 0)
                    KY_TRACE_CALL_FAILED(Engine(), "AddRecurrenceTrigger(pObject, attrAccess)", rc, function);
                return rc;
            case TagTriggerTypeId:
                rc = AddTagTrigger(pObject, attrAccess);
                if (rc < 0)
                    KY_TRACE_CALL_FAILED(Engine(), "AddTagTrigger(pObject, attrAccess)", rc, function);
                return rc;
            default:
                // Context, alarm, shift and job-order triggers have no host trigger.
                return KY_R_OK;
            }
        });
}

KYRESULT CKESHSchedulerImpl::AddRecurrenceTrigger(PI::IObject* pTrigger,
                                                  PI::IAttributeAccess* pAttributeAccess)
{
    constexpr const char* function = "KESH::CKESHSchedulerImpl::AddRecurrenceTrigger";
    return SchedulerGuard::Result(
        [&]
        {
            std::lock_guard lock(m_Lock);
            if (!m_ptrScheduler)
            {
                KY_TRACE_PRECONDITION(Engine(), function, "m_ptrScheduler != nullptr",
                                      "KY_R_INVALID_OBJECT_STATE");
                return KY_R_INVALID_OBJECT_STATE;
            }
            if (pTrigger == nullptr)
            {
                KY_TRACE_PRECONDITION(Engine(), function, "pTrigger != nullptr", "KY_R_INVALID_ARGUMENTS");
                return KY_R_INVALID_ARGUMENTS;
            }
            if (pAttributeAccess == nullptr)
            {
                KY_TRACE_PRECONDITION(Engine(), function, "pAttributeAccess != nullptr",
                                      "KY_R_INVALID_ARGUMENTS");
                return KY_R_INVALID_ARGUMENTS;
            }
            // Bound already: a second host trigger would be one that no
            // change and no deletion ever reaches.
            if (m_ObjectToTrigger.find(pTrigger) != m_ObjectToTrigger.end())
                return KY_R_OK;

            CKyCompPtr<CKESHRecurrentTriggerImpl> ptrReccurentTrigger;
            KYRESULT rc = BuildTrigger(function, RecurrentFields, pAttributeAccess, ptrReccurentTrigger);
            if (rc < 0)
                return rc;

            // Recorded first, so that nothing can fail once the host holds it.
            CKyCompPtr<PI::ITrigger> trigger(ptrReccurentTrigger.Get());
            CKyCompPtr<PI::IObject> object(pTrigger);
            try
            {
                m_TriggerToObject.emplace(trigger, object);
                m_ObjectToTrigger.emplace(object, trigger);
                m_ObjectToRecurrentTrigger.emplace(object, ptrReccurentTrigger);
            }
            catch (const std::bad_alloc&)
            {
                m_TriggerToObject.erase(trigger);
                EraseKey(m_ObjectToTrigger, pTrigger);
                EraseKey(m_ObjectToRecurrentTrigger, pTrigger);
                return KY_R_OUT_OF_MEMORY;
            }
            rc = m_ptrScheduler->AddTrigger(static_cast<PI::IRecurrentTrigger*>(ptrReccurentTrigger.Get()));
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(Engine(), "m_ptrScheduler->AddTrigger(ptrReccurentTrigger)", rc,
                                     function);
                m_TriggerToObject.erase(trigger);
                EraseKey(m_ObjectToTrigger, pTrigger);
                EraseKey(m_ObjectToRecurrentTrigger, pTrigger);
                return rc;
            }
            return KY_R_OK;
        });
}

KYRESULT CKESHSchedulerImpl::AddTagTrigger(PI::IObject* pTrigger, PI::IAttributeAccess* pAttributeAccess)
{
    constexpr const char* function = "KESH::CKESHSchedulerImpl::AddTagTrigger";
    return SchedulerGuard::Result(
        [&]
        {
            std::lock_guard lock(m_Lock);
            if (!m_ptrScheduler)
            {
                KY_TRACE_PRECONDITION(Engine(), function, "m_ptrScheduler != nullptr",
                                      "KY_R_INVALID_OBJECT_STATE");
                return KY_R_INVALID_OBJECT_STATE;
            }
            if (pTrigger == nullptr)
            {
                KY_TRACE_PRECONDITION(Engine(), function, "pTrigger != nullptr", "KY_R_INVALID_ARGUMENTS");
                return KY_R_INVALID_ARGUMENTS;
            }
            if (pAttributeAccess == nullptr)
            {
                KY_TRACE_PRECONDITION(Engine(), function, "pAttributeAccess != nullptr",
                                      "KY_R_INVALID_ARGUMENTS");
                return KY_R_INVALID_ARGUMENTS;
            }
            if (m_ObjectToTrigger.find(pTrigger) != m_ObjectToTrigger.end())
                return KY_R_OK;

            CKyCompPtr<CKESHTagTriggerImpl> ptrTagTrigger;
            KYRESULT rc = BuildTrigger(function, TagFields, pAttributeAccess, ptrTagTrigger);
            if (rc < 0)
                return rc;

            CKyCompPtr<PI::ITrigger> trigger(ptrTagTrigger.Get());
            CKyCompPtr<PI::IObject> object(pTrigger);
            try
            {
                m_TriggerToObject.emplace(trigger, object);
                m_ObjectToTrigger.emplace(object, trigger);
                m_ObjectToTagTrigger.emplace(object, ptrTagTrigger);
            }
            catch (const std::bad_alloc&)
            {
                m_TriggerToObject.erase(trigger);
                EraseKey(m_ObjectToTrigger, pTrigger);
                EraseKey(m_ObjectToTagTrigger, pTrigger);
                return KY_R_OUT_OF_MEMORY;
            }
            rc = m_ptrScheduler->AddTrigger(static_cast<PI::ITagTrigger*>(ptrTagTrigger.Get()));
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(Engine(), "m_ptrScheduler->AddTrigger(ptrTagTrigger)", rc, function);
                m_TriggerToObject.erase(trigger);
                EraseKey(m_ObjectToTrigger, pTrigger);
                EraseKey(m_ObjectToTagTrigger, pTrigger);
                return rc;
            }
            return KY_R_OK;
        });
}

void CKESHSchedulerImpl::OnCreate(PI::IObject* pObject, bool, PI::IObject*)
{
    if (pObject == nullptr)
        return;
    SchedulerGuard::Notification(
        [&]
        {
            std::lock_guard lock(m_Lock);
            const KYRESULT rc = AddTrigger(pObject);
            if (rc < 0)
                KY_TRACE_CALL_FAILED(Engine(), "AddTrigger(pObject)", rc,
                                     "KESH::CKESHSchedulerImpl::OnCreate");
        });
}

void CKESHSchedulerImpl::OnAttributeChanged(PI::IObject* pObject, uint32_t attributeId, const KYVARIANT&,
                                            const KYVARIANT& newValue)
{
    if (pObject == nullptr)
        return;
    SchedulerGuard::Notification(
        [&]
        {
            constexpr const char* function = "KESH::CKESHSchedulerImpl::OnAttributeChanged";
            std::lock_guard lock(m_Lock);
            CKyCompPtr<PI::IObjectType> ptrObjectType;
            KYRESULT rc = pObject->GetObjectType(ptrObjectType.PutOut());
            if (rc < 0 || !ptrObjectType)
            {
                KY_TRACE_CALL_FAILED(Engine(), "pObject->GetObjectType(&ptrObjectType)",
                                     rc < 0 ? rc : KY_R_EMPTY_VALUE, function);
                return;
            }
            uint32_t ostraObjectTypeId = 0;
            rc = ptrObjectType->GetOstraObjectTypeId(&ostraObjectTypeId);
            if (rc < 0)
            {
                KY_TRACE_CALL_FAILED(Engine(), "ptrObjectType->GetOstraObjectTypeId(&ostraObjectTypeId)", rc,
                                     function);
                return;
            }
            if (ostraObjectTypeId == RecurrentTriggerTypeId)
            {
                const auto it = m_ObjectToRecurrentTrigger.find(pObject);
                if (it != m_ObjectToRecurrentTrigger.end())
                    ApplyChange(RecurrentFields, *it->second, attributeId, newValue);
            }
            else if (ostraObjectTypeId == TagTriggerTypeId)
            {
                const auto it = m_ObjectToTagTrigger.find(pObject);
                if (it != m_ObjectToTagTrigger.end())
                    ApplyChange(TagFields, *it->second, attributeId, newValue);
            }
        });
}

void CKESHSchedulerImpl::OnDelete(PI::IObject* pObject)
{
    if (pObject == nullptr)
        return;
    SchedulerGuard::Notification(
        [&]
        {
            std::lock_guard lock(m_Lock);
            const auto bound = m_ObjectToTrigger.find(pObject);
            if (bound == m_ObjectToTrigger.end())
                return;
            // The maps know the trigger's kind, so the deleted object need not
            // be asked for its type any more.
            const CKyCompPtr<PI::ITrigger> trigger = bound->second;
            const CKyCompPtr<CKESHRecurrentTriggerImpl> recurrent = RecurrentTriggerOf(pObject);
            const CKyCompPtr<CKESHTagTriggerImpl> tag = TagTriggerOf(pObject);
            if (m_ptrScheduler)
            {
                if (recurrent)
                    m_ptrScheduler->RemoveTrigger(static_cast<PI::IRecurrentTrigger*>(recurrent.Get()));
                else if (tag)
                    m_ptrScheduler->RemoveTrigger(static_cast<PI::ITagTrigger*>(tag.Get()));
            }
            m_TriggerToObject.erase(trigger);
            m_ObjectToTrigger.erase(bound);
            EraseKey(m_ObjectToRecurrentTrigger, pObject);
            EraseKey(m_ObjectToTagTrigger, pObject);
        });
}

void CKESHSchedulerImpl::OnReset()
{
    SchedulerGuard::Notification(
        [&]
        {
            std::lock_guard lock(m_Lock);
            // Everything bound so far goes: an object announced again
            // afterwards is bound anew, and no old trigger fires beside it.
            if (m_ptrScheduler)
            {
                for (const auto& [object, trigger] : m_ObjectToRecurrentTrigger)
                    m_ptrScheduler->RemoveTrigger(static_cast<PI::IRecurrentTrigger*>(trigger.Get()));
                for (const auto& [object, trigger] : m_ObjectToTagTrigger)
                    m_ptrScheduler->RemoveTrigger(static_cast<PI::ITagTrigger*>(trigger.Get()));
            }
            m_TriggerToObject.clear();
            m_ObjectToTrigger.clear();
            m_ObjectToRecurrentTrigger.clear();
            m_ObjectToTagTrigger.clear();
        });
}

void CKESHSchedulerImpl::Reserved7() {}

void CKESHSchedulerImpl::Reserved8() {}

void CKESHSchedulerImpl::OnSynchronize(uint32_t, IKyUnknown* pToken)
{
    if (pToken == nullptr)
        return;
    // Returns only after every notification, firing or start in progress on
    // another thread has left the lock.
    SchedulerGuard::Notification([&] { std::lock_guard lock(m_Lock); });
}
} // namespace KESH
