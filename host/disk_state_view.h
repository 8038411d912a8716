// How status shows the disks' state: what the running watcher last saw of each disk, read
// through the service (QX_DiskState), so an administrator's process and one that asks over
// the local socket show the same.
#pragma once

#include <ostream>

#include <wbemcli.h>

namespace host {

// "disk states:" and one line per disk: state, used %, thresholds (or why they never alert)
// and the time of the last change. `ns` is root\QXQ\default.
void PrintDiskStates(IWbemServices* ns, std::ostream& out);

}  // namespace host
