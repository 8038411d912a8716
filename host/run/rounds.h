// A run's rounds of readings, from a replay file or the real disks, each handed to the module
// as modification events. One loop serves both sources; the source decides what a failed
// round means and how long to wait before the next.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <wbemcli.h>

#include "disk_watch.h"
#include "disks.h"
#include "replay.h"
#include "run/deferred_writes.h"
#include "run/disk_board.h"
#include "run/stop_signals.h"
#include "service_notify.h"
#include "session.h"
#include "watch_policy.h"

namespace host {

// What every round of a run works with.
struct RoundContext {
  Session& session;
  IWbemServices* cimv2;
  IWbemServices* thresholds;
  IWbemServices* qxq;
  DiskBoard& board;
  DiskStateKeeper& keeper;
  DeferredWrites& writes;
  int intervalSeconds;
  std::ostream& err;
  // Told after every round, and while waiting between rounds, that the loop is alive.
  const ServiceNotifier& notifier;
  // Waits until the module's indications of the round are delivered, so that a disk's
  // cleared indication comes after the alerts it clears.
  std::function<void()> waitDelivered;
  // After each round that has reached the disk state board (the metrics follow it).
  std::function<void(const std::vector<DiskReading>&)> roundDone;
};

class RoundSource {
 public:
  virtual ~RoundSource() = default;
  // The next round's readings of the disks `policies` watch; nullopt after the last.
  virtual std::optional<std::vector<DiskReading>> Next(const std::vector<WatchPolicy>& policies) = 0;
  // Reports round `number` (from 1), which was not delivered; false when that ends the run.
  virtual bool Undelivered(size_t number, HRESULT hr) = 0;
  // Between rounds; false when the rounds end here.
  virtual bool Pause(StopSignals& signals, const ServiceNotifier& notifier) = 0;
  // After the last round, with the number of rounds delivered.
  virtual void Done(size_t /*rounds*/) {}
};

// The replay's rounds one after another, `paceMs` apart (0: at once); a round that is not
// delivered ends the run.
std::unique_ptr<RoundSource> ReplaySource(const ReplayScript& replay, int paceMs, std::ostream& err);
// The real disks every `intervalSeconds` (one round with `once`), with their comings and
// goings reported; a round that is not delivered is a notice.
std::unique_ptr<RoundSource> LiveSource(DiskBoard& board, DiskStateKeeper& keeper, int intervalSeconds, bool once,
                                        std::ostream& err);

// Delivers the rounds of `source` until it ends or a stop signal comes; false when a round
// that was not delivered ended the run.
bool RunRounds(RoundContext& context, RoundSource& source, StopSignals& signals);

}  // namespace host
