// Values the WQL engine compares: query literals and property values read from objects, in
// one normalised form (every integer type as a 64-bit signed or unsigned number, every text
// type as UTF-16), with the CIM type a property declares.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <casefold.h>

namespace wbem::wql {

class ValueSource;

// The CIM type families that decide how a comparison is made.
enum class PropType {
  Unknown,    // not declared (untyped literal, or a source that cannot say)
  Boolean,
  Signed,     // sint8..sint64
  Unsigned,   // uint8..uint64
  Char16,     // compared as its code unit
  Real,       // real32, real64
  String,
  DateTime,   // text, compared as text
  Reference,  // object path text, compared without regard to case
  Object,     // embedded object
};

struct PropertyType {
  PropType type = PropType::Unknown;
  bool is_array = false;
  friend bool operator==(const PropertyType&, const PropertyType&) = default;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};
class Value;
// An array value: its elements, shared (values are copied freely).
struct ArrayValue {
  std::shared_ptr<const std::vector<Value>> items;
  friend bool operator==(const ArrayValue& a, const ArrayValue& b);
};
using ObjectRef = std::shared_ptr<const ValueSource>;

class Value {
 public:
  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value integer(int64_t v) { return Value(v); }
  static Value unsigned_integer(uint64_t v) { return Value(v); }
  static Value real(double v) { return Value(v); }
  static Value string(std::u16string s) { return Value(std::move(s)); }
  static Value object(ObjectRef o) { return o ? Value(std::move(o)) : Value(); }
  static Value array(std::vector<Value> items);

  bool is_null() const { return std::holds_alternative<Null>(mData); }
  bool is_bool() const { return std::holds_alternative<bool>(mData); }
  bool is_signed() const { return std::holds_alternative<int64_t>(mData); }
  bool is_unsigned() const { return std::holds_alternative<uint64_t>(mData); }
  bool is_integer() const { return is_signed() || is_unsigned(); }
  bool is_real() const { return std::holds_alternative<double>(mData); }
  bool is_number() const { return is_integer() || is_real(); }
  bool is_string() const { return std::holds_alternative<std::u16string>(mData); }
  bool is_object() const { return std::holds_alternative<ObjectRef>(mData); }
  bool is_array() const { return std::holds_alternative<ArrayValue>(mData); }

  bool as_bool() const { return std::get<bool>(mData); }
  int64_t as_signed() const { return std::get<int64_t>(mData); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(mData); }
  double as_real() const { return std::get<double>(mData); }
  const std::u16string& as_string() const { return std::get<std::u16string>(mData); }
  const ObjectRef& as_object() const { return std::get<ObjectRef>(mData); }
  const std::vector<Value>& as_array() const { return *std::get<ArrayValue>(mData).items; }

  // Exact equality of the stored form (kind and value, strings case-sensitive); for trees and
  // tests. Query semantics live in compare().
  friend bool operator==(const Value& a, const Value& b) { return a.mData == b.mData; }

  // Literal text as a query would write it: NULL, TRUE, 42, 1.5, "text" (with \\ and \").
  std::string to_query_text() const;

 private:
  template <class T>
  explicit Value(T v) : mData(std::move(v)) {}
  std::variant<Null, bool, int64_t, uint64_t, double, std::u16string, ObjectRef, ArrayValue> mData;
};

// Converts a literal to the form a property of `type` holds, as WMI does when it compares a
// property with a constant: a number for numeric types (decimal or 0x text accepted for
// numbers), TRUE/FALSE or 0/1 for booleans, text for text types. Nothing when the literal cannot
// represent the type (then the query is invalid). NULL converts to NULL.
std::optional<Value> coerce_literal(const Value& literal, PropType type);

// Three-way comparison with WMI's rules: numbers by value across signed, unsigned and real;
// text without regard to case; booleans FALSE < TRUE. Nothing when the two are not comparable
// (different families, objects, arrays, NULLs).
std::optional<std::weak_ordering> compare(const Value& a, const Value& b);

// Whether two property values are the same for WQL's = and <>: compare() when comparable;
// NULL equals only NULL; arrays element by element; objects never equal.
bool same_value(const Value& a, const Value& b);

// Text helpers shared by the stages: the machine's one case fold (casefold.h), as the
// repository's keys use it, so a scan and a key look-up agree.
inline char16_t fold_case(char16_t c) { return platform::FoldCase(c); }
bool iequals(std::u16string_view a, std::u16string_view b);
std::weak_ordering icompare(std::u16string_view a, std::u16string_view b);
struct ILess {
  bool operator()(std::u16string_view a, std::u16string_view b) const { return icompare(a, b) < 0; }
  using is_transparent = void;
};

// UTF-16 <-> UTF-8 for messages and dumps (lone surrogates become U+FFFD).
std::string to_utf8(std::u16string_view s);
std::u16string from_utf8(std::string_view s);

// Integer text as WQL and CIM write it: optional sign, decimal or 0x hexadecimal.
std::optional<Value> parse_integer_text(std::u16string_view text);

}  // namespace wbem::wql
