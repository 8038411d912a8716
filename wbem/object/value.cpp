/*
 * Compares, classifies, converts, checks and prints CIM values, reading a storage kind together
 * with a separate CIM type. CoerceValue turns loosely typed input into the storage a type needs,
 * one element at a time for arrays, while CheckValue tests a value as it stands and changes
 * nothing. Both end in IntegerInRange for integers, so a limit in RangeOf governs conversion and
 * checking alike. FormatMofValue goes the other way, from value to text. The functions share no
 * mutable state, but the reference case depends on ObjectPath::parse, and ObjectPath::bound_to in
 * turn calls CoerceValue.
 */
#include "wbem/object/value.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "wbem/object/names.h"
#include "wbem/object/object.h"
#include "wbem/path/object_path.h"

namespace wbem {

bool operator==(const Value& a, const Value& b) {
  // Storage has to match before contents are compared, so Signed(5) and Unsigned(5) differ. The
  // unchecked dereferences of b below rely on this.
  if (a.data.index() != b.data.index()) return false;
  if (const ObjectPtr* x = a.as_object()) {
    const ObjectPtr& y = *b.as_object();
    if (!*x || !y) return *x == y;
    return (*x)->same_as(*y);
  }
  // NaN counts as equal to NaN here, unlike with plain ==, so a value holding one still equals its
  // copy.
  if (const double* x = a.as_real()) return *x == *b.as_real() || (std::isnan(*x) && std::isnan(*b.as_real()));
  // For arrays the variant compares element by element through this same operator, so embedded
  // objects and NaN inside a list follow the rules above.
  return a.data == b.data;
}

bool IsValidCimType(CIMTYPE t) {
  // A bit outside the array flag and the low 12 is refused, which also turns away negative
  // numbers. What passes must still name a known base type in the switch.
  if (t & ~(CIM_FLAG_ARRAY | 0xFFF)) return false;
  switch (BaseType(t)) {
    case CIM_EMPTY:
      return !IsArrayType(t);
    case CIM_SINT8: case CIM_UINT8: case CIM_SINT16: case CIM_UINT16: case CIM_SINT32: case CIM_UINT32:
    case CIM_SINT64: case CIM_UINT64: case CIM_REAL32: case CIM_REAL64: case CIM_BOOLEAN: case CIM_STRING:
    case CIM_DATETIME: case CIM_REFERENCE: case CIM_CHAR16: case CIM_OBJECT:
      return true;
    default:
      return false;
  }
}

// A type added here also needs a case in RangeOf, whose default would give it the full uint64
// range.
bool IsIntegerType(CIMTYPE base) {
  switch (base) {
    case CIM_SINT8: case CIM_UINT8: case CIM_SINT16: case CIM_UINT16: case CIM_SINT32: case CIM_UINT32:
    case CIM_SINT64: case CIM_UINT64: case CIM_CHAR16:
      return true;
    default:
      return false;
  }
}

bool IsSignedType(CIMTYPE base) {
  return base == CIM_SINT8 || base == CIM_SINT16 || base == CIM_SINT32 || base == CIM_SINT64;
}

bool IsStringLikeType(CIMTYPE base) { return base == CIM_STRING || base == CIM_DATETIME || base == CIM_REFERENCE; }

namespace {
struct TypeName {
  CIMTYPE type;
  std::u16string_view name;
};
constexpr TypeName kTypeNames[] = {
    {CIM_SINT8, u"sint8"},     {CIM_UINT8, u"uint8"},       {CIM_SINT16, u"sint16"},   {CIM_UINT16, u"uint16"},
    {CIM_SINT32, u"sint32"},   {CIM_UINT32, u"uint32"},     {CIM_SINT64, u"sint64"},   {CIM_UINT64, u"uint64"},
    {CIM_REAL32, u"real32"},   {CIM_REAL64, u"real64"},     {CIM_BOOLEAN, u"boolean"}, {CIM_STRING, u"string"},
    {CIM_DATETIME, u"datetime"}, {CIM_REFERENCE, u"ref"},   {CIM_CHAR16, u"char16"},   {CIM_OBJECT, u"object"},
};
}  // namespace

std::u16string_view CimTypeName(CIMTYPE t) {
  for (const TypeName& n : kTypeNames)
    if (n.type == BaseType(t)) return n.name;
  return u"illegal";
}

// "ref" gives nullopt although CimTypeName produces it, so the two functions are not exact
// inverses for references.
std::optional<CIMTYPE> CimTypeFromName(std::u16string_view mofName) {
  for (const TypeName& n : kTypeNames)
    if (n.type != CIM_REFERENCE && EqualsNoCase(n.name, mofName)) return n.type;
  return std::nullopt;
}

IntegerRange RangeOf(CIMTYPE base) {
  switch (base) {
    case CIM_SINT8: return {-128, 127};
    case CIM_UINT8: return {0, 255};
    case CIM_SINT16: return {-32768, 32767};
    case CIM_UINT16: case CIM_CHAR16: return {0, 65535};
    case CIM_SINT32: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case CIM_UINT32: return {0, std::numeric_limits<uint32_t>::max()};
    case CIM_SINT64:
      return {std::numeric_limits<int64_t>::min(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    default: return {0, std::numeric_limits<uint64_t>::max()};
  }
}

namespace {

std::string TypeText(CIMTYPE t) { return ToUtf8(CimTypeName(t)) + (IsArrayType(t) ? "[]" : ""); }

// The second argument is a noun phrase that completes the sentence: for sint8[] and a string the
// text reads "a sint8[] value cannot hold a string".
Error Mismatch(CIMTYPE t, const std::string& why) {
  return MakeError(WBEM_E_TYPE_MISMATCH, "a " + TypeText(t) + " value cannot hold " + why);
}

std::string KindText(const Value& v) {
  // The numbers are positions in Value::Storage, so reordering that variant means changing these
  // cases. Index 0, the monostate, falls to the default.
  switch (v.data.index()) {
    case 1: return "a boolean";
    case 2: case 3: return "an integer";
    case 4: return "a real number";
    case 5: return "a string";
    case 6: return "an object";
    case 7: return "an array";
    default: return "NULL";
  }
}

// Reads an integer of either storage as a signed/unsigned pair; false if not an integer.
bool IntegerOf(const Value& v, bool* negative, uint64_t* magnitude) {
  // Subtracting in unsigned arithmetic avoids signed overflow: -5 becomes 2^64 - 5, and 0 minus
  // that wraps to 5. The smallest int64 gives 2^63, which int64 could not hold as a positive
  // number.
  if (const int64_t* s = v.as_signed()) {
    *negative = *s < 0;
    *magnitude = *negative ? 0 - static_cast<uint64_t>(*s) : static_cast<uint64_t>(*s);
    return true;
  }
  if (const uint64_t* u = v.as_unsigned()) {
    *negative = false;
    *magnitude = *u;
    return true;
  }
  return false;
}

Result<Value> IntegerInRange(CIMTYPE base, bool negative, uint64_t magnitude) {
  const IntegerRange r = RangeOf(base);
  // The negative limit is also compared as a magnitude: for sint8, min -128 becomes 128, so 128
  // fits and 129 does not. Unsigned types have min 0 and fail on r.min < 0.
  const bool fits = negative ? magnitude <= 0 - static_cast<uint64_t>(r.min) && r.min < 0 : magnitude <= r.max;
  if (!fits) {
    std::string text = (negative ? "-" : "") + std::to_string(magnitude);
    return MakeError(WBEM_E_TYPE_MISMATCH, "the value " + text + " is out of range for " + TypeText(base));
  }
  if (IsSignedType(base)) return Value::Signed(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
  return Value::Unsigned(magnitude);
}

// Decimal text, as 64-bit integers travel in VARIANTs and paths: optional sign, digits only.
bool ParseDecimal(std::u16string_view s, bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  *negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) *negative = s[i++] == u'-';
  if (i == s.size()) return false;
  uint64_t m = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    const unsigned d = s[i] - u'0';
    // Tests before multiplying, so m cannot wrap. With m at 1844674407370955161 a digit 5 gives
    // exactly the uint64 maximum and is accepted, while 6 lowers the quotient by one and is
    // refused.
    if (m > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    m = m * 10 + d;
  }
  *magnitude = m;
  return true;
}

// Converts one value; base carries no array flag. NULL passes through whatever the base, so
// CoerceValue has to reject NULL elements itself.
Result<Value> CoerceScalar(CIMTYPE base, const Value& v) {
  if (v.is_null()) return Value::Null();
  if (v.as_array()) return Mismatch(base, "an array");
  bool negative;
  uint64_t magnitude;
  if (IsIntegerType(base)) {
    if (IntegerOf(v, &negative, &magnitude)) return IntegerInRange(base, negative, magnitude);
    // Of the integer types, just the 64-bit ones accept decimal text; a string for sint32 is a
    // mismatch even if it holds digits.
    if (const std::u16string* s = v.as_string(); s && (base == CIM_SINT64 || base == CIM_UINT64)) {
      if (!ParseDecimal(*s, &negative, &magnitude))
        return MakeError(WBEM_E_TYPE_MISMATCH, "'" + ToUtf8(*s) + "' is not a decimal " + TypeText(base));
      return IntegerInRange(base, negative, magnitude);
    }
    return Mismatch(base, KindText(v));
  }
  switch (base) {
    case CIM_REAL32:
    case CIM_REAL64: {
      double d;
      if (const double* r = v.as_real()) d = *r;
      else if (IntegerOf(v, &negative, &magnitude)) d = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
      else return Mismatch(base, KindText(v));
      // Rounds to float precision, so the stored double is one a real32 can represent: 0.1 becomes
      // about 0.100000001490116.
      if (base == CIM_REAL32) d = static_cast<float>(d);
      return Value::Real(d);
    }
    case CIM_BOOLEAN:
      if (v.as_bool()) return v;
      return Mismatch(base, KindText(v));
    case CIM_STRING:
      if (v.as_string()) return v;
      return Mismatch(base, KindText(v));
    case CIM_DATETIME:
      if (const std::u16string* s = v.as_string()) {
        if (!IsCimDateTime(*s)) return MakeError(WBEM_E_TYPE_MISMATCH, "'" + ToUtf8(*s) + "' is not a CIM date-time");
        return v;
      }
      return Mismatch(base, KindText(v));
    case CIM_REFERENCE:
      if (const std::u16string* s = v.as_string()) {
        // The parse serves as a check; the string is kept as given and not rewritten in canonical
        // form.
        auto path = ObjectPath::parse(*s);
        if (!path) return MakeError(WBEM_E_TYPE_MISMATCH, "'" + ToUtf8(*s) + "' is not an object path");
        return v;
      }
      return Mismatch(base, KindText(v));
    case CIM_OBJECT:
      if (const ObjectPtr* o = v.as_object(); o && *o) return v;
      return Mismatch(base, KindText(v));
    default:
      return MakeError(WBEM_E_INVALID_CIM_TYPE, "invalid CIM type " + std::to_string(base));
  }
}

}  // namespace

Result<Value> CoerceValue(CIMTYPE type, const Value& value) {
  if (!IsValidCimType(type)) return MakeError(WBEM_E_INVALID_CIM_TYPE, "invalid CIM type " + std::to_string(type));
  if (value.is_null()) return Value::Null();
  if (!IsArrayType(type)) return CoerceScalar(type, value);
  const Value::Array* items = value.as_array();
  if (!items) return Mismatch(type, KindText(value));
  Value::Array out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    // NULL is accepted for a whole array but not inside one, and CoerceScalar would let it
    // through. Nested arrays are left to CoerceScalar, which refuses them.
    if (item.is_null()) return Mismatch(type, "a NULL element");
    auto v = CoerceScalar(BaseType(type), item);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return Value::List(std::move(out));
}

namespace {

// Stricter than CoerceScalar: the storage kind must already be right, so Signed(5) fails for uint8
// although CoerceScalar would convert it. Date-time and reference text is tested for being a
// string, not parsed.
Status CheckScalar(CIMTYPE base, const Value& v) {
  if (IsIntegerType(base)) {
    bool negative;
    uint64_t magnitude;
    const bool rightKind = IsSignedType(base) ? v.as_signed() != nullptr : v.as_unsigned() != nullptr;
    if (!rightKind || !IntegerOf(v, &negative, &magnitude)) return Mismatch(base, KindText(v));
    if (auto r = IntegerInRange(base, negative, magnitude); !r) return r.error();
    return Ok();
  }
  switch (base) {
    case CIM_REAL32: case CIM_REAL64:
      return v.as_real() ? Ok() : Status(Mismatch(base, KindText(v)));
    case CIM_BOOLEAN:
      return v.as_bool() ? Ok() : Status(Mismatch(base, KindText(v)));
    case CIM_STRING: case CIM_DATETIME: case CIM_REFERENCE:
      return v.as_string() ? Ok() : Status(Mismatch(base, KindText(v)));
    case CIM_OBJECT:
      return v.as_object() && *v.as_object() ? Ok() : Status(Mismatch(base, KindText(v)));
    default:
      return MakeError(WBEM_E_INVALID_CIM_TYPE, "invalid CIM type " + std::to_string(base));
  }
}

}  // namespace

// NULL passes before the type is examined, and an empty array passes for an array type, as the
// loop has nothing to test.
Status CheckValue(CIMTYPE type, const Value& value) {
  if (value.is_null()) return Ok();
  if (!IsArrayType(type)) {
    if (value.as_array()) return Mismatch(type, "an array");
    return CheckScalar(type, value);
  }
  const Value::Array* items = value.as_array();
  if (!items) return Mismatch(type, KindText(value));
  for (const Value& item : *items) {
    if (item.is_null() || item.as_array()) return Mismatch(type, "a NULL or nested element");
    WBEM_RETURN_IF_ERROR(CheckScalar(BaseType(type), item));
  }
  return Ok();
}

bool IsCimDateTime(std::u16string_view s) {
  // Tests the shape, not the calendar: 14 characters, a dot, 6 more, a sign or colon, then 3, as
  // in 20240131120000.000000+060. A month of 99 passes.
  if (s.size() != 25) return false;
  auto digitOrStar = [](char16_t c) { return (c >= u'0' && c <= u'9') || c == u'*'; };
  for (size_t i = 0; i < 25; ++i) {
    if (i == 14) {
      if (s[i] != u'.') return false;
    } else if (i == 21) {
      if (s[i] != u'+' && s[i] != u'-' && s[i] != u':') return false;
    } else if (!digitOrStar(s[i])) {
      return false;
    }
  }
  // A colon marks an interval, whose last three characters have to be 000.
  return s[21] != u':' || s.substr(22) == u"000";
}

std::u16string QuoteMofString(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 2);
  out += u'"';
  for (char16_t c : text) {
    switch (c) {
      case u'"': out += u"\\\""; break;
      case u'\\': out += u"\\\\"; break;
      case u'\n': out += u"\\n"; break;
      case u'\t': out += u"\\t"; break;
      case u'\r': out += u"\\r"; break;
      case u'\b': out += u"\\b"; break;
      case u'\f': out += u"\\f"; break;
      default:
        // Other control characters become a fixed four-digit escape, 0x01 giving \x0001: 6
        // characters plus the terminator, which fits buf.
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%04X", static_cast<unsigned>(c));
          out += FromUtf8(buf);
        } else {
          out += c;
        }
    }
  }
  out += u'"';
  return out;
}

std::u16string FormatInteger(const Value& value) {
  if (const int64_t* s = value.as_signed()) return FromUtf8(std::to_string(*s));
  if (const uint64_t* u = value.as_unsigned()) return FromUtf8(std::to_string(*u));
  return u"NULL";
}

namespace {

std::u16string FormatReal(CIMTYPE base, double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, base == CIM_REAL32 ? "%.9g" : "%.17g", d);
  std::string s = buf;
  // Keeps a whole number recognisable as real: 5 prints as 5.0, while 1e+20 already has an
  // exponent. Infinity and NaN are left alone.
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return FromUtf8(s);
}

std::u16string FormatChar16(uint64_t c) {
  if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') return std::u16string(u"'") + static_cast<char16_t>(c) + u"'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%04X'", static_cast<unsigned>(c));
  return FromUtf8(buf);
}

std::u16string FormatScalar(CIMTYPE base, const Value& v, LONG flags, int indent) {
  if (v.is_null()) return u"NULL";
  if (const bool* b = v.as_bool()) return *b ? u"TRUE" : u"FALSE";
  // Has to precede the general integer case, which would print the character A as 65.
  if (base == CIM_CHAR16 && v.as_unsigned()) return FormatChar16(*v.as_unsigned());
  if (v.as_signed() || v.as_unsigned()) return FormatInteger(v);
  if (const double* d = v.as_real()) return FormatReal(base, *d);
  if (const std::u16string* s = v.as_string()) return QuoteMofString(*s);
  if (const ObjectPtr* o = v.as_object()) return *o ? (*o)->mof_text(flags, indent) : u"NULL";
  return u"NULL";
}

}  // namespace

std::u16string FormatMofValue(CIMTYPE type, const Value& value, LONG flags, int indent) {
  const Value::Array* items = value.as_array();
  // Storage, not the array flag in the type, decides whether braces appear. An empty array gives
  // {}, and NULL under an array type gives NULL without braces.
  if (!items) return FormatScalar(BaseType(type), value, flags, indent);
  std::u16string out = u"{";
  for (size_t i = 0; i < items->size(); ++i) {
    if (i) out += u", ";
    out += FormatScalar(BaseType(type), (*items)[i], flags, indent);
  }
  return out + u"}";
}

}  // namespace wbem
