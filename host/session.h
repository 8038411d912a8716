// One wmihost process's view of the machine: COM, the WMI service stand-in with the host's own
// classes, the module registered with COM and the deployment compiled into the repository.
// Every subcommand opens one, so each sees the same namespaces and classes as `run`.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "disk_event_provider.h"
#include "instances.h"
#include "wbem/object/result.h"
#include "wmi_service.h"

namespace host {

// Whether the embedded deployment is compiled into the machine's repository: not at all, an
// older or newer one, or this program's. Reads the registry only.
enum class DeploymentState { None, Other, Current };
DeploymentState ReadDeploymentState();

struct SessionOptions {
  // Where the disk instances come from: the real mounts, or a replay's latest readings.
  DiskSource disks;
  // Messages about what set-up did, for a person watching.
  std::ostream* progress = nullptr;
  // False: only look. The module is not registered, the deployment not compiled and no
  // event started; the service serves what the repository holds.
  bool setUp = true;
};

class Session {
 public:
  // Sets the machine up where needed and starts the service. A failure is one line for people.
  static wbem::Result<std::unique_ptr<Session>> Open(SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  WmiService& service() { return *service_; }
  EventChannel& diskEvents() { return *diskEvents_; }
  // Where the host raises QX_DiskThresholdClearedIndication.
  EventChannel& stateEvents() { return *stateEvents_; }

 private:
  Session() = default;
  std::shared_ptr<EventChannel> diskEvents_ = std::make_shared<EventChannel>();
  std::unique_ptr<DiskEventProviderRegistration> diskEventProvider_;
  std::shared_ptr<EventChannel> stateEvents_ = std::make_shared<EventChannel>();
  std::unique_ptr<DiskEventProviderRegistration> stateEventProvider_;
  std::unique_ptr<WmiService> service_;
  bool comStarted_ = false;
};

}  // namespace host
