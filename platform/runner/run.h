// The run: triggers fire and report creators run until the run time is over
// or a signal ends it; the tag writes of the command line on their way, one
// line per firing.
#pragma once

#include "options.h"

namespace ReportingHost
{
// Runs the project: the --apply files in order, then the triggers fire
// until --run-for is over or SIGINT/SIGTERM, writing the --write-tag values
// when they are due. The exit status (0, 1 or 2).
int RunProject(const COptions& options);
} // namespace ReportingHost
