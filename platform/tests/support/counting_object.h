// A COM object a test owns, so it can check that every AddRef was balanced by a Release.
#pragma once

#include <oaidl.h>

#include "testing/owned_com_object.h"

namespace qxtest {

class CountingObject final : public qxtesting::OwnedComObject<IDispatch> {
 public:
  // With supportsDispatch false, QueryInterface(IID_IDispatch) fails (IUnknown still answers).
  explicit CountingObject(bool supportsDispatch = true) : m_supportsDispatch(supportsDispatch) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // References held by others.
  ULONG refs() const { return static_cast<ULONG>(ExtraRefs()); }
  IUnknown* unknown() { return static_cast<IUnknown*>(this); }

 private:
  bool m_supportsDispatch;
};

}  // namespace qxtest
