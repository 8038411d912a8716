/*
 * Turns a round's disk figures into one plugin line and an exit code. SummarizeCheck sorts the
 * disks that are not normal into a critical and a warning list, lets the worse list that has
 * entries pick the status, and appends performance data for each disk, normal ones included. The
 * text and the performance data both ask UsablePair before reading thresholds, so a disk without a
 * usable pair shows its usage but no levels.
 */
#include "check_summary.h"

#include "text_escape.h"

namespace host {

namespace {

// With a'b=c left after EscapeForLine, the label becomes 'a''b\x3Dc'.
std::string PerfLabel(const std::string& disk) {
  std::string label;
  for (char c : EscapeForLine(disk)) {
    if (c == '\'') {
      label += "''";
    } else if (c == '=') {
      label += "\\x3D";
    } else {
      label += c;
    }
  }
  return "'" + label + "'";
}

// A pair the module passes over raises nothing: the scheduler is given no levels for it.
bool UsablePair(const DiskFigures& d) { return d.thresholds && NeverAlertsReason(*d.thresholds).empty(); }

std::string Describe(const DiskFigures& d) {
  std::string text = EscapeForLine(d.disk) + " " + std::string(DiskStateName(d.state)) + " (" +
                     std::to_string(d.usedPercent) + "% used";
  if (UsablePair(d)) {
    const uint32_t level = d.state == DiskState::Critical ? d.thresholds->critical : d.thresholds->warning;
    text += ", " + std::string(DiskStateName(d.state)) + " " + std::to_string(level) + "%";
  }
  return text + ")";
}

}  // namespace

std::string PerfData(const DiskFigures& disk) {
  // Without a usable pair both level fields stay empty but keep their places: 23% used gives
  // 23%;;;0;100.
  std::string levels = ";;";
  if (UsablePair(disk)) {
    levels = ";" + std::to_string(disk.thresholds->warning) + ";" + std::to_string(disk.thresholds->critical);
  }
  return PerfLabel(disk.disk) + "=" + std::to_string(disk.usedPercent) + "%" + levels + ";0;100";
}

CheckResult SummarizeCheck(const std::vector<DiskFigures>& disks) {
  CheckResult result;
  if (disks.empty()) {
    // exitCode keeps its initial kCheckUnknown.
    result.line = "DISK UNKNOWN - no disk could be read";
    return result;
  }
  std::string critical, warning, perf;
  for (const DiskFigures& d : disks) {
    // A normal disk binds to `warning` too, but the next line adds nothing for it.
    std::string& list = d.state == DiskState::Critical ? critical : warning;
    if (d.state != DiskState::Normal) list += (list.empty() ? "" : ", ") + Describe(d);
    perf += (perf.empty() ? "" : " ") + PerfData(d);
  }
  std::string text;
  if (!critical.empty()) {
    result.exitCode = kCheckCritical;
    text = "DISK CRITICAL - " + critical + (warning.empty() ? "" : "; " + warning);
  } else if (!warning.empty()) {
    result.exitCode = kCheckWarning;
    text = "DISK WARNING - " + warning;
  } else {
    result.exitCode = kCheckOk;
    text = "DISK OK - " + std::to_string(disks.size()) + " disk(s) normal";
  }
  // A '|' in the text would start the performance data early.
  for (char& c : text) {
    if (c == '|') c = '/';
  }
  result.line = text + " | " + perf;
  return result;
}

}  // namespace host
