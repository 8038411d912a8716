/*
 * Builds a repository holding the monitor's classes, runs a service on it and makes disk events
 * from the same class definitions. Start has to succeed before DiskEvent is called, because the
 * events take their classes from the repository that Start opens. Each failing step in Start ends
 * it with a message naming the step.
 */
#include "monitor/tests/support/wmi_service.h"

#include <chrono>

#include "wbem/events/event_objects.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/service/class_object.h"

namespace monitortest {

// The raw literal keeps every backslash as written, so the doubled ones reach the MOF compiler,
// where they are escapes for single ones.
const char16_t kMonitorSchema[] = uR"(
#pragma namespace("\\\\.\\root\\CIMv2")
class Win32_PerfFormattedData_PerfDisk_LogicalDisk {
  [key] string Name;
  uint32 PercentFreeSpace;
};
#pragma namespace("\\\\.\\root\\QXQ\\default")
class QXVelDiskThresh {
  [key] string Name;
  uint32 WarningThreshold;
  uint32 CriticalThreshold;
};
)";

::testing::AssertionResult ServiceRunner::Start(const std::u16string& instancesMof) {
  auto repo = wbem::Repository::ForMachine();
  if (!repo) return ::testing::AssertionFailure() << "repository: " << repo.error().message;
  mRepository = *repo;
  // The namespaces are created first because the MOF text below switches into them.
  for (const char16_t* ns : {u"root\\CIMv2", u"root\\QXQ\\default"}) {
    wbem::Status created = mRepository->create_namespace(ns);
    if (!created) return ::testing::AssertionFailure() << "namespace: " << created.error().message;
  }
  // The order matters: the schema defines the classes that the instances in the second text refer
  // to.
  for (const std::u16string& text : {std::u16string(kMonitorSchema), instancesMof}) {
    wbem::MofLoadResult loaded = wbem::CompileMofText(text, "monitor.mof", *mRepository);
    if (!loaded.ok()) return ::testing::AssertionFailure() << "MOF: " << loaded.errors.front().text();
  }
  auto started = wbem::ScopedService::Start(mRepository);
  if (!started) return ::testing::AssertionFailure() << "service: " << started.error().message;
  mService = std::move(*started);
  return ::testing::AssertionSuccess();
}

// Only the service goes away; the repository stays open, so DiskEvent can still build events
// afterwards.
void ServiceRunner::Stop() { mService.reset(); }

com_ptr<IWbemClassObject> ServiceRunner::DiskEvent(const std::u16string& name, UINT32 freePercent,
                                                  bool modification) {
  const std::u16string ns = u"root\\CIMv2";
  auto diskClass = mRepository->get_class(ns, u"Win32_PerfFormattedData_PerfDisk_LogicalDisk");
  EXPECT_TRUE(diskClass);
  if (!diskClass) return nullptr;
  auto make = [&](UINT32 free) {
    wbem::Object disk = wbem::Object::MakeInstance(*diskClass);
    EXPECT_TRUE(disk.put(u"Name", wbem::Value::String(name)));
    EXPECT_TRUE(disk.put(u"PercentFreeSpace", wbem::Value::Unsigned(free)));
    return std::make_shared<wbem::Object>(std::move(disk));
  };
  // A modification also carries the earlier state of the disk, set one percent higher so that the
  // two differ: 20 free now means 21 before. A creation has no earlier state and passes null.
  auto change = modification ? wbem::events::InstanceChange::Modification : wbem::events::InstanceChange::Creation;
  auto eventClass = mRepository->get_class(ns, wbem::events::EventClassName(change));
  auto event = wbem::events::MakeInstanceEvent(eventClass ? *eventClass : nullptr, change, make(freePercent),
                                               modification ? make(freePercent + 1) : nullptr,
                                               wbem::events::FileTimeOf(std::chrono::system_clock::now()));
  EXPECT_TRUE(event);
  // The expectation above records the failure but does not stop the function, so this return keeps
  // the missing event from being dereferenced.
  if (!event) return nullptr;
  com_ptr<IWbemClassObject> object;
  EXPECT_EQ(wbem::MakeClassObject(*event, object.put()), S_OK);
  return object;
}

com_ptr<IWbemClassObject> ServiceRunner::DiskModificationEvent(const std::u16string& name, UINT32 freePercent) {
  return DiskEvent(name, freePercent, true);
}

}  // namespace monitortest
