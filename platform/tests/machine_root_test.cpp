/*
 * Checks that the root set up by the scoped helper is what MachineRoot() returns, and exists as a
 * directory.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "machine.h"
#include "testing/machine_root.h"

namespace {

TEST(MachineRoot, ComesFromTheEnvironmentAndExists) {
  qxtesting::ScopedMachineRoot root;
  EXPECT_EQ(platform::MachineRoot(), root.path());
  struct stat st {};
  ASSERT_EQ(stat(root.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
