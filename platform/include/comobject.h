// The one IUnknown of every COM class in the system: ComObject<Interfaces...> answers
// QueryInterface for exactly the listed interfaces, in the order listed (IUnknown through the
// first), keeps a free-threaded count and deletes the object at zero. A class whose interface
// order is prescribed states it by the order of its template arguments. Objects are created
// only through CreateComInstance (a class factory's routine: refuses aggregation, hands out
// the requested interface) or MakeComObject (a reference for the caller).
#pragma once

#include <atomic>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include <objbase.h>

#include <holders.h>

template <class... Interfaces>
class ComObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "a COM object implements at least one interface");

 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = FindInterface(riid);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return mRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = DropReference();
    if (left == 0) {
      FinalRelease();
      delete this;
    }
    return left;
  }

 protected:
  // The count starts at 0: the creating QueryInterface (or MakeComObject) makes it 1.
  ComObject() noexcept = default;
  virtual ~ComObject() = default;

  // One reference fewer, without the delete at zero: what Release does before it deletes.
  ULONG DropReference() noexcept { return mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  // Runs once, when the count reaches zero, before the object's members are destroyed.
  virtual void FinalRelease() noexcept {}

  // The count now, for a test that checks its references are balanced; another thread may
  // change it at once.
  ULONG RefCount() const noexcept { return mRefCount.load(std::memory_order_relaxed); }

  // The pointer for an IID beyond the list (a private identity IID), without a reference
  // added; null for none.
  virtual void* FindOtherInterface(REFIID) noexcept { return nullptr; }

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

  void* FindInterface(REFIID riid) noexcept {
    if (IsEqualIID(riid, IID_IUnknown)) return static_cast<First*>(this);
    void* found = nullptr;
    (void)((IsEqualIID(riid, __uuidof(Interfaces)) ? (found = static_cast<Interfaces*>(this), true) : false) || ...);
    return found ? found : FindOtherInterface(riid);
  }

  std::atomic<ULONG> mRefCount{0};
};

// A class factory's creation routine for T: E_POINTER for a null ppv, CLASS_E_NOAGGREGATION
// for an outer object, E_OUTOFMEMORY (or E_UNEXPECTED when the constructor throws anything
// else), then T's FinalConstruct() failure if T has one, else the QueryInterface result for
// riid. On every failure the object is destroyed again (FinalRelease runs) and *ppv is null.
template <class T, class... Args>
HRESULT CreateComInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv, Args&&... args) noexcept {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  T* object = nullptr;
  try {
    object = new T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
  // A reference of our own while the object is set up: its Release destroys a failure.
  object->AddRef();
  HRESULT hr = S_OK;
  if constexpr (requires { object->FinalConstruct(); }) hr = object->FinalConstruct();
  if (SUCCEEDED(hr)) hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

// A new T with one reference, the caller's. Throws std::bad_alloc like new; for classes
// without a FinalConstruct step.
template <class T, class... Args>
com_ptr<T> MakeComObject(Args&&... args) {
  static_assert(!requires(T* t) { t->FinalConstruct(); }, "create a class with FinalConstruct through CreateComInstance");
  return com_ptr<T>(new T(std::forward<Args>(args)...));
}
