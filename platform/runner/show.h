// --show: the configuration of a project as a person reads it, taken from a
// copy of the project so that nothing of it changes.
#pragma once

#include "options.h"

namespace ReportingHost
{
// 0 shown; 1 the project is in use or the service could not be started; 2
// no project in the folder.
int ShowProject(const COptions& options);
} // namespace ReportingHost
