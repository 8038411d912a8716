// The machine's logical disks as the host serves them: one per mounted file system that is
// backed by storage, with the free space that df reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// One line of /proc/self/mountinfo, with the fields the disk rule reads.
struct MountEntry {
  std::string device;      // major:minor
  std::string root;        // the mounted subtree of the file system
  std::string mountPoint;  // unescaped
  std::string fsType;
  std::string source;  // unescaped
};

// Parses mountinfo text; lines that do not have the documented shape are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The rule that decides which mounts are disks:
//  - pseudo and memory file systems (proc, sysfs, cgroup, devpts, tmpfs, overlay, ...) are
//    left out, as are mounts whose source is not a block device (/dev/...), except network
//    file systems (nfs, cifs, ...) and the pooled file systems zfs and btrfs;
//  - of several mounts of one device (bind mounts, subvolumes), only the first in mount
//    order is kept, so a device is watched once.
// A watch policy's word on one mount: true to watch it (even a pseudo or memory file system),
// false to leave it out, none to let the rule above decide.
using MountDecision = std::function<std::optional<bool>(const MountEntry& mount)>;
std::vector<MountEntry> SelectDisks(const std::vector<MountEntry>& mounts, const MountDecision& decide = {});

struct DiskSpace {
  uint64_t blocksUsed = 0;
  uint64_t blocksAvailable = 0;  // to unprivileged users, as df's "Available"
  uint64_t blockSize = 0;
};

// 100 minus df's Use%, where Use% = used / (used + available) rounded up, so the two agree.
uint32_t PercentFree(const DiskSpace& space);
uint64_t FreeMegabytes(const DiskSpace& space);

// A disk's name is its mount point as text. A byte that is not part of valid UTF-8 is written
// \xHH (upper-case hex), and a backslash that would read as such an escape is written \x5C,
// so every mount point has a name of its own that converts back to its bytes:
// "/mnt/nonutf8_\xFF\xFE". Mount points that are text and hold no such escape are their name.
std::string DiskNameOfPath(std::string_view path);
std::string PathOfDiskName(std::string_view name);
// A name given by a person (command line, replay file) is a name already when it is text; raw
// bytes that are not UTF-8 (a mount point pasted as it is) get the escapes of DiskNameOfPath.
std::string DiskNameOfText(std::string_view text);

struct DiskReading {
  std::string name;  // DiskNameOfPath of the mount point
  uint32_t percentFree = 0;
  uint64_t freeMegabytes = 0;
  // Known for a real disk; empty or 0 for a replayed one.
  std::string device;  // the mount's source, as DiskNameOfPath writes it
  std::string fsType;
  uint64_t sizeBytes = 0;
  uint64_t freeBytes = 0;  // available to unprivileged users, as df's "Available"
};

// Reads /proc/self/mountinfo and statvfs for every selected mount. A mount that cannot be
// measured (permission, stale network mount) is left out of this reading.
std::vector<DiskReading> ReadDisks();
std::vector<DiskReading> ReadDisks(const MountDecision& decide);

}  // namespace host
