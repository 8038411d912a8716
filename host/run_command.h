// `wmihost run`: feeds the module disk readings, real or replayed, and prints every
// indication it raises.
#pragma once

#include <cstdio>
#include <ostream>

#include <optional>
#include <string>

#include "indication_printer.h"
#include "wsman_view.h"

namespace host {

struct RunOptions {
  int intervalSeconds = 10;
  std::optional<std::string> readingsFile;
  OutputFormat format = OutputFormat::Text;
  bool once = false;
  // With once: exit by the monitoring-plugin convention with one summary line (check_summary.h).
  bool check = false;
  int paceMs = 0;                       // a replay's rounds are this far apart; 0: all at once
  std::optional<std::string> listen;    // ADDRESS[:PORT] of the metrics endpoint
  std::optional<std::string> textfile;  // the same figures for node_exporter's textfile collector
  WsmanOptions wsman;                   // the WS-Management endpoint, off unless wsman.listen is given
};

int RunMonitorCommand(const RunOptions& options, FILE* out, std::ostream& err);

}  // namespace host
