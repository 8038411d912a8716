/*
 * Sends one request over a local stream socket and turns each result into a CallOutcome.
 * CallLocalSocket connects, checks the account behind the other end, writes the encoded request,
 * reads one answer and decodes it, in that order. One Deadline covers connecting, writing and
 * reading, so the steps share the time instead of each getting all of it.
 */
#include "endpoints/local_socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "endpoints/access.h"
#include "endpoints/socket_io.h"
#include "endpoints/unique_fd.h"

namespace endpoints {

namespace {

CallOutcome Outcome(CallOutcome::Kind kind, std::string error = {}) { return CallOutcome{kind, {}, std::move(error)}; }
CallOutcome Failure(std::string error) { return Outcome(CallOutcome::Kind::Failed, std::move(error)); }

// Connects, waiting up to the deadline for a connection the server has not accepted yet.
CallOutcome Connect(int fd, const std::string& path, const Deadline& deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with a 108-byte sun_path, 107 bytes is the
  // longest accepted.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return Failure("the socket path '" + path + "' is empty or longer than " +
                   std::to_string(sizeof address.sun_path - 1) + " bytes");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    // Answered means only connected here; CallLocalSocket tests for it and goes on.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return Outcome(CallOutcome::Kind::Answered);
    if (errno == EINTR) continue;
    // A path that does not exist and a socket file without a listener both count as not running
    // and end the wait at once, unlike a full backlog.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return Outcome(CallOutcome::Kind::NotRunning);
    // AF_UNIX has no connection in progress: EAGAIN means a full backlog, so try again shortly.
    if (errno == EAGAIN && deadline.RemainingMs() > 0) {
      // With no descriptors poll is just a 20 ms sleep, which keeps the retries from spinning.
      poll(nullptr, 0, 20);
      continue;
    }
    if (errno == EAGAIN) return Failure("the service on " + path + " is too busy to answer");
    return Failure("cannot connect to " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

bool TrustedServer(uid_t server, std::optional<uid_t> rootOwner) {
  // Without a known owner only uid 0 passes; with an owner of 1000, both 0 and 1000 do.
  return server == 0 || (rootOwner && server == *rootOwner);
}

CallOutcome CallLocalSocket(const std::string& path, const Request& request, std::optional<uid_t> rootOwner,
                            int timeoutMs) {
  const Deadline deadline(timeoutMs);
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Failure(std::string("cannot make a socket: ") + std::strerror(errno));
  if (CallOutcome connected = Connect(fd.get(), path, deadline); connected.kind != CallOutcome::Kind::Answered) {
    return connected;
  }
  // This check comes before the write, so a process under another account is not sent the request.
  ucred server{};
  if (!PeerCredentials(fd.get(), server)) return Failure("cannot tell who serves " + path);
  if (!TrustedServer(server.uid, rootOwner)) {
    return Failure(path + " is served by " + AccountName(server.uid) +
                   ", not by the machine root's owner; its answer is not trusted");
  }
  if (WriteAll(fd.get(), EncodeRequest(request) + "\n", deadline) != IoStatus::Done) {
    return Failure("the service on " + path + " did not take the request");
  }
  std::string text;
  switch (ReadMessage(fd.get(), kMaxResponseBytes, deadline, text)) {
    case IoStatus::Done: break;
    // Whole seconds, rounded down: the default 120000 ms reads as 120 s, 1500 ms as 1 s.
    case IoStatus::TimedOut: return Failure("the service on " + path + " did not answer within " +
                                            std::to_string(timeoutMs / 1000) + " s");
    case IoStatus::TooLarge: return Failure("the answer of the service on " + path + " is larger than " +
                                            std::to_string(kMaxResponseBytes) + " bytes");
    default: return Failure("the service on " + path + " closed the connection without an answer");
  }
  auto response = DecodeResponse(text);
  if (!response) return Failure("the service on " + path + " gave a bad answer: " + response.error().message);
  return CallOutcome{CallOutcome::Kind::Answered, std::move(response).value(), {}};
}

}  // namespace endpoints
