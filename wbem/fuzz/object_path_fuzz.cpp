// libFuzzer target for object paths: any bytes, read as UTF-16 (or UTF-8 when odd), are
// parsed as an object path and as a namespace path; a path that parses must format to text
// that parses back to the same path, and binding it to a small class must not fail badly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wbem/object/names.h"
#include "wbem/path/object_path.h"

namespace {

using namespace wbem;

const ClassDef& TwoKeys() {
  static const ClassPtr cls = [] {
    ClassDecl decl;
    decl.name = u"K";
    Qualifier key{u"key", CIM_BOOLEAN, Value::Bool(true), WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS};
    PropertyDecl a{u"A", CIM_STRING, Value::Null(), {}, {}};
    a.qualifiers.set(key);
    PropertyDecl b{u"B", CIM_SINT32, Value::Null(), {}, {}};
    b.qualifiers.set(key);
    decl.properties = {a, b};
    auto r = ClassDef::Resolve(decl, nullptr, u"root");
    if (!r) std::abort();
    return *r;
  }();
  return *cls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  if (size % 2 == 0) {
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  } else {
    text = FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  auto path = ObjectPath::parse(text);
  if (path) {
    const std::u16string canonical = path->to_string();
    auto again = ObjectPath::parse(canonical);
    if (!again || !(*again == *path) || again->to_string() != canonical) std::abort();
    auto bound = path->bound_to(TwoKeys());
    if (bound && bound->keys().size() != 2) std::abort();
  }
  (void)ObjectPath::parse_namespace(text);
  (void)NormalizeNamespace(text);
  return 0;
}
