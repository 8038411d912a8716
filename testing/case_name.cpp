/*
 * Builds test names in one pass over the text: a run of characters other than ASCII letters and
 * digits is only remembered, and becomes one underscore when a kept character follows.
 */
#include "testing/case_name.h"

#include <type_traits>

namespace qxtesting {
namespace {

bool IsNameCharacter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

template <typename Char>
std::string Sanitise(std::basic_string_view<Char> text) {
  std::string name;
  bool pendingSeparator = false;
  for (Char c : text) {
    if (!IsNameCharacter(static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(c)))) {
      pendingSeparator = true;
      continue;
    }
    // "(a = 1)" gives "a_1": the leading run is dropped because name is still empty, the last one
    // because nothing follows it.
    if (pendingSeparator && !name.empty()) name += '_';
    pendingSeparator = false;
    name += static_cast<char>(c);
  }
  return name.empty() ? "_" : name;
}

}  // namespace

std::string CaseName(std::string_view text) { return Sanitise(text); }
std::string CaseName(std::u16string_view text) { return Sanitise(text); }

}  // namespace qxtesting
