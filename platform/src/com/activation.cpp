// Activation: the process-local class table (CoRegisterClassObject) is searched first, then
// the resolver the platform's registry code installs (HKCR\CLSID\...\InprocServer32).
// Registrations are visible to every apartment of the process (no marshalling here); an
// apartment's registrations are revoked when it ends.
#include <atomic>
#include <mutex>
#include <vector>

#include "apartment.h"
#include "combaseapi.h"
#include "comruntime.h"
#include "holders.h"
#include "objbase.h"

namespace platform::com {
namespace {

struct Registration {
  DWORD cookie;
  CLSID clsid;
  com_ptr<IUnknown> object;
  DWORD context;
  DWORD flags;
  detail::ApartmentOwner owner;
};

struct ClassTable {
  std::mutex mutex;
  std::vector<Registration> entries;
  DWORD nextCookie = 1;
};

// Never destroyed: threads may leave their apartments during process exit.
ClassTable& Table() {
  static ClassTable* table = new ClassTable;
  return *table;
}

std::atomic<InprocServerResolver> g_inprocResolver{nullptr};
std::atomic<ProgIdResolver> g_progIdResolver{nullptr};
std::atomic<FreeUnusedLibrariesHook> g_freeUnusedHook{nullptr};

bool SameOwner(const detail::ApartmentOwner& a, const detail::ApartmentOwner& b) {
  return a.multiThreaded == b.multiThreaded && (a.multiThreaded || a.thread == b.thread);
}

// The registered class object for clsid in one of the contexts, AddRef'd, or empty.
// A REGCLS_SINGLEUSE object is handed out once.
com_ptr<IUnknown> FindRegistered(REFCLSID clsid, DWORD context) {
  ClassTable& table = Table();
  std::lock_guard lock(table.mutex);
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
    if (!IsEqualCLSID(it->clsid, clsid) || (it->context & context) == 0) continue;
    com_ptr<IUnknown> found = it->object;
    if (it->flags == REGCLS_SINGLEUSE) table.entries.erase(it);  // released with `found` later
    return found;
  }
  return nullptr;
}

}  // namespace

void SetInprocServerResolver(InprocServerResolver resolver) { g_inprocResolver.store(resolver); }
void SetProgIdResolver(ProgIdResolver resolver) { g_progIdResolver.store(resolver); }
void SetFreeUnusedLibrariesHook(FreeUnusedLibrariesHook hook) { g_freeUnusedHook.store(hook); }

namespace detail {

void RevokeRegistrationsOf(const ApartmentOwner& owner) {
  std::vector<Registration> revoked;
  {
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end();) {
      if (SameOwner(it->owner, owner)) {
        revoked.push_back(std::move(*it));
        it = table.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `revoked` releases the class objects here, outside the lock.
}

ProgIdResolver CurrentProgIdResolver() { return g_progIdResolver.load(); }

}  // namespace detail

// Classes the runtime itself provides (git.cpp); REGDB_E_CLASSNOTREG for any other CLSID.
HRESULT GetBuiltInClassObject(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace platform::com

using namespace platform::com;

extern "C" HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID /*pvReserved*/, REFIID riid,
                                    LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!detail::CallerMayUseCom()) return CO_E_NOTINITIALIZED;
  if ((dwClsContext & CLSCTX_ALL) == 0) return E_INVALIDARG;
  return platform::ComBarrier([&]() -> HRESULT {
    const HRESULT builtIn = GetBuiltInClassObject(rclsid, riid, ppv);
    if (builtIn != REGDB_E_CLASSNOTREG) return builtIn;
    if (com_ptr<IUnknown> registered = FindRegistered(rclsid, dwClsContext)) {
      return registered->QueryInterface(riid, ppv);
    }
    const InprocServerResolver resolver = g_inprocResolver.load();
    if (!resolver || (dwClsContext & CLSCTX_INPROC) == 0) return REGDB_E_CLASSNOTREG;
    const HRESULT hr = resolver(rclsid, dwClsContext, riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  });
}

extern "C" HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                    LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  com_ptr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

extern "C" HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                         LPDWORD lpdwRegister) {
  if (!lpdwRegister) return E_INVALIDARG;
  *lpdwRegister = 0;
  if (!pUnk) return E_INVALIDARG;
  if (!detail::CallerMayUseCom()) return CO_E_NOTINITIALIZED;
  return platform::ComBarrier([&]() -> HRESULT {
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    const DWORD cookie = table.nextCookie++;
    if (table.nextCookie == 0) table.nextCookie = 1;
    table.entries.push_back(Registration{cookie, rclsid, com_ptr<IUnknown>(pUnk), dwClsContext,
                                         flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE), detail::CurrentOwner()});
    *lpdwRegister = cookie;
    return S_OK;
  });
}

extern "C" HRESULT CoRevokeClassObject(DWORD dwRegister) {
  com_ptr<IUnknown> revoked;  // released after the lock is dropped
  ClassTable& table = Table();
  std::lock_guard lock(table.mutex);
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
    if (it->cookie != dwRegister) continue;
    revoked = std::move(it->object);
    table.entries.erase(it);
    return S_OK;
  }
  return CO_E_OBJNOTREG;
}

extern "C" void CoFreeUnusedLibraries() {
  if (const FreeUnusedLibrariesHook hook = g_freeUnusedHook.load()) hook();
}

extern "C" HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD,
                                     RPC_AUTH_IDENTITY_HANDLE, DWORD) {
  // Every object is in process: there is no proxy whose security could be set.
  return pProxy ? S_OK : E_INVALIDARG;
}

extern "C" HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, void*, void*, DWORD, DWORD, void*, DWORD,
                                        void*) {
  return S_OK;
}
