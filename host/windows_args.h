// The Windows-style command lines that `reg` and `mofcomp` keep: options are /name or -name in
// any case, perhaps with ":value". Only a name made of letters (or "?") makes a word an option,
// so a POSIX path such as /tmp/x.reg stays a plain word.
#pragma once

#include <optional>
#include <string>

namespace host {

struct WindowsArg {
  std::string word;  // as given
  bool isOption = false;
  std::string name;                  // lower case, without the leading / or -
  std::optional<std::string> value;  // what follows ':', as given
};

WindowsArg ReadWindowsArg(const std::string& word);

// A-Z to a-z only: option names and answers are ASCII, and the locale must not change them.
std::string AsciiLower(std::string text);

}  // namespace host
