// `wmihost run`: feeds the module disk readings, real or replayed, and prints every
// indication it raises.
#pragma once

#include <cstdio>
#include <ostream>

#include "cli.h"

namespace host {

int RunMonitorCommand(const Command& command, FILE* out, std::ostream& err);

}  // namespace host
