/*
 * Hands out new objects of one class through the creation routine it was given, and ties its own
 * reference count to the module's lock. LockServer uses the same two helpers as AddRef and
 * Release, and they do nothing while g_pServerModule is null.
 */
#include "module/class_factory.h"

#include <new>

#include "module/server_module.h"

namespace {

// References beyond this one are held outside the module.
constexpr LONG kTableReference = 1;

void LockModule() noexcept {
  if (CServerModule* module = g_pServerModule) module->Lock();
}

void UnlockModule() noexcept {
  if (CServerModule* module = g_pServerModule) module->Unlock();
}

}  // namespace

CClassFactory* CClassFactory::Create(CreateInstanceFn create) noexcept {
  return new (std::nothrow) CClassFactory(create);
}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() {
  const LONG count = ++mRefCount;
  // Only the step from 1 to 2 takes the lock; going from 2 to 3 adds none, and Release gives it
  // back on the step from 2 to 1.
  if (count == kTableReference + 1) LockModule();
  return static_cast<ULONG>(count);
}

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  const LONG count = --mRefCount;
  if (count == kTableReference) UnlockModule();
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  return mCreate(nullptr, riid, ppv);
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    LockModule();
  } else {
    UnlockModule();
  }
  return S_OK;
}
