// Local accounts for tests that need another user than the one running them: made with
// useradd for one test, under a name of their own (the test's process id in it), and removed
// again at the end. Only root can make them; Create says why not otherwise.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qxtesting {

class ScopedTestAccount {
 public:
  // A new account "qx<tag><pid>" with a group of its own and `groups` besides. Null, with the
  // reason in `whyNot`, when it cannot be made (not root, no useradd).
  static std::unique_ptr<ScopedTestAccount> Create(const std::string& tag, const std::vector<std::string>& groups,
                                                   std::string& whyNot);
  ~ScopedTestAccount();
  ScopedTestAccount(const ScopedTestAccount&) = delete;
  ScopedTestAccount& operator=(const ScopedTestAccount&) = delete;

  const std::string& name() const { return mName; }
  uid_t uid() const { return mUid; }
  gid_t gid() const { return mGid; }

 private:
  ScopedTestAccount(std::string name, uid_t uid, gid_t gid) : mName(std::move(name)), mUid(uid), mGid(gid) {}
  std::string mName;
  uid_t mUid;
  gid_t mGid;
};

// A local group "qx<tag><pid>" for one test, removed at the end.
class ScopedTestGroup {
 public:
  static std::unique_ptr<ScopedTestGroup> Create(const std::string& tag, std::string& whyNot);
  ~ScopedTestGroup();
  ScopedTestGroup(const ScopedTestGroup&) = delete;
  ScopedTestGroup& operator=(const ScopedTestGroup&) = delete;

  const std::string& name() const { return mName; }

 private:
  explicit ScopedTestGroup(std::string name) : mName(std::move(name)) {}
  std::string mName;
};

// Runs `body` in a forked child that has become `account` (its groups, then its group, then
// its user): the child's exit code is what `body` returns; 128 + signal if it dies, -1 when the
// child cannot be started or cannot take on the account.
int RunAs(const ScopedTestAccount& account, const std::function<int()>& body);

}  // namespace qxtesting
