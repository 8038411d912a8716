// What the metrics endpoint and the textfile show: the latest reading of every disk with its
// thresholds and state. The state follows the readings through the module's own hysteresis
// function, so it is the module's pair of flags for the disk, and the indications counted are
// the ones the module raises (and the clearing the host reports).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disks.h"
#include "endpoints/metrics.h"
#include "thresholds.h"

namespace host {

class MetricsBoard {
 public:
  // One round of readings with the thresholds in force; `unixSeconds` is the time of the
  // reading. Disks that are not in the round are no longer shown.
  void Record(const std::vector<DiskReading>& readings, const std::vector<DiskThresholds>& thresholds,
              double unixSeconds);
  endpoints::MetricsSnapshot Snapshot() const;

 private:
  struct Disk {
    endpoints::DiskFigures figures;
    unsigned char warningFlag = 0, criticalFlag = 0;
  };
  mutable std::mutex mMutex;
  std::map<std::string, Disk> mDisks;
};

}  // namespace host
