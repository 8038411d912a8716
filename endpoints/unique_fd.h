// A POSIX file descriptor as an owned resource.
#pragma once

#include <unistd.h>

#include <holders.h>

namespace endpoints {

struct FdTraits {
  using type = int;
  static type invalid() noexcept { return -1; }
  static void close(type fd) noexcept { ::close(fd); }
};
using unique_fd = unique_any<FdTraits>;

}  // namespace endpoints
