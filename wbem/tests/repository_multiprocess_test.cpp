// Real processes on one machine's repository: writers at the same time lose nothing, and a
// writer killed in the middle of a transaction leaves whole batches and an openable store.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/repository/repository.h"

namespace wbem {
namespace {

// Starts the test's child program; its stdout goes to *stdoutRead when asked for.
pid_t Spawn(const std::vector<std::string>& args, int* stdoutRead = nullptr) {
  return qxtesting::SpawnChild(qxtesting::BuildPath("wbem/wbem_repository_child"), args, stdoutRead);
}

using qxtesting::WaitExit;

TEST(RepositoryProcesses, ConcurrentWritersShareOneRepository) {
  qxtesting::ScopedMachineRoot root;
  constexpr int kWriters = 4;
  constexpr int kCount = 60;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) pids.push_back(Spawn({"writer", std::to_string(i), std::to_string(kCount)}));
  for (pid_t p : pids) EXPECT_EQ(WaitExit(p), 0);

  // This process sees what the others stored, and they saw each other's class.
  auto repo = Repository::ForMachine();
  ASSERT_TRUE(repo) << repo.error().message;
  auto items = (*repo)->instances(u"root\\Shared", u"QX_Item");
  ASSERT_TRUE(items) << items.error().message;
  std::set<std::u16string> names;
  for (const ObjectPtr& o : *items) names.insert(*o->find_value(u"Name")->as_string());
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters * kCount));
  EXPECT_TRUE(names.count(u"w3_59"));
}

TEST(RepositoryProcesses, SchemaChangedByAnotherProcessIsSeen) {
  qxtesting::ScopedMachineRoot root;
  auto repo = Repository::ForMachine();
  ASSERT_TRUE(repo);
  ASSERT_TRUE(CompileMofText(u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\")\nclass QX_Item { [key] string Name; };",
                             "old.mof", **repo)
                  .ok());
  ASSERT_FALSE((*(*repo)->get_class(u"root\\Shared", u"QX_Item"))->find_property(u"Batch"));
  // The child redefines the class (adding Batch) and stores items.
  EXPECT_EQ(WaitExit(Spawn({"writer", "x", "3"})), 0);
  auto cls = (*repo)->get_class(u"root\\Shared", u"QX_Item");
  ASSERT_TRUE(cls);
  EXPECT_TRUE((*cls)->find_property(u"Batch"));
  auto items = (*repo)->instances(u"root\\Shared", u"QX_Item");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 3u);
}

TEST(RepositoryProcesses, WriterKilledMidTransactionLeavesWholeBatches) {
  qxtesting::ScopedMachineRoot root;
  {
    auto repo = Repository::ForMachine();
    ASSERT_TRUE(repo);
    ASSERT_TRUE(
        CompileMofText(u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Shared\")\nclass QX_Item { [key] string Name; uint32 Batch; };",
                       "schema.mof", **repo)
            .ok());
  }
  int out = -1;
  const pid_t pid = Spawn({"batches"}, &out);
  ASSERT_GT(pid, 0);
  char buf[8];
  int committed = 0;
  while (committed < 20 && read(out, buf, 1) == 1) ++committed;
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
  while (read(out, buf, 1) == 1) ++committed;
  close(out);
  ASSERT_EQ(committed >= 20, true);

  auto repo = Repository::ForMachine();
  ASSERT_TRUE(repo) << repo.error().message;
  auto items = (*repo)->instances(u"root\\Shared", u"QX_Item");
  ASSERT_TRUE(items) << items.error().message;
  std::map<uint64_t, int> perBatch;
  for (const ObjectPtr& o : *items) ++perBatch[*o->find_value(u"Batch")->as_unsigned()];
  EXPECT_GE(perBatch.size(), static_cast<size_t>(committed));
  for (const auto& [batch, n] : perBatch) EXPECT_EQ(n, 10) << "batch " << batch;
  // And it still takes writes.
  Object more = Object::MakeInstance((*repo)->get_class(u"root\\Shared", u"QX_Item").value());
  ASSERT_TRUE(more.put(u"Name", Value::String(u"after")).ok());
  EXPECT_TRUE((*repo)->put_instance(u"root\\Shared", more));
}

}  // namespace
}  // namespace wbem
