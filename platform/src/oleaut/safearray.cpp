// SAFEARRAY: the descriptor sits in one block behind a small header that records the element
// VARTYPE (FADF_HAVEVARTYPE); the data is a second block. Elements of BSTR, interface and
// VARIANT arrays are owned by the array: stored as copies, freed on overwrite and destroy.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "holders.h"
#include "oleauto.h"
#include "platform/src/oleaut/variant_types.h"

using platform::oleaut::CopyBstr;

namespace {

// The 4 bytes just before the descriptor hold the VARTYPE, as on the platform.
constexpr size_t kHeader = 16;
constexpr UINT kMaxDims = 64;

size_t DescriptorBytes(UINT dims) { return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND); }

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;  // not an element type this platform supports (VT_RECORD included)
  }
}

USHORT FeaturesFor(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

VARTYPE StoredVartype(const SAFEARRAY* psa) {
  uint32_t vt;
  std::memcpy(&vt, reinterpret_cast<const char*>(psa) - sizeof vt, sizeof vt);
  return static_cast<VARTYPE>(vt);
}

// Total element count, or false on overflow.
bool ElementCount(const SAFEARRAY* psa, size_t& count) {
  count = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    const size_t n = psa->rgsabound[i].cElements;
    if (n != 0 && count > SIZE_MAX / n) return false;
    count *= n;
  }
  return true;
}

// The descriptor with bounds as given (left-most dimension first in `bounds`), no data yet.
SAFEARRAY* AllocateDescriptor(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  auto* block = static_cast<char*>(std::calloc(1, kHeader + DescriptorBytes(dims)));
  if (!block) return nullptr;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHeader);
  const uint32_t storedVt = vt;
  std::memcpy(block + kHeader - sizeof storedVt, &storedVt, sizeof storedVt);
  psa->cDims = static_cast<USHORT>(dims);
  psa->fFeatures = FeaturesFor(vt);
  psa->cbElements = ElementSize(vt);
  // The descriptor keeps the right-most dimension first.
  for (UINT i = 0; i < dims; ++i) psa->rgsabound[i] = bounds[dims - 1 - i];
  return psa;
}

void FreeDescriptor(SAFEARRAY* psa) { std::free(reinterpret_cast<char*>(psa) - kHeader); }

// Allocates zeroed data for the descriptor's bounds.
bool AllocateData(SAFEARRAY* psa) {
  size_t count;
  if (!ElementCount(psa, count) || count > (SIZE_MAX / 2) / psa->cbElements) return false;
  const size_t bytes = count * psa->cbElements;
  psa->pvData = std::calloc(bytes ? bytes : 1, 1);
  return psa->pvData != nullptr;
}

SAFEARRAY* Create(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  if (dims == 0 || dims > kMaxDims || !bounds || ElementSize(vt) == 0) return nullptr;
  SAFEARRAY* psa = AllocateDescriptor(vt, dims, bounds);
  if (!psa) return nullptr;
  if (!AllocateData(psa)) {
    FreeDescriptor(psa);
    return nullptr;
  }
  return psa;
}

// Frees what element i owns and zeroes it.
void ClearElement(SAFEARRAY* psa, VARTYPE vt, void* element) {
  switch (vt) {
    case VT_BSTR:
      SysFreeString(*static_cast<BSTR*>(element));
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (auto* unk = *static_cast<IUnknown**>(element)) unk->Release();
      break;
    case VT_VARIANT:
      VariantClear(static_cast<VARIANT*>(element));
      break;
    default:
      break;
  }
  std::memset(element, 0, psa->cbElements);
}

void ClearAllElements(SAFEARRAY* psa) {
  const VARTYPE vt = StoredVartype(psa);
  if (vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH && vt != VT_VARIANT) return;
  size_t count;
  ElementCount(psa, count);
  auto* data = static_cast<char*>(psa->pvData);
  for (size_t i = 0; i < count; ++i) ClearElement(psa, vt, data + i * psa->cbElements);
}

// Address of the element at rgIndices (rgIndices[0] is the right-most dimension).
HRESULT ElementAddress(SAFEARRAY* psa, const LONG* rgIndices, void** address) {
  size_t offset = 0;
  for (int i = psa->cDims - 1; i >= 0; --i) {
    const SAFEARRAYBOUND& b = psa->rgsabound[i];
    const long long relative = static_cast<long long>(rgIndices[i]) - b.lLbound;
    if (relative < 0 || relative >= static_cast<long long>(b.cElements)) return DISP_E_BADINDEX;
    offset = offset * b.cElements + static_cast<size_t>(relative);
  }
  *address = static_cast<char*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

// Copies one element value into uninitialised storage `to`, taking references/copies.
HRESULT CopyElementValue(VARTYPE vt, const void* from, void* to, ULONG size) {
  switch (vt) {
    case VT_BSTR: {
      BSTR copy = nullptr;
      const HRESULT hr = CopyBstr(*static_cast<const BSTR*>(from), copy);
      if (SUCCEEDED(hr)) *static_cast<BSTR*>(to) = copy;
      return hr;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* unk = *static_cast<IUnknown* const*>(from);
      if (unk) unk->AddRef();
      *static_cast<IUnknown**>(to) = unk;
      return S_OK;
    }
    case VT_VARIANT: {
      auto* dst = static_cast<VARIANT*>(to);
      VariantInit(dst);
      return VariantCopy(dst, static_cast<const VARIANT*>(from));
    }
    default:
      std::memcpy(to, from, size);
      return S_OK;
  }
}

}  // namespace

extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  return Create(vt, cDims, rgsabound);
}

extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return Create(vt, 1, &bound);
}

extern "C" HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (__atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE) != 0) return DISP_E_ARRAYISLOCKED;
  ClearAllElements(psa);
  std::free(psa->pvData);
  FreeDescriptor(psa);
  return S_OK;
}

extern "C" HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  ULONG current = __atomic_load_n(&psa->cLocks, __ATOMIC_RELAXED);
  do {
    if (current >= 0xFFFF) return E_UNEXPECTED;  // the platform's limit on nested locks
  } while (!__atomic_compare_exchange_n(&psa->cLocks, &current, current + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  return S_OK;
}

extern "C" HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  ULONG current = __atomic_load_n(&psa->cLocks, __ATOMIC_RELAXED);
  do {
    if (current == 0) return E_UNEXPECTED;
  } while (!__atomic_compare_exchange_n(&psa->cLocks, &current, current - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  return S_OK;
}

extern "C" HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  const HRESULT hr = SafeArrayLock(psa);
  *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

extern "C" HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

extern "C" HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
  return ElementAddress(psa, rgIndices, ppvData);
}

// VT_BSTR: pv is the BSTR (a copy is stored); VT_UNKNOWN/VT_DISPATCH: pv is the interface
// (AddRef'd); VT_VARIANT: pv is a VARIANT* (deep-copied); otherwise pv points at the value.
extern "C" HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  const VARTYPE vt = StoredVartype(psa);
  const bool pvIsValue = vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
  if (!pv && !pvIsValue) return E_INVALIDARG;
  void* element;
  HRESULT hr = ElementAddress(psa, rgIndices, &element);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = SafeArrayLock(psa))) return hr;
  alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)];
  hr = pvIsValue ? CopyElementValue(vt, &pv, fresh, psa->cbElements) : CopyElementValue(vt, pv, fresh, psa->cbElements);
  if (SUCCEEDED(hr)) {
    ClearElement(psa, vt, element);
    std::memcpy(element, fresh, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

// pv is uninitialised storage of the element type; it receives a copy the caller owns (a new
// BSTR, an AddRef'd interface, a deep-copied VARIANT).
extern "C" HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  void* element;
  HRESULT hr = ElementAddress(psa, rgIndices, &element);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = SafeArrayLock(psa))) return hr;
  hr = CopyElementValue(StoredVartype(psa), element, pv, psa->cbElements);
  SafeArrayUnlock(psa);
  return hr;
}

extern "C" HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

extern "C" HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

extern "C" UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

extern "C" UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

extern "C" HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = StoredVartype(psa);
  return S_OK;
}

extern "C" HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  return platform::ComBarrier([&]() -> HRESULT {
    const VARTYPE vt = StoredVartype(psa);
    // Bounds back in argument order (left-most first) for AllocateDescriptor.
    SAFEARRAYBOUND bounds[kMaxDims];
    if (psa->cDims == 0 || psa->cDims > kMaxDims) return E_INVALIDARG;
    for (UINT i = 0; i < psa->cDims; ++i) bounds[i] = psa->rgsabound[psa->cDims - 1 - i];
    unique_safearray copy(Create(vt, psa->cDims, bounds));
    if (!copy) return E_OUTOFMEMORY;
    size_t count;
    ElementCount(psa, count);
    const auto* from = static_cast<const char*>(psa->pvData);
    auto* to = static_cast<char*>(copy.get()->pvData);
    for (size_t i = 0; i < count; ++i) {
      const HRESULT hr = CopyElementValue(vt, from + i * psa->cbElements, to + i * psa->cbElements, psa->cbElements);
      if (FAILED(hr)) return hr;  // elements copied so far are freed with the copy
    }
    *ppsaOut = copy.release();
    return S_OK;
  });
}
