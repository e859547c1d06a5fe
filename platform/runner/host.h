// The host program: runs the reporting service module on a project, as the
// runtime executable does. It registers the host's plug-ins, tells them the
// project, loads the module with dlopen, defines the object model with the
// module's initializer, creates and activates the service, applies
// configuration files as commits, and lets triggers fire and report creators
// run until the run ends; then it takes everything down in reverse order.
#pragma once

namespace ReportingHost
{
// Exit status: 0 normal end, 1 failed start-up or commit, 2 bad argument or
// unreadable file.
int Run(int argc, char** argv);
} // namespace ReportingHost
