// The WS-Management endpoint: POST /wsman over HTTPS (or plain HTTP on a loopback address
// only), each request authenticated by HTTP Basic before its body is read, then answered
// by the operations of endpoints/wsman/service.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "endpoints/http/server.h"
#include "endpoints/metrics_server.h"
#include "endpoints/unique_fd.h"
#include "endpoints/wsman/login.h"
#include "endpoints/wsman/service.h"

namespace endpoints::wsman {

inline constexpr uint16_t kDefaultHttpsPort = 5986;
inline constexpr uint16_t kDefaultHttpPort = 5985;
inline constexpr char kPath[] = "/wsman";

struct EndpointOptions {
  ListenAddress where;
  std::string certificatePem, keyPem;  // both empty: plain HTTP, refused unless `where` is loopback
  ServiceOptions service;
  unsigned timeoutSeconds = 30;
  // Who a request's credentials are; the PAM login unless a benchmark replaces it.
  std::function<wbem::Result<Caller>(const Credentials&)> login = &Login;
};

class Endpoint {
 public:
  static wbem::Result<std::unique_ptr<Endpoint>> Start(EndpointOptions options);
  uint16_t port() const { return server_->port(); }
  Service& service() { return *service_; }
  // The same operations for the local socket's WS-Management connections.
  std::shared_ptr<Service> sharedService() const { return service_; }
  // The durable subscriptions of an earlier run started again before the first request.
  const Service::Restored& restored() const { return restored_; }

 private:
  std::shared_ptr<Service> service_;
  Service::Restored restored_;
  std::unique_ptr<http::Server> server_;
};

// WS-Management on connections accepted by the local socket: plain HTTP (the socket is this
// machine's), each connection's caller known by its peer credentials instead of a login.
class LocalEndpoint {
 public:
  // Serves the operations of `service`, shared with an Endpoint when one runs.
  static wbem::Result<std::unique_ptr<LocalEndpoint>> Start(std::shared_ptr<Service> service,
                                                            unsigned timeoutSeconds = 30);
  // Serves `connection` as `caller`; false, with it closed, when no more can be served now.
  bool Serve(unique_fd connection, Caller caller);
  Service& service() { return *service_; }

 private:
  std::shared_ptr<Service> service_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace endpoints::wsman
