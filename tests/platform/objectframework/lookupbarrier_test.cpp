// A process that starts to refuse a system call after start-up, as a sandbox
// that a host program sets up once its libraries are loaded does: commits that
// change the index by global id, and the lookups after them, still work.
#include "offixture.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace OfTest
{
namespace
{
// From now on the process's every call of syscall answers EPERM.
bool Refuse(long syscall)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(syscall), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

class ObjectFrameworkRefusedCallTest : public ObjectFrameworkTest
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ObjectFrameworkTest::SetUp();
    }
};

TEST_F(ObjectFrameworkRefusedCallTest, CommitsThatCreateAndDeleteWorkWhenTheBarrierCallIsRefusedLater)
{
    EXPECT_EXIT(
        {
            if (!Refuse(SYS_membarrier))
                std::_Exit(2);
            CKyCompPtr<PI::ITransaction> transaction = Begin();
            Create(transaction, L"Runtime", kRuntime, nullptr);
            Create(transaction, L"Template", kTemplateT, Get(transaction, kRuntime));
            const bool created = Commit(transaction) == 0 && Committed(kTemplateT);
            transaction = Begin();
            const bool deleted = transaction->Delete(Get(transaction, kTemplateT)) == 0 &&
                                 Commit(transaction) == 0 && !Committed(kTemplateT) && Committed(kRuntime);
            std::_Exit(created && deleted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace
} // namespace OfTest
