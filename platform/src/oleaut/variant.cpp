// VARIANT lifetime: init, clear, deep copy. A VT_BYREF variant owns nothing.
#include "variant_types.h"

#include <cstring>

#include "oleauto.h"

namespace platform::oleaut {

// Splits vt into flag bits and base type and judges them together. VT_ARRAY|VT_I4 (0x2003) gives
// flags 0x2000 and base 3, which passes.
bool IsValidVariantType(VARTYPE vt) {
  const VARTYPE flags = vt & ~VT_TYPEMASK;
  const VARTYPE base = vt & VT_TYPEMASK;
  // Other flag bits, such as VT_VECTOR, are refused whatever the base type.
  if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
      // These two carry no data, so there is nothing to reference or to put in an array.
      return flags == 0;
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    case VT_VARIANT:
      return flags != 0;  // only by reference or as an array element type
    case VT_RECORD:
      return flags == VT_BYREF;  // records are not supported by value
    default:
      return false;
  }
}

HRESULT CopyBstr(BSTR source, BSTR& copy) {
  if (!source) {
    copy = nullptr;
    return S_OK;
  }
  // The length comes from the BSTR's prefix, not from a search for a NUL.
  BSTR made = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source), SysStringByteLen(source));
  if (!made) return E_OUTOFMEMORY;
  copy = made;
  return S_OK;
}

}  // namespace platform::oleaut

using platform::oleaut::CopyBstr;
using platform::oleaut::IsValidVariantType;

// Never reads or frees the old contents, so it suits uninitialised memory. A variant that owns
// something needs VariantClear instead.
extern "C" void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

extern "C" HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  // Tested before VT_ARRAY, because VT_BYREF|VT_ARRAY refers to somebody else's array, which must
  // not be destroyed.
  if (vt & VT_BYREF) {
    pvarg->vt = VT_EMPTY;
    return S_OK;
  }
  if (vt & VT_ARRAY) {
    const HRESULT hr = SafeArrayDestroy(pvarg->parray);
    if (FAILED(hr)) return hr;  // a locked array stays where it is
    pvarg->vt = VT_EMPTY;
    return S_OK;
  }
  // Emptied before releasing, so a Release that re-enters sees no stale reference.
  pvarg->vt = VT_EMPTY;
  // Both interface types are released through punkVal, as IDispatch derives from IUnknown.
  switch (vt) {
    case VT_BSTR:
      SysFreeString(pvarg->bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (IUnknown* unk = pvarg->punkVal) unk->Release();
      break;
    default:
      break;
  }
  return S_OK;
}

// The source type is checked before the destination is cleared, so a bad source costs the
// destination nothing. If duplicating the data fails later, the destination stays VT_EMPTY.
extern "C" HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (!IsValidVariantType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // Clearing the destination would destroy the source here.
  if (pvargDest == pvargSrc) return S_OK;
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = pvargSrc->vt;
  if (vt & VT_BYREF) {
    *pvargDest = *pvargSrc;
    return S_OK;
  }
  if (vt & VT_ARRAY) {
    SAFEARRAY* copy = nullptr;
    if (FAILED(hr = SafeArrayCopy(pvargSrc->parray, &copy))) return hr;
    pvargDest->parray = copy;
    // Set only once the copy exists, so vt never claims an array that is not there.
    pvargDest->vt = vt;
    return S_OK;
  }
  switch (vt) {
    case VT_BSTR: {
      BSTR copy = nullptr;
      if (FAILED(hr = CopyBstr(pvargSrc->bstrVal, copy))) return hr;
      pvargDest->bstrVal = copy;
      pvargDest->vt = VT_BSTR;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // Both variants will hold the pointer, and each later VariantClear releases one reference.
      if (pvargSrc->punkVal) pvargSrc->punkVal->AddRef();
      *pvargDest = *pvargSrc;
      return S_OK;
    default:
      *pvargDest = *pvargSrc;  // plain values, DECIMAL's 16 bytes included
      return S_OK;
  }
}
