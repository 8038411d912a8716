// Ownership: one RAII template for handle-like resources with an alias per kind, holders for
// VARIANT and task memory, a walk over a SAFEARRAY's elements as VARIANT holders, the COM
// smart pointer com_ptr<T>, and the exception barrier that keeps C++ exceptions from crossing
// a COM or exported-function boundary.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "winnt.h"
#include "winerror.h"
#include "errhandlingapi.h"
#include "unknwn.h"
#include "combaseapi.h"
#include "oleauto.h"

// The close functions of kernel objects, registry keys and local memory. Declared here (with
// the signatures of their own headers) so a holder needs them only when it is used.
extern "C" BOOL WINAPI CloseHandle(HANDLE hObject);
extern "C" LONG WINAPI RegCloseKey(HKEY hKey);
extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem);
extern "C" HANDLE WINAPI GetProcessHeap();
extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
extern "C" BOOL WINAPI ReleaseMutex(HANDLE hMutex);
extern "C" BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);
extern "C" int WINAPI WSACleanup();

// Owns one resource described by Traits: `type`, `invalid()` and `close(type)`.
// put() frees the current value and exposes the address for an out parameter.
template <class Traits>
class unique_any {
 public:
  using pointer = typename Traits::type;

  unique_any() noexcept = default;
  explicit unique_any(pointer value) noexcept : m_value(value) {}
  unique_any(const unique_any&) = delete;
  unique_any& operator=(const unique_any&) = delete;
  unique_any(unique_any&& other) noexcept : m_value(other.release()) {}
  unique_any& operator=(unique_any&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~unique_any() { reset(); }

  [[nodiscard]] pointer get() const noexcept { return m_value; }
  [[nodiscard]] pointer* put() noexcept {
    reset();
    return &m_value;
  }
  [[nodiscard]] pointer release() noexcept { return std::exchange(m_value, Traits::invalid()); }
  void reset(pointer value = Traits::invalid()) noexcept {
    pointer old = std::exchange(m_value, value);
    if (old != Traits::invalid()) Traits::close(old);
  }
  void swap(unique_any& other) noexcept { std::swap(m_value, other.m_value); }
  [[nodiscard]] explicit operator bool() const noexcept { return m_value != Traits::invalid(); }

 private:
  pointer m_value = Traits::invalid();
};

namespace platform::holder_traits {

// A resource that fails as T{} (null, false) and is freed by one call of Close.
template <class T, auto Close>
struct freed_by {
  using type = T;
  static type invalid() noexcept { return T{}; }
  static void close(type value) noexcept { Close(value); }
};

inline void FreeToProcessHeap(void* p) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }
inline void ReleaseOneSemaphoreCount(HANDLE h) noexcept { ::ReleaseSemaphore(h, 1, nullptr); }
inline void EndWinsock(bool) noexcept { ::WSACleanup(); }

using handle_null = freed_by<HANDLE, &::CloseHandle>;
struct handle_invalid_value {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { ::CloseHandle(h); }
};
using hkey = freed_by<HKEY, &::RegCloseKey>;
using hlocal = freed_by<HLOCAL, &::LocalFree>;
using bstr = freed_by<BSTR, &::SysFreeString>;
using safearray = freed_by<SAFEARRAY*, &::SafeArrayDestroy>;
template <class T>
using process_heap = freed_by<T*, &FreeToProcessHeap>;
// Holds an ownership, not the handle: "closing" gives the mutex back.
using mutex_release = freed_by<HANDLE, &::ReleaseMutex>;
using semaphore_release = freed_by<HANDLE, &ReleaseOneSemaphoreCount>;
// One successful WSAStartup, balanced by one WSACleanup.
using wsacleanup = freed_by<bool, &EndWinsock>;
template <class T>
using cotaskmem = freed_by<T*, &::CoTaskMemFree>;

}  // namespace platform::holder_traits

// Kernel handles that fail as NULL (events, mutexes, semaphores, threads).
using unique_handle = unique_any<platform::holder_traits::handle_null>;
// File handles, which fail as INVALID_HANDLE_VALUE.
using unique_file = unique_any<platform::holder_traits::handle_invalid_value>;
using unique_hkey = unique_any<platform::holder_traits::hkey>;
using unique_hlocal = unique_any<platform::holder_traits::hlocal>;
using unique_bstr = unique_any<platform::holder_traits::bstr>;
using unique_safearray = unique_any<platform::holder_traits::safearray>;
// A block from HeapAlloc(GetProcessHeap(), ...).
template <class T = void>
using unique_process_heap_ptr = unique_any<platform::holder_traits::process_heap<T>>;
// An ownership taken by a wait on a mutex, given back by ReleaseMutex; the handle stays open.
using unique_mutex_release = unique_any<platform::holder_traits::mutex_release>;
// One count taken by a wait on a semaphore, given back by ReleaseSemaphore(h, 1, NULL).
using unique_semaphore_release = unique_any<platform::holder_traits::semaphore_release>;
// true while a WSAStartup is to be balanced: unique_wsacleanup w(WSAStartup(...) == 0).
using unique_wsacleanup = unique_any<platform::holder_traits::wsacleanup>;
template <class T>
using unique_cotaskmem_ptr = unique_any<platform::holder_traits::cotaskmem<T>>;
using unique_cotaskmem_string = unique_cotaskmem_ptr<OLECHAR>;

// Owns the contents of one VARIANT (VariantClear on reset). operator bool: not VT_EMPTY.
class unique_variant {
 public:
  unique_variant() noexcept { ::VariantInit(&m_value); }
  // Takes over the contents of `value`, which is left VT_EMPTY.
  explicit unique_variant(VARIANT& value) noexcept : m_value(value) { ::VariantInit(&value); }
  unique_variant(const unique_variant&) = delete;
  unique_variant& operator=(const unique_variant&) = delete;
  unique_variant(unique_variant&& other) noexcept : m_value(other.release()) {}
  unique_variant& operator=(unique_variant&& other) noexcept {
    if (this != &other) {
      reset();
      m_value = other.release();
    }
    return *this;
  }
  ~unique_variant() { reset(); }

  [[nodiscard]] VARIANT* get() noexcept { return &m_value; }
  [[nodiscard]] const VARIANT* get() const noexcept { return &m_value; }
  [[nodiscard]] VARIANT* put() noexcept {
    reset();
    return &m_value;
  }
  VARIANT* operator->() noexcept { return &m_value; }
  const VARIANT* operator->() const noexcept { return &m_value; }
  // Hands the contents to the caller, who must VariantClear them.
  [[nodiscard]] VARIANT release() noexcept {
    VARIANT out = m_value;
    ::VariantInit(&m_value);
    return out;
  }
  void reset() noexcept {
    ::VariantClear(&m_value);
    ::VariantInit(&m_value);  // even a variant VariantClear refused is dropped, not kept half-owned
  }
  // Deep copy of `source` (VariantCopy's rules).
  HRESULT copy_from(const VARIANT* source) noexcept { return ::VariantCopy(put(), source); }
  [[nodiscard]] explicit operator bool() const noexcept { return m_value.vt != VT_EMPTY; }

 private:
  VARIANT m_value;
};

namespace platform {

namespace safearray_detail {

// The bounds of a one-dimensional SAFEARRAY of element type vt, checked before any element is read.
inline HRESULT CheckVector(SAFEARRAY* psa, VARTYPE vt, LONG& lower, ULONG& count) noexcept {
  if (!psa) return E_INVALIDARG;
  if (::SafeArrayGetDim(psa) != 1) return DISP_E_BADINDEX;
  VARTYPE stored = VT_EMPTY;
  if (FAILED(::SafeArrayGetVartype(psa, &stored)) || stored != vt) return DISP_E_TYPEMISMATCH;
  lower = psa->rgsabound[0].lLbound;
  count = psa->rgsabound[0].cElements;
  // An element past the largest LONG has no index to read it by.
  if (count != 0 && static_cast<long long>(lower) + count - 1 > 0x7FFFFFFFLL) return DISP_E_BADINDEX;
  return S_OK;
}

// Copies element `index` into `element` as a VARIANT of type vt; VT_EMPTY on failure.
inline HRESULT CopyElement(SAFEARRAY* psa, LONG index, VARTYPE vt, unique_variant& element) noexcept {
  VARIANT* out = element.put();
  if (vt == VT_VARIANT) return ::SafeArrayGetElement(psa, &index, out);
  // A DECIMAL fills the whole VARIANT, its first field where the type tag sits.
  void* slot = vt == VT_DECIMAL ? static_cast<void*>(&out->decVal) : static_cast<void*>(&out->llVal);
  const HRESULT hr = ::SafeArrayGetElement(psa, &index, slot);
  if (SUCCEEDED(hr)) out->vt = vt;
  return hr;
}

}  // namespace safearray_detail

// Walks the one-dimensional SAFEARRAY `psa`, whose elements are of type `vt`, from its lower to
// its upper bound. Each element is handed to visit(unique_variant& element) as a copy the
// visitor owns: a VARIANT of type vt (a BSTR of its own, an AddRef'd interface), or for a
// VT_VARIANT array the element itself, deep-copied. visit returns void or an HRESULT; a failed
// HRESULT stops the walk.
// Returns S_OK, or E_INVALIDARG for a NULL array, DISP_E_BADINDEX for an array of another
// number of dimensions, DISP_E_TYPEMISMATCH for elements of another type, or what copying an
// element or visit failed with. Elements visited before a failure stay visited.
template <class Visit>
[[nodiscard]] HRESULT ForEachSafeArrayElement(SAFEARRAY* psa, VARTYPE vt, Visit&& visit) {
  LONG lower = 0;
  ULONG count = 0;
  if (const HRESULT hr = safearray_detail::CheckVector(psa, vt, lower, count); FAILED(hr)) return hr;
  for (ULONG n = 0; n < count; ++n) {
    unique_variant element;
    const auto index = static_cast<LONG>(lower + static_cast<long long>(n));
    if (const HRESULT hr = safearray_detail::CopyElement(psa, index, vt, element); FAILED(hr)) return hr;
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, unique_variant&>>) {
      visit(element);
    } else if (const HRESULT hr = visit(element); FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

}  // namespace platform

// A counted interface reference. Raw pointers passed in are borrowed (AddRef'd when kept);
// attach() adopts a reference without AddRef, detach() hands it out.
template <class T>
class com_ptr {
 public:
  using element_type = T;

  com_ptr() noexcept = default;
  com_ptr(std::nullptr_t) noexcept {}
  com_ptr(T* p) noexcept : m_ptr(p) { add_ref(); }
  com_ptr(const com_ptr& other) noexcept : m_ptr(other.m_ptr) { add_ref(); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  com_ptr(const com_ptr<U>& other) noexcept : m_ptr(other.get()) {
    add_ref();
  }
  com_ptr(com_ptr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  com_ptr& operator=(const com_ptr& other) noexcept {
    reset(other.m_ptr);
    return *this;
  }
  com_ptr& operator=(com_ptr&& other) noexcept {
    if (this != &other) attach(std::exchange(other.m_ptr, nullptr));
    return *this;
  }
  com_ptr& operator=(T* p) noexcept {
    reset(p);
    return *this;
  }
  com_ptr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~com_ptr() { reset(); }

  [[nodiscard]] T* get() const noexcept { return m_ptr; }
  // Releases the current reference and exposes the address for an out parameter.
  [[nodiscard]] T** put() noexcept {
    reset();
    return &m_ptr;
  }
  [[nodiscard]] void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
  [[nodiscard]] IUnknown** put_unknown() noexcept { return reinterpret_cast<IUnknown**>(put()); }
  T* operator->() const noexcept { return m_ptr; }
  T& operator*() const noexcept { return *m_ptr; }
  [[nodiscard]] explicit operator bool() const noexcept { return m_ptr != nullptr; }

  // Replaces the reference with p (AddRef'd); reset() drops it.
  void reset(T* p = nullptr) noexcept {
    if (p) p->AddRef();
    T* old = std::exchange(m_ptr, p);
    if (old) old->Release();
  }
  // Adopts a reference the caller owns.
  void attach(T* p) noexcept {
    T* old = std::exchange(m_ptr, p);
    if (old) old->Release();
  }
  [[nodiscard]] T* detach() noexcept { return std::exchange(m_ptr, nullptr); }
  // Alias of detach(), matching the other holders.
  [[nodiscard]] T* release() noexcept { return detach(); }

  // Gives the caller a reference of its own (an out parameter). E_POINTER for NULL out.
  HRESULT copy_to(T** out) const noexcept {
    if (!out) return E_POINTER;
    *out = m_ptr;
    if (m_ptr) m_ptr->AddRef();
    return S_OK;
  }
  HRESULT copy_to(REFIID riid, void** out) const noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!m_ptr) return E_NOINTERFACE;
    return m_ptr->QueryInterface(riid, out);
  }

  // QueryInterface for U: a holder of U, empty if the object does not support it (or if this
  // holder is empty).
  template <class U>
  [[nodiscard]] com_ptr<U> query() const noexcept {
    com_ptr<U> out;
    if (m_ptr) m_ptr->QueryInterface(__uuidof(U), out.put_void());
    return out;
  }
  // QueryInterface for U with the HRESULT; out is empty on failure.
  template <class U>
  HRESULT as(com_ptr<U>& out) const noexcept {
    void** pp = out.put_void();
    if (!m_ptr) return E_POINTER;
    return m_ptr->QueryInterface(__uuidof(U), pp);
  }
  template <class U>
  HRESULT as(U** out) const noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!m_ptr) return E_POINTER;
    return m_ptr->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out));
  }

  friend bool operator==(const com_ptr& a, const com_ptr& b) noexcept { return a.m_ptr == b.m_ptr; }
  friend bool operator==(const com_ptr& a, std::nullptr_t) noexcept { return a.m_ptr == nullptr; }

 private:
  void add_ref() noexcept {
    if (m_ptr) m_ptr->AddRef();
  }

  T* m_ptr = nullptr;
};

namespace platform {

// The HRESULT for the exception being handled: E_OUTOFMEMORY for std::bad_alloc,
// E_UNEXPECTED for anything else. Call only inside a catch block.
inline HRESULT HResultFromCaughtException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// The Win32 error for the exception being handled (ERROR_NOT_ENOUGH_MEMORY for bad_alloc).
inline DWORD Win32ErrorFromCaughtException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

// Runs body (returning HRESULT) and turns any exception into an HRESULT. Wrap the body of
// every COM method and exported function that may allocate:
//   STDMETHODIMP CFoo::Bar(BSTR* out) { return platform::ComBarrier([&] { ... }); }
template <class F>
HRESULT ComBarrier(F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return HResultFromCaughtException();
  }
}

// Runs body (returning R) and on an exception sets the last error and returns onError:
// for BOOL- and handle-returning functions.
template <class R, class F>
R Win32Barrier(R onError, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    ::SetLastError(Win32ErrorFromCaughtException());
    return onError;
  }
}

}  // namespace platform
