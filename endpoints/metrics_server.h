// The metrics endpoint: GET /metrics (the exposition the host renders on each scrape) and
// GET /healthz, served by libmicrohttpd on the one address the operator gave.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "endpoints/unique_fd.h"
#include "wbem/object/result.h"

namespace endpoints {

namespace http {
class Server;
}

inline constexpr uint16_t kDefaultMetricsPort = 9756;

struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // "127.0.0.1:9756", "[::1]:9756"
  bool loopback = false;
};

// "ADDRESS[:PORT]": a numeric IPv4 address, a bracketed IPv6 one ("[::1]:9756", or "::1"
// without a port) or "localhost"; the port is kDefaultMetricsPort when not given. Port 0
// takes a free one (tests).
// `option` names the command-line option in errors.
wbem::Result<ListenAddress> ParseListenAddress(std::string_view text, uint16_t defaultPort = kDefaultMetricsPort,
                                               std::string_view option = "--listen");

// A bound, listening socket of our own, so a bind error is reported with its reason.
wbem::Result<unique_fd> OpenListenSocket(const ListenAddress& where);

using RenderFn = std::function<std::string()>;

class MetricsServer {
 public:
  // Listens on `where`; the error names the address and why it could not be bound.
  static wbem::Result<std::unique_ptr<MetricsServer>> Start(const ListenAddress& where, RenderFn render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  uint16_t port() const;

 private:
  MetricsServer() = default;
  std::unique_ptr<http::Server> mServer;
};

// Writes `content` to `path` so that a reader sees the old file or the new one, never a
// part: a temporary file in the same folder, flushed to disk, then renamed over `path`.
// The file gets `mode`: each caller names who may read it.
wbem::Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// A textfile for node_exporter's collector, which runs as an account of its own: readable to
// all, which is why `run` refuses a textfile inside the machine root.
inline constexpr mode_t kTextfileMode = 0644;

}  // namespace endpoints
