// Reading and writing a non-blocking stream socket against a deadline, shared by the local
// socket's server and client. A slow peer is cut off when the deadline passes.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace endpoints {

class Deadline {
 public:
  explicit Deadline(int ms) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  // What is left for poll(): 0 once the deadline has passed.
  int RemainingMs() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

enum class IoStatus { Done, TimedOut, TooLarge, Closed, Stopped, Failed };

// Reads until a newline (not kept) or the end of the stream, at most `limit` bytes. `stopFd`,
// when not -1, ends the wait as soon as it becomes readable.
IoStatus ReadMessage(int fd, size_t limit, const Deadline& deadline, std::string& out, int stopFd = -1);

// Writes all of `data` (never raising SIGPIPE).
IoStatus WriteAll(int fd, std::string_view data, const Deadline& deadline);

// The first byte not yet read, left in the socket for the next read.
IoStatus PeekByte(int fd, const Deadline& deadline, char& out, int stopFd = -1);

// The credentials of the process at the other end of a connected AF_UNIX socket.
bool PeerCredentials(int fd, ucred& out);

}  // namespace endpoints
