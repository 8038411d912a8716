// What the MOF compiler reports: the syntax of each pragma, class and instance as written,
// with its position, and each error with file, line and column. Types and values are checked
// by the consumer (the repository loader is one sink, the printer tests use is another).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wbemcli.h>

namespace wbem {

struct SourcePos {
  std::string file;
  int line = 0;
  int column = 0;
};

struct MofInstance;

struct MofLiteral {
  enum Kind { Null, Bool, Integer, Real, String, Char, Alias, Array, Instance };
  Kind kind = Null;
  bool boolean = false;
  bool negative = false;     // Integer: sign and magnitude
  uint64_t magnitude = 0;
  double real = 0;
  std::u16string text;       // String (concatenated, unescaped), Alias name (without '$')
  char16_t character = 0;    // Char
  std::vector<MofLiteral> items;          // Array
  std::shared_ptr<MofInstance> instance;  // Instance (embedded object)
  SourcePos pos;
};

struct MofQualifier {
  std::u16string name;
  std::optional<MofLiteral> value;  // absent: a bare name, TRUE
  LONG flavor = WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
  SourcePos pos;
};

struct MofProperty {
  std::vector<MofQualifier> qualifiers;
  std::u16string type_name;  // "uint32", "string", "object", or the class of a reference
  bool reference = false;    // "Class ref Name"
  bool array = false;
  std::u16string name;
  std::optional<MofLiteral> default_value;
  SourcePos pos;       // of the property name
  SourcePos type_pos;  // of the type
};

struct MofClass {
  std::vector<MofQualifier> qualifiers;
  std::u16string name;
  std::u16string superclass;
  std::vector<MofProperty> properties;
  SourcePos pos;  // of the class name
};

struct MofPropertyValue {
  std::u16string name;
  MofLiteral value;
  SourcePos pos;
};

struct MofInstance {
  std::vector<MofQualifier> qualifiers;
  std::u16string class_name;
  std::u16string alias;  // without '$'; empty if none
  std::vector<MofPropertyValue> values;
  SourcePos pos;  // of the class name
};

struct MofPragma {
  std::u16string name;  // "namespace", "classflags", "include", ...
  std::vector<MofLiteral> args;
  SourcePos pos;
};

class MofSink {
 public:
  virtual ~MofSink() = default;
  virtual void on_pragma(const MofPragma& pragma) = 0;
  virtual void on_class(const MofClass& cls) = 0;
  virtual void on_instance(const MofInstance& instance) = 0;
  virtual void on_error(const std::string& file, int line, int column, const std::string& message) = 0;
};

}  // namespace wbem
