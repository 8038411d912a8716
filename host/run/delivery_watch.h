// When a run's indications have settled: nothing queued in the module, nothing on its way
// to the output.
#pragma once

#include <chrono>

#include "run/stop_signals.h"
#include "wmi_service.h"

namespace host {

// "Drained and delivered", as the service tells it for the namespace of the run's indications:
// the module has handed every record it queued to the service, and the service has delivered
// every indication published so far to the printer, which has written it or given up on it.
// Only then has a round nothing left on its way.
class DeliveryWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // False while the service cannot tell (no indication provider of the module is loaded).
  static bool Available(WmiService& service);

  // Waits until drained and delivered; false when a stop signal (if `signals` is given) or
  // `deadline` came first. Signals and the deadline are looked at every 50 ms; the end of
  // delivery is seen at once.
  static bool Wait(WmiService& service, StopSignals* signals, Clock::time_point deadline = Clock::time_point::max());
};

}  // namespace host
