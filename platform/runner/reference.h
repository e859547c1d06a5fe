// The model reference: every type a configuration file may create and, for
// one type, each attribute by name with its value kind, the module's
// validation bounds and this host's meanings of its numbers. Nothing here is
// written by hand: names, kinds and relations come from the type registry
// (filled by the module's own initializer), bounds from the module's
// validation rule table, meanings from the scheduler stand-in's code table.
#pragma once

#include "options.h"

#include <string>

namespace ReportingHost
{
// --list-types [TYPE]: loads the module, defines its model and prints the
// reference on stdout. 0, or 1 when the module cannot be loaded, 2 for an
// unknown type.
int ListTypes(const COptions& options);

// The list of creatable types (typeName empty) or the reference of one type;
// false with a message naming the valid types when there is no such type.
// The registry must hold the module's types.
bool ModelReference(const std::string& typeName, std::string& text, std::string& error);
} // namespace ReportingHost
