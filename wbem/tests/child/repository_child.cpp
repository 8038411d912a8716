// Child process of the repository's multi-process tests; it uses the repository of the
// machine root it inherits (WMIHOST_ROOT).
//   wbem_repository_child writer <id> <count>: stores QX_Item.Name="w<id>_<i>" one at a time.
//   wbem_repository_child change <what>: one of the changes of cached_changes.h.
//   wbem_repository_child batches: stores batches of 10 items in one transaction each and
//     writes one byte to stdout after each commit, until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wbem/mof/mof_loader.h"
#include "wbem/tests/child/cached_changes.h"
#include "wbem/object/names.h"

namespace {

using namespace wbem;

constexpr char16_t kSchema[] = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\")\n"
                               u"class QX_Item { [key] string Name; uint32 Batch; };\n";

// Prints what failed and gives the exit status that says so.
int ReportFailure(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message.c_str());
  return 10;
}

Object Item(const ClassPtr& cls, const std::string& name, uint32_t batch) {
  Object o = Object::MakeInstance(cls);
  (void)o.put(u"Name", Value::String(FromUtf8(name)));
  (void)o.put(u"Batch", Value::Unsigned(batch));
  return o;
}

int Writer(const std::string& id, int count) {
  auto repo = Repository::ForMachine();
  if (!repo) return ReportFailure("open", repo.error());
  MofLoadResult loaded = CompileMofText(kSchema, "shared.mof", **repo);
  if (!loaded.ok()) return ReportFailure("mof", Error{loaded.code, loaded.errors.front().text()});
  auto cls = (*repo)->get_class(u"root\\Shared", u"QX_Item");
  if (!cls) return ReportFailure("class", cls.error());
  for (int i = 0; i < count; ++i) {
    auto put = (*repo)->put_instance(u"root\\Shared", Item(*cls, "w" + id + "_" + std::to_string(i), 0));
    if (!put) return ReportFailure("put", put.error());
  }
  return 0;
}

int Batches() {
  auto repo = Repository::ForMachine();
  if (!repo) return ReportFailure("open", repo.error());
  auto cls = (*repo)->get_class(u"root\\Shared", u"QX_Item");
  if (!cls) return ReportFailure("class", cls.error());
  for (uint32_t batch = 0;; ++batch) {
    auto txn = (*repo)->begin();
    if (!txn) return ReportFailure("begin", txn.error());
    for (int i = 0; i < 10; ++i) {
      auto put = (*txn)->put_instance(u"root\\Shared", Item(*cls, "b" + std::to_string(batch) + "_" + std::to_string(i), batch));
      if (!put) return ReportFailure("put", put.error());
    }
    if (Status s = (*txn)->commit(); !s) return ReportFailure("commit", s.error());
    if (write(STDOUT_FILENO, "+", 1) != 1) return 12;
  }
}

int Change(const char* what) {
  auto repo = Repository::ForMachine();
  if (!repo) return ReportFailure("open", repo.error());
  if (Status s = testchanges::Apply(**repo, what); !s) return ReportFailure("change", s.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "writer" && argc == 4) return Writer(argv[2], std::atoi(argv[3]));
  if (mode == "batches") return Batches();
  if (mode == "change" && argc == 3) return Change(argv[2]);
  std::fprintf(stderr, "usage: wbem_repository_child writer <id> <count> | change <what> | batches\n");
  return 2;
}
