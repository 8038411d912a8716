/*
 * Loads libcurl at run time and fills a table of function pointers from it. The first call of
 * FindCurlLibrary does the work, and later calls get the same table or the same error text.
 */
#include "wbem/consumers/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace wbem::consumers {

namespace {

// libcurl's soname: the ABI its headers here describe.
constexpr char kCurlSoname[] = "libcurl.so.4";

struct Loaded {
  CurlLibrary api{};
  std::string error;  // empty once loaded
};

// F is deduced from the table's member, so the cast follows the signature declared there.
template <typename F>
bool Resolve(void* library, const char* name, F& out, std::string& error) {
  out = reinterpret_cast<F>(dlsym(library, name));
  if (!out) error = std::string(kCurlSoname) + " has no " + name;
  return out != nullptr;
}

// RTLD_NOW makes an unresolved function fail here rather than in the middle of a transfer;
// RTLD_LOCAL keeps libcurl's symbols out of the lookups of libraries loaded later.
Loaded Load() {
  Loaded l;
  // Never closed: a transfer's callbacks may still be on another thread's stack at exit.
  void* library = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    l.error = std::string("cannot load ") + kCurlSoname + ": " + (why ? why : "unknown reason");
    return l;
  }
  CurlLibrary& a = l.api;
  // The chain stops at the first missing function, so the error names that one.
  const bool all = Resolve(library, "curl_easy_init", a.easy_init, l.error) &&
                   Resolve(library, "curl_easy_setopt", a.easy_setopt, l.error) &&
                   Resolve(library, "curl_easy_perform", a.easy_perform, l.error) &&
                   Resolve(library, "curl_easy_getinfo", a.easy_getinfo, l.error) &&
                   Resolve(library, "curl_easy_cleanup", a.easy_cleanup, l.error) &&
                   Resolve(library, "curl_easy_strerror", a.easy_strerror, l.error) &&
                   Resolve(library, "curl_slist_append", a.slist_append, l.error) &&
                   Resolve(library, "curl_slist_free_all", a.slist_free_all, l.error);
  if (all) l.error.clear();
  return l;
}

}  // namespace

const CurlLibrary* FindCurlLibrary(std::string& error) {
  // Initialized once even when threads race here. A failure is kept as well: it is not tried again
  // in this process.
  static const Loaded loaded = Load();
  if (!loaded.error.empty()) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace wbem::consumers
