// CIM values without COM, and the CIM types they carry. A Value holds one of a few storage
// kinds; the CIM type (from the property, qualifier or key it belongs to) says how to read it:
//   sint8..sint64 -> int64_t     uint8..uint64, char16 -> uint64_t    real32/real64 -> double
//   boolean -> bool   string, datetime, reference -> std::u16string   object -> ObjectPtr
//   arrays -> Value::Array of elements as above                       NULL -> std::monostate
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wbem/object/result.h"

namespace wbem {

class Object;
using ObjectPtr = std::shared_ptr<const Object>;

class Value {
 public:
  using Array = std::vector<Value>;
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::u16string, ObjectPtr, Array>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool v) { return Value(std::in_place_type<bool>, v); }
  static Value Signed(int64_t v) { return Value(std::in_place_type<int64_t>, v); }
  static Value Unsigned(uint64_t v) { return Value(std::in_place_type<uint64_t>, v); }
  static Value Real(double v) { return Value(std::in_place_type<double>, v); }
  static Value String(std::u16string v) { return Value(std::in_place_type<std::u16string>, std::move(v)); }
  static Value Embedded(ObjectPtr v) { return Value(std::in_place_type<ObjectPtr>, std::move(v)); }
  static Value List(Array v) { return Value(std::in_place_type<Array>, std::move(v)); }

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const int64_t* as_signed() const { return std::get_if<int64_t>(&data); }
  const uint64_t* as_unsigned() const { return std::get_if<uint64_t>(&data); }
  const double* as_real() const { return std::get_if<double>(&data); }
  const std::u16string* as_string() const { return std::get_if<std::u16string>(&data); }
  const ObjectPtr* as_object() const { return std::get_if<ObjectPtr>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }

  Storage data;

 private:
  // Built in place: moving a whole Storage in makes GCC 12 warn falsely (maybe-uninitialized).
  template <class T, class... Args>
  explicit Value(std::in_place_type_t<T> type, Args&&... args) : data(type, std::forward<Args>(args)...) {}
};

// Deep equality; embedded objects compare by content. Strings compare exactly.
bool operator==(const Value& a, const Value& b);

struct TypedValue {
  CIMTYPE type = CIM_EMPTY;
  Value value;
};

// CIM type helpers. A CIMTYPE is a base type, optionally with CIM_FLAG_ARRAY.
inline bool IsArrayType(CIMTYPE t) { return (t & CIM_FLAG_ARRAY) != 0; }
inline CIMTYPE BaseType(CIMTYPE t) { return t & ~CIM_FLAG_ARRAY; }
bool IsValidCimType(CIMTYPE t);
bool IsIntegerType(CIMTYPE base);
bool IsSignedType(CIMTYPE base);
bool IsStringLikeType(CIMTYPE base);  // string, datetime, reference
// "sint32", "string", "object", ...; the base type's MOF name (without "[]").
std::u16string_view CimTypeName(CIMTYPE t);
std::optional<CIMTYPE> CimTypeFromName(std::u16string_view mofName);

// The range of an integer type as signed/unsigned limits.
struct IntegerRange {
  int64_t min;
  uint64_t max;
};
IntegerRange RangeOf(CIMTYPE base);

// Checks that a value has the storage kind and range its type needs (NULL always fits).
Status CheckValue(CIMTYPE type, const Value& value);

// Converts a loosely typed value (a MOF literal, a path key, a WQL constant) to the storage
// of `type`: integers of either sign into any integer or real type when in range; strings
// into string, datetime (validated) and reference; an array into an array type element by
// element. Anything else is WBEM_E_TYPE_MISMATCH.
Result<Value> CoerceValue(CIMTYPE type, const Value& value);

// "yyyymmddHHMMSS.mmmmmmsUUU" (digits or '*', sign '+' '-'), or an interval with ':'.
bool IsCimDateTime(std::u16string_view text);

// MOF form of a value: strings quoted and escaped, arrays in braces, embedded objects as
// their instance text, NULL as NULL.
std::u16string FormatMofValue(CIMTYPE type, const Value& value, LONG flags = 0, int indent = 0);
std::u16string QuoteMofString(std::u16string_view text);

// Decimal text of an integer value (signed or unsigned storage).
std::u16string FormatInteger(const Value& value);

}  // namespace wbem
