#include "host/tests/support/mof_text.h"

#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"

namespace host::testing {

bool CompileMofIntoMachine(std::u16string_view text, const std::string& name, std::vector<std::string>& errors) {
  auto repo = wbem::Repository::ForMachine();
  if (!repo) {
    errors.push_back(name + ": " + repo.error().message);
    return false;
  }
  const wbem::MofLoadResult result = wbem::CompileMofText(text, name, **repo);
  for (const wbem::MofDiagnostic& d : result.errors) errors.push_back(d.text());
  return result.ok();
}

}  // namespace host::testing
