// Small pieces the host's own COM objects share: reference counting and QueryInterface over a
// list of interfaces.
#pragma once

#include <atomic>

#include <objbase.h>

namespace host {

// Free-threaded reference count; the object deletes itself on the last Release.
class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;
  ULONG AddRefImpl() noexcept { return ++refs_; }
  ULONG ReleaseImpl() noexcept {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// QueryInterface for an object that implements First, Rest...: IUnknown maps to First.
template <class First, class... Rest, class Self>
HRESULT QueryInterfaces(Self* self, REFIID riid, void** ppv) noexcept {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(First))) {
    *ppv = static_cast<First*>(self);
  } else {
    (void)((IsEqualIID(riid, __uuidof(Rest)) ? (*ppv = static_cast<Rest*>(self), true) : false) || ... || false);
  }
  if (*ppv == nullptr) return E_NOINTERFACE;
  static_cast<IUnknown*>(*ppv)->AddRef();
  return S_OK;
}

}  // namespace host

// The IUnknown methods of a RefCounted host object.
#define QX_HOST_IUNKNOWN(...)                                                              \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {            \
    return ::host::QueryInterfaces<__VA_ARGS__>(this, riid, ppv);                          \
  }                                                                                        \
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }                      \
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
