// The command line of the host program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ReportingHost
{
// One --write-tag REF=VALUE@SECONDS.
struct CTagWrite
{
    std::string Ref;   // the six-part REF text
    std::string Value; // as written; typed when it is written
    double Seconds = 0;
};

struct COptions
{
    std::string ProjectFolder;
    std::vector<std::string> ApplyFiles;
    std::vector<CTagWrite> TagWrites;
    std::optional<double> RunForSeconds;
    uint32_t TraceLevel = 4;
    std::string TraceFile;
    std::string ModulePath;
    bool Help = false;
    // The commands besides the run (at most one of them).
    bool ListTypes = false;
    std::string ListType; // --list-types TYPE
    bool Show = false;
    std::string CheckFile;
};

// Reads argv[1..]. False with a message for the user on a bad argument.
bool ParseOptions(int argc, const char* const* argv, COptions& options, std::string& error);

// The text of --help.
std::string HelpText();
} // namespace ReportingHost
