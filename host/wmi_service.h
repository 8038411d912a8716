// The WMI service stand-in as one host process runs it: the repository, the services behind
// the locator, the provider host with the host's own classes, and event delivery.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <holders.h>
#include <wbemcli.h>

#include "instances.h"
#include "wbem/repository/repository.h"

namespace host {

class WmiService {
 public:
  WmiService();
  ~WmiService();
  WmiService(const WmiService&) = delete;
  WmiService& operator=(const WmiService&) = delete;

  // Opens the machine's repository and registers the locator with COM. The calling thread
  // is in the multithreaded apartment.
  wbem::Status Start();
  // Serves the instances of `className` in `ns` from `source`.
  void ServeClass(const std::string& ns, const std::string& className, InstanceSource source);
  // Starts event delivery: polling and the permanent subscriptions.
  wbem::Status StartEvents();
  // What kept a permanent subscription from starting, one line each.
  std::vector<std::string> Problems() const;
  // Told of each such problem as it arises, on the thread that meets it; set before StartEvents.
  void SetProblemReporter(std::function<void(const std::string& problem)> reporter);
  // Waits until everything published so far has been delivered.
  void Flush();
  // Waits until the subscriptions of namespace `ns` have been handed everything published so
  // far; false when `deadline` came first.
  bool FlushNamespaceUntil(std::u16string_view ns, std::chrono::steady_clock::time_point deadline);
  // Whether the event providers of `ns` can say when they are drained: the module's indication
  // provider can once it is loaded (its queue-drained event, monitor/queue_events.h).
  bool CanWaitDelivered(std::u16string_view ns) const;
  // Waits until the event providers of `ns` have nothing queued or on its way and every
  // subscription of `ns` has been handed what they indicated; false when `deadline` came first.
  bool WaitDeliveredUntil(std::u16string_view ns, std::chrono::steady_clock::time_point deadline);
  // Releases every provider and stops delivery.
  void Stop();
  wbem::Repository& repository();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace host
