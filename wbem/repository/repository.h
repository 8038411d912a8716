// The CIM repository: namespaces, classes and static instances, kept in one SQLite database
// under the machine root so that several processes share them and they survive a restart.
// Instances are indexed by their key: a lookup by key costs the same on 10 instances as on
// 10,000. Thread-safe; each write is one transaction (or part of an explicit Transaction).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wbem/object/class_def.h"
#include "wbem/object/object.h"
#include "wbem/object/result.h"
#include "wbem/path/object_path.h"

struct sqlite3;

namespace wbem {

class StatementCache;

enum class PutOutcome { Created, Updated };

class Repository : public std::enable_shared_from_this<Repository> {
 public:
  // The repository of the current machine root (one per process and root).
  static Result<std::shared_ptr<Repository>> ForMachine();
  // The repository in `directory` (created if needed), e.g. for tests and tools. A lock
  // another process holds is waited for up to `busyTimeoutMs`.
  static constexpr int kDefaultBusyTimeoutMs = 30000;
  static Result<std::shared_ptr<Repository>> Open(const std::string& directory,
                                                  int busyTimeoutMs = kDefaultBusyTimeoutMs);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  const std::string& file() const { return mFile; }

  // Namespaces: '\'-separated names compared without case; root always exists.
  bool namespace_exists(std::u16string_view ns);
  // The stored spelling of a namespace (root\CIMV2 for root\cimv2); NOT_FOUND -> INVALID_NAMESPACE.
  Result<std::u16string> namespace_name(std::u16string_view ns);
  // Creates ns and any missing parents, each with the system classes. Existing: no-op.
  Status create_namespace(std::u16string_view ns);
  // Deletes ns, its children, classes and instances. Not root.
  Status delete_namespace(std::u16string_view ns);
  std::vector<std::u16string> child_namespaces(std::u16string_view ns);

  // Classes. NOT_FOUND (INVALID_NAMESPACE for an unknown namespace).
  Result<ClassPtr> get_class(std::u16string_view ns, std::u16string_view name);
  // Stores a class: flags WBEM_FLAG_CREATE_ONLY / UPDATE_ONLY / CREATE_OR_UPDATE, plus
  // WBEM_FLAG_UPDATE_FORCE_MODE to allow a change that drops the instances it conflicts with.
  Result<PutOutcome> put_class(std::u16string_view ns, const ClassDecl& decl, LONG flags = 0);
  // WBEM_E_CLASS_HAS_CHILDREN unless `withChildren`; deletes the class's instances.
  Status delete_class(std::u16string_view ns, std::u16string_view name, bool withChildren = true);
  // Subclasses of `name` (every class when empty): direct only unless `deep`.
  Result<std::vector<ClassPtr>> subclasses(std::u16string_view ns, std::u16string_view name, bool deep);
  // The classes of `ns` as they are now, as a number: the same while none of them changed
  // (here or in another process), never the same again after a change. What is derived
  // from the classes alone (a query's plan) stays good while this stays the same.
  Result<uint64_t> classes_version(std::u16string_view ns);

  // Instances.
  Result<ObjectPtr> get_instance(std::u16string_view ns, const ObjectPath& path);
  // A keyed look-up worked out once (class resolved, path bound, cache key folded) for
  // classes of one version, to be asked again and again (a kept query's key look-up).
  struct KeptKey {
    uint64_t version;       // classes_version the key was made for
    ClassPtr cls;           // the class the path goes through
    ObjectPath path;        // bound to `cls`
    std::u16string rel;     // path.relpath()
    size_t classNameSize;   // of the class name that starts `rel`
    std::u16string cacheKey;
  };
  // `path` bound to its class; the errors of get_instance for a path it cannot name.
  Result<KeptKey> keep_key(std::u16string_view ns, const ObjectPath& path);
  // The instance `key` names: while the classes are those it was made for, answered from
  // the instance cache with one look-up, else read as get_instance does. A null instance
  // (not an error) when the classes changed since: the caller works the look-up out again.
  Result<ObjectPtr> get_instance(std::u16string_view ns, const KeptKey& key);
  // Instances of `cls` and (deep) its subclasses, in a stable order.
  Result<std::vector<ObjectPtr>> instances(std::u16string_view ns, std::u16string_view cls, bool deep = true);
  // flags: WBEM_FLAG_CREATE_ONLY (ALREADY_EXISTS), UPDATE_ONLY (NOT_FOUND), CREATE_OR_UPDATE.
  Result<PutOutcome> put_instance(std::u16string_view ns, const Object& instance, LONG flags = 0);
  Status delete_instance(std::u16string_view ns, const ObjectPath& path);

  // Change hooks for the event machinery: called after the change committed, outside the
  // repository's locks, on the thread that made it. Changes made by other processes are not
  // reported (polling covers them).
  struct Change {
    enum Kind { InstanceCreated, InstanceModified, InstanceDeleted, ClassCreated, ClassModified, ClassDeleted,
                NamespaceCreated, NamespaceDeleted };
    Kind kind;
    std::u16string ns;
    ObjectPtr previous;  // instances: the old instance (modified, deleted); classes: old class object
    ObjectPtr current;   // the new instance or class object (created, modified)
  };
  using Observer = std::function<void(const Change&)>;
  uint64_t add_observer(Observer observer);
  void remove_observer(uint64_t id);

  // Several changes in one transaction: all or nothing. Holds the repository for this thread
  // until commit() or destruction (which rolls back). Other threads wait.
  class Transaction;
  Result<std::unique_ptr<Transaction>> begin();

 private:
  friend class Transaction;
  struct Txn;
  Repository(std::string file, int busyTimeoutMs);
  Status open();
  Status connect(bool diskFull);
  void disconnect();
  Status reconnect_for_writing();
  Status check_set_up();
  Status initialize_schema();
  Status ensure_system_classes(Txn& txn, std::u16string_view ns);
  Status refold_names(Txn& txn);
  Status check_schema();  // drops the class cache if another process changed classes


  // Operations inside an open transaction (the lock held).
  bool txn_namespace_exists(Txn& txn, std::u16string_view ns);
  Result<std::u16string> txn_namespace_name(Txn& txn, std::u16string_view ns);
  Status txn_create_namespace(Txn& txn, std::u16string_view ns);
  Status txn_delete_namespace(Txn& txn, std::u16string_view ns);
  std::vector<std::u16string> txn_child_namespaces(Txn& txn, std::u16string_view ns);
  Result<ClassPtr> txn_get_class(Txn& txn, std::u16string_view ns, std::u16string_view name);
  Result<PutOutcome> txn_put_class(Txn& txn, std::u16string_view ns, const ClassDecl& decl, LONG flags);
  Status txn_delete_class(Txn& txn, std::u16string_view ns, std::u16string_view name, bool withChildren);
  Result<std::vector<ClassPtr>> txn_subclasses(Txn& txn, std::u16string_view ns, std::u16string_view name, bool deep);
  Result<ObjectPtr> txn_get_instance(Txn& txn, std::u16string_view ns, const ObjectPath& path);
  Result<std::vector<ObjectPtr>> txn_instances(Txn& txn, std::u16string_view ns, std::u16string_view cls, bool deep);
  Result<PutOutcome> txn_put_instance(Txn& txn, std::u16string_view ns, const Object& instance, LONG flags);
  Status txn_delete_instance(Txn& txn, std::u16string_view ns, const ObjectPath& path);

  // Class cache: per namespace, every class resolved; reloaded when the schema generation
  // (bumped by every class change, in any process) moves.
  struct NamespaceClasses;
  Result<std::shared_ptr<NamespaceClasses>> classes_of(Txn& txn, std::u16string_view ns);
  // The caches answer without a transaction while no connection, in any process, has
  // committed since the last transaction checked them: SQLite rewrites its WAL-index header
  // (in shared memory) with every commit, so an unchanged header means an unchanged store.
  using WalHeader = std::array<unsigned char, 48>;
  std::optional<WalHeader> wal_header();
  bool caches_current();
  // The stored spelling / the classes of `ns` when caches_current() and they are known;
  // null otherwise.
  const std::u16string* current_namespace_name(std::u16string_view ns);
  std::shared_ptr<NamespaceClasses> current_classes(std::u16string_view ns);
  // A keyed look-up (its version unset): the class it goes through, the bound path, and where
  // the instance cache keeps its answer.
  static Result<KeptKey> InstanceKey(NamespaceClasses& all, const ObjectPath& path);
  Result<ObjectPtr> txn_get_instance(Txn& txn, const std::shared_ptr<NamespaceClasses>& classes, const KeptKey& key);
  static std::string ListKey(const NamespaceClasses& all, const std::u16string& foldedClass, bool deep);
  void invalidate_classes(std::u16string_view ns);
  Status bump_schema(Txn& txn);
  // An instance stored in the namespace whose classes are `all`.
  Result<ObjectPtr> decode_instance(Txn& txn, const std::shared_ptr<NamespaceClasses>& all, const std::string& blob);

  void notify(const std::vector<Change>& changes);
  template <class F>
  auto run(bool write, F&& body) -> decltype(body(std::declval<Txn&>()));
  void forget_caches();

  std::string mFile;
  sqlite3* mDb = nullptr;
  std::unique_ptr<StatementCache> mStatements;  // of mDb
  int mPid = 0;  // the process that opened mDb
  bool mDiskFull = false;  // mDb was opened for reading only, for want of space
  int mBusyTimeoutMs;
  std::recursive_mutex mMutex;  // the connection, the caches
  std::map<std::u16string, std::shared_ptr<NamespaceClasses>> mClassCache;  // folded ns
  std::map<std::string, std::u16string> mNamespaceNames;  // Folded(ns) -> stored spelling, existing only
  static constexpr size_t kNamespaceSpellingLimit = 256;
  std::map<std::u16string, std::u16string, std::less<>> mNamespaceSpellings;  // as asked -> stored, same life
  // Instances found by key since the last commit anywhere (emptied when it fills up), by
  // KeptKey::cacheKey: folded, as UTF-16, so a look-up need not encode it.
  static constexpr size_t kInstanceCacheLimit = 4096;
  std::unordered_map<std::u16string, ObjectPtr> mInstanceCache;
  // Enumerations of a class (ListKey) since the last commit, with the same life.
  static constexpr size_t kListCacheLimit = 64;
  std::map<std::string, std::vector<ObjectPtr>> mListCache;
  std::optional<WalHeader> mCheckedHeader;  // the header before the last transaction that checked the caches
  int64_t mCachedSchema = -1;
  uint64_t mLastClassesVersion = 0;        // of the newest NamespaceClasses read
  int mTxnDepth = 0;                       // open transactions (on the thread holding mMutex)
  std::vector<Change>* mActiveChanges = nullptr;  // where nested operations record changes
  int64_t mDataVersion = -1;

  std::mutex mObserverMutex;
  std::map<uint64_t, std::shared_ptr<Observer>> mObservers;
  uint64_t mNextObserver = 1;
};

class Repository::Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits and then reports the changes to the observers.
  Status commit();

  bool namespace_exists(std::u16string_view ns);
  Status create_namespace(std::u16string_view ns);
  Result<ClassPtr> get_class(std::u16string_view ns, std::u16string_view name);
  Result<PutOutcome> put_class(std::u16string_view ns, const ClassDecl& decl, LONG flags = 0);
  Status delete_class(std::u16string_view ns, std::u16string_view name, bool withChildren = true);
  Result<ObjectPtr> get_instance(std::u16string_view ns, const ObjectPath& path);
  Result<PutOutcome> put_instance(std::u16string_view ns, const Object& instance, LONG flags = 0);
  Status delete_instance(std::u16string_view ns, const ObjectPath& path);

 private:
  friend class Repository;
  explicit Transaction(std::shared_ptr<Repository> repo, std::unique_ptr<Txn> txn);
  std::shared_ptr<Repository> mRepo;
  std::unique_ptr<Txn> mTxn;
};

// The local computer's name as __SERVER shows it (NetBIOS form: upper case).
const std::u16string& LocalServerName();

}  // namespace wbem
