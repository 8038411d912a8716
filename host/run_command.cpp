#include "run_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <windows.h>

#include "check_summary.h"
#include "disk_watch.h"
#include "exit_codes.h"
#include "indication_printer.h"
#include "line_output.h"
#include "metrics_view.h"
#include "other_accounts.h"
#include "replay.h"
#include "run/deferred_writes.h"
#include "run/delivery_watch.h"
#include "run/disk_board.h"
#include "run/rounds.h"
#include "run/stop_signals.h"
#include "run/subscription.h"
#include "session.h"
#include "thresholds.h"
#include "watch_policy.h"
#include "watcher_lock.h"
#include "wmi_client.h"

namespace host {

namespace {

constexpr int kProviderStartMs = 30000;
// How long a run stopping on a signal waits for the indications already on their way (a
// service manager gives a stop only a few seconds); what is not written by then is dropped.
constexpr auto kStopLimit = std::chrono::seconds(5);

using Clock = DeliveryWatch::Clock;

// Reports why the run could not go on; returns the failure exit code.
int RunFailed(std::ostream& err, const std::string& what, HRESULT hr) {
  err << "wmihost run: " << what << ": " << HResultText(hr) << "\n";
  return kExitFailed;
}

}  // namespace

// The run itself; `finished` is set once the rounds are over. RunMonitorCommand gives a check
// that did not get there the check's exit code for "unknown".
static int Watch(const RunOptions& command, FILE* out, std::ostream& err, bool& finished) {
  WatcherLock watcher;
  if (const wbem::Status locked = watcher.Acquire(); !locked) {
    err << "wmihost run: " << locked.error().message << "\n";
    return kExitFailed;
  }
  // A replay is read whole first: a malformed line stops the run before anything is delivered.
  ReplayScript replay;
  if (command.readingsFile) {
    replay = LoadReplayFile(*command.readingsFile);
    if (replay.error) {
      err << "wmihost run: " << *command.readingsFile << ":" << replay.error->line << ": " << replay.error->message
          << "\n";
      return kExitFailed;
    }
  }
  StopSignals signals;
  const ServiceNotifier notifier;
  auto board = std::make_shared<DiskBoard>();
  SessionOptions options;
  options.progress = &err;
  // The disks served are those watched, as the policies chose them.
  options.disks = [board] { return board->Snapshot(); };
  auto opened = Session::Open(std::move(options));
  if (!opened) {
    err << "wmihost run: " << opened.error().message << "\n";
    return kExitFailed;
  }
  std::unique_ptr<Session> session = std::move(opened).value();
  DeferredWrites writes(err);
  // A check prints its summary only: the alerts go where the bound consumers take them.
  const std::unique_ptr<FILE, int (*)(FILE*)> discard(command.check ? std::fopen("/dev/null", "w") : nullptr,
                                                      &std::fclose);
  auto output = std::make_shared<LineOutput>(command.check ? discard.get() : out);
  auto states = std::make_shared<DiskStateBoard>();
  MetricsPublisher metrics;
  if (!metrics.Start(states, command.listen, command.textfile, err)) return kExitFailed;
  WsmanPublisher wsman;
  if (!wsman.Start(command.wsman, err)) return kExitFailed;
  auto otherAccounts = ServeOtherAccounts(err, std::make_shared<LocalWsman>(wsman.service()));
  DiskStateKeeper keeper(states, ReadMachineFacts().computerName, err);
  com_ptr<IWbemObjectSink> printer = MakeIndicationPrinter(output, command.format, states);
  Subscription subscription;
  HRESULT hr = subscription.Start(printer.get());
  if (FAILED(hr)) return RunFailed(err, "cannot subscribe to the disk indications", hr);
  if (!session->diskEvents().WaitAttached(kProviderStartMs)) {
    return RunFailed(err, "the service did not start the disk event provider", WBEM_E_PROVIDER_NOT_FOUND);
  }
  if (!DeliveryWatch::Available(session->service())) {
    return RunFailed(err, "the service cannot tell when the module's indications are delivered",
                     WBEM_E_PROVIDER_NOT_FOUND);
  }
  com_ptr<IWbemServices> cimv2, thresholds;
  hr = ConnectNamespace("root\\CIMv2", cimv2);
  if (FAILED(hr)) return RunFailed(err, "cannot open root\\CIMv2", hr);
  hr = ConnectNamespace(kThresholdNamespace, thresholds);
  if (FAILED(hr)) return RunFailed(err, std::string("cannot open ") + kThresholdNamespace, hr);
  com_ptr<IWbemServices> qxq;
  hr = ConnectNamespace("root\\QXQ", qxq);
  if (FAILED(hr)) return RunFailed(err, "cannot open root\\QXQ", hr);
  bool policyCreated = false;
  hr = EnsureDefaultPolicy(thresholds.get(), policyCreated);
  if (!writes.Tolerate(kStorePolicy, hr)) return RunFailed(err, std::string("cannot ") + kStorePolicy, hr);
  if (policyCreated) err << "wmihost: stored the default watch policy (every disk, warning 80% and critical 90% used)\n";
  notifier.Ready();

  RoundContext rounds{*session, cimv2.get(), thresholds.get(), qxq.get(), *board, keeper, writes,
                      command.intervalSeconds, err, notifier, [&] { DeliveryWatch::Wait(session->service(), &signals); },
                      [&](const std::vector<DiskReading>& readings) { metrics.Round(readings, err); }};
  const std::unique_ptr<RoundSource> source =
      command.readingsFile ? ReplaySource(replay, command.paceMs, err)
                           : LiveSource(*board, keeper, command.intervalSeconds, command.once, err);
  if (!RunRounds(rounds, *source, signals)) return kExitFailed;
  if (command.once) {
    DeliveryWatch::Wait(session->service(), &signals);
  } else {
    signals.WaitFor(INT32_MAX, notifier);  // a replay's service stays up until a stop; the live rounds end only on one
  }
  notifier.Stopping();
  // On a stop signal, indications may still be in the module's queue or on their way to the
  // output: they get a bounded time, and whatever the output has not taken by then is dropped,
  // so a reader that stopped reading cannot hold the stop.
  const bool gaveUp = signals.Stopped() && !DeliveryWatch::Wait(session->service(), nullptr, Clock::now() + kStopLimit);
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
  finished = true;
  if (command.check) {
    const CheckResult check = SummarizeCheck(states->Snapshot());
    std::fprintf(out, "%s\n", check.line.c_str());
    return check.exitCode;
  }
  return kExitOk;
}

int RunMonitorCommand(const RunOptions& command, FILE* out, std::ostream& err) {
  bool finished = false;
  const int code = Watch(command, out, err, finished);
  // A scheduler reads a run that could not read the disks as "unknown", with one line.
  if (command.check && !finished) {
    std::fprintf(out, "DISK UNKNOWN - wmihost run failed (its standard error says why)\n");
    return kCheckUnknown;
  }
  return code;
}

}  // namespace host
