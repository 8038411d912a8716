// The WS-Management endpoint of `wmihost run`: its options checked, the certificate and key
// read, and the endpoint started on the address given.
#pragma once

#include <memory>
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

 private:
  std::unique_ptr<endpoints::wsman::Endpoint> endpoint_;
};

}  // namespace host
