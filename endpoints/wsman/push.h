// Push delivery of a subscription's events: one thread per subscription takes them from its
// buffer in order and POSTs each, as a SOAP envelope with the event action, to the http or
// https URL the subscriber named in NotifyTo. A delivery that fails (no answer within the
// time-out, or a status other than 2xx) is retried with a doubling pause, so that the order
// holds; meanwhile the buffer's bound applies and what it drops is counted in the next
// envelope's wsman:DroppedEvents header.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "endpoints/wsman/events.h"

namespace endpoints::wsman {

struct PushOptions {
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds longestRetry{60000};
};

// True for an absolute http:// or https:// URL with a host.
bool IsPushAddress(std::string_view url);

class PushDelivery {
 public:
  PushDelivery(std::shared_ptr<EventBuffer> buffer, std::string url, std::string identifier, PushOptions options);
  ~PushDelivery();  // closes the buffer and waits for a delivery under way (at most its time-out)
  PushDelivery(const PushDelivery&) = delete;
  PushDelivery& operator=(const PushDelivery&) = delete;

 private:
  void Run();
  bool Post(const std::string& envelope);

  std::shared_ptr<EventBuffer> buffer_;
  std::string url_, identifier_;
  PushOptions options_;
  std::thread worker_;
};

}  // namespace endpoints::wsman
