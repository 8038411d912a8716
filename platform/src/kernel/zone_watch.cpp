#include "platform/src/kernel/zone_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace platform::kernel {
namespace {

constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE;

// Counts the forks of this process, so a child knows its watch is its parent's.
std::atomic<unsigned> g_forks{0};
[[maybe_unused]] const int g_forkCounter = pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ZoneWatch::ZoneWatch(std::string file) : mFile(std::move(file)) {}

ZoneWatch::~ZoneWatch() { Stop(); }

void ZoneWatch::Stop() {
  if (mFd >= 0) close(mFd);  // in a forked child its copy only: the parent's watch stays
  mFd = -1;
  mWatching = false;
}

// Watches the file, what it links to and both folders, so a new link, a replaced target or
// a target written in place are all seen.
bool ZoneWatch::Watch() {
  mFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (mFd < 0) return false;
  mForks = g_forks.load(std::memory_order_relaxed);
  bool watched = inotify_add_watch(mFd, FolderOf(mFile).c_str(), kFolderEvents) >= 0;
  inotify_add_watch(mFd, mFile.c_str(), kFileEvents | IN_DONT_FOLLOW);
  if (char target[PATH_MAX]; realpath(mFile.c_str(), target)) {
    watched = inotify_add_watch(mFd, target, kFileEvents) >= 0 && watched;
    watched = inotify_add_watch(mFd, FolderOf(target).c_str(), kFolderEvents) >= 0 && watched;
  }
  return watched;
}

bool ZoneWatch::Changed() {
  const char* tz = std::getenv("TZ");
  bool changed = !mWatching || (tz != nullptr) != mHadTz || (tz && mTz != tz);
  if (mWatching && mForks != g_forks.load(std::memory_order_relaxed)) changed = true;  // events read here would be lost to the parent
  else if (mWatching) {
    char events[4096];
    for (;;) {
      const ssize_t got = read(mFd, events, sizeof events);
      if (got > 0 || (got < 0 && errno == EINTR)) {
        changed |= got > 0;
        continue;
      }
      if (got < 0 && errno != EAGAIN) changed = true;
      break;
    }
  }
  if (changed) {
    // Watched anew each time: a replaced link points somewhere else now.
    Stop();
    mWatching = Watch();
    mHadTz = tz != nullptr;
    mTz = tz ? tz : "";
  }
  return changed;
}

}  // namespace platform::kernel
