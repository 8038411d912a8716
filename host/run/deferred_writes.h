// The writes a run makes that delivery does not need, and the rule for when they fail.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <wbemcli.h>

#include "disks.h"
#include "watch_policy.h"

namespace host {

// Writes a run makes that delivery does not need (a new disk's default thresholds): one that
// fails for want of space is reported once, readings are still delivered, and the write is
// tried again every round until it goes through.
class DeferredWrites {
 public:
  explicit DeferredWrites(std::ostream& err) : err_(err) {}
  // False when `hr` is a failure that must stop the run.
  bool Tolerate(const std::string& what, HRESULT hr);
  bool Pending(const std::string& what) const { return pending_.count(what) != 0; }

 private:
  std::ostream& err_;
  std::set<std::string> pending_;
};

inline constexpr char kStoreDefaults[] = "store the default thresholds of new disks";
inline constexpr char kStorePolicy[] = "store the default watch policy";

// What a round writes before its readings are delivered (the policies' thresholds of disks
// without their own); a failure here that is not for want of space holds the round back.
HRESULT PrepareRound(IWbemServices* thresholds, const std::vector<DiskReading>& disks,
                     const std::vector<WatchPolicy>& policies, DeferredWrites& writes, std::ostream& err);

}  // namespace host
