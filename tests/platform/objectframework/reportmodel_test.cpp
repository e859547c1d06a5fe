// The store with the module's own object model, defined by the module's
// initializer as the host runs it: the questions the service and the
// scheduler will ask of the framework.
#include "offixture.h"

#include "objectmodel/objecttypefactoryinitializerimpl.h"

namespace OfTest
{
namespace
{
// Replaces the fixture's model with the one the module's own initializer defines and checks that
// the framework can work with it. One transaction creates a runtime, two kinds of trigger and a
// task linked to both; after the commit the test reads the result back by type, by link and by
// attribute.
constexpr uint32_t kRecurrentTriggerId = 0x1B0003;
constexpr uint32_t kDataType = 4;
constexpr uint32_t kReportTaskTriggers = 66;

class ObjectFrameworkReportModelTest : public ObjectFrameworkTest
{
protected:
    void DefineTypes() override
    {
        CKyCompPtr<IKyUnknown> initializer;
        ASSERT_EQ(0, CObjectTypeFactoryInitializerImpl::CreateComponent(
                         CLSID_ObjectTypeFactoryInitializerImpl, IID_IKyUnknown, nullptr,
                         initializer.PutOutVoid()));
        ASSERT_EQ(0, HostRuntime::TypeFactory::RunTypeInitializer(initializer));
    }
};

TEST_F(ObjectFrameworkReportModelTest, TriggersAndTasksOfTheReportModel)
{
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> runtime = Create(transaction, L"HmiRuntime", kRuntime, nullptr);
    CKyCompPtr<PI::ITransactionObject> recurrent;
    // Created by its numeric type id, while the objects below are created by type name.
    ASSERT_EQ(0, transaction->Create(kTriggerA, kRecurrentTriggerId, runtime, recurrent.PutOut()));
    CKyCompPtr<PI::ITransactionObject> tag = Create(transaction, L"ReportTagTrigger", kTriggerB, runtime);
    CKyCompPtr<PI::ITransactionObject> task = Create(transaction, L"ReportTask", kTaskK, runtime);
    ASSERT_EQ(0, Link(transaction, task, kReportTaskTriggers, recurrent));
    ASSERT_EQ(0, Link(transaction, task, kReportTaskTriggers, tag));
    CKyCompPtr<PI::ITransactionObject> none;
    // ReportTrigger can be asked for, as the OfType call below shows, but not created itself, and
    // the type id 0 is refused too. Neither refusal spoils the transaction, which still commits.
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, transaction->Create(Id(90), L"ReportTrigger", runtime, none.PutOut()));
    EXPECT_EQ(KY_R_INVALID_ARGUMENTS, transaction->Create(Id(90), uint32_t{0}, runtime, none.PutOut()));
    ASSERT_EQ(0, Commit(transaction));

    // Asking for ReportTrigger finds objects of both trigger types.
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA, kTriggerB}), OfType(L"ReportTrigger"));
    EXPECT_EQ((std::vector<CKyUUID>{kRuntime}), OfType(L"HmiRuntime"));
    KYRESULT rc = 0;
    OfType(L"ReportStorageLocation", &rc);
    EXPECT_EQ(KY_R_NOT_EXISTING, rc);
    // The links were made from the task's side alone; the triggers' ReportTasks side is filled by
    // the framework.
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK}), Linked(Committed(kTriggerA), L"ReportTasks"));
    EXPECT_EQ((std::vector<CKyUUID>{kTaskK}), Linked(Committed(kTriggerB), L"ReportTasks"));
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA, kTriggerB}), Linked(Committed(kTaskK), L"Triggers"));
    EXPECT_EQ((std::vector<CKyUUID>{kTriggerA, kTriggerB, kTaskK}), Linked(Committed(kRuntime), L"Children"));
    // Nothing in the transaction set these values. They follow from the type created: 1 for the
    // recurrent trigger, 2 for the tag trigger.
    EXPECT_EQ(L"1", Attribute(Committed(kTriggerA), kDataType)) << "the recurrent trigger's discriminator";
    EXPECT_EQ(L"2", Attribute(Committed(kTriggerB), kDataType));
    EXPECT_EQ(std::wstring(kTaskK.ToString().View()), Attribute(Committed(kTaskK), kGlobalId));
}
} // namespace
} // namespace OfTest
