// IUnknown and IClassFactory, the method-declaration macros, and the IID binding behind
// __uuidof(Interface) and IID_PPV_ARGS.
#pragma once

#include <type_traits>

#include "winnt.h"
#include "guiddef.h"
#include "winerror.h"
#include "wtypes.h"

#define interface struct
#define PURE = 0
#define THIS_
#define THIS void
#define DECLSPEC_NOVTABLE
#define DECLSPEC_UUID(x)
#define MIDL_INTERFACE(x) struct DECLSPEC_NOVTABLE

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define IFACEMETHOD(method) STDMETHOD(method)
#define IFACEMETHOD_(type, method) STDMETHOD_(type, method)
#define IFACEMETHODIMP STDMETHODIMP
#define IFACEMETHODIMP_(type) STDMETHODIMP_(type)
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define STDAPIIMP HRESULT STDAPICALLTYPE

namespace platform::detail {

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw "not a hex digit in a GUID literal";  // a compile error in constant evaluation
}

constexpr unsigned long long HexField(const char* s, int digits) {
  unsigned long long v = 0;
  for (int i = 0; i < digits; ++i) v = v * 16 + HexDigit(s[i]);
  return v;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", braces optional. Compile-time only.
template <size_t N>
consteval GUID GuidFromLiteral(const char (&text)[N]) {
  const char* s = text;
  size_t len = N - 1;
  if (len == 38 && s[0] == '{' && s[37] == '}') {
    ++s;
    len = 36;
  }
  if (len != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "malformed GUID literal";
  GUID g{};
  g.Data1 = static_cast<DWORD>(HexField(s, 8));
  g.Data2 = static_cast<WORD>(HexField(s + 9, 4));
  g.Data3 = static_cast<WORD>(HexField(s + 14, 4));
  g.Data4[0] = static_cast<BYTE>(HexField(s + 19, 2));
  g.Data4[1] = static_cast<BYTE>(HexField(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(HexField(s + 24 + 2 * i, 2));
  return g;
}

}  // namespace platform::detail

// The GUID bound to a type (an interface's IID or a coclass's CLSID) is found by
// argument-dependent lookup of QxUuidOfLookup(QxUuidTag<T>), so a binding may sit in any
// namespace, next to its type. A type without a binding does not compile under __uuidof, and
// no binding is inherited from a base interface.
template <class T>
struct QxUuidTag {};

// Binds `type` to a GUID given as text. Use in the namespace that declares the type.
#define QX_DECLARE_UUIDOF(type, text) \
  [[maybe_unused]] constexpr GUID QxUuidOfLookup(QxUuidTag<type>) { return ::platform::detail::GuidFromLiteral(text); }

// Binds `type` to an existing GUID constant (one made by DEFINE_GUID):
//   QX_BIND_UUIDOF(IWbemServices, IID_IWbemServices);
#define QX_BIND_UUIDOF(type, guid) \
  [[maybe_unused]] constexpr GUID QxUuidOfLookup(QxUuidTag<type>) { return guid; }

// Declares IID_<Interface> and binds it to the interface for __uuidof and IID_PPV_ARGS.
#define QX_DEFINE_INTERFACE_IID(iface, text)                                             \
  inline constexpr IID IID_##iface = ::platform::detail::GuidFromLiteral(text);         \
  QX_BIND_UUIDOF(iface, IID_##iface)

// Takes a type (not an expression): __uuidof(IWbemServices).
#define __uuidof(type) (QxUuidOfLookup(QxUuidTag<std::remove_cv_t<type>>{}))

interface IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;

  template <class Q>
  HRESULT STDMETHODCALLTYPE QueryInterface(Q** pp) {
    return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
  }
};
typedef IUnknown* LPUNKNOWN;
QX_DEFINE_INTERFACE_IID(IUnknown, "00000000-0000-0000-C000-000000000046");

interface IClassFactory : public IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
  STDMETHOD(LockServer)(BOOL fLock) PURE;
};
typedef IClassFactory* LPCLASSFACTORY;
QX_DEFINE_INTERFACE_IID(IClassFactory, "00000001-0000-0000-C000-000000000046");

// Only interface pointers may be passed: IID_PPV_ARGS(&pServices) or IID_PPV_ARGS(holder.put()).
template <class T>
void** IID_PPV_ARGS_Helper(T** pp) {
  static_assert(std::is_base_of_v<IUnknown, T>, "IID_PPV_ARGS needs a pointer to an interface pointer");
  return reinterpret_cast<void**>(pp);
}
#define IID_PPV_ARGS(ppType) __uuidof(std::remove_reference_t<decltype(**(ppType))>), IID_PPV_ARGS_Helper(ppType)
