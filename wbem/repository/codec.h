// The repository's record format: a compact, versioned binary encoding of class declarations
// and instances. Instances store the values set on them by property name, so a record stays
// readable after its class gains or loses properties. Decoding checks every length and tag:
// a damaged record is an error (WBEM_E_INVALID_OBJECT), never a crash.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wbem/object/class_def.h"
#include "wbem/object/object.h"

namespace wbem {

// Finds the class of an embedded object while decoding.
using ClassLookup = std::function<Result<ClassPtr>(std::u16string_view ns, std::u16string_view cls)>;

std::string EncodeClassDecl(const ClassDecl& decl);
Result<ClassDecl> DecodeClassDecl(std::string_view blob);

// An instance record: its class and the values set on it.
std::string EncodeInstance(const Object& instance);
struct InstanceRecord {
  std::u16string class_name;
  std::vector<std::pair<std::u16string, Value>> values;
};
Result<InstanceRecord> DecodeInstance(std::string_view blob, const ClassLookup& lookup);

// Builds the instance of `cls` from a record: values of properties the class no longer has
// are dropped, values of a changed type are converted where possible, else dropped.
Object InstanceFromRecord(const ClassPtr& cls, const InstanceRecord& record);

}  // namespace wbem
