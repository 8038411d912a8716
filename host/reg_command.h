// `wmihost reg`: the registry command line Windows administrators know from reg.exe.
//
//   reg query  KEY [/v NAME | /ve] [/s]
//   reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg import FILE
//   reg export KEY FILE [/y]
//
// KEY starts with a root, long or short: HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),
// HKEY_CLASSES_ROOT (HKCR), HKEY_USERS (HKU), HKEY_CURRENT_CONFIG (HKCC). Options take / or -
// and any case; a word is an option only when it is made of letters (/v, -F), so FILE may be a
// POSIX path (/tmp/wbem.reg). FILE is a path of this machine, not a Windows path. Exit codes: 0 success, 1 failure (a missing key or value, a refused change,
// an answer "no" to a confirmation), 2 a usage error (a one-line message naming the problem,
// then the operation's usage, on `err`). /? prints the usage and succeeds.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace host {

// args: everything after the word "reg". Confirmation questions read `in`.
int RunRegCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
// The same, asking on the process's standard input.
int RunRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace host
