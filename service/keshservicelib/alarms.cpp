// Service alarms: every alarm of the service goes through TriggerAlarm.
#include "framework/kytrace.h"
#include "service/keshcommonlib/raisealarmreply.h"
#include "service/keshservicelib/keshservice.h"

namespace KESH
{
// Runs under the service lock (recursive: the first activation and the task
// start by name already hold it) and holds it across Raise; nobody waits for
// the reply.
KYRESULT CKESHService::TriggerAlarm(KYSTR alarmName, IKyMapIDToVariant* parameters)
{
    std::lock_guard<std::recursive_mutex> lock(m_ServiceMutex);
    if (!m_AlarmSource)
    {
        KY_TRACE_PRECONDITION(KyTrace::ServiceEngine, "KESH::CKESHService::TriggerAlarm",
                              "m_AlarmSource != nullptr", "KY_R_INVALID_OBJECT_STATE");
        return KY_R_INVALID_OBJECT_STATE;
    }

    // The alarm source always receives a parameter object.
    CKyCompPtr<IKyMapIDToVariant> alarmParameters(parameters);
    if (!alarmParameters)
    {
        const CKyMapIDToVariant none;
        none.CreateEnum(alarmParameters.PutOut());
    }

    const CKyString instanceId = CKyUUID::Generate().ToString();
    CKyCompPtr<PI::IRaiseAlarmReply> reply(new CRaiseAlarmReply());
    const CKyString nameText(alarmName);
    const CKySREF name(nameText);
    // The copy of the id text passes to the alarm source; the outcome of the
    // raise arrives through the reply.
    m_AlarmSource->Raise(name.Get(), instanceId.AllocKYSTR(), alarmParameters, reply);
    return KY_R_OK;
}

void CKESHService::TriggerAlarm(const char* alarmName)
{
    CKyString name;
    try
    {
        name = CKyString(alarmName);
    }
    catch (...)
    {
        // A name that cannot be converted is raised as the empty text.
        name.Clear();
    }
    TriggerAlarm(name.GetHandle(), nullptr);
}
} // namespace KESH
