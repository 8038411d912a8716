/*
 * Converts between C++ values and the VARIANTs in which WMI objects hold their properties. Readers
 * fetch through GetValue, check the variant's type and then convert; writers fill a variant and
 * end in PutValue. 64-bit integers travel as decimal text in both directions, so they share the
 * string paths. Apart from the string-array reader, which clears its list first, readers leave the
 * caller's value untouched on failure. The functions keep no state between calls, and the public
 * ones are noexcept, so allocation failures have to become result codes.
 */
#include "wmi/wmi_property.h"

#include <limits>
#include <new>
#include <optional>
#include <utility>

namespace {

// Get with flags 0, neither the CIM type nor the flavour asked for.
HRESULT GetValue(IWbemClassObject* pObject, LPCWSTR pszName, unique_variant& value) noexcept {
  if (!pObject || !pszName) return WBEM_E_INVALID_PARAMETER;
  com_ptr<IWbemClassObject> object(pObject);
  // The result is passed on unchanged, so callers test it with FAILED and can return other success
  // codes as they are.
  return object->Get(pszName, 0, value.put(), nullptr, nullptr);
}

// Put with flags 0 and CIM type 0: the property's declared type applies.
HRESULT PutValue(IWbemClassObject* pObject, LPCWSTR pszName, unique_variant& value) noexcept {
  if (!pObject || !pszName) return WBEM_E_INVALID_PARAMETER;
  com_ptr<IWbemClassObject> object(pObject);
  return object->Put(pszName, 0, value.get(), 0);
}

// The one table of integer VARIANT forms a 32-bit reader accepts.
std::optional<UINT32> Integer32FromVariant(const VARIANT& v) noexcept {
  switch (v.vt) {
    // Signed forms are sign-extended before the cast: an 8-bit -1 becomes 0xFFFFFFFF, which the
    // signed reader turns back into -1. Unsigned forms are zero-extended, so 255 stays 255.
    case VT_I1: return static_cast<UINT32>(static_cast<INT32>(static_cast<signed char>(v.cVal)));
    case VT_I2: return static_cast<UINT32>(static_cast<INT32>(v.iVal));
    case VT_UI1: return static_cast<UINT32>(v.bVal);
    case VT_UI2: return static_cast<UINT32>(v.uiVal);
    case VT_I4: return static_cast<UINT32>(v.lVal);
    case VT_UI4: return static_cast<UINT32>(v.ulVal);
    case VT_INT: return static_cast<UINT32>(v.intVal);
    case VT_UINT: return static_cast<UINT32>(v.uintVal);
    // Everything else is refused, including VT_NULL, VT_BOOL and strings.
    default: return std::nullopt;
  }
}

// Returns the raw 32 bits for the signed and the unsigned reader alike; value is written only
// after the type was accepted.
HRESULT GetInteger32Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT32& value) noexcept {
  unique_variant v;
  HRESULT hr = GetValue(pObject, pszName, v);
  if (FAILED(hr)) return hr;
  std::optional<UINT32> bits = Integer32FromVariant(*v.get());
  if (!bits) return WBEM_E_FAILED;
  value = *bits;
  return hr;
}

// The 8- and 16-bit readers: the low bits of a 32-bit read, every failure WBEM_E_FAILED.
template <class Narrow, class Wide>
HRESULT GetNarrowProperty(HRESULT (*read)(IWbemClassObject*, LPCWSTR, Wide&) noexcept, IWbemClassObject* pObject,
                          LPCWSTR pszName, Narrow& value) noexcept {
  Wide wide = 0;
  HRESULT hr = read(pObject, pszName, wide);
  // Even WBEM_E_NOT_FOUND ends up as WBEM_E_FAILED, so callers of the narrow readers cannot tell a
  // missing property from one of the wrong type.
  if (FAILED(hr)) return WBEM_E_FAILED;
  // Keeps the low bits without a range check: 70000 read as UINT16 gives 70000 - 65536 = 4464.
  value = static_cast<Narrow>(wide);
  return hr;
}

// The assign callback must fill the union member that belongs to vt, since the receiver picks the
// member by vt alone.
HRESULT PutVariant(IWbemClassObject* pObject, LPCWSTR pszName, VARTYPE vt, auto assign) noexcept {
  unique_variant v;
  v->vt = vt;
  assign(*v.get());
  return PutValue(pObject, pszName, v);
}

// The explicit length keeps embedded null characters. It is checked first because
// SysAllocStringLen takes a UINT, and the cast would otherwise cut a larger length short.
HRESULT PutBstr(IWbemClassObject* pObject, LPCWSTR pszName, const WCHAR* text, size_t length) noexcept {
  if (length > std::numeric_limits<UINT>::max()) return WBEM_E_INVALID_PARAMETER;
  unique_bstr bstr(SysAllocStringLen(text, static_cast<UINT>(length)));
  if (!bstr) return WBEM_E_OUT_OF_MEMORY;
  unique_variant v;
  v->vt = VT_BSTR;
  // Ownership moves to the variant, which frees the string. Without release() both holders would
  // free it.
  v->bstrVal = bstr.release();
  return PutValue(pObject, pszName, v);
}

// pszFormat must match the type of value. The longest 64-bit results, 18446744073709551615 and
// -9223372036854775808, take 20 characters, well within the 63 allowed.
HRESULT PutDecimalText(IWbemClassObject* pObject, LPCWSTR pszName, LPCWSTR pszFormat, auto value) noexcept {
  WCHAR text[64] = {};
  if (_snwprintf_s(text, 64, 63, pszFormat, value) < 0) return WBEM_E_FAILED;
  return PutBstr(pObject, pszName, text, wcslen(text));
}

// A copy of a BSTR; a null BSTR is the empty string. Throws std::bad_alloc.
CWideString CopyBstr(BSTR bstr) { return bstr ? CWideString(bstr, SysStringLen(bstr)) : CWideString(); }

// Elements appended before a failure stay. Throws std::bad_alloc.
HRESULT ReadStringArray(const VARIANT& v, CWideStringList& values) {
  // The type must match exactly, so a null property or an array of another element type is a
  // failure, not an empty list.
  if (v.vt != (VT_ARRAY | VT_BSTR)) return WBEM_E_FAILED;
  const HRESULT hr = platform::ForEachSafeArrayElement(
      v.parray, VT_BSTR, [&](unique_variant& element) { values.push_back(CopyBstr(element->bstrVal)); });
  return FAILED(hr) ? WBEM_E_FAILED : WBEM_S_NO_ERROR;
}

}  // namespace

HRESULT GetStringProperty(IWbemClassObject* pObject, LPCWSTR pszName, CWideString& value) noexcept {
  unique_variant v;
  HRESULT hr = GetValue(pObject, pszName, v);
  if (FAILED(hr)) return hr;
  // A property that is null as a whole arrives as VT_NULL and fails here, whereas a VT_BSTR with a
  // null pointer reads as the empty string.
  if (v->vt != VT_BSTR) return WBEM_E_FAILED;
  try {
    CWideString text = CopyBstr(v->bstrVal);
    // The copy is finished before the swap, so running out of memory leaves value as it was.
    value.swap(text);
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  }
  return hr;
}

HRESULT GetUInt32Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT32& value) noexcept {
  return GetInteger32Property(pObject, pszName, value);
}

HRESULT GetSInt32Property(IWbemClassObject* pObject, LPCWSTR pszName, INT32& value) noexcept {
  UINT32 bits = 0;
  HRESULT hr = GetInteger32Property(pObject, pszName, bits);
  if (FAILED(hr)) return hr;
  // Same bits, other reading: 0xFFFFFFFF becomes -1.
  value = static_cast<INT32>(bits);
  return hr;
}

HRESULT GetUInt16Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT16& value) noexcept {
  return GetNarrowProperty<UINT16, UINT32>(GetUInt32Property, pObject, pszName, value);
}

HRESULT GetSInt16Property(IWbemClassObject* pObject, LPCWSTR pszName, INT16& value) noexcept {
  return GetNarrowProperty<INT16, INT32>(GetSInt32Property, pObject, pszName, value);
}

HRESULT GetUInt8Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT8& value) noexcept {
  return GetNarrowProperty<UINT8, UINT32>(GetUInt32Property, pObject, pszName, value);
}

HRESULT GetSInt8Property(IWbemClassObject* pObject, LPCWSTR pszName, INT8& value) noexcept {
  return GetNarrowProperty<INT8, INT32>(GetSInt32Property, pObject, pszName, value);
}

HRESULT GetUInt64Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT64& value) noexcept {
  CWideString text;
  HRESULT hr = GetStringProperty(pObject, pszName, text);
  if (FAILED(hr)) return hr;
  // Parsing stops at the first character that is not a digit, and text without a number gives 0. A
  // value too large gives the largest UINT64. None of this changes hr.
  value = _wcstoui64(text.c_str(), nullptr, 10);
  return hr;
}

// Relies on _wcstoui64 accepting a minus sign and negating in 64 bits: "-5" becomes
// 0xFFFFFFFFFFFFFFFB, and the cast turns that back into -5.
HRESULT GetSInt64Property(IWbemClassObject* pObject, LPCWSTR pszName, INT64& value) noexcept {
  UINT64 bits = 0;
  HRESULT hr = GetUInt64Property(pObject, pszName, bits);
  if (FAILED(hr)) return hr;
  value = static_cast<INT64>(bits);
  return hr;
}

HRESULT GetBoolProperty(IWbemClassObject* pObject, LPCWSTR pszName, bool& value) noexcept {
  unique_variant v;
  HRESULT hr = GetValue(pObject, pszName, v);
  if (FAILED(hr)) return hr;
  if (v->vt != VT_BOOL) return WBEM_E_FAILED;
  // VARIANT_TRUE is -1, not 1, so the test is for non-zero rather than for equality with true.
  value = v->boolVal != 0;
  return hr;
}

// The old contents are lost even when the read fails, and elements read before a failure may
// remain, so use values only after a success.
HRESULT GetStringArrayProperty(IWbemClassObject* pObject, LPCWSTR pszName, CWideStringList& values) noexcept {
  values.clear();
  unique_variant v;
  HRESULT hr = GetValue(pObject, pszName, v);
  if (FAILED(hr)) return WBEM_E_FAILED;
  try {
    HRESULT read = ReadStringArray(*v.get(), values);
    return FAILED(read) ? read : hr;
  } catch (const std::bad_alloc&) {
    return WBEM_E_FAILED;
  }
}

HRESULT PutStringProperty(IWbemClassObject* pObject, LPCWSTR pszName, LPCWSTR pszValue) noexcept {
  // Has to come before wcslen, which would read through the null pointer.
  if (!pszValue) return WBEM_E_INVALID_PARAMETER;
  return PutBstr(pObject, pszName, pszValue, wcslen(pszValue));
}

// Writes the whole string including embedded nulls, while the pointer overload stops at the first
// one.
HRESULT PutStringProperty(IWbemClassObject* pObject, LPCWSTR pszName, const CWideString& value) noexcept {
  return PutBstr(pObject, pszName, value.data(), value.size());
}

HRESULT PutBoolProperty(IWbemClassObject* pObject, LPCWSTR pszName, bool value) noexcept {
  return PutVariant(pObject, pszName, VT_BOOL, [&](VARIANT& v) { v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT PutUInt8Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT8 value) noexcept {
  return PutVariant(pObject, pszName, VT_UI1, [&](VARIANT& v) { v.bVal = value; });
}

HRESULT PutSInt8Property(IWbemClassObject* pObject, LPCWSTR pszName, INT8 value) noexcept {
  return PutVariant(pObject, pszName, VT_I1, [&](VARIANT& v) { v.cVal = static_cast<CHAR>(value); });
}

// Widened to VT_I4 without loss: 65535 is stored as 65535, not as -1.
HRESULT PutUInt16Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT16 value) noexcept {
  return PutVariant(pObject, pszName, VT_I4, [&](VARIANT& v) { v.lVal = static_cast<LONG>(value); });
}

HRESULT PutSInt16Property(IWbemClassObject* pObject, LPCWSTR pszName, INT16 value) noexcept {
  return PutVariant(pObject, pszName, VT_I4, [&](VARIANT& v) { v.lVal = static_cast<LONG>(value); });
}

// Values above 2147483647 are stored as negative numbers with the same bits: 4294967295 goes in as
// -1, and GetUInt32Property turns it back.
HRESULT PutUInt32Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT32 value) noexcept {
  return PutVariant(pObject, pszName, VT_I4, [&](VARIANT& v) { v.lVal = static_cast<LONG>(value); });
}

HRESULT PutSInt32Property(IWbemClassObject* pObject, LPCWSTR pszName, INT32 value) noexcept {
  return PutVariant(pObject, pszName, VT_I4, [&](VARIANT& v) { v.lVal = value; });
}

HRESULT PutUInt64Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT64 value) noexcept {
  return PutDecimalText(pObject, pszName, TEXT("%I64u"), value);
}

HRESULT PutSInt64Property(IWbemClassObject* pObject, LPCWSTR pszName, INT64 value) noexcept {
  return PutDecimalText(pObject, pszName, TEXT("%I64d"), value);
}

HRESULT PutStringArrayProperty(IWbemClassObject* pObject, LPCWSTR pszName, const CWideStringList& values) noexcept {
  // The loop index is a LONG, as SafeArrayPutElement requires, so a longer list could not be
  // addressed.
  if (values.size() > static_cast<size_t>(std::numeric_limits<LONG>::max())) return WBEM_E_INVALID_PARAMETER;
  // An empty list gives an array of no elements, which is still written. The holder destroys the
  // array on each early return below, so a failure part-way writes nothing to the object.
  unique_safearray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values.size())));
  if (!array) return WBEM_E_OUT_OF_MEMORY;
  for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
    const CWideString& text = values[static_cast<size_t>(i)];
    if (text.size() > std::numeric_limits<UINT>::max()) return WBEM_E_INVALID_PARAMETER;
    unique_bstr element(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
    if (!element) return WBEM_E_OUT_OF_MEMORY;
    HRESULT hr = SafeArrayPutElement(array.get(), &i, element.get());  // stores a copy
    if (FAILED(hr)) return hr;
  }
  unique_variant v;
  v->vt = VT_ARRAY | VT_BSTR;
  // From here the variant owns the array and frees it after the Put.
  v->parray = array.release();
  return PutValue(pObject, pszName, v);
}
