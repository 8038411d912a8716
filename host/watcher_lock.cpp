#include "watcher_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <machine.h>

namespace host {

namespace {

bool LockWithoutWaiting(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The holder's process id as its file says, or empty when it has not written it yet.
std::string ReadHolder(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid.push_back(text[i]);
  return pid;
}

// The pid is written in a fixed width over the same bytes each time, and the file is never
// truncated, so once a run has written it the holder's name needs no new block: a full disk
// cannot keep the next run from saying who it is.
constexpr size_t kHolderWidth = 16;

bool WriteHolder(int fd, const std::string& text) {
  std::string padded = text.substr(0, kHolderWidth - 1);
  padded.resize(kHolderWidth - 1, ' ');
  padded += '\n';
  return pwrite(fd, padded.data(), padded.size(), 0) == static_cast<ssize_t>(padded.size());
}

}  // namespace

std::string WatcherLockPath() { return platform::MachineRoot() + "/wmihost-run.lock"; }

wbem::Status WatcherLock::Acquire() {
  const std::string path = WatcherLockPath();
  // Owner-only like everything under the root; never through a link planted in its place.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return wbem::MakeError(E_FAIL, "cannot open the lock file " + path + ": " + std::strerror(errno));
  }
  if (!LockWithoutWaiting(fd)) {
    const int lockError = errno;
    const std::string holder = lockError == EWOULDBLOCK ? ReadHolder(fd) : std::string();
    close(fd);
    if (lockError != EWOULDBLOCK) return wbem::MakeError(E_FAIL, "cannot lock " + path + ": " + std::strerror(lockError));
    return wbem::MakeError(E_FAIL, "the machine root " + platform::MachineRoot() + " is watched by " +
                                  (holder.empty() ? std::string("another process") : "process " + holder));
  }
  // The lock is what keeps a second watcher out; the pid only names the holder, so a full
  // disk that cannot take it costs the name, not the run.
  (void)WriteHolder(fd, std::to_string(getpid()));
  fd_ = fd;
  return wbem::Ok();
}

WatcherLock::~WatcherLock() {
  if (fd_ < 0) return;
  // Blanked while still held, so a newcomer never reads a pid that has gone.
  (void)WriteHolder(fd_, "");
  close(fd_);
}

}  // namespace host
