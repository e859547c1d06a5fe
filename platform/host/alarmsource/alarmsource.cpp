/*
 * Turns a raise call into a log record and a reply. Raise first asks the shared control whether
 * the call may go on, then checks the name, copies the attributes, logs the record and hands the
 * reply to the control's delivery. The logged result and the delivered one come from a single read
 * of the control.
 */
#include "alarmsource.h"
#include "host/hostplugin.h"

#include "alarmlog.h"

#include <kycore/kycollections.h>

namespace HostRuntime
{
namespace
{
void ResetAlarmSource()
{
    CAlarmSource::Control().Reset();
}

const HostPluginRegistrar s_Registrar(PI::CN_AlarmSource, &CAlarmSource::Create, &ResetAlarmSource);

// Copies every entry of the map; the caller keeps the map.
KYRESULT CopyAttributes(IKyMapIDToVariant* attributes, std::vector<std::pair<int32_t, CKyVariant>>& copy)
{
    // A failure midway leaves the entries read so far in copy; Raise then drops the whole record.
    uint32_t count = 0;
    KYRESULT rc = attributes->Count(&count);
    if (rc < 0)
        return rc;
    copy.reserve(count);
    for (uint32_t index = 0; index < count; ++index)
    {
        int32_t key = 0;
        rc = attributes->KeyAt(index, &key);
        if (rc < 0)
            return rc;
        CKyVariant value;
        rc = attributes->ElementAt(index, value.GetAddress());
        if (rc < 0)
            return rc;
        copy.emplace_back(key, std::move(value));
    }
    return 0;
}

// Destroys the id at the end of the scope. A copy of this holder would destroy it a second time,
// so it stays a local.
struct CInstanceIdOwner
{
    KYSTR Id;
    ~CInstanceIdOwner() { KyDestroyString(Id); }
};
} // namespace

HostSupport::CPluginControl& CAlarmSource::Control()
{
    static HostSupport::CPluginControl control("PIAlarmSource");
    return control;
}

HostSupport::CHostInstanceList<CAlarmSource>& CAlarmSource::Instances()
{
    static HostSupport::CHostInstanceList<CAlarmSource> instances;
    return instances;
}

KYRESULT CAlarmSource::Initialize(IKyUnknown* /*settings*/)
{
    return InitializeWithoutSettings();
}

KYRESULT CAlarmSource::Raise(KYSREF alarmName, KYSTR instanceId, IKyMapIDToVariant* attributes,
                             PI::IRaiseAlarmReply* reply)
{
    // The instance id passed to us with the call, whatever the outcome.
    const CInstanceIdOwner idOwner{instanceId};
    return HostSupport::Guarded(
        [&]
        {
            const KYCHAR* name = alarmName ? KyGetSREFString(alarmName) : nullptr;
            // Entered before the name check, so a raise without a name still passes through the
            // control.
            KYRESULT rc = Control().Enter("Raise", HostSupport::ToUtf8(name));
            if (rc < 0)
                return rc;
            if (!name || !*name)
                return KY_R_INVALID_ARGUMENTS;

            CAlarmRecord record;
            record.Name = name;
            record.InstanceId = instanceId ? instanceId : L"";
            if (attributes)
            {
                rc = CopyAttributes(attributes, record.Attributes);
                if (rc < 0)
                    return rc;
            }
            record.Time = std::chrono::system_clock::now();
            record.AnswerResult = Control().Replies().AnswerResult();
            // Kept apart because the record is moved into the log on the next line.
            const KYRESULT answer = record.AnswerResult;
            CAlarmLog::Get().Add(std::move(record));

            if (reply)
            {
                // The reference keeps the reply alive until it has been answered.
                CKyCompPtr<PI::IRaiseAlarmReply> heldReply(reply);
                // Delivered after logging, so whoever sees the answer also finds the record. The
                // captures are by value since the call may run after Raise has returned.
                Control().Replies().Deliver([heldReply, answer] { heldReply->OnRaise(answer); });
            }
            // A negative answer still ends in 0 here; it travels through the reply.
            return KYRESULT{0};
        });
}
} // namespace HostRuntime
