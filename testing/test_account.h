// A second account (and a group) for tests of what other accounts may do: made with useradd
// and groupadd under a name that carries this process's id, removed again at the end. Only
// root can make them; `skipReason()` says why one could not be made, for GTEST_SKIP.
#pragma once

#include <sys/types.h>

#include <string>

namespace qxtesting {

class ScopedTestGroup {
 public:
  explicit ScopedTestGroup(const std::string& tag);
  ~ScopedTestGroup();
  ScopedTestGroup(const ScopedTestGroup&) = delete;
  ScopedTestGroup& operator=(const ScopedTestGroup&) = delete;

  [[nodiscard]] explicit operator bool() const { return mMade && mSkipReason.empty(); }
  const std::string& skipReason() const { return mSkipReason; }
  const std::string& name() const { return mName; }

 private:
  std::string mName, mSkipReason;
  bool mMade = false;
};

class ScopedTestAccount {
 public:
  // A system account without a home folder or a login shell; a member of `group` when given.
  explicit ScopedTestAccount(const std::string& tag, const std::string& group = "");
  ~ScopedTestAccount();
  ScopedTestAccount(const ScopedTestAccount&) = delete;
  ScopedTestAccount& operator=(const ScopedTestAccount&) = delete;

  [[nodiscard]] explicit operator bool() const { return mMade && mSkipReason.empty(); }
  const std::string& skipReason() const { return mSkipReason; }
  const std::string& name() const { return mName; }
  uid_t uid() const { return mUid; }
  gid_t gid() const { return mGid; }

 private:
  std::string mName, mSkipReason;
  uid_t mUid = 0;
  gid_t mGid = 0;
  bool mMade = false;
};

}  // namespace qxtesting
