// When a run's indications have settled: nothing queued in the module, nothing on its way
// to the output.
#pragma once

#include <chrono>

#include <holders.h>

#include "run/stop_signals.h"
#include "wmi_service.h"

namespace host {

// "Drained and delivered": the module has handed every record it queued to the service (its
// drained event), and the service has delivered every indication published so far to the
// printer, which has written it or given up on it. Only then has a round nothing left on its way.
class DeliveryWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the module's drained event; false while no indication provider of the module exists.
  bool Open();

  // Waits until drained and delivered; false when a stop signal (if `signals` is given) or
  // `deadline` came first. Signals and the deadline are looked at every 50 ms; the end of
  // delivery is seen at once.
  bool Wait(WmiService& service, StopSignals* signals, Clock::time_point deadline = Clock::time_point::max());

 private:
  unique_handle drained_;
};

}  // namespace host
