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
    CKyCompPtr<PI::IObjectFramework> Initialized(CConfiguration& configuration, CFrameworkReply& reply)
    {
        CKyCompPtr<IKyUnknown> unknown;
        CKyCompPtr<PI::IObjectFramework> framework;
        EXPECT_EQ(0, CObjectFramework::Create(unknown.PutOut()));
        EXPECT_EQ(0, unknown.QueryInterface(PI::IID_IObjectFramework, framework));
        EXPECT_EQ(0, framework->Activate());
        EXPECT_EQ(0, framework->Initialize(&configuration, &reply));
        EXPECT_TRUE(reply.WaitFor(1));
        EXPECT_TRUE(Testing::Control().Replies().WaitIdle(std::chrono::seconds(10)));
        return framework;
    }
};

TEST_F(ObjectFrameworkClientTest, TheConfigurationStaysUntilDeactivateTheReplyUntilAnswered)
{
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Later);
    CConfiguration configuration;
    CFrameworkReply reply;
    CKyCompPtr<PI::IObjectFramework> framework = Initialized(configuration, reply);
    EXPECT_EQ(0, reply.Result);
    EXPECT_EQ(1u, configuration.References()) << "kept while the store is open";
    EXPECT_EQ(0u, reply.References()) << "the client holds the framework: keeping its reply would be a cycle";
    EXPECT_EQ(0, framework->Deactivate());
    EXPECT_EQ(0u, configuration.References());

    // A framework let go of without Deactivate drops it as well.
    CConfiguration second;
    CFrameworkReply secondReply;
    framework = Initialized(second, secondReply);
    EXPECT_EQ(1u, second.References());
    framework = nullptr;
    EXPECT_EQ(0u, second.References());
}

// A reply whose last release stays inside Release until the test lets it go,
// so the answer that drops it is held at that point.
class CLingeringReply : public CFrameworkReply
{
public:
    uint32_t Release() override
    {
        const uint32_t count = CFrameworkReply::Release();
        if (count == 0)
        {
            std::unique_lock lock(m_LingerMutex);
            m_Released = true;
            m_Lingering.notify_all();
            m_Lingering.wait_for(lock, kWait, [&] { return m_LetGo; });
            m_Left = true;
            m_Lingering.notify_all();
        }
        return count;
    }
    bool WaitReleased()
    {
        std::unique_lock lock(m_LingerMutex);
        return m_Lingering.wait_for(lock, kWait, [&] { return m_Released; });
    }
    // Lets the release end and waits until it has.
    bool LetGo()
    {
        std::unique_lock lock(m_LingerMutex);
        m_LetGo = true;
        m_Lingering.notify_all();
        return m_Lingering.wait_for(lock, kWait, [&] { return m_Left; });
    }

private:
    std::mutex m_LingerMutex;
    std::condition_variable m_Lingering;
    bool m_Released = false;
    bool m_LetGo = false;
    bool m_Left = false;
};

TEST_F(ObjectFrameworkClientTest, OnceTheReplyIsReleasedTheAnswerHoldsNoFramework)
{
    // Replies Inline: Initialize answers on the framework's own delivery
    // thread, which nothing joins when that thread drops the framework's last
    // reference. A client that has seen its reply released lets go of the
    // framework and then of its configuration: the framework must be gone by
    // then, so the answer may keep it no longer than the reply.
    CConfiguration configuration;
    CLingeringReply reply;
    CKyCompPtr<PI::IObjectFramework> framework;
    {
        CKyCompPtr<IKyUnknown> unknown;
        ASSERT_EQ(0, CObjectFramework::Create(unknown.PutOut()));
        ASSERT_EQ(0, unknown.QueryInterface(PI::IID_IObjectFramework, framework));
    }
    auto* impl = static_cast<CObjectFramework*>(framework.Get());
    ASSERT_EQ(0, framework->Initialize(&configuration, &reply));
    ASSERT_TRUE(reply.WaitReleased());
    EXPECT_EQ(0, reply.Result);
    EXPECT_EQ(1u, impl->RefCount()) << "the answer still holds the framework after its reply";
    ASSERT_TRUE(reply.LetGo());

    // Whatever the answer still held goes on its thread before the client's
    // release, so that this test's own fakes outlive the framework.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (impl->RefCount() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(1u, impl->RefCount());
    framework = nullptr;
    EXPECT_EQ(0u, configuration.References()) << "the client's release is the framework's last";
}

TEST_F(ObjectFrameworkClientTest, AFrameworkThatDidNotOpenKeepsNothing)
{
    Testing::Control().Replies().SetMode(HostSupport::EReplyMode::Later);
    Testing::Control().Replies().SetAnswerResult(KY_R_FAIL);
    CConfiguration configuration;
    CFrameworkReply reply;
    CKyCompPtr<PI::IObjectFramework> framework = Initialized(configuration, reply);
    EXPECT_EQ(KY_R_FAIL, reply.Result);
    EXPECT_EQ(0u, configuration.References());
    EXPECT_EQ(0u, reply.References());
}
} // namespace
} // namespace OfTest
