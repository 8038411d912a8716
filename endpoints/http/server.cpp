#include "endpoints/http/server.h"

#include <sys/socket.h>

#include <microhttpd.h>

namespace endpoints::http {
namespace {

using wbem::MakeError;

// One request's state between libmicrohttpd's calls of the access handler.
struct Exchange {
  Request request;
  bool refused = false;
  size_t dropped = 0;  // bytes of a too large body read and not kept
};

// How much of a too large body is read and dropped before the client is cut off.
constexpr size_t kDropBoundFactor = 16;

MHD_Result Queue(MHD_Connection* connection, const Response& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result rc = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return rc;
}

MHD_Result Access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* data, size_t* size, void** state) {
  auto* server = static_cast<Server*>(self);
  auto* exchange = static_cast<Exchange*>(*state);
  if (!exchange) {
    exchange = new Exchange;
    *state = exchange;
    exchange->request.method = method;
    exchange->request.url = url;
    exchange->request.connection = connection;
    if (std::optional<Response> refusal = server->handler().Admit(exchange->request)) {
      exchange->refused = true;
      return Queue(connection, *refusal);
    }
    return MHD_YES;
  }
  if (exchange->refused) {
    *size = 0;  // nothing of a refused request's body is kept
    return MHD_YES;
  }
  if (*size != 0) {
    Request& request = exchange->request;
    if (!request.bodyTooLarge && request.body.size() + *size > server->maxBodyBytes()) {
      request.bodyTooLarge = true;
      request.body.clear();
      request.body.shrink_to_fit();
    }
    if (request.bodyTooLarge) {
      // The rest is read and dropped, so the client is not cut off mid-send and gets the
      // answer; past a bound of that, it is cut off.
      exchange->dropped += *size;
      *size = 0;
      if (exchange->dropped > kDropBoundFactor * server->maxBodyBytes()) {
        exchange->refused = true;
        return Queue(connection, server->handler().Answer(request));
      }
      return MHD_YES;
    }
    request.body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  return Queue(connection, server->handler().Answer(exchange->request));
}

void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*state);
  *state = nullptr;
}

}  // namespace

std::optional<std::string> Request::Header(const char* name) const {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

wbem::Result<std::unique_ptr<Server>> Server::Start(const ListenAddress& where, Options options,
                                                    std::shared_ptr<Handler> handler) {
  const bool tls = !options.certificatePem.empty() || !options.keyPem.empty();
  if (tls && (options.certificatePem.empty() || options.keyPem.empty()))
    return MakeError(WBEM_E_INVALID_PARAMETER, "HTTPS needs both a certificate and its key");
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(handler)));
  const Options& o = server->options_;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (where.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (tls) flags |= MHD_USE_TLS;
  auto listening = OpenListenSocket(where);
  if (!listening.ok()) return listening.error();
  unique_fd fd = std::move(listening).value();
  const unsigned threads = o.threads == 0 ? 1 : o.threads;
  if (tls) {
    server->daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Access, server.get(), MHD_OPTION_LISTEN_SOCKET, fd.get(),
        MHD_OPTION_CONNECTION_TIMEOUT, o.timeoutSeconds, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, o.connectionLimit, MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr,
        MHD_OPTION_HTTPS_MEM_CERT, o.certificatePem.c_str(), MHD_OPTION_HTTPS_MEM_KEY, o.keyPem.c_str(),
        MHD_OPTION_END);
  } else {
    server->daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Access, server.get(), MHD_OPTION_LISTEN_SOCKET, fd.get(),
        MHD_OPTION_CONNECTION_TIMEOUT, o.timeoutSeconds, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, o.connectionLimit, MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr,
        MHD_OPTION_END);
  }
  if (!server->daemon_) {
    return MakeError(WBEM_E_FAILED, "cannot start the HTTP" + std::string(tls ? "S" : "") + " server on " + where.text +
                                        (tls ? " (is the certificate or key not PEM, or not a pair?)" : ""));
  }
  static_cast<void>(fd.release());  // the daemon closes it when it stops
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info ? info->port : 0;
  return server;
}

Server::~Server() {
  if (daemon_) MHD_stop_daemon(daemon_);
}

}  // namespace endpoints::http
