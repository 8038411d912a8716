/*
 * Follows each disk's alert state from rounds of readings and matches indications delivered later
 * to the readings that raised them. ApplyRound updates the figures, runs the hysteresis step and
 * queues each raised indication; Claim takes it out again by kind, threshold and observed value.
 * One mutex guards both the disks and the queue, and callers get copies, never references into the
 * board.
 */
#include "disk_state.h"

#include <algorithm>

#include "monitor/disk_threshold_event.h"
#include "monitor/threshold_lists.h"

namespace host {

namespace {

// A claim that never comes (the module dropped a batch) must not grow the list without bound.
constexpr size_t kUnclaimedLimit = 4096;

// Critical wins when both flags are set.
DiskState StateOfFlags(uint8_t warningFlag, uint8_t criticalFlag) {
  if (criticalFlag != 0) return DiskState::Critical;
  return warningFlag != 0 ? DiskState::Warning : DiskState::Normal;
}

}  // namespace

std::string_view DiskStateName(DiskState state) {
  switch (state) {
    case DiskState::Warning: return "warning";
    case DiskState::Critical: return "critical";
    case DiskState::Normal: break;
  }
  return "normal";
}

// Compares with the output of DiskStateName, so the two functions cannot drift apart. The match is
// exact: "Warning" with a capital gives none.
std::optional<DiskState> ParseDiskState(std::string_view name) {
  for (DiskState s : {DiskState::Normal, DiskState::Warning, DiskState::Critical}) {
    if (DiskStateName(s) == name) return s;
  }
  return std::nullopt;
}

// The zero checks come first because a critical threshold of 0 would also fail the comparison,
// with a less direct reason. Equal values are refused too: 80 and 80 give a reason, 80 and 90 an
// empty string.
std::string NeverAlertsReason(const ThresholdPair& pair) {
  if (pair.warning == 0) return "the warning threshold is 0";
  if (pair.critical == 0) return "the critical threshold is 0";
  if (pair.warning >= pair.critical) {
    return "the warning threshold (" + std::to_string(pair.warning) + ") is not below the critical threshold (" +
           std::to_string(pair.critical) + ")";
  }
  return {};
}

RoundOutcome DiskStateBoard::ApplyRound(const std::vector<DiskReading>& readings, const ThresholdLookup& lookup,
                                        SystemTime now) {
  // Thresholds are looked up before the lock: the lookup goes through the service.
  std::vector<std::optional<ThresholdPair>> pairs;
  pairs.reserve(readings.size());
  for (const DiskReading& reading : readings) pairs.push_back(lookup(reading.name));

  RoundOutcome outcome;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < readings.size(); ++i) {
    const DiskReading& reading = readings[i];
    auto [it, added] = disks_.try_emplace(reading.name);
    Entry& entry = it->second;
    DiskFigures& f = entry.figures;
    if (added) {
      f.disk = reading.name;
      f.lastChange = now;
    }
    f.device = reading.device;
    f.fsType = reading.fsType;
    f.sizeBytes = reading.sizeBytes;
    f.freeBytes = reading.freeBytes;
    // Capped at 100 because the subtraction is unsigned: 15 percent free gives 85 used, while 120
    // free would wrap to a huge number and instead gives 0.
    f.usedPercent = 100 - std::min<uint32_t>(reading.percentFree, 100);
    f.thresholds = pairs[i];
    // The module passes over a disk without a usable pair: its flags stay as they are.
    if (!f.thresholds || !NeverAlertsReason(*f.thresholds).empty()) continue;

    // Kept before the flags change; the change time and the clearing both depend on comparing the
    // old state with the new one.
    const DiskState before = f.state;
    const ULONG kind = ApplyThresholdHysteresis(f.usedPercent, f.thresholds->warning, f.thresholds->critical,
                                                entry.warningFlag, entry.criticalFlag);
    f.state = StateOfFlags(entry.warningFlag, entry.criticalFlag);
    if (f.state != before) f.lastChange = now;
    if (kind == DISK_THRESHOLD_CRITICAL) ++f.criticals;
    if (kind == DISK_THRESHOLD_WARNING) ++f.warnings;
    if (f.state == DiskState::Normal && before != DiskState::Normal) ++f.cleared;
    if (kind != 0) {
      const uint32_t threshold = kind == DISK_THRESHOLD_CRITICAL ? f.thresholds->critical : f.thresholds->warning;
      // The figures are copied after the state and counters are updated, so the indication already
      // counts itself.
      RaisedIndication raised{static_cast<uint32_t>(kind), threshold, f.usedPercent, f};
      AddUnclaimed(raised);
      outcome.raised.push_back(std::move(raised));
    }
    if (f.state == DiskState::Normal && before != DiskState::Normal) outcome.cleared.push_back({before, f});
  }
  return outcome;
}

size_t DiskStateBoard::ClaimKeyHash::operator()(const ClaimKey& k) const {
  // Threshold and observed value fill the two halves of one 64-bit number, and kind is mixed in by
  // a multiplication. A collision costs only time, since the map still compares all three fields.
  const uint64_t low = (uint64_t{k.threshold} << 32) | k.observed;
  return std::hash<uint64_t>{}(low ^ (uint64_t{k.kind} * 0x9E3779B97F4A7C15ULL));
}

// Needs mutex_ held, as ApplyRound does. The list and the index must change together: at the
// limit, the oldest entry's iterator leaves the index before the list node it points to is
// destroyed.
void DiskStateBoard::AddUnclaimed(const RaisedIndication& raised) {
  if (unclaimed_.size() >= kUnclaimedLimit) {
    // The oldest entry is also the oldest of its key.
    const auto byKey = unclaimedByKey_.find({unclaimed_.front().kind, unclaimed_.front().threshold,
                                             unclaimed_.front().observed});
    byKey->second.pop_front();
    if (byKey->second.empty()) unclaimedByKey_.erase(byKey);
    unclaimed_.pop_front();
  }
  const auto it = unclaimed_.insert(unclaimed_.end(), raised);
  unclaimedByKey_[{raised.kind, raised.threshold, raised.observed}].push_back(it);
}

// Indications already raised for the disk can still be claimed. If the disk is read again, it gets
// a new entry with zero counts.
void DiskStateBoard::Forget(const std::string& disk) {
  std::lock_guard lock(mutex_);
  disks_.erase(disk);
}

std::vector<DiskFigures> DiskStateBoard::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<DiskFigures> out;
  out.reserve(disks_.size());
  for (const auto& [name, entry] : disks_) out.push_back(entry.figures);
  return out;
}

std::optional<DiskFigures> DiskStateBoard::Find(const std::string& disk) const {
  std::lock_guard lock(mutex_);
  const auto it = disks_.find(disk);
  if (it == disks_.end()) return std::nullopt;
  return it->second.figures;
}

std::optional<RaisedIndication> DiskStateBoard::Claim(uint32_t kind, uint32_t threshold, uint32_t observed) {
  std::lock_guard lock(mutex_);
  const auto byKey = unclaimedByKey_.find({kind, threshold, observed});
  if (byKey == unclaimedByKey_.end()) return std::nullopt;
  // List iterators stay valid while other entries come and go, so the stored one leads straight to
  // the entry. If two readings raised the same key, the first claim gets the older one.
  const Unclaimed::iterator it = byKey->second.front();
  byKey->second.pop_front();
  if (byKey->second.empty()) unclaimedByKey_.erase(byKey);
  // Moved out before the erase, which destroys the list's element.
  RaisedIndication claimed = std::move(*it);
  unclaimed_.erase(it);
  return claimed;
}

}  // namespace host
