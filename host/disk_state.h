// Each watched disk's state (normal, warning, critical) as the running watcher follows it, and
// the read API other parts of the host (status, the metrics endpoint) take figures from.
//
// The state is the module's two flags for the disk, kept by running the module's own
// hysteresis step (linked from the monitor library, not a copy) over the same readings and the
// same thresholds the module reads: critical while the critical flag is set, warning while
// only the warning flag is, normal when neither is. Like the module's tables, it starts armed
// (normal) with every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "disks.h"

namespace host {

enum class DiskState { Normal, Warning, Critical };
std::string_view DiskStateName(DiskState state);
std::optional<DiskState> ParseDiskState(std::string_view name);

// A disk's threshold pair as stored, whether or not the module can use it.
struct ThresholdPair {
  uint32_t warning = 0;
  uint32_t critical = 0;
  bool operator==(const ThresholdPair&) const = default;
};

// Why the module passes over this pair (it then never alerts for the disk); empty when it
// uses it.
std::string NeverAlertsReason(const ThresholdPair& pair);

using SystemTime = std::chrono::system_clock::time_point;

// One disk's figures, as of its latest reading.
struct DiskFigures {
  std::string disk;  // the mount point's name (disks.h)
  std::string device;
  std::string fsType;
  uint64_t sizeBytes = 0;
  uint64_t freeBytes = 0;
  uint32_t usedPercent = 0;
  std::optional<ThresholdPair> thresholds;  // none: no single QXVelDiskThresh row
  DiskState state = DiskState::Normal;
  SystemTime lastChange{};  // when the state last changed; the first reading for a new disk
  // Indications raised for the disk in this run, by severity.
  uint64_t warnings = 0;
  uint64_t criticals = 0;
  uint64_t cleared = 0;
  bool operator==(const DiskFigures&) const = default;
};

// A module indication a reading raised: the module raises the same, in the same order.
struct RaisedIndication {
  uint32_t kind = 0;  // DISK_THRESHOLD_CRITICAL or DISK_THRESHOLD_WARNING
  uint32_t threshold = 0;
  uint32_t observed = 0;
  DiskFigures figures;  // the disk as of the reading
};

// A disk back to normal: the cleared indication's content.
struct Clearing {
  DiskState before = DiskState::Normal;
  DiskFigures figures;  // thresholds set: a clearing needs a pair the module used
};

struct RoundOutcome {
  std::vector<RaisedIndication> raised;
  std::vector<Clearing> cleared;
};

// Looks a disk's thresholds up as the module does (its one row by name).
using ThresholdLookup = std::function<std::optional<ThresholdPair>(const std::string& disk)>;

// Thread-safe: the watcher applies rounds while the printer claims indications and readers
// take snapshots.
class DiskStateBoard {
 public:
  // Applies one round of readings in order, each with its thresholds as `lookup` finds them.
  RoundOutcome ApplyRound(const std::vector<DiskReading>& readings, const ThresholdLookup& lookup, SystemTime now);
  // A disk no longer mounted leaves the board (the module's flags for it stay until its next run,
  // but no reading reaches them).
  void Forget(const std::string& disk);
  // Every disk's figures, sorted by name.
  std::vector<DiskFigures> Snapshot() const;
  // One disk's figures; none when it is not on the board.
  std::optional<DiskFigures> Find(const std::string& disk) const;
  // The raised indication that a delivered module indication stands for (the oldest one
  // not yet claimed with this kind, threshold and observed value); none when no reading
  // of this run raised it.
  std::optional<RaisedIndication> Claim(uint32_t kind, uint32_t threshold, uint32_t observed);

 private:
  struct Entry {
    DiskFigures figures;
    uint8_t warningFlag = 0;  // the module's flags for the disk, as its tables hold them
    uint8_t criticalFlag = 0;
  };
  struct ClaimKey {
    uint32_t kind = 0;
    uint32_t threshold = 0;
    uint32_t observed = 0;
    bool operator==(const ClaimKey&) const = default;
  };
  struct ClaimKeyHash {
    size_t operator()(const ClaimKey& k) const;
  };
  using Unclaimed = std::list<RaisedIndication>;
  void AddUnclaimed(const RaisedIndication& raised);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> disks_;
  // Oldest first, and each key's entries oldest first, so a claim and the drop of the oldest
  // entry cost the same however many are waiting.
  Unclaimed unclaimed_;
  std::unordered_map<ClaimKey, std::deque<Unclaimed::iterator>, ClaimKeyHash> unclaimedByKey_;
};

}  // namespace host
