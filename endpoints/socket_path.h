// Where the local socket of a machine's service is: the service makes it there and clients
// look for it there, so both must compute it the same way.
#pragma once

#include <string>

namespace endpoints {

// The installed service's machine root and its socket (in a folder of mode 0755, so every
// account can reach it).
inline constexpr char kInstalledRoot[] = "/var/lib/wmihost";
inline constexpr char kInstalledSocket[] = "/run/wmihost/wmihost.sock";

// WMIHOST_SOCKET when set; /run/wmihost/wmihost.sock for the installed root; otherwise
// ROOT.sock beside the root (the root itself is owner-only, its parent usually is not).
std::string LocalSocketPath(const std::string& machineRoot);

}  // namespace endpoints
