// The attribute data adapter stand-in when storage runs out: every answer
// recorded for the call log allocates, and no exception may leave an
// interface method. This program replaces the global allocation so that a
// test can make every allocation on its own thread fail for a while.
#include "host/attributedata/attributedata.h"

#include "framework/kycompptr.h"
#include "framework/kyvariant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace
{
thread_local bool t_FailAllocations = false;
}

void* operator new(std::size_t size)
{
    if (t_FailAllocations)
        throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace
{
using HostRuntime::CAttributeDataAdapter;

// Runs the call with every allocation of this thread failing; storage comes
// back also when the call throws.
KYRESULT WithoutStorage(const std::function<KYRESULT()>& call)
{
    struct CRestore
    {
        CRestore() { t_FailAllocations = true; }
        ~CRestore() { t_FailAllocations = false; }
    } restore;
    return call();
}

TEST(AttributeDataAdapterAllocation, NoAnswerLetsAnExceptionOut)
{
    CKyCompPtr<IKyUnknown> unknown;
    ASSERT_EQ(KY_R_OK, CAttributeDataAdapter::Create(unknown.PutOut()));
    CKyCompPtr<PI::IOstraAttributeDataAdapter> adapter;
    ASSERT_EQ(KY_R_OK, unknown->QueryInterface(PI::IID_IOstraAttributeDataAdapter, adapter.PutOutVoid()));
    ASSERT_TRUE(adapter);
    CAttributeDataAdapter::Control().Reset();

    KYRESULT errorCode = 7;
    KYUUID id{};
    uint32_t attributeId = 7;
    CKyVariant value;
    const struct
    {
        const char* Call;
        std::function<KYRESULT()> Run;
    } cases[] = {
        {"GetErrorCode", [&] { return adapter->GetErrorCode(&errorCode); }},
        {"GetId", [&] { return adapter->GetId(&id); }},
        {"GetAttributeId", [&] { return adapter->GetAttributeId(&attributeId); }},
        {"GetValue", [&] { return adapter->GetValue(value.PutOut()); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Call);
        KYRESULT rc = KY_R_OK;
        EXPECT_NO_THROW(rc = WithoutStorage(c.Run));
        EXPECT_EQ(KY_R_OUT_OF_MEMORY, rc);
        EXPECT_EQ(KY_R_NO_INIT, c.Run()) << "with storage again the unread adapter answers as before";
    }
    EXPECT_EQ(7, errorCode);
    EXPECT_EQ(7u, attributeId);
    CAttributeDataAdapter::Control().Reset();
}
} // namespace
