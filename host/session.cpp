#include "session.h"

#include <objbase.h>
#include <utf.h>
#include <windows.h>

#include "deployment.h"
#include "deployment_mof.h"
#include "module_registration.h"
#include "log_check.h"
#include "registry_text.h"
#include "thresholds.h"
#include "wmi_client.h"
#include "wmi_service.h"

namespace host {

namespace {

constexpr char16_t kHostKey[] = u"Software\\Quexal\\WBEM\\Host";
constexpr char16_t kDeploymentValue[] = u"Deployment";

// A fingerprint of the embedded deployment: a machine is set up again when it changes.
std::u16string DeploymentFingerprint() {
  uint64_t hash = 1469598103934665603ull;
  for (const MofFile& file : DeploymentMof()) {
    for (unsigned char c : file.text) hash = (hash ^ c) * 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return platform::ToUtf16(text);
}

bool EnsureDeployment(wbem::Repository& repo, std::ostream* progress, std::string& error) {
  const std::u16string fingerprint = DeploymentFingerprint();
  if (ReadDeploymentState() == DeploymentState::Current) return true;
  std::vector<std::string> errors;
  if (!CompileDeployment(repo, errors)) {
    error = "cannot compile the deployment into the repository: " +
            (errors.empty() ? std::string("unknown error") : errors.front());
    return false;
  }
  WriteRegistryString(HKEY_LOCAL_MACHINE, kHostKey, kDeploymentValue, fingerprint);
  if (progress) *progress << "wmihost: compiled the deployment into the repository\n";
  return true;
}

}  // namespace

DeploymentState ReadDeploymentState() {
  const std::u16string stored = ReadRegistryString(HKEY_LOCAL_MACHINE, kHostKey, kDeploymentValue);
  if (stored.empty()) return DeploymentState::None;
  return stored == DeploymentFingerprint() ? DeploymentState::Current : DeploymentState::Other;
}

std::unique_ptr<Session> Session::Open(SessionOptions options, std::string& error) {
  std::unique_ptr<Session> session(new Session());
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    error = "cannot start COM";
    return nullptr;
  }
  session->comStarted_ = true;

  std::string root;
  if (!OpenMachineRoot(root, error)) return nullptr;
  if (options.setUp) {
    const std::string module = FindModuleFile(error);
    if (module.empty() || !EnsureModuleRegistered(module, options.progress, error)) return nullptr;
  }

  session->service_ = std::make_unique<WmiService>();
  if (!session->service_->Start(error)) return nullptr;
  // The disks' state is read from the watcher's file, by a looking session too.
  session->service_->ServeClass(kThresholdNamespace, "QX_DiskState", MakeDiskStateInstanceSource());
  if (!options.setUp) return session;
  if (!EnsureDeployment(session->service_->repository(), options.progress, error)) return nullptr;
  if (const std::string off = DiagnosticLogOffReason(); !off.empty() && options.progress)
    *options.progress << "wmihost: " << off << "\n";

  WmiService& service = *session->service_;
  service.ServeClass("root\\CIMv2", kDiskClass, MakeDiskInstanceSource(std::move(options.disks)));
  const InstanceSource system = MakeSystemInstanceSource(ReadMachineFacts());
  for (const char* cls : {"QX_WinComputerSystem", "QX_PhysicalPackage", "QX_ComputerSystemPackage", "QX_SoftwareIdentity"}) {
    service.ServeClass("root\\QXQ", cls, system);
  }
  session->diskEventProvider_ =
      std::make_unique<DiskEventProviderRegistration>(kHostDiskEventsClsid, session->diskEvents_);
  session->stateEventProvider_ =
      std::make_unique<DiskEventProviderRegistration>(kHostDiskStateEventsClsid, session->stateEvents_);
  if (FAILED(session->diskEventProvider_->status()) || FAILED(session->stateEventProvider_->status())) {
    error = "cannot register the host's event providers with COM";
    return nullptr;
  }
  // Each problem is printed once, here, when the service meets it: at start or later, when a
  // binding is made or a consumer refuses events. One write per line, as the reporting thread
  // is not ours.
  if (std::ostream* progress = options.progress) {
    service.SetProblemReporter([progress](const std::string& problem) {
      *progress << ("wmihost: notice: " + problem + "\n") << std::flush;
    });
  }
  // Permanent subscriptions start once the providers they need can be found.
  if (!session->service_->StartEvents(error)) return nullptr;
  return session;
}

Session::~Session() {
  // The service lets go of every provider (the module's included) before COM goes.
  if (service_) service_->Stop();
  service_.reset();
  diskEventProvider_.reset();
  stateEventProvider_.reset();
  if (comStarted_) {
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
}

}  // namespace host
