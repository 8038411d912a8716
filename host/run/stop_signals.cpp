/*
 * Turns SIGINT and SIGTERM into an answer the caller polls for: the constructor blocks both,
 * sigtimedwait takes a pending one, and stopped_ latches it so that later waits return true at
 * once.
 */
#include "run/stop_signals.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace host {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool StopSignals::WaitFor(int ms) {
  if (stopped_) return true;
  // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
  timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
  siginfo_t info;
  for (;;) {
    const int sig = sigtimedwait(&set_, &info, &timeout);
    if (sig == SIGINT || sig == SIGTERM) return stopped_ = true;
    if (sig < 0 && errno == EINTR) continue;
    return false;
  }
}

bool StopSignals::WaitFor(int ms, const ServiceNotifier& notifier) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Even with no time left, a signal already pending is still taken.
    if (left <= 0) return WaitFor(0);
    const auto period = notifier.FeedPeriodMs();
    if (WaitFor(static_cast<int>(period ? std::min<long long>(left, *period) : left))) return true;
    notifier.Alive();
  }
}

}  // namespace host
