// An exclusive flock on one lock file, held for a scope. The file is created owner-only when
// missing and opened read-only where it cannot be written (someone else's machine root); the
// kernel drops the lock with the descriptor, also when the process dies holding it.
// Linux-facing, like machine.h: for the platform itself, the WMI service and the host.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "machine.h"

namespace platform {

class ExclusiveFileLock {
 public:
  // `extraFlags` are added to the open flags (O_NOFOLLOW, say).
  explicit ExclusiveFileLock(const std::string& path, int extraFlags = 0) {
    mFd = OpenOwnerOnly(path, O_RDWR | O_CREAT | extraFlags);
    if (mFd < 0) mFd = open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
    if (mFd < 0) {
      mError = errno;
      return;
    }
    while (flock(mFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ExclusiveFileLock() {
    if (mFd >= 0) close(mFd);
  }
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // The errno of a failed open; 0 when the lock is held.
  int error() const { return mError; }

 private:
  int mFd = -1;
  int mError = 0;
};

}  // namespace platform
