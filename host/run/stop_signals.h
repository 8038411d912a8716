// How a run learns that it is to stop.
#pragma once

#include <signal.h>

#include "service_notify.h"

namespace host {

// SIGINT and SIGTERM are blocked in every thread and taken only by the main loop's waits, so
// shutdown always runs on the main thread in order.
class StopSignals {
 public:
  StopSignals();
  // Waits up to `ms` for a stop signal; true when one came.
  bool WaitFor(int ms);
  // The same, telling the service manager at its watchdog period that the loop is alive: the
  // loop that delivers readings is the one waiting, so a hung round starves the watchdog.
  bool WaitFor(int ms, const ServiceNotifier& notifier);
  bool Stopped() { return WaitFor(0); }

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t set_, previous_;
  bool stopped_ = false;
};

}  // namespace host
