// Typed reads and writes of class object properties.
//
// Readers return the result of IWbemClassObject::Get on success. On failure they return
// Get's failure, or WBEM_E_FAILED when the value has a type the reader does not accept
// (VT_NULL for a property without a value among them), and leave the output untouched, so
// a caller presets the value it falls back to. The narrowing readers (16 and 8 bits)
// report every failure as WBEM_E_FAILED. GetStringArrayProperty is the exception to
// "untouched": it empties its list first. A null object or name is WBEM_E_INVALID_PARAMETER;
// WBEM_E_OUT_OF_MEMORY means a string could not be copied.
//
// Writers call IWbemClassObject::Put with CIM type 0, so the class's declared type applies
// and a value it cannot take is refused by Put; they return Put's result.
//
// Every accessor holds its own reference to the object for the duration of the call.
#pragma once

#include "wmi/wide_string.h"
#include "wmi/wmi_platform.h"

HRESULT GetStringProperty(IWbemClassObject* pObject, LPCWSTR pszName, CWideString& value) noexcept;
// VT_I1 and VT_I2 sign-extended, VT_UI1 and VT_UI2 zero-extended, VT_I4, VT_UI4, VT_INT and
// VT_UINT as their 32 bits; every other type is WBEM_E_FAILED.
HRESULT GetUInt32Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT32& value) noexcept;
HRESULT GetSInt32Property(IWbemClassObject* pObject, LPCWSTR pszName, INT32& value) noexcept;
// The low bits of the 32-bit readers' value.
HRESULT GetUInt16Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT16& value) noexcept;
HRESULT GetSInt16Property(IWbemClassObject* pObject, LPCWSTR pszName, INT16& value) noexcept;
HRESULT GetUInt8Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT8& value) noexcept;
HRESULT GetSInt8Property(IWbemClassObject* pObject, LPCWSTR pszName, INT8& value) noexcept;
// 64-bit values travel as decimal text (VT_BSTR): read as by _wcstoui64 in base 10 (leading
// blanks and a sign allowed, no digits gives 0). The signed form keeps the 64 bits, so the
// text -5 gives -5.
HRESULT GetUInt64Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT64& value) noexcept;
HRESULT GetSInt64Property(IWbemClassObject* pObject, LPCWSTR pszName, INT64& value) noexcept;
// VT_BOOL only; any nonzero value is true.
HRESULT GetBoolProperty(IWbemClassObject* pObject, LPCWSTR pszName, bool& value) noexcept;
// A one-dimensional VT_ARRAY of VT_BSTR, lower to upper bound, a null element as the empty
// string. The list is emptied first; every failure is WBEM_E_FAILED and the elements
// appended before it stay.
HRESULT GetStringArrayProperty(IWbemClassObject* pObject, LPCWSTR pszName, CWideStringList& values) noexcept;

// VT_BSTR. A null text pointer is WBEM_E_INVALID_PARAMETER.
HRESULT PutStringProperty(IWbemClassObject* pObject, LPCWSTR pszName, LPCWSTR pszValue) noexcept;
HRESULT PutStringProperty(IWbemClassObject* pObject, LPCWSTR pszName, const CWideString& value) noexcept;
// VT_BOOL: VARIANT_TRUE or VARIANT_FALSE.
HRESULT PutBoolProperty(IWbemClassObject* pObject, LPCWSTR pszName, bool value) noexcept;
// VT_UI1 and VT_I1.
HRESULT PutUInt8Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT8 value) noexcept;
HRESULT PutSInt8Property(IWbemClassObject* pObject, LPCWSTR pszName, INT8 value) noexcept;
// VT_I4, zero- or sign-extended.
HRESULT PutUInt16Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT16 value) noexcept;
HRESULT PutSInt16Property(IWbemClassObject* pObject, LPCWSTR pszName, INT16 value) noexcept;
// VT_I4 with the 32 bits as they are (WMI's form of uint32).
HRESULT PutUInt32Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT32 value) noexcept;
HRESULT PutSInt32Property(IWbemClassObject* pObject, LPCWSTR pszName, INT32 value) noexcept;
// VT_BSTR holding the decimal text ("%I64u" / "%I64d").
HRESULT PutUInt64Property(IWbemClassObject* pObject, LPCWSTR pszName, UINT64 value) noexcept;
HRESULT PutSInt64Property(IWbemClassObject* pObject, LPCWSTR pszName, INT64 value) noexcept;
// VT_ARRAY of VT_BSTR: one dimension, lower bound 0, the strings in order.
HRESULT PutStringArrayProperty(IWbemClassObject* pObject, LPCWSTR pszName, const CWideStringList& values) noexcept;
