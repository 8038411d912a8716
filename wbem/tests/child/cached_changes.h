// The changes the cache tests make to a warmed repository, shared by the test (this process,
// another connection) and its child (another process).
#pragma once

#include <string_view>

#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"

namespace wbem::testchanges {

constexpr char16_t kNamespace[] = u"root\\Shared\\Cached";
constexpr char16_t kSchema[] = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\\\\Cached\")\n"
                               u"class QX_Item { [key] string Name; };\n"
                               u"class QX_Gone { [key] string Name; };\n";
constexpr char16_t kRedefined[] = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\\\\Cached\")\n"
                                  u"class QX_Item { [key] string Name; uint32 Batch; };\n";

// "namespace" deletes the namespace, "class" deletes QX_Gone, "redefine" adds Batch to QX_Item.
inline Status Apply(Repository& repo, std::string_view what) {
  if (what == "namespace") return repo.delete_namespace(kNamespace);
  if (what == "class") return repo.delete_class(kNamespace, u"QX_Gone");
  if (what == "redefine") {
    const MofLoadResult loaded = CompileMofText(kRedefined, "redefined.mof", repo);
    if (!loaded.ok()) return MakeError(loaded.code, loaded.errors.front().text());
    return Ok();
  }
  return MakeError(WBEM_E_INVALID_PARAMETER, "unknown change " + std::string(what));
}

}  // namespace wbem::testchanges
