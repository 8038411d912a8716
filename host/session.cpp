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

wbem::Status EnsureDeployment(wbem::Repository& repo, std::ostream* progress) {
  const std::u16string fingerprint = DeploymentFingerprint();
  if (ReadDeploymentState() == DeploymentState::Current) return wbem::Ok();
  std::vector<std::string> errors;
  if (!CompileDeployment(repo, errors)) {
    return wbem::MakeError(WBEM_E_FAILED, "cannot compile the deployment into the repository: " +
                                         (errors.empty() ? std::string("unknown error") : errors.front()));
  }
  WriteRegistryString(HKEY_LOCAL_MACHINE, kHostKey, kDeploymentValue, fingerprint);
  if (progress) *progress << "wmihost: compiled the deployment into the repository\n";
  return wbem::Ok();
}

}  // namespace

DeploymentState ReadDeploymentState() {
  const std::u16string stored = ReadRegistryString(HKEY_LOCAL_MACHINE, kHostKey, kDeploymentValue);
  if (stored.empty()) return DeploymentState::None;
  return stored == DeploymentFingerprint() ? DeploymentState::Current : DeploymentState::Other;
}

wbem::Result<std::unique_ptr<Session>> Session::Open(SessionOptions options) {
  std::unique_ptr<Session> session(new Session());
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(com)) return wbem::MakeError(com, "cannot start COM");
  session->comStarted_ = true;

  WBEM_RETURN_IF_ERROR(OpenMachineRoot());
  if (options.setUp) {
    const wbem::Result<std::string> module = FindModuleFile();
    if (!module) return module.error();
    WBEM_RETURN_IF_ERROR(EnsureModuleRegistered(*module, options.progress));
  }

  session->service_ = std::make_unique<WmiService>();
  WBEM_RETURN_IF_ERROR(session->service_->Start());
  // The disks' state is read from the watcher's file, by a looking session too.
  session->service_->ServeClass(kThresholdNamespace, "QX_DiskState", MakeDiskStateInstanceSource());
  if (!options.setUp) return session;
  WBEM_RETURN_IF_ERROR(EnsureDeployment(session->service_->repository(), options.progress));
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
  if (const HRESULT hr = session->diskEventProvider_->status(); FAILED(hr)) {
    return wbem::MakeError(hr, "cannot register the disk event provider with COM");
  }
  session->stateEventProvider_ =
      std::make_unique<DiskEventProviderRegistration>(kHostDiskStateEventsClsid, session->stateEvents_);
  if (const HRESULT hr = session->stateEventProvider_->status(); FAILED(hr)) {
    return wbem::MakeError(hr, "cannot register the disk state event provider with COM");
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
  WBEM_RETURN_IF_ERROR(session->service_->StartEvents());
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
