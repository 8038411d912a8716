#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace host {

ServiceNotifier::ServiceNotifier() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // At least 1 ms, so a tiny period still makes the loop feed rather than spin.
    feedPeriodMs_ = static_cast<int>(std::clamp<uint64_t>(usec / 2000, 1, INT32_MAX));
  }
}

// Failures are not reported: without a listening manager the run goes on as it would
// without one.
void ServiceNotifier::Ready() const { sd_notify(0, "READY=1"); }

void ServiceNotifier::Alive() const {
  if (feedPeriodMs_) sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::Stopping() const { sd_notify(0, "STOPPING=1"); }

}  // namespace host
