// Names for the cases of parameterised suites: built from the case's own texts, so they stay
// the same from build to build and a failing case can be named and re-run on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qxtesting {

// `text` as a test name: letters and digits kept, every other run of characters (spaces,
// punctuation, anything beyond ASCII) one underscore, none at either end. "_" when nothing
// is left, since a name may not be empty.
std::string CaseName(std::string_view text);
std::string CaseName(std::u16string_view text);

// The parts' names joined with underscores: for tables whose cases differ in more than one
// field.
template <typename First, typename Second, typename... Rest>
std::string CaseName(const First& first, const Second& second, const Rest&... rest) {
  std::string name = CaseName(first) + '_' + CaseName(second);
  ((name += '_', name += CaseName(rest)), ...);
  return name;
}

// For tables keyed by raw input, where two cases may differ only in punctuation: the case's
// position in its table first ("07_SELECT_FROM_D_WHERE_a_1"), so names stay unique.
template <typename... Parts>
std::string NumberedCaseName(size_t index, const Parts&... parts) {
  std::string number = std::to_string(index);
  if (number.size() < 2) number.insert(0, 1, '0');
  return number + '_' + CaseName(parts...);
}

}  // namespace qxtesting
