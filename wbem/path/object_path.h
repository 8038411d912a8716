// Object paths as values: \\SERVER\namespace:Class.Key="value",Key2=5, Class="v" (one key,
// name omitted), Class=@ (singleton), Class, or relative forms without server and namespace.
// parse() and to_string() round-trip in a canonical form: '\' separators, keys ordered by
// name without case, strings quoted with \" and \\ escapes, integers in decimal, TRUE/FALSE.
// Names compare without case; equality is defined on the canonical form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wbem/object/class_def.h"
#include "wbem/object/value.h"

namespace wbem {

struct KeyBinding {
  std::u16string name;  // empty for Class="v"
  TypedValue value;     // CIM_STRING, CIM_SINT64/CIM_UINT64 or CIM_BOOLEAN as parsed
};

class ObjectPath {
 public:
  // Failure: WBEM_E_INVALID_OBJECT_PATH with the position (1-based) and what was expected.
  static Result<ObjectPath> parse(std::u16string_view text);
  // Only a namespace path (\\server\root\cimv2, root/cimv2): server and namespace set.
  static Result<ObjectPath> parse_namespace(std::u16string_view text);

  std::u16string to_string() const;  // canonical, with server and namespace when present
  std::u16string relpath() const;    // canonical, Class[.keys]

  const std::u16string& server() const { return mServer; }          // empty or "." = local
  const std::u16string& namespace_name() const { return mNamespace; }  // '\' separated
  const std::u16string& class_name() const { return mClass; }
  const std::vector<KeyBinding>& keys() const { return mKeys; }
  bool is_singleton() const { return mSingleton; }
  bool is_class() const { return !mSingleton && mKeys.empty(); }  // names a class, not an instance
  bool is_relative() const { return mServer.empty() && mNamespace.empty(); }

  void set_server(std::u16string s) { mServer = std::move(s); }
  void set_namespace(std::u16string ns) { mNamespace = std::move(ns); }
  void set_class(std::u16string c) { mClass = std::move(c); }
  void set_singleton(bool s) { mSingleton = s; }
  void add_key(KeyBinding k);  // keeps keys in canonical order
  void clear_keys() { mKeys.clear(); }

  // Names the keys after `cls` (an unnamed key becomes its single key) and converts their
  // values to the key properties' types. Missing, unknown or duplicate keys:
  // WBEM_E_INVALID_OBJECT_PATH; values of the wrong type: WBEM_E_TYPE_MISMATCH.
  Result<ObjectPath> bound_to(const ClassDef& cls) const;

  bool operator==(const ObjectPath& other) const;

 private:
  std::u16string mServer;
  std::u16string mNamespace;
  std::u16string mClass;
  std::vector<KeyBinding> mKeys;
  bool mSingleton = false;
};

// The text of one key value in a path: quoted and escaped strings (references too), decimal
// integers, TRUE/FALSE.
std::u16string FormatKeyValue(CIMTYPE type, const Value& value);
// Quotes with \" and \\ escapes.
std::u16string QuotePathString(std::u16string_view text);
// "root/CIMV2", "\\root\\cimv2\\" -> "root\CIMV2": '/' becomes '\', no leading or trailing
// separators, no empty parts. Fails (WBEM_E_INVALID_NAMESPACE) for an invalid name.
Result<std::u16string> NormalizeNamespace(std::u16string_view ns);

}  // namespace wbem
