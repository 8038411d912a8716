/*
 * A non-empty environment override wins; otherwise the root, compared as exact text, selects the
 * path.
 */
#include "endpoints/socket_path.h"

#include <cstdlib>

namespace endpoints {

std::string LocalSocketPath(const std::string& machineRoot) {
  if (const char* given = std::getenv("WMIHOST_SOCKET"); given && *given) return given;
  if (machineRoot == kInstalledRoot) return kInstalledSocket;
  return machineRoot + ".sock";
}

}  // namespace endpoints
