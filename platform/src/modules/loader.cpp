// LoadLibraryW and friends over the dynamic loader: a counted table of the modules loaded
// through it, DllMain after static construction and before static destruction.
#include "platform/src/modules/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "casefold.h"
#include "errhandlingapi.h"
#include "libloaderapi.h"
#include "utf.h"

namespace platform::modules {
namespace {

// One entry per module, however often it is loaded. It holds a single dlopen reference, and count
// tracks the LoadLibrary references on top of it.
struct Loaded {
  void* dl = nullptr;
  std::string path;  // as dlopen was given it, made absolute
  long count = 0;
};

// Serialises loads, unloads and DllMain calls, as the platform's loader lock does. Recursive,
// so a module may load another while being loaded.
std::recursive_mutex& LoaderLock() {
  // Allocated and never freed, so the lock still exists for calls made while static objects are
  // being destroyed.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Modules loaded through LoadLibrary, by base address. Guarded by LoaderLock().
std::map<HMODULE, Loaded>& Table() {
  static auto* table = new std::map<HMODULE, Loaded>;
  return *table;
}

HMODULE BaseOfAddress(const void* address) {
  Dl_info info;
  if (!address || ::dladdr(address, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE BaseOfDlHandle(void* dl) {
  link_map* map = nullptr;
  if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  // The dynamic section lies inside the module's mapping, so dladdr turns it into the mapped base.
  // l_addr would not do: it is the load bias, which differs from the base when the first segment
  // has a nonzero address.
  return BaseOfAddress(map->l_ld);
}

// The program's base: the first object the dynamic loader lists.
HMODULE ProgramBase() {
  HMODULE base = nullptr;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) -> int {
        // The first PT_LOAD segment is the lowest. A program linked at a fixed address has
        // dlpi_addr 0 and, say, p_vaddr 0x400000, giving base 0x400000.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            *static_cast<HMODULE*>(out) = reinterpret_cast<HMODULE>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
          }
        }
        // A nonzero return stops the iteration, so no object after the first is looked at.
        return 1;
      },
      &base);
  return base;
}

std::string ProgramPath() {
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Joins the current folder and the path without resolving links or dots. The result is fixed at
// the time of the call, so a later chdir does not alter a stored path. If getcwd fails, the path
// comes back as it was.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// A module without a DllMain of its own counts as having succeeded.
BOOL CallDllMain(HMODULE module, DWORD reason) {
  auto entry = reinterpret_cast<DllMainFn>(FindOwnSymbol(module, "DllMain"));
  return entry ? entry(module, reason, nullptr) : TRUE;
}

HMODULE Load(LPCWSTR fileName, DWORD flags) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD error = 0;
  const std::string path = ModuleFileFromWindowsPath(fileName, &error);
  if (error) {
    SetLastError(error);
    return nullptr;
  }
  struct stat st;
  // Catches missing files and folders first, so that a dlopen failure below can be reported as a
  // bad image instead.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }

  std::lock_guard<std::recursive_mutex> lock(LoaderLock());
  void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // The base is the key, so a second path to the same file, such as a link, reaches the existing
  // entry.
  const HMODULE base = BaseOfDlHandle(dl);
  auto& table = Table();
  auto it = table.find(base);
  if (it != table.end()) {
    ::dlclose(dl);  // the table keeps one reference of its own
    ++it->second.count;
    return base;
  }
  // Entered before DllMain runs, so that a module which looks itself up or loads itself again from
  // there finds its entry.
  table[base] = Loaded{dl, Absolute(path), 1};
  if (!(flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                 DONT_RESOLVE_DLL_REFERENCES)) &&
      !CallDllMain(base, DLL_PROCESS_ATTACH)) {
    // The entry must still be in the table here, since CallDllMain finds the handle through it.
    // The error is set last, so nothing the cleanup does can overwrite it.
    CallDllMain(base, DLL_PROCESS_DETACH);
    table.erase(base);
    ::dlclose(dl);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return base;
}

}  // namespace

// The handle is borrowed: for a loaded module it is the table's own reference, so callers must not
// close it. Null means the program itself.
void* DlHandleOf(HMODULE module) {
  std::lock_guard<std::recursive_mutex> lock(LoaderLock());
  if (!module) return ::dlopen(nullptr, RTLD_NOW);
  auto& table = Table();
  auto it = table.find(module);
  if (it != table.end()) return it->second.dl;
  // A module the dynamic loader loaded by itself (the platform, a dependency): a no-load
  // open finds it without loading anything.
  Dl_info info;
  // Only an exact base address is accepted; an address further inside a module is refused.
  if (::dladdr(module, &info) && info.dli_fbase == module && info.dli_fname) {
    void* dl = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (dl) {
      ::dlclose(dl);  // still loaded: the loader holds it
      return dl;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

std::string PosixPathOf(HMODULE module) {
  std::lock_guard<std::recursive_mutex> lock(LoaderLock());
  // The program's path comes from the system because dladdr may report it only as it was typed at
  // start.
  if (!module || module == ProgramBase()) return ProgramPath();
  auto& table = Table();
  auto it = table.find(module);
  if (it != table.end()) return it->second.path;
  Dl_info info;
  if (::dladdr(module, &info) && info.dli_fbase == module && info.dli_fname) return Absolute(info.dli_fname);
  return {};
}

// dlsym also searches a module's dependencies, so the symbol's owner is compared with the module
// asked for. Without this, a module lacking DllMain but linked to a library that has one would run
// that library's entry point.
void* FindOwnSymbol(HMODULE module, const char* name) {
  void* dl = DlHandleOf(module);
  if (!dl) return nullptr;
  ::dlerror();
  void* symbol = ::dlsym(dl, name);
  if (!symbol) return nullptr;
  const HMODULE owner = BaseOfAddress(symbol);
  const HMODULE self = module ? module : ProgramBase();
  return owner == self ? symbol : nullptr;
}

}  // namespace platform::modules

using namespace platform::modules;

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return Load(lpLibFileName, 0); }

extern "C" HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (hFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(lpLibFileName, dwFlags);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  std::lock_guard<std::recursive_mutex> lock(LoaderLock());
  auto& table = Table();
  auto it = table.find(hLibModule);
  if (it == table.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // After two loads the count is 2: the first call leaves 1 and returns, the second reaches 0 and
  // unloads.
  if (--it->second.count > 0) return TRUE;
  void* dl = it->second.dl;
  // Runs while the code is still mapped and the entry still in the table, as the symbol lookup
  // needs both. The handle was copied out because erase destroys the entry.
  CallDllMain(hLibModule, DLL_PROCESS_DETACH);
  table.erase(it);
  ::dlclose(dl);
  return TRUE;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // A value below 65536 is an ordinal, not a pointer, and must be refused before it is read as a
  // string. Ordinal 5 shifted right by 16 gives 0, as null does.
  if (!lpProcName || (reinterpret_cast<ULONG_PTR>(lpProcName) >> 16) == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // DlHandleOf has already set ERROR_MOD_NOT_FOUND, which keeps an unknown module distinct from a
  // missing symbol.
  if (!DlHandleOf(hModule)) return nullptr;
  void* symbol = FindOwnSymbol(hModule, lpProcName);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return ProgramBase();
  const std::u16string_view wanted(lpModuleName);
  std::lock_guard<std::recursive_mutex> lock(LoaderLock());
  // The map is ordered by address, so the lowest base wins when two modules share a file name. The
  // reference count is left alone.
  for (const auto& [base, loaded] : Table()) {
    const std::string& path = loaded.path;
    const std::u16string file = platform::ToUtf16(path.substr(path.rfind('/') + 1));
    if (platform::EqualsNoCase(wanted, file) || platform::EqualsNoCase(wanted, platform::ToUtf16(path)) ||
        platform::EqualsNoCase(wanted, WindowsPathOfFile(path)))
      return base;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = nullptr;
  HMODULE module;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    // With this flag the argument is an address inside a module, not a string.
    module = BaseOfAddress(lpModuleName);
    if (!module) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
  } else {
    module = GetModuleHandleW(lpModuleName);
    if (!module) return FALSE;
  }
  if (!(dwFlags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN))) {
    std::lock_guard<std::recursive_mutex> lock(LoaderLock());
    // Modules outside the table, such as the program, have no count to raise, and the call still
    // succeeds.
    auto it = Table().find(module);
    if (it != Table().end()) ++it->second.count;
  }
  *phModule = module;
  return TRUE;
}

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  const std::string path = PosixPathOf(hModule);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::u16string name = WindowsPathOfFile(path);
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs room too. A 10-character name with nSize 10 is cut to 9 characters plus
  // the terminator and returns 10; with nSize 11 it fits and also returns 10, so the last error
  // tells the two apart.
  if (name.size() + 1 > nSize) {
    std::memcpy(lpFilename, name.data(), (nSize - 1) * sizeof(WCHAR));
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, name.data(), name.size() * sizeof(WCHAR));
  lpFilename[name.size()] = 0;
  return static_cast<DWORD>(name.size());
}
