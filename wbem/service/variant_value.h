// CIM values as VARIANTs, the way WMI hands them out and takes them in: each CIM type has
// one VARIANT form for Get (uint32 as VT_I4, 64-bit integers as decimal VT_BSTR, char16 as
// VT_I2, objects as VT_UNKNOWN ...), and Put coerces a VARIANT to the property's type when
// the value can be represented, refusing it with WBEM_E_TYPE_MISMATCH otherwise.
#pragma once

#include <oaidl.h>
#include <wbemcli.h>

#include <optional>

#include "wbem/object/value.h"

namespace wbem {

// Fills *out (VariantInit'ed or cleared by the caller) with the VARIANT form of `value`.
HRESULT ValueToVariant(CIMTYPE type, const Value& value, VARIANT* out);

// The value a Put of `v` stores in a property of `type`. NULL pointer, VT_EMPTY and VT_NULL
// are NULL.
Result<Value> ValueFromVariant(CIMTYPE type, const VARIANT* v);

// The CIM type a new class property gets from a VARIANT when Put names none.
std::optional<CIMTYPE> CimTypeOfVariant(VARTYPE vt);

}  // namespace wbem
