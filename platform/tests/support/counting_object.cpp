/*
 * Refuses IID_IDispatch when dispatch support is off and leaves other requests to OwnedComObject.
 */
#include "counting_object.h"

namespace qxtest {

STDMETHODIMP CountingObject::QueryInterface(REFIID riid, void** ppv) {
  if (ppv && !m_supportsDispatch && IsEqualIID(riid, IID_IDispatch)) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  return OwnedComObject::QueryInterface(riid, ppv);
}

}  // namespace qxtest
