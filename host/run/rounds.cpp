#include "run/rounds.h"

#include <chrono>
#include <set>
#include <string>

#include "instances.h"
#include "wmi_client.h"

namespace host {

namespace {

// Waits until the service has handed the round's disk events to their consumer (the module),
// or the run is stopped. Only the disk events' namespace is waited for: the printer of the
// module's alerts may be held up by an output nobody reads, and that must not stop the rounds
// (nor a stop signal) for good.
void WaitUntilRoundTaken(WmiService& service, StopSignals& signals) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  while (!service.FlushNamespaceUntil(kDiskEventsNamespace, std::chrono::steady_clock::now() + kStep)) {
    if (signals.Stopped()) return;
  }
}

// Whether the two readings make the same disk instance (BuildDiskInstance).
bool SameInstance(const DiskReading& a, const DiskReading& b) {
  return a.name == b.name && a.percentFree == b.percentFree && a.freeMegabytes == b.freeMegabytes;
}

// Hands one round of readings to the consumer as modification events, each with the disk's
// previous reading. Returns once the service has delivered them.
HRESULT DeliverRound(RoundContext& context, const std::vector<DiskReading>& readings, StopSignals& signals) {
  if (readings.empty()) return S_OK;
  Session& session = context.session;
  IWbemServices* cimv2 = context.cimv2;
  DiskBoard& board = context.board;
  // The state board has the round before the module does, so its alerts find their disk.
  const RoundOutcome outcome = context.keeper.Apply(context.thresholds, readings);
  com_ptr<IWbemClassObject> diskClass, eventClass;
  HRESULT hr = GetObjectByPath(cimv2, kDiskClass, diskClass);
  if (SUCCEEDED(hr)) hr = GetObjectByPath(cimv2, "__InstanceModificationEvent", eventClass);
  if (FAILED(hr)) return hr;
  ObjectList events;
  for (const DiskReading& reading : readings) {
    const DiskReading previous = board.Update(reading);
    com_ptr<IWbemClassObject> before, after, event;
    hr = BuildDiskInstance(diskClass.get(), reading, after);
    // A property holds a copy of the object put, so an unchanged disk's one instance serves as both.
    if (SUCCEEDED(hr) && SameInstance(previous, reading)) {
      before = after;
    } else if (SUCCEEDED(hr)) {
      hr = BuildDiskInstance(diskClass.get(), previous, before);
    }
    if (SUCCEEDED(hr)) hr = BuildModificationEvent(eventClass.get(), before.get(), after.get(), event);
    if (FAILED(hr)) return hr;
    events.push_back(event);
  }
  std::vector<IWbemClassObject*> raw;
  for (auto& event : events) raw.push_back(event.get());
  hr = session.diskEvents().Indicate(static_cast<LONG>(raw.size()), raw.data());
  // The next round starts once the consumer has this one.
  WaitUntilRoundTaken(session.service(), signals);
  if (!outcome.cleared.empty()) context.waitDelivered();
  const HRESULT cleared = context.keeper.RaiseCleared(context.qxq, session.stateEvents(), outcome);
  return FAILED(hr) ? hr : cleared;
}

void ReportDiskChanges(const std::vector<DiskReading>& before, const std::vector<DiskReading>& now,
                       DiskBoard& board, DiskStateKeeper& keeper, std::ostream& err) {
  std::set<std::string> was, is;
  for (const auto& d : before) was.insert(d.name);
  for (const auto& d : now) is.insert(d.name);
  for (const auto& d : now) {
    if (!was.count(d.name)) err << "wmihost: watching " << d.name << " (" << 100 - d.percentFree << "% used)\n";
  }
  for (const auto& name : was) {
    if (!is.count(name)) {
      err << "wmihost: notice: disk " << name << " is gone (no longer mounted)\n";
      board.Remove(name);
      keeper.Forget(name);
    }
  }
}

class Replay final : public RoundSource {
 public:
  Replay(const ReplayScript& replay, int paceMs, std::ostream& err)
      : rounds_(replay.rounds), paceMs_(paceMs), err_(err) {}
  std::optional<std::vector<DiskReading>> Next(const std::vector<WatchPolicy>& policies) override {
    if (next_ == rounds_.size()) return std::nullopt;
    std::vector<DiskReading> disks;
    for (const auto& r : rounds_[next_++]) {
      MountEntry mount;  // a replayed disk has a name only
      mount.mountPoint = PathOfDiskName(r.disk);
      if (WatchDecision(policies, mount) == false) continue;
      DiskReading reading;
      reading.name = r.disk;
      reading.percentFree = r.percentFree;
      disks.push_back(std::move(reading));
    }
    return disks;
  }
  bool Undelivered(size_t number, HRESULT hr) override {
    err_ << "wmihost run: round " << number << " of the replay: " << HResultText(hr) << "\n";
    return false;
  }
  bool Pause(StopSignals& signals, const ServiceNotifier& notifier) override {
    // No wait after the last round: the replay is over.
    if (paceMs_ <= 0 || next_ == rounds_.size()) return true;
    return !signals.WaitFor(paceMs_, notifier);
  }
  void Done(size_t rounds) override { err_ << "wmihost: replayed " << rounds << " round(s)\n"; }

 private:
  const std::vector<ReplayRound>& rounds_;
  const int paceMs_;
  size_t next_ = 0;
  std::ostream& err_;
};

class Live final : public RoundSource {
 public:
  Live(DiskBoard& board, DiskStateKeeper& keeper, int intervalSeconds, bool once, std::ostream& err)
      : board_(board), keeper_(keeper), intervalSeconds_(intervalSeconds), once_(once), err_(err) {}
  std::optional<std::vector<DiskReading>> Next(const std::vector<WatchPolicy>& policies) override {
    std::vector<DiskReading> now = ReadDisks([&](const MountEntry& m) { return WatchDecision(policies, m); });
    ReportDiskChanges(previous_, now, board_, keeper_, err_);
    previous_ = now;
    return now;
  }
  bool Undelivered(size_t, HRESULT hr) override {
    err_ << "wmihost: notice: a round of readings was not delivered: " << HResultText(hr) << "\n";
    return true;
  }
  bool Pause(StopSignals& signals, const ServiceNotifier& notifier) override {
    return !once_ && !signals.WaitFor(intervalSeconds_ * 1000, notifier);
  }

 private:
  DiskBoard& board_;
  DiskStateKeeper& keeper_;
  const int intervalSeconds_;
  const bool once_;
  std::ostream& err_;
  std::vector<DiskReading> previous_;
};

}  // namespace

std::unique_ptr<RoundSource> ReplaySource(const ReplayScript& replay, int paceMs, std::ostream& err) {
  return std::make_unique<Replay>(replay, paceMs, err);
}

std::unique_ptr<RoundSource> LiveSource(DiskBoard& board, DiskStateKeeper& keeper, int intervalSeconds, bool once,
                                        std::ostream& err) {
  return std::make_unique<Live>(board, keeper, intervalSeconds, once, err);
}

bool RunRounds(RoundContext& context, RoundSource& source, StopSignals& signals) {
  size_t delivered = 0;
  while (!signals.Stopped()) {
    // Each round uses the policies as the administrator last stored them.
    std::vector<WatchPolicy> policies;
    ReadWatchPolicies(context.thresholds, policies);
    const std::optional<std::vector<DiskReading>> disks = source.Next(policies);
    if (!disks) break;
    HRESULT hr = PrepareRound(context.thresholds, *disks, policies, context.writes, context.err);
    if (SUCCEEDED(hr)) hr = DeliverRound(context, *disks, signals);
    if (SUCCEEDED(hr)) {
      ++delivered;
    } else if (!source.Undelivered(delivered + 1, hr)) {
      return false;
    }
    if (context.roundDone) context.roundDone(*disks);
    context.notifier.Alive();
    if (!source.Pause(signals, context.notifier)) break;
  }
  source.Done(delivered);
  return true;
}

}  // namespace host
