// What the WQL engine reads: the values of one object (ValueSource) and the shape of classes
// (Schema). The engine never reaches the repository or a provider except through these.
#pragma once

#include <winerror.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wbem/wql/value.h"

namespace wbem::wql {

// One object being filtered: an instance, a class definition or an event. Implementations
// hand out values already normalised by the property's CIM type (a uint64 carried as text is a
// number here). Called from any thread, so implementations keep no unguarded mutable state.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  // A property's or system property's value (NULL when it has none); nothing when the object
  // has no property of that name.
  virtual std::optional<Value> get(std::u16string_view name) const = 0;
  // True when the object is of class `cls` or of a class derived from it (for a class
  // definition: the class itself or a subclass).
  virtual bool is_a(std::u16string_view cls) const = 0;
};

struct PropertyInfo {
  std::u16string name;
  PropertyType type;
  bool is_key = false;
};

struct ClassInfo {
  std::u16string name;                      // as the schema spells it
  std::vector<std::u16string> derivation;   // parent first, up to the root
  std::vector<PropertyInfo> properties;     // non-system properties, inherited included

  const PropertyInfo* find(std::u16string_view property) const;
  bool derives_from(std::u16string_view ancestor) const;  // itself or an ancestor
  std::vector<const PropertyInfo*> keys() const;
};

// Class definitions of one namespace.
class Schema {
 public:
  virtual ~Schema() = default;
  // S_OK and `out` filled; WBEM_E_NOT_FOUND when there is no such class; another failure
  // when the schema could not be read.
  virtual HRESULT find_class(std::u16string_view name, ClassInfo& out) = 0;
};

// The declared type of a system property (__CLASS, __GENUS, ...); nothing for other names.
std::optional<PropertyType> system_property_type(std::u16string_view name);

}  // namespace wbem::wql
