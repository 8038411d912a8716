/*
 * Mounts a size-limited file system on a fresh directory and can fill it to the last byte and
 * empty it again. The constructor makes the mount point, then hands over to one of two mount
 * routines; each stores a reason and returns false on failure instead of throwing. The destructor
 * undoes only the steps that the stored paths and mount flag say were begun.
 */
#include "testing/small_file_system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace qxtesting {

namespace {

constexpr const char* kFiller = "/filler";

}  // namespace

SmallFileSystem::SmallFileSystem(const std::string& size, Kind kind) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qxfs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    mWhy = "cannot make a temporary directory: " + std::string(std::strerror(errno));
    // mPath is still empty here, so the destructor removes nothing.
    return;
  }
  mPath = pattern;
  mMounted = kind == Kind::Tmpfs ? MountTmpfs(size) : MountLoopExt2(size);
}

bool SmallFileSystem::MountTmpfs(const std::string& size) {
  const std::string options = "size=" + size + ",mode=0700";
  if (mount("tmpfs", mPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) return true;
  mWhy = "cannot mount a small tmpfs (needs root): " + std::string(std::strerror(errno));
  return false;
}

// The path names are our own temporary ones (no quotes or blanks), so a shell may run them.
bool SmallFileSystem::MountLoopExt2(const std::string& size) {
  // Set before the commands run, so the destructor also removes an image that was only half made.
  mImage = mPath + ".img";
  const std::string make = "truncate -s " + size + " " + mImage + " && mkfs.ext2 -q -F " + mImage + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    mWhy = "cannot make an ext2 image (mkfs.ext2)";
    return false;
  }
  if (std::system(("mount -o loop " + mImage + " " + mPath + " 2>/dev/null").c_str()) != 0) {
    mWhy = "this machine does not allow loop mounts (needs root)";
    return false;
  }
  return true;
}

SmallFileSystem::~SmallFileSystem() {
  // A plain unmount fails while a file on it is still open; the lazy detach then takes it out of
  // the tree at once, which lets the rmdir below succeed.
  if (mMounted && umount2(mPath.c_str(), 0) != 0) umount2(mPath.c_str(), MNT_DETACH);
  if (!mPath.empty()) rmdir(mPath.c_str());
  if (!mImage.empty()) unlink(mImage.c_str());
}

bool SmallFileSystem::Fill() {
  const std::string file = mPath + kFiller;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Halving the chunk down to one byte fills the last partial block too.
  std::vector<char> chunk(1 << 20, 'x');
  size_t size = chunk.size();
  bool full = false;
  // With 5 bytes left and size 8, a write that takes 5 is short, so size drops to 4; the next ones
  // fail with ENOSPC at 4, 2 and 1, and size reaches 0. An error other than ENOSPC leaves the loop
  // with size above 0, which makes the result false.
  while (size > 0) {
    const ssize_t written = write(fd, chunk.data(), size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != ENOSPC) break;
    if (written < static_cast<ssize_t>(size)) {
      full = true;
      size /= 2;
    }
  }
  close(fd);
  return full && size == 0;
}

void SmallFileSystem::Free() { unlink((mPath + kFiller).c_str()); }

}  // namespace qxtesting
