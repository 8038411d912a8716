// wmihost's command line: the table of subcommands (commands/subcommand.h) on one CLI11 app,
// with the program's usage and errors. Parsing only; each subcommand runs itself.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "commands/subcommand.h"
#include "exit_codes.h"

namespace host {

struct CommandLine {
  std::vector<std::unique_ptr<Subcommand>> subcommands = MakeSubcommands();
  // The subcommand the command line named, its options filled.
  Subcommand* chosen = nullptr;
};

// Parses argv. Returns the exit code when parsing alone ends the program (help printed to
// `out`: 0; a usage error printed to `err`: 2), or nullopt with `line.chosen` set.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                    std::ostream& err);

}  // namespace host
