/*
 * Serves the rendered metrics over HTTP and also writes text files that readers can pick up at any
 * moment. ParseListenAddress turns the operator's text into a socket address, which
 * MetricsServer::Start hands to the shared HTTP server together with a MetricsHandler. For each
 * request the handler's Admit decides from method and path, and Answer then calls the render
 * function the host supplied. WriteFileAtomically stands apart from the server and shares no state
 * with it. Failures come back as results with a message that names the address or path.
 */
#include "endpoints/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <microhttpd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>

#include "endpoints/http/server.h"
#include "endpoints/metrics.h"
#include "endpoints/unique_fd.h"

namespace endpoints {
namespace {

using wbem::MakeError;

// from_chars takes digits only, so "+80", "-1" and " 80" fail at once, while "80x" fails because
// `end` stops before the x. 65536 fits an unsigned and needs the range test. The error quotes
// `whole`, the full text the operator typed, not just the port.
wbem::Result<uint16_t> ParsePort(std::string_view text, std::string_view whole, std::string_view option) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535)
    return MakeError(WBEM_E_INVALID_PARAMETER, std::string(option) + " '" + std::string(whole) + "': the port must be 0 to 65535");
  return static_cast<uint16_t>(port);
}

bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  // Any family but AF_INET is read as IPv6, so the caller must have filled in the address first.
  // Only ::1 matches here.
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

}  // namespace

wbem::Result<ListenAddress> ParseListenAddress(std::string_view text, uint16_t defaultPort, std::string_view option) {
  ListenAddress out;
  std::string host;
  std::string_view port;
  bool hasPort = false;
  // "[::1]:9756" has its bracket at index 4, giving host "::1" and rest ":9756". The brackets are
  // what separates the port's colon from those of the address.
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos)
      return MakeError(WBEM_E_INVALID_PARAMETER, std::string(option) + " '" + std::string(text) + "': an IPv6 address ends with ']'");
    host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':')
        return MakeError(WBEM_E_INVALID_PARAMETER, std::string(option) + " '" + std::string(text) + "': expected ':PORT' after ']'");
      port = rest.substr(1), hasPort = true;
    }
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    host = std::string(text);  // a bare IPv6 address, no port
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon)), port = text.substr(colon + 1), hasPort = true;
  } else {
    host = std::string(text);
  }
  uint16_t number = defaultPort;
  if (hasPort) {
    auto parsed = ParsePort(port, text, option);
    if (!parsed.ok()) return parsed.error();
    number = *parsed;
  }
  // Replaced by hand because inet_pton takes numeric addresses only; no name lookup takes place
  // here.
  if (host == "localhost") host = "127.0.0.1";
  // Both pointers view the same zeroed storage, and the family is set only once a parse succeeds.
  // For port 0 `text` keeps the 0; the port actually taken is known only after binding.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(number);
    out.length = sizeof(sockaddr_in);
    out.text = host + ":" + std::to_string(number);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(number);
    out.length = sizeof(sockaddr_in6);
    out.text = "[" + host + "]:" + std::to_string(number);
  } else {
    return MakeError(WBEM_E_INVALID_PARAMETER, std::string(option) + " '" + std::string(text) +
                                              "': not ADDRESS[:PORT] with a numeric IPv4 address, [IPv6] or localhost");
  }
  out.loopback = IsLoopback(out.address);
  return out;
}

wbem::Result<unique_fd> OpenListenSocket(const ListenAddress& where) {
  unique_fd fd(socket(where.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return MakeError(WBEM_E_FAILED, "cannot listen on " + where.text + ": " + std::strerror(errno));
  const int on = 1;
  // Lets a restarted service bind while connections of the previous run are still in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 socket to IPv6: listening on "[::]" does not take IPv4 connections as well, so
  // an IPv4 socket can hold the same port.
  if (where.address.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0 ||
      listen(fd.get(), 64) != 0)
    return MakeError(WBEM_E_FAILED, "cannot listen on " + where.text + ": " + std::strerror(errno));
  return fd;
}

namespace {

// GET /metrics and /healthz; anything else is refused from its headers.
class MetricsHandler final : public http::Handler {
 public:
  explicit MetricsHandler(RenderFn render) : render_(std::move(render)) {}
  std::optional<http::Response> Admit(http::Request& request) override {
    const bool get = request.method == MHD_HTTP_METHOD_GET || request.method == MHD_HTTP_METHOD_HEAD;
    // Paths are compared whole, so "/metrics/" is not found. The path is tested before the method:
    // a POST to an unknown path gets 404, not 405.
    if (request.url != "/metrics" && request.url != "/healthz") return Plain(MHD_HTTP_NOT_FOUND, "not found: try /metrics\n");
    if (!get) {
      http::Response refused = Plain(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n");
      // HTTP requires a 405 answer to list the allowed methods.
      refused.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
      return refused;
    }
    return std::nullopt;
  }
  http::Response Answer(http::Request& request) override {
    // Answers without calling the render function, so it shows that the server responds, not that
    // the figures can be read. Any other path is taken as /metrics, which relies on Admit having
    // refused the rest.
    if (request.url == "/healthz") return Plain(MHD_HTTP_OK, "ok\n");
    return http::Response{MHD_HTTP_OK, render_(), kMetricsContentType, {}};
  }

 private:
  static http::Response Plain(unsigned status, std::string body) {
    return http::Response{status, std::move(body), "text/plain; charset=utf-8", {}};
  }
  RenderFn render_;
};

}  // namespace

wbem::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const ListenAddress& where, RenderFn render) {
  // The constructor is private, so make_unique cannot be used. A server without `mServer` never
  // leaves this function, which is why port() may dereference it unchecked.
  std::unique_ptr<MetricsServer> server(new MetricsServer);
  http::Options options;
  options.maxBodyBytes = 64 * 1024;  // a scrape has no body; one sent is dropped
  options.timeoutSeconds = 10;
  options.threads = 1;
  auto started = http::Server::Start(where, std::move(options), std::make_shared<MetricsHandler>(std::move(render)));
  if (!started.ok()) return started.error();
  server->mServer = std::move(started).value();
  return server;
}

uint16_t MetricsServer::port() const { return mServer->port(); }

// Defined here because the header only forward-declares http::Server, and unique_ptr needs the
// complete type to delete it.
MetricsServer::~MetricsServer() = default;

wbem::Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const size_t slash = path.rfind('/');
  // "/var/lib/a.prom" gives folder "/var/lib" and a template "/var/lib/.a.prom.XXXXXX"; a bare
  // "a.prom" uses "." and "/a.prom" uses "/". The same folder matters because rename cannot cross
  // file systems.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temp = folder + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  // Reads errno when called, so cleanup done before the call must save and restore it.
  auto failed = [&](const std::string& what) {
    return MakeError(WBEM_E_FAILED, "cannot " + what + " " + path + ": " + std::strerror(errno));
  };
  // mkostemp replaces the X's in place, so `temp` holds the real name from here on. The file
  // starts readable by its owner only.
  unique_fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return failed("write a temporary file beside");
  size_t at = 0;
  while (at < content.size()) {
    const ssize_t n = write(fd.get(), content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      unlink(temp.c_str());
      errno = saved;
      return failed("write");
    }
    // write may take only part of the content; the loop goes on from where it stopped.
    at += static_cast<size_t>(n);
  }
  // The order matters. The mode is set before the file gets its final name, so no reader meets it
  // with the wrong one, and the data is flushed before the rename, so a crash cannot leave the new
  // name on unwritten content. release() gives up ownership so that the descriptor is closed once
  // and a close error is still noticed. The first failing step stops the chain and `path` keeps
  // its old file.
  if (fchmod(fd.get(), mode) != 0 || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return failed("replace");
  }
  unique_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushes the folder entry so that the rename itself survives a crash. Its result is not
  // reported, since the new file is already in place for readers.
  if (dir) fsync(dir.get());
  return wbem::Ok();
}

}  // namespace endpoints
