// The repository: namespaces, classes with inheritance and qualifiers, keyed instances,
// transactions and persistence, on a machine root of each test's own.
#include "wbem/repository/repository.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/machine_root.h"
#include "wbem/mof/mof_loader.h"
#include "wbem/object/names.h"

namespace wbem {
namespace {

constexpr char16_t kSchema[] = uR"(
#pragma namespace("\\\\.\\root\\Test")
[abstract] class QX_Base { [key] string Name; uint32 Size = 7; };
class QX_Disk : QX_Base { uint64 Free; string Tags[]; };
class QX_Other : QX_Base { boolean Ready; };
[singleton] class QX_Settings { sint32 Level = 3; };
class QX_Pair { [key] string A; [key] sint32 B; string Note; };
)";

class RepositoryTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can use repo without
  // checking it. The front of the error list is read only when compiling failed.
  void SetUp() override {
    auto r = Repository::Open(root.path() + "/wbem");
    ASSERT_TRUE(r) << r.error().message;
    repo = *r;
    MofLoadResult loaded = CompileMofText(kSchema, "schema.mof", *repo);
    ASSERT_TRUE(loaded.ok()) << loaded.errors.front().text();
  }

  // Builds the instance in memory, stores it and returns that local object, not a row read back;
  // use Get to see what was stored. Properties left out of values keep what MakeInstance gave
  // them. Failures are recorded without ending the test, and null comes back only when the class
  // cannot be fetched.
  ObjectPtr Put(std::u16string_view cls, std::vector<std::pair<std::u16string, Value>> values, LONG flags = 0) {
    auto c = repo->get_class(u"root\\Test", cls);
    EXPECT_TRUE(c) << c.error().message;
    if (!c) return nullptr;
    Object o = Object::MakeInstance(*c);
    for (auto& [n, v] : values) EXPECT_TRUE(o.put(n, v).ok()) << ToUtf8(n);
    auto put = repo->put_instance(u"root\\Test", o, flags);
    EXPECT_TRUE(put) << put.error().message;
    return Share(std::move(o));
  }

  // A path that does not parse and a lookup that fails both come back as the error of the same
  // Result, so callers can compare one code for either.
  Result<ObjectPtr> Get(std::u16string_view path) {
    auto p = ObjectPath::parse(path);
    if (!p) return p.error();
    return repo->get_instance(u"root\\Test", *p);
  }

  // Declared before repo so that it is destroyed after it: members go in reverse order, and the
  // repository should let go of its files before their root does.
  qxtesting::ScopedMachineRoot root;
  std::shared_ptr<Repository> repo;
};

TEST_F(RepositoryTest, NamespacesAreCaseInsensitiveAndKeepTheirSpelling) {
  EXPECT_TRUE(repo->namespace_exists(u"root"));
  EXPECT_TRUE(repo->namespace_exists(u"ROOT/test"));
  EXPECT_EQ(repo->namespace_name(u"root\\TEST").value(), u"root\\Test");
  EXPECT_EQ(repo->namespace_name(u"root\\Nope").code(), WBEM_E_INVALID_NAMESPACE);
  // Only the leaf is named, yet root\QXQ exists afterwards: missing parents are created on the
  // way.
  ASSERT_TRUE(repo->create_namespace(u"root\\QXQ\\default").ok());
  EXPECT_TRUE(repo->namespace_exists(u"root\\qxq"));
  // The list holds full paths of direct children, so root\QXQ\default is absent. QXQ comes first
  // although Test was created earlier, so the order is not that of creation.
  EXPECT_EQ(repo->child_namespaces(u"root"), (std::vector<std::u16string>{u"root\\QXQ", u"root\\Test"}));
  // A namespace shows in its parent as a __NAMESPACE instance.
  auto entry = repo->get_instance(u"root\\QXQ", ObjectPath::parse(u"__NAMESPACE.Name=\"default\"").value());
  ASSERT_TRUE(entry) << entry.error().message;
  // And every namespace has the system classes.
  EXPECT_TRUE(repo->get_class(u"root\\QXQ\\default", u"__EventFilter"));
  // Deleting a namespace takes the nested ones with it, which is why the child is looked up next.
  ASSERT_TRUE(repo->delete_namespace(u"root\\QXQ").ok());
  EXPECT_FALSE(repo->namespace_exists(u"root\\QXQ\\default"));
  // The top namespace is refused, whatever it contains.
  EXPECT_EQ(repo->delete_namespace(u"root").code(), WBEM_E_ACCESS_DENIED);
}

TEST_F(RepositoryTest, ClassesFlattenInheritance) {
  // Both names are given in lower case; the class found must still report the spelling it was
  // declared with.
  auto disk = repo->get_class(u"root\\test", u"qx_disk");
  ASSERT_TRUE(disk) << disk.error().message;
  EXPECT_EQ((*disk)->name(), u"QX_Disk");
  EXPECT_EQ((*disk)->derivation(), std::vector<std::u16string>{u"QX_Base"});
  // find_property gives an index into the flattened list, where inherited properties stand beside
  // the class's own. The origin then tells which class declared the property.
  auto size = (*disk)->find_property(u"size");
  ASSERT_TRUE(size);
  EXPECT_EQ((*disk)->properties()[*size].origin, u"QX_Base");
  EXPECT_EQ((*disk)->properties()[*size].default_value, Value::Unsigned(7));
  EXPECT_FALSE((*disk)->is_abstract());  // abstract does not propagate
  // The starting class is not part of its own subclasses: QX_Disk and QX_Other make 2.
  auto deep = repo->subclasses(u"root\\Test", u"QX_Base", true);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->size(), 2u);
  // A missing class and a missing namespace have different codes. In the second call the class
  // name is a real one, so the code can only be about the namespace.
  EXPECT_EQ(repo->get_class(u"root\\Test", u"Missing").code(), WBEM_E_NOT_FOUND);
  EXPECT_EQ(repo->get_class(u"root\\Missing", u"QX_Disk").code(), WBEM_E_INVALID_NAMESPACE);
}

TEST_F(RepositoryTest, ClassUpdatesGuardExistingInstances) {
  Put(u"QX_Disk", {{u"Name", Value::String(u"C:")}});
  // decl() carries what QX_Disk itself declares, without the inherited Name and Size; that is why
  // the first property is Free. The edited copy is used again further down, with force.
  ClassDecl changed = (*repo->get_class(u"root\\Test", u"QX_Disk"))->decl();
  changed.properties.erase(changed.properties.begin());  // drops Free
  EXPECT_EQ(repo->put_class(u"root\\Test", changed).code(), WBEM_E_CLASS_HAS_INSTANCES);
  EXPECT_TRUE(Get(u"QX_Disk.Name=\"C:\""));
  // Fetched again because the refused update must have left the stored class as it was, Free
  // included.
  ClassDecl grown = (*repo->get_class(u"root\\Test", u"QX_Disk"))->decl();
  grown.properties.push_back(PropertyDecl{u"Extra", CIM_UINT8, Value::Unsigned(1), {}, {}});
  ASSERT_TRUE(repo->put_class(u"root\\Test", grown));  // compatible: instances stay
  auto kept = Get(u"QX_Disk.Name=\"C:\"");
  ASSERT_TRUE(kept);
  // The row was written before Extra existed, so its value has to come from the class default of 1
  // when the row is read.
  EXPECT_EQ(*(*kept)->find_value(u"Extra"), Value::Unsigned(1));
  EXPECT_EQ(repo->put_class(u"root\\Test", grown, WBEM_FLAG_CREATE_ONLY).code(), WBEM_E_ALREADY_EXISTS);
  // The same declaration that was refused above now goes through, at the price of the stored
  // instance: C: is gone afterwards.
  ASSERT_TRUE(repo->put_class(u"root\\Test", changed, WBEM_FLAG_UPDATE_FORCE_MODE));
  EXPECT_EQ(Get(u"QX_Disk.Name=\"C:\"").code(), WBEM_E_NOT_FOUND);
  // No QX_Disk instance is left by now, so the refusal comes from the subclasses alone.
  EXPECT_EQ(repo->delete_class(u"root\\Test", u"QX_Base", false).code(), WBEM_E_CLASS_HAS_CHILDREN);
}

TEST_F(RepositoryTest, InstancesAreFoundByKeyAcrossTheKeyRoot) {
  Put(u"QX_Disk", {{u"Name", Value::String(u"C:")}, {u"Free", Value::Unsigned(1ull << 40)}});
  Put(u"QX_Other", {{u"Name", Value::String(u"D:")}});
  Put(u"QX_Pair", {{u"A", Value::String(u"x")}, {u"B", Value::Signed(-2)}});

  // cls is the class of the object found, which may be a subclass of the one in the path; it is
  // null where a lookup must fail. QX_Disk and QX_Other take their key from QX_Base and so share
  // one key space, while QX_Pair needs both of its keys, in either order.
  struct Case {
    const char16_t* path;
    HRESULT code;
    const char16_t* cls;
  } cases[] = {
      {u"QX_Disk.Name=\"C:\"", S_OK, u"QX_Disk"},
      {u"qx_disk.name=\"c:\"", S_OK, u"QX_Disk"},  // string keys compare without case
      {u"QX_Base.Name=\"C:\"", S_OK, u"QX_Disk"},  // through the base class
      {u"QX_Disk=\"C:\"", S_OK, u"QX_Disk"},       // the one key unnamed
      {u"QX_Other.Name=\"C:\"", WBEM_E_NOT_FOUND, nullptr},  // a sibling's instance
      {u"QX_Disk.Name=\"Z:\"", WBEM_E_NOT_FOUND, nullptr},
      {u"QX_Pair.B=-2,A=\"x\"", S_OK, u"QX_Pair"},
      {u"QX_Pair.A=\"x\"", WBEM_E_INVALID_OBJECT_PATH, nullptr},  // a key missing
      {u"QX_Pair.A=\"x\",B=\"q\"", WBEM_E_TYPE_MISMATCH, nullptr},
      {u"QX_Nope.A=1", WBEM_E_INVALID_CLASS, nullptr},
  };
  for (const Case& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.code(), c.code) << ToUtf8(c.path) << (r ? "" : ": " + r.error().message);
    if (r && c.cls) {
      EXPECT_EQ((*r)->class_name(), c.cls) << ToUtf8(c.path);
    }
  }
  auto disk = Get(u"QX_Disk.Name=\"C:\"");
  ASSERT_TRUE(disk);
  // 1 << 40 is 1099511627776, too large for 32 bits, so a value cut short in storage would show
  // here.
  EXPECT_EQ(*(*disk)->find_value(u"Free"), Value::Unsigned(1ull << 40));
  EXPECT_EQ((*disk)->path(), u"\\\\" + LocalServerName() + u"\\root\\Test:QX_Disk.Name=\"C:\"");
}

TEST_F(RepositoryTest, PutFlagsAndKeyConflicts) {
  Put(u"QX_Disk", {{u"Name", Value::String(u"C:")}});
  auto cls = repo->get_class(u"root\\Test", u"QX_Other").value();
  Object other = Object::MakeInstance(cls);
  // Lower case on purpose: string keys compare without case, so this c: collides with the stored
  // C: of the other class.
  ASSERT_TRUE(other.put(u"Name", Value::String(u"c:")).ok());
  // Same key space (QX_Base), other class: refused rather than silently replaced.
  EXPECT_EQ(repo->put_instance(u"root\\Test", other).code(), WBEM_E_ALREADY_EXISTS);
  auto disk = repo->get_class(u"root\\Test", u"QX_Disk").value();
  Object again = Object::MakeInstance(disk);
  ASSERT_TRUE(again.put(u"Name", Value::String(u"C:")).ok());
  EXPECT_EQ(repo->put_instance(u"root\\Test", again, WBEM_FLAG_CREATE_ONLY).code(), WBEM_E_ALREADY_EXISTS);
  EXPECT_EQ(repo->put_instance(u"root\\Test", again, WBEM_FLAG_UPDATE_ONLY).value(), PutOutcome::Updated);
  // A new key value makes the object a different instance. Nothing is stored under E:, so an
  // update-only put finds nothing to update.
  ASSERT_TRUE(again.put(u"Name", Value::String(u"E:")).ok());
  EXPECT_EQ(repo->put_instance(u"root\\Test", again, WBEM_FLAG_UPDATE_ONLY).code(), WBEM_E_NOT_FOUND);
  // Name is a key without a default and stays null here, which leaves the instance without an
  // identity to be stored under.
  Object nokey = Object::MakeInstance(disk);
  EXPECT_EQ(repo->put_instance(u"root\\Test", nokey).code(), WBEM_E_ILLEGAL_NULL);
  auto base = repo->get_class(u"root\\Test", u"QX_Base").value();
  Object abstractOne = Object::MakeInstance(base);
  // The key is filled in so that the refusal below is about the abstract class and not about a
  // null key. MakeInstance itself accepts an abstract class.
  ASSERT_TRUE(abstractOne.put(u"Name", Value::String(u"Q")).ok());
  EXPECT_EQ(repo->put_instance(u"root\\Test", abstractOne).code(), WBEM_E_INVALID_OPERATION);
}

TEST_F(RepositoryTest, SingletonsAndDeletion) {
  // A singleton has no key; its one instance is addressed as =@. The value 5 differs from the
  // default of 3, so reading 5 back shows that the stored value was used.
  Put(u"QX_Settings", {{u"Level", Value::Signed(5)}});
  auto s = Get(u"QX_Settings=@");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*(*s)->find_value(u"Level"), Value::Signed(5));
  ASSERT_TRUE(repo->delete_instance(u"root\\Test", ObjectPath::parse(u"QX_Settings=@").value()).ok());
  EXPECT_EQ(Get(u"QX_Settings=@").code(), WBEM_E_NOT_FOUND);
  EXPECT_EQ(repo->delete_instance(u"root\\Test", ObjectPath::parse(u"QX_Settings=@").value()).code(), WBEM_E_NOT_FOUND);
}

TEST_F(RepositoryTest, EnumerationIsDeepOrShallow) {
  // The QX_Other instance is stored between the two disks. Deep enumeration from QX_Base must
  // count all 3, and the shallow one on QX_Disk must leave it out and still give C: before E:.
  Put(u"QX_Disk", {{u"Name", Value::String(u"C:")}});
  Put(u"QX_Other", {{u"Name", Value::String(u"D:")}});
  Put(u"QX_Disk", {{u"Name", Value::String(u"E:")}});
  auto deep = repo->instances(u"root\\Test", u"QX_Base", true);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->size(), 3u);
  auto shallow = repo->instances(u"root\\Test", u"QX_Disk", false);
  ASSERT_TRUE(shallow);
  ASSERT_EQ(shallow->size(), 2u);
  EXPECT_EQ((*shallow)[0]->relpath(), u"QX_Disk.Name=\"C:\"");
  EXPECT_EQ((*shallow)[1]->relpath(), u"QX_Disk.Name=\"E:\"");
  // Enumerating an unknown class gives the invalid-class code, whereas get_class reports the same
  // name as not found.
  EXPECT_EQ(repo->instances(u"root\\Test", u"Missing").code(), WBEM_E_INVALID_CLASS);
}

TEST_F(RepositoryTest, TransactionsAreAllOrNothingAndReportOnCommit) {
  std::vector<Repository::Change::Kind> seen;
  const uint64_t id = repo->add_observer([&](const Repository::Change& c) { seen.push_back(c.kind); });
  auto disk = repo->get_class(u"root\\Test", u"QX_Disk").value();
  {
    // The braces matter: leaving the block destroys the transaction, and that is what rolls it
    // back.
    auto txn = repo->begin();
    ASSERT_TRUE(txn);
    Object o = Object::MakeInstance(disk);
    ASSERT_TRUE(o.put(u"Name", Value::String(u"T:")).ok());
    ASSERT_TRUE((*txn)->put_instance(u"root\\Test", o));
    // A transaction sees its own writes before they are committed.
    EXPECT_TRUE((*txn)->get_instance(u"root\\Test", ObjectPath::parse(u"QX_Disk=\"T:\"").value()));
    // Dropped without commit: rolled back.
  }
  EXPECT_EQ(Get(u"QX_Disk=\"T:\"").code(), WBEM_E_NOT_FOUND);
  EXPECT_TRUE(seen.empty());
  {
    auto txn = repo->begin();
    ASSERT_TRUE(txn);
    Object o = Object::MakeInstance(disk);
    ASSERT_TRUE(o.put(u"Name", Value::String(u"T:")).ok());
    ASSERT_TRUE((*txn)->put_instance(u"root\\Test", o));
    // The same object is put twice: the first put creates the row and the second modifies it. Both
    // changes must be reported, in that order and not merged into one.
    ASSERT_TRUE((*txn)->put_instance(u"root\\Test", o));
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  EXPECT_EQ(seen, (std::vector<Repository::Change::Kind>{Repository::Change::InstanceCreated,
                                                         Repository::Change::InstanceModified}));
  // The observer writes to the local vector, which dies before the fixture's repository does, so
  // it must be unregistered first.
  repo->remove_observer(id);
}

TEST_F(RepositoryTest, ALockHeldByAnotherProcessIsNamedWithoutTheSql) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(repo->file().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. SQLite locks per
  // connection, so a second connection in this process can play the other process.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The short timeout keeps the test from waiting long for a lock that is not released until after
  // this call.
  auto locked = Repository::Open(root.path() + "/wbem", /*busyTimeoutMs=*/10);
  // The lock is released and the handle closed before the assertions, so a failing one does not
  // leave either behind.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, WBEM_E_SERVER_TOO_BUSY);
  EXPECT_EQ(locked.error().message,
            "the repository " + repo->file() + " is locked by another process; try again when it has finished");
}

// What a session reads after a run of class changes is what a fresh open reads from disk.
TEST_F(RepositoryTest, ClassChangesReadTheSameInTheSessionAsAfterReopening) {
  // Turns the resolved classes into text, one line each, as name:superclass followed by the
  // flattened property names. Comparing two such lists catches a difference in the set of classes,
  // their order, their superclass or their properties.
  auto shape = [](Repository& r) {
    std::vector<std::string> out;
    auto all = r.subclasses(u"root\\Test", u"", true);
    EXPECT_TRUE(all) << all.error().message;
    if (!all) return out;
    for (const ClassPtr& c : *all) {
      std::string line = ToUtf8(c->name()) + ":" + ToUtf8(c->superclass());
      for (const PropertyDef& p : c->properties()) line += " " + ToUtf8(p.name);
      out.push_back(line);
    }
    return out;
  };
  const char16_t* changes =
      u"class QX_Base { [key] string Name; uint32 Size = 7; uint8 Grown; };\n"  // reaches both subclasses
      u"class QX_Late : QX_Disk { string Deeper; };\n"
      u"class QX_Top { string Moved; };\n"
      u"class QX_Pair : QX_Top { [key] string A; [key] sint32 B; string Note; };\n";  // a new superclass
  // This call does more than assert: it makes the session resolve the old classes first. Without
  // it, a session that went on serving outdated copies could pass unnoticed.
  ASSERT_FALSE(shape(*repo).empty());  // every class resolved before the changes
  MofLoadResult changed = CompileMofText(changes, "changes.mof", *repo,
                                         {u"root\\Test", WBEM_FLAG_CREATE_OR_UPDATE | WBEM_FLAG_UPDATE_FORCE_MODE});
  ASSERT_TRUE(changed.ok()) << changed.errors.front().text();
  const std::vector<std::string> session = shape(*repo);
  // Refused part-way through: nothing of it stays, in the session or on disk.
  MofLoadResult refused = CompileMofText(u"class QX_Gone : QX_Late { };\nclass QX_Bad : QX_Missing { };\n",
                                         "refused.mof", *repo, {u"root\\Test"});
  // QX_Gone is valid by itself and precedes the class with the unknown superclass, so its absence
  // shows that the whole text was undone and not just the failing class.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(shape(*repo), session);
  EXPECT_EQ(repo->get_class(u"root\\Test", u"QX_Gone").code(), WBEM_E_NOT_FOUND);
  auto late = repo->get_class(u"root\\Test", u"QX_Late");
  ASSERT_TRUE(late) << late.error().message;
  // Grown was added to QX_Base, two levels up, and reaches QX_Late through QX_Disk.
  EXPECT_TRUE((*late)->find_property(u"Grown"));
  // Drops the session before opening the directory again, so that the second shape is built from
  // what was stored.
  repo.reset();
  auto again = Repository::Open(root.path() + "/wbem");
  ASSERT_TRUE(again);
  EXPECT_EQ(shape(**again), session);
}

TEST_F(RepositoryTest, EverythingSurvivesReopening) {
  // The accented letter makes sure that text outside ASCII survives the trip to disk and back.
  Put(u"QX_Pair", {{u"A", Value::String(u"x")}, {u"B", Value::Signed(9)}, {u"Note", Value::String(u"kept \u00e9")}});
  repo.reset();
  auto again = Repository::Open(root.path() + "/wbem");
  ASSERT_TRUE(again);
  auto o = (*again)->get_instance(u"root\\test", ObjectPath::parse(u"QX_Pair.A=\"x\",B=9").value());
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(*(*o)->find_value(u"Note"), Value::String(u"kept \u00e9"));
}

TEST_F(RepositoryTest, ThreadsShareOneRepository) {
  // Writers, readers and a class change at once: each sees whole objects and nothing is lost.
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  // Atomic because five threads, four writers and the class changer, may add to it.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before these locals end.
    threads.emplace_back([&, t] {
      auto cls = repo->get_class(u"root\\Test", u"QX_Pair");
      if (!cls) return void(++failures);
      for (int i = 0; i < kEach; ++i) {
        // The key pair (thread name, i) is different for each put, for example t0 with 0 and t1
        // with 0. No put replaces another, so the final count must be 4 * 40 = 160.
        Object o = Object::MakeInstance(*cls);
        (void)o.put(u"A", Value::String(FromUtf8("t" + std::to_string(t))));
        (void)o.put(u"B", Value::Signed(i));
        if (!repo->put_instance(u"root\\Test", o)) ++failures;
        auto back = repo->get_instance(u"root\\Test", ObjectPath::parse(o.relpath()).value());
        if (!back) ++failures;
        if (!repo->instances(u"root\\Test", u"QX_Pair")) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      // This is the only thread that changes classes, so reading the declaration, adding to it and
      // writing it back loses no property. P9 can be looked up at the end because each turn builds
      // on the one before.
      ClassDecl grown = (*repo->get_class(u"root\\Test", u"QX_Disk"))->decl();
      grown.properties.push_back(PropertyDecl{FromUtf8("P" + std::to_string(i)), CIM_UINT8, Value::Null(), {}, {}});
      if (!repo->put_class(u"root\\Test", grown)) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = repo->instances(u"root\\Test", u"QX_Pair");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE((*repo->get_class(u"root\\Test", u"QX_Disk"))->find_property(u"P9"));
}

TEST(RepositoryFiles, ADamagedStoreIsAClearError) {
  qxtesting::ScopedMachineRoot root;
  const std::string dir = root.path() + "/broken";
  // Creates the directory and a valid store. The result is a temporary, dropped at the end of the
  // statement, so the store is not held open while its file is overwritten.
  ASSERT_TRUE(Repository::Open(dir));
  {
    std::FILE* f = std::fopen((dir + "/repository.sqlite").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("this is not a database, just some text that is long enough to be read as a header......", f);
    std::fclose(f);
  }
  // The write-ahead files belong to the former database. With them gone, the damaged main file
  // alone decides what Open finds; a failing remove is ignored because they may already be gone.
  std::remove((dir + "/repository.sqlite-wal").c_str());
  std::remove((dir + "/repository.sqlite-shm").c_str());
  auto r = Repository::Open(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, WBEM_E_CRITICAL_ERROR);
  EXPECT_NE(r.error().message.find("repository"), std::string::npos) << r.error().message;
}

TEST_F(RepositoryTest, ForMachineSharesOneRepositoryPerRoot) {
  auto a = Repository::ForMachine();
  auto b = Repository::ForMachine();
  ASSERT_TRUE(a && b);
  // Compares the raw pointers: both calls must give the same object, not two that opened the same
  // file.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->file(), root.path() + "/wbem/repository.sqlite");
}

}  // namespace
}  // namespace wbem
