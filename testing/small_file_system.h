// A small file system of a test's own (a size-limited tmpfs on a fresh temporary directory),
// for the behaviour of a machine whose disk is full. Needs root; a test checks `ok()` and
// skips with `why()` otherwise. Unmounted at the end, whatever the test left in it.
#pragma once

#include <string>

namespace qxtesting {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size = "16m");
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  [[nodiscard]] bool ok() const { return mMounted; }
  const std::string& why() const { return mWhy; }
  const std::string& path() const { return mPath; }

  // Writes a filler file until not even one more byte fits; false if the file system never
  // said it was full.
  bool Fill();
  // Removes the filler: the space is back.
  void Free();

 private:
  std::string mPath;
  std::string mWhy;
  bool mMounted = false;
};

}  // namespace qxtesting
