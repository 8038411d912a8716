// Real processes on one machine's repository: writers at the same time lose nothing, and a
// writer killed in the middle of a transaction leaves whole batches and an openable store.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "holders.h"
#include "testing/child_process.h"
#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"
#include "wbem/repository/repository.h"
#include "wbem/service/service.h"
#include "wbem/tests/child/cached_changes.h"

namespace wbem {
namespace {

// Starts the test's child program; its stdout goes to *stdoutRead when asked for.
pid_t Spawn(const std::vector<std::string>& args, int* stdoutRead = nullptr) {
  return qxtesting::SpawnChild(qxtesting::BuildPath("wbem/wbem_repository_child"), args, stdoutRead);
}

using qxtesting::WaitExit;

// Classes every namespace has from the start.
size_t SystemClassCount(Repository& repo) { return repo.subclasses(u"root", u"", true).value().size(); }

// The Note of the cache tests' QX_Item `name`, or "(none)".
std::u16string NoteOf(Repository& repo, std::u16string_view name) {
  auto path = ObjectPath::parse(u"QX_Item.Name=\"" + std::u16string(name) + u"\"");
  auto item = repo.get_instance(testchanges::kNamespace, *path);
  if (!item) return u"(none)";
  const Value* note = (*item)->find_value(u"Note");
  return note && note->as_string() ? *note->as_string() : u"(none)";
}

// Who makes a change the caches must see.
enum class By { ThisConnection, OtherConnection, OtherProcess };
constexpr By kEveryone[] = {By::ThisConnection, By::OtherConnection, By::OtherProcess};

std::string NameOf(By by) {
  return by == By::ThisConnection ? "this connection" : by == By::OtherConnection ? "another connection" : "another process";
}

// Makes the cache tests' change `what` (cached_changes.h) as `by` says; `repo` is this connection.
void ApplyAs(By by, Repository& repo, const qxtesting::ScopedMachineRoot& root, const char* what) {
  if (by == By::ThisConnection) {
    ASSERT_TRUE(testchanges::Apply(repo, what));
  } else if (by == By::OtherConnection) {
    auto other = Repository::Open(root.path() + "/wbem");
    ASSERT_TRUE(other) << other.error().message;
    ASSERT_TRUE(testchanges::Apply(**other, what));
  } else {
    ASSERT_EQ(WaitExit(Spawn({"change", what})), 0);
  }
}

// The machine root's repository with the cache tests' schema, and a service over its namespace.
void OpenCached(std::shared_ptr<Repository>& repo, com_ptr<IWbemServices>* services) {
  auto opened = Repository::ForMachine();
  ASSERT_TRUE(opened) << opened.error().message;
  repo = *opened;
  const MofLoadResult loaded = CompileMofText(testchanges::kSchema, "cached.mof", *repo);
  ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
  if (services) {
    ASSERT_EQ(MakeServices(std::make_shared<Service>(repo), testchanges::kNamespace, services->put()), S_OK);
  }
}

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

// Look-ups of namespaces, classes, instances by key and enumerations are answered from the caches while nothing was
// committed; a change by this connection, by another connection or by another process is
// seen by the very next look-up.
TEST(RepositoryProcesses, CachedLookUpsSeeEveryChange) {
  const struct {
    By by;
    const char* what;
  } cases[] = {
      {By::ThisConnection, "namespace"},  {By::ThisConnection, "class"},  {By::ThisConnection, "redefine"},
      {By::ThisConnection, "instances"},  {By::OtherConnection, "namespace"}, {By::OtherConnection, "class"},
      {By::OtherConnection, "redefine"},  {By::OtherConnection, "instances"}, {By::OtherProcess, "namespace"},
      {By::OtherProcess, "class"},        {By::OtherProcess, "redefine"},     {By::OtherProcess, "instances"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " changed by " + NameOf(c.by));
    qxtesting::ScopedMachineRoot root;
    std::shared_ptr<Repository> opened;
    ASSERT_NO_FATAL_FAILURE(OpenCached(opened, nullptr));
    Repository& repo = *opened;
    // Twice, so the second round is served by the caches.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(repo.namespace_name(u"ROOT\\shared\\cached").value(), testchanges::kNamespace);
      ASSERT_TRUE(repo.get_class(testchanges::kNamespace, u"QX_Gone"));
      ASSERT_FALSE(repo.get_class(testchanges::kNamespace, u"QX_Item").value()->find_property(u"Batch"));
      ASSERT_EQ(repo.subclasses(testchanges::kNamespace, u"", true).value().size(), 2u + SystemClassCount(repo));
      ASSERT_EQ(NoteOf(repo, u"one"), u"before");
      ASSERT_EQ(repo.instances(testchanges::kNamespace, u"QX_Item").value().size(), 2u);
      ASSERT_TRUE(repo.get_instance(testchanges::kNamespace, ObjectPath::parse(u"QX_Item.Name=\"two\"").value()));
    }

    ASSERT_NO_FATAL_FAILURE(ApplyAs(c.by, repo, root, c.what));

    const std::string what = c.what;
    EXPECT_EQ(repo.namespace_exists(testchanges::kNamespace), what != "namespace");
    EXPECT_EQ(repo.namespace_name(testchanges::kNamespace).code(), what == "namespace" ? WBEM_E_INVALID_NAMESPACE : S_OK);
    auto gone = repo.get_class(testchanges::kNamespace, u"QX_Gone");
    EXPECT_EQ(gone.code(), what == "namespace" ? WBEM_E_INVALID_NAMESPACE : what == "class" ? WBEM_E_NOT_FOUND : S_OK);
    auto two = repo.get_instance(testchanges::kNamespace, ObjectPath::parse(u"QX_Item.Name=\"two\"").value());
    EXPECT_EQ(two.code(), what == "namespace" ? WBEM_E_INVALID_NAMESPACE : what == "instances" ? WBEM_E_NOT_FOUND : S_OK);
    auto items = repo.instances(testchanges::kNamespace, u"QX_Item");
    EXPECT_EQ(items.code(), what == "namespace" ? WBEM_E_INVALID_NAMESPACE : S_OK);
    if (what != "namespace") {
      EXPECT_EQ(NoteOf(repo, u"one"), what == "instances" ? u"after" : u"before");
      ASSERT_TRUE(items);
      EXPECT_EQ(items->size(), what == "instances" ? 1u : 2u);
      EXPECT_EQ(items->front()->cls().find_property(u"Batch").has_value(), what == "redefine");
    }
    if (two) {
      EXPECT_EQ((*two)->cls().find_property(u"Batch").has_value(), what == "redefine");
    }
    auto item = repo.get_class(testchanges::kNamespace, u"QX_Item");
    if (what != "namespace") {
      ASSERT_TRUE(item) << item.error().message;
      EXPECT_EQ((*item)->find_property(u"Batch").has_value(), what == "redefine");
      EXPECT_EQ(repo.subclasses(testchanges::kNamespace, u"", true).value().size(),
                (what == "class" ? 1u : 2u) + SystemClassCount(repo));
    } else {
      EXPECT_FALSE(item);
      EXPECT_FALSE(repo.subclasses(testchanges::kNamespace, u"", true));
    }
  }
}

struct QueryOutcome {
  HRESULT code;
  size_t rows;
  bool operator==(const QueryOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const QueryOutcome& o) {
  return out << std::hex << "0x" << static_cast<uint32_t>(o.code) << std::dec << " with " << o.rows << " rows";
}

// A WQL query, forward only.
HRESULT Query(IWbemServices* services, const char16_t* query, com_ptr<IEnumWbemClassObject>& e) {
  const auto bstr = [](std::u16string_view s) { return unique_bstr(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))); };
  const unique_bstr language = bstr(u"WQL");
  const unique_bstr text = bstr(query);
  return services->ExecQuery(language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, e.put());
}

QueryOutcome RunQuery(IWbemServices* services, const char16_t* query) {
  com_ptr<IEnumWbemClassObject> e;
  if (const HRESULT hr = Query(services, query, e); FAILED(hr)) return {hr, 0};
  size_t rows = 0;
  for (;;) {
    IWbemClassObject* o = nullptr;
    ULONG n = 0;
    const HRESULT next = e->Next(WBEM_INFINITE, 1, &o, &n);
    if (n == 1) o->Release();
    rows += n;
    if (next != WBEM_S_NO_ERROR) break;
  }
  return {S_OK, rows};
}

// A query's plan is kept while the namespace's classes stay as they are; a class changed by
// this connection, another connection or another process changes the very next query.
TEST(RepositoryProcesses, KeptQueryPlansSeeEveryClassChange) {
  const char16_t* const queries[] = {
      u"SELECT * FROM QX_Gone WHERE Size = 'big'",      // a string literal: Size must be a string
      u"SELECT * FROM QX_Item WHERE Batch = 1",         // Batch must exist
      u"SELECT * FROM QX_Item WHERE Name = 'one'",      // by key
      u"SELECT * FROM QX_Item WHERE Note = 'after'",    // a scan
  };
  constexpr QueryOutcome kNone{S_OK, 0}, kOne{S_OK, 1}, kBadQuery{WBEM_E_INVALID_QUERY, 0},
      kBadClass{WBEM_E_INVALID_CLASS, 0};
  const QueryOutcome before[] = {kNone, kBadQuery, kOne, kNone};
  const struct {
    const char* what;
    QueryOutcome after[4];
  } changes[] = {
      {"namespace", {kBadClass, kBadClass, kBadClass, kBadClass}},
      {"class", {kBadClass, kBadQuery, kOne, kNone}},
      {"retype", {kBadQuery, kBadQuery, kOne, kNone}},
      {"redefine", {kNone, kNone, kOne, kNone}},
      {"instances", {kNone, kBadQuery, kOne, kOne}},
  };
  for (By by : kEveryone) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.what) + " changed by " + NameOf(by));
      qxtesting::ScopedMachineRoot root;
      std::shared_ptr<Repository> opened;
      com_ptr<IWbemServices> services;
      ASSERT_NO_FATAL_FAILURE(OpenCached(opened, &services));
      // Twice, so the second round runs on kept plans.
      for (int round = 0; round < 2; ++round)
        for (size_t q = 0; q < std::size(queries); ++q) ASSERT_EQ(RunQuery(services.get(), queries[q]), before[q]) << ToUtf8(queries[q]);

      ASSERT_NO_FATAL_FAILURE(ApplyAs(by, *opened, root, c.what));
      for (size_t q = 0; q < std::size(queries); ++q) EXPECT_EQ(RunQuery(services.get(), queries[q]), c.after[q]) << ToUtf8(queries[q]);
    }
  }
}

// "Name=Note" of each row a query gives, sorted and joined by spaces ("Name=" for a NULL Note);
// the failure's code instead when it fails.
std::string NotesOf(IWbemServices* services, const char16_t* query) {
  com_ptr<IEnumWbemClassObject> e;
  if (const HRESULT hr = Query(services, query, e); FAILED(hr)) return "failed " + std::to_string(static_cast<uint32_t>(hr));
  std::vector<std::string> rows;
  for (;;) {
    com_ptr<IWbemClassObject> o;
    ULONG n = 0;
    if (e->Next(WBEM_INFINITE, 1, o.put(), &n) != WBEM_S_NO_ERROR || n != 1) break;
    const auto text = [&](const char16_t* property) -> std::string {
      unique_variant v;
      if (FAILED(o->Get(property, 0, v.put(), nullptr, nullptr))) return "(no " + ToUtf8(property) + ")";
      return v->vt == VT_BSTR ? ToUtf8(std::u16string_view(v->bstrVal, SysStringLen(v->bstrVal))) : "";
    };
    rows.push_back(text(u"Name") + "=" + text(u"Note"));
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const std::string& r : rows) out += (out.empty() ? "" : " ") + r;
  return out;
}

// A kept query's look-up by key answers from the instance cache; an instance changed,
// deleted or created again by this connection, another connection or another process
// between two runs of the same query is what the next run gives.
TEST(RepositoryProcesses, KeptKeyLookUpsSeeEveryInstanceChange) {
  const char16_t* const queries[] = {
      u"SELECT * FROM QX_Item WHERE Name = 'one'",
      u"SELECT * FROM QX_Item WHERE Name = 'two'",
      u"SELECT * FROM QX_Item WHERE Name = 'two' OR Name = 'one'",  // two look-ups in one plan
  };
  const struct {
    const char* change;
    const char* notes[3];
  } steps[] = {
      {nullptr, {"one=before", "two=", "one=before two="}},
      {"delete", {"one=before", "", "one=before"}},
      {"recreate", {"one=before", "two=again", "one=before two=again"}},
      {"modify", {"one=after", "two=again", "one=after two=again"}},
      {"delete", {"one=after", "", "one=after"}},
  };
  for (By by : kEveryone) {
    SCOPED_TRACE(NameOf(by));
    qxtesting::ScopedMachineRoot root;
    std::shared_ptr<Repository> opened;
    com_ptr<IWbemServices> services;
    ASSERT_NO_FATAL_FAILURE(OpenCached(opened, &services));
    for (const auto& step : steps) {
      SCOPED_TRACE(step.change ? step.change : "as loaded");
      if (step.change) {
        ASSERT_NO_FATAL_FAILURE(ApplyAs(by, *opened, root, step.change));
      }
      // Twice: the first run after a change is already on the kept plan, the second on
      // what the first put in the cache.
      for (int round = 0; round < 2; ++round)
        for (size_t q = 0; q < std::size(queries); ++q) EXPECT_EQ(NotesOf(services.get(), queries[q]), step.notes[q]) << ToUtf8(queries[q]);
    }
  }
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
