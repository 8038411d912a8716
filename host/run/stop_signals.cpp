#include "run/stop_signals.h"

#include <cerrno>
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
  timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
  siginfo_t info;
  for (;;) {
    const int sig = sigtimedwait(&set_, &info, &timeout);
    if (sig == SIGINT || sig == SIGTERM) return stopped_ = true;
    if (sig < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace host
