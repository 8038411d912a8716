// Class shape helpers and the system properties every object has.
#include "wbem/wql/source.h"

namespace wbem::wql {

// A linear search without regard to case. The pointer refers into `properties`, so it lasts only
// while that vector stays unchanged and the ClassInfo lives.
const PropertyInfo* ClassInfo::find(std::u16string_view property) const {
  for (const auto& p : properties)
    if (iequals(p.name, property)) return &p;
  return nullptr;
}

// `derivation` lists the ancestors up to the root, so one pass settles it without asking the
// schema for each parent.
bool ClassInfo::derives_from(std::u16string_view ancestor) const {
  if (iequals(name, ancestor)) return true;
  for (const auto& d : derivation)
    if (iequals(d, ancestor)) return true;
  return false;
}

// Follows the order of `properties`. The pointers are borrowed as in find(), and a class without
// keys gives an empty vector.
std::vector<const PropertyInfo*> ClassInfo::keys() const {
  std::vector<const PropertyInfo*> out;
  for (const auto& p : properties)
    if (p.is_key) out.push_back(&p);
  return out;
}

std::optional<PropertyType> system_property_type(std::u16string_view name) {
  static constexpr std::u16string_view kText[] = {u"__CLASS", u"__SUPERCLASS", u"__DYNASTY", u"__RELPATH",
                                                  u"__PATH", u"__SERVER", u"__NAMESPACE"};
  for (auto t : kText)
    if (iequals(name, t)) return PropertyType{PropType::String, false};
  if (iequals(name, u"__GENUS") || iequals(name, u"__PROPERTY_COUNT")) return PropertyType{PropType::Signed, false};
  // The one array among the system properties.
  if (iequals(name, u"__DERIVATION")) return PropertyType{PropType::String, true};
  return std::nullopt;
}

}  // namespace wbem::wql
