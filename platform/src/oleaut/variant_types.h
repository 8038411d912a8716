// Shared between the VARIANT and SAFEARRAY code.
#pragma once

#include "wtypes.h"

namespace platform::oleaut {

// A VARTYPE a VARIANT may carry: base types by value, by reference (VT_BYREF) or as an array
// (VT_ARRAY). VT_VARIANT only by reference or in arrays; VT_RECORD only by reference.
bool IsValidVariantType(VARTYPE vt);

// A copy of `source` with the same byte length (embedded NULs and odd lengths kept); NULL
// stays NULL. E_OUTOFMEMORY leaves `copy` untouched.
HRESULT CopyBstr(BSTR source, BSTR& copy);

}  // namespace platform::oleaut
