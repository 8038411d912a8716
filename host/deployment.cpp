#include "deployment.h"

#include <utf.h>

#include "deployment_mof.h"
#include "wmi_client.h"
#include "wbem/mof/mof_loader.h"

namespace host {

bool CompileDeployment(wbem::Repository& repo, std::vector<std::string>& errors) {
  for (const MofFile& file : DeploymentMof()) {
    const wbem::MofLoadResult result = wbem::CompileMofText(platform::ToUtf16(file.text), std::string(file.name), repo);
    if (result.code == WBEM_E_OUT_OF_DISK_SPACE) {
      // Not a fault of the MOF: the repository had no room for it.
      errors.push_back("cannot store " + std::string(file.name) + " in the repository: " + HResultText(result.code));
      return false;
    }
    for (const wbem::MofDiagnostic& error : result.errors) errors.push_back(error.text());
    if (!result.ok()) return false;
  }
  return true;
}

}  // namespace host
