// The embedded deployment compiles with the real MOF compiler into a fresh repository and
// defines what the module reads and what the host serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "deployment.h"
#include "deployment_mof.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"
#include "wbem/repository/repository.h"

namespace host {
namespace {

class DeploymentTest : public ::testing::Test {
 protected:
  qxtesting::ScopedMachineRoot root_;
};

TEST_F(DeploymentTest, CompilesIntoAFreshRepositoryAndAgain) {
  auto repo = wbem::Repository::ForMachine();
  ASSERT_TRUE(repo.ok()) << repo.error().message;
  std::vector<std::string> errors;
  ASSERT_TRUE(CompileDeployment(*repo.value(), errors)) << (errors.empty() ? "" : errors.front());
  // A second run (every start of wmihost on a set-up machine) updates in place.
  ASSERT_TRUE(CompileDeployment(*repo.value(), errors)) << (errors.empty() ? "" : errors.front());
}

TEST_F(DeploymentTest, DefinesTheClassesTheModuleAndTheHostUse) {
  auto repo = wbem::Repository::ForMachine();
  ASSERT_TRUE(repo.ok());
  std::vector<std::string> errors;
  ASSERT_TRUE(CompileDeployment(*repo.value(), errors));
  struct Expected {
    const char16_t* ns;
    const char16_t* cls;
  };
  const Expected expected[] = {
      {u"root\\CIMv2", u"Win32_PerfFormattedData_PerfDisk_LogicalDisk"},
      {u"root\\CIMv2", u"DiskThreshEventConsumer"},
      {u"root\\QXQ", u"QX_DiskThresholdIndication"},
      {u"root\\QXQ", u"QX_ErrorMetadataForAlertIndication"},
      {u"root\\QXQ", u"QX_WinComputerSystem"},
      {u"root\\QXQ", u"QX_ComputerSystemPackage"},
      {u"root\\QXQ", u"QX_SoftwareIdentity"},
      {u"root\\QXQ\\default", u"QXVelDiskThresh"},
  };
  for (const Expected& e : expected) {
    EXPECT_TRUE(repo.value()->get_class(e.ns, e.cls).ok()) << "missing class";
  }
}

// wmihost compiles its embedded copy; what `cmake --install` puts beside it is that same text,
// with the documentation, where nobody takes it for configuration that wmihost reads.
TEST_F(DeploymentTest, InstallsTheEmbeddedFilesAsDocumentation) {
  const std::string prefix = root_.path() + "/prefix";
  const std::string install = "cmake --install " + qxtesting::BuildPath("") + " --prefix " + prefix + " >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  EXPECT_FALSE(std::filesystem::exists(prefix + "/share/wmihost/deploy"));
  for (const MofFile& file : DeploymentMof()) {
    std::ifstream in(prefix + "/share/doc/wmihost/deploy/" + std::string(file.name), std::ios::binary);
    ASSERT_TRUE(in) << file.name;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, file.text) << file.name;
  }
}

}  // namespace
}  // namespace host
