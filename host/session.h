// One wmihost process's view of the machine: COM, the WMI service stand-in with the host's own
// classes, the module registered with COM and the deployment compiled into the repository.
// Every subcommand opens one, so each sees the same namespaces and classes as `run`.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "disk_event_provider.h"
#include "instances.h"
#include "wmi_service.h"

namespace host {

// Where COM finds the module's indication provider: registered means this key names a file.
inline constexpr char16_t kModuleServerKey[] = u"CLSID\\{A40B1F08-EDA9-469D-B9E9-7E31D14CFEBE}\\InprocServer32";

struct SessionOptions {
  // Where the disk instances come from: the real mounts, or a replay's latest readings.
  DiskSource disks;
  // Messages about what set-up did, for a person watching.
  std::ostream* progress = nullptr;
};

class Session {
 public:
  // Sets the machine up where needed and starts the service. On failure returns null with a
  // one-line error.
  static std::unique_ptr<Session> Open(SessionOptions options, std::string& error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  WmiService& service() { return *service_; }
  EventChannel& diskEvents() { return *diskEvents_; }

 private:
  Session() = default;
  std::shared_ptr<EventChannel> diskEvents_ = std::make_shared<EventChannel>();
  std::unique_ptr<DiskEventProviderRegistration> diskEventProvider_;
  std::unique_ptr<WmiService> service_;
  bool comStarted_ = false;
};

}  // namespace host
