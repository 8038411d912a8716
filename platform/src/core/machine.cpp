#include "machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace platform {
namespace {

std::mutex g_rootLock;
std::string g_root;

std::string DefaultRoot() {
  if (const char* env = std::getenv("WMIHOST_ROOT"); env && *env) return env;
  if (geteuid() == 0) return "/var/lib/wmihost";
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::string(state) + "/wmihost";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state/wmihost";
}

void MakeDirectories(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create machine root folder " + part);
  }
}

}  // namespace

const std::string& MachineRoot() {
  std::lock_guard lock(g_rootLock);
  if (g_root.empty()) {
    std::string root = DefaultRoot();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    MakeDirectories(root);
    g_root = root;
  }
  return g_root;
}

void ResetMachineRootForTesting() {
  std::lock_guard lock(g_rootLock);
  g_root.clear();
}

}  // namespace platform
