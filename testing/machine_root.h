// A fresh machine root for one test: a temporary directory, set as WMIHOST_ROOT for this
// process and the processes it starts, removed again at the end of the test.
#pragma once

#include <string>

namespace qxtesting {

class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  // The root inside `parent` (a file system of the test's own) instead of the temp folder.
  explicit ScopedMachineRoot(const std::string& parent);
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
  std::string mPrevious;
  bool mHadPrevious = false;
};

}  // namespace qxtesting
