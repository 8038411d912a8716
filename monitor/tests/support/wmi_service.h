// The WMI service stand-in on a machine root of the test's own, with the classes the monitor
// reads compiled from MOF text, and event objects made the way the service makes them.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/machine_root.h"
#include "wbem/repository/repository.h"
#include "wbem/service/service.h"
#include "wmi/wmi_platform.h"

namespace monitortest {

// root\CIMv2: Win32_PerfFormattedData_PerfDisk_LogicalDisk (key Name, PercentFreeSpace);
// root\QXQ\default: QXVelDiskThresh (key Name, WarningThreshold, CriticalThreshold).
extern const char16_t kMonitorSchema[];

class ServiceRunner {
 public:
  // Starts the service on the current machine root with kMonitorSchema and `instancesMof`
  // (MOF text that may switch namespaces with #pragma namespace) compiled in.
  ::testing::AssertionResult Start(const std::u16string& instancesMof);
  void Stop();

  wbem::Repository& repository() { return *mRepository; }

  // An __InstanceModificationEvent about the logical disk `name` with `freePercent` free,
  // made as the service's polling makes it.
  com_ptr<IWbemClassObject> DiskModificationEvent(const std::u16string& name, UINT32 freePercent);
  // The same event with another event class (e.g. __InstanceCreationEvent).
  com_ptr<IWbemClassObject> DiskEvent(const std::u16string& name, UINT32 freePercent, bool modification);

 private:
  std::shared_ptr<wbem::Repository> mRepository;
  std::unique_ptr<wbem::ScopedService> mService;
};

}  // namespace monitortest
