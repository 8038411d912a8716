// COM for one request on an endpoint's server thread: the multithreaded apartment, joined for
// the request and left after it (the service itself keeps the apartment alive).
#pragma once

#include <objbase.h>

namespace endpoints {

class ComForThisThread {
 public:
  ComForThisThread() : started_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComForThisThread() {
    if (started_) CoUninitialize();
  }
  ComForThisThread(const ComForThisThread&) = delete;
  ComForThisThread& operator=(const ComForThisThread&) = delete;
  explicit operator bool() const { return started_; }

 private:
  bool started_;
};

}  // namespace endpoints
