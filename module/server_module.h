// The module's in-process server base: the lock count that decides whether the module may be
// unloaded, and the type information of its classes. Header-only, so the folders linked into
// the module (provider/, monitor/) take and give back locks without a link dependency on
// module/. Each loaded module has its own copy (the module exports only its entry points).
#pragma once

#include <atomic>

#include <windows.h>
#include <objbase.h>

struct ITypeInfo;

class CServerModule {
 public:
  CServerModule() noexcept = default;
  virtual ~CServerModule() = default;
  CServerModule(const CServerModule&) = delete;
  CServerModule& operator=(const CServerModule&) = delete;

  // The new count. Every live provider and sink object, every factory referenced from
  // outside the module and every outstanding LockServer(TRUE) holds one.
  virtual LONG Lock() noexcept { return ++mLockCount; }
  virtual LONG Unlock() noexcept { return --mLockCount; }
  LONG GetLockCount() const noexcept { return mLockCount.load(); }

  // The type information of one of the module's classes, with a reference for the caller.
  // On failure *ppTI is null.
  virtual HRESULT GetClassTypeInfo(REFCLSID clsid, ITypeInfo** ppTI) noexcept = 0;

 private:
  std::atomic<LONG> mLockCount{0};
};

// The module object, once it has been constructed; null before and after its life, and in
// tests that make none.
inline CServerModule* g_pServerModule = nullptr;

// One module lock for the life of the holder. Declare it as the first member of a COM
// object, so it is given back last, after everything else the object releases.
class CModuleLock {
 public:
  CModuleLock() noexcept : mModule(g_pServerModule) {
    if (mModule) mModule->Lock();
  }
  ~CModuleLock() {
    if (mModule) mModule->Unlock();
  }
  CModuleLock(const CModuleLock&) = delete;
  CModuleLock& operator=(const CModuleLock&) = delete;

 private:
  CServerModule* mModule;
};

// IProvideClassInfo::GetClassInfo of the module's classes: E_POINTER for a null out pointer,
// E_UNEXPECTED when there is no module object.
inline HRESULT ModuleClassTypeInfo(REFCLSID clsid, ITypeInfo** ppTI) noexcept {
  if (!ppTI) return E_POINTER;
  *ppTI = nullptr;
  CServerModule* module = g_pServerModule;
  return module ? module->GetClassTypeInfo(clsid, ppTI) : E_UNEXPECTED;
}
