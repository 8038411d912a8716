/*
 * Folds each round of disk readings into per-disk figures that a metrics reader can copy out.
 * Record rebuilds the map from the round, carrying over a known disk's threshold flags and
 * counters, and Snapshot copies the figures. Both hold mMutex, so a snapshot shows one whole round
 * and not a mix of two.
 */
#include "metrics_board.h"

#include "monitor/disk_threshold_event.h"
#include "monitor/threshold_lists.h"

namespace host {

void MetricsBoard::Record(const std::vector<DiskReading>& readings, const std::vector<DiskThresholds>& thresholds,
                          double unixSeconds) {
  std::map<std::string, const DiskThresholds*> limits;
  // The map points into `thresholds`, so it is good only within this call; for a disk listed twice
  // the last entry wins.
  for (const auto& t : thresholds) limits[t.disk] = &t;
  std::lock_guard lock(mMutex);
  std::map<std::string, Disk> next;
  for (const DiskReading& r : readings) {
    auto found = mDisks.find(r.name);
    Disk disk = found == mDisks.end() ? Disk{} : std::move(found->second);
    endpoints::DiskFigures& f = disk.figures;
    f.disk = r.name;
    const uint32_t used = 100 - r.percentFree;
    f.usedPercent = used;
    if (r.freeMegabytes) f.freeBytes = r.freeMegabytes * 1024 * 1024;
    f.lastReadingSeconds = unixSeconds;
    const auto limit = limits.find(r.name);
    if (limit != limits.end()) {
      f.warningPercent = limit->second->warning;
      f.criticalPercent = limit->second->critical;
      const auto before = f.state;
      BYTE warning = disk.warningFlag, critical = disk.criticalFlag;
      // The result depends on the flags of the previous round as well as on `used`, so the updated
      // flags are stored back for the next one.
      const ULONG raised = ApplyThresholdHysteresis(used, f.warningPercent, f.criticalPercent, warning, critical);
      disk.warningFlag = warning, disk.criticalFlag = critical;
      if (raised == DISK_THRESHOLD_CRITICAL) ++f.indications["critical"];
      if (raised == DISK_THRESHOLD_WARNING) ++f.indications["warning"];
      f.state = critical ? endpoints::DiskState::Critical
                : warning ? endpoints::DiskState::Warning
                          : endpoints::DiskState::Normal;
      // A drop from Critical to Warning is not a clearing.
      if (before != endpoints::DiskState::Normal && f.state == endpoints::DiskState::Normal) ++f.indications["cleared"];
    }
    next[r.name] = std::move(disk);
  }
  // A disk absent from the round loses its flags and counters here, so if it returns it starts
  // afresh.
  mDisks = std::move(next);
}

endpoints::MetricsSnapshot MetricsBoard::Snapshot() const {
  endpoints::MetricsSnapshot out;
  out.version = WMIHOST_VERSION;
  std::lock_guard lock(mMutex);
  out.disks.reserve(mDisks.size());
  for (const auto& [name, disk] : mDisks) out.disks.push_back(disk.figures);
  return out;
}

}  // namespace host
