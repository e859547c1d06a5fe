// Applying a configuration file: its items as one commit of the service,
// with one outcome line per item.
#pragma once

#include <string>

namespace ReportingHost
{
class CHostSession;

// Check: the same commit on a copy of the project (the session runs on
// one), with lines that say so.
enum class EApplyMode
{
    Apply,
    Check
};

// 0 applied, 1 failed commit, 2 unusable file.
int ApplyFile(CHostSession& session, const std::string& file, EApplyMode mode = EApplyMode::Apply);
} // namespace ReportingHost
