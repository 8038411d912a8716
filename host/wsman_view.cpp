/*
 * Serves WS-Management in two ways: WsmanPublisher opens a network endpoint from checked options,
 * and LocalWsman answers connections from the local socket. Both can work on one Service, which
 * the publisher hands out once started and LocalWsman takes in its constructor, so the publisher
 * has to start first for it to be shared. Publisher failures go to the caller's stream and return
 * false; a local failure goes to standard error and the client gets a 503.
 */
#include "wsman_view.h"

#include <fstream>
#include <iostream>
#include <string>
#include <sstream>

#include <machine.h>

#include "endpoints/socket_io.h"
#include "host/version.h"

namespace host {
namespace {

// Milliseconds allowed for sending the 503, so a client that does not read cannot hold the serving
// thread for long.
constexpr int kUnavailableWriteMs = 1000;

// An empty file gives an empty string, not nullopt: inserting an empty buffer sets the fail bit on
// `text`, which is not tested.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

// The lock covers only the start and the lookup, so connections are served side by side. The raw
// pointer stays good outside it because endpoint_ is never replaced once set; this object must
// outlive the calls.
void LocalWsman::Serve(endpoints::unique_fd connection, endpoints::Caller caller) {
  endpoints::wsman::LocalEndpoint* endpoint = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A failed start is not tried again: later connections skip this block, so the reason is
    // printed once.
    if (!endpoint_ && !failed_) {
      std::shared_ptr<endpoints::wsman::Service> service = shared_;
      if (!service) {
        endpoints::wsman::ServiceOptions options;
        options.productVersion = kVersion;
        service = std::make_shared<endpoints::wsman::Service>(std::move(options));
      }
      auto started = endpoints::wsman::LocalEndpoint::Start(std::move(service));
      if (started.ok()) {
        endpoint_ = std::move(started).value();
      } else {
        failed_ = true;
        std::cerr << "wmihost run: WS-Management on the local socket could not start: " << started.error().message << "\n";
      }
    }
    endpoint = endpoint_.get();
  }
  if (endpoint) {
    endpoint->Serve(std::move(connection), std::move(caller));
    return;
  }
  // The client is told, not left with a closed connection; the reason went to standard error.
  const std::string body = "WS-Management is not available on this socket now.\r\n";
  // The length includes the body's closing CR LF: 50 characters and 2 more give 52.
  const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The result is dropped because nothing more can be done for this client; the connection closes
  // when `connection` goes out of scope.
  static_cast<void>(endpoints::WriteAll(connection.get(), answer, endpoints::Deadline(kUnavailableWriteMs)));
}

std::string DurableSubscriptionsPath() { return platform::MachineRoot() + "/wmihost-wsman-subscriptions.json"; }

std::optional<std::string> CheckWsmanOptions(const WsmanOptions& options) {
  const bool tlsFiles = options.certificateFile || options.keyFile;
  if (!options.listen) {
    if (tlsFiles || options.insecureHttp) return "--wsman-cert, --wsman-key and --wsman-insecure-http need --wsman";
    return std::nullopt;
  }
  if (options.insecureHttp && tlsFiles) return "--wsman-insecure-http serves plain HTTP: give it no certificate or key";
  // One file without the other is refused too: with only --wsman-cert, tlsFiles is true but
  // keyFile is empty, so this message is returned.
  if (!options.insecureHttp && (!options.certificateFile || !options.keyFile))
    return "--wsman needs --wsman-cert FILE and --wsman-key FILE (or, on a loopback address only, "
           "--wsman-insecure-http)";
  return std::nullopt;
}

bool WsmanPublisher::Start(const WsmanOptions& options, std::ostream& err) {
  // Not being asked to listen is a success; endpoint_ stays null and service() then returns null.
  if (!options.listen) return true;
  // Checked here even if the caller did so before, because the file options are dereferenced below
  // without another test.
  if (const std::optional<std::string> wrong = CheckWsmanOptions(options)) {
    err << "wmihost run: " << *wrong << "\n";
    return false;
  }
  const uint16_t port = options.insecureHttp ? endpoints::wsman::kDefaultHttpPort : endpoints::wsman::kDefaultHttpsPort;
  auto where = endpoints::ParseListenAddress(*options.listen, port, "--wsman");
  if (!where.ok()) {
    err << "wmihost run: " << where.error().message << "\n";
    return false;
  }
  endpoints::wsman::EndpointOptions endpoint;
  endpoint.where = *where;
  if (!options.insecureHttp) {
    const std::optional<std::string> certificate = ReadWhole(*options.certificateFile);
    const std::optional<std::string> key = ReadWhole(*options.keyFile);
    if (!certificate || !key) {
      // When neither file can be read, only the certificate is named.
      err << "wmihost run: cannot read " << (certificate ? "--wsman-key " + *options.keyFile
                                                          : "--wsman-cert " + *options.certificateFile)
          << "\n";
      return false;
    }
    endpoint.certificatePem = *certificate;
    endpoint.keyPem = *key;
  }
  endpoint.service.productVersion = kVersion;
  endpoint.service.durableFile = DurableSubscriptionsPath();
  auto started = endpoints::wsman::Endpoint::Start(std::move(endpoint));
  if (!started.ok()) {
    err << "wmihost run: --wsman: " << started.error().message << "\n";
    return false;
  }
  endpoint_ = std::move(started).value();
  // The port comes from the running endpoint, not from the option. Cutting after the last colon
  // keeps IPv6 addresses whole: "[::1]:0" becomes "[::1]:" followed by the actual port.
  const std::string shown = where->text.substr(0, where->text.rfind(':') + 1) + std::to_string(endpoint_->port());
  err << "wmihost: WS-Management on " << (options.insecureHttp ? "http" : "https") << "://" << shown
      << endpoints::wsman::kPath << (where->loopback ? "" : " (reachable from other machines)") << "\n";
  const endpoints::wsman::Service::Restored& restored = endpoint_->restored();
  // Problems with restored subscriptions are only reported; the endpoint keeps running and Start
  // returns true.
  for (const std::string& problem : restored.problems) err << "wmihost: WS-Management: " << problem << "\n";
  if (restored.resumed + restored.expired > 0)
    err << "wmihost: WS-Management: resumed " << restored.resumed << " durable subscription(s), " << restored.expired
        << " had expired\n";
  return true;
}

}  // namespace host
