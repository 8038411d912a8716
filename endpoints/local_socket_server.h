// The running service's local socket: other accounts' commands arrive here, one request per
// connection, and are answered with what the command would print. The caller is known by its
// peer credentials, not by the socket file's mode (0666), and the access rule of
// endpoints/access.h decides what it may do.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoints/access.h"
#include "endpoints/protocol.h"
#include "endpoints/unique_fd.h"
#include "wbem/object/result.h"

namespace endpoints {

struct LocalSocketOptions {
  std::string path;
  // Connections served at once; further ones wait in the listen backlog.
  int workers = 4;
  // For reading a request and for writing its answer: a slow client is cut off.
  int ioTimeoutMs = 5000;
  // Defaults: the machine's own rule (platform/include/accounts.h).
  std::function<bool(uid_t)> isAdministrator;
  std::function<std::string()> administratorsGroup;
  // Takes a connection whose first bytes are an HTTP request line (WS-Management), with its
  // caller known by the peer credentials read before; unset: such a connection is a bad request.
  std::function<void(unique_fd connection, Caller caller)> serveHttp;
};

// Answers an allowed request through the service's COM interfaces. Called on the server's
// own threads, several at once.
using RequestHandler = std::function<Response(const Request&)>;

class LocalSocketServer {
 public:
  // Listens on options.path (a stale socket there is replaced; anything else, or a socket
  // another process still serves, is an error) and starts the workers.
  static wbem::Result<std::unique_ptr<LocalSocketServer>> Start(LocalSocketOptions options, RequestHandler handler);
  // Stops taking connections, cuts off clients still sending, lets running requests finish,
  // and removes the socket file.
  ~LocalSocketServer();
  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

  const std::string& path() const { return options_.path; }

 private:
  LocalSocketServer(LocalSocketOptions options, RequestHandler handler);
  void Work();
  void Serve(unique_fd connection);
  Response Answer(const std::string& text, const ucred& caller);

  LocalSocketOptions options_;
  RequestHandler handler_;
  unique_fd listen_, stop_;
  ino_t inode_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace endpoints
