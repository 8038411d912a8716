// A reference-counted COM object that exposes one interface (and IUnknown). The service's
// objects each implement one interface, so this is all the COM plumbing they need.
#pragma once

#include <unknwn.h>

#include <atomic>

namespace wbem {

template <class Interface>
class ComObject : public Interface {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(Interface) || answers(riid)) {
      *ppv = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return mRefs.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = mRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // Other IIDs that hand out this same interface pointer (a private identity IID).
  virtual bool answers(REFIID) const { return false; }

 private:
  std::atomic<ULONG> mRefs{1};
};

}  // namespace wbem
