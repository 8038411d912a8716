// The instances the host serves: the logical disks of root\CIMv2 and the description of this
// machine in root\QXQ, plus the modification events that carry disk readings to the consumer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wbemcli.h>

#include "disks.h"
#include "wmi_client.h"

namespace host {

inline constexpr char kDiskClass[] = "Win32_PerfFormattedData_PerfDisk_LogicalDisk";
// Where the disk instances and their modification events live.
inline constexpr char16_t kDiskEventsNamespace[] = u"root\\CIMv2";

// The facts the root\QXQ classes describe. Unknown facts stay empty and their properties NULL.
struct MachineFacts {
  std::string computerName;  // as the module looks it up: the fully qualified DNS name first
  std::string serialNumber;
  std::string productId;
  std::string model;
  std::string manufacturer;
  uint16_t version[4] = {0, 0, 0, 0};  // major, minor, revision, build of the provider
};

// Reads this machine's facts: the computer name from the platform, the package from the
// firmware's DMI tables (/sys/class/dmi/id), the version from the build.
MachineFacts ReadMachineFacts();
// The same without the computer name.
MachineFacts ReadPackageFacts();

// One disk instance, spawned from `diskClass` (the class object of kDiskClass).
HRESULT BuildDiskInstance(IWbemClassObject* diskClass, const DiskReading& reading, com_ptr<IWbemClassObject>& out);

// An __InstanceModificationEvent for one reading, with the disk's previous reading, spawned
// from `eventClass` (the class object of __InstanceModificationEvent).
HRESULT BuildModificationEvent(IWbemClassObject* eventClass, IWbemClassObject* previous, IWbemClassObject* target,
                               com_ptr<IWbemClassObject>& out);

using DiskSource = std::function<std::vector<DiskReading>()>;

// Builds every instance of `className` (spawned from class objects of `ns`).
using InstanceSource = std::function<HRESULT(IWbemServices* ns, const std::string& className, ObjectList& out)>;

// Instance sources for the two instance providers.
InstanceSource MakeDiskInstanceSource(DiskSource disks);
InstanceSource MakeSystemInstanceSource(MachineFacts facts);
// QX_DiskState in root\QXQ\default, from the watcher's state file (disk_state_file.h).
InstanceSource MakeDiskStateInstanceSource();

}  // namespace host
