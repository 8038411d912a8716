/*
 * Provides case-insensitive qualifier lookup and comparison of declarations, and resolves a class
 * declaration against its parent into a complete definition. Resolve copies what the parent passes
 * on, lays the declaration's own qualifiers and properties over it, and then derives the key list
 * and key root from the merged result. The parent is itself a resolved ClassDef that already holds
 * its ancestors' properties, so classes are resolved from the root down. The first failed check
 * returns an error and the half-built definition is dropped.
 */
#include "wbem/object/class_def.h"

#include <algorithm>

#include "wbem/object/names.h"

namespace wbem {

// The pointer refers to the set's own storage, so do not hold it across set() or remove().
const Qualifier* QualifierSet::find(std::u16string_view name) const {
  for (const Qualifier& q : mItems)
    if (EqualsNoCase(q.name, name)) return &q;
  return nullptr;
}

bool QualifierSet::is_true(std::u16string_view name) const {
  const Qualifier* q = find(name);
  return q && q->value.as_bool() && *q->value.as_bool();
}

// Empty for a missing qualifier and for one that is not a string, so a caller cannot tell these
// from an empty string value.
std::u16string QualifierSet::string_value(std::u16string_view name) const {
  const Qualifier* q = find(name);
  if (!q || !q->value.as_string()) return {};
  return *q->value.as_string();
}

void QualifierSet::set(Qualifier q) {
  for (Qualifier& existing : mItems) {
    if (EqualsNoCase(existing.name, q.name)) {
      // Replaced in place, so the qualifier keeps its position, which matters because comparing
      // two sets depends on order.
      existing = std::move(q);
      return;
    }
  }
  mItems.push_back(std::move(q));
}

bool QualifierSet::remove(std::u16string_view name) {
  auto it = std::find_if(mItems.begin(), mItems.end(), [&](const Qualifier& q) { return EqualsNoCase(q.name, name); });
  if (it == mItems.end()) return false;
  mItems.erase(it);
  return true;
}

bool operator==(const Qualifier& a, const Qualifier& b) {
  // The whole flavor takes part, origin bits included, so a propagated qualifier differs from the
  // same one declared locally.
  return EqualsNoCase(a.name, b.name) && a.type == b.type && a.value == b.value && a.flavor == b.flavor;
}

bool operator==(const QualifierSet& a, const QualifierSet& b) { return a.items() == b.items(); }

bool operator==(const PropertyDecl& a, const PropertyDecl& b) {
  return EqualsNoCase(a.name, b.name) && a.type == b.type && a.default_value == b.default_value &&
         a.qualifiers == b.qualifiers && EqualsNoCase(a.ref_class, b.ref_class);
}

bool operator==(const ClassDecl& a, const ClassDecl& b) {
  return EqualsNoCase(a.name, b.name) && EqualsNoCase(a.superclass, b.superclass) && a.qualifiers == b.qualifiers &&
         a.properties == b.properties;
}

Status CheckQualifier(const Qualifier& q) {
  if (!IsIdentifier(q.name)) return MakeError(WBEM_E_INVALID_QUALIFIER, "invalid qualifier name '" + ToUtf8(q.name) + "'");
  // The array bit is stripped first, so arrays of these four types pass too.
  const CIMTYPE base = BaseType(q.type);
  if (base != CIM_BOOLEAN && base != CIM_SINT32 && base != CIM_REAL64 && base != CIM_STRING)
    return MakeError(WBEM_E_INVALID_QUALIFIER_TYPE, "qualifier '" + ToUtf8(q.name) + "' has a type qualifiers cannot have");
  if (Status s = CheckValue(q.type, q.value); !s)
    return MakeError(WBEM_E_INVALID_QUALIFIER_TYPE, "qualifier '" + ToUtf8(q.name) + "': " + s.error().message);
  return Ok();
}

namespace {

// `abstract` belongs to the class that says it; a subclass of an abstract class is concrete
// unless it says so itself.
bool NeverPropagates(const Qualifier& q) { return EqualsNoCase(q.name, u"abstract"); }

// Yields what a subclass receives. The copies keep their other flavor bits, so they pass on to the
// next level as well and a ban on overriding still binds there; only the origin changes to
// propagated.
QualifierSet Propagate(const QualifierSet& from) {
  QualifierSet out;
  for (const Qualifier& q : from.items()) {
    if (!(q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) || NeverPropagates(q)) continue;
    Qualifier copy = q;
    copy.flavor = (copy.flavor & ~WBEM_FLAVOR_MASK_ORIGIN) | WBEM_FLAVOR_ORIGIN_PROPAGATED;
    out.set(std::move(copy));
  }
  return out;
}

// Changes inherited in place and may leave it partly updated on an error. Repeating a
// non-overridable qualifier with the same value is allowed; only a different value fails.
Status Override(QualifierSet& inherited, const QualifierSet& local, const std::u16string& where) {
  for (const Qualifier& q : local.items()) {
    WBEM_RETURN_IF_ERROR(CheckQualifier(q));
    if (const Qualifier* old = inherited.find(q.name);
        old && (old->flavor & WBEM_FLAVOR_NOT_OVERRIDABLE) && !(old->value == q.value))
      return MakeError(WBEM_E_OVERRIDE_NOT_ALLOWED,
                  "qualifier '" + ToUtf8(q.name) + "' of " + ToUtf8(where) + " cannot be overridden");
    Qualifier copy = q;
    // Clearing the origin bits marks the qualifier as local.
    copy.flavor &= ~WBEM_FLAVOR_MASK_ORIGIN;
    inherited.set(std::move(copy));
  }
  return Ok();
}

bool CanBeKey(CIMTYPE type) {
  if (IsArrayType(type)) return false;
  const CIMTYPE base = BaseType(type);
  return base != CIM_OBJECT && base != CIM_REAL32 && base != CIM_REAL64;
}

}  // namespace

Result<ClassPtr> ClassDef::Resolve(ClassDecl decl, ClassPtr parent, std::u16string ns, bool allowSystemName) {
  const std::string cname = ToUtf8(decl.name);
  if (!decl.name.empty() && (!IsIdentifier(decl.name) || (IsSystemName(decl.name) && !allowSystemName)))
    return MakeError(WBEM_E_INVALID_PARAMETER, "invalid class name '" + cname + "'");
  // The caller looks up the parent; these two checks make sure it is the class the declaration
  // names, and that it is absent only when no superclass is named.
  if (parent && !EqualsNoCase(parent->name(), decl.superclass))
    return MakeError(WBEM_E_INVALID_SUPERCLASS, "class " + cname + " does not derive from " + ToUtf8(parent->name()));
  if (!parent && !decl.superclass.empty())
    return MakeError(WBEM_E_INVALID_SUPERCLASS, "superclass " + ToUtf8(decl.superclass) + " of " + cname + " is unknown");
  // Catches moving a class under its own descendant: if B derives from A, A cannot be redeclared
  // with B as its superclass. The test for an empty name keeps an unnamed class from matching an
  // unnamed parent.
  if (parent && parent->derives_from(decl.name) && !decl.name.empty())
    return MakeError(WBEM_E_CIRCULAR_REFERENCE, "class " + cname + " would derive from itself");

  auto def = std::make_shared<ClassDef>();
  def->mNamespace = std::move(ns);
  def->mParent = parent;
  if (parent) {
    // Nearest ancestor first: for C under B under A the list is B, A.
    def->mDerivation.push_back(parent->name());
    def->mDerivation.insert(def->mDerivation.end(), parent->derivation().begin(), parent->derivation().end());
    def->mQualifiers = Propagate(parent->qualifiers());
    for (const PropertyDef& p : parent->properties()) {
      // The copy keeps the key flag, default and origin. Inherited properties come first in the
      // parent's order, and new ones are appended after them.
      PropertyDef inherited = p;
      inherited.qualifiers = Propagate(p.qualifiers);
      inherited.local = false;
      def->mProperties.push_back(std::move(inherited));
    }
  }
  WBEM_RETURN_IF_ERROR(Override(def->mQualifiers, decl.qualifiers, decl.name));

  const bool parentHasKeys = parent && !parent->key_properties().empty();
  for (size_t i = 0; i < decl.properties.size(); ++i) {
    const PropertyDecl& p = decl.properties[i];
    const std::string pname = ToUtf8(p.name);
    if (!IsIdentifier(p.name) || IsSystemName(p.name))
      return MakeError(WBEM_E_INVALID_PROPERTY, "invalid property name '" + pname + "' in class " + cname);
    // Compares within the declaration only; a name that matches an inherited property is an
    // override, not a duplicate.
    for (size_t j = 0; j < i; ++j)
      if (EqualsNoCase(decl.properties[j].name, p.name))
        return MakeError(WBEM_E_ALREADY_EXISTS, "property " + pname + " is declared twice in class " + cname);
    if (!IsValidCimType(p.type) || BaseType(p.type) == CIM_EMPTY)
      return MakeError(WBEM_E_INVALID_PROPERTY_TYPE, "property " + pname + " of class " + cname + " has an invalid type");
    if (Status s = CheckValue(p.type, p.default_value); !s)
      return MakeError(WBEM_E_TYPE_MISMATCH, "default of " + cname + "." + pname + ": " + s.error().message);

    auto existing = def->find_property(p.name);
    PropertyDef* target;
    if (existing) {
      target = &def->mProperties[*existing];
      if (target->type != p.type)
        return MakeError(WBEM_E_TYPE_MISMATCH, "property " + pname + " of class " + cname + " overrides an inherited " +
                                              ToUtf8(CimTypeName(target->type)) + " with another type");
    } else {
      def->mProperties.push_back(PropertyDef{});
      // Taken after push_back, which may move the elements; target is not kept beyond this
      // iteration.
      target = &def->mProperties.back();
      target->name = p.name;
      target->type = p.type;
      target->origin = decl.name;
    }
    target->local = true;
    // A redeclaration without a default keeps the inherited one: if the parent has Size = 5, a
    // plain "uint32 Size;" still defaults to 5.
    if (!p.default_value.is_null() || !existing) target->default_value = p.default_value;
    if (!p.ref_class.empty()) target->ref_class = p.ref_class;
    WBEM_RETURN_IF_ERROR(Override(target->qualifiers, p.qualifiers, decl.name + u"." + p.name));
    const bool wantsKey = p.qualifiers.is_true(u"key");
    // Restating key on a property that is already a key passes. A new key is accepted only while
    // the parent has none, so the key set is fixed by the first class that has keys.
    if (wantsKey && !target->key) {
      if (parentHasKeys)
        return MakeError(WBEM_E_CANNOT_CHANGE_KEY_INHERITANCE,
                    "class " + cname + " cannot add key " + pname + " to the keys it inherits");
      if (!CanBeKey(p.type))
        return MakeError(WBEM_E_CANNOT_BE_KEY, "property " + pname + " of class " + cname + " cannot be a key");
      target->key = true;
    }
  }

  // mKeys holds indexes into mProperties, ordered by name so that declaration order does not
  // matter: keys Name at 0 and Host at 1 give 1, 0.
  for (size_t i = 0; i < def->mProperties.size(); ++i)
    if (def->mProperties[i].key) def->mKeys.push_back(i);
  std::sort(def->mKeys.begin(), def->mKeys.end(), [&](size_t a, size_t b) {
    return CompareNoCase(def->mProperties[a].name, def->mProperties[b].name) < 0;
  });
  if (!def->mKeys.empty() && def->is_singleton())
    return MakeError(WBEM_E_CANNOT_BE_SINGLETON, "singleton class " + cname + " cannot have keys");
  // The key root is the topmost class with keys: if A has none, B under A adds one and C derives
  // from B, the roots are empty, B and B.
  def->mKeyRoot = parentHasKeys ? parent->key_root() : (def->mKeys.empty() ? std::u16string() : decl.name);
  // Moved last, because the steps above still read decl.
  def->mDecl = std::move(decl);
  return ClassPtr(std::move(def));
}

std::optional<size_t> ClassDef::find_property(std::u16string_view name) const {
  for (size_t i = 0; i < mProperties.size(); ++i)
    if (EqualsNoCase(mProperties[i].name, name)) return i;
  return std::nullopt;
}

// A class counts as deriving from itself, which the cycle check in Resolve relies on.
bool ClassDef::derives_from(std::u16string_view ancestor) const {
  if (EqualsNoCase(mDecl.name, ancestor)) return true;
  for (const std::u16string& a : mDerivation)
    if (EqualsNoCase(a, ancestor)) return true;
  return false;
}

}  // namespace wbem
