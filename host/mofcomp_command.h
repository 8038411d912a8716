// `wmihost mofcomp`: the MOF compiler command line administrators know from mofcomp.exe.
//
//   mofcomp [-check] [-N:namespace] [-class:createonly|updateonly|forceupdate]
//           [-instance:createonly|updateonly] file.mof ...
//
// Each file is compiled into this machine's repository as one transaction: a file with an
// error loads nothing, and the files after it are not compiled. -check parses and checks
// every file against the repository and stores nothing. -N gives the namespace used until a
// file's `#pragma namespace` (default root\default). Options take - or / and any case; FILE
// is a path of this machine. Errors are "file:line:column: message" lines on `err`.
// Exit codes: 0 success, 1 a file did not compile (or the repository failed), 2 a usage
// error. -? prints the usage and succeeds.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// args: everything after the word "mofcomp".
int RunMofcompCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Compiles MOF text (e.g. a deployment carried inside the program) into the repository of
// the current machine root, all or nothing. `name` stands for the file in messages. False
// with the "name:line:column: message" texts in `errors` when it did not compile.
bool CompileMofIntoMachine(std::u16string_view text, const std::string& name, std::vector<std::string>& errors);

}  // namespace host
