// Fakes of the host's side shared by the reply tests.
#pragma once

#include "kycore/kyresult.h"
#include "support/countingfake.h"
#include <pi/objectframework.h>

namespace KyTest
{
// A transaction the test owns; a reply only keeps and hands it on.
class CFakeTransaction : public TCountingFake<PI::ITransaction>
{
public:
    CFakeTransaction() : TCountingFake({PI::IID_ITransaction}) {}
    KYRESULT Create(const KYUUID&, uint32_t, PI::ITransactionObject*, PI::ITransactionObject**) override
    {
        return KY_R_NOT_IMPLEMENTED;
    }
    KYRESULT Create(const KYUUID&, const KYCHAR*, PI::ITransactionObject*, PI::ITransactionObject**) override
    {
        return KY_R_NOT_IMPLEMENTED;
    }
    KYRESULT Delete(PI::ITransactionObject*) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT Get(const KYUUID&, PI::ITransactionObject**) override { return KY_R_NOT_IMPLEMENTED; }
    KYRESULT Get(KYREF, PI::ITransactionObject**) override { return KY_R_NOT_IMPLEMENTED; }
};
} // namespace KyTest
