// The standard consumers the service is running: one per logical consumer instance, shared by
// every binding to it, each with its own delivery queue (MaximumQueueSize events, the oldest
// dropped when full) and thread, and a record of its last delivery and last failure.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wbem/consumers/standard_consumer.h"
#include "wbem/events/hub.h"

namespace wbem::consumers {

inline constexpr size_t kDefaultQueueSize = 1024;

struct ConsumerState {
  std::u16string ns;
  std::u16string relpath;
  uint64_t delivered = 0;
  uint64_t failed = 0;
  uint64_t dropped = 0;
  std::optional<std::chrono::system_clock::time_point> lastDelivery;
  std::optional<std::chrono::system_clock::time_point> lastFailure;
  std::string lastError;
};

class ConsumerSet {
 public:
  explicit ConsumerSet(Diagnostics log);
  ~ConsumerSet();
  ConsumerSet(const ConsumerSet&) = delete;
  ConsumerSet& operator=(const ConsumerSet&) = delete;

  // What a binding to the standard consumer `instance` (stored in `ns`) hands its events to;
  // refused when the instance does not make a consumer.
  Result<events::EventConsumer> attach(std::u16string_view ns, const ObjectPtr& instance);
  // Waits until every event handed over so far has been delivered (or dropped).
  void flush();
  std::vector<ConsumerState> states() const;

 private:
  struct Runner;
  Diagnostics mLog;
  mutable std::mutex mMutex;
  std::map<std::u16string, std::weak_ptr<Runner>> mRunners;  // folded "ns:relpath"
};

}  // namespace wbem::consumers
