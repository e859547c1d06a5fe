// The gate that every call of the library passes first (VeldTesting::SetCallGate).
#pragma once

#include "kycore/kyresult.h"
#include <kycore/kycore.h>

// 0 when no gate is set or the gate lets the call pass; else the failure the
// call answers.
KYRESULT VeldPassCallGate(const char* call, const KYCHAR* detail = nullptr) noexcept;
