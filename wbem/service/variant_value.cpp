/*
 * Converts CIM property values to VARIANTs and back. Going out, ElementVarType picks the VARIANT
 * type and StoreElement writes one element, either into the VARIANT itself or into a SAFEARRAY
 * slot. Coming in, ValueFromVariant unwraps by-reference VARIANTs, ReadScalar turns raw storage
 * into a Loose, and CoerceScalar decides whether the property's type takes it; FromArray runs
 * those last two steps per element and gives up at the first refusal. No state is kept between
 * calls. The two directions have to agree: a value handed out as a negative VT_I4 or VT_I2 must be
 * accepted again as the same bits.
 */
#include "wbem/service/variant_value.h"

#include <holders.h>
#include <oleauto.h>

#include <cstdint>
#include <limits>
#include <string>

#include "wbem/object/names.h"
#include "wbem/service/class_object.h"

namespace wbem {
namespace {

// The [] suffix appears only when the type carries the array flag. CoerceScalar passes a base
// type, so the message for a refused array element names the element type without it.
Error Mismatch(CIMTYPE type, const std::string& what) {
  return MakeError(WBEM_E_TYPE_MISMATCH, "a " + ToUtf8(CimTypeName(type)) + (IsArrayType(type) ? "[]" : "") +
                                        " property cannot take " + what);
}

// Some types go out wider than they are: sint8 uses VT_I2 and uint16 uses VT_I4, so their whole
// range fits. uint32 and char16 do not fit their signed form and wrap, which CoerceScalar undoes
// on the way in.
VARTYPE ElementVarType(CIMTYPE base) {
  switch (base) {
    case CIM_SINT8: case CIM_SINT16: case CIM_CHAR16: return VT_I2;
    case CIM_UINT8: return VT_UI1;
    case CIM_UINT16: case CIM_SINT32: case CIM_UINT32: return VT_I4;
    case CIM_REAL32: return VT_R4;
    case CIM_REAL64: return VT_R8;
    case CIM_BOOLEAN: return VT_BOOL;
    case CIM_OBJECT: return VT_UNKNOWN;
    default: return VT_BSTR;  // strings, datetime, references, 64-bit integers
  }
}

// An unsigned value above the int64 maximum wraps to a negative one. That is harmless to the
// callers' narrowing, which keeps only the low bits; a value that is no integer reads as 0.
int64_t SignedOf(const Value& v) {
  if (const int64_t* s = v.as_signed()) return *s;
  if (const uint64_t* u = v.as_unsigned()) return static_cast<int64_t>(*u);
  return 0;
}

// One scalar into the storage of a VARIANT element of `vt`; `slot` points at that storage.
HRESULT StoreElement(CIMTYPE base, const Value& v, void* slot) {
  // The slot must be large enough for the type chosen here. It is written only on success, and
  // what it then holds (a BSTR or an interface pointer) belongs to the VARIANT or SAFEARRAY around
  // it.
  switch (ElementVarType(base)) {
    case VT_I2: *static_cast<SHORT*>(slot) = static_cast<SHORT>(SignedOf(v)); return S_OK;
    case VT_UI1: *static_cast<BYTE*>(slot) = static_cast<BYTE>(SignedOf(v)); return S_OK;
    // The low 32 bits are kept as they are: uint32 4294967295 is stored as LONG -1.
    case VT_I4: *static_cast<LONG*>(slot) = static_cast<LONG>(static_cast<uint32_t>(SignedOf(v))); return S_OK;
    case VT_R4: *static_cast<FLOAT*>(slot) = static_cast<FLOAT>(v.as_real() ? *v.as_real() : 0); return S_OK;
    case VT_R8: *static_cast<DOUBLE*>(slot) = v.as_real() ? *v.as_real() : 0; return S_OK;
    case VT_BOOL:
      *static_cast<VARIANT_BOOL*>(slot) = v.as_bool() && *v.as_bool() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VT_UNKNOWN: {
      IWbemClassObject* obj = nullptr;
      // A missing object leaves obj null, so the slot gets a null IUnknown pointer and the call
      // still succeeds.
      if (const ObjectPtr* o = v.as_object(); o && *o) {
        if (HRESULT hr = MakeClassObject(*o, &obj); FAILED(hr)) return hr;
      }
      *static_cast<IUnknown**>(slot) = obj;
      return S_OK;
    }
    default: {
      std::u16string text;
      // 64-bit integers arrive here as numbers and leave as decimal text. A value that is neither
      // text nor integer becomes an empty BSTR.
      if (const std::u16string* s = v.as_string()) text = *s;
      else if (v.as_signed() || v.as_unsigned()) text = FormatInteger(v);
      BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!b) return WBEM_E_OUT_OF_MEMORY;
      *static_cast<BSTR*>(slot) = b;
      return S_OK;
    }
  }
}

// A scalar VARIANT as a loosely typed value, before the property's type decides.
struct Loose {
  // Unsupported is the starting kind, so a VARTYPE that ReadScalar has no case for is refused by
  // CoerceScalar without further checks.
  enum Kind { Null, Integer, Real, Bool, Text, Object, Unsupported } kind = Unsupported;
  Value value;
  // Kept beside the value because the sign handling in CoerceScalar depends on the source type,
  // and the error messages name it.
  VARTYPE vt = VT_EMPTY;
};

// p must point at storage of exactly the type vt names: the VARIANT's own union, or the target of
// a by-reference one.
Loose ReadScalar(VARTYPE vt, const void* p) {
  Loose out;
  out.vt = vt;
  auto integer = [&](int64_t x) {
    out.kind = Loose::Integer;
    out.value = Value::Signed(x);
  };
  switch (vt) {
    case VT_EMPTY: case VT_NULL: out.kind = Loose::Null; break;
    case VT_I1: integer(*static_cast<const CHAR*>(p)); break;
    case VT_UI1: integer(*static_cast<const BYTE*>(p)); break;
    case VT_I2: integer(*static_cast<const SHORT*>(p)); break;
    case VT_UI2: integer(*static_cast<const USHORT*>(p)); break;
    case VT_I4: integer(*static_cast<const LONG*>(p)); break;
    case VT_UI4: integer(*static_cast<const ULONG*>(p)); break;
    case VT_INT: integer(*static_cast<const INT*>(p)); break;
    case VT_UINT: integer(*static_cast<const UINT*>(p)); break;
    case VT_I8: integer(*static_cast<const LONGLONG*>(p)); break;
    // Kept unsigned, as values above the int64 maximum would turn negative in the integer helper.
    case VT_UI8:
      out.kind = Loose::Integer;
      out.value = Value::Unsigned(*static_cast<const ULONGLONG*>(p));
      break;
    case VT_R4: out.kind = Loose::Real; out.value = Value::Real(*static_cast<const FLOAT*>(p)); break;
    case VT_R8: out.kind = Loose::Real; out.value = Value::Real(*static_cast<const DOUBLE*>(p)); break;
    case VT_BOOL:
      out.kind = Loose::Bool;
      out.value = Value::Bool(*static_cast<const VARIANT_BOOL*>(p) != VARIANT_FALSE);
      break;
    case VT_BSTR: {
      BSTR b = *static_cast<const BSTR*>(p);
      out.kind = Loose::Text;
      // A null BSTR counts as the empty string, not as NULL. Taking the length from SysStringLen
      // keeps embedded zero characters.
      out.value = Value::String(b ? std::u16string(b, SysStringLen(b)) : std::u16string());
      break;
    }
    case VT_UNKNOWN: case VT_DISPATCH: {
      IUnknown* unk = *static_cast<IUnknown* const*>(p);
      out.kind = Loose::Object;
      ObjectPtr obj;
      // A null interface pointer stays of kind Object with a null value, so CoerceScalar still
      // refuses it for a property that does not hold objects.
      if (unk) {
        IWbemClassObject* wbem = nullptr;
        if (SUCCEEDED(unk->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&wbem))) && wbem) {
          obj = ObjectOf(wbem);
          wbem->Release();
        }
        if (!obj) out.kind = Loose::Unsupported;  // not one of ours: nothing to read it by
      }
      out.value = obj ? Value::Embedded(obj) : Value::Null();
      break;
    }
    default: break;
  }
  return out;
}

std::string VarTypeText(VARTYPE vt) {
  switch (vt & ~VT_ARRAY) {
    case VT_I1: return "VT_I1"; case VT_UI1: return "VT_UI1"; case VT_I2: return "VT_I2";
    case VT_UI2: return "VT_UI2"; case VT_I4: return "VT_I4"; case VT_UI4: return "VT_UI4";
    case VT_I8: return "VT_I8"; case VT_UI8: return "VT_UI8"; case VT_INT: return "VT_INT";
    case VT_UINT: return "VT_UINT"; case VT_R4: return "VT_R4"; case VT_R8: return "VT_R8";
    case VT_BOOL: return "VT_BOOL"; case VT_BSTR: return "VT_BSTR"; case VT_UNKNOWN: return "VT_UNKNOWN";
    case VT_DISPATCH: return "VT_DISPATCH";
    default: return "VARTYPE " + std::to_string(vt);
  }
}

// Decimal text with an optional sign, as WMI writes 64-bit integers.
std::optional<Value> ParseDecimal(const std::u16string& s) {
  size_t i = 0;
  bool negative = false;
  // The index moves past either sign, but only a minus sets the flag.
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  // Catches both the empty text and a lone sign.
  if (i == s.size()) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return std::nullopt;
    const unsigned digit = s[i] - u'0';
    // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the uint64 maximum and passes, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return Value::Unsigned(magnitude);
  // The negative range reaches one further than the positive: magnitude 9223372036854775808 is
  // allowed and becomes the int64 minimum.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for that minimum.
  return Value::Signed(static_cast<int64_t>(0 - magnitude));
}

Result<Value> CoerceScalar(CIMTYPE base, const Loose& in) {
  const std::string what = VarTypeText(in.vt);
  switch (in.kind) {
    case Loose::Null: return Value::Null();
    case Loose::Integer: {
      // Integers may also fill real properties, but not booleans or strings.
      if (!IsIntegerType(base) && base != CIM_REAL32 && base != CIM_REAL64) return Mismatch(base, what);
      Value v = in.value;
      // WMI hands uint32 out as VT_I4 and char16 as VT_I2: the same bits come back in.
      if (const int64_t* s = v.as_signed(); s && *s < 0) {
        // A VT_I4 of -1 becomes 4294967295 for a uint32 property. A negative VT_I2 or VT_I8 is not
        // reinterpreted for uint32 and goes to CoerceValue with its sign.
        if (base == CIM_UINT32 && (in.vt == VT_I4 || in.vt == VT_INT)) v = Value::Unsigned(static_cast<uint32_t>(*s));
        if (base == CIM_CHAR16 && in.vt == VT_I2) v = Value::Unsigned(static_cast<uint16_t>(*s));
      }
      auto r = CoerceValue(base, v);
      // Keeps the message but replaces the code, so callers see WBEM_E_TYPE_MISMATCH whatever
      // CoerceValue reported.
      if (!r) return MakeError(WBEM_E_TYPE_MISMATCH, r.error().message);
      return r;
    }
    case Loose::Real:
      // A real is not accepted for an integer property, even when it is whole, such as 3.0.
      if (base != CIM_REAL32 && base != CIM_REAL64) return Mismatch(base, what);
      return in.value;
    case Loose::Bool:
      if (base != CIM_BOOLEAN) return Mismatch(base, what);
      return in.value;
    case Loose::Text: {
      // These two types are handed out as text, so text has to be taken back. Narrower integer
      // types get no such parsing.
      if (base == CIM_SINT64 || base == CIM_UINT64) {
        auto n = ParseDecimal(*in.value.as_string());
        if (!n) return Mismatch(base, "the text '" + ToUtf8(*in.value.as_string()) + "'");
        // ParseDecimal covers the joint range of int64 and uint64; CoerceValue then applies the
        // limits of the property's own type.
        auto r = CoerceValue(base, *n);
        if (!r) return MakeError(WBEM_E_TYPE_MISMATCH, r.error().message);
        return r;
      }
      if (!IsStringLikeType(base)) return Mismatch(base, what);
      auto r = CoerceValue(base, in.value);
      if (!r) return MakeError(WBEM_E_TYPE_MISMATCH, r.error().message);
      return r;
    }
    case Loose::Object:
      if (base != CIM_OBJECT) return Mismatch(base, what);
      return in.value;
    case Loose::Unsupported: break;
  }
  return Mismatch(base, what);
}

// The element types an array property can be given in.
bool IsArrayElementType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_BOOL:
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4:
    case VT_I8: case VT_UI8: case VT_R8:
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: case VT_VARIANT: return true;
    default: return false;
  }
}

Result<Value> FromArray(CIMTYPE type, VARTYPE vt, SAFEARRAY* sa) {
  const VARTYPE element = vt & ~VT_ARRAY;
  // A null array pointer means NULL and is accepted before the property's type is looked at.
  if (!sa) return Value::Null();
  if (SafeArrayGetDim(sa) != 1) return Mismatch(type, "an array of more than one dimension");
  if (!IsArrayType(type)) return Mismatch(type, "an array");
  if (!IsArrayElementType(element)) return Mismatch(type, "an array of " + VarTypeText(element));
  Value::Array items;
  Result<Value> failure = Value::Null();
  bool failed = false;
  // The callback can return only an HRESULT, so the detailed error is parked in failure and
  // E_ABORT is returned to end the walk.
  auto fail = [&](Result<Value> why) {
    failure = std::move(why);
    failed = true;
    return E_ABORT;
  };
  // A VT_VARIANT array's elements arrive as themselves, so one reading serves every array.
  const HRESULT hr = platform::ForEachSafeArrayElement(sa, element, [&](unique_variant& slot) -> HRESULT {
    Loose item = ReadScalar(slot->vt, &slot->llVal);
    // An array may be NULL as a whole, but a VT_EMPTY or VT_NULL element inside it refuses the
    // entire array.
    if (item.kind == Loose::Null) return fail(Mismatch(type, "a NULL element"));
    auto v = CoerceScalar(BaseType(type), item);
    if (!v) return fail(v.error());
    items.push_back(std::move(*v));
    return S_OK;
  });
  // Must come before the hr checks, or the E_ABORT from fail would be reported as an unreadable
  // SAFEARRAY.
  if (failed) return failure;
  if (hr == DISP_E_TYPEMISMATCH) return Mismatch(type, "an array of " + VarTypeText(element));
  if (hr == E_OUTOFMEMORY) return MakeError(WBEM_E_OUT_OF_MEMORY, "out of memory reading a SAFEARRAY");
  if (FAILED(hr)) return MakeError(WBEM_E_INVALID_PARAMETER, "unreadable SAFEARRAY");
  return Value::List(std::move(items));
}

}  // namespace

HRESULT ValueToVariant(CIMTYPE type, const Value& value, VARIANT* out) {
  // Initializes without clearing, so anything *out still owned would leak. On the error paths
  // below it stays VT_EMPTY.
  VariantInit(out);
  if (value.is_null()) {
    out->vt = VT_NULL;
    return S_OK;
  }
  const CIMTYPE base = BaseType(type);
  const VARTYPE vt = ElementVarType(base);
  if (!IsArrayType(type)) {
    // The members of the VARIANT union share one address, so llVal serves for any element type. vt
    // is set only after success, so a failed store never leaves a type without its value.
    if (HRESULT hr = StoreElement(base, value, &out->llVal); FAILED(hr)) return hr;
    out->vt = vt;
    return S_OK;
  }
  const Value::Array* items = value.as_array();
  if (!items) return WBEM_E_TYPE_MISMATCH;
  // An empty list still yields an array, with zero elements, which keeps it distinct from NULL.
  SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(items->size()));
  if (!sa) return WBEM_E_OUT_OF_MEMORY;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &data))) {
    SafeArrayDestroy(sa);
    return WBEM_E_OUT_OF_MEMORY;
  }
  // The element size is the stride: with 4-byte LONGs, item 3 is written at byte 12.
  const size_t size = SafeArrayGetElemsize(sa);
  HRESULT hr = S_OK;
  for (size_t i = 0; i < items->size() && SUCCEEDED(hr); ++i)
    hr = StoreElement(base, (*items)[i], static_cast<char*>(data) + i * size);
  // Has to precede SafeArrayDestroy, which refuses a locked array. Destroying then also frees the
  // strings or releases the objects stored before a failure.
  SafeArrayUnaccessData(sa);
  if (FAILED(hr)) {
    SafeArrayDestroy(sa);
    return hr;
  }
  out->vt = VT_ARRAY | vt;
  out->parray = sa;
  return S_OK;
}

Result<Value> ValueFromVariant(CIMTYPE type, const VARIANT* v) {
  if (!v) return Value::Null();
  VARTYPE vt = v->vt;
  // For a by-value VARIANT this is also the address of parray, so the array branch can read
  // through p in both cases.
  const void* p = &v->llVal;
  if (vt & VT_BYREF) {
    vt &= ~VT_BYREF;
    p = v->byref;
    if (!p) return MakeError(WBEM_E_INVALID_PARAMETER, "a VT_BYREF VARIANT without a target");
    // The inner VARIANT has its own vt and may be an array or by-reference itself, so it goes
    // through the whole function again.
    if (vt == VT_VARIANT) return ValueFromVariant(type, static_cast<const VARIANT*>(p));
  }
  if (vt & VT_ARRAY) return FromArray(type, vt, *static_cast<SAFEARRAY* const*>(p));
  // Tested before the array check so that NULL is accepted for array properties too.
  if (vt == VT_EMPTY || vt == VT_NULL) return Value::Null();
  if (IsArrayType(type)) return Mismatch(type, VarTypeText(vt));
  return CoerceScalar(type, ReadScalar(vt, p));
}

// Not the inverse of ElementVarType: a uint32 value is handed out as VT_I4, yet VT_I4 gives sint32
// here. VT_EMPTY, VT_NULL, VT_VARIANT and by-reference types carry no usable type and give
// nullopt.
std::optional<CIMTYPE> CimTypeOfVariant(VARTYPE vt) {
  const CIMTYPE array = (vt & VT_ARRAY) ? CIM_FLAG_ARRAY : 0;
  switch (vt & ~VT_ARRAY) {
    case VT_I1: return CIM_SINT8 | array;
    case VT_UI1: return CIM_UINT8 | array;
    case VT_I2: return CIM_SINT16 | array;
    case VT_UI2: return CIM_UINT16 | array;
    case VT_I4: case VT_INT: return CIM_SINT32 | array;
    case VT_UI4: case VT_UINT: return CIM_UINT32 | array;
    case VT_I8: return CIM_SINT64 | array;
    case VT_UI8: return CIM_UINT64 | array;
    case VT_R4: return CIM_REAL32 | array;
    case VT_R8: return CIM_REAL64 | array;
    case VT_BOOL: return CIM_BOOLEAN | array;
    case VT_BSTR: return CIM_STRING | array;
    case VT_UNKNOWN: case VT_DISPATCH: return CIM_OBJECT | array;
    default: return std::nullopt;
  }
}

}  // namespace wbem
