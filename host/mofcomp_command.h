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
#include <vector>

namespace host {

// args: everything after the word "mofcomp".
int RunMofcompCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace host
