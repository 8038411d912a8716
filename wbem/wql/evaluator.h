// Decides whether one object satisfies a WHERE condition, reading every value through the
// object's ValueSource. Comparisons follow WMI: text without regard to case, numbers by value,
// NULL equal only to NULL and ordered against nothing.
#pragma once

#include <string_view>

#include "wbem/wql/ast.h"
#include "wbem/wql/source.h"

namespace wbem::wql {

bool evaluate(const Expr& condition, const ValueSource& object);

// The value a path names (TargetInstance.Name walks into the embedded object); NULL when a
// step is missing or not an object. __THIS is the object itself.
Value read_path(const PropertyPath& path, const ValueSource& object);

// WQL LIKE without regard to case: % any run, _ any one character, [abc] [a-z] one of a set,
// [^x] one not in it. A '[' without its ']' matches itself.
bool like(std::u16string_view text, std::u16string_view pattern);

}  // namespace wbem::wql
