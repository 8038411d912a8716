// A service manager's notify protocol (systemd's Type=notify): readiness, the watchdog and the
// stop, sent on the socket NOTIFY_SOCKET names. Without one every call does nothing.
#pragma once

#include <optional>

namespace host {

class ServiceNotifier {
 public:
  // Reads WATCHDOG_USEC (and WATCHDOG_PID, when set, must be this process).
  ServiceNotifier();

  void Ready() const;
  // The loop that delivers readings is alive: feeds the watchdog, if there is one.
  void Alive() const;
  void Stopping() const;

  // The longest the loop may go between two Alive() calls: half the watchdog's period, as
  // the protocol advises, or nothing without a watchdog.
  std::optional<int> FeedPeriodMs() const { return feedPeriodMs_; }

 private:
  std::optional<int> feedPeriodMs_;
};

}  // namespace host
