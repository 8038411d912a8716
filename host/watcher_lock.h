// One `wmihost run` per machine root. The module's named events are machine-wide, so two runs
// on one root would take each other's wake-ups; the run therefore holds an exclusive flock on
// <root>/wmihost-run.lock for its life, with its process id written in the file so that a
// second run can say who holds the root. The kernel drops the lock with the descriptor, also
// when the process is killed.
#pragma once

#include <string>

#include "wbem/object/result.h"

namespace host {

class WatcherLock {
 public:
  WatcherLock() = default;
  ~WatcherLock();
  WatcherLock(const WatcherLock&) = delete;
  WatcherLock& operator=(const WatcherLock&) = delete;

  // Takes the root without waiting. Fails when another process holds it ("the machine root R
  // is watched by process P") or the lock file cannot be used.
  wbem::Status Acquire();

 private:
  int fd_ = -1;
};

// The lock file of the current machine root.
std::string WatcherLockPath();

}  // namespace host
