/*
 * Writes whole lines to a descriptor under a lock, continuing after partial writes. When the
 * output is full, the writer polls it together with an eventfd, which GiveUp signals from another
 * thread. The outcome of each line is counted as written or dropped.
 */
#include "line_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace host {

namespace {

// A non-blocking description of the pipe, FIFO or terminal behind `fd`, or -1 where there is
// none (another kind of file, or no /proc): the caller then writes `fd` as it is.
int OpenOwnDescription(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Opening through /proc creates a new description, so O_NONBLOCK does not affect others sharing
  // the original.
  return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool IsSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

LineOutput::LineOutput(FILE* out) {
  // Text already buffered in `out` must go first, or it would appear after our lines.
  std::fflush(out);
  fd_ = fileno(out);
  if (fd_ < 0) return;
  ownFd_ = OpenOwnDescription(fd_);
  if (ownFd_ >= 0) {
    fd_ = ownFd_;
  } else {
    socket_ = IsSocket(fd_);
  }
  giveUpFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LineOutput::~LineOutput() {
  if (ownFd_ >= 0) close(ownFd_);
  if (giveUpFd_ >= 0) close(giveUpFd_);
}

bool LineOutput::WriteLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::lock_guard lock(mutex_);
  if (WriteAll(text)) {
    ++written_;
    return true;
  }
  ++dropped_;
  return false;
}

void LineOutput::GiveUp() {
  // Set before the event, so a writer woken by it finds the flag. The event is never read back and
  // stays signalled for later waits.
  givenUp_ = true;
  if (giveUpFd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(giveUpFd_, &one, sizeof one);
  }
}

bool LineOutput::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (givenUp_) return false;
    const ssize_t n = socket_ ? send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT)
                              : write(fd_, bytes.data(), bytes.size());
    // A short write only advances the view; an interrupted one falls through and is retried.
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable()) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool LineOutput::WaitWritable() {
  if (giveUpFd_ < 0) return false;  // nothing could interrupt the wait: drop rather than hang
  pollfd fds[2] = {{fd_, POLLOUT, 0}, {giveUpFd_, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // Giving up wins even if the output is ready too.
  return !(fds[1].revents & POLLIN);
}

}  // namespace host
