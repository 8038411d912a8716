// The standard string template: parsing into literal and property parts, and expansion.
#include "wbem/consumers/template.h"

#include <utf.h>

#include "wbem/object/value.h"

namespace wbem::consumers {
namespace {

// Everything from 0x80 up is accepted, surrogate halves included, so names outside the basic plane
// pass unit by unit.
bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c >= 0x80;
}

// The property named by `path`, following embedded objects; null when any step is missing.
std::optional<TypedValue> Follow(const Object& event, const std::vector<std::u16string>& path) {
  // Needs a path of at least one name. For TargetInstance.Name the first round steps into the
  // embedded object and the second returns its Name.
  const Object* at = &event;
  for (size_t i = 0;; ++i) {
    auto got = at->get(path[i]);
    if (!got || i + 1 == path.size()) return got;
    const ObjectPtr* inner = got->value.as_object();
    if (!inner || !*inner) return std::nullopt;
    at = inner->get();
  }
}

std::u16string ScalarText(CIMTYPE base, const Value& v) {
  if (v.is_null()) return {};
  if (const std::u16string* s = v.as_string()) return *s;
  if (const ObjectPtr* o = v.as_object()) return *o ? (*o)->mof_text() : std::u16string();
  // Handled before the general formatting so that a char16 appears as the character itself.
  if (base == CIM_CHAR16 && v.as_unsigned()) return std::u16string(1, static_cast<char16_t>(*v.as_unsigned()));
  return FormatMofValue(base, v);
}

}  // namespace

Result<StringTemplate, TemplateError> StringTemplate::Parse(std::u16string_view text) {
  // Collects literal text until a property reference begins. "Disk %Drive.Name% 100%%" becomes the
  // literal "Disk ", the path {Drive, Name} and the literal " 100%".
  StringTemplate t;
  std::u16string literal;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != u'%') {
      literal.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == u'%') {
      literal.push_back(u'%');
      i += 2;
      continue;
    }
    // Remembers the opening '%', so a reference that is never closed is reported where it starts
    // and not at the end of the text.
    const size_t start = i++;
    Part part;
    std::u16string name;
    for (;; ++i) {
      if (i == text.size()) return TemplateError{start, "'%' without a closing '%'"};
      const char16_t c = text[i];
      if (c == u'%' || c == u'.') {
        // Catches "%.a%", "%a..b%" and "%a.%"; a bare "%%" never gets here, as it was taken as a
        // literal percent sign above.
        if (name.empty()) return TemplateError{i, "a property name is missing"};
        part.path.push_back(std::move(name));
        name.clear();
        if (c == u'%') break;
      } else if (IsNameChar(c)) {
        name.push_back(c);
      } else {
        return TemplateError{i, "'" + platform::ToUtf8(std::u16string(1, c)) + "' cannot be part of a property name"};
      }
    }
    ++i;
    // Literal parts have an empty path and property parts never do; expand tells them apart by
    // that.
    if (!literal.empty()) t.mParts.push_back(Part{std::move(literal), {}});
    literal.clear();
    t.mParts.push_back(std::move(part));
  }
  if (!literal.empty()) t.mParts.push_back(Part{std::move(literal), {}});
  return t;
}

std::u16string StringTemplate::expand(const Object& event) const {
  std::u16string out;
  for (const Part& part : mParts) {
    if (part.path.empty()) {
      // A property that cannot be found adds nothing and is no error, so the text around it still
      // appears.
      out += part.literal;
    } else if (auto value = Follow(event, part.path)) {
      out += ValueText(value->type, value->value);
    }
  }
  return out;
}

// An array is written as {1,2}. A null item leaves its place empty, as in {1,,3}, and an array
// without items gives {}.
std::u16string ValueText(CIMTYPE type, const Value& value) {
  const Value::Array* items = value.as_array();
  if (!items) return ScalarText(BaseType(type), value);
  std::u16string out = u"{";
  for (size_t i = 0; i < items->size(); ++i) {
    if (i) out += u",";
    out += ScalarText(BaseType(type), (*items)[i]);
  }
  return out + u"}";
}

std::string DescribeTemplateError(std::u16string_view property, const TemplateError& error) {
  // Positions count UTF-16 units from 0 internally and from 1 in the message.
  return platform::ToUtf8(property) + ": bad template at position " + std::to_string(error.position + 1) + ": " +
         error.message;
}

}  // namespace wbem::consumers
