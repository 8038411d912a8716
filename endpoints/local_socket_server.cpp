#include "endpoints/local_socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <accounts.h>

#include "endpoints/access.h"
#include "endpoints/socket_io.h"

namespace endpoints {

namespace {

constexpr int kBacklog = 16;

wbem::Error SocketError(const std::string& what, int error) {
  return wbem::MakeError(WBEM_E_FAILED, what + ": " + std::strerror(error));
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a process accepts connections on `address` (a full backlog counts).
bool SomeoneListens(const sockaddr_un& address) {
  unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  const int rc = connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return rc == 0 || errno == EAGAIN;
}

// Clears the way for bind: a socket left behind by a service that died is removed; a live one,
// or a file that is not a socket, stays and is an error.
wbem::Status ClearStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? wbem::Ok() : SocketError("cannot look at " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return wbem::MakeError(WBEM_E_FAILED, path + " exists and is not a socket");
  if (SomeoneListens(address)) return wbem::MakeError(WBEM_E_FAILED, "another service already listens on " + path);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return SocketError("cannot remove the stale socket " + path, errno);
  return wbem::Ok();
}

// The folder of the socket, made when missing (only the last level: /run/wmihost). Mode 0755:
// every account must reach the socket; what it may do is decided per request.
void MakeSocketFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  mkdir(path.substr(0, slash).c_str(), 0755);
}

Response Refused(Operation operation, const std::string& why) {
  return Response{1, "", "wmihost " + std::string(OperationName(operation)) + ": " + why + "\n"};
}

}  // namespace

wbem::Result<std::unique_ptr<LocalSocketServer>> LocalSocketServer::Start(LocalSocketOptions options,
                                                                          RequestHandler handler) {
  sockaddr_un address;
  if (!MakeAddress(options.path, address)) {
    return wbem::MakeError(WBEM_E_INVALID_PARAMETER, "the socket path '" + options.path + "' is empty or longer than " +
                                                    std::to_string(sizeof address.sun_path - 1) + " bytes");
  }
  if (!options.isAdministrator) options.isAdministrator = platform::IsAdministratorAccount;
  if (!options.administratorsGroup) options.administratorsGroup = platform::AdministratorsGroup;
  if (options.workers < 1) options.workers = 1;
  std::unique_ptr<LocalSocketServer> server(new LocalSocketServer(std::move(options), std::move(handler)));
  const std::string& path = server->options_.path;

  MakeSocketFolder(path);
  WBEM_RETURN_IF_ERROR(ClearStaleSocket(path, address));
  server->listen_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!server->listen_) return SocketError("cannot make a socket", errno);
  if (bind(server->listen_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return SocketError("cannot listen on " + path, errno);
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) server->inode_ = st.st_ino;
  if (chmod(path.c_str(), 0666) != 0 || listen(server->listen_.get(), kBacklog) != 0) {
    const int error = errno;
    unlink(path.c_str());
    return SocketError("cannot listen on " + path, error);
  }
  server->stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->stop_) {
    const int error = errno;
    unlink(path.c_str());
    return SocketError("cannot make the stop event of " + path, error);
  }
  for (int i = 0; i < server->options_.workers; ++i) server->workers_.emplace_back([s = server.get()] { s->Work(); });
  return server;
}

LocalSocketServer::LocalSocketServer(LocalSocketOptions options, RequestHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

LocalSocketServer::~LocalSocketServer() {
  if (stop_) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(stop_.get(), &one, sizeof one);
  }
  for (std::thread& worker : workers_) worker.join();
  // Only our own socket: another service may have taken the path since.
  struct stat st {};
  if (inode_ != 0 && lstat(options_.path.c_str(), &st) == 0 && st.st_ino == inode_) unlink(options_.path.c_str());
}

void LocalSocketServer::Work() {
  for (;;) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // Another worker may have taken the connection first: accept then finds none.
    unique_fd connection(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) Serve(std::move(connection));
  }
}

void LocalSocketServer::Serve(unique_fd owned) {
  const int connection = owned.get();
  ucred caller{};
  if (!PeerCredentials(connection, caller)) return;
  const Deadline reading(options_.ioTimeoutMs);
  if (options_.serveHttp) {
    // A request of ours starts with '{'; an HTTP request line with its method, in capitals.
    char first = 0;
    if (PeekByte(connection, reading, first, stop_.get()) != IoStatus::Done) return;
    if (first >= 'A' && first <= 'Z') {
      try {
        Caller who{caller.uid, AccountName(caller.uid), options_.isAdministrator(caller.uid)};
        options_.serveHttp(std::move(owned), std::move(who));
      } catch (const std::exception&) {
        // Nothing may leave a worker; the connection is closed with what took it.
      }
      return;
    }
  }
  std::string text;
  const IoStatus read = ReadMessage(connection, kMaxRequestBytes, reading, text, stop_.get());
  Response response;
  if (read == IoStatus::TooLarge) {
    response = {2, "", "wmihost: the request is larger than " + std::to_string(kMaxRequestBytes) + " bytes\n"};
  } else if (read == IoStatus::Done) {
    // Nothing may leave a worker: an exception there would end the whole service.
    try {
      response = Answer(text, caller);
    } catch (const std::exception& e) {
      response = {1, "", std::string("wmihost: the service failed: ") + e.what() + "\n"};
    }
  } else {
    return;  // gone, too slow, or the service is stopping
  }
  WriteAll(connection, EncodeResponse(response) + "\n", Deadline(options_.ioTimeoutMs));
}

Response LocalSocketServer::Answer(const std::string& text, const ucred& peer) {
  auto request = DecodeRequest(text);
  if (!request) return Response{2, "", "wmihost: bad request: " + request.error().message + "\n"};
  const Operation operation = request->operation;
  if (ChangesAnything(operation)) {
    const Caller caller{peer.uid, AccountName(peer.uid), options_.isAdministrator(peer.uid)};
    if (auto refusal = RefusalFor(operation, caller, options_.administratorsGroup())) return Refused(operation, *refusal);
  }
  try {
    return handler_(*request);
  } catch (const std::exception& e) {
    return Refused(operation, std::string("the service failed: ") + e.what());
  }
}

}  // namespace endpoints
