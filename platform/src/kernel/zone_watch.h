// Whether the local time zone may have changed since it was last read. tzset() stats the
// zone file on every call; this asks the kernel instead: an inotify watch on the file (what
// it links to) and on its folder reports a replaced, renamed or rewritten zone, and TZ is
// compared with the value last seen. Without inotify every call reports a change.
#pragma once

#include <string>

namespace platform::kernel {

class ZoneWatch {
 public:
  explicit ZoneWatch(std::string file);
  ~ZoneWatch();
  ZoneWatch(const ZoneWatch&) = delete;
  ZoneWatch& operator=(const ZoneWatch&) = delete;

  // True on the first call and whenever TZ or the file may have changed since the last call;
  // the caller then reads the zone again. Not thread-safe: the caller serialises.
  bool Changed();

 private:
  bool Watch();
  void Stop();

  std::string mFile;
  int mFd = -1;
  bool mWatching = false;
  bool mHadTz = false;
  std::string mTz;
  unsigned mForks = 0;  // a forked child shares the parent's watch and must make its own
};

}  // namespace platform::kernel
