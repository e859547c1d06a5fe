// The recurrent trigger handed to the host scheduler: the values of one
// ReportRecurrentTrigger object, read by the host through
// PI::IRecurrentTrigger. The report scheduler builds it and writes changed
// values through the setters, each of which tells the listeners.
#pragma once

#include "service/keshservicelib/scheduler/keshtriggerbase.h"

namespace KESH
{
class CKESHRecurrentTriggerImpl final
    : public CKESHTriggerBase<CKESHRecurrentTriggerImpl, PI::IRecurrentTrigger, PI::IID_IRecurrentTrigger>
{
public:
    static constexpr const char* RegisterFunction = "KESH::CKESHRecurrentTriggerImpl::Register";
    static constexpr const char* UnregisterFunction = "KESH::CKESHRecurrentTriggerImpl::Unregister";

    CKESHRecurrentTriggerImpl() = default;

    // PI::IRecurrentTrigger
    KYRESULT GetRecurringType(uint32_t* pType) override;
    KYRESULT GetStartTime(uint64_t* pStartTime) override;
    KYRESULT GetEndTime(uint64_t* pEndTime) override;
    KYRESULT GetPeriodicity(uint16_t* pPeriodicity) override;
    KYRESULT GetWeekDays(uint8_t* pWeekdays) override;
    KYRESULT GetDayNumber(uint16_t* pDayNumber) override;
    KYRESULT GetWeekOfMonth(uint32_t* pWeekOfMonth) override;
    KYRESULT GetMonth(uint8_t* pMonth) override;
    KYRESULT GetRecurrenceRangeEndMode(uint32_t* pRecurrenceRangeEndMode) override;
    KYRESULT GetOccurrenceCount(uint16_t* pOccurrenceCount) override;

    // Setters of the report scheduler; each stores and then tells the
    // listeners, also when the value did not change.
    void SetRecurringType(uint32_t type);
    void SetStartTime(uint64_t startTime);
    void SetEndTime(uint64_t endTime);
    // The one setter that refuses: 0 answers KY_R_FAIL, stores nothing and
    // tells nobody.
    KYRESULT SetPeriodicity(uint16_t periodicity);
    void SetWeekDays(uint8_t weekDays);
    void SetDayNumber(uint16_t dayNumber);
    void SetWeekOfMonth(uint32_t weekOfMonth);
    void SetMonth(uint8_t month);
    void SetRecurrenceRangeEndMode(uint32_t rangeEndMode);
    void SetOccurrenceCount(uint16_t occurrenceCount);

private:
    ~CKESHRecurrentTriggerImpl() override;

    template <class T>
    KYRESULT Read(const T& field, T* out, const char* function, const char* condition) const;
    template <class T> void Store(T& field, T value);

    uint32_t m_RecurringType = 0;
    uint64_t m_StartTime = 0;
    uint64_t m_EndTime = 0;
    uint16_t m_Periodicity = 0;
    uint8_t m_WeekDays = 0;
    uint16_t m_DayNumber = 0;
    uint32_t m_WeekOfMonth = 0;
    uint8_t m_Month = 0;
    uint32_t m_RecurrenceRangeEndMode = 0;
    uint16_t m_OccurrenceCount = 0;
};
} // namespace KESH
