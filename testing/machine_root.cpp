/*
 * Creates a temporary directory, points WMIHOST_ROOT at it and, on destruction, puts the variable
 * back before deleting the tree.
 */
#include "testing/machine_root.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "machine.h"

namespace qxtesting {

ScopedMachineRoot::ScopedMachineRoot() : ScopedMachineRoot(std::filesystem::temp_directory_path().string()) {}

ScopedMachineRoot::ScopedMachineRoot(const std::string& parent) {
  std::string pattern = (std::filesystem::path(parent) / "qxroot-XXXXXX").string();
  // A throw here leaves the environment untouched, as no destructor will run to restore it.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  mPath = pattern;
  if (const char* prev = getenv("WMIHOST_ROOT")) {
    // Tells a variable set to an empty string from one that was unset.
    mHadPrevious = true;
    mPrevious = prev;
  }
  setenv("WMIHOST_ROOT", mPath.c_str(), 1);
  platform::ResetMachineRootForTesting();
}

ScopedMachineRoot::~ScopedMachineRoot() {
  if (mHadPrevious)
    setenv("WMIHOST_ROOT", mPrevious.c_str(), 1);
  else
    unsetenv("WMIHOST_ROOT");
  platform::ResetMachineRootForTesting();
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

}  // namespace qxtesting
