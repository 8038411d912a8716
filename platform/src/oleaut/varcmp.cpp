// VarBstrCmp: CompareStringW over the full BSTR lengths (embedded nulls included), with the
// result moved down by one to VARCMP_LT/EQ/GT. A NULL BSTR compares as the empty string.
#include "oleauto.h"

#include "winnls.h"

extern "C" HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags) {
  const WCHAR* left = bstrLeft ? bstrLeft : u"";
  const WCHAR* right = bstrRight ? bstrRight : u"";
  const int r = CompareStringW(lcid, dwFlags, left, static_cast<int>(SysStringLen(bstrLeft)), right,
                               static_cast<int>(SysStringLen(bstrRight)));
  if (r == 0) return E_INVALIDARG;
  return r - 1;
}
