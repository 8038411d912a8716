/*
 * Compiles MOF text into a repository and hands its classes to tests. One helper uses the
 * machine's own repository and returns its messages to the caller. The other two work on a
 * repository opened at a given folder and report problems as test failures, so a caller there has
 * only a null to check for.
 */
#include "host/tests/support/mof_text.h"

#include <gtest/gtest.h>

#include "wbem/mof/mof_loader.h"
#include "wbem/repository/repository.h"
#include "wbem/service/class_object.h"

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

std::shared_ptr<wbem::Repository> RepositoryWithMof(const std::string& dir, std::u16string_view text) {
  auto repo = wbem::Repository::Open(dir);
  if (!repo) {
    ADD_FAILURE() << dir << ": " << repo.error().message;
    return nullptr;
  }
  const wbem::MofLoadResult result = wbem::CompileMofText(text, "test.mof", **repo);
  // ADD_FAILURE does not end the test, so each diagnostic is listed before the null is returned.
  for (const wbem::MofDiagnostic& d : result.errors) ADD_FAILURE() << d.text();
  return result.ok() ? *repo : nullptr;
}

com_ptr<IWbemClassObject> ClassObjectOf(wbem::Repository& repo, std::u16string_view name) {
  com_ptr<IWbemClassObject> out;
  auto cls = repo.get_class(u"root\\default", name);
  if (!cls || FAILED(wbem::MakeClassObject(wbem::Object::ClassObject(*cls), out.put()))) {
    ADD_FAILURE() << "no class object for this class";
    return nullptr;
  }
  return out;
}

}  // namespace host::testing
