#include "host.h"

#include "check.h"
#include "options.h"
#include "reference.h"
#include "run.h"
#include "show.h"
#include "support.h"

#include <cstdio>
#include <exception>
#include <string>

namespace ReportingHost
{
int Run(int argc, char** argv)
{
    try
    {
        COptions options;
        std::string error;
        if (!ParseOptions(argc, argv, options, error))
        {
            COutput::Error(error);
            COutput::Error("try 'reporting-host --help'");
            return 2;
        }
        if (options.Help)
        {
            std::fputs(HelpText().c_str(), stdout);
            return 0;
        }
        if (options.ListTypes)
            return ListTypes(options);
        if (options.Show)
            return ShowProject(options);
        if (!options.CheckFile.empty())
            return CheckFile(options);
        return RunProject(options);
    }
    catch (const std::exception& e)
    {
        COutput::Error(std::string("unexpected failure: ") + e.what());
        return 1;
    }
}
} // namespace ReportingHost
