// The WQL engine over the object model: an Object seen as a ValueSource (ObjectRow), a class
// definition seen as the engine's ClassInfo, and a Schema over any function that finds classes.
#pragma once

#include <functional>
#include <string_view>

#include "wbem/object/object.h"
#include "wbem/wql/source.h"

namespace wbem::wql {

// An instance, class definition or event. Values come typed by the class: uint64 as a number,
// embedded objects as ObjectRows of their own.
class ObjectRow : public ValueSource {
 public:
  explicit ObjectRow(ObjectPtr object) : mObject(std::move(object)) {}
  std::optional<Value> get(std::u16string_view name) const override;
  bool is_a(std::u16string_view cls) const override;
  const ObjectPtr& object() const { return mObject; }

 private:
  ObjectPtr mObject;
};

PropertyType PropertyTypeOf(CIMTYPE type);
// A value of the object model, typed by `type`, in the engine's form.
Value ToQueryValue(CIMTYPE type, const wbem::Value& value);
ClassInfo ClassInfoOf(const ClassDef& cls);

// A Schema over a lookup that gives the class or null when there is none.
class ClassSchema : public Schema {
 public:
  using Lookup = std::function<ClassPtr(std::u16string_view name)>;
  explicit ClassSchema(Lookup lookup) : mLookup(std::move(lookup)) {}
  HRESULT find_class(std::u16string_view name, ClassInfo& out) override;

 private:
  Lookup mLookup;
};

}  // namespace wbem::wql
