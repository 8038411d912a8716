// In-process servers found through the registry: HKCR\CLSID\{clsid}\InprocServer32 names the
// module; COM loads it once, asks its DllGetClassObject, and unloads it in
// CoFreeUnusedLibraries once its DllCanUnloadNow says S_OK.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "combaseapi.h"
#include "comruntime.h"
#include "crtwide.h"
#include "errhandlingapi.h"
#include "libloaderapi.h"
#include "winreg.h"

#ifndef CO_E_ERRORINDLL
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#endif

namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

// Modules COM loaded, by the path the registry gave (folded), each holding one load.
struct ComModules {
  std::mutex mutex;
  std::map<std::u16string, HMODULE> byPath;
};

ComModules& Modules() {
  // The map is allocated once and not deleted, so it outlives static destructors and calls made
  // late in process exit still find it intact.
  static auto* modules = new ComModules;
  return *modules;
}

// Changes just the ASCII letters a to z, so paths that differ only in their case share one map
// key, while other characters must match exactly.
std::u16string Fold(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

// Reads the default value in two calls, one for the size and one for the text. A failed read and
// an empty value both end as REGDB_E_CLASSNOTREG.
HRESULT ServerPath(REFCLSID clsid, std::u16string* path) {
  WCHAR guid[40];
  StringFromGUID2(clsid, guid, 40);
  const std::u16string key = std::u16string(u"CLSID\\") + guid + u"\\InprocServer32";
  DWORD size = 0;
  LONG e = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                        nullptr, nullptr, &size);
  if (e == ERROR_SUCCESS || e == ERROR_MORE_DATA) {
    // The size is in bytes and the string counts characters, with one spare added. A reported 12
    // bytes gives 12 / 2 + 1 = 7 characters, so the second call is offered 14 bytes.
    path->assign(size / sizeof(WCHAR) + 1, u'\0');
    size = static_cast<DWORD>(path->size() * sizeof(WCHAR));
    e = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, path->data(), &size);
  }
  if (e != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
  // Cuts the buffer at its first NUL, since the spare characters would otherwise stay part of the
  // path.
  path->resize(std::char_traits<char16_t>::length(path->c_str()));
  return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

// The module for `path`, loaded on first use.
HRESULT ModuleFor(const std::u16string& path, HMODULE* module) {
  ComModules& modules = Modules();
  std::lock_guard lock(modules.mutex);
  const std::u16string folded = Fold(path);
  auto it = modules.byPath.find(folded);
  if (it != modules.byPath.end()) {
    *module = it->second;
    return S_OK;
  }
  // Loads with the path as registered; the folded form serves only as the key. A failed load adds
  // no entry, so the next request tries again.
  HMODULE loaded = LoadLibraryExW(path.c_str(), nullptr, 0);
  if (!loaded) return HRESULT_FROM_WIN32(GetLastError());
  modules.byPath.emplace(folded, loaded);
  *module = loaded;
  return S_OK;
}

HRESULT ResolveInprocServer(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv) {
  *ppv = nullptr;
  if ((clsctx & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  std::u16string path;
  HRESULT hr = ServerPath(clsid, &path);
  if (FAILED(hr)) return hr;
  HMODULE module = nullptr;
  if (FAILED(hr = ModuleFor(path, &module))) return hr;
  auto getClassObject =
      reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  if (!getClassObject) return CO_E_ERRORINDLL;
  hr = getClassObject(clsid, riid, ppv);
  // Clears whatever a failing server left behind, so the caller sees a null pointer with every
  // failure.
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

void FreeUnusedLibraries() {
  std::vector<HMODULE> unload;
  {
    ComModules& modules = Modules();
    std::lock_guard lock(modules.mutex);
    // The iterator moves on through erase or ++it, but not both. A module without DllCanUnloadNow,
    // or one answering other than S_OK, stays loaded.
    for (auto it = modules.byPath.begin(); it != modules.byPath.end();) {
      auto canUnload =
          reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(it->second, "DllCanUnloadNow")));
      if (canUnload && canUnload() == S_OK) {
        unload.push_back(it->second);
        it = modules.byPath.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The entries are already out of the map and the lock is released, so unload code in a module
  // does not run while the mutex is held.
  for (HMODULE m : unload) FreeLibrary(m);
}

// Installed when the platform is loaded, so every process finds registered servers.
const bool kInstalled = [] {
  platform::com::SetInprocServerResolver(&ResolveInprocServer);
  platform::com::SetFreeUnusedLibrariesHook(&FreeUnusedLibraries);
  return true;
}();

}  // namespace
