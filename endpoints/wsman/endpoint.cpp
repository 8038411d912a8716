/*
 * Connects the WS-Management service to the HTTP server. For a request the server calls Admit
 * first, which checks path and method, identifies the caller and stores it in the request's
 * context; Answer then relies on that context to run the operation. How a caller is identified is
 * a function given to the handler: a Basic login for Endpoint, the connection's own caller for
 * LocalEndpoint. Both endpoints hold their Service by shared pointer, so one Service can stand
 * behind the two.
 */
#include "endpoints/wsman/endpoint.h"

#include <utility>

namespace endpoints::wsman {
namespace {

constexpr char kSoapType[] = "application/soap+xml;charset=UTF-8";

// Who sent a request, from its headers or its connection; nullopt: not known, refused.
using Identify = std::function<std::optional<Caller>(const http::Request&)>;

class WsmanHandler final : public http::Handler {
 public:
  WsmanHandler(std::shared_ptr<Service> service, Identify identify)
      : service_(std::move(service)), identify_(std::move(identify)) {}

  // A returned response refuses the request, and nullopt lets it go on to Answer. Path and method
  // are checked first, so a request that fails there costs no login.
  std::optional<http::Response> Admit(http::Request& request) override {
    // The comparison is exact: /wsman/ or /wsman with a query string gets the 404.
    if (request.url != kPath) return http::Response{404, "not found: WS-Management is served at /wsman\n", "text/plain; charset=utf-8", {}};
    if (request.method != "POST") {
      return http::Response{405, "only POST\n", "text/plain; charset=utf-8", {{"Allow", "POST"}}};
    }
    std::optional<Caller> caller = identify_(request);
    if (!caller) return Unauthorized();
    request.context = std::move(*caller);
    return std::nullopt;
  }

  http::Response Answer(http::Request& request) override {
    // An oversized request is answered with a SOAP fault, which a WS-Management client can parse,
    // and does not reach the service. Otherwise the cast needs the Caller that Admit stored; it
    // throws std::bad_any_cast when the context holds something else.
    const Reply reply = request.bodyTooLarge
                            ? FaultReply(EncodingLimit("the request is larger than " +
                                                       std::to_string(kMaxEnvelopeBytes) + " bytes"),
                                         "")
                            : service_->Handle(request.body, std::any_cast<const Caller&>(request.context));
    return http::Response{reply.status, reply.body, kSoapType, {}};
  }

 private:
  // A missing header, a malformed one and a failed login all end in this same answer, so the
  // client does not learn which it was.
  static http::Response Unauthorized() {
    return http::Response{401, "", "text/plain; charset=utf-8", {{"WWW-Authenticate", "Basic realm=\"wmihost\""}}};
  }

  std::shared_ptr<Service> service_;
  Identify identify_;
};

// The login function is moved into the returned closure and runs again for every request with
// well-formed credentials; nothing is remembered between requests here. The reason for a failed
// login is dropped.
Identify ByBasicLogin(std::function<wbem::Result<Caller>(const Credentials&)> login) {
  return [login = std::move(login)](const http::Request& request) -> std::optional<Caller> {
    const std::optional<std::string> header = request.Header("Authorization");
    const std::optional<Credentials> credentials = header ? ParseBasicAuthorization(*header) : std::nullopt;
    if (!credentials) return std::nullopt;
    auto caller = login(*credentials);
    if (!caller.ok()) return std::nullopt;
    return std::move(caller).value();
  };
}

// A connection handed over from the local socket carries its caller, known by its peer credentials.
std::optional<Caller> ByConnection(const http::Request& request) {
  // The pointer form of any_cast gives null when the connection carries no Caller, so such a
  // request is refused with a 401 instead of throwing.
  if (const auto* caller = std::any_cast<Caller>(&request.peer)) return *caller;
  return std::nullopt;
}

}  // namespace

wbem::Result<std::unique_ptr<Endpoint>> Endpoint::Start(EndpointOptions options) {
  const bool tls = !options.certificatePem.empty() || !options.keyPem.empty();
  // Basic credentials are readable by anyone on the path of a plain connection, so without TLS
  // only loopback is accepted. The check comes before anything is built or restored.
  if (!tls && !options.where.loopback) {
    return wbem::MakeError(WBEM_E_INVALID_PARAMETER, "plain HTTP is served only on a loopback address, not on " +
                                                         options.where.text + ": give a certificate and key");
  }
  // From here on an early return destroys the endpoint with what it has so far. Members go in
  // reverse order of declaration, so the server is destroyed before the endpoint gives up its hold
  // on the service.
  std::unique_ptr<Endpoint> endpoint(new Endpoint);
  endpoint->service_ = std::make_shared<Service>(std::move(options.service));
  // Before the first request, so that a client never finds its durable subscription missing.
  auto restored = endpoint->service_->RestoreDurable();
  // A durable list that cannot be restored stops the start.
  if (!restored.ok()) return restored.error();
  endpoint->restored_ = std::move(restored).value();
  http::Options server;
  server.certificatePem = std::move(options.certificatePem);
  server.keyPem = std::move(options.keyPem);
  server.maxBodyBytes = kMaxEnvelopeBytes;
  server.timeoutSeconds = options.timeoutSeconds;
  auto handler = std::make_shared<WsmanHandler>(endpoint->service_, ByBasicLogin(std::move(options.login)));
  auto started = http::Server::Start(options.where, std::move(server), std::move(handler));
  if (!started.ok()) return started.error();
  // The server already runs when it is stored here, so all that a request needs has to be set up
  // above.
  endpoint->server_ = std::move(started).value();
  return endpoint;
}

}  // namespace endpoints::wsman

namespace endpoints::wsman {

// Neither a certificate nor a login is set, and durable subscriptions are not restored here: that
// is done by Endpoint::Start for its own service.
wbem::Result<std::unique_ptr<LocalEndpoint>> LocalEndpoint::Start(std::shared_ptr<Service> service,
                                                                  unsigned timeoutSeconds) {
  std::unique_ptr<LocalEndpoint> endpoint(new LocalEndpoint);
  endpoint->service_ = std::move(service);
  http::Options server;
  server.maxBodyBytes = kMaxEnvelopeBytes;
  server.timeoutSeconds = timeoutSeconds;
  auto started = http::Server::StartForConnections(std::move(server),
                                                   std::make_shared<WsmanHandler>(endpoint->service_, &ByConnection));
  if (!started.ok()) return started.error();
  endpoint->server_ = std::move(started).value();
  return endpoint;
}

// Ownership of the descriptor passes to the server whatever the result, so the caller must not use
// the connection afterwards.
bool LocalEndpoint::Serve(unique_fd connection, Caller caller) {
  return server_->AddConnection(std::move(connection), std::move(caller));
}

}  // namespace endpoints::wsman
