// The system classes every namespace has: the namespace entry, the event classes, provider
// registration and permanent subscription classes, and the status classes, with the
// properties WMI gives them.
#pragma once

#include <vector>

#include "wbem/object/class_def.h"

namespace wbem {

// Bumped whenever the definitions change: a repository then updates every namespace.
inline constexpr int kSystemClassesVersion = 1;

// In dependency order (parents first).
const std::vector<ClassDecl>& SystemClassDecls();

}  // namespace wbem
