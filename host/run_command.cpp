#include "run_command.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <windows.h>

#include "disk_watch.h"
#include "indication_printer.h"
#include "line_output.h"
#include "metrics_view.h"
#include "monitor/queue_events.h"
#include "other_accounts.h"
#include "replay.h"
#include "session.h"
#include "thresholds.h"
#include "watcher_lock.h"
#include "wmi_client.h"

namespace host {

namespace {

constexpr int kProviderStartMs = 30000;
// How long a run stopping on a signal waits for the indications already on their way (a
// service manager gives a stop only a few seconds); what is not written by then is dropped.
constexpr auto kStopLimit = std::chrono::seconds(5);
// How often a wait looks for a stop signal or its deadline.
constexpr int kStepMs = 50;

using Clock = std::chrono::steady_clock;

// SIGINT and SIGTERM are blocked in every thread and taken only by the main loop's waits, so
// shutdown always runs on the main thread in order.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  // Waits up to `ms` for a stop signal; true when one came.
  bool WaitFor(int ms) {
    if (stopped_) return true;
    timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
    siginfo_t info;
    for (;;) {
      const int sig = sigtimedwait(&set_, &info, &timeout);
      if (sig == SIGINT || sig == SIGTERM) return stopped_ = true;
      if (sig < 0 && errno == EINTR) continue;
      return false;
    }
  }
  bool Stopped() { return WaitFor(0); }

 private:
  sigset_t set_, previous_;
  bool stopped_ = false;
};

// The latest reading of every disk: what the disk instance provider serves, and the
// PreviousInstance of the next event.
class DiskBoard {
 public:
  std::vector<DiskReading> Snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<DiskReading> out;
    for (const auto& [name, reading] : latest_) out.push_back(reading);
    return out;
  }
  // Stores `reading`; returns the previous one (the same when the disk is new).
  DiskReading Update(const DiskReading& reading) {
    std::lock_guard lock(mutex_);
    auto [it, added] = latest_.try_emplace(reading.name, reading);
    DiskReading previous = it->second;
    it->second = reading;
    return added ? reading : previous;
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    latest_.erase(name);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, DiskReading> latest_;
};

// Rewrites the permanent filter's WITHIN period to the polling interval.
HRESULT SetFilterInterval(int seconds) {
  com_ptr<IWbemServices> ns;
  HRESULT hr = ConnectNamespace("root\\CIMv2", ns);
  if (FAILED(hr)) return hr;
  com_ptr<IWbemClassObject> filter;
  hr = GetObjectByPath(ns.get(), "__EventFilter.Name=\"QXDiskThresholdFilter\"", filter);
  if (FAILED(hr)) return hr;
  const std::string query = "SELECT * FROM __InstanceModificationEvent WITHIN " + std::to_string(seconds) +
                            " WHERE TargetInstance ISA 'Win32_PerfFormattedData_PerfDisk_LogicalDisk'";
  if (GetString(filter.get(), u"Query") == query) return S_OK;
  hr = PutString(filter.get(), u"Query", query);
  if (SUCCEEDED(hr)) hr = ns->PutInstance(filter.get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr);
  return hr;
}

// The disk state board with what feeding it needs.
struct WatchedState {
  DiskStateKeeper& keeper;
  IWbemServices* thresholds;
  IWbemServices* qxq;
  // Waits until the module's indications of the round are delivered, so that a disk's
  // cleared indication comes after the alerts it clears.
  std::function<void()> waitDelivered;
};

// Hands one round of readings to the consumer as modification events, each with the disk's
// previous reading. Returns once the service has delivered them.
HRESULT DeliverRound(Session& session, IWbemServices* cimv2, DiskBoard& board, const std::vector<DiskReading>& readings,
                     WatchedState& watched) {
  if (readings.empty()) return S_OK;
  // The board has the round before the module does, so its indications find their disk.
  const RoundOutcome outcome = watched.keeper.Apply(watched.thresholds, readings);
  com_ptr<IWbemClassObject> diskClass, eventClass;
  HRESULT hr = GetObjectByPath(cimv2, kDiskClass, diskClass);
  if (SUCCEEDED(hr)) hr = GetObjectByPath(cimv2, "__InstanceModificationEvent", eventClass);
  if (FAILED(hr)) return hr;
  ObjectList events;
  for (const DiskReading& reading : readings) {
    const DiskReading previous = board.Update(reading);
    com_ptr<IWbemClassObject> before, after, event;
    hr = BuildDiskInstance(diskClass.get(), previous, before);
    if (SUCCEEDED(hr)) hr = BuildDiskInstance(diskClass.get(), reading, after);
    if (SUCCEEDED(hr)) hr = BuildModificationEvent(eventClass.get(), before.get(), after.get(), event);
    if (FAILED(hr)) return hr;
    events.push_back(event);
  }
  std::vector<IWbemClassObject*> raw;
  for (auto& event : events) raw.push_back(event.get());
  hr = session.diskEvents().Indicate(static_cast<LONG>(raw.size()), raw.data());
  // The next round starts once the consumer has this one.
  session.service().Flush();
  if (!outcome.cleared.empty()) watched.waitDelivered();
  const HRESULT cleared = watched.keeper.RaiseCleared(watched.qxq, session.stateEvents(), outcome);
  return FAILED(hr) ? hr : cleared;
}

HRESULT GiveNewDisksDefaults(IWbemServices* thresholds, const std::vector<DiskReading>& readings,
                             std::ostream& err) {
  std::vector<std::string> names, added;
  for (const auto& r : readings) names.push_back(r.name);
  const HRESULT hr = EnsureDefaultThresholds(thresholds, names, added);
  for (const auto& disk : added) {
    err << "wmihost: " << disk << ": default thresholds, warning " << kDefaultWarning << "% and critical "
        << kDefaultCritical << "% used\n";
  }
  return hr;
}

// The printer's subscriptions: the module's indications and the host's cleared ones.
class Subscription {
 public:
  ~Subscription() { Cancel(); }
  HRESULT Start(IWbemObjectSink* printer) {
    HRESULT hr = ConnectNamespace("root\\QXQ", ns_);
    if (FAILED(hr)) return hr;
    printer_ = printer;
    for (const char* cls : {"QX_DiskThresholdIndication", "QX_DiskThresholdClearedIndication"}) {
      unique_bstr language = MakeBstr("WQL");
      unique_bstr query = MakeBstr(std::string("SELECT * FROM ") + cls);
      hr = ns_->ExecNotificationQueryAsync(language.get(), query.get(), 0, nullptr, printer);
      if (FAILED(hr)) return hr;
      ++started_;
    }
    return hr;
  }
  // Ends the subscriptions; the module's provider is released and delivers what it has queued.
  void Cancel() {
    // Each cancel by the sink ends one of its subscriptions.
    for (; started_ > 0; --started_) ns_->CancelAsyncCall(printer_.get());
    printer_ = nullptr;
  }

 private:
  com_ptr<IWbemServices> ns_;
  com_ptr<IWbemObjectSink> printer_;
  int started_ = 0;
};

// "Drained and delivered": the module has handed every record it queued to the service (its
// drained event), and the service has delivered every indication published so far to the
// printer, which has written it or given up on it. Only then has a round nothing left on its way.
class DeliveryWatch {
 public:
  // Opens the module's drained event; false while no indication provider of the module exists.
  bool Open() {
    drained_.reset(OpenEventW(SYNCHRONIZE, FALSE, QUEUE_DRAINED_EVENT_NAME));
    return static_cast<bool>(drained_);
  }

  // Waits until drained and delivered; false when a stop signal (if `signals` is given) or
  // `deadline` came first. Signals and the deadline are looked at every kStepMs; the end of
  // delivery is seen at once.
  bool Wait(WmiService& service, StopSignals* signals, Clock::time_point deadline = Clock::time_point::max()) {
    auto keepWaiting = [&] { return !(signals && signals->Stopped()) && Clock::now() < deadline; };
    while (WaitForSingleObject(drained_.get(), StepMs(deadline)) != WAIT_OBJECT_0) {
      if (!keepWaiting()) return false;
    }
    while (!service.FlushUntil(std::min(Clock::now() + std::chrono::milliseconds(kStepMs), deadline))) {
      if (!keepWaiting()) return false;
    }
    return true;
  }

 private:
  static DWORD StepMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, kStepMs));
  }

  unique_handle drained_;
};

// Writes a run makes that delivery does not need (a new disk's default thresholds, the
// filter's period): one that fails for want of space is reported once, readings are still
// delivered, and the write is tried again every round until it goes through.
class DeferredWrites {
 public:
  explicit DeferredWrites(std::ostream& err) : err_(err) {}
  // False when `hr` is a failure that must stop the run.
  bool Tolerate(const std::string& what, HRESULT hr) {
    if (SUCCEEDED(hr)) {
      if (pending_.erase(what)) err_ << "wmihost: notice: the machine root has space again: " << what << " done\n";
      return true;
    }
    if (!IsDiskFull(hr)) return false;
    if (pending_.insert(what).second) {
      err_ << "wmihost: notice: cannot " << what << ": " << HResultText(hr) << "; trying again every round\n";
    }
    return true;
  }
  bool Pending(const std::string& what) const { return pending_.count(what) != 0; }

 private:
  std::ostream& err_;
  std::set<std::string> pending_;
};

constexpr char kSetInterval[] = "set the polling interval of the event filter";
constexpr char kStoreDefaults[] = "store the default thresholds of new disks";

// What a round writes before its readings are delivered; a failure here that is not for want
// of space holds the round back.
HRESULT PrepareRound(IWbemServices* thresholds, const std::vector<DiskReading>& disks, int intervalSeconds,
                     DeferredWrites& writes, std::ostream& err) {
  if (writes.Pending(kSetInterval)) writes.Tolerate(kSetInterval, SetFilterInterval(intervalSeconds));
  const HRESULT hr = GiveNewDisksDefaults(thresholds, disks, err);
  return writes.Tolerate(kStoreDefaults, hr) ? S_OK : hr;
}

int Fail(std::ostream& err, const std::string& what, HRESULT hr) {
  err << "wmihost run: " << what << ": " << HResultText(hr) << "\n";
  return 1;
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

}  // namespace

int RunMonitorCommand(const Command& command, FILE* out, std::ostream& err) {
  std::string error;
  WatcherLock watcher;
  if (!watcher.Acquire(error)) {
    err << "wmihost run: " << error << "\n";
    return 1;
  }
  // A replay is read whole first: a malformed line stops the run before anything is delivered.
  ReplayScript replay;
  if (command.readingsFile) {
    replay = LoadReplayFile(*command.readingsFile);
    if (replay.error) {
      err << "wmihost run: " << *command.readingsFile << ":" << replay.error->line << ": " << replay.error->message
          << "\n";
      return 1;
    }
  }
  StopSignals signals;
  auto board = std::make_shared<DiskBoard>();
  SessionOptions options;
  options.progress = &err;
  if (command.readingsFile) {
    options.disks = [board] { return board->Snapshot(); };
  } else {
    options.disks = ReadDisks;
  }
  auto session = Session::Open(std::move(options), error);
  if (!session) {
    err << "wmihost run: " << error << "\n";
    return 1;
  }
  DeferredWrites writes(err);
  auto otherAccounts = ServeOtherAccounts(err);
  HRESULT hr = SetFilterInterval(command.intervalSeconds);
  if (!writes.Tolerate(kSetInterval, hr)) return Fail(err, "cannot set the polling interval of the event filter", hr);

  auto output = std::make_shared<LineOutput>(out);
  auto stateBoard = std::make_shared<DiskStateBoard>();
  MetricsPublisher metrics;
  if (!metrics.Start(stateBoard, command.listen, command.textfile, err)) return 1;
  DiskStateKeeper keeper(stateBoard, ReadMachineFacts().computerName, err);
  com_ptr<IWbemObjectSink> printer = MakeIndicationPrinter(output, command.format, stateBoard);
  Subscription subscription;
  hr = subscription.Start(printer.get());
  if (FAILED(hr)) return Fail(err, "cannot subscribe to QX_DiskThresholdIndication", hr);
  if (!session->diskEvents().WaitAttached(kProviderStartMs)) {
    return Fail(err, "the service did not start the disk event provider", WBEM_E_PROVIDER_NOT_FOUND);
  }
  DeliveryWatch delivery;
  if (!delivery.Open()) {
    return Fail(err, "cannot open the module's queue-drained event", HRESULT_FROM_WIN32(GetLastError()));
  }
  com_ptr<IWbemServices> cimv2, thresholds;
  hr = ConnectNamespace("root\\CIMv2", cimv2);
  if (FAILED(hr)) return Fail(err, "cannot open root\\CIMv2", hr);
  hr = ConnectNamespace(kThresholdNamespace, thresholds);
  if (FAILED(hr)) return Fail(err, std::string("cannot open ") + kThresholdNamespace, hr);
  com_ptr<IWbemServices> qxq;
  hr = ConnectNamespace("root\\QXQ", qxq);
  if (FAILED(hr)) return Fail(err, "cannot open root\\QXQ", hr);
  WatchedState watched{keeper, thresholds.get(), qxq.get(), [&] { delivery.Wait(session->service(), &signals); }};

  if (command.readingsFile) {
    size_t round = 0;
    for (const ReplayRound& readings : replay.rounds) {
      if (round > 0 && command.paceMs > 0 ? signals.WaitFor(command.paceMs) : signals.Stopped()) break;
      std::vector<DiskReading> disks;
      for (const auto& r : readings) {
        DiskReading reading;
        reading.name = r.disk;
        reading.percentFree = r.percentFree;
        disks.push_back(std::move(reading));
      }
      hr = PrepareRound(thresholds.get(), disks, command.intervalSeconds, writes, err);
      if (SUCCEEDED(hr)) hr = DeliverRound(*session, cimv2.get(), *board, disks, watched);
      if (FAILED(hr)) return Fail(err, "round " + std::to_string(round + 1) + " of the replay", hr);
      metrics.Round(disks, err);
      ++round;
    }
    err << "wmihost: replayed " << round << " round(s)\n";
    if (command.once) {
      delivery.Wait(session->service(), &signals);
    } else {
      signals.WaitFor(INT32_MAX);
    }
  } else {
    std::vector<DiskReading> previous;
    for (;;) {
      std::vector<DiskReading> now = ReadDisks();
      ReportDiskChanges(previous, now, *board, keeper, err);
      hr = PrepareRound(thresholds.get(), now, command.intervalSeconds, writes, err);
      if (SUCCEEDED(hr)) hr = DeliverRound(*session, cimv2.get(), *board, now, watched);
      if (FAILED(hr)) err << "wmihost: notice: a round of readings was not delivered: " << HResultText(hr) << "\n";
      metrics.Round(now, err);
      previous = std::move(now);
      if (command.once) {
        delivery.Wait(session->service(), &signals);
        break;
      }
      if (signals.WaitFor(command.intervalSeconds * 1000)) break;
    }
  }
  // On a stop signal, indications may still be in the module's queue or on their way to the
  // output: they get a bounded time, and whatever the output has not taken by then is dropped,
  // so a reader that stopped reading cannot hold the stop.
  const bool gaveUp = signals.Stopped() && !delivery.Wait(session->service(), nullptr, Clock::now() + kStopLimit);
  if (gaveUp) output->GiveUp();
  session->service().Flush();
  subscription.Cancel();
  session->service().Flush();
  otherAccounts.reset();
  session.reset();
  err << "wmihost: stopped after " << output->written() << " indication(s)";
  if (output->dropped() > 0) err << "; " << output->dropped() << " not written (the output did not take them)";
  err << "\n";
  if (gaveUp) {
    // The module's worker may still be firing what it had queued, into a service that has
    // stopped; it is not ours to join. Static destructors must not run under it, so the
    // process ends here, with its output flushed.
    err.flush();
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}

}  // namespace host
