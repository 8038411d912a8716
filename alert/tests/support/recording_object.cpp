/*
 * Implements a test double for an indication object and the text rendering that tests compare
 * against. Put logs each named write first, then applies configured refusals, and only then
 * forwards the call or stores a copy in the object's own list. Get reads from the same place Put
 * wrote to, so Render works alike on a recorder, a bag or a real WMI object.
 */
#include "alert/tests/support/recording_object.h"

#include <strings.h>
#include <utf.h>

namespace alerttest {

namespace {

bool SameName(const std::u16string& a, LPCWSTR b) { return _wcsicmp(a.c_str(), b) == 0; }

std::string RenderUnsigned(CIMTYPE type, LONG value) {
  // WMI carries a uint32 in a signed VT_I4, so 4294967295 arrives as -1 and is turned back here. A
  // bag reports CIM_EMPTY as the type, so its VT_I4 values print as signed.
  switch (type & ~CIM_FLAG_ARRAY) {
    case CIM_UINT8:
    case CIM_UINT16:
    case CIM_UINT32:
      return std::to_string(static_cast<ULONG>(value));
    default:
      return std::to_string(value);
  }
}

std::string RenderScalar(const VARIANT& value, CIMTYPE type) {
  switch (value.vt) {
    case VT_NULL:
    case VT_EMPTY:
      return "NULL";
    case VT_BSTR:
      return platform::ToUtf8(value.bstrVal);
    case VT_BOOL:
      return value.boolVal ? "TRUE" : "FALSE";
    case VT_UI1:
      return std::to_string(value.bVal);
    case VT_I2:
      return std::to_string(value.iVal);
    case VT_I4:
      return RenderUnsigned(type, value.lVal);
    default:
      return "<vt " + std::to_string(value.vt) + ">";
  }
}

std::string RenderStringArray(SAFEARRAY* array) {
  std::string text = "{";
  // A flag rather than a test of the text, although an empty first element would still leave a
  // separator: "" and "a" give "{|a}", and no elements give "{}".
  bool first = true;
  const HRESULT hr = platform::ForEachSafeArrayElement(array, VT_BSTR, [&](unique_variant& element) {
    if (!first) text += "|";
    first = false;
    text += platform::ToUtf8(element->bstrVal);
  });
  return SUCCEEDED(hr) ? text + "}" : "<unreadable BSTR array>";
}

}  // namespace

com_ptr<CRecordingObject> CRecordingObject::Make(IWbemClassObject* inner) {
  return MakeComObject<CRecordingObject>(inner);
}

// Put takes the first matching entry, so a second refusal for the same property doesn't replace
// the first.
void CRecordingObject::Refuse(const std::string& property, HRESULT result) { mRefused.emplace_back(property, result); }

std::vector<std::string> CRecordingObject::PutNames() const {
  std::vector<std::string> names;
  for (const RecordedPut& put : mPuts) names.push_back(put.property);
  return names;
}

STDMETHODIMP CRecordingObject::Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) {
  if (mInner) return mInner->Get(wszName, lFlags, pVal, pType, plFlavor);
  if (wszName == nullptr || lFlags != 0) return WBEM_E_INVALID_PARAMETER;
  if (pType != nullptr) *pType = CIM_EMPTY;
  if (plFlavor != nullptr) *plFlavor = 0;
  if (pVal == nullptr) return WBEM_S_NO_ERROR;
  // VariantCopy clears its target first, so the caller's possibly uninitialized VARIANT has to be
  // made valid before it.
  VariantInit(pVal);
  for (const auto& [name, value] : mValues) {
    if (SameName(name, wszName)) return VariantCopy(pVal, value.get());
  }
  pVal->vt = VT_NULL;  // the bag has every property; the unwritten ones are NULL
  return WBEM_S_NO_ERROR;
}

STDMETHODIMP CRecordingObject::Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) {
  if (wszName == nullptr) return WBEM_E_INVALID_PARAMETER;
  const std::string name = platform::ToUtf8(wszName);
  // Recorded before the refusal check and before forwarding, so failed attempts show up in Puts as
  // well. A null pVal is logged as VT_NULL.
  mPuts.push_back({name, pVal != nullptr ? pVal->vt : static_cast<VARTYPE>(VT_NULL)});
  for (const auto& [refused, result] : mRefused) {
    if (strcasecmp(refused.c_str(), name.c_str()) == 0) return result;
  }
  if (mInner) return mInner->Put(wszName, lFlags, pVal, Type);
  if (lFlags != 0 || Type != 0) return WBEM_E_INVALID_PARAMETER;
  unique_variant copy;
  if (pVal != nullptr) {
    // Copied before the list is touched, so a failed copy leaves the previous value in place, and
    // the caller may clear its own VARIANT afterwards.
    const HRESULT hr = copy.copy_from(pVal);
    if (FAILED(hr)) return hr;
  }
  for (auto& [stored, value] : mValues) {
    if (SameName(stored, wszName)) {
      value = std::move(copy);
      return WBEM_S_NO_ERROR;
    }
  }
  mValues.emplace_back(wszName, std::move(copy));
  return WBEM_S_NO_ERROR;
}

std::string Render(IWbemClassObject* object, const std::string& property) {
  const std::u16string name = platform::ToUtf16(property);
  unique_variant value;
  CIMTYPE type = CIM_EMPTY;
  // Any failed Get reads as missing. A bag answers NULL for unwritten properties, so it doesn't
  // produce this text for them.
  if (FAILED(object->Get(name.c_str(), 0, value.put(), &type, nullptr))) return "<missing>";
  if (value->vt == (VT_ARRAY | VT_BSTR)) return RenderStringArray(value->parray);
  return RenderScalar(*value.get(), type);
}

}  // namespace alerttest
