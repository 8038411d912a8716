#include "run/delivery_watch.h"

#include <algorithm>

#include <windows.h>

#include "monitor/queue_events.h"

namespace host {

namespace {

using Clock = DeliveryWatch::Clock;

// How often a wait looks for a stop signal or its deadline.
constexpr int kStepMs = 50;

DWORD StepMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, kStepMs));
}

}  // namespace

bool DeliveryWatch::Open() {
  drained_.reset(OpenEventW(SYNCHRONIZE, FALSE, QUEUE_DRAINED_EVENT_NAME));
  return static_cast<bool>(drained_);
}

bool DeliveryWatch::Wait(WmiService& service, StopSignals* signals, Clock::time_point deadline) {
  auto keepWaiting = [&] { return !(signals && signals->Stopped()) && Clock::now() < deadline; };
  while (WaitForSingleObject(drained_.get(), StepMs(deadline)) != WAIT_OBJECT_0) {
    if (!keepWaiting()) return false;
  }
  while (!service.FlushUntil(std::min(Clock::now() + std::chrono::milliseconds(kStepMs), deadline))) {
    if (!keepWaiting()) return false;
  }
  return true;
}

}  // namespace host
