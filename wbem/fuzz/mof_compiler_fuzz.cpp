// libFuzzer target for the MOF compiler: any bytes, decoded as a MOF file is (UTF-8, or UTF-16
// with a byte order mark), are parsed and checked against a repository holding a few classes,
// without storing anything (a -check run), so every statement meets the type and alias checks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wbem/mof/mof_lexer.h"
#include "wbem/mof/mof_loader.h"

namespace {

wbem::Repository& Repo() {
  static std::shared_ptr<wbem::Repository> repo = [] {
    char dir[] = "/tmp/mof-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    auto r = wbem::Repository::Open(dir);
    if (!r) std::abort();
    auto loaded = wbem::CompileMofText(u"class QX_Base { [key] string Name; uint32 V; };\n"
                                       u"class QX_Disk : QX_Base { string Tags[]; QX_Base ref Other; };\n"
                                       u"instance of QX_Disk { Name = \"C:\"; };\n",
                                       "seed.mof", **r);
    if (!loaded.ok()) std::abort();
    return *r;
  }();
  return *repo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = wbem::DecodeMofBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  wbem::MofLoadOptions options;
  options.check_only = true;
  const wbem::MofLoadResult r = wbem::CompileMofText(text, "fuzz.mof", Repo(), options);
  if (!r.ok() && r.errors.front().text().empty()) std::abort();
  return 0;
}
