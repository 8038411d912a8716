#include "run/delivery_watch.h"

#include <algorithm>

#include "run/subscription.h"

namespace host {

bool DeliveryWatch::Available(WmiService& service) { return service.CanWaitDelivered(kIndicationNamespace); }

bool DeliveryWatch::Wait(WmiService& service, StopSignals* signals, Clock::time_point deadline) {
  // How often a wait looks for a stop signal or its deadline.
  constexpr auto kStep = std::chrono::milliseconds(50);
  while (!service.WaitDeliveredUntil(kIndicationNamespace, std::min(Clock::now() + kStep, deadline))) {
    if ((signals && signals->Stopped()) || Clock::now() >= deadline) return false;
  }
  return true;
}

}  // namespace host
