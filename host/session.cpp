#include "session.h"

#include <unistd.h>

#include <filesystem>

#include <objbase.h>
#include <utf.h>
#include <windows.h>

#include "deployment.h"
#include "deployment_mof.h"
#include "log_check.h"
#include "registry_text.h"
#include "wmi_service.h"

namespace host {

namespace {

constexpr char16_t kHostKey[] = u"Software\\Quexal\\WBEM\\Host";
constexpr char16_t kDeploymentValue[] = u"Deployment";

// The module built beside wmihost (build tree: <build>/module/, installed: <prefix>/lib/wmihost/),
// or the file WMIHOST_MODULE names.
std::string FindModuleFile() {
  if (const char* given = std::getenv("WMIHOST_MODULE"); given && *given) return given;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path dir = exe.parent_path();
  for (const auto& candidate : {dir.parent_path() / "module" / "QXWmiDiskTEvt.dll",
                                dir.parent_path() / "lib" / "wmihost" / "QXWmiDiskTEvt.dll",
                                dir / "QXWmiDiskTEvt.dll"}) {
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return {};
}

// Registers the module with COM through its own DllRegisterServer, unless it already is at
// this path.
bool RegisterModule(const std::string& file, std::ostream* progress, std::string& error) {
  const std::u16string path = platform::ToUtf16(file);
  if (ReadRegistryString(HKEY_CLASSES_ROOT, kModuleServerKey, nullptr) == path) return true;
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    error = "cannot load the module " + file + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  using RegisterFn = HRESULT(STDAPICALLTYPE*)();
  // Through void(*)(): the documented way to change a function pointer's type.
  auto registerServer =
      reinterpret_cast<RegisterFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
  const HRESULT hr = registerServer ? registerServer() : HRESULT_FROM_WIN32(GetLastError());
  FreeLibrary(module);
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    error = "DllRegisterServer of " + file + " failed with " + code;
    return false;
  }
  if (progress) *progress << "wmihost: registered the module " << file << "\n";
  return true;
}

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
  if (ReadRegistryString(HKEY_LOCAL_MACHINE, kHostKey, kDeploymentValue) == fingerprint) return true;
  std::vector<std::string> errors;
  if (!CompileDeployment(repo, errors)) {
    error = "the deployment does not compile: " + (errors.empty() ? std::string("unknown error") : errors.front());
    return false;
  }
  WriteRegistryString(HKEY_LOCAL_MACHINE, kHostKey, kDeploymentValue, fingerprint);
  if (progress) *progress << "wmihost: compiled the deployment into the repository\n";
  return true;
}

}  // namespace

std::unique_ptr<Session> Session::Open(SessionOptions options, std::string& error) {
  std::unique_ptr<Session> session(new Session());
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    error = "cannot start COM";
    return nullptr;
  }
  session->comStarted_ = true;

  const std::string module = FindModuleFile();
  if (module.empty()) {
    error = "cannot find the module QXWmiDiskTEvt.dll (set WMIHOST_MODULE to its path)";
    return nullptr;
  }
  if (!RegisterModule(module, options.progress, error)) return nullptr;

  session->service_ = std::make_unique<WmiService>();
  if (!session->service_->Start(error)) return nullptr;
  if (!EnsureDeployment(session->service_->repository(), options.progress, error)) return nullptr;
  if (const std::string off = DiagnosticLogOffReason(); !off.empty() && options.progress)
    *options.progress << "wmihost: " << off << "\n";

  WmiService& service = *session->service_;
  service.ServeClass("root\\CIMv2", kDiskClass, MakeDiskInstanceSource(std::move(options.disks)));
  const InstanceSource system = MakeSystemInstanceSource(ReadMachineFacts());
  for (const char* cls : {"QX_WinComputerSystem", "QX_PhysicalPackage", "QX_ComputerSystemPackage", "QX_SoftwareIdentity"}) {
    service.ServeClass("root\\QXQ", cls, system);
  }
  session->diskEventProvider_ = std::make_unique<DiskEventProviderRegistration>(session->diskEvents_);
  if (FAILED(session->diskEventProvider_->status())) {
    error = "cannot register the disk event provider with COM";
    return nullptr;
  }
  // Permanent subscriptions start once the providers they need can be found.
  if (!session->service_->StartEvents(error)) return nullptr;
  for (const std::string& problem : session->service_->Problems()) {
    if (options.progress) *options.progress << "wmihost: notice: " << problem << "\n";
  }
  return session;
}

Session::~Session() {
  // The service lets go of every provider (the module's included) before COM goes.
  if (service_) service_->Stop();
  service_.reset();
  diskEventProvider_.reset();
  if (comStarted_) {
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
}

}  // namespace host
