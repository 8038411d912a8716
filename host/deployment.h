// Compiling the embedded deployment into a machine's repository.
#pragma once

#include <string>
#include <vector>

#include "wbem/repository/repository.h"

namespace host {

// Compiles every deployment MOF file in order. Each file loads as a whole or not at all;
// the errors come back as file:line:column texts.
bool CompileDeployment(wbem::Repository& repo, std::vector<std::string>& errors);

}  // namespace host
