// The tag trigger handed to the host scheduler: the values of one
// ReportTagTrigger object (the tag watched, the condition and what it
// compares with), read by the host through PI::ITagTrigger. The report
// scheduler builds it and writes changed values through the setters, each of
// which tells the listeners.
#pragma once

#include "service/keshservicelib/scheduler/keshtriggerbase.h"

#include "framework/kyhandles.h"
#include "framework/kyvariant.h"

namespace KESH
{
class CKESHTagTriggerImpl final
    : public CKESHTriggerBase<CKESHTagTriggerImpl, PI::ITagTrigger, PI::IID_ITagTrigger>
{
public:
    static constexpr const char* RegisterFunction = "KESH::CKESHTagTriggerImpl::Register";
    static constexpr const char* UnregisterFunction = "KESH::CKESHTagTriggerImpl::Unregister";

    CKESHTagTriggerImpl() = default;

    // PI::ITagTrigger
    KYRESULT GetId(KYREF* pId) override;
    KYRESULT GetCondition(uint32_t* pCondition) override;
    KYRESULT GetConditionValue(KYVARIANT* pConditionValue) override;
    KYRESULT GetConditionTag(KYREF* pConditionTag) override;

    // Setters of the report scheduler; each stores and then tells the
    // listeners, also when the value did not change. A null REF gives a REF
    // whose six parts are 0.
    void SetId(KYREF id);
    void SetCondition(uint32_t condition);
    // Passing the trigger's own value copies nothing.
    void SetConditionValue(const KYVARIANT& conditionValue);
    void SetConditionTag(KYREF conditionTag);

private:
    ~CKESHTagTriggerImpl() override;

    CKyREF m_Tag;
    uint32_t m_Condition = 0;
    CKyVariant m_ConditionValue;
    CKyREF m_ConditionTag;
};
} // namespace KESH
