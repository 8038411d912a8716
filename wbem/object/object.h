// An object of the CIM model without COM: a class definition (genus 1) or an instance
// (genus 2). Values are typed by the class; system properties (__CLASS, __PATH, ...) are
// computed on request. The COM face (IWbemClassObject) lives in class_object.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wbem/object/class_def.h"
#include "wbem/object/value.h"

namespace wbem {

class Object {
 public:
  // The class itself, as GetObject("Class") returns it.
  static Object ClassObject(ClassPtr cls);
  // A new instance with the class defaults (SpawnInstance). Not yet stored: no location.
  static Object MakeInstance(ClassPtr cls);

  bool is_instance() const { return mInstance; }
  bool is_class() const { return !mInstance; }
  LONG genus() const { return mInstance ? WBEM_GENUS_INSTANCE : WBEM_GENUS_CLASS; }
  const ClassDef& cls() const { return *mClass; }
  const ClassPtr& class_ptr() const { return mClass; }
  const std::u16string& class_name() const { return mClass->name(); }

  // Values by property index of cls(). An instance property that was never set (or was
  // reset) has the class default.
  const Value& value(size_t index) const;
  bool is_set(size_t index) const;
  const Value* find_value(std::u16string_view name) const;

  // Sets a property of an instance, or the default of a property of a class. The value must
  // already have the property's storage (see CheckValue); COM callers go through the
  // coercions in variant_value.h first. Unknown: WBEM_E_NOT_FOUND; system: WBEM_E_READ_ONLY.
  Status put(std::u16string_view name, Value value);
  Status put(size_t index, Value value);
  // Instance: back to the class default.
  Status reset(std::u16string_view name);

  // Any property, system ones included, by name without case; nullopt if there is none.
  std::optional<TypedValue> get(std::u16string_view name) const;
  // WBEM_FLAVOR_ORIGIN_* of a property (system, local or propagated); nullopt if unknown.
  std::optional<LONG> flavor_of(std::u16string_view name) const;
  static bool IsSystemProperty(std::u16string_view name);
  static const std::vector<std::u16string_view>& SystemPropertyNames();

  // Editing a class object: replaces the class with `decl` over the same parent.
  Status redefine(ClassDecl decl);

  // Where the object lives; empty until stored or served.
  const std::u16string& server() const { return mServer; }
  const std::u16string& namespace_name() const { return mNamespace; }
  void set_location(std::u16string server, std::u16string ns);

  // Canonical relative path: "Class" for a class; Class.K1="a",K2=5 (keys by name),
  // Class=@ for a singleton; empty while a key is NULL or the class has no keys.
  std::u16string relpath() const;
  // \\SERVER\namespace:relpath, or empty without a location or a relpath.
  std::u16string path() const;
  // The instance's keys in one folded text (the repository's index key); empty like relpath.
  std::u16string key_string() const;

  // MOF text as GetObjectText gives it; flags: WBEM_FLAG_NO_FLAVORS. `indent` nests
  // embedded instances.
  std::u16string mof_text(LONG flags = 0, int indent = 0) const;

  // Same genus, class, values and (unless told otherwise) qualifiers and location.
  // flags: WBEM_FLAG_IGNORE_* (notes on CompareTo).
  bool same_as(const Object& other, LONG flags = WBEM_COMPARISON_INCLUDE_ALL) const;

 private:
  Object(ClassPtr cls, bool instance);
  ClassPtr mClass;
  bool mInstance = false;
  std::vector<std::optional<Value>> mValues;  // instances: values set on the instance
  std::u16string mServer;
  std::u16string mNamespace;
};

// Makes a shared immutable copy.
inline ObjectPtr Share(Object obj) { return std::make_shared<const Object>(std::move(obj)); }

}  // namespace wbem
