// What the framework keeps of its client: the configuration from Initialize
// until it is deactivated or destroyed, the reply only until it has answered.
#include "offixture.h"

namespace OfTest
{
namespace
{
class ObjectFrameworkClientTest : public ObjectFrameworkTest
{
protected:
    // Returns once the reply has arrived, whatever its Result, so a test can also use this for an
    // open that fails; Initialize itself must return 0 either way.
    CKyCompPtr<PI::IObjectFramework> Initialized(CConfiguration& configuration, CFrameworkReply& reply)
    {
        CKyCompPtr<IKyUnknown> unknown;
        CKyCompPtr<PI::IObjectFramework> framework;
        EXPECT_EQ(0, CObjectFramework::Create(unknown.PutOut()));
        EXPECT_EQ(0, unknown.QueryInterface(PI::IID_IObjectFramework, framework));
        EXPECT_EQ(0, framework->Activate());
        EXPECT_EQ(0, framework->Initialize(&configuration, &reply));
        EXPECT_TRUE(reply.WaitFor(1));
        // The arrived reply alone does not show that the answering side is done with it, and the
        // callers read reference counts next, so the queue must be idle first.
        EXPECT_TRUE(Testing::Control().Replies().WaitIdle(std::chrono::seconds(10)));
        return framework;
    }
};

TEST_F(ObjectFrameworkClientTest, TheConfigurationStaysUntilDeactivateTheReplyUntilAnswered)
{
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Later);
    // Both are declared before the framework and so are destroyed after it; it is handed their
    // plain addresses.
    CConfiguration configuration;
    CFrameworkReply reply;
    CKyCompPtr<PI::IObjectFramework> framework = Initialized(configuration, reply);
    EXPECT_EQ(0, reply.Result);
    // The count leaves out the test's own stack object: 1 is the framework's reference, 0 means
    // nobody holds it.
    EXPECT_EQ(1u, configuration.References()) << "kept while the store is open";
    EXPECT_EQ(0u, reply.References()) << "the client holds the framework: keeping its reply would be a cycle";
    EXPECT_EQ(0, framework->Deactivate());
    EXPECT_EQ(0u, configuration.References());

    // A framework let go of without Deactivate drops it as well.
    CConfiguration second;
    CFrameworkReply secondReply;
    framework = Initialized(second, secondReply);
    EXPECT_EQ(1u, second.References());
    // This framework was declared before second and secondReply, so without this release it would
    // outlive them at the end of the scope.
    framework = nullptr;
    EXPECT_EQ(0u, second.References());
}

TEST_F(ObjectFrameworkClientTest, AFrameworkThatDidNotOpenKeepsNothing)
{
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Later);
    Testing::Control().Replies().SetAnswerResult(KY_R_FAIL);
    CConfiguration configuration;
    CFrameworkReply reply;
    CKyCompPtr<PI::IObjectFramework> framework = Initialized(configuration, reply);
    EXPECT_EQ(KY_R_FAIL, reply.Result);
    // Read while the framework is still alive and without Deactivate, so the failed open itself
    // must have dropped the reference.
    EXPECT_EQ(0u, configuration.References());
    EXPECT_EQ(0u, reply.References());
}
} // namespace
} // namespace OfTest
