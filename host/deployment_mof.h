// The deployment MOF files that wmihost compiles into a fresh machine's repository.
#pragma once

#include <string_view>
#include <vector>

namespace host {

struct MofFile {
  std::string_view name;  // file name under host/deploy/, e.g. "20-cimv2.mof"
  std::string_view text;
};

// In compilation order.
const std::vector<MofFile>& DeploymentMof();

}  // namespace host
