// The changes the cache tests make to a warmed repository, shared by the test (this process,
// another connection) and its child (another process).
#pragma once

#include <string_view>

#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"

namespace wbem::testchanges {

constexpr char16_t kNamespace[] = u"root\\Shared\\Cached";
constexpr char16_t kSchema[] = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\\\\Cached\")\n"
                               u"class QX_Item { [key] string Name; string Note; };\n"
                               u"class QX_Gone { [key] string Name; string Size; };\n"
                               u"instance of QX_Item { Name = \"one\"; Note = \"before\"; };\n"
                               u"instance of QX_Item { Name = \"two\"; };\n";
constexpr char16_t kRedefined[] = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\\\\Cached\")\n"
                                  u"class QX_Item { [key] string Name; string Note; uint32 Batch; };\n";

constexpr char16_t kRetyped[] = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\\\\Cached\")\n"
                                u"class QX_Gone { [key] string Name; uint32 Size; };\n";

constexpr char16_t kChangedInstance[] = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\\\\Cached\")\n"
                                        u"instance of QX_Item { Name = \"one\"; Note = \"after\"; };\n";

constexpr char16_t kRecreatedInstance[] = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\\\\Cached\")\n"
                                          u"instance of QX_Item { Name = \"two\"; Note = \"again\"; };\n";

// Stores one MOF text's instances.
inline Status Load(Repository& repo, const char16_t* mof) {
  const MofLoadResult loaded = CompileMofText(mof, "instance.mof", repo);
  if (!loaded.ok()) return MakeError(loaded.code, loaded.errors.front().text());
  return Ok();
}

// "namespace" deletes the namespace, "class" deletes QX_Gone, "redefine" adds Batch to QX_Item,
// "retype" makes QX_Gone's Size a number, "instances" sets QX_Item "one"'s Note to "after"
// and deletes QX_Item "two"; each alone: "modify" (one's Note to "after"), "delete" (two),
// "recreate" (two, with Note "again").
inline Status Apply(Repository& repo, std::string_view what) {
  if (what == "namespace") return repo.delete_namespace(kNamespace);
  if (what == "class") return repo.delete_class(kNamespace, u"QX_Gone");
  if (what == "redefine" || what == "retype") {
    const MofLoadResult loaded = CompileMofText(what == "redefine" ? kRedefined : kRetyped, "redefined.mof", repo);
    if (!loaded.ok()) return MakeError(loaded.code, loaded.errors.front().text());
    return Ok();
  }
  if (what == "instances") {
    WBEM_RETURN_IF_ERROR(Load(repo, kChangedInstance));
    return repo.delete_instance(kNamespace, ObjectPath::parse(u"QX_Item.Name=\"two\"").value());
  }
  if (what == "modify") return Load(repo, kChangedInstance);
  if (what == "delete") return repo.delete_instance(kNamespace, ObjectPath::parse(u"QX_Item.Name=\"two\"").value());
  if (what == "recreate") return Load(repo, kRecreatedInstance);
  return MakeError(WBEM_E_INVALID_PARAMETER, "unknown change " + std::string(what));
}

}  // namespace wbem::testchanges
