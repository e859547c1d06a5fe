// The store's canonical text, which the failure sweeps compare: equal
// configurations give equal texts whatever road they took, and every stored
// value, parent and link shows.
#include "offixture.h"

namespace OfTest
{
namespace
{
class StoreDumpTest : public ObjectFrameworkTest
{
};

TEST_F(StoreDumpTest, EqualConfigurationsGiveEqualTextsAndEveryChangeShows)
{
    SeedSample();
    const std::string seeded = Testing::Dump(kInstance);
    EXPECT_NE(std::string::npos, seeded.find(" Task parent ")) << seeded;
    const std::string triggerA = HostSupport::ToUtf8(kTriggerA.ToString().c_str());
    EXPECT_NE(std::string::npos, seeded.find("->Triggers[" + triggerA + "]")) << seeded;

    // A name set and set back, a link removed and added again: the same
    // configuration, by another road, at other versions and times.
    CKyCompPtr<PI::ITransaction> transaction = Begin();
    CKyCompPtr<PI::ITransactionObject> task = Get(transaction, kTaskK);
    ASSERT_EQ(0, Set(task, kName, Text(L"other")));
    ASSERT_EQ(0, Links(task, kTriggers)->Clear());
    ASSERT_EQ(0, Commit(transaction));
    EXPECT_NE(seeded, Testing::Dump(kInstance));

    transaction = Begin();
    task = Get(transaction, kTaskK);
    ASSERT_EQ(0, Set(task, kName, Text(L"K")));
    ASSERT_EQ(0, Link(transaction, task, kTriggers, Get(transaction, kTriggerA)));
    ASSERT_EQ(0, Commit(transaction));
    EXPECT_EQ(seeded, Testing::Dump(kInstance));

    // A text outside printable ASCII is written so that it cannot pass for
    // another one.
    transaction = Begin();
    ASSERT_EQ(0, Set(Get(transaction, kTaskK), kName, Text(L"a\"b\x10FFFF")));
    ASSERT_EQ(0, Commit(transaction));
    EXPECT_NE(std::string::npos, Testing::Dump(kInstance).find("\"a\\u{22}b\\u{10FFFF}\""))
        << Testing::Dump(kInstance);
    EXPECT_EQ("", Testing::Dump(L"NoSuchInstance"));
}
} // namespace
} // namespace OfTest
