// /proc/self/mountinfo is the kernel's, but mount points and sources are chosen by users
// (escapes, blanks): any text must parse without crashing, and the disk rule must keep each
// device at most once.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "disks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto mounts = host::ParseMountInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  std::set<std::string> devices;
  for (const auto& disk : host::SelectDisks(mounts)) {
    if (!devices.insert(disk.device).second) __builtin_trap();
  }
  return 0;
}
