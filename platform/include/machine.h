// The machine root: one directory that stands for one Windows machine (drive C:, the
// registry store, the namespace of named kernel objects). Linux-facing API for the WMI
// service, the host and tests; module code never includes this.
#pragma once

#include <string>

namespace platform {

// Absolute path of the machine root, created (with its standard folders) on first use.
// From WMIHOST_ROOT; otherwise /var/lib/wmihost for root and $XDG_STATE_HOME/wmihost
// (~/.local/state/wmihost) for other users.
const std::string& MachineRoot();

// Re-reads the root from the environment. For tests that switch roots inside one process;
// objects already open keep the root they were opened under.
void ResetMachineRootForTesting();

}  // namespace platform
