/*
 * Keeps an object as a shared, immutable ClassDef plus, for an instance, one optional slot per
 * property index. Reads go through value(), which falls back from an empty slot to the class
 * default, so paths, MOF text and comparison all see effective values. Writes fill a slot on an
 * instance; on a class they edit a copy of its declaration and resolve it into a new ClassDef.
 * Paths are rebuilt on each call: path() and key_string() both start from relpath() and are empty
 * when it is.
 */
#include "wbem/object/object.h"

#include "wbem/object/names.h"
#include "wbem/path/object_path.h"

namespace wbem {
namespace {

const std::vector<std::u16string_view> kSystemProperties = {
    u"__GENUS", u"__CLASS", u"__SUPERCLASS", u"__DYNASTY", u"__RELPATH",
    u"__PROPERTY_COUNT", u"__DERIVATION", u"__SERVER", u"__NAMESPACE", u"__PATH",
};

// Empty text is reported as NULL, so a root class has a NULL __SUPERCLASS and an object without a
// server a NULL __SERVER.
Value StringOrNull(const std::u16string& s) { return s.empty() ? Value::Null() : Value::String(s); }

}  // namespace

// The slots run parallel to properties(), so one index serves both. The size is read from mClass
// because cls has already been moved from.
Object::Object(ClassPtr cls, bool instance) : mClass(std::move(cls)), mInstance(instance) {
  if (mInstance) mValues.resize(mClass->properties().size());
}

Object Object::ClassObject(ClassPtr cls) {
  Object o(std::move(cls), false);
  // A class takes its namespace from its definition and so has a path at once, without a server
  // part; an instance has none until set_location().
  o.mNamespace = o.mClass->namespace_name();
  return o;
}

Object Object::MakeInstance(ClassPtr cls) { return Object(std::move(cls), true); }

// The reference points into a slot or into the ClassDef, so a later put(), reset() or redefine()
// can invalidate it.
const Value& Object::value(size_t index) const {
  // This tests whether the slot is filled, not whether its value is NULL: a property explicitly
  // set to NULL hides the class default.
  if (mInstance && mValues[index]) return *mValues[index];
  return mClass->properties()[index].default_value;
}

bool Object::is_set(size_t index) const { return mInstance ? mValues[index].has_value() : mClass->properties()[index].local; }

const Value* Object::find_value(std::u16string_view name) const {
  auto i = mClass->find_property(name);
  return i ? &value(*i) : nullptr;
}

bool Object::IsSystemProperty(std::u16string_view name) {
  for (std::u16string_view s : kSystemProperties)
    if (EqualsNoCase(s, name)) return true;
  return false;
}

const std::vector<std::u16string_view>& Object::SystemPropertyNames() { return kSystemProperties; }

Status Object::put(std::u16string_view name, Value value) {
  // Tested before the look-up, so an unknown name such as __Foo gives WBEM_E_READ_ONLY rather than
  // WBEM_E_NOT_FOUND.
  if (IsSystemProperty(name) || IsSystemName(name))
    return MakeError(WBEM_E_READ_ONLY, "system property " + ToUtf8(name) + " is read-only");
  auto i = mClass->find_property(name);
  if (!i) return MakeError(WBEM_E_NOT_FOUND, "class " + ToUtf8(class_name()) + " has no property " + ToUtf8(name));
  return put(*i, std::move(value));
}

Status Object::put(size_t index, Value value) {
  const PropertyDef& prop = mClass->properties()[index];
  // Checked before anything changes, so a mismatch leaves the object as it was.
  if (Status s = CheckValue(prop.type, value); !s)
    return MakeError(WBEM_E_TYPE_MISMATCH, ToUtf8(class_name()) + "." + ToUtf8(prop.name) + ": " + s.error().message);
  if (mInstance) {
    mValues[index] = std::move(value);
    return Ok();
  }
  // Other holders may share the ClassDef, so the edit works on a copy of the declaration.
  ClassDecl decl = mClass->decl();
  bool found = false;
  for (PropertyDecl& p : decl.properties) {
    if (EqualsNoCase(p.name, prop.name)) {
      p.default_value = std::move(value);
      found = true;
      break;
    }
  }
  // An inherited property has no entry in this class's own declaration, so an override is added.
  // If B derives from A and A declares P, putting 5 on B gives B its own P with default 5 and
  // leaves A alone.
  if (!found) decl.properties.push_back(PropertyDecl{prop.name, prop.type, std::move(value), {}, prop.ref_class});
  return redefine(std::move(decl));
}

Status Object::reset(std::u16string_view name) {
  auto i = mClass->find_property(name);
  if (!i) return MakeError(WBEM_E_NOT_FOUND, "class " + ToUtf8(class_name()) + " has no property " + ToUtf8(name));
  // Emptying the slot is what brings the default back; storing NULL would hide it. A class object
  // has no slots, so there a known name succeeds without effect.
  if (mInstance) mValues[*i].reset();
  return Ok();
}

Status Object::redefine(ClassDecl decl) {
  if (mInstance) return MakeError(WBEM_E_INVALID_OPERATION, "an instance cannot change its class");
  // Worked out before decl is moved into Resolve. Either the current or the new name starting with
  // "__" admits system names.
  const bool system = IsSystemName(mClass->name()) || IsSystemName(decl.name);
  auto cls = ClassDef::Resolve(std::move(decl), mClass->parent(), mClass->namespace_name(), system);
  if (!cls) return cls.error();
  // Reached only on success, so a rejected declaration keeps the old class. Property indexes taken
  // earlier may not fit the new definition.
  mClass = std::move(*cls);
  return Ok();
}

std::optional<TypedValue> Object::get(std::u16string_view name) const {
  // Names starting with "__" are answered entirely in this block and never reach the class's
  // properties.
  if (IsSystemName(name)) {
    const ClassDef& c = *mClass;
    if (EqualsNoCase(name, u"__GENUS")) return TypedValue{CIM_SINT32, Value::Signed(genus())};
    if (EqualsNoCase(name, u"__CLASS")) return TypedValue{CIM_STRING, StringOrNull(c.name())};
    if (EqualsNoCase(name, u"__SUPERCLASS")) return TypedValue{CIM_STRING, StringOrNull(c.superclass())};
    if (EqualsNoCase(name, u"__DYNASTY")) return TypedValue{CIM_STRING, StringOrNull(c.dynasty())};
    if (EqualsNoCase(name, u"__RELPATH")) return TypedValue{CIM_STRING, StringOrNull(relpath())};
    if (EqualsNoCase(name, u"__PATH")) return TypedValue{CIM_STRING, StringOrNull(path())};
    if (EqualsNoCase(name, u"__SERVER")) return TypedValue{CIM_STRING, StringOrNull(mServer)};
    if (EqualsNoCase(name, u"__NAMESPACE")) return TypedValue{CIM_STRING, StringOrNull(mNamespace)};
    if (EqualsNoCase(name, u"__PROPERTY_COUNT"))
      return TypedValue{CIM_SINT32, Value::Signed(static_cast<int64_t>(c.properties().size()))};
    if (EqualsNoCase(name, u"__DERIVATION")) {
      Value::Array items;
      for (const std::u16string& d : c.derivation()) items.push_back(Value::String(d));
      return TypedValue{CIM_STRING | CIM_FLAG_ARRAY, Value::List(std::move(items))};
    }
    return std::nullopt;
  }
  auto i = mClass->find_property(name);
  if (!i) return std::nullopt;
  return TypedValue{mClass->properties()[*i].type, value(*i)};
}

std::optional<LONG> Object::flavor_of(std::u16string_view name) const {
  if (IsSystemProperty(name)) return WBEM_FLAVOR_ORIGIN_SYSTEM;
  auto i = mClass->find_property(name);
  if (!i) return std::nullopt;
  // For an instance the origin tells whether the slot is filled, not which class declared the
  // property; a slot set to the same value as the default still counts as local.
  if (mInstance) return mValues[*i] ? WBEM_FLAVOR_ORIGIN_LOCAL : WBEM_FLAVOR_ORIGIN_PROPAGATED;
  return mClass->properties()[*i].local ? WBEM_FLAVOR_ORIGIN_LOCAL : WBEM_FLAVOR_ORIGIN_PROPAGATED;
}

void Object::set_location(std::u16string server, std::u16string ns) {
  mServer = std::move(server);
  mNamespace = std::move(ns);
}

std::u16string Object::relpath() const {
  if (!mInstance) return mClass->name();
  // Tested before the keys, so a singleton has a path whether or not it declares any.
  if (mClass->is_singleton()) return mClass->name() + u"=@";
  const auto& keys = mClass->key_properties();
  if (keys.empty()) return {};
  ObjectPath p;
  p.set_class(mClass->name());
  // key_properties() is sorted by name, so the order of declaration does not affect the path.
  for (size_t k : keys) {
    const Value& v = value(k);
    // One NULL key leaves the whole path empty. The value is the effective one, so an unset key
    // with a non-NULL default still takes part.
    if (v.is_null()) return {};
    const PropertyDef& prop = mClass->properties()[k];
    p.add_key(KeyBinding{prop.name, TypedValue{prop.type, v}});
  }
  return p.relpath();
}

std::u16string Object::path() const {
  if (mNamespace.empty()) return {};
  std::u16string rel = relpath();
  if (rel.empty()) return {};
  std::u16string out;
  // The server is optional but the namespace is not: with server PC and namespace root\x, class C
  // gives \\PC\root\x:C, and without a server root\x:C.
  if (!mServer.empty()) out = u"\\\\" + mServer + u"\\";
  return out + mNamespace + u":" + rel;
}

std::u16string Object::key_string() const {
  std::u16string rel = relpath();
  if (rel.empty() || !mInstance) return {};
  // Drops the class name, relying on relpath() to begin with it, so a class and its subclass with
  // equal keys get equal strings. Cutting comes before folding so that the length matches the
  // unfolded name. A singleton yields "=@", and string key values differing only in case yield the
  // same key.
  return FoldCase(std::u16string_view(rel).substr(mClass->name().size()));
}

namespace {

std::u16string Tabs(int n) { return std::u16string(static_cast<size_t>(n), u'\t'); }

std::u16string FlavorText(LONG flavor) {
  const LONG propagation = flavor & WBEM_FLAVOR_MASK_PROPAGATION;
  // Propagation to subclasses alone is the default flavor and is not written out. Adding
  // propagation to instances makes the text " : ToInstance ToSubclass".
  const bool plain = propagation == WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS &&
                     !(flavor & (WBEM_FLAVOR_NOT_OVERRIDABLE | WBEM_FLAVOR_AMENDED));
  if (plain) return {};
  std::u16string out;
  auto add = [&](std::u16string_view word) {
    // The first word brings the colon, later ones only a space.
    out += out.empty() ? u" : " : u" ";
    out += word;
  };
  if (propagation & WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE) add(u"ToInstance");
  if (propagation & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) add(u"ToSubclass");
  if (!(propagation & (WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE | WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS)))
    add(u"Restricted");
  if (flavor & WBEM_FLAVOR_NOT_OVERRIDABLE) add(u"DisableOverride");
  if (flavor & WBEM_FLAVOR_AMENDED) add(u"Amended");
  return out;
}

std::u16string QualifierText(const Qualifier& q, LONG flags) {
  std::u16string out = q.name;
  if (IsArrayType(q.type)) {
    out += FormatMofValue(q.type, q.value, flags);
  } else if (!(q.type == CIM_BOOLEAN && q.value.as_bool() && *q.value.as_bool())) {
    out += u"(" + FormatMofValue(q.type, q.value, flags) + u")";
  }
  if (!(flags & WBEM_FLAG_NO_FLAVORS)) out += FlavorText(q.flavor);
  return out;
}

// Only the qualifiers this class or property states itself.
std::u16string QualifierListText(const QualifierSet& set, LONG flags) {
  std::u16string out;
  for (const Qualifier& q : set.items()) {
    // The origin is a masked field in which local is zero, so it must be compared as a whole, not
    // tested as a bit.
    if ((q.flavor & WBEM_FLAVOR_MASK_ORIGIN) != WBEM_FLAVOR_ORIGIN_LOCAL) continue;
    out += out.empty() ? u"[" : u", ";
    out += QualifierText(q, flags);
  }
  return out.empty() ? out : out + u"]";
}

std::u16string PropertyTypeText(const PropertyDef& p) {
  const CIMTYPE base = BaseType(p.type);
  // Array brackets are left to mof_text(), since MOF puts them after the property name.
  if (base == CIM_REFERENCE) return (p.ref_class.empty() ? std::u16string(u"object") : p.ref_class) + u" ref";
  return std::u16string(CimTypeName(base));
}

}  // namespace

std::u16string Object::mof_text(LONG flags, int indent) const {
  std::u16string out;
  const ClassDef& c = *mClass;
  if (mInstance) {
    out += u"instance of " + c.name() + u"\n" + Tabs(indent) + u"{\n";
    for (size_t i = 0; i < c.properties().size(); ++i) {
      // Effective values are printed, so class defaults appear in the text even where the instance
      // never set them.
      const Value& v = value(i);
      if (v.is_null()) continue;
      const PropertyDef& p = c.properties()[i];
      out += Tabs(indent + 1) + p.name + u" = " + FormatMofValue(p.type, v, flags, indent + 1) + u";\n";
    }
    out += Tabs(indent) + u"}";
    // A nested instance ends at its brace, because the enclosing property line adds the semicolon.
    return indent == 0 ? out + u";\n" : out;
  }
  std::u16string quals = QualifierListText(c.decl().qualifiers, flags);
  if (!quals.empty()) out += quals + u"\n";
  out += u"class " + c.name();
  if (!c.superclass().empty()) out += u" : " + c.superclass();
  out += u"\n{\n";
  for (const PropertyDef& p : c.properties()) {
    // Inherited properties are covered by the superclass in the heading; only declared or
    // overridden ones are written.
    if (!p.local) continue;
    out += u"\t";
    std::u16string pq = QualifierListText(p.qualifiers, flags);
    if (!pq.empty()) out += pq + u" ";
    out += PropertyTypeText(p) + u" " + p.name;
    if (IsArrayType(p.type)) out += u"[]";
    if (!p.default_value.is_null()) out += u" = " + FormatMofValue(p.type, p.default_value, flags, 1);
    out += u";\n";
  }
  out += u"};\n";
  return out;
}

namespace {

bool SameValue(const Value& a, const Value& b, LONG flags) {
  // Ignoring case affects strings and, element by element, arrays: {"A","b"} equals {"a","B"}, but
  // order and length still count. Other pairs, including a string against a non-string, fall
  // through to plain equality.
  if (flags & WBEM_FLAG_IGNORE_CASE) {
    const std::u16string* x = a.as_string();
    const std::u16string* y = b.as_string();
    if (x && y) return EqualsNoCase(*x, *y);
    const Value::Array* xa = a.as_array();
    const Value::Array* ya = b.as_array();
    if (xa && ya) {
      if (xa->size() != ya->size()) return false;
      for (size_t i = 0; i < xa->size(); ++i)
        if (!SameValue((*xa)[i], (*ya)[i], flags)) return false;
      return true;
    }
  }
  return a == b;
}

bool SameQualifiers(const QualifierSet& a, const QualifierSet& b, LONG flags) {
  // Equal sizes plus a match for each name make the sets equal in any order; this relies on set()
  // keeping names unique.
  if (a.items().size() != b.items().size()) return false;
  for (const Qualifier& q : a.items()) {
    const Qualifier* r = b.find(q.name);
    if (!r || q.type != r->type || !SameValue(q.value, r->value, flags)) return false;
    if (!(flags & WBEM_FLAG_IGNORE_FLAVOR) && q.flavor != r->flavor) return false;
  }
  return true;
}

}  // namespace

bool Object::same_as(const Object& other, LONG flags) const {
  if (mInstance != other.mInstance) return false;
  const ClassDef& a = *mClass;
  const ClassDef& b = *other.mClass;
  if (!(flags & WBEM_FLAG_IGNORE_CLASS) && !EqualsNoCase(a.name(), b.name())) return false;
  if (!(flags & WBEM_FLAG_IGNORE_OBJECT_SOURCE) &&
      (!EqualsNoCase(mServer, other.mServer) || !EqualsNoCase(mNamespace, other.mNamespace)))
    return false;
  if (a.properties().size() != b.properties().size()) return false;
  // Qualifiers are compared only between class objects, and then as flattened sets, inherited ones
  // included.
  const bool compareQualifiers = !(flags & WBEM_FLAG_IGNORE_QUALIFIERS) && !mInstance;
  if (compareQualifiers && !SameQualifiers(a.qualifiers(), b.qualifiers(), flags)) return false;
  for (size_t i = 0; i < a.properties().size(); ++i) {
    const PropertyDef& p = a.properties()[i];
    // Properties are paired by name, so the two classes may order them differently; hence i on
    // this side and *j on the other.
    auto j = b.find_property(p.name);
    if (!j || b.properties()[*j].type != p.type) return false;
    // The default-values flag exempts only class objects. Instances compare effective values, so
    // with a default of 5 an unset property equals one explicitly set to 5.
    if (mInstance || !(flags & WBEM_FLAG_IGNORE_DEFAULT_VALUES))
      if (!SameValue(value(i), other.value(*j), flags)) return false;
    if (compareQualifiers && !SameQualifiers(p.qualifiers, b.properties()[*j].qualifiers, flags)) return false;
  }
  return true;
}

}  // namespace wbem
