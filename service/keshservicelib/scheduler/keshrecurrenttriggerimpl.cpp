/*
 * Keeps the values of one recurrent trigger, so that the host scheduler can read them while the
 * report scheduler changes them. The getters go through Read, which copies one field under
 * m_Mutex; the setters go through Store, which writes one field under the same mutex and then
 * tells the listeners. Fields are guarded one at a time, so a reader that calls several getters in
 * a row may see old and new values mixed.
 */
#include "service/keshservicelib/scheduler/keshrecurrenttriggerimpl.h"

namespace KESH
{
CKESHRecurrentTriggerImpl::~CKESHRecurrentTriggerImpl()
{
    ReleaseListeners();
}

// A null out is refused before the mutex is taken. Each getter passes its own name and condition
// text, so the trace names the getter that was called wrongly. T is deduced from field and pointer
// alike, so a getter whose out type differs from its field does not compile.
template <class T>
KYRESULT CKESHRecurrentTriggerImpl::Read(const T& field, T* out, const char* function,
                                         const char* condition) const
{
    if (out == nullptr)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, function, condition, "KY_R_INVALID_ARGUMENTS");
        return KY_R_INVALID_ARGUMENTS;
    }
    std::lock_guard lock(m_Mutex);
    *out = field;
    return KY_R_OK;
}

template <class T> void CKESHRecurrentTriggerImpl::Store(T& field, T value)
{
    {
        // The inner block ends the lock before the listeners are told, so one that reads a value
        // back through a getter does not meet a mutex this thread still holds.
        std::lock_guard lock(m_Mutex);
        field = value;
    }
    // One notification per stored value: after SetStartTime followed by SetEndTime, the first one
    // arrives while the end time is still the old one.
    NotifyConfigurationChange();
}

KYRESULT CKESHRecurrentTriggerImpl::GetRecurringType(uint32_t* pType)
{
    return Read(m_RecurringType, pType, "KESH::CKESHRecurrentTriggerImpl::GetRecurringType",
                "pType != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetStartTime(uint64_t* pStartTime)
{
    return Read(m_StartTime, pStartTime, "KESH::CKESHRecurrentTriggerImpl::GetStartTime",
                "pStartTime != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetEndTime(uint64_t* pEndTime)
{
    return Read(m_EndTime, pEndTime, "KESH::CKESHRecurrentTriggerImpl::GetEndTime", "pEndTime != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetPeriodicity(uint16_t* pPeriodicity)
{
    return Read(m_Periodicity, pPeriodicity, "KESH::CKESHRecurrentTriggerImpl::GetPeriodicity",
                "pPeriodicity != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetWeekDays(uint8_t* pWeekdays)
{
    return Read(m_WeekDays, pWeekdays, "KESH::CKESHRecurrentTriggerImpl::GetWeekDays",
                "pWeekdays != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetDayNumber(uint16_t* pDayNumber)
{
    return Read(m_DayNumber, pDayNumber, "KESH::CKESHRecurrentTriggerImpl::GetDayNumber",
                "pDayNumber != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetWeekOfMonth(uint32_t* pWeekOfMonth)
{
    return Read(m_WeekOfMonth, pWeekOfMonth, "KESH::CKESHRecurrentTriggerImpl::GetWeekOfMonth",
                "pWeekOfMonth != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetMonth(uint8_t* pMonth)
{
    return Read(m_Month, pMonth, "KESH::CKESHRecurrentTriggerImpl::GetMonth", "pMonth != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetRecurrenceRangeEndMode(uint32_t* pRecurrenceRangeEndMode)
{
    return Read(m_RecurrenceRangeEndMode, pRecurrenceRangeEndMode,
                "KESH::CKESHRecurrentTriggerImpl::GetRecurrenceRangeEndMode",
                "pRecurrenceRangeEndMode != nullptr");
}

KYRESULT CKESHRecurrentTriggerImpl::GetOccurrenceCount(uint16_t* pOccurrenceCount)
{
    return Read(m_OccurrenceCount, pOccurrenceCount, "KESH::CKESHRecurrentTriggerImpl::GetOccurrenceCount",
                "pOccurrenceCount != nullptr");
}

void CKESHRecurrentTriggerImpl::SetRecurringType(uint32_t type)
{
    Store(m_RecurringType, type);
}

void CKESHRecurrentTriggerImpl::SetStartTime(uint64_t startTime)
{
    Store(m_StartTime, startTime);
}

void CKESHRecurrentTriggerImpl::SetEndTime(uint64_t endTime)
{
    Store(m_EndTime, endTime);
}

KYRESULT CKESHRecurrentTriggerImpl::SetPeriodicity(uint16_t periodicity)
{
    // Only the setter refuses 0; the field starts at 0, so GetPeriodicity answers 0 until a first
    // value is accepted.
    if (periodicity == 0)
        return KY_R_FAIL;
    Store(m_Periodicity, periodicity);
    return KY_R_OK;
}

void CKESHRecurrentTriggerImpl::SetWeekDays(uint8_t weekDays)
{
    Store(m_WeekDays, weekDays);
}

void CKESHRecurrentTriggerImpl::SetDayNumber(uint16_t dayNumber)
{
    Store(m_DayNumber, dayNumber);
}

void CKESHRecurrentTriggerImpl::SetWeekOfMonth(uint32_t weekOfMonth)
{
    Store(m_WeekOfMonth, weekOfMonth);
}

void CKESHRecurrentTriggerImpl::SetMonth(uint8_t month)
{
    Store(m_Month, month);
}

void CKESHRecurrentTriggerImpl::SetRecurrenceRangeEndMode(uint32_t rangeEndMode)
{
    Store(m_RecurrenceRangeEndMode, rangeEndMode);
}

// Unlike the periodicity, a count of 0 is stored and announced like any other value.
void CKESHRecurrentTriggerImpl::SetOccurrenceCount(uint16_t occurrenceCount)
{
    Store(m_OccurrenceCount, occurrenceCount);
}
} // namespace KESH
