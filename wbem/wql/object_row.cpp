/*
 * Adapts the object model to the query engine: CIM types fold into the engine's broader property
 * types, stored values become engine values, and class definitions become ClassInfo.
 * ObjectRow::get converts through ToQueryValue, which wraps an embedded object in an ObjectRow of
 * its own, so its properties are read through the same interface.
 */
#include "wbem/wql/object_row.h"

#include "wbem/wql/status.h"

namespace wbem::wql {

PropertyType PropertyTypeOf(CIMTYPE type) {
  PropertyType out;
  // The array flag is kept beside the element type, so an array of CIM_UINT8 becomes Unsigned with
  // is_array set.
  out.is_array = IsArrayType(type);
  switch (BaseType(type)) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_SINT32:
    case CIM_SINT64: out.type = PropType::Signed; break;
    case CIM_UINT8:
    case CIM_UINT16:
    case CIM_UINT32:
    case CIM_UINT64: out.type = PropType::Unsigned; break;
    case CIM_CHAR16: out.type = PropType::Char16; break;
    case CIM_REAL32:
    case CIM_REAL64: out.type = PropType::Real; break;
    case CIM_BOOLEAN: out.type = PropType::Boolean; break;
    case CIM_STRING: out.type = PropType::String; break;
    case CIM_DATETIME: out.type = PropType::DateTime; break;
    case CIM_REFERENCE: out.type = PropType::Reference; break;
    case CIM_OBJECT: out.type = PropType::Object; break;
    default: out.type = PropType::Unknown; break;
  }
  return out;
}

Value ToQueryValue(CIMTYPE type, const wbem::Value& value) {
  if (auto array = value.as_array()) {
    std::vector<Value> items;
    items.reserve(array->size());
    for (const auto& item : *array) items.push_back(ToQueryValue(BaseType(type), item));
    return Value::array(std::move(items));
  }
  if (auto b = value.as_bool()) return Value::boolean(*b);
  if (auto i = value.as_signed()) return Value::integer(*i);
  if (auto u = value.as_unsigned()) return Value::unsigned_integer(*u);
  if (auto r = value.as_real()) return Value::real(*r);
  if (auto s = value.as_string()) return Value::string(*s);
  // A null object pointer falls through to the null value below instead of being wrapped in a row
  // that would dereference it.
  if (auto o = value.as_object(); o && *o) return Value::object(std::make_shared<ObjectRow>(*o));
  return Value::null();
}

std::optional<Value> ObjectRow::get(std::u16string_view name) const {
  auto typed = mObject->get(name);
  // nullopt means the object has no such property, which differs from a property that is present
  // and holds null.
  if (!typed) return std::nullopt;
  return ToQueryValue(typed->type, typed->value);
}

bool ObjectRow::is_a(std::u16string_view cls) const { return mObject->cls().derives_from(cls); }

ClassInfo ClassInfoOf(const ClassDef& cls) {
  ClassInfo info;
  info.name = cls.name();
  info.derivation = cls.derivation();
  for (const auto& p : cls.properties()) info.properties.push_back({p.name, PropertyTypeOf(p.type), p.key});
  return info;
}

HRESULT ClassSchema::find_class(std::u16string_view name, ClassInfo& out) {
  ClassPtr cls = mLookup(name);
  if (!cls) return WBEM_E_NOT_FOUND;
  out = ClassInfoOf(*cls);
  return S_OK;
}

}  // namespace wbem::wql
