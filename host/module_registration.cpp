/*
 * Finds the provider module's file, has it register itself with COM and proves the result by
 * reading the registry back. EnsureModuleRegistered drives this: ReadModuleRegistration collects
 * what the registry says, RegistrationProblems judges it, and CallRegisterServer runs only if
 * there is a complaint. Failures come back as one line of text inside a Status or Result. The
 * machine root functions at the end supply the reason when registering fails because the root
 * cannot be used.
 */
#include "module_registration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <hresult_text.h>
#include <machine.h>
#include <utf.h>
#include <windows.h>

#include "registry_text.h"
#include "wmi_client.h"

namespace host {

namespace {

constexpr char kModuleName[] = "QXWmiDiskTEvt.dll";

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// ERROR_MOD_NOT_FOUND is also what a missing dependency gives, so that text does not blame the
// file alone.
std::string LoadFailure(const std::string& file, DWORD error) {
  const std::string code = " (error " + std::to_string(error) + ")";
  switch (error) {
    case ERROR_MOD_NOT_FOUND:
      return "cannot load the module " + file + ": it, or a library it needs, was not found" + code;
    case ERROR_BAD_EXE_FORMAT:
      return "cannot load the module " + file + ": the file is not a module this system can load" + code;
    default:
      return "cannot load the module " + file + code;
  }
}

// Runs the module's own DllRegisterServer.
wbem::Status CallRegisterServer(const std::string& file) {
  const std::u16string path = platform::ToUtf16(file);
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    return wbem::MakeError(E_FAIL, LoadFailure(file, GetLastError()));
  }
  using RegisterFn = HRESULT(STDAPICALLTYPE*)();
  // Through void(*)(): the documented way to change a function pointer's type.
  auto registerServer =
      reinterpret_cast<RegisterFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
  // S_OK only fills hr when the entry point is absent; the test of registerServer below reports
  // that case before hr is looked at.
  const HRESULT hr = registerServer ? registerServer() : S_OK;
  // Unloaded before any outcome is reported, so the return paths below need no cleanup. After this
  // registerServer may only be compared with null, not called.
  FreeLibrary(module);
  if (!registerServer) {
    return wbem::MakeError(E_FAIL, file + " is not the provider module: it has no DllRegisterServer");
  }
  // Comes before the general failure so that a full disk is named as such, without the probe in
  // MachineRootProblem, which has to create a file itself.
  if (IsDiskFull(hr)) {
    return wbem::MakeError(hr, "cannot register the module " + file + ": " + HResultText(hr));
  }
  if (FAILED(hr)) {
    const std::string why = MachineRootProblem();
    return wbem::MakeError(hr, "cannot register the module " + file + ": " + (why.empty() ? "" : why + "; ") +
                              "DllRegisterServer failed with " + platform::HResultHex(hr));
  }
  return wbem::Ok();
}

}  // namespace

const std::vector<ModuleClass>& ModuleClasses() {
  static const std::vector<ModuleClass> classes = {
      {u"{A40B1F08-EDA9-469D-B9E9-7E31D14CFEBE}", "CQXDiskTIndProv"},
      {u"{983B5F27-AFDF-49F0-8C39-447DD6CF9325}", "CQXDiskTEventConsProv"},
  };
  return classes;
}

std::vector<ClassRegistration> ReadModuleRegistration() {
  std::vector<ClassRegistration> out;
  for (const ModuleClass& cls : ModuleClasses()) {
    const std::u16string key = u"CLSID\\" + std::u16string(cls.clsid) + u"\\InprocServer32";
    out.push_back({cls, platform::ToUtf8(ReadRegistryString(HKEY_CLASSES_ROOT, key.c_str(), nullptr))});
  }
  return out;
}

std::vector<std::string> RegistrationProblems(const std::vector<ClassRegistration>& registration,
                                              const std::string& expectedFile) {
  std::vector<std::string> problems;
  for (const ClassRegistration& r : registration) {
    const std::string cls = std::string("class ") + r.cls.name + " " + platform::ToUtf8(r.cls.clsid);
    std::error_code ec;
    if (r.file.empty()) {
      problems.push_back(cls + " is not registered");
    } else if (!std::filesystem::is_regular_file(r.file, ec)) {
      problems.push_back(cls + " is registered to " + r.file + ", which does not exist");
    } else if (!expectedFile.empty() && r.file != expectedFile) {
      problems.push_back(cls + " is registered to " + r.file + ", not to " + expectedFile);
    }
  }
  return problems;
}

wbem::Result<std::string> FindModuleFile() {
  std::error_code ec;
  // A set variable is final: a bad path in it is an error and the search below is not tried. An
  // empty value counts as unset.
  if (const char* given = std::getenv("WMIHOST_MODULE"); given && *given) {
    if (std::filesystem::is_regular_file(given, ec)) return std::string(given);
    return wbem::MakeError(E_FAIL, std::string("the module file ") + given + " that WMIHOST_MODULE names " +
                                  (std::filesystem::exists(given, ec) ? "is not a regular file" : "does not exist"));
  }
  // The build tree (<build>/host/wmihost, <build>/module/) or an installation
  // (<prefix>/bin/wmihost, <prefix>/lib/wmihost/).
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // For /opt/w/bin/wmihost this is /opt/w/bin, and the folders tried are /opt/w/module,
  // /opt/w/lib/wmihost and /opt/w/bin, in that order; the first that has the module wins.
  const std::filesystem::path dir = exe.parent_path();
  for (const auto& candidate : {dir.parent_path() / "module" / kModuleName,
                                dir.parent_path() / "lib" / "wmihost" / kModuleName, dir / kModuleName}) {
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return wbem::MakeError(E_FAIL, std::string("cannot find the module ") + kModuleName + " beside " + dir.string() +
                                " (set WMIHOST_MODULE to its path)");
}

// Reads the registration, registers only when something is wrong, then reads it again, so Ok means
// that each class resolved to `file` when last read. Once that holds, a further call returns early
// without loading the module.
wbem::Status EnsureModuleRegistered(const std::string& file, std::ostream* progress) {
  const std::vector<ClassRegistration> registration = ReadModuleRegistration();
  const std::vector<std::string> before = RegistrationProblems(registration, file);
  if (before.empty()) return wbem::Ok();
  // A machine that had part of a registration lost the rest: say what, since it is repaired.
  const bool partly = std::any_of(registration.begin(), registration.end(), [](auto& r) { return !r.file.empty(); });
  // On a first registration no class has a file, so nothing is said here; with one of the two
  // classes missing, the notice names it.
  if (partly && progress) *progress << "wmihost: notice: " << Join(before, "; ") << "; registering the module again\n";
  WBEM_RETURN_IF_ERROR(CallRegisterServer(file));
  // A registration that still does not resolve would only show as a provider that never starts.
  if (const auto after = RegistrationProblems(ReadModuleRegistration(), file); !after.empty()) {
    return wbem::MakeError(E_FAIL, "the module " + file + " registered itself, but " + Join(after, "; ") +
                                  " (check HKEY_CLASSES_ROOT\\CLSID with 'wmihost reg query')");
  }
  if (progress) *progress << "wmihost: registered the module " << file << "\n";
  return wbem::Ok();
}

// MachineRoot reports failure by throwing; the exception is turned into an error here so that
// callers need only test the Result.
wbem::Result<std::string> OpenMachineRoot() {
  try {
    return platform::MachineRoot();
  } catch (const std::exception& e) {
    return wbem::MakeError(E_FAIL, std::string(e.what()) + " (set WMIHOST_ROOT to a folder this user can write)");
  }
}

std::string MachineRootProblem() {
  const wbem::Result<std::string> opened = OpenMachineRoot();
  if (!opened) return opened.error().message;
  const std::string& root = *opened;
  std::error_code ec;
  const auto status = std::filesystem::status(root, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return "the machine root " + root + " does not exist and cannot be made (set WMIHOST_ROOT)";
  }
  if (status.type() != std::filesystem::file_type::directory) {
    return "the machine root " + root + " is not a directory (set WMIHOST_ROOT)";
  }
  // Permission bits do not tell for root or a read-only mount: try.
  const std::string probe = root + "/.wmihost-write-check-" + std::to_string(getpid());
  // O_EXCL makes the open fail if the name is taken, so a file that was already there is neither
  // written nor unlinked. The process id keeps processes that check at the same time apart, as in
  // .wmihost-write-check-4211.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "the machine root " + root + " cannot be written: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace host
