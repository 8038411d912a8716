/*
 * Parses object path text into ObjectPath values, binds them to a class and writes them back in
 * canonical form. PathParser walks the text from left to right: location, class name, then keys,
 * reporting a failure with its position. Parsed keys have just the types the syntax reveals;
 * bound_to then matches them to the class's key properties and converts them with CoerceValue.
 * Keys enter through add_key, which keeps them sorted, and relpath, to_string and equality rely on
 * that order.
 */
#include "wbem/path/object_path.h"

#include <algorithm>
#include <limits>

#include "wbem/object/names.h"

namespace wbem {
namespace {

// Accepts UTF-16 units from 0x80 up without further test, so surrogate halves pass one at a time.
// For class and key names, IsIdentifier makes the final decision.
bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c >= 0x80;
}
bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Serves one parse per instance, as both entry points expect mPos to be 0. It holds a view, so the
// text has to outlive it.
class PathParser {
 public:
  explicit PathParser(std::u16string_view text) : mText(text) {}

  Result<ObjectPath> parse_object() {
    ObjectPath path;
    WBEM_RETURN_IF_ERROR(parse_location(path, /*namespaceOnly=*/false));
    std::u16string cls = identifier();
    if (cls.empty()) return error("a class name");
    path.set_class(std::move(cls));
    if (at_end()) return path;
    if (peek() == u'=') {
      ++mPos;
      if (!at_end() && peek() == u'@') {
        ++mPos;
        path.set_singleton(true);
      } else {
        auto v = value();
        if (!v) return v.error();
        // The empty name marks a key whose property is still unknown; bound_to fills it in.
        path.add_key(KeyBinding{u"", std::move(*v)});
      }
    } else if (peek() == u'.') {
      ++mPos;
      for (;;) {
        // identifier() moves mPos past the name, so the start is kept for the duplicate message.
        // Names compare without case, so A.x=1,X=2 fails at position 7.
        const size_t namePos = mPos;
        std::u16string name = identifier();
        if (name.empty()) return error("a key property name");
        for (const KeyBinding& k : path.keys())
          if (EqualsNoCase(k.name, name)) return error_at(namePos, "each key once, found '" + ToUtf8(name) + "' twice");
        if (at_end() || peek() != u'=') return error("'=' after the key name");
        ++mPos;
        auto v = value();
        if (!v) return v.error();
        path.add_key(KeyBinding{std::move(name), std::move(*v)});
        if (at_end()) break;
        if (peek() != u',') return error("',' or the end of the path");
        ++mPos;
      }
    } else {
      return error("'.', '=' or the end of the path");
    }
    // Matters for the '=' forms, which read one value and stop: in Class=5,B=6 the comma is
    // rejected here.
    if (!at_end()) return error("the end of the path");
    return path;
  }

  Result<ObjectPath> parse_namespace_only() {
    ObjectPath path;
    WBEM_RETURN_IF_ERROR(parse_location(path, /*namespaceOnly=*/true));
    if (path.namespace_name().empty()) return error("a namespace");
    return path;
  }

 private:
  Status parse_location(ObjectPath& path, bool namespaceOnly) {
    if (mText.size() >= 2 && IsSeparator(mText[0]) && IsSeparator(mText[1])) {
      mPos = 2;
      const size_t start = mPos;
      while (!at_end() && !IsSeparator(peek()) && peek() != u':') ++mPos;
      if (mPos == start) return error("a server name after '\\\\'");
      path.set_server(std::u16string(mText.substr(start, mPos - start)));
      if (at_end() || !IsSeparator(peek())) return error("'\\' after the server name");
      ++mPos;
      return take_namespace(path, namespaceOnly, /*required=*/true);
    }
    if (namespaceOnly) return take_namespace(path, true, true);
    // A namespace precedes the class only if a ':' comes before any key syntax.
    for (size_t i = 0; i < mText.size(); ++i) {
      const char16_t c = mText[i];
      if (c == u':') return take_namespace(path, false, true);
      // Stopping here keeps a colon inside a key value from being taken for the end of a
      // namespace: in Disk.Id="C:" the scan ends at the dot, and the path stays relative.
      if (c == u'.' || c == u'=' || c == u'"') break;
    }
    return Ok();
  }

  // Reads from mPos up to the first colon or the end and, unless just a namespace is wanted, steps
  // over the colon so that the class name comes next.
  Status take_namespace(ObjectPath& path, bool namespaceOnly, bool required) {
    const size_t start = mPos;
    while (!at_end() && peek() != u':') ++mPos;
    std::u16string_view raw = mText.substr(start, mPos - start);
    if (raw.empty() && required && namespaceOnly) return error("a namespace");
    if (!raw.empty()) {
      auto ns = NormalizeNamespace(raw);
      if (!ns) return error_at(start, "a namespace of names separated by '\\'");
      path.set_namespace(std::move(*ns));
    }
    if (namespaceOnly) {
      if (!at_end()) return error("the end of the namespace path");
      return Ok();
    }
    if (at_end()) return error("':' and a class after the namespace");
    ++mPos;  // ':'
    if (path.namespace_name().empty()) return error_at(start, "a namespace before ':'");
    return Ok();
  }

  std::u16string identifier() {
    const size_t start = mPos;
    while (!at_end() && IsNameChar(peek())) ++mPos;
    std::u16string name(mText.substr(start, mPos - start));
    // A refused name is reported like a missing one: an empty result with mPos back at the start,
    // so the caller's error points at the name's first character.
    if (!name.empty() && !IsIdentifier(name)) {
      mPos = start;
      return {};
    }
    return name;
  }

  // The first character selects the form. TRUE and FALSE match without case, and another bare word
  // is an error at the word's start.
  Result<TypedValue> value() {
    if (at_end()) return error("a key value");
    const char16_t c = peek();
    if (c == u'"') return quoted();
    if (c == u'-' || c == u'+' || (c >= u'0' && c <= u'9')) return number();
    const size_t start = mPos;
    std::u16string word = identifier();
    if (EqualsNoCase(word, u"TRUE")) return TypedValue{CIM_BOOLEAN, Value::Bool(true)};
    if (EqualsNoCase(word, u"FALSE")) return TypedValue{CIM_BOOLEAN, Value::Bool(false)};
    return error_at(start, "a quoted string, a number, TRUE or FALSE");
  }

  Result<TypedValue> quoted() {
    const size_t open = mPos++;
    std::u16string text;
    for (;;) {
      if (at_end()) return error_at(open, "a closing '\"' for this string");
      const char16_t c = mText[mPos++];
      if (c == u'"') break;
      if (c == u'\\') {
        if (at_end()) return error_at(open, "a closing '\"' for this string");
        const char16_t e = mText[mPos];
        // A backslash has to be doubled: "C:\dir" fails at the d, because mPos has not moved past
        // it yet.
        if (e != u'"' && e != u'\\') return error("'\\\\' or '\\\"' (the only escapes in a path)");
        ++mPos;
        text += e;
      } else {
        text += c;
      }
    }
    return TypedValue{CIM_STRING, Value::String(std::move(text))};
  }

  Result<TypedValue> number() {
    const size_t start = mPos;
    bool negative = false;
    if (peek() == u'-' || peek() == u'+') negative = mText[mPos++] == u'-';
    unsigned base = 10;
    if (mPos + 1 < mText.size() && mText[mPos] == u'0' && (mText[mPos + 1] == u'x' || mText[mPos + 1] == u'X')) {
      base = 16;
      mPos += 2;
    }
    const size_t digitsStart = mPos;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; !at_end(); ++mPos) {
      const char16_t c = peek();
      unsigned d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else break;
      // Overflow is just noted, so the scan still runs to the end of the digits. The wrapped
      // magnitude is not used, as an error is returned after the loop.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
      magnitude = magnitude * base + d;
    }
    if (mPos == digitsStart) return error("digits");
    if (overflow) return error_at(start, "a number that fits in 64 bits");
    if (negative) {
      // Negative numbers reach one further than int64 does upwards: 9223372036854775808 is allowed
      // after a minus and gives the smallest int64, while one more is refused.
      if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
        return error_at(start, "a number that fits in 64 bits");
      return TypedValue{CIM_SINT64, Value::Signed(static_cast<int64_t>(0 - magnitude))};
    }
    // Signed storage is preferred and unsigned used above the int64 maximum, whatever the key
    // property's real type; bound_to converts later.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return TypedValue{CIM_UINT64, Value::Unsigned(magnitude)};
    return TypedValue{CIM_SINT64, Value::Signed(static_cast<int64_t>(magnitude))};
  }

  Error error(const std::string& expected) { return error_at(mPos, expected); }
  // pos counts from 0 and is reported from 1. For A.B= the value is missing at pos 4, so the
  // message says position 5 and found the end.
  Error error_at(size_t pos, const std::string& expected) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string.
    std::string message = "invalid object path '";
    message += ToUtf8(mText);
    message += "' at position ";
    message += std::to_string(pos + 1);
    message += ": expected ";
    message += expected;
    message += ", found ";
    if (pos < mText.size()) {
      message += '\'';
      message += ToUtf8(mText.substr(pos, 1));
      message += '\'';
    } else {
      message += "the end";
    }
    return MakeError(WBEM_E_INVALID_OBJECT_PATH, std::move(message));
  }

  bool at_end() const { return mPos >= mText.size(); }
  char16_t peek() const { return mText[mPos]; }

  std::u16string_view mText;
  size_t mPos = 0;
};

}  // namespace

Result<ObjectPath> ObjectPath::parse(std::u16string_view text) { return PathParser(text).parse_object(); }

Result<ObjectPath> ObjectPath::parse_namespace(std::u16string_view text) {
  return PathParser(text).parse_namespace_only();
}

void ObjectPath::add_key(KeyBinding k) {
  // upper_bound places a key after those with an equal name, so equal names keep their insertion
  // order and are not merged.
  auto it = std::upper_bound(mKeys.begin(), mKeys.end(), k,
                             [](const KeyBinding& a, const KeyBinding& b) { return CompareNoCase(a.name, b.name) < 0; });
  mKeys.insert(it, std::move(k));
}

std::u16string QuotePathString(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 2);
  out += u'"';
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  out += u'"';
  return out;
}

std::u16string FormatKeyValue(CIMTYPE type, const Value& value) {
  if (const bool* b = value.as_bool()) return *b ? u"TRUE" : u"FALSE";
  if (value.as_signed() || value.as_unsigned()) return FormatInteger(value);
  if (const std::u16string* s = value.as_string()) {
    // If the text does not parse, it is quoted as it stands. The canonical form goes one level
    // deep: strings inside the inner path come back from parse as CIM_STRING, even when they hold
    // paths themselves.
    if (BaseType(type) == CIM_REFERENCE) {
      // A reference key names an object: write the referenced path canonically.
      if (auto inner = ObjectPath::parse(*s)) return QuotePathString(inner->to_string());
    }
    return QuotePathString(*s);
  }
  if (const double* d = value.as_real()) return FromUtf8(std::to_string(*d));
  return u"NULL";
}

std::u16string ObjectPath::relpath() const {
  std::u16string out = mClass;
  if (mSingleton) return out + u"=@";
  for (size_t i = 0; i < mKeys.size(); ++i) {
    const KeyBinding& k = mKeys[i];
    if (k.name.empty()) {
      out += u'=';
    } else {
      out += i == 0 ? u'.' : u',';
      out += k.name;
      out += u'=';
    }
    out += FormatKeyValue(k.value.type, k.value.value);
  }
  return out;
}

std::u16string ObjectPath::to_string() const {
  std::u16string out;
  if (!mServer.empty()) out += u"\\\\" + mServer + u"\\";
  if (!mNamespace.empty()) out += mNamespace + u":";
  return out + relpath();
}

// The order in which keys were written makes no difference, as add_key sorted them. The whole text
// is compared without case, string key values included.
bool ObjectPath::operator==(const ObjectPath& other) const { return EqualsNoCase(to_string(), other.to_string()); }

Result<ObjectPath> ObjectPath::bound_to(const ClassDef& cls) const {
  // Keeps server, namespace and class as the path spells them and rebuilds the keys. *this stays
  // unchanged, so the messages below show the original form.
  ObjectPath out = *this;
  out.mKeys.clear();
  const std::string where = ToUtf8(relpath());
  if (cls.is_singleton()) {
    if (!mSingleton) return MakeError(WBEM_E_INVALID_OBJECT_PATH, "class " + ToUtf8(cls.name()) + " is a singleton: use " + ToUtf8(mClass) + "=@");
    return out;
  }
  if (mSingleton) return MakeError(WBEM_E_INVALID_OBJECT_PATH, "class " + ToUtf8(cls.name()) + " is not a singleton: " + where);
  const auto& keyIndexes = cls.key_properties();
  if (keyIndexes.empty()) return MakeError(WBEM_E_INVALID_OBJECT_PATH, "class " + ToUtf8(cls.name()) + " has no keys: " + where);
  std::vector<bool> seen(keyIndexes.size(), false);
  for (const KeyBinding& k : mKeys) {
    // The size is one past the last valid slot and means no match. An unnamed key leaves it there
    // unless the class has exactly one key.
    size_t slot = keyIndexes.size();
    if (k.name.empty()) {
      if (keyIndexes.size() == 1) slot = 0;
    } else {
      for (size_t i = 0; i < keyIndexes.size(); ++i)
        if (EqualsNoCase(cls.properties()[keyIndexes[i]].name, k.name)) slot = i;
    }
    if (slot == keyIndexes.size())
      return MakeError(WBEM_E_INVALID_OBJECT_PATH,
                  "'" + ToUtf8(k.name) + "' is not a key of class " + ToUtf8(cls.name()) + ": " + where);
    const PropertyDef& prop = cls.properties()[keyIndexes[slot]];
    auto v = CoerceValue(prop.type, k.value.value);
    if (!v) return MakeError(WBEM_E_TYPE_MISMATCH, "key " + ToUtf8(prop.name) + " of " + where + ": " + v.error().message);
    seen[slot] = true;
    // The class's own spelling of the property name replaces the path's, and the stored type is
    // the property's.
    out.add_key(KeyBinding{prop.name, TypedValue{prop.type, std::move(*v)}});
  }
  // Also catches a bare class path, which has no keys to mark a slot as seen.
  for (size_t i = 0; i < seen.size(); ++i)
    if (!seen[i])
      return MakeError(WBEM_E_INVALID_OBJECT_PATH,
                  "key " + ToUtf8(cls.properties()[keyIndexes[i]].name) + " is missing from " + where);
  return out;
}

Result<std::u16string> NormalizeNamespace(std::u16string_view ns) {
  std::u16string out;
  size_t i = 0;
  while (i < ns.size()) {
    while (i < ns.size() && IsSeparator(ns[i])) ++i;
    const size_t start = i;
    while (i < ns.size() && !IsSeparator(ns[i])) ++i;
    // Nothing is left after trailing separators. Runs of separators collapse in the loop above, so
    // //root//cimv2/ gives root\cimv2 in the end.
    if (i == start) break;
    std::u16string_view part = ns.substr(start, i - start);
    // A part made of name characters is enough, so one that starts with a digit passes whatever
    // IsIdentifier says.
    if (!IsIdentifier(part) && !std::all_of(part.begin(), part.end(), IsNameChar))
      return MakeError(WBEM_E_INVALID_NAMESPACE, "invalid namespace '" + ToUtf8(ns) + "'");
    if (!out.empty()) out += u'\\';
    out += part;
  }
  if (out.empty()) return MakeError(WBEM_E_INVALID_NAMESPACE, "empty namespace name");
  return out;
}

}  // namespace wbem
