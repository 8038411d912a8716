// An IWbemClassObject with one non-system property whose VARIANT the test builds by hand, so
// a writer can be shown values the service itself never hands out (a VT_VARIANT array, an
// array that is not what its VARIANT says). Every other call fails as the stub's do.
#pragma once

#include <string>

#include <holders.h>

#include "testing/owned_com_object.h"
#include "testing/wbem_object_stub.h"

namespace qxtesting {

class OnePropertyObject final : public OwnedComObject<WbemClassObjectStub> {
 public:
  // Takes over `value`, which is left VT_EMPTY.
  OnePropertyObject(std::u16string name, VARIANT& value, CIMTYPE type)
      : m_name(std::move(name)), m_value(value), m_type(type) {}

  STDMETHODIMP GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY** names) override {
    unique_safearray array(SafeArrayCreateVector(VT_BSTR, 0, 1));
    unique_bstr name(SysAllocStringLen(m_name.data(), static_cast<UINT>(m_name.size())));
    LONG first = 0;
    if (!array || !name || FAILED(SafeArrayPutElement(array.get(), &first, name.get()))) return WBEM_E_OUT_OF_MEMORY;
    *names = array.release();
    return WBEM_S_NO_ERROR;
  }
  STDMETHODIMP Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG*) override {
    if (!name || m_name != name) return WBEM_E_NOT_FOUND;
    VariantInit(value);
    if (type) *type = m_type;
    return VariantCopy(value, m_value.get());
  }

 private:
  std::u16string m_name;
  unique_variant m_value;
  CIMTYPE m_type;
};

}  // namespace qxtesting
