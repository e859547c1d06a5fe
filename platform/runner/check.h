// --check: a configuration file through the module's own rules, on a copy of
// the project (or an empty project) that is removed afterwards.
#pragma once

#include "options.h"

namespace ReportingHost
{
// 0 every item accepted, 1 refused (or the project in use, or no start), 2
// an unusable file.
int CheckFile(const COptions& options);
} // namespace ReportingHost
