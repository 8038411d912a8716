// VariantChangeType: the source is reduced to one scalar (integer, real, currency, boolean,
// text, interface), which is then range-checked and written as the target type. Text is
// parsed and formatted in the invariant form ('.' decimal point, no grouping) whatever the
// locale argument says. DATE converts to and from numbers only; DECIMAL and records are not
// converted (DISP_E_TYPEMISMATCH / DISP_E_BADVARTYPE).
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string>
#include <strings.h>
#include <type_traits>

#include "crtwide.h"
#include "holders.h"
#include "oleauto.h"
#include "variant_types.h"

namespace {

struct Scalar {
  enum Kind { Empty, Null, Signed, Unsigned, Real, Currency, Bool, Text, Interface, Error } kind = Empty;
  long long i = 0;           // Signed, Currency (scaled by 10000), Bool (0 or -1), Error
  unsigned long long u = 0;  // Unsigned
  double d = 0;              // Real
  bool single = false;       // Real came from VT_R4: formats with 7 significant digits
  BSTR text = nullptr;       // Text, borrowed
  IUnknown* unk = nullptr;   // Interface, borrowed
  bool dispatch = false;
};

// Reads the value at `p` stored as base type vt.
bool ReadScalar(VARTYPE vt, const void* p, Scalar& s) {
  // The type of the sample argument decides how many bytes are read. Copying them avoids any
  // demand on the alignment or declared type of a by-reference source.
  auto as = [p](auto sample) {
    decltype(sample) v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  switch (vt) {
    case VT_EMPTY: s.kind = Scalar::Empty; return true;
    case VT_NULL: s.kind = Scalar::Null; return true;
    case VT_I1: s.kind = Scalar::Signed; s.i = as(static_cast<signed char>(0)); return true;
    case VT_I2: s.kind = Scalar::Signed; s.i = as(SHORT{}); return true;
    case VT_I4:
    case VT_INT: s.kind = Scalar::Signed; s.i = as(LONG{}); return true;
    case VT_I8: s.kind = Scalar::Signed; s.i = as(LONGLONG{}); return true;
    case VT_UI1: s.kind = Scalar::Unsigned; s.u = as(BYTE{}); return true;
    case VT_UI2: s.kind = Scalar::Unsigned; s.u = as(USHORT{}); return true;
    case VT_UI4:
    case VT_UINT: s.kind = Scalar::Unsigned; s.u = as(ULONG{}); return true;
    case VT_UI8: s.kind = Scalar::Unsigned; s.u = as(ULONGLONG{}); return true;
    case VT_R4: s.kind = Scalar::Real; s.d = as(FLOAT{}); s.single = true; return true;
    case VT_R8:
    case VT_DATE: s.kind = Scalar::Real; s.d = as(DOUBLE{}); return true;
    case VT_CY: s.kind = Scalar::Currency; s.i = as(LONGLONG{}); return true;
    // Any nonzero stored value is normalised to -1, so later steps see just two boolean values.
    case VT_BOOL: s.kind = Scalar::Bool; s.i = as(VARIANT_BOOL{}) ? -1 : 0; return true;
    case VT_BSTR: s.kind = Scalar::Text; s.text = as(BSTR{}); return true;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      s.kind = Scalar::Interface;
      s.unk = as(static_cast<IUnknown*>(nullptr));
      s.dispatch = vt == VT_DISPATCH;
      return true;
    case VT_ERROR: s.kind = Scalar::Error; s.i = as(SCODE{}); return true;
    default: return false;
  }
}

const locale_t& CLocale() {
  // Created once, on first use, and kept for the life of the process. It gives strtod_l a '.'
  // decimal point even if the program has changed its own locale.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// The BSTR's text as ASCII with surrounding white space removed; false if it holds anything
// a number or a boolean cannot contain.
bool TrimmedAscii(BSTR text, std::string& out) {
  // A NULL BSTR has length 0 and yields an empty string with a true result; callers decide what
  // empty text means.
  const UINT n = SysStringLen(text);
  UINT begin = 0, end = n;
  while (begin < end && iswspace(text[begin])) ++begin;
  while (end > begin && iswspace(text[end - 1])) --end;
  out.clear();
  for (UINT i = begin; i < end; ++i) {
    // An embedded null is refused because the C string functions used later would stop there and
    // ignore the rest. Spaces inside the text pass here and are left to LooksDecimal to reject.
    if (text[i] == 0 || text[i] >= 0x80) return false;
    out.push_back(static_cast<char>(text[i]));
  }
  return true;
}

// [sign] digits [. digits] [e [sign] digits], at least one mantissa digit.
bool LooksDecimal(const std::string& s, bool& integral) {
  // This check runs before strtod_l, which would also take "inf", "nan", hex floats or a valid
  // prefix of longer text. "5." and ".5" pass, while "." and "1e" fail.
  size_t i = 0, digits = 0;
  integral = true;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
  if (i < s.size() && s[i] == '.') {
    // A point or an exponent makes the text non-integral even when its value is whole, so "1e3"
    // and "5." are parsed as doubles.
    integral = false;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponentDigits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == s.size();
}

// Parses number text: integers exactly (sign and 64-bit magnitude; also &H hex and &O octal),
// anything else as a double.
HRESULT ParseNumber(BSTR text, Scalar& out) {
  std::string s;
  if (!TrimmedAscii(text, s) || s.empty()) return DISP_E_TYPEMISMATCH;
  // A bare "&H" is too short for this branch and fails in LooksDecimal. No sign is accepted before
  // or after the prefix.
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
    const int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
    unsigned long long v = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      const char c = s[i];
      // 99 stands for a character that is no digit in either base, so the single comparison below
      // rejects it along with an 8 in octal text.
      int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
      if (digit >= base) return DISP_E_TYPEMISMATCH;
      // Checks before multiplying that v * base + digit still fits in 64 bits. In base 16, sixteen
      // F digits pass and one more digit of any value overflows.
      if (v > (~0ull - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return DISP_E_OVERFLOW;
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    out.kind = Scalar::Unsigned;
    out.u = v;
    return S_OK;
  }
  bool integral;
  if (!LooksDecimal(s, integral)) return DISP_E_TYPEMISMATCH;
  if (integral) {
    const bool negative = s[0] == '-';
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (char c : s) {
      // Skips the leading sign, the one non-digit LooksDecimal lets through in integral text.
      if (c < '0' || c > '9') continue;
      const unsigned digit = static_cast<unsigned>(c - '0');
      // After an overflow the magnitude wraps and is no longer used; the text is parsed again as a
      // double below. Thus "18446744073709551616" still converts to VT_R8, though no integer
      // target can hold it.
      if (magnitude > (~0ull - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      if (!negative) {
        out.kind = Scalar::Unsigned;
        out.u = magnitude;
        return S_OK;
      }
      // The negative side reaches one further than the positive side of a signed 64-bit integer.
      // The subtraction is done unsigned because negating that last magnitude as a signed value
      // would overflow.
      if (magnitude <= 9223372036854775808ull) {
        out.kind = Scalar::Signed;
        out.i = static_cast<long long>(0ull - magnitude);
        return S_OK;
      }
    }
  }
  const double d = strtod_l(s.c_str(), nullptr, CLocale());
  if (std::isinf(d)) return DISP_E_OVERFLOW;
  out.kind = Scalar::Real;
  out.d = d;
  return S_OK;
}

// Currency (scaled by 10000) to the nearest integer, halves to even.
long long CurrencyToInteger(long long c) {
  // Division truncates toward zero and the remainder takes the sign of c, so the correction moves
  // away from zero. 25000 (2.5) gives q = 2, which is even and stays 2; 35000 (3.5) gives 3, which
  // is odd and becomes 4; -35000 becomes -4.
  long long q = c / 10000;
  const long long r = c % 10000;
  const long long absR = r < 0 ? -r : r;
  if (absR > 5000 || (absR == 5000 && (q % 2) != 0)) q += r < 0 ? -1 : 1;
  return q;
}

// The integral value of a scalar as sign and magnitude, rounding reals half to even.
HRESULT ToIntegral(const Scalar& s, bool& negative, unsigned long long& magnitude) {
  switch (s.kind) {
    case Scalar::Empty:
      negative = false;
      magnitude = 0;
      return S_OK;
    case Scalar::Signed:
    case Scalar::Bool:
    case Scalar::Currency: {
      const long long v = s.kind == Scalar::Currency ? CurrencyToInteger(s.i) : s.i;
      negative = v < 0;
      // Unsigned subtraction also gives the right magnitude for the lowest 64-bit value, whose
      // negation does not fit in a signed integer.
      magnitude = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      return S_OK;
    }
    case Scalar::Unsigned:
      negative = false;
      magnitude = s.u;
      return S_OK;
    case Scalar::Real: {
      if (std::isnan(s.d)) return DISP_E_OVERFLOW;
      const double r = std::nearbyint(s.d);  // the default rounding mode: half to even
      // The accepted range joins the signed and unsigned 64-bit ranges; StoreInteger narrows it to
      // the target. NaN and out-of-range values must be stopped before the casts, whose result
      // would otherwise be undefined.
      if (r >= 18446744073709551616.0 || r < -9223372036854775808.0) return DISP_E_OVERFLOW;
      negative = r < 0;
      // A negative real goes through long long first, because converting a negative double
      // straight to an unsigned type is undefined.
      magnitude = negative ? 0ull - static_cast<unsigned long long>(static_cast<long long>(r))
                           : static_cast<unsigned long long>(r);
      return S_OK;
    }
    case Scalar::Text: {
      Scalar parsed;
      const HRESULT hr = ParseNumber(s.text, parsed);
      if (FAILED(hr)) return hr;
      // ParseNumber yields a signed, unsigned or real scalar and never text, so this recursion is
      // one level deep.
      return ToIntegral(parsed, negative, magnitude);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Gives the numeric value without rounding to a whole number. Integers beyond 2^53 may lose low
// digits in the double, an empty source counts as 0 and True as -1.
HRESULT ToDouble(const Scalar& s, double& out) {
  switch (s.kind) {
    case Scalar::Empty: out = 0; return S_OK;
    case Scalar::Signed:
    case Scalar::Bool: out = static_cast<double>(s.i); return S_OK;
    case Scalar::Unsigned: out = static_cast<double>(s.u); return S_OK;
    case Scalar::Real: out = s.d; return S_OK;
    case Scalar::Currency: out = static_cast<double>(s.i) / 10000.0; return S_OK;
    case Scalar::Text: {
      Scalar parsed;
      const HRESULT hr = ParseNumber(s.text, parsed);
      if (FAILED(hr)) return hr;
      return ToDouble(parsed, out);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Writes an integer target of the given signed range or unsigned maximum.
template <class T>
HRESULT StoreInteger(const Scalar& s, T& out) {
  bool negative;
  unsigned long long magnitude;
  HRESULT hr = ToIntegral(s, negative, magnitude);
  if (FAILED(hr)) return hr;
  if constexpr (std::is_signed_v<T>) {
    const auto max = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    // The negative limit is one larger than the positive one: for an 8-bit target, -128 has
    // magnitude 128 and passes, while +128 overflows.
    if (negative ? magnitude > max + 1 : magnitude > max) return DISP_E_OVERFLOW;
    // Taking 1 off before the cast and again after it keeps the lowest 64-bit value within range
    // at each step. Magnitude 128 becomes 127, then -127, then -128.
    out = negative ? static_cast<T>(0ll - static_cast<long long>(magnitude - 1) - 1) : static_cast<T>(magnitude);
  } else {
    // Without this case True, held as -1, would overflow every unsigned target; instead it becomes
    // 255 in a VT_UI1.
    if (s.kind == Scalar::Bool) {  // VARIANT_TRUE is all bits set
      out = negative ? std::numeric_limits<T>::max() : 0;
      return S_OK;
    }
    // The sign is judged after rounding, so -0.4 is stored as 0 while -1 overflows.
    if ((negative && magnitude != 0) || magnitude > std::numeric_limits<T>::max()) return DISP_E_OVERFLOW;
    out = static_cast<T>(magnitude);
  }
  return S_OK;
}

HRESULT StoreCurrency(const Scalar& s, LONGLONG& out) {
  if (s.kind == Scalar::Currency) {
    out = s.i;
    return S_OK;
  }
  // Whole numbers are scaled in integer arithmetic, which keeps digits that a double would lose.
  // ToIntegral cannot fail for these three kinds, so its result is not checked.
  if (s.kind == Scalar::Signed || s.kind == Scalar::Unsigned || s.kind == Scalar::Bool) {
    bool negative;
    unsigned long long magnitude;
    ToIntegral(s, negative, magnitude);
    // This is the largest whole number that still fits in 64 signed bits after scaling by 10000.
    if (magnitude > 922337203685477ull) return DISP_E_OVERFLOW;
    out = static_cast<long long>(magnitude) * 10000 * (negative ? -1 : 1);
    return S_OK;
  }
  double d;
  const HRESULT hr = ToDouble(s, d);
  if (FAILED(hr)) return hr;
  const double scaled = std::nearbyint(d * 10000.0);
  // The upper test uses >= because 2^63 is itself a double but lies one past the largest signed
  // value. NaN has to be tested separately, as it compares false with both limits.
  if (std::isnan(scaled) || scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0) return DISP_E_OVERFLOW;
  out = static_cast<long long>(scaled);
  return S_OK;
}

// Text is matched against the two words first, ignoring case, and otherwise parsed as a number.
// Nothing is rounded, so 0.4 and "0.4" are both true, and "yes" is a type mismatch.
HRESULT StoreBool(const Scalar& s, VARIANT_BOOL& out) {
  if (s.kind == Scalar::Text) {
    std::string text;
    if (!TrimmedAscii(s.text, text)) return DISP_E_TYPEMISMATCH;
    if (strcasecmp(text.c_str(), "true") == 0) {
      out = VARIANT_TRUE;
      return S_OK;
    }
    if (strcasecmp(text.c_str(), "false") == 0) {
      out = VARIANT_FALSE;
      return S_OK;
    }
  }
  double d;
  const HRESULT hr = ToDouble(s, d);
  if (FAILED(hr)) return hr;
  out = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

std::string FormatReal(double d, bool single) {
  // Also covers negative zero, which the format would print as "-0".
  if (d == 0) return "0";
  char buffer[64];
  // A FLOAT widened to double shows its binary error at 15 digits: 0.1f would print as
  // 0.100000001490116, but as 0.1 with 7.
  std::snprintf(buffer, sizeof buffer, single ? "%.7G" : "%.15G", d);
  return buffer;
}

std::string FormatCurrency(long long c) {
  const bool negative = c < 0;
  const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(c) : c;
  // The sign is written separately because the whole part can be zero: -5000 has to give "-0.5".
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  unsigned long long fraction = magnitude % 10000;
  if (fraction != 0) {
    char digits[8];
    // Padding to four digits keeps the place value. 10050 has fraction 50, which becomes "0050",
    // then "005" once trailing zeros go, giving "1.005".
    std::snprintf(digits, sizeof digits, "%04llu", fraction);
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    text += "." + f;
  }
  return text;
}

HRESULT StoreText(const Scalar& s, USHORT flags, BSTR& out) {
  std::string text;
  switch (s.kind) {
    // An empty source gives an allocated BSTR of length zero rather than NULL, so a NULL below can
    // only mean that allocation failed.
    case Scalar::Empty: break;
    case Scalar::Signed: text = std::to_string(s.i); break;
    case Scalar::Unsigned: text = std::to_string(s.u); break;
    case Scalar::Real: text = FormatReal(s.d, s.single); break;
    case Scalar::Currency: text = FormatCurrency(s.i); break;
    case Scalar::Bool:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) text = s.i ? "True" : "False";
      else text = s.i ? "-1" : "0";
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  std::u16string wide(text.begin(), text.end());  // ASCII
  out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return out ? S_OK : E_OUTOFMEMORY;
}

// Only an interface source qualifies, and a NULL one stays NULL. Otherwise the reference that
// QueryInterface returns passes to the result, and any failure there is reported as a type
// mismatch.
HRESULT StoreInterface(const Scalar& s, bool dispatch, IUnknown*& out) {
  if (s.kind != Scalar::Interface) return DISP_E_TYPEMISMATCH;
  out = nullptr;
  if (!s.unk) return S_OK;
  const HRESULT hr = s.unk->QueryInterface(dispatch ? IID_IDispatch : IID_IUnknown, reinterpret_cast<void**>(&out));
  return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
}

// Builds `result` (initially VT_EMPTY) of type vt from the scalar.
HRESULT Convert(const Scalar& s, USHORT flags, VARTYPE vt, VARIANT& result) {
  // Null converts to nothing but VT_NULL. The targets VT_NULL and VT_EMPTY otherwise accept an
  // empty source alone.
  if (s.kind == Scalar::Null) {
    if (vt != VT_NULL) return DISP_E_TYPEMISMATCH;
  } else if (vt == VT_NULL || vt == VT_EMPTY) {
    if (s.kind != Scalar::Empty) return DISP_E_TYPEMISMATCH;
  }
  if (s.kind == Scalar::Error && vt != VT_ERROR) return DISP_E_TYPEMISMATCH;
  HRESULT hr;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: hr = S_OK; break;
    case VT_I1: hr = StoreInteger(s, result.cVal); break;
    case VT_UI1: hr = StoreInteger(s, result.bVal); break;
    case VT_I2: hr = StoreInteger(s, result.iVal); break;
    case VT_UI2: hr = StoreInteger(s, result.uiVal); break;
    case VT_I4: hr = StoreInteger(s, result.lVal); break;
    case VT_UI4: hr = StoreInteger(s, result.ulVal); break;
    case VT_INT: hr = StoreInteger(s, result.intVal); break;
    case VT_UINT: hr = StoreInteger(s, result.uintVal); break;
    case VT_I8: hr = StoreInteger(s, result.llVal); break;
    case VT_UI8: hr = StoreInteger(s, result.ullVal); break;
    case VT_R8: hr = ToDouble(s, result.dblVal); break;
    case VT_R4: {
      double d;
      hr = ToDouble(s, d);
      if (SUCCEEDED(hr) && (d > FLT_MAX || d < -FLT_MAX)) hr = DISP_E_OVERFLOW;
      result.fltVal = static_cast<FLOAT>(d);
      break;
    }
    case VT_DATE:
      if (s.kind == Scalar::Text) return DISP_E_TYPEMISMATCH;  // date text is not parsed
      hr = ToDouble(s, result.date);
      // Written as a negated range so that NaN, which fails both comparisons, is rejected as well.
      // The upper bound is exclusive, which leaves room for a time of day on the last accepted
      // day.
      if (SUCCEEDED(hr) && !(result.date >= -657434.0 && result.date < 2958466.0)) hr = DISP_E_OVERFLOW;
      break;
    case VT_CY: hr = StoreCurrency(s, result.cyVal.int64); break;
    case VT_BOOL: hr = StoreBool(s, result.boolVal); break;
    case VT_BSTR: hr = StoreText(s, flags, result.bstrVal); break;
    case VT_UNKNOWN:
    case VT_DISPATCH: hr = StoreInterface(s, vt == VT_DISPATCH, result.punkVal); break;
    case VT_ERROR:
      if (s.kind != Scalar::Error) return DISP_E_TYPEMISMATCH;
      result.scode = static_cast<SCODE>(s.i);
      hr = S_OK;
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  // The type is set last: after a failure the result is still VT_EMPTY, so a half-written member
  // is not mistaken for a BSTR or interface it owns.
  if (SUCCEEDED(hr)) result.vt = vt;
  return hr;
}

// Where the source's value lives (through VT_BYREF) and its base type.
HRESULT Dereference(const VARIANT* src, VARTYPE& vt, const void*& value) {
  vt = src->vt;
  // The value members of the VARIANT union share one address, so this serves for whichever type vt
  // names, array pointers included.
  value = &src->llVal;
  if (vt & VT_BYREF) {
    vt &= ~VT_BYREF;
    if (!src->byref) return E_INVALIDARG;
    if (vt == VT_VARIANT) {
      const VARIANT* inner = src->pvarVal;
      if (!platform::oleaut::IsValidVariantType(inner->vt)) return DISP_E_BADVARTYPE;
      // One level of VT_BYREF | VT_VARIANT is followed; an inner variant that is itself by
      // reference is refused.
      if (inner->vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
      vt = inner->vt;
      value = &inner->llVal;
    } else {
      value = src->byref;
    }
  }
  return S_OK;
}

}  // namespace

extern "C" HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID /*lcid*/,
                                       USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (!platform::oleaut::IsValidVariantType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
  // A by-reference target is refused because the result has to own its value.
  if (!platform::oleaut::IsValidVariantType(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  return platform::ComBarrier([&]() -> HRESULT {
    unique_variant result;
    HRESULT hr;
    if (pvarSrc->vt == vt) {
      hr = VariantCopy(result.get(), pvarSrc);
    } else {
      VARTYPE sourceVt;
      const void* value;
      if (FAILED(hr = Dereference(pvarSrc, sourceVt, value))) return hr;
      if ((sourceVt & VT_ARRAY) || (vt & VT_ARRAY)) {
        // Arrays are copied but their elements are not converted, so both sides need the same
        // element type. This path serves by-reference arrays, as equal vt values were handled
        // above.
        if (sourceVt != vt) return DISP_E_TYPEMISMATCH;
        // The view borrows the source's array pointer so that VariantCopy can duplicate the array.
        // It must not be cleared, since that would destroy the source's array.
        VARIANT view;
        VariantInit(&view);
        view.vt = vt;
        std::memcpy(&view.parray, value, sizeof(SAFEARRAY*));
        hr = VariantCopy(result.get(), &view);
      } else {
        Scalar scalar;
        if (!ReadScalar(sourceVt, value, scalar)) return DISP_E_TYPEMISMATCH;
        hr = Convert(scalar, wFlags, vt, *result.get());
      }
    }
    if (FAILED(hr)) return hr;
    // The destination changes only on success; it may be the source itself.
    if (FAILED(hr = VariantClear(pvargDest))) return hr;
    *pvargDest = result.release();
    return S_OK;
  });
}

// The locale passed on has no effect, because VariantChangeTypeEx ignores that argument.
extern "C" HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}
