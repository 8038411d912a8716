#include "counting_object.h"

namespace qxtest {

STDMETHODIMP CountingObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || (m_supportsDispatch && IsEqualIID(riid, IID_IDispatch))) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

}  // namespace qxtest
