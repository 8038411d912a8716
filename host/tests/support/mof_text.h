// MOF text compiled straight into a test machine's repository, without a file or the
// mofcomp command line in between.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <holders.h>
#include <wbemcli.h>

namespace wbem {
class Repository;
}

namespace host::testing {

// Compiles `text` into the repository of the current machine root, all or nothing. `name`
// stands for the file in messages. False, with the "name:line:column: message" texts added
// to `errors`, when it did not compile or the repository could not be opened.
bool CompileMofIntoMachine(std::u16string_view text, const std::string& name, std::vector<std::string>& errors);

// A repository opened at `dir` with `text` compiled into it; null (and a test failure) when
// either did not work.
std::shared_ptr<wbem::Repository> RepositoryWithMof(const std::string& dir, std::u16string_view text);
// The class `name` of root\\default as the service hands it out; null (and a test failure)
// when there is none.
com_ptr<IWbemClassObject> ClassObjectOf(wbem::Repository& repo, std::u16string_view name);

}  // namespace host::testing
