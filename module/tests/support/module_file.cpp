/*
 * Loads the built module into the test process and calls its entry points by name, as a COM host
 * would. Each wrapper looks its export up anew through the module handle, so a failed load or an
 * earlier Free shows up as E_UNEXPECTED rather than a crash. The log reader is independent of the
 * loaded module: it parses the log file of the test's machine into entries.
 */
#include "module/tests/support/module_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include <machine.h>

namespace moduletest {

namespace {
// GetProcAddress gives a generic function pointer; through void* to the real signature.
template <class Fn>
Fn ExportAs(const CLoadedModule& module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(module.Export(name)));
}
}  // namespace

std::string SourcePath(const std::string& relative) {
  const char* source = std::getenv("QX_SOURCE_DIR");
  return std::string(source ? source : QX_TEST_SOURCE_DIR) + "/" + relative;
}

std::string ModuleFilePath() {
  const char* build = std::getenv("QX_BUILD_DIR");
  return std::string(build ? build : QX_TEST_BUILD_DIR) + "/module/QXWmiDiskTEvt.dll";
}

std::u16string ModuleFilePathWide() {
  const std::string path = ModuleFilePath();
  return std::u16string(path.begin(), path.end());
}

bool IsMapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // A maps line ends with the file's path after its address columns, so only the tail is
    // compared.
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  }
  return false;
}

CLoadedModule::CLoadedModule() {
  mModule = LoadLibraryW(ModuleFilePathWide().c_str());
  // A non-fatal expectation: the test runs on with a null handle.
  EXPECT_NE(mModule, nullptr) << "LoadLibraryW(" << ModuleFilePath() << ") failed with " << GetLastError();
}

CLoadedModule::~CLoadedModule() { Free(); }

void CLoadedModule::Free() {
  if (mModule) {
    EXPECT_TRUE(FreeLibrary(mModule));
  }
  // Cleared so that the destructor after an explicit Free does not release the library twice.
  mModule = nullptr;
}

FARPROC CLoadedModule::Export(const char* name) const { return mModule ? GetProcAddress(mModule, name) : nullptr; }

HRESULT CLoadedModule::CanUnloadNow() const {
  auto fn = ExportAs<DllCanUnloadNowFn>(*this, "DllCanUnloadNow");
  return fn ? fn() : E_UNEXPECTED;
}

HRESULT CLoadedModule::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) const {
  auto fn = ExportAs<DllGetClassObjectFn>(*this, "DllGetClassObject");
  return fn ? fn(clsid, riid, ppv) : E_UNEXPECTED;
}

HRESULT CLoadedModule::Register() const {
  auto fn = ExportAs<DllRegisterServerFn>(*this, "DllRegisterServer");
  return fn ? fn() : E_UNEXPECTED;
}

HRESULT CLoadedModule::Unregister() const {
  // Both registration exports share one signature, hence the same typedef.
  auto fn = ExportAs<DllRegisterServerFn>(*this, "DllUnregisterServer");
  return fn ? fn() : E_UNEXPECTED;
}

std::vector<LogEntry> ReadDiagnosticLog() {
  const std::string path = platform::MapWindowsPath(u"C:\\WINDOWS\\system32\\wbem\\logs\\QXWBEMServer.log");
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string text;
  // Units are read low byte first: 41 00 gives 'A', E9 00 gives '?'. An odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  std::vector<LogEntry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // " [Warning] Mod!Fn| text" gives "Warning", "Mod!Fn" and "text". Each search starts at the
    // previous hit, and a miss carries npos forward, so a line without all three marks is skipped.
    const size_t open = line.find(" [");
    const size_t close = line.find("] ", open);
    const size_t bar = line.find("| ", close);
    if (open == std::string::npos || close == std::string::npos || bar == std::string::npos) continue;
    entries.push_back({line.substr(open + 2, close - open - 2), line.substr(close + 2, bar - close - 2),
                       line.substr(bar + 2)});
  }
  return entries;
}

}  // namespace moduletest
