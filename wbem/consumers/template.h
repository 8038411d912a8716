// The standard string template of the event consumers: "%Name%" stands for the event's
// property Name as text ("%TargetInstance.Name%" follows embedded objects), "%%" is one "%",
// and a property that does not exist or is NULL gives the empty text. A template is parsed
// once, when its consumer is stored or started, so a broken one is refused with its position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wbem/object/object.h"
#include "wbem/object/result.h"

namespace wbem::consumers {

struct TemplateError {
  size_t position = 0;  // code units from the start of the template
  std::string message;
};

class StringTemplate {
 public:
  StringTemplate() = default;
  static Result<StringTemplate, TemplateError> Parse(std::u16string_view text);
  std::u16string expand(const Object& event) const;
  bool empty() const { return mParts.empty(); }

 private:
  struct Part {
    std::u16string literal;            // when `path` is empty
    std::vector<std::u16string> path;  // property names, outermost first
  };
  std::vector<Part> mParts;
};

// A property's value as a template writes it: strings as they are, numbers in decimal,
// booleans TRUE/FALSE, arrays as {a,b}, embedded objects in MOF form, NULL as nothing.
std::u16string ValueText(CIMTYPE type, const Value& value);

// "<property>: bad template at position <n>: <why>", for the error of a consumer's Put.
std::string DescribeTemplateError(std::u16string_view property, const TemplateError& error);

}  // namespace wbem::consumers
