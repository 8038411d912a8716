// Normalised query values: literal text, coercion to a property's type and WMI's comparison rules.
#include "wbem/wql/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <casefold.h>

namespace wbem::wql {

// The ordering is weak because equivalent texts may still differ in spelling, as Disk and DISK do.
std::weak_ordering icompare(std::u16string_view a, std::u16string_view b) {
  const int r = platform::CompareNoCase(a, b);
  return r < 0 ? std::weak_ordering::less : r > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

bool iequals(std::u16string_view a, std::u16string_view b) { return platform::EqualsNoCase(a, b); }
std::string to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // Joins a high surrogate with the low one after it: D83D DE00 gives 10000 + (3D << 10) + 200 =
    // 1F600 in hex. The extra ++i skips the low half. A surrogate without its partner falls to the
    // next branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string from_utf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 0xE) { cp = c & 0x0F; len = 3; }
    else if ((c >> 3) == 0x1E) { cp = c & 0x07; len = 4; }
    else { out += u'\xFFFD'; ++i; continue; }
    // Tested before the continuation bytes are read, which keeps the loop below inside the input.
    // A sequence cut short by the end gives one U+FFFD and ends the conversion.
    if (i + len > s.size()) { out += u'\xFFFD'; break; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Steps over the lead byte only, so the bytes after it are examined afresh: C3 followed by 'A'
    // gives U+FFFD and then A.
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { out += u'\xFFFD'; ++i; continue; }
    // Splits a code point above FFFF into a surrogate pair, the reverse of the sum in to_utf8().
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += len;
  }
  return out;
}

// The whole text must be a number; blanks, trailing characters and a missing digit give nothing.
// The magnitude is built unsigned and the sign applied last, so that both ends of the 64-bit range
// can be reached.
std::optional<Value> parse_integer_text(std::u16string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int base = 10;
  if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    char16_t c = text[i];
    unsigned digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return std::nullopt;
    // Checks before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a last digit 5 passes and gives the uint64 maximum, while 6
    // is refused.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  if (!negative) {
    // Signed is preferred whenever the number fits, so a parsed literal is unsigned only above
    // 9223372036854775807. coerce_literal() relies on this when it tests for 0 and 1.
    if (magnitude <= uint64_t(std::numeric_limits<int64_t>::max())) return Value::integer(int64_t(magnitude));
    return Value::unsigned_integer(magnitude);
  }
  if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  // Negates in unsigned arithmetic, because the magnitude 9223372036854775808 has no positive
  // int64 form to negate.
  return Value::integer(magnitude == 0 ? 0 : int64_t(0 - magnitude));
}

namespace {

std::optional<double> parse_real_text(std::u16string_view text) {
  std::string narrow;
  for (char16_t c : text) {
    if (c >= 0x80) return std::nullopt;
    narrow += char(c);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), v);
  // Text left over after the number, as in "1.5GB", is refused as well as text that is no number.
  if (ec != std::errc() || end != narrow.data() + narrow.size()) return std::nullopt;
  return v;
}

// The built-in <=> on doubles gives a partial ordering, which does not convert to a weak one. NaN
// would come out as equivalent here, so compare_numbers() removes it first.
std::weak_ordering order_doubles(double a, double b) {
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::optional<std::weak_ordering> compare_numbers(const Value& a, const Value& b) {
  // One real operand is enough to compare both as doubles, so 2 is below 2.5.
  if (a.is_real() || b.is_real()) {
    auto toReal = [](const Value& v) {
      return v.is_real() ? v.as_real() : v.is_signed() ? double(v.as_signed()) : double(v.as_unsigned());
    };
    double x = toReal(a), y = toReal(b);
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return order_doubles(x, y);
  }
  if (a.is_signed() && b.is_signed()) return a.as_signed() <=> b.as_signed();
  if (a.is_unsigned() && b.is_unsigned()) return a.as_unsigned() <=> b.as_unsigned();
  // Mixed: a negative signed value is below every unsigned one.
  if (a.is_signed()) {
    // Must precede the cast: -1 turned into uint64_t would be the largest value and sort above
    // everything.
    if (a.as_signed() < 0) return std::weak_ordering::less;
    return uint64_t(a.as_signed()) <=> b.as_unsigned();
  }
  if (b.as_signed() < 0) return std::weak_ordering::greater;
  return a.as_unsigned() <=> uint64_t(b.as_signed());
}

}  // namespace

std::optional<Value> coerce_literal(const Value& literal, PropType type) {
  if (literal.is_null()) return literal;
  switch (type) {
    case PropType::Unknown:
      // With no declared type there is nothing to check against, so the literal stays as written.
      return literal;
    case PropType::Boolean:
      if (literal.is_bool()) return literal;
      // Only the integers 0 and 1 stand for booleans; 2, 1.0 and the text "TRUE" are refused.
      if (literal.is_signed() && (literal.as_signed() == 0 || literal.as_signed() == 1))
        return Value::boolean(literal.as_signed() == 1);
      return std::nullopt;
    case PropType::Signed:
    case PropType::Unsigned:
    case PropType::Char16:
      // Numbers pass without a range or sign check against the property. compare() works by value,
      // so an integer property can be tested against 1.5 or -1.
      if (literal.is_number()) return literal;
      if (literal.is_string()) {
        // A single character means its code unit and longer text is read as an integer: "7" gives
        // 55, but "65" gives 65.
        if (type == PropType::Char16 && literal.as_string().size() == 1)
          return Value::integer(literal.as_string()[0]);
        return parse_integer_text(literal.as_string());
      }
      return std::nullopt;
    case PropType::Real:
      if (literal.is_number()) return literal;
      if (literal.is_string()) {
        // Integer text is tried first, which keeps 64-bit values exact and accepts 0x10. Text that
        // fails there, such as "1.5", is then read as a real.
        if (auto i = parse_integer_text(literal.as_string())) return i;
        if (auto r = parse_real_text(literal.as_string())) return Value::real(*r);
      }
      return std::nullopt;
    case PropType::String:
    case PropType::DateTime:
    case PropType::Reference:
      // Numbers are not turned into text, and the text of a datetime or path is not checked for
      // form.
      if (literal.is_string()) return literal;
      return std::nullopt;
    case PropType::Object:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::weak_ordering> compare(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  if (a.is_string() && b.is_string()) return icompare(a.as_string(), b.as_string());
  if (a.is_bool() && b.is_bool()) return a.as_bool() <=> b.as_bool();
  return std::nullopt;
}

// Copies of the Value share this one constant vector. Even an empty array gets a vector, which
// as_array() needs because it dereferences the pointer.
Value Value::array(std::vector<Value> items) {
  return Value(ArrayValue{std::make_shared<const std::vector<Value>>(std::move(items))});
}

bool operator==(const ArrayValue& a, const ArrayValue& b) {
  // Shared or both-null pointers are equal without a look at the elements; after this at most one
  // can be null, and that one differs.
  if (a.items == b.items) return true;
  if (!a.items || !b.items) return false;
  return *a.items == *b.items;
}

// NULL and arrays are settled here because compare() gives nothing for them. Elements are matched
// by position: {1, 2} equals {1.0, 2} but not {2, 1}.
bool same_value(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  auto order = compare(a, b);
  // Values that cannot be compared count as different, so an object does not equal even itself.
  return order && *order == 0;
}

std::string Value::to_query_text() const {
  if (is_null()) return "NULL";
  if (is_bool()) return as_bool() ? "TRUE" : "FALSE";
  if (is_signed()) return std::to_string(as_signed());
  if (is_unsigned()) return std::to_string(as_unsigned());
  if (is_real()) {
    char buf[64];
    // Seventeen significant digits are enough to read the same double back.
    std::snprintf(buf, sizeof buf, "%.17g", as_real());
    std::string s = buf;
    // A whole number prints without a point, and 2 would be read back as an integer, so it becomes
    // 2.0. The 'n' in the set leaves "inf" and "nan" alone.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
  }
  if (is_string()) {
    std::string out = "\"";
    for (char c : to_utf8(as_string())) {
      // Escaping byte by byte cannot split a character, since UTF-8 uses only bytes from 80 hex up
      // for non-ASCII text.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  if (is_array()) {
    std::string out = "{";
    for (size_t i = 0; i < as_array().size(); ++i) out += (i ? ", " : "") + as_array()[i].to_query_text();
    return out + "}";
  }
  return "{object}";
}

}  // namespace wbem::wql
