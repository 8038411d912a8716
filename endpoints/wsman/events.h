// What event subscriptions need beside the service: the asked-for expiry read from its
// xs:duration or xs:dateTime text, and the bounded buffer a pull subscription's events wait
// in until the subscriber pulls them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <holders.h>
#include <wbemcli.h>

#include "endpoints/wsman/fault.h"
#include "wbem/object/result.h"

namespace endpoints::wsman {

// How long from `now` the subscription asks to live: "PT30S", "P1DT2H", or a dateTime
// ("2026-12-26T12:00:00Z", an offset or none, read as UTC). Fault wse:InvalidExpirationTime
// when the text is neither, or names no time to come.
wbem::Result<std::chrono::seconds, Fault> ParseExpires(std::string_view text,
                                                       std::chrono::system_clock::time_point now);

// "PT3600S"
std::string DurationText(std::chrono::seconds duration);

// Events rendered as the CIM binding writes them, in the order they came, at most `capacity`;
// when full the oldest goes and is counted, so that the subscriber learns how many it missed.
// Past its subscription's deadline (on the `now` clock) it takes no more.
class EventBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  EventBuffer(size_t capacity, std::function<Clock::time_point()> now)
      : capacity_(capacity), now_(std::move(now)) {}
  void SetDeadline(Clock::time_point deadline);
  bool Expired();
  void Push(std::string item);
  struct Taken {
    std::vector<std::string> items;
    size_t dropped = 0;  // lost before the first of items since the last take
  };
  Taken Take(size_t max);
  // Waits until there is something to take or the buffer is closed; nullopt once closed.
  std::optional<Taken> TakeWaiting(size_t max);
  // Waits up to `limit` until there is something to take; false when there is not (or it is closed).
  bool WaitForItems(std::chrono::milliseconds limit);
  // Waits up to `delay`; false when closed meanwhile (or before).
  bool PauseUnlessClosed(std::chrono::milliseconds delay);
  void Close();
  bool closed();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;  // mutex_
  size_t capacity_;
  std::function<Clock::time_point()> now_;
  Clock::time_point deadline_ = Clock::time_point::max();  // mutex_
  std::deque<std::string> items_;  // mutex_
  size_t dropped_ = 0;             // mutex_
};

// The sink the service delivers a subscription's events to: each is written under `uriBase`
// into `buffer`.
com_ptr<IWbemObjectSink> MakeBufferSink(std::shared_ptr<EventBuffer> buffer, std::string uriBase);

}  // namespace endpoints::wsman
