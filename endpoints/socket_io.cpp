/*
 * Reads and writes whole messages on a socket within one overall time limit. Each function tries
 * the transfer first and waits in WaitReady only when the socket has nothing to give or take, then
 * tries again. This needs non-blocking sockets: on a blocking one the call itself would wait, past
 * the deadline and deaf to the stop descriptor.
 */
#include "endpoints/socket_io.h"

#include <poll.h>

#include <cerrno>

namespace endpoints {

int Deadline::RemainingMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as waiting forever.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

namespace {

// Waits until `fd` is ready for `events`; Done, TimedOut, Stopped or Failed.
IoStatus WaitReady(int fd, short events, const Deadline& deadline, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    // The remaining time is computed anew on each pass, so interrupting signals cannot stretch the
    // deadline.
    const int ready = poll(fds, stopFd >= 0 ? 2 : 1, deadline.RemainingMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return IoStatus::Failed;
    if (ready == 0) return IoStatus::TimedOut;
    // Stopping wins even when `fd` is ready too. An error or hangup on `fd` counts as ready; the
    // next recv or send reports it.
    if (stopFd >= 0 && fds[1].revents) return IoStatus::Stopped;
    return IoStatus::Done;
  }
}

}  // namespace

IoStatus ReadMessage(int fd, size_t limit, const Deadline& deadline, std::string& out, int stopFd) {
  out.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      const std::string_view got(chunk, static_cast<size_t>(n));
      const size_t newline = got.find('\n');
      // Bytes after the line feed are dropped: "a\nb" yields "a". With no line feed npos takes the
      // whole chunk.
      out.append(got.substr(0, newline));
      if (out.size() > limit) return IoStatus::TooLarge;
      if (newline != std::string_view::npos) return IoStatus::Done;
      continue;
    }
    // A peer that closes after sending ends its message without a line feed.
    if (n == 0) return out.empty() ? IoStatus::Closed : IoStatus::Done;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Failed;
    if (const IoStatus waited = WaitReady(fd, POLLIN, deadline, stopFd); waited != IoStatus::Done) return waited;
  }
}

IoStatus WriteAll(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a signal that would end the
    // process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno == EPIPE ? IoStatus::Closed : IoStatus::Failed;
    if (const IoStatus waited = WaitReady(fd, POLLOUT, deadline, -1); waited != IoStatus::Done) return waited;
  }
  return IoStatus::Done;
}

IoStatus PeekByte(int fd, const Deadline& deadline, char& out, int stopFd) {
  for (;;) {
    // MSG_PEEK leaves the byte queued, so whoever reads next still gets the full message.
    const ssize_t n = recv(fd, &out, 1, MSG_PEEK);
    if (n == 1) return IoStatus::Done;
    if (n == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Failed;
    if (const IoStatus waited = WaitReady(fd, POLLIN, deadline, stopFd); waited != IoStatus::Done) return waited;
  }
}

bool PeerCredentials(int fd, ucred& out) {
  socklen_t length = sizeof out;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &out, &length) == 0 && length == sizeof out;
}

}  // namespace endpoints
