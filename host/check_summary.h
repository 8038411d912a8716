// `wmihost run --once --check`: the round's disk states as a monitoring-plugin result (the
// convention Nagios-compatible schedulers and monit read): exit 0 when every disk is normal,
// 1 when one is in warning, 2 when one is critical, 3 when the state is unknown (no disk
// could be read), and one line "DISK STATUS - text | perfdata".
#pragma once

#include <string>
#include <vector>

#include "disk_state.h"

namespace host {

inline constexpr int kCheckOk = 0;
inline constexpr int kCheckWarning = 1;
inline constexpr int kCheckCritical = 2;
inline constexpr int kCheckUnknown = 3;

struct CheckResult {
  int exitCode = kCheckUnknown;
  std::string line;  // without the newline
};

// Performance data of one disk: 'label'=23%;80;90;0;100, the label quoted (a quote in it
// doubled, `=` and control characters written \xHH, as neither may stand in a label).
std::string PerfData(const DiskFigures& disk);

CheckResult SummarizeCheck(const std::vector<DiskFigures>& disks);

}  // namespace host
