// A small file system of a test's own on a fresh temporary directory, for the behaviour of a
// machine whose disk is full: a size-limited tmpfs, or an ext2 image on a loop device (a
// disk that wmihost watches; tmpfs is not one). Needs root; a test checks `ok()` and skips
// with `why()` otherwise. Unmounted at the end, whatever the test left in it.
#pragma once

#include <string>

namespace qxtesting {

class SmallFileSystem {
 public:
  enum class Kind { Tmpfs, LoopExt2 };
  explicit SmallFileSystem(const std::string& size = "16m", Kind kind = Kind::Tmpfs);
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
  bool MountTmpfs(const std::string& size);
  bool MountLoopExt2(const std::string& size);

  std::string mPath;
  std::string mImage;  // the loop device's backing file, beside the mount point
  std::string mWhy;
  bool mMounted = false;
};

}  // namespace qxtesting
