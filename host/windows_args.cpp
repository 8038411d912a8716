/*
 * Splits one command-line word into an option name and an optional value, or returns it as a plain
 * word.
 */
#include "windows_args.h"

#include <algorithm>

namespace host {

namespace {

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '?'; }

}  // namespace

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

WindowsArg ReadWindowsArg(const std::string& word) {
  WindowsArg arg{word, false, {}, std::nullopt};
  if (word.size() < 2 || (word[0] != '/' && word[0] != '-')) return arg;
  const size_t colon = word.find(':');
  // Only the first colon splits: "/N:a:b" gives the name "n" and the value "a:b", while "/n:"
  // gives an empty value, not none.
  const std::string name = word.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsNameChar)) return arg;
  arg.isOption = true;
  arg.name = AsciiLower(name);
  if (colon != std::string::npos) arg.value = word.substr(colon + 1);
  return arg;
}

}  // namespace host
