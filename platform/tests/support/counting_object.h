// A COM object for tests that counts its references and never deletes itself, so a test can
// check that every AddRef was balanced by a Release.
#pragma once

#include <atomic>

#include <oaidl.h>

namespace qxtest {

class CountingObject final : public IDispatch {
 public:
  // With supportsDispatch false, QueryInterface(IID_IDispatch) fails.
  explicit CountingObject(bool supportsDispatch = true) : m_supportsDispatch(supportsDispatch) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // References held by others (the object starts at 0).
  ULONG refs() const { return m_refs; }
  IUnknown* unknown() { return static_cast<IUnknown*>(this); }

 private:
  std::atomic<ULONG> m_refs{0};
  bool m_supportsDispatch;
};

}  // namespace qxtest
