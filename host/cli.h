// wmihost's command line: subcommands, their options, usage and errors. Parsing only; the
// commands themselves run elsewhere.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "indication_printer.h"

namespace host {

enum class CommandKind { Run, ThresholdsList, ThresholdsSet, ThresholdsRemove, Query, Mofcomp, Reg, Status };

struct Command {
  CommandKind kind = CommandKind::Run;
  // run
  int intervalSeconds = 10;
  std::optional<std::string> readingsFile;
  OutputFormat format = OutputFormat::Text;
  bool once = false;
  int paceMs = 0;  // a replay's rounds are this far apart; 0: all at once
  std::optional<std::string> listen;    // ADDRESS[:PORT] of the metrics endpoint
  std::optional<std::string> textfile;  // the same figures for node_exporter's textfile collector
  // thresholds
  std::string disk;
  uint32_t warning = 0;
  uint32_t critical = 0;
  // query
  std::string queryNamespace = "root\\CIMv2";
  bool queryJson = false;
  std::string wql;
  // mofcomp, reg: everything after the subcommand, as given
  std::vector<std::string> passThrough;
};

inline constexpr int kExitUsage = 2;

// Parses argv. Returns the exit code when parsing alone ends the program (help printed to
// `out`: 0; a usage error printed to `err`: 2), or nullopt with `command` filled.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, Command& command, std::ostream& out,
                                    std::ostream& err);

}  // namespace host
