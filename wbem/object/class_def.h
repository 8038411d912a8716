// Class definitions: qualifiers with flavors, property declarations, and the flattened,
// immutable ClassDef that single inheritance produces from a class's own declaration and
// its parent's definition.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wbem/object/value.h"

namespace wbem {

struct Qualifier {
  std::u16string name;
  CIMTYPE type = CIM_BOOLEAN;  // boolean, sint32, real64 or string, optionally an array
  Value value = Value::Bool(true);
  LONG flavor = WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;  // WBEM_FLAVOR_* bits
};

class QualifierSet {
 public:
  const Qualifier* find(std::u16string_view name) const;
  // Present with the boolean value TRUE (a bare name in MOF).
  bool is_true(std::u16string_view name) const;
  // The text of a string qualifier such as provider("X"); empty if absent or not a string.
  std::u16string string_value(std::u16string_view name) const;
  void set(Qualifier q);  // replaces a qualifier of the same name, keeps the order otherwise
  bool remove(std::u16string_view name);
  const std::vector<Qualifier>& items() const { return mItems; }
  bool empty() const { return mItems.empty(); }

 private:
  std::vector<Qualifier> mItems;
};
bool operator==(const Qualifier& a, const Qualifier& b);
bool operator==(const QualifierSet& a, const QualifierSet& b);

// Checks a qualifier's name, type and value.
Status CheckQualifier(const Qualifier& q);

// One property as a class declares it (locally, or as an override of an inherited one).
struct PropertyDecl {
  std::u16string name;
  CIMTYPE type = CIM_STRING;
  Value default_value;        // NULL when the class gives no default
  QualifierSet qualifiers;
  std::u16string ref_class;   // "Class ref P": the referenced class; empty for "object ref"
};
bool operator==(const PropertyDecl& a, const PropertyDecl& b);

// A class as stored: its own qualifiers and properties, and the name of its parent.
struct ClassDecl {
  std::u16string name;
  std::u16string superclass;  // empty at the root
  QualifierSet qualifiers;
  std::vector<PropertyDecl> properties;
};
bool operator==(const ClassDecl& a, const ClassDecl& b);

// A property of the flattened class.
struct PropertyDef {
  std::u16string name;
  CIMTYPE type = CIM_STRING;
  Value default_value;
  QualifierSet qualifiers;   // own ones plus those propagated from ancestors
  std::u16string ref_class;
  std::u16string origin;     // the class that first declared the property
  bool key = false;
  bool local = false;        // declared or overridden in this class
};

class ClassDef;
using ClassPtr = std::shared_ptr<const ClassDef>;

class ClassDef {
 public:
  // Flattens `decl` over `parent` (null for a root class). Checks names, types, defaults,
  // overrides and keys. `allowSystemName` admits "__" names (the built-in system classes).
  static Result<ClassPtr> Resolve(ClassDecl decl, ClassPtr parent, std::u16string ns, bool allowSystemName = false);

  const ClassDecl& decl() const { return mDecl; }
  const ClassPtr& parent() const { return mParent; }
  const std::u16string& name() const { return mDecl.name; }
  const std::u16string& superclass() const { return mDecl.superclass; }
  const std::u16string& namespace_name() const { return mNamespace; }
  // Parent first, up to the root, as __DERIVATION lists them.
  const std::vector<std::u16string>& derivation() const { return mDerivation; }
  const std::u16string& dynasty() const { return mDerivation.empty() ? mDecl.name : mDerivation.back(); }
  const QualifierSet& qualifiers() const { return mQualifiers; }
  const std::vector<PropertyDef>& properties() const { return mProperties; }
  std::optional<size_t> find_property(std::u16string_view name) const;
  // Key properties, ordered by name without case (the canonical path order).
  const std::vector<size_t>& key_properties() const { return mKeys; }
  // The topmost class that declares the keys: instances of one key root share one key space.
  const std::u16string& key_root() const { return mKeyRoot; }

  bool derives_from(std::u16string_view ancestor) const;  // the class itself counts
  bool is_abstract() const { return mQualifiers.is_true(u"abstract"); }
  bool is_singleton() const { return mQualifiers.is_true(u"singleton"); }
  bool is_dynamic() const { return mQualifiers.is_true(u"dynamic"); }
  bool is_association() const { return mQualifiers.is_true(u"association"); }
  std::u16string provider() const { return mQualifiers.string_value(u"provider"); }

 private:
  ClassDecl mDecl;
  ClassPtr mParent;
  std::u16string mNamespace;
  std::vector<std::u16string> mDerivation;
  QualifierSet mQualifiers;
  std::vector<PropertyDef> mProperties;
  std::vector<size_t> mKeys;
  std::u16string mKeyRoot;
};

}  // namespace wbem
