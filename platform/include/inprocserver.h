// In-process server support: the module object's lock count, which decides whether the
// module may be unloaded (DllCanUnloadNow); the lock a live COM object holds; and the class
// factory over a creation routine. Header-only, so every folder of a module takes and gives
// back locks without a link dependency on the folder that defines the module object. Each
// loaded module has its own copy (a module exports only its entry points).
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

#include <windows.h>
#include <objbase.h>

#include <comobject.h>
#include <holders.h>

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
// programs that have none (the service and the host), where locks are no-ops. Hidden, so
// every shared object has its own and no module's count can bind to another's.
__attribute__((visibility("hidden"))) inline CServerModule* g_pServerModule = nullptr;

inline void LockServerModule() noexcept {
  if (CServerModule* module = g_pServerModule) module->Lock();
}

inline void UnlockServerModule() noexcept {
  if (CServerModule* module = g_pServerModule) module->Unlock();
}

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

// IProvideClassInfo::GetClassInfo of a module's classes: E_POINTER for a null out pointer,
// E_UNEXPECTED when there is no module object.
inline HRESULT ModuleClassTypeInfo(REFCLSID clsid, ITypeInfo** ppTI) noexcept {
  if (!ppTI) return E_POINTER;
  *ppTI = nullptr;
  CServerModule* module = g_pServerModule;
  return module ? module->GetClassTypeInfo(clsid, ppTI) : E_UNEXPECTED;
}

// The class factory over `create`, a callable HRESULT(REFIID, void**) that makes one object
// (aggregation is refused before it is called). The creator's reference is the first; while
// anyone else holds one too, the factory holds one module lock, and LockServer(TRUE) holds
// another until LockServer(FALSE).
template <class Create>
class CClassFactory final : public ComObject<IClassFactory> {
 public:
  explicit CClassFactory(Create create) noexcept(std::is_nothrow_move_constructible_v<Create>)
      : mCreate(std::move(create)) {}

  STDMETHODIMP_(ULONG) AddRef() override {
    const ULONG count = ComObject::AddRef();
    if (count == kCreatorReference + 1) LockServerModule();
    return count;
  }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = ComObject::Release();
    if (left == kCreatorReference) UnlockServerModule();
    return left;
  }

  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return mCreate(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL fLock) override {
    if (fLock) {
      LockServerModule();
    } else {
      UnlockServerModule();
    }
    return S_OK;
  }

 private:
  static constexpr ULONG kCreatorReference = 1;
  ~CClassFactory() override = default;

  Create mCreate;
};

// The factory of class T (created through CreateComInstance<T>), with the caller's reference.
template <class T>
com_ptr<IClassFactory> MakeClassFactoryFor();

// A factory over `create` with the caller's reference. Throws std::bad_alloc like new.
template <class Create>
com_ptr<IClassFactory> MakeClassFactory(Create create) {
  com_ptr<IClassFactory> factory;
  factory.attach(MakeComObject<CClassFactory<Create>>(std::move(create)).detach());
  return factory;
}

template <class T>
com_ptr<IClassFactory> MakeClassFactoryFor() {
  return MakeClassFactory([](REFIID riid, void** ppv) noexcept { return CreateComInstance<T>(nullptr, riid, ppv); });
}
