// MOF text compiled straight into a test machine's repository, without a file or the
// mofcomp command line in between.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host::testing {

// Compiles `text` into the repository of the current machine root, all or nothing. `name`
// stands for the file in messages. False, with the "name:line:column: message" texts added
// to `errors`, when it did not compile or the repository could not be opened.
bool CompileMofIntoMachine(std::u16string_view text, const std::string& name, std::vector<std::string>& errors);

}  // namespace host::testing
