// Service alarms: what the alarm source receives for each raise, and a raise
// without an alarm source.
#include "support/countingfake.h"
#include "support/servicefixture.h"

#include "framework/kymap.h"
#include "host/alarmsource/alarmlog.h"
#include "kycore/kyresult.h"
#include <veld/veldfoundation_testing.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace
{
// An alarm source that keeps what each Raise was handed.
class CRecordingAlarmSource : public KyTest::TCountingFake<PI::IAlarmSource>
{
public:
    // Lists the lifecycle interface too, beside the alarm source's own.
    CRecordingAlarmSource() : TCountingFake({PI::IID_IAlarmSource, IID_IKyComponentLifecycle}) {}
    KYRESULT Activate() override { return KY_R_OK; }
    KYRESULT Deactivate() override { return KY_R_OK; }
    KYRESULT Initialize(IKyUnknown*) override { return KY_R_OK; }
    // Copies what it needs during the call, since the arguments need not stay valid afterwards.
    // Null names and ids are kept as empty texts.
    KYRESULT Raise(KYSREF alarmName, KYSTR instanceId, IKyMapIDToVariant* attributes,
                   PI::IRaiseAlarmReply* reply) override
    {
        CRaise raise;
        raise.Name = alarmName ? KyGetSREFString(alarmName) : L"";
        raise.InstanceId = instanceId ? instanceId : L"";
        // The instance id is handed over with the call, so the receiver destroys it once it has
        // been copied.
        KyDestroyString(instanceId);
        // Kept without a reference: later it is good for comparing addresses only. That is why the
        // count is read right now.
        raise.Attributes = attributes;
        if (attributes != nullptr)
            attributes->Count(&raise.AttributeCount);
        raise.HadReply = reply != nullptr;
        Raises.push_back(raise);
        return RaiseResult;
    }

    struct CRaise
    {
        std::wstring Name;
        std::wstring InstanceId;
        IKyMapIDToVariant* Attributes = nullptr;
        uint32_t AttributeCount = 0;
        bool HadReply = false;
    };
    std::vector<CRaise> Raises;
    // Returned after the raise has been recorded, so refused raises appear in Raises as well.
    KYRESULT RaiseResult = KY_R_OK;
};

class ServiceAlarmTest : public KyTest::ServiceTest
{
protected:
    // Has to run before StartService, so that the service gets this source when it creates the
    // plugin. The factory captures the source by reference, so the source must outlive its use by
    // the service.
    void UseAlarmSource(CRecordingAlarmSource& source)
    {
        VeldTesting::ReplacePluginFactory(PI::CN_AlarmSource,
                                          [&source](IKyUnknown** out)
                                          {
                                              // The receiver of the pointer releases it later, so
                                              // it gets a reference of its own.
                                              source.AddRef();
                                              *out = static_cast<PI::IAlarmSource*>(&source);
                                              return KY_R_OK;
                                          });
    }
};

// The service is never started here, so it has no alarm source. The raise fails on its
// precondition and nothing reaches the host's alarm log.
TEST_F(ServiceAlarmTest, WithoutAnAlarmSourceARaiseIsRefused)
{
    Trace().SetLevel("KESH", "KESHService", 2);
    CKyString name(L"ReportingSystemAlarms.DatabaseFailure:DatabaseFailure");
    EXPECT_EQ(KY_R_INVALID_OBJECT_STATE, Access::TriggerAlarm(Service(), name.GetHandle(), nullptr));
    EXPECT_TRUE(
        Trace().Contains("Precondition unsatisfied. Function: KESH::CKESHService::TriggerAlarm, Condition: "
                         "m_AlarmSource != nullptr. Will return KY_R_INVALID_OBJECT_STATE"));
    EXPECT_EQ(0u, HostRuntime::CAlarmLog::Get().Count());
}

TEST_F(ServiceAlarmTest, EveryRaiseHasParametersAReplyAndAnInstanceIdOfItsOwn)
{
    CRecordingAlarmSource source;
    UseAlarmSource(source);
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(source.Raises.empty()) << "a start-up that succeeds raises nothing";

    CKyString name(L"ReportingSystemAlarms.InitializationFailed:InitializationFailed");
    EXPECT_EQ(KY_R_OK, Access::TriggerAlarm(Service(), name.GetHandle(), nullptr));
    // From here on the source refuses each raise. TriggerAlarm is still expected to answer
    // KY_R_OK, also for the third raise below.
    source.RaiseResult = KY_R_ACCESS_DENIED;
    EXPECT_EQ(KY_R_OK, Access::TriggerAlarm(Service(), name.GetHandle(), nullptr))
        << "a refused raise answers 0";

    CKyMapIDToVariant parameters;
    // One entry under key 6, which gives the attribute count of 1 expected for the third raise.
    ASSERT_EQ(KY_R_OK, parameters.SetAt(6, CKyVariant(L"Daily")));
    CKyCompPtr<IKyMapIDToVariant> enumerator;
    ASSERT_EQ(KY_R_OK, parameters.CreateEnum(enumerator.PutOut()));
    EXPECT_EQ(KY_R_OK, Access::TriggerAlarm(Service(), name.GetHandle(), enumerator));

    ASSERT_EQ(3u, source.Raises.size());
    // A braced uuid in upper-case hex, with groups of 8, 4, 4, 4 and 12 digits.
    const std::wregex idForm(L"\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    for (const auto& raise : source.Raises)
    {
        EXPECT_EQ(name.c_str(), raise.Name);
        EXPECT_TRUE(std::regex_match(raise.InstanceId, idForm));
        EXPECT_TRUE(raise.HadReply);
        EXPECT_NE(nullptr, raise.Attributes) << "never a null parameter object";
    }
    // Two raises of the same alarm must still differ in their instance id.
    EXPECT_NE(source.Raises[0].InstanceId, source.Raises[1].InstanceId);
    // The first raise passed null parameters, and the source received an empty object in their
    // place.
    EXPECT_EQ(0u, source.Raises[0].AttributeCount);
    // Parameters that the caller does supply are passed through as the same object, not as a copy.
    EXPECT_EQ(enumerator.Get(), source.Raises[2].Attributes);
    EXPECT_EQ(1u, source.Raises[2].AttributeCount);

    // The source is a local that is gone before the fixture is torn down, so the service has to
    // release it here.
    ASSERT_EQ(KY_R_OK, Face()->Deactivate());
    EXPECT_EQ(0u, source.References()) << "the service let go of the alarm source";
}
} // namespace
