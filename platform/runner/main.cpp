/*
 * The entry point hands its arguments to the host and returns its exit status.
 */
#include "host.h"

int main(int argc, char** argv)
{
    return ReportingHost::Run(argc, argv);
}
