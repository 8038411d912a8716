#include "endpoints/wsman/endpoint.h"

#include <utility>

namespace endpoints::wsman {
namespace {

constexpr char kSoapType[] = "application/soap+xml;charset=UTF-8";

class WsmanHandler final : public http::Handler {
 public:
  WsmanHandler(std::shared_ptr<Service> service, std::function<wbem::Result<Caller>(const Credentials&)> login)
      : service_(std::move(service)), login_(std::move(login)) {}

  std::optional<http::Response> Admit(http::Request& request) override {
    if (request.url != kPath) return http::Response{404, "not found: WS-Management is served at /wsman\n", "text/plain; charset=utf-8", {}};
    if (request.method != "POST") {
      return http::Response{405, "only POST\n", "text/plain; charset=utf-8", {{"Allow", "POST"}}};
    }
    const std::optional<std::string> header = request.Header("Authorization");
    const std::optional<Credentials> credentials = header ? ParseBasicAuthorization(*header) : std::nullopt;
    if (!credentials) return Unauthorized();
    auto caller = login_(*credentials);
    if (!caller.ok()) return Unauthorized();
    request.context = std::move(caller).value();
    return std::nullopt;
  }

  http::Response Answer(http::Request& request) override {
    const Reply reply = request.bodyTooLarge
                            ? FaultReply(EncodingLimit("the request is larger than " +
                                                       std::to_string(kMaxEnvelopeBytes) + " bytes"),
                                         "")
                            : service_->Handle(request.body, std::any_cast<const Caller&>(request.context));
    return http::Response{reply.status, reply.body, kSoapType, {}};
  }

 private:
  static http::Response Unauthorized() {
    return http::Response{401, "", "text/plain; charset=utf-8", {{"WWW-Authenticate", "Basic realm=\"wmihost\""}}};
  }

  std::shared_ptr<Service> service_;
  std::function<wbem::Result<Caller>(const Credentials&)> login_;
};

}  // namespace

wbem::Result<std::unique_ptr<Endpoint>> Endpoint::Start(EndpointOptions options) {
  const bool tls = !options.certificatePem.empty() || !options.keyPem.empty();
  if (!tls && !options.where.loopback) {
    return wbem::MakeError(WBEM_E_INVALID_PARAMETER, "plain HTTP is served only on a loopback address, not on " +
                                                         options.where.text + ": give a certificate and key");
  }
  std::unique_ptr<Endpoint> endpoint(new Endpoint);
  endpoint->service_ = std::make_shared<Service>(std::move(options.service));
  // Before the first request, so that a client never finds its durable subscription missing.
  auto restored = endpoint->service_->RestoreDurable();
  if (!restored.ok()) return restored.error();
  endpoint->restored_ = std::move(restored).value();
  http::Options server;
  server.certificatePem = std::move(options.certificatePem);
  server.keyPem = std::move(options.keyPem);
  server.maxBodyBytes = kMaxEnvelopeBytes;
  server.timeoutSeconds = options.timeoutSeconds;
  auto started = http::Server::Start(options.where, std::move(server),
                                     std::make_shared<WsmanHandler>(endpoint->service_, std::move(options.login)));
  if (!started.ok()) return started.error();
  endpoint->server_ = std::move(started).value();
  return endpoint;
}

}  // namespace endpoints::wsman
