// Small helpers that the value operations (creation, attribute and relation
// writing, files) share.
#pragma once

#include "framework/kycompptr.h"
#include "kycore/kyresult.h"

namespace KESH::ValueSupport
{
// A host call that answers success must deliver its object: a success that
// leaves the out-pointer null is answered as KY_R_UNEXPECTED, so no caller
// goes on with a null pointer.
template <class T> KYRESULT Delivered(KYRESULT rc, const CKyCompPtr<T>& out) noexcept
{
    return rc >= 0 && !out ? KY_R_UNEXPECTED : rc;
}
} // namespace KESH::ValueSupport
