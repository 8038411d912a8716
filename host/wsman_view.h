// The WS-Management endpoint of `wmihost run`: its options checked, the certificate and key
// read, and the endpoint started on the address given.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "endpoints/wsman/endpoint.h"

namespace host {

struct WsmanOptions {
  std::optional<std::string> listen;  // ADDRESS[:PORT]
  std::optional<std::string> certificateFile, keyFile;
  bool insecureHttp = false;
};

// The file under the machine root that keeps the durable event subscriptions.
std::string DurableSubscriptionsPath();

// A usage error of the options alone (before anything starts), or nullopt.
std::optional<std::string> CheckWsmanOptions(const WsmanOptions& options);

class WsmanPublisher {
 public:
  // Starts the endpoint when `options.listen` is given; false, with the reason written to
  // `err`, when it cannot be served (the run then stops).
  bool Start(const WsmanOptions& options, std::ostream& err);
  // The operations of the endpoint started, for the local socket; null when none was.
  std::shared_ptr<endpoints::wsman::Service> service() const {
    return endpoint_ ? endpoint_->sharedService() : nullptr;
  }

 private:
  std::unique_ptr<endpoints::wsman::Endpoint> endpoint_;
};

// WS-Management on the local socket: the operations of `run --wsman` when it was given,
// otherwise ones of its own, started on the first such connection so that a plain `run`
// carries nothing of it until asked. Those keep no durable subscription: the file is the
// endpoint's, which may run next time.
class LocalWsman {
 public:
  explicit LocalWsman(std::shared_ptr<endpoints::wsman::Service> shared) : shared_(std::move(shared)) {}
  // Called on the local socket's threads.
  void Serve(endpoints::unique_fd connection, endpoints::Caller caller);

 private:
  std::mutex mutex_;
  std::shared_ptr<endpoints::wsman::Service> shared_;
  std::unique_ptr<endpoints::wsman::LocalEndpoint> endpoint_;  // mutex_; once started
  bool failed_ = false;                                         // mutex_; it could not start
};

}  // namespace host
