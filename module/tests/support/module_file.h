// The real module file for the module's tests: loading it with LoadLibraryW, its entry
// points, and what it wrote to the diagnostic log of the test's machine.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>

namespace moduletest {

// A file of the source tree: $QX_SOURCE_DIR/relative, or below the source folder this was
// built from when the variable is not set.
std::string SourcePath(const std::string& relative);

// $QX_BUILD_DIR/module/QXWmiDiskTEvt.dll.
std::string ModuleFilePath();
std::u16string ModuleFilePathWide();

// Whether a file of that path is mapped into this process now (/proc/self/maps).
bool IsMapped(const std::string& path);

typedef HRESULT(STDAPICALLTYPE* DllCanUnloadNowFn)();
typedef HRESULT(STDAPICALLTYPE* DllGetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* DllRegisterServerFn)();

// One LoadLibraryW of the module for the holder's life.
class CLoadedModule {
 public:
  CLoadedModule();
  ~CLoadedModule();
  CLoadedModule(const CLoadedModule&) = delete;
  CLoadedModule& operator=(const CLoadedModule&) = delete;

  HMODULE get() const { return mModule; }
  FARPROC Export(const char* name) const;
  HRESULT CanUnloadNow() const;
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) const;
  HRESULT Register() const;
  HRESULT Unregister() const;
  void Free();

 private:
  HMODULE mModule = nullptr;
};

// One entry of the diagnostic log: "[Level] Module!Function| Message" without the time.
struct LogEntry {
  std::string level;
  std::string source;
  std::string message;
  bool operator==(const LogEntry&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
    return out << "[" << entry.level << "] " << entry.source << "| " << entry.message;
  }
};
std::vector<LogEntry> ReadDiagnosticLog();

}  // namespace moduletest
