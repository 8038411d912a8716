// The class factory of one of the module's classes. The class table holds the first
// reference; while anyone outside the module holds one too, the factory holds one module
// lock, and LockServer(TRUE) holds another until LockServer(FALSE).
#pragma once

#include <atomic>

#include <windows.h>
#include <objbase.h>

// A class's creation routine: CLASS_E_NOAGGREGATION for an outer object, E_OUTOFMEMORY, or
// the QueryInterface result of the new object (which is destroyed again on failure).
typedef HRESULT (*CreateInstanceFn)(IUnknown* pUnkOuter, REFIID riid, void** ppv);

class CClassFactory final : public IClassFactory {
 public:
  // A factory with its first reference, the class table's own.
  static CClassFactory* Create(CreateInstanceFn create) noexcept;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;

 private:
  explicit CClassFactory(CreateInstanceFn create) noexcept : mCreate(create) {}
  ~CClassFactory() = default;

  std::atomic<LONG> mRefCount{1};
  CreateInstanceFn mCreate;
};
