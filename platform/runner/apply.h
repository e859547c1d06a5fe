// Applying a configuration file: its items as one commit of the service,
// with one outcome line per item.
#pragma once

#include <string>

namespace ReportingHost
{
class CHostSession;

// 0 applied, 1 failed commit, 2 unusable file.
int ApplyFile(CHostSession& session, const std::string& file);
} // namespace ReportingHost
