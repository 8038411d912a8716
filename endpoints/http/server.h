// A small HTTP(S) server on libmicrohttpd for the host's endpoints: one listening address of
// the operator's, optional TLS from PEM text, a bound on the request body, a time-out for slow
// clients, and a handler that may refuse a request from its headers before its body is read.
// A server may also listen nowhere and serve connections accepted elsewhere (a local socket),
// each with what its acceptor learnt of the peer.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "endpoints/metrics_server.h"
#include "endpoints/unique_fd.h"
#include "wbem/object/result.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace endpoints::http {

struct Request {
  std::string method, url;
  MHD_Connection* connection = nullptr;  // for Header()
  std::string body;
  bool bodyTooLarge = false;  // the body went past Options::maxBodyBytes; `body` is then empty
  std::any context;           // what Admit() learnt of the caller, for Answer()
  std::any peer;              // what AddConnection() was given with the connection; empty otherwise
  // A request header, or nullopt.
  std::optional<std::string> Header(const char* name) const;
};

struct Response {
  unsigned status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called once the headers are in, before any of the body is read: a response refuses the
  // request and nothing more of it is read.
  virtual std::optional<Response> Admit(Request& request) { static_cast<void>(request); return std::nullopt; }
  // Called with the whole body; one too large is dropped as it arrives and Answer() called at
  // its end (or once 16 times the bound has arrived, when the connection is then closed).
  virtual Response Answer(Request& request) = 0;
};

struct Options {
  std::string certificatePem, keyPem;  // both empty: plain HTTP
  size_t maxBodyBytes = 512 * 1024;
  unsigned timeoutSeconds = 30;  // a connection idle this long is closed
  unsigned threads = 4;
  unsigned connectionLimit = 64;
};

class Server {
 public:
  // Listens on `where`; the handler is called on the server's threads, several at once.
  static wbem::Result<std::unique_ptr<Server>> Start(const ListenAddress& where, Options options,
                                                     std::shared_ptr<Handler> handler);
  // Listens nowhere: serves only the connections given to AddConnection(), as plain HTTP.
  static wbem::Result<std::unique_ptr<Server>> StartForConnections(Options options, std::shared_ptr<Handler> handler);
  // Serves `connection`, accepted elsewhere; its requests carry `peer`. False, with the
  // connection closed, when the server cannot take it (at its connection limit).
  bool AddConnection(unique_fd connection, std::any peer);
  // What AddConnection() left for the connection on `fd`, taken once the server starts serving it.
  std::any TakePeer(int fd);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  uint16_t port() const { return port_; }
  Handler& handler() { return *handler_; }
  size_t maxBodyBytes() const { return options_.maxBodyBytes; }

 private:
  Server(Options options, std::shared_ptr<Handler> handler) : options_(std::move(options)), handler_(std::move(handler)) {}
  // Starts the daemon on `listenFd` (closed by the daemon from then on), or on none when -1.
  wbem::Status StartDaemon(int listenFd, bool ipv6, const std::string& where);
  Options options_;
  std::mutex pendingMutex_;
  // pendingMutex_: by descriptor, until the daemon starts serving it, numbered in the order handed over.
  std::map<int, std::pair<uint64_t, std::any>> pending_;
  uint64_t handedOver_ = 0;  // pendingMutex_
  std::shared_ptr<Handler> handler_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace endpoints::http
