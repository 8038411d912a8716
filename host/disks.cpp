/*
 * Finds the mounted disks, measures them and gives them names that survive as text. ReadDisks
 * takes the kernel's mount list through ParseMountInfo and SelectDisks, asks statvfs about each
 * mount that is left, and turns the block counts into percentages and sizes. DiskNameOfPath and
 * PathOfDiskName convert between the raw bytes of a mount point and its name, and share EscapeAt
 * so that both agree on what an escape is.
 */
#include "host/disks.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>

namespace host {
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo octal.
std::string UnescapeOctal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is kept as it stands; the length test comes
    // first so the digits are not read past the end.
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    // With no further blank, find gives npos and the minimum turns that into the end of the line.
    const size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

constexpr std::array kPseudoFileSystems = {
    "autofs", "binfmt_misc", "bpf",   "cgroup",   "cgroup2",  "configfs", "debugfs", "devpts",
    "devtmpfs", "efivarfs", "fusectl", "hugetlbfs", "mqueue",  "nsfs",     "overlay", "proc",
    "pstore",  "ramfs",    "rpc_pipefs", "securityfs", "selinuxfs", "squashfs", "sysfs", "tmpfs",
    "tracefs", "fuse.lxcfs", "fuse.portal"};
constexpr std::array kSourcelessDiskFileSystems = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p",
                                                   "zfs", "btrfs", "fuse.sshfs", "ceph", "glusterfs"};

template <size_t N>
bool Contains(const std::array<const char*, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

bool IsStorageBacked(const MountEntry& m) {
  // Tested before the source, so a squashfs image on a /dev/loop device is left out although its
  // source is a device.
  if (Contains(kPseudoFileSystems, m.fsType)) return false;
  return m.source.rfind("/dev/", 0) == 0 || Contains(kSourcelessDiskFileSystems, m.fsType);
}

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
size_t Utf8SequenceAt(std::string_view text, size_t i) {
  // The caller must pass an i inside the text, as the first byte is read without a check.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above 0x9F
    // would be a surrogate: ED A0 80 would stand for U+D800.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    // The same for four bytes: below 0x90 after 0xF0 is overlong, and F4 8F BF BF is U+10FFFF, the
    // last code point.
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off by the end of the text is refused before its
  // second byte is read.
  if (i + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if ((byte(k) & 0xC0) != 0x80) return 0;
  return length;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\xHH" (x in either case, as names compare without regard to case) at text[i].
bool EscapeAt(std::string_view text, size_t i) {
  return i + 3 < text.size() && text[i] == '\\' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
         HexValue(text[i + 2]) >= 0 && HexValue(text[i + 3]) >= 0;
}

void AppendEscape(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string DiskNameOfPath(std::string_view path) {
  std::string name;
  name.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    // A backslash that starts an escape is treated like an invalid byte, so the path "/a\x41"
    // becomes the name "/a\x5Cx41". PathOfDiskName turns \x5C back into the backslash and copies
    // "x41" as it is, which restores the path.
    const size_t n = EscapeAt(path, i) ? 0 : Utf8SequenceAt(path, i);
    if (n == 0) {
      AppendEscape(name, static_cast<unsigned char>(path[i]));
      ++i;
    } else {
      name.append(path.substr(i, n));
      i += n;
    }
  }
  return name;
}

std::string PathOfDiskName(std::string_view name) {
  std::string path;
  path.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (EscapeAt(name, i)) {
      path += static_cast<char>(HexValue(name[i + 2]) * 16 + HexValue(name[i + 3]));
      // Steps over the whole escape in the name, so a decoded backslash is not taken as the start
      // of another escape.
      i += 4;
    } else {
      path += name[i++];
    }
  }
  return path;
}

std::string DiskNameOfText(std::string_view text) {
  return IsUtf8(text) ? std::string(text) : DiskNameOfPath(text);
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = SplitBlanks(text.substr(pos, end - pos));
    // Moved on before the shape is checked, because a skipped line goes straight back to the loop
    // condition and would otherwise be read again without end.
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Six fields must come before the "-" and two after it. In "25 1 8:1 / /data rw - ext4
    // /dev/sda1 rw" the separator is at index 6, just far enough. Optional fields move it further,
    // so type and source are counted from the separator and not from the start.
    if (fields.size() < 7 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3)
      continue;
    MountEntry m;
    m.device = std::string(fields[2]);
    m.root = UnescapeOctal(fields[3]);
    m.mountPoint = UnescapeOctal(fields[4]);
    m.fsType = std::string(separator[1]);
    m.source = UnescapeOctal(separator[2]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<MountEntry> SelectDisks(const std::vector<MountEntry>& mounts, const MountDecision& decide) {
  std::vector<MountEntry> disks;
  std::set<std::string> devicesSeen;
  std::set<std::string> mountPointsSeen;
  for (const auto& m : mounts) {
    const std::optional<bool> decision = decide ? decide(m) : std::nullopt;
    // A mount left out here does not mark its device as seen, so a later mount of the same device
    // can still be chosen.
    if (!decision.value_or(IsStorageBacked(m))) continue;
    if (!devicesSeen.insert(m.device).second) continue;
    // The name and the statvfs call both go by the mount point, so two mounts on one path would
    // give two readings of the same name.
    if (!mountPointsSeen.insert(m.mountPoint).second) continue;
    disks.push_back(m);
  }
  return disks;
}

uint32_t PercentFree(const DiskSpace& space) {
  const uint64_t total = space.blocksUsed + space.blocksAvailable;
  // With nothing used and nothing available there is nothing to divide by, and the disk counts as
  // entirely free.
  if (total == 0) return 100;
  // Adding total - 1 before the division rounds up: 2 blocks used and 1 available give (200 + 2) /
  // 3 = 67% used, so 33% free.
  const uint64_t percentUsed = (space.blocksUsed * 100 + total - 1) / total;
  return static_cast<uint32_t>(100 - std::min<uint64_t>(percentUsed, 100));
}

uint64_t FreeMegabytes(const DiskSpace& space) {
  // Rounds down to whole megabytes, so less than one is reported as 0.
  return space.blocksAvailable * space.blockSize / (1024 * 1024);
}

std::vector<DiskReading> ReadDisks() { return ReadDisks({}); }

std::vector<DiskReading> ReadDisks(const MountDecision& decide) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<DiskReading> readings;
  for (const auto& m : SelectDisks(ParseMountInfo(text.str()), decide)) {
    struct statvfs st {};
    // A file system that reports no blocks has no space to watch and is skipped like one that
    // cannot be measured.
    if (statvfs(m.mountPoint.c_str(), &st) != 0 || st.f_blocks == 0) continue;
    DiskSpace space;
    // Free blocks include those reserved for root, available ones do not, so the reserve counts as
    // neither used nor available. Of 100 blocks with 30 free and 25 available, 70 are used;
    // PercentFree works on 70 + 25 = 95 and gets 74% used, 26% free.
    space.blocksUsed = st.f_blocks - st.f_bfree;
    space.blocksAvailable = st.f_bavail;
    // statvfs counts blocks in units of f_frsize, not of f_bsize.
    space.blockSize = st.f_frsize;
    readings.push_back({DiskNameOfPath(m.mountPoint), PercentFree(space), FreeMegabytes(space),
                        DiskNameOfPath(m.source), m.fsType, uint64_t{st.f_blocks} * st.f_frsize,
                        space.blocksAvailable * space.blockSize});
  }
  return readings;
}

}  // namespace host
