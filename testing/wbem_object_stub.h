// A base for test fakes of IWbemClassObject: every method but IUnknown's answers
// WBEM_E_NOT_SUPPORTED, so a fake overrides only what the code under test calls.
#pragma once

#include <wbemcli.h>

namespace qxtesting {

// Fills the whole IWbemClassObject method table with bodies that return at once and leave their
// out-parameters untouched, so a caller has to check the HRESULT before reading any of them. The
// class holds no state. It does not define AddRef, Release or QueryInterface and so stays abstract
// until a wrapper such as OwnedComObject supplies them, as OnePropertyObject shows.
class WbemClassObjectStub : public IWbemClassObject {
 public:
  STDMETHODIMP GetQualifierSet(IWbemQualifierSet**) override { return WBEM_E_NOT_SUPPORTED; }
  // A fake that lists a property through GetNames needs its own Get as well, or the listed name
  // cannot be read.
  STDMETHODIMP Get(LPCWSTR, LONG, VARIANT*, CIMTYPE*, LONG*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP Delete(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP BeginEnumeration(LONG) override { return WBEM_E_NOT_SUPPORTED; }
  // This is a failure code and not WBEM_S_NO_MORE_DATA, so a loop that ends only on the latter
  // would not stop here.
  STDMETHODIMP Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP EndEnumeration() override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP Clone(IWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetObjectText(LONG, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP SpawnDerivedClass(LONG, IWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP SpawnInstance(LONG, IWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP CompareTo(LONG, IWbemClassObject*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetPropertyOrigin(LPCWSTR, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP InheritsFrom(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  STDMETHODIMP PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  STDMETHODIMP DeleteMethod(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP BeginMethodEnumeration(LONG) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  STDMETHODIMP EndMethodEnumeration() override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return WBEM_E_NOT_SUPPORTED; }
  STDMETHODIMP GetMethodOrigin(LPCWSTR, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }

 protected:
  // Protected, so nobody can delete a fake through a pointer to the stub; virtual, so that the
  // destructors of derived classes can override it.
  virtual ~WbemClassObjectStub() = default;
};

// A fake built on the stub answers QueryInterface as an IWbemClassObject.
QX_BIND_UUIDOF(WbemClassObjectStub, IID_IWbemClassObject);

}  // namespace qxtesting
