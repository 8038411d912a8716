// What a run knows of the disks between rounds.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disks.h"

namespace host {

// The latest reading of every disk: what the disk instance provider serves, and the
// PreviousInstance of the next event.
class DiskBoard {
 public:
  std::vector<DiskReading> Snapshot();
  // Stores `reading`; returns the previous one (the same when the disk is new).
  DiskReading Update(const DiskReading& reading);
  void Remove(const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::string, DiskReading> latest_;
};

}  // namespace host
