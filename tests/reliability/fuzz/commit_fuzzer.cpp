// libFuzzer entry points of the Commit harness (commitfuzz.h): the service is
// started once, before the first input.
#include "commitfuzz.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    return KyCommitFuzz::Initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return KyCommitFuzz::RunOne(data, size);
}
