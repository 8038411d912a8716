/*
 * Runs a libmicrohttpd daemon and turns its callbacks into calls of a Handler. Access gathers each
 * request in an Exchange: Admit sees the headers, the body is collected up to the bound, Answer
 * makes the reply, and Completed frees the Exchange. For connections handed over, AddConnection
 * stores the peer under its descriptor, Connection takes it with TakePeer when the daemon starts
 * the connection, and each request copies it from there. Callbacks may run on several threads at
 * once, so a mutex guards the pending peers.
 */
#include "endpoints/http/server.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <vector>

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
  // The body is copied because `reply` may be a temporary that is gone before the daemon sends it.
  MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result rc = MHD_queue_response(connection, reply.status, response);
  // Gives up only this function's reference; a queued response is kept by the daemon until it is
  // sent.
  MHD_destroy_response(response);
  return rc;
}

// libmicrohttpd calls this several times for one request: first with `*state` null, then for each
// piece of body, last with `*size` zero. Setting `*size` to zero reports the piece as consumed;
// what is left would be offered again.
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
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context) exchange->request.peer = *static_cast<const std::any*>(info->socket_context);
    // A reply queued in this first call spares the daemon the body; MHD_YES without a reply asks
    // for it.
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
    // With a bound of 1000, a body of 900 and a piece of 101 make 1001, so the collected bytes are
    // freed and later pieces are only counted; exactly 1000 still fits.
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
      // The count starts with the whole piece that crossed the bound; at the default of 524288
      // bytes the cut comes past 8388608.
      if (exchange->dropped > kDropBoundFactor * server->maxBodyBytes()) {
        // Marked so that a further call for this request does not answer it a second time.
        exchange->refused = true;
        return Queue(connection, server->handler().Answer(request));
      }
      return MHD_YES;
    }
    request.body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  // `*size` is zero here: the body is complete, empty, or was dropped, which Answer sees from
  // `bodyTooLarge`.
  return Queue(connection, server->handler().Answer(exchange->request));
}

void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*state);
  *state = nullptr;
}

// A connection given to AddConnection() keeps its peer for its whole life: one per request
// would be gone for the second request of a kept-alive connection.
void Connection(void* self, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    // The peer moves to the heap and lives until the closed notification deletes it; a connection
    // from the listening socket has none, and its context is left alone.
    std::any peer = static_cast<Server*>(self)->TakePeer(info->connect_fd);
    if (peer.has_value()) *socketContext = new std::any(std::move(peer));
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    delete static_cast<std::any*>(*socketContext);
    *socketContext = nullptr;
  }
}

}  // namespace

std::optional<std::string> Request::Header(const char* name) const {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

wbem::Result<std::unique_ptr<Server>> Server::Start(const ListenAddress& where, Options options,
                                                    std::shared_ptr<Handler> handler) {
  // Either text alone turns this on, so half a pair is rejected below instead of being served as
  // plain HTTP.
  const bool tls = !options.certificatePem.empty() || !options.keyPem.empty();
  if (tls && (options.certificatePem.empty() || options.keyPem.empty()))
    return MakeError(WBEM_E_INVALID_PARAMETER, "HTTPS needs both a certificate and its key");
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(handler)));
  auto listening = OpenListenSocket(where);
  if (!listening.ok()) return listening.error();
  WBEM_RETURN_IF_ERROR(server->StartDaemon(std::move(listening).value().release(), where.address.ss_family == AF_INET6,
                                           where.text));
  // Asked of the daemon, since the port bound differs from the one requested when that was 0.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info ? info->port : 0;
  return server;
}

wbem::Result<std::unique_ptr<Server>> Server::StartForConnections(Options options, std::shared_ptr<Handler> handler) {
  // Without these texts StartDaemon sets no TLS flag, whatever the caller's options held.
  options.certificatePem.clear();
  options.keyPem.clear();
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(handler)));
  WBEM_RETURN_IF_ERROR(server->StartDaemon(-1, false, "connections handed over"));
  return server;
}

wbem::Status Server::StartDaemon(int listenFd, bool ipv6, const std::string& where) {
  // Holds the descriptor so that a failed start closes it; -1 leaves this empty and selects the
  // branch without a listening socket.
  unique_fd owned(listenFd);
  const Options& o = options_;
  const bool tls = !o.certificatePem.empty();
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (ipv6) flags |= MHD_USE_IPv6;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_CONNECTION_TIMEOUT, o.timeoutSeconds, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, o.threads == 0 ? 1 : o.threads, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, o.connectionLimit, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Completed), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Connection), this},
  };
  if (owned) {
    items.push_back({MHD_OPTION_LISTEN_SOCKET, owned.get(), nullptr});
  } else {
    flags |= MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;  // woken for each connection handed over
  }
  if (tls) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(o.certificatePem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(o.keyPem.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Access, this, MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (!daemon_) {
    return MakeError(WBEM_E_FAILED, "cannot start the HTTP" + std::string(tls ? "S" : "") + " server on " + where +
                                        (tls ? " (is the certificate or key not PEM, or not a pair?)" : ""));
  }
  static_cast<void>(owned.release());  // the daemon closes it when it stops
  return wbem::Ok();
}

bool Server::AddConnection(unique_fd connection, std::any peer) {
  const int fd = connection.get();
  uint64_t mine = 0;
  {
    // The peer must be stored before the daemon gets the descriptor, because Connection may look
    // for it before MHD_add_connection returns. The lock must end before that call too: TakePeer
    // takes the same mutex.
    std::lock_guard lock(pendingMutex_);
    mine = ++handedOver_;
    pending_[fd] = {mine, std::move(peer)};
  }
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // The daemon owns the descriptor from here, and closes it also when it refuses it.
  if (MHD_add_connection(daemon_, connection.release(), reinterpret_cast<const sockaddr*>(&local), sizeof local) ==
      MHD_YES)
    return true;
  // Only this connection's: the descriptor may already be another connection's again.
  std::lock_guard lock(pendingMutex_);
  auto found = pending_.find(fd);
  // If descriptor 7 was stored as number 4 here, then closed and handed over again as number 5,
  // the entry holds 5 and stays.
  if (found != pending_.end() && found->second.first == mine) pending_.erase(found);
  return false;
}

std::any Server::TakePeer(int fd) {
  std::lock_guard lock(pendingMutex_);
  auto found = pending_.find(fd);
  // Normal for a connection from the listening socket, which has no entry.
  if (found == pending_.end()) return {};
  std::any peer = std::move(found->second.second);
  // Removed at once, so a later connection that reuses the descriptor cannot find an old peer.
  pending_.erase(found);
  return peer;
}

Server::~Server() {
  // The daemon must stop before the members are destroyed: until then its callbacks use handler_,
  // options_ and pending_.
  if (daemon_) MHD_stop_daemon(daemon_);
}

}  // namespace endpoints::http
