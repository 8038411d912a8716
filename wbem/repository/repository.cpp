/*
 * Keeps namespaces, classes and instances in one SQLite database and answers repeated reads from
 * memory while nothing new has been committed. Class and instance reads try the caches under the
 * lock first. What they miss, and the writes, go through run() or an explicit transaction, which
 * hold the lock and the SQLite transaction while the txn_ methods do the work. Those methods can
 * therefore call one another and succeed or fail together. Changes are collected along the way and
 * reach the observers after the commit, with the lock released, while a rollback drops the caches.
 */
#include "wbem/repository/repository.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "casefold.h"
#include "file_lock.h"
#include "machine.h"
#include "wbem/consumers/standard_consumer.h"
#include "wbem/object/names.h"
#include "wbem/repository/codec.h"
#include "wbem/repository/creator_sid.h"
#include "wbem/repository/system_classes.h"

namespace wbem {
namespace {

// Ends the recursion of resolve() when stored classes form a cycle, such as A under B under A,
// which would otherwise exhaust the stack. txn_put_class() applies the same limit before it stores
// a class.
constexpr int kMaxInheritanceDepth = 256;

// The form in which the tables hold names for lookup. The class maps in memory use the UTF-16 fold
// instead, so keys have to be converted on the way between them.
std::string Folded(std::u16string_view s) { return ToUtf8(FoldCase(s)); }

// SQLite reports a full disk as SQLITE_FULL, or as an I/O error when growing its
// shared-memory index fails.
bool OutOfSpace(sqlite3* db, int rc) {
  // The low byte is the primary result code and the higher bits carry detail.
  // SQLITE_IOERR_SHMSIZE, for one, is 4874, and 4874 & 0xFF is 10, SQLITE_IOERR. That alone does
  // not mean a full disk, so the system's own error decides.
  return (rc & 0xFF) == SQLITE_FULL || ((rc & 0xFF) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC);
}

Error DiskFull() { return MakeError(WBEM_E_OUT_OF_DISK_SPACE, "the machine root's file system is full"); }

// "root\cimv2" gives "root", and "root" gives an empty string, which txn_create_namespace() takes
// as having no parent.
std::u16string ParentOf(std::u16string_view ns) {
  const size_t cut = ns.rfind(u'\\');
  return cut == std::u16string_view::npos ? std::u16string() : std::u16string(ns.substr(0, cut));
}

}  // namespace

// Prepared statements of the connection, kept for reuse: preparing costs more than most of
// the repository's queries. Used only with the repository's lock held.
bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// The lock was waited for as long as the connection waits: someone else holds the repository.
Error LockedError(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  return MakeError(WBEM_E_SERVER_TOO_BUSY, std::string("the repository ") + (file && *file ? file : "") +
                                          " is locked by another process; try again when it has finished");
}

// A statement that is taken belongs to the caller until it is given back. Two uses of one SQL text
// that overlap, as in recursive calls, therefore get two statements and do not disturb each
// other's rows.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : mDb(db) {}
  ~StatementCache() {
    for (auto& [sql, idle] : mIdle)
      for (sqlite3_stmt* s : idle) sqlite3_finalize(s);
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* db() const { return mDb; }
  // An idle statement for `sql` (a string literal: its address is the key), or a new one.
  int take(const char* sql, sqlite3_stmt** out) {
    auto& idle = mIdle[sql];
    if (!idle.empty()) {
      *out = idle.back();
      idle.pop_back();
      return SQLITE_OK;
    }
    return sqlite3_prepare_v2(mDb, sql, -1, out, nullptr);
  }
  void give(const char* sql, sqlite3_stmt* stmt) {
    // Without the reset, the next user would go on in the middle of the old rows, and an
    // unfinished read would keep its snapshot past the COMMIT. Clearing the bindings lets go of
    // the copied texts and blobs.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    auto& idle = mIdle[sql];
    // Up to four idle statements are kept for one text; a fifth is finalised, so a burst of
    // overlapping uses does not stay in memory.
    if (idle.size() < 4) {
      idle.push_back(stmt);
    } else {
      sqlite3_finalize(stmt);
    }
  }
  // Forked children must not touch the parent's statements.
  void abandon() { mIdle.clear(); }

 private:
  sqlite3* mDb;
  // Compared by address, not by content. A pointer into a temporary string must not be used as a
  // key, because a later string could land at the same address and be given the wrong statement.
  std::map<const char*, std::vector<sqlite3_stmt*>> mIdle;
};

namespace {

// One prepared statement from the cache, reset and given back when it goes out of scope.
class Stmt {
 public:
  Stmt(StatementCache& cache, const char* sql) : mCache(cache), mDb(cache.db()), mSql(sql) {
    // If preparing fails, the statement stays null. SQLite answers a step on a null statement with
    // SQLITE_MISUSE, so callers that do not ask ok() still meet the failure at step().
    mRc = cache.take(sql, &mStmt);
  }
  ~Stmt() {
    if (mStmt) mCache.give(mSql, mStmt);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return mRc == SQLITE_OK; }
  Stmt& bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as Folded(name) may be
    // bound. Parameters count from 1, while the columns read below count from 0.
    sqlite3_bind_text(mStmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_blob(int i, const std::string& blob) {
    sqlite3_bind_blob(mStmt, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(mStmt, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return mRc = sqlite3_step(mStmt); }
  std::string text(int col) const {
    // The text is fetched before its length, because fetching may convert the column and so change
    // the number of bytes. The length is passed on so that embedded zero bytes survive; a NULL
    // column gives an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(mStmt, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(mStmt, col))) : std::string();
  }
  std::string blob(int col) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(mStmt, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(mStmt, col))) : std::string();
  }
  int64_t integer(int col) const { return sqlite3_column_int64(mStmt, col); }
  // A full disk and a lock held elsewhere get codes of their own before the general error. open()
  // relies on the first to fall back to reading only.
  Error error(const std::string& what) const {
    if (OutOfSpace(mDb, mRc)) return DiskFull();
    if (IsBusy(mRc)) return LockedError(mDb);
    return MakeError(WBEM_E_CRITICAL_ERROR,
                "repository " + what + ": " + sqlite3_errmsg(mDb));
  }

 private:
  StatementCache& mCache;
  sqlite3* mDb;
  const char* mSql;
  sqlite3_stmt* mStmt = nullptr;
  int mRc;
};

// A statement without results (BEGIN, COMMIT ...), prepared once.
Status Step(StatementCache& cache, const char* sql) {
  Stmt st(cache, sql);
  if (!st.ok()) return st.error(sql);
  const int rc = st.step();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return Ok();
  return st.error(sql);
}

// `what` names the step for the message; the SQL itself says nothing to whoever reads it.
Status Exec(sqlite3* db, const char* sql, const char* what) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  // SQLite may fail without a message, and then the text of the code serves. The message is copied
  // before it is freed.
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if (OutOfSpace(db, rc)) return DiskFull();
  if (IsBusy(rc)) return LockedError(db);
  return MakeError(WBEM_E_CRITICAL_ERROR, std::string("repository ") + what + ": " + text);
}

Status MakeRepositoryFolder(const std::string& path) {
  std::string failed;
  if (platform::MakeDirectories(path, &failed) != 0) {
    return MakeError(WBEM_E_CRITICAL_ERROR, "cannot create the repository folder " + failed);
  }
  platform::TightenToOwner(path);
  return Ok();
}

}  // namespace

// Follows the form of a NetBIOS computer name: the first label of the host name, at most 15
// characters, in upper case. "workstation-number7.lan" loses ".lan", is cut to "workstation-num"
// and becomes "WORKSTATION-NUM". It is worked out on the first call and stays the same for the
// life of the process.
const std::u16string& LocalServerName() {
  static const std::u16string name = [] {
    char host[256] = {};
    // The array starts zeroed and its last byte is held back, so a name that fills the rest is
    // still terminated.
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return std::u16string(u"LOCALHOST");
    std::string s(host);
    s = s.substr(0, s.find('.'));
    if (s.size() > 15) s.resize(15);
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return FromUtf8(s);
  }();
  return name;
}

// ---------------------------------------------------------------------------------------
// Transactions.

struct Repository::Txn {
  // Held from before BEGIN until the outcome is settled. The mutex is recursive: the same thread
  // can call public methods meanwhile and join the transaction, while other threads wait.
  std::unique_lock<std::recursive_mutex> lock;
  bool began = false;          // this Txn issued BEGIN
  bool nested = false;         // joined a transaction already open on this thread
  std::vector<Change>* changes = nullptr;  // where changes go (the outermost Txn's list)
  std::vector<Change> own;
};

// The classes of one namespace, read from the table in one go. Declarations are complete from the
// start, and flattened classes are worked out when first asked for. The object is shared with the
// cache and changed in place by writes, so it is used only with the repository's lock held.
struct Repository::NamespaceClasses {
  std::u16string name;                              // stored spelling
  uint64_t version = 0;                             // unique to this reading of the classes
  std::map<std::u16string, ClassDecl> decls;        // folded name -> declaration
  std::map<std::u16string, ClassPtr> resolved;      // folded name -> flattened (lazy)
  std::map<std::u16string, std::vector<std::u16string>> children;  // folded parent -> folded children

  // Flattens the ancestors first and then lays the declaration over its parent, keeping each
  // result on the way back. A second class below the same parent finds that parent ready. A
  // missing ancestor is reported as WBEM_E_NOT_FOUND under the ancestor's own name.
  Result<ClassPtr> resolve(std::u16string_view name, int depth = 0) {
    const std::u16string key = FoldCase(name);
    if (auto it = resolved.find(key); it != resolved.end()) return it->second;
    auto d = decls.find(key);
    if (d == decls.end())
      return MakeError(WBEM_E_NOT_FOUND, "class " + ToUtf8(name) + " does not exist in " + ToUtf8(this->name));
    if (depth > kMaxInheritanceDepth)
      return MakeError(WBEM_E_CIRCULAR_REFERENCE, "class " + ToUtf8(name) + " derives from itself or is more than " +
                                                 std::to_string(kMaxInheritanceDepth) + " levels of inheritance deep");
    ClassPtr parent;
    if (!d->second.superclass.empty()) {
      auto p = resolve(d->second.superclass, depth + 1);
      if (!p) return p.error();
      parent = *p;
    }
    auto cls = ClassDef::Resolve(d->second, parent, this->name, true);
    if (!cls) return cls.error();
    resolved.emplace(key, *cls);
    return *cls;
  }

  // Takes a stored declaration without reading the namespace again. The class keeps its
  // place among its siblings (stored order), so the cache matches a fresh load.
  void store(const std::u16string& folded, const ClassDecl& decl, bool existed) {
    // The flattened forms of the class and of its descendants carry what they inherited from the
    // old declaration, so they are all dropped. resolve() builds them again when they are next
    // asked for.
    std::vector<std::u16string> stale{folded};
    descendants(folded, true, stale);
    for (const std::u16string& c : stale) resolved.erase(c);
    // Only a new class is added to its parent's list. One that existed is already there under the
    // same superclass, because txn_put_class() reloads the namespace instead of coming here when
    // the superclass changes.
    if (!existed) children[FoldCase(decl.superclass)].push_back(folded);
    decls.insert_or_assign(folded, decl);
  }

  Result<std::vector<ClassPtr>> subclasses(std::u16string_view name, bool deep) {
    // An empty name is allowed: classes without a superclass are filed under the empty parent.
    // Asked for deep, it gives every class of the namespace.
    if (!name.empty() && !decls.count(FoldCase(name)))
      return MakeError(WBEM_E_INVALID_CLASS, "class " + ToUtf8(name) + " does not exist in " + ToUtf8(this->name));
    std::vector<std::u16string> names;
    descendants(FoldCase(name), deep, names);
    std::vector<ClassPtr> out;
    for (const std::u16string& n : names) {
      auto cls = resolve(n);
      if (!cls) return cls.error();
      out.push_back(*cls);
    }
    return out;
  }

  // Lists a class's descendants without the class itself, each parent directly before its own
  // children. If A has the children B and D, and B has C, the deep list is B, C, D and the shallow
  // one B, D.
  void descendants(const std::u16string& folded, bool deep, std::vector<std::u16string>& out) const {
    auto it = children.find(folded);
    if (it == children.end()) return;
    for (const std::u16string& c : it->second) {
      out.push_back(c);
      if (deep) descendants(c, true, out);
    }
  }
};

// Gives callers in one process the same repository, and so the same lock and caches, as long as
// somebody holds it. The table keeps weak pointers, so it does not keep the database open by
// itself.
Result<std::shared_ptr<Repository>> Repository::ForMachine() {
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<Repository>> open;
  const std::string dir = platform::MachineRoot() + "/wbem";
  std::lock_guard guard(lock);
  // After fork() the child inherits this table with the parent's repository in it. The process id
  // tells them apart and makes the child open a connection of its own, since SQLite connections
  // must not be carried across a fork.
  if (auto existing = open[dir].lock(); existing && existing->mPid == getpid()) return existing;
  auto repo = Open(dir);
  if (repo) open[dir] = *repo;
  return repo;
}

Result<std::shared_ptr<Repository>> Repository::Open(const std::string& directory, int busyTimeoutMs) {
  WBEM_RETURN_IF_ERROR(MakeRepositoryFolder(directory));
  // Setting up a new store (WAL mode, tables, system classes) is serialised between
  // processes; SQLite's own locking covers everything after that.
  const std::string lockFile = directory + "/repository.lock";
  std::shared_ptr<Repository> repo(new Repository(directory + "/repository.sqlite", busyTimeoutMs));
  {
    // Held to the end of this block, past the commit that writes the system classes. A second
    // process starting at the same moment waits and then finds a complete store, not half-made
    // tables.
    const platform::ExclusiveFileLock setup(lockFile);
    if (setup.error() != 0)
      return MakeError(WBEM_E_CRITICAL_ERROR, "cannot open " + lockFile + ": " + std::strerror(setup.error()));
    if (Status opened = repo->open(); !opened) return opened.error();
  }
  return repo;
}

Repository::Repository(std::string file, int busyTimeoutMs)
    : mFile(std::move(file)), mPid(getpid()), mBusyTimeoutMs(busyTimeoutMs) {}

Repository::~Repository() {
  // A connection inherited through fork() belongs to the parent: closing it here would
  // disturb the parent's locks, so a forked child leaves it alone.
  if (mPid != getpid()) {
    if (mStatements) mStatements->abandon();
    return;
  }
  // Statements belong to the connection and go first. Otherwise sqlite3_close_v2() would put off
  // the real closing until they were finalised.
  mStatements.reset();
  if (mDb) sqlite3_close_v2(mDb);
}

Status Repository::open() {
  platform::PrepareOwnerOnlyDatabase(mFile);
  Status opened = connect(false);
  if (opened || opened.error().code != WBEM_E_OUT_OF_DISK_SPACE) return opened;
  // No room to set up SQLite's shared-memory index: a repository that is already set up is
  // still read without it; the next change tries a writable connection again.
  disconnect();
  return connect(true);
}

Status Repository::connect(bool diskFull) {
  // Set before the attempt and whatever its result: reconnect_for_writing() and wal_header() judge
  // the connection by this flag.
  mDiskFull = diskFull;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so mMutex must be held
  // around its use once other threads can reach the repository.
  const int rc = diskFull ? sqlite3_open_v2(platform::ReadWithoutWritingUri(mFile).c_str(), &mDb,
                                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr)
                          : sqlite3_open_v2(mFile.c_str(), &mDb,
                                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which is needed here to ask for the system's
    // error. disconnect() or the destructor closes it later.
    if (OutOfSpace(mDb, rc)) return DiskFull();
    return MakeError(WBEM_E_CRITICAL_ERROR, "cannot open the repository " + mFile + ": " + sqlite3_errstr(rc));
  }
  mStatements = std::make_unique<StatementCache>(mDb);
  // A statement that meets another process's lock waits up to this long before it reports
  // SQLITE_BUSY, which Stmt::error() and Exec() turn into LockedError().
  sqlite3_busy_timeout(mDb, mBusyTimeoutMs);
  if (diskFull) return check_set_up();
  // Write-ahead logging lets other processes read while one writes. It also provides the
  // shared-memory index from which wal_header() learns of commits.
  WBEM_RETURN_IF_ERROR(Exec(mDb, "PRAGMA journal_mode=WAL", "switching to write-ahead logging"));
  WBEM_RETURN_IF_ERROR(Exec(mDb, "PRAGMA synchronous=NORMAL", "setting synchronous writes"));
  return initialize_schema();
}

void Repository::disconnect() {
  mStatements.reset();
  if (mDb) sqlite3_close_v2(mDb);
  mDb = nullptr;
  forget_caches();
}

// A change on a connection opened while the disk was full: try for a writable one first.
Status Repository::reconnect_for_writing() {
  // Within an open transaction the connection has to stay, because closing it would throw the
  // transaction away.
  if (!mDiskFull || mTxnDepth > 0) return Ok();
  disconnect();
  // If no writable connection can be had, the reading one is restored so that reads go on. The
  // caller still gets the error of the writable attempt, as the change was not made.
  if (Status s = connect(false); !s) {
    disconnect();
    const Status reading = connect(true);
    if (!reading) return reading;
    return s;
  }
  return Ok();
}

// Without space nothing can be set up: the repository must already hold what
// initialize_schema would write.
Status Repository::check_set_up() {
  std::lock_guard guard(mMutex);
  Stmt version(*mStatements, "SELECT value FROM meta WHERE key='system_classes'");
  if (!version.ok()) return DiskFull();  // not even the tables are there
  // A store with another version of the system classes counts as not set up, because bringing it
  // up to date would need space.
  if (version.step() != SQLITE_ROW || version.integer(0) != kSystemClassesVersion) return DiskFull();
  return Ok();
}


// Public operations: a read holds the lock; a write is one transaction of its own, or joins
// the transaction this thread has open (its changes are reported when that one commits).
template <class F>
auto Repository::run(bool write, F&& body) -> decltype(body(std::declval<Txn&>())) {
  // The outermost call takes the lock, checks the caches, begins, runs the body, then commits or
  // rolls back and reports the changes. A call made while this thread already has a transaction
  // open runs just the body and leaves the outcome to the outermost one.
  Txn txn;
  txn.lock = std::unique_lock(mMutex);
  txn.nested = mTxnDepth > 0;
  if (!txn.nested) {
    if (write) WBEM_RETURN_IF_ERROR(reconnect_for_writing());
    // Read before the snapshot is taken: a commit after this moment changes the header.
    const std::optional<WalHeader> header = wal_header();
    // A header that cannot be read counts as changed. Only instances and lists are dropped here;
    // whether the classes changed as well is for check_schema() to find out, so a commit of mere
    // instances does not cost the class cache.
    if (!header || header != mCheckedHeader) {  // something was committed
      mInstanceCache.clear();
      mListCache.clear();
    }
    // Reads get one snapshot too, so classes and instances read together agree. A writer
    // takes the write lock first and only then checks the schema: another process may have
    // changed classes up to that moment.
    WBEM_RETURN_IF_ERROR(Step(*mStatements, write ? "BEGIN IMMEDIATE" : "BEGIN"));
    txn.began = true;
    // Counted only once BEGIN has succeeded, so a failed BEGIN leaves no transaction on the books
    // that nobody would end.
    ++mTxnDepth;
    // Also serves as the sign of a write in progress: while it is set, txn_get_instance() and
    // txn_instances() do not put what they read into the caches, as it may yet be rolled back.
    mActiveChanges = write ? &txn.own : nullptr;
    if (Status s = check_schema(); !s) {
      (void)Step(*mStatements, "ROLLBACK");
      --mTxnDepth;
      mActiveChanges = nullptr;
      return s.error();
    }
    // From here on the caches are filled under this header. A write's own commit changes the
    // header as well, so the next call drops the instances that were cached before the write.
    mCheckedHeader = header;
  }
  txn.changes = mActiveChanges ? mActiveChanges : &txn.own;
  auto result = body(txn);
  if (!txn.began) return result;
  --mTxnDepth;
  mActiveChanges = nullptr;
  if (!write) {
    (void)Step(*mStatements, "COMMIT");
    return result;
  }
  if (!result.ok()) {
    (void)Step(*mStatements, "ROLLBACK");
    // Classes are changed in the cache as soon as they are stored, ahead of the commit. After a
    // rollback the cache could hold classes that the database does not.
    forget_caches();
    return result;
  }
  if (Status s = Step(*mStatements, "COMMIT"); !s) {
    (void)Step(*mStatements, "ROLLBACK");
    forget_caches();
    return s.error();
  }
  // The list is taken out and the lock released before the observers run, so an observer can call
  // the repository, or wait for a thread that does, without a deadlock.
  std::vector<Change> changes = std::move(txn.own);
  txn.lock.unlock();
  notify(changes);
  return result;
}

// mLastClassesVersion is left as it is. If it started again, a key kept from an earlier reading
// could match a new version by chance and be taken for current.
void Repository::forget_caches() {
  mClassCache.clear();
  mNamespaceNames.clear();
  mNamespaceSpellings.clear();
  mInstanceCache.clear();
  mListCache.clear();
  mCheckedHeader.reset();
  mCachedSchema = -1;
}

Status Repository::check_schema() {
  // Checks in two stages. data_version changes when another connection has committed, so usually
  // this one cheap read settles it. If it did change, the schema counter tells whether classes or
  // namespaces were touched: after another process stores a plain instance the counter is the
  // same, and the class cache stays.
  Stmt version(*mStatements, "PRAGMA data_version");
  if (version.step() != SQLITE_ROW) return version.error("read");
  const int64_t dataVersion = version.integer(0);
  if (dataVersion == mDataVersion && mCachedSchema >= 0) return Ok();
  mDataVersion = dataVersion;
  Stmt schema(*mStatements, "SELECT value FROM meta WHERE key='schema'");
  if (schema.step() != SQLITE_ROW) return schema.error("read");
  if (schema.integer(0) != mCachedSchema) {
    mClassCache.clear();
    mNamespaceNames.clear();  // namespaces come and go with their system classes
    mNamespaceSpellings.clear();
    mCachedSchema = schema.integer(0);
  }
  return Ok();
}

Status Repository::bump_schema(Txn&) {
  // The counter tells other processes that their classes are out of date. It is read back into
  // mCachedSchema because this process has already brought its own cache up to date and should not
  // drop it at the next check.
  Stmt bump(*mStatements, "UPDATE meta SET value=value+1 WHERE key='schema'");
  if (bump.step() != SQLITE_DONE) return bump.error("write");
  Stmt schema(*mStatements, "SELECT value FROM meta WHERE key='schema'");
  if (schema.step() != SQLITE_ROW) return schema.error("read");
  mCachedSchema = schema.integer(0);
  return Ok();
}

void Repository::invalidate_classes(std::u16string_view ns) { mClassCache.erase(FoldCase(ns)); }

// Reads the header of SQLite's WAL index from shared memory, which shows whether anything was
// committed without running a statement. An empty result means that this cannot be told, and the
// callers then treat the caches as stale.
std::optional<Repository::WalHeader> Repository::wal_header() {
  // The connection used when the disk is full works without the shared-memory index, so there is
  // no header to compare and its reads go through run().
  if (!mDb || mDiskFull) return std::nullopt;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(mDb, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
      file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return std::nullopt;
  // Mapped only once the connection uses the WAL; never extended here.
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region) return std::nullopt;
  // The header is kept twice: a writer stores the second copy, then the first; a reader that
  // finds them different met a commit in progress (https://sqlite.org/walformat.html).
  const auto* words = static_cast<const volatile uint32_t*>(region);
  constexpr size_t kWords = std::tuple_size_v<WalHeader> / sizeof(uint32_t);
  std::array<uint32_t, kWords> first{}, second{};
  // Acquire loads: the second copy is never read before the first.
  for (size_t i = 0; i < kWords; ++i) first[i] = __atomic_load_n(&words[i], __ATOMIC_ACQUIRE);
  for (size_t i = 0; i < kWords; ++i) second[i] = __atomic_load_n(&words[kWords + i], __ATOMIC_ACQUIRE);
  // Two copies that differ are not retried: the caller takes the slower path through run(), which
  // is correct in any case.
  if (first != second) return std::nullopt;
  WalHeader header;
  std::memcpy(header.data(), first.data(), header.size());
  return header;
}

// Decides whether a read may skip SQLite altogether. Within a transaction it may not, since the
// answer must come from that transaction's view; the read then goes to run() and joins it. After
// forget_caches() the answer is no until a run() has checked the caches again.
bool Repository::caches_current() {
  if (mTxnDepth > 0 || !mCheckedHeader || mCachedSchema < 0) return false;
  // mCheckedHeader is known to be set at this point, so an unreadable header compares as different
  // and gives false.
  return wal_header() == mCheckedHeader;
}

// The result points into a cache map. It holds only under the lock and until the spellings are
// cleared, so callers copy or use it before they let go.
const std::u16string* Repository::current_namespace_name(std::u16string_view ns) {
  if (!caches_current()) return nullptr;
  // Callers name a namespace the same way every time: that spelling skips the normalising.
  if (auto spelled = mNamespaceSpellings.find(ns); spelled != mNamespaceSpellings.end()) return &spelled->second;
  auto normal = NormalizeNamespace(ns);
  if (!normal) return nullptr;
  // Not finding the name means only that it has not been read yet. The null sends the caller to
  // run(), which asks the table and can say that the namespace does not exist.
  auto name = mNamespaceNames.find(Folded(*normal));
  if (name == mNamespaceNames.end()) return nullptr;
  // Callers may spell one namespace in many ways, so this map is bounded. Starting over is enough,
  // as an entry is quickly made again from mNamespaceNames.
  if (mNamespaceSpellings.size() >= kNamespaceSpellingLimit) mNamespaceSpellings.clear();
  return &mNamespaceSpellings.emplace(std::u16string(ns), name->second).first->second;
}

std::shared_ptr<Repository::NamespaceClasses> Repository::current_classes(std::u16string_view ns) {
  const std::u16string* name = current_namespace_name(ns);
  if (!name) return nullptr;
  auto it = mClassCache.find(FoldCase(*name));
  return it == mClassCache.end() ? nullptr : it->second;
}

Status Repository::initialize_schema() {
  std::lock_guard guard(mMutex);
  // These statements run at each writable opening; IF NOT EXISTS and OR IGNORE leave an existing
  // store as it is. The primary key of instances holds the key root and not the instance's own
  // class, so classes with one key root share one set of keys. The own class stands in a separate
  // indexed column for listing.
  WBEM_RETURN_IF_ERROR(Exec(mDb,
                            "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                            "CREATE TABLE IF NOT EXISTS namespaces(folded TEXT PRIMARY KEY, name TEXT NOT NULL,"
                            " parent TEXT NOT NULL);"
                            "CREATE TABLE IF NOT EXISTS classes(ns TEXT NOT NULL, folded TEXT NOT NULL,"
                            " superclass TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY(ns, folded));"
                            "CREATE TABLE IF NOT EXISTS instances(ns TEXT NOT NULL, keyroot TEXT NOT NULL,"
                            " keystr TEXT NOT NULL, class TEXT NOT NULL, data BLOB NOT NULL,"
                            " PRIMARY KEY(ns, keyroot, keystr));"
                            "CREATE INDEX IF NOT EXISTS instances_by_class ON instances(ns, class);"
                            "INSERT OR IGNORE INTO meta VALUES('schema', 0);"
                            "INSERT OR IGNORE INTO meta VALUES('system_classes', 0);",
                            "creating its tables"));
  // Root always exists; the system classes of every namespace follow this build's definition.
  return run(true, [&](Txn& txn) -> Status {
    // Refolding comes first because the lookups that follow, the one for root included, search by
    // today's folds.
    WBEM_RETURN_IF_ERROR(refold_names(txn));
    Stmt version(*mStatements, "SELECT value FROM meta WHERE key='system_classes'");
    if (version.step() != SQLITE_ROW) return version.error("read");
    const bool upgrade = version.integer(0) != kSystemClassesVersion;
    // A new namespace gets its system classes when it is created. The loop below brings older
    // namespaces up to date and finds nothing to change in a fresh root.
    if (!txn_namespace_exists(txn, u"root")) WBEM_RETURN_IF_ERROR(txn_create_namespace(txn, u"root"));
    if (!upgrade) return Ok();
    std::vector<std::u16string> names;
    {
      // The names are collected and the query closed before any class is written, so the loop does
      // not write while a read is still stepping.
      Stmt all(*mStatements, "SELECT name FROM namespaces");
      while (all.step() == SQLITE_ROW) names.push_back(FromUtf8(all.text(0)));
    }
    for (const std::u16string& ns : names) WBEM_RETURN_IF_ERROR(ensure_system_classes(txn, ns));
    Stmt set(*mStatements, "UPDATE meta SET value=? WHERE key='system_classes'");
    set.bind(1, static_cast<int64_t>(kSystemClassesVersion));
    if (set.step() != SQLITE_DONE) return set.error("write");
    txn.changes->clear();  // start-up housekeeping is not news for anyone
    return Ok();
  });
}

// Names are found by their folds. A store folded under another rule (an earlier build, older
// Unicode data) is folded again: namespaces from their names, classes from their stored folds
// (case pairs are stable, so the fold of an old fold is the fold of the name), instance keys
// from the decoded instances, as their key order follows the rule too. Unique columns go
// through a placeholder first (starting with the byte FF, which no UTF-8 text holds), so no
// row trips over a fold another row is about to give up. Rows the new rule makes one keep the
// later one, as a later put under the rule would have replaced the earlier.
Status Repository::refold_names(Txn& txn) {
  const auto version = static_cast<int64_t>(platform::FoldCaseVersion());
  {
    Stmt q(*mStatements, "SELECT value FROM meta WHERE key='fold'");
    const int rc = q.step();
    if (rc == SQLITE_ROW && q.integer(0) == version) return Ok();
    // A missing row is no error: it is a new store or one that never recorded its rule. Both go
    // on, and in a new store the loops below find no rows.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return q.error("read");
  }
  auto refold = [](const std::string& folded) { return Folded(FromUtf8(folded)); };
  auto exec = [&](const char* sql) -> Status {
    Stmt q(*mStatements, sql);
    return q.step() == SQLITE_DONE ? Ok() : Status(q.error("write"));
  };

  struct Row {
    int64_t id;
    std::string a, b, c;
  };
  // Each table is read completely before it is changed, so an updated row cannot turn up a second
  // time in the same query.
  std::vector<Row> rows;
  {
    Stmt q(*mStatements, "SELECT rowid, name, parent FROM namespaces ORDER BY rowid");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) rows.push_back({q.integer(0), q.text(1), q.text(2), {}});
    if (rc != SQLITE_DONE) return q.error("read");
  }
  // The row with rowid 7 gets the byte FF followed by "7". Rowids are unique, so the placeholders
  // are as well, and the old folds are all given up at once.
  WBEM_RETURN_IF_ERROR(exec("UPDATE namespaces SET folded = CAST(X'FF' AS TEXT) || rowid"));
  for (const Row& r : rows) {
    Stmt q(*mStatements, "UPDATE OR REPLACE namespaces SET folded=?, parent=? WHERE rowid=?");
    q.bind(1, refold(r.a)).bind(2, refold(r.b)).bind(3, r.id);
    if (q.step() != SQLITE_DONE) return q.error("write");
  }

  rows.clear();
  {
    Stmt q(*mStatements, "SELECT rowid, ns, folded, superclass FROM classes ORDER BY rowid");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) rows.push_back({q.integer(0), q.text(1), q.text(2), q.text(3)});
    if (rc != SQLITE_DONE) return q.error("read");
  }
  WBEM_RETURN_IF_ERROR(exec("UPDATE classes SET folded = CAST(X'FF' AS TEXT) || rowid"));
  for (const Row& r : rows) {
    Stmt q(*mStatements, "UPDATE OR REPLACE classes SET ns=?, folded=?, superclass=? WHERE rowid=?");
    q.bind(1, refold(r.a)).bind(2, refold(r.b)).bind(3, refold(r.c)).bind(4, r.id);
    if (q.step() != SQLITE_DONE) return q.error("write");
  }
  // Decoding instances needs their classes. These have to be read from the rows just refolded, not
  // from maps keyed under the old rule.
  forget_caches();

  struct Instance {
    int64_t id;
    std::string ns, keyroot, keystr, cls, data;
  };
  std::vector<Instance> instances;
  {
    Stmt q(*mStatements, "SELECT rowid, ns, keyroot, keystr, class, data FROM instances ORDER BY rowid");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      instances.push_back({q.integer(0), q.text(1), q.text(2), q.text(3), q.text(4), q.blob(5)});
    if (rc != SQLITE_DONE) return q.error("read");
  }
  WBEM_RETURN_IF_ERROR(exec("UPDATE instances SET keystr = CAST(X'FF' AS TEXT) || rowid"));
  for (const Instance& i : instances) {
    // The fallback for a record that cannot be decoded, or whose namespace has no readable
    // classes: its old key string is folded again, so the row is kept.
    std::string keystr = refold(i.keystr);
    if (auto classes = classes_of(txn, FromUtf8(i.ns)))
      if (auto obj = decode_instance(txn, *classes, i.data)) keystr = ToUtf8((*obj)->key_string());
    Stmt q(*mStatements, "UPDATE OR REPLACE instances SET ns=?, keyroot=?, keystr=?, class=? WHERE rowid=?");
    q.bind(1, refold(i.ns)).bind(2, refold(i.keyroot)).bind(3, keystr).bind(4, refold(i.cls)).bind(5, i.id);
    if (q.step() != SQLITE_DONE) return q.error("write");
  }

  Stmt set(*mStatements, "INSERT OR REPLACE INTO meta VALUES('fold', ?)");
  set.bind(1, version);
  if (set.step() != SQLITE_DONE) return set.error("write");
  // Other processes hold folds of the old rule in memory, and the higher counter makes them read
  // again.
  return bump_schema(txn);
}

Status Repository::ensure_system_classes(Txn& txn, std::u16string_view ns) {
  // txn_put_class() refuses a class whose superclass is not stored yet, so the list has to name
  // parents before their children. With the force flag, instances that no longer fit a changed
  // system class are deleted instead of stopping the upgrade.
  for (const ClassDecl& decl : SystemClassDecls())
    WBEM_RETURN_IF_ERROR(txn_put_class(txn, ns, decl, WBEM_FLAG_CREATE_OR_UPDATE | WBEM_FLAG_UPDATE_FORCE_MODE));
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Explicit transactions.

Result<std::unique_ptr<Repository::Transaction>> Repository::begin() {
  // Opens a transaction that outlives this call. It holds mMutex until it ends, so it has to be
  // finished on the thread that began it: a recursive mutex can be unlocked only by its owner.
  // Each failure below returns with the lock released by the Txn's destructor.
  auto txn = std::make_unique<Txn>();
  txn->lock = std::unique_lock(mMutex);
  // The mutex is recursive, so a second begin() on the same thread gets past the lock and has to
  // be refused here. Other threads wait at the lock instead.
  if (mTxnDepth > 0) return MakeError(WBEM_E_INVALID_OPERATION, "a repository transaction is already open on this thread");
  WBEM_RETURN_IF_ERROR(reconnect_for_writing());
  // The write lock first, then the schema: as in run(), another process may change classes
  // until the lock is ours.
  WBEM_RETURN_IF_ERROR(Step(*mStatements, "BEGIN IMMEDIATE"));
  if (Status s = check_schema(); !s) {
    (void)Step(*mStatements, "ROLLBACK");
    return s.error();
  }
  txn->began = true;
  txn->changes = &txn->own;
  ++mTxnDepth;
  // From now on, public writes on this thread join through run() and add their changes to this
  // list. The shared pointer handed over below keeps the repository open as long as the
  // transaction.
  mActiveChanges = &txn->own;
  return std::unique_ptr<Transaction>(new Transaction(shared_from_this(), std::move(txn)));
}

Repository::Transaction::Transaction(std::shared_ptr<Repository> repo, std::unique_ptr<Txn> txn)
    : mRepo(std::move(repo)), mTxn(std::move(txn)) {}

Repository::Transaction::~Transaction() {
  if (!mTxn) return;
  (void)Step(*mRepo->mStatements, "ROLLBACK");
  // The lock lives in mTxn, which is destroyed after this body. Other threads get in only when the
  // rollback is done and the caches are dropped.
  --mRepo->mTxnDepth;
  mRepo->mActiveChanges = nullptr;
  mRepo->forget_caches();
}

Status Repository::Transaction::commit() {
  if (!mTxn) return MakeError(WBEM_E_INVALID_OPERATION, "the transaction is already finished");
  if (Status s = Step(*mRepo->mStatements, "COMMIT"); !s) return s;  // still open: the destructor rolls back
  --mRepo->mTxnDepth;
  mRepo->mActiveChanges = nullptr;
  // Saved first, because resetting mTxn destroys the list along with the lock. The observers then
  // run without the lock, as in run().
  std::vector<Change> changes = std::move(mTxn->own);
  mTxn.reset();  // unlocks
  mRepo->notify(changes);
  return Ok();
}

bool Repository::Transaction::namespace_exists(std::u16string_view ns) { return mRepo->txn_namespace_exists(*mTxn, ns); }
Status Repository::Transaction::create_namespace(std::u16string_view ns) { return mRepo->txn_create_namespace(*mTxn, ns); }
Result<ClassPtr> Repository::Transaction::get_class(std::u16string_view ns, std::u16string_view name) {
  return mRepo->txn_get_class(*mTxn, ns, name);
}
Result<PutOutcome> Repository::Transaction::put_class(std::u16string_view ns, const ClassDecl& decl, LONG flags) {
  return mRepo->txn_put_class(*mTxn, ns, decl, flags);
}
Status Repository::Transaction::delete_class(std::u16string_view ns, std::u16string_view name, bool withChildren) {
  return mRepo->txn_delete_class(*mTxn, ns, name, withChildren);
}
Result<ObjectPtr> Repository::Transaction::get_instance(std::u16string_view ns, const ObjectPath& path) {
  return mRepo->txn_get_instance(*mTxn, ns, path);
}
Result<PutOutcome> Repository::Transaction::put_instance(std::u16string_view ns, const Object& instance, LONG flags) {
  return mRepo->txn_put_instance(*mTxn, ns, instance, flags);
}
Status Repository::Transaction::delete_instance(std::u16string_view ns, const ObjectPath& path) {
  return mRepo->txn_delete_instance(*mTxn, ns, path);
}

// ---------------------------------------------------------------------------------------
// Public operations.

bool Repository::namespace_exists(std::u16string_view ns) { return namespace_name(ns).ok(); }
Result<std::u16string> Repository::namespace_name(std::u16string_view ns) {
  {
    std::lock_guard guard(mMutex);
    // The name is copied into the result while the guard is still held, as the pointer does not
    // outlast the lock.
    if (auto known = current_namespace_name(ns)) return *known;
  }
  return run(false, [&](Txn& txn) { return txn_namespace_name(txn, ns); });
}
Status Repository::create_namespace(std::u16string_view ns) {
  return run(true, [&](Txn& txn) { return txn_create_namespace(txn, ns); });
}
Status Repository::delete_namespace(std::u16string_view ns) {
  return run(true, [&](Txn& txn) { return txn_delete_namespace(txn, ns); });
}
std::vector<std::u16string> Repository::child_namespaces(std::u16string_view ns) {
  // The result type has no room for an error, so an unknown namespace and a failed read both give
  // an empty list.
  auto r = run(false, [&](Txn& txn) -> Result<std::vector<std::u16string>> { return txn_child_namespaces(txn, ns); });
  return r ? std::move(*r) : std::vector<std::u16string>();
}
Result<ClassPtr> Repository::get_class(std::u16string_view ns, std::u16string_view name) {
  {
    std::lock_guard guard(mMutex);
    // The lock is needed even for a cached answer, because resolve() may flatten the class now and
    // write it into the map.
    if (auto classes = current_classes(ns)) return classes->resolve(name);
  }
  return run(false, [&](Txn& txn) { return txn_get_class(txn, ns, name); });
}
Result<PutOutcome> Repository::put_class(std::u16string_view ns, const ClassDecl& decl, LONG flags) {
  return run(true, [&](Txn& txn) { return txn_put_class(txn, ns, decl, flags); });
}
Status Repository::delete_class(std::u16string_view ns, std::u16string_view name, bool withChildren) {
  return run(true, [&](Txn& txn) { return txn_delete_class(txn, ns, name, withChildren); });
}
Result<std::vector<ClassPtr>> Repository::subclasses(std::u16string_view ns, std::u16string_view name, bool deep) {
  {
    std::lock_guard guard(mMutex);
    if (auto classes = current_classes(ns)) return classes->subclasses(name, deep);
  }
  return run(false, [&](Txn& txn) { return txn_subclasses(txn, ns, name, deep); });
}
Result<uint64_t> Repository::classes_version(std::u16string_view ns) {
  {
    std::lock_guard guard(mMutex);
    if (auto classes = current_classes(ns)) return classes->version;
  }
  return run(false, [&](Txn& txn) -> Result<uint64_t> {
    auto classes = classes_of(txn, ns);
    if (!classes) return classes.error();
    return (*classes)->version;
  });
}
Result<ObjectPtr> Repository::get_instance(std::u16string_view ns, const ObjectPath& path) {
  {
    std::lock_guard guard(mMutex);
    if (auto classes = current_classes(ns)) {
      // With current classes, a wrong class or a path that does not bind is reported without a
      // query. Only an instance that is not cached goes on to SQLite.
      auto key = InstanceKey(*classes, path);
      if (!key) return key.error();
      if (auto it = mInstanceCache.find(key->cacheKey); it != mInstanceCache.end()) return it->second;
    }
  }
  return run(false, [&](Txn& txn) { return txn_get_instance(txn, ns, path); });
}
// Does the parsing and binding of a path once, for callers that read the same instance again and
// again. The version stamped on the key ties it to the classes it was bound to; the get_instance()
// that takes a key compares it before using the rest.
Result<Repository::KeptKey> Repository::keep_key(std::u16string_view ns, const ObjectPath& path) {
  {
    std::lock_guard guard(mMutex);
    if (auto classes = current_classes(ns)) {
      auto key = InstanceKey(*classes, path);
      if (key) key->version = classes->version;
      return key;
    }
  }
  return run(false, [&](Txn& txn) -> Result<KeptKey> {
    auto classes = classes_of(txn, ns);
    if (!classes) return classes.error();
    auto key = InstanceKey(**classes, path);
    if (key) key->version = (*classes)->version;
    return key;
  });
}
Result<ObjectPtr> Repository::get_instance(std::u16string_view ns, const KeptKey& key) {
  {
    std::lock_guard guard(mMutex);
    if (auto classes = current_classes(ns)) {
      // A null object with no error means that the classes have changed and the key must be made
      // again with keep_key(). A missing instance is reported as WBEM_E_NOT_FOUND instead, so the
      // two can be told apart.
      if (classes->version != key.version) return ObjectPtr();
      if (auto it = mInstanceCache.find(key.cacheKey); it != mInstanceCache.end()) return it->second;
    }
  }
  return run(false, [&](Txn& txn) -> Result<ObjectPtr> {
    auto classes = classes_of(txn, ns);
    if (!classes) return classes.error();
    // Asked again because run() may have found newer classes: the check above saw only what was
    // cached.
    if ((*classes)->version != key.version) return ObjectPtr();
    return txn_get_instance(txn, *classes, key);
  });
}
Result<std::vector<ObjectPtr>> Repository::instances(std::u16string_view ns, std::u16string_view cls, bool deep) {
  {
    std::lock_guard guard(mMutex);
    // Lists are kept under the class and depth asked for. An unknown class has no entry, so run()
    // gets to report it.
    if (auto classes = current_classes(ns))
      if (auto it = mListCache.find(ListKey(*classes, FoldCase(cls), deep)); it != mListCache.end()) return it->second;
  }
  return run(false, [&](Txn& txn) { return txn_instances(txn, ns, cls, deep); });
}
Result<PutOutcome> Repository::put_instance(std::u16string_view ns, const Object& instance, LONG flags) {
  return run(true, [&](Txn& txn) { return txn_put_instance(txn, ns, instance, flags); });
}
Status Repository::delete_instance(std::u16string_view ns, const ObjectPath& path) {
  return run(true, [&](Txn& txn) { return txn_delete_instance(txn, ns, path); });
}

// ---------------------------------------------------------------------------------------
// Namespaces.

bool Repository::txn_namespace_exists(Txn& txn, std::u16string_view ns) { return txn_namespace_name(txn, ns).ok(); }

// Gives the spelling under which the namespace was created. If it was created as "root\CIMV2",
// asking for "ROOT\cimv2" gives "root\CIMV2".
Result<std::u16string> Repository::txn_namespace_name(Txn&, std::u16string_view ns) {
  auto normal = NormalizeNamespace(ns);
  if (!normal) return normal.error();
  std::string folded = Folded(*normal);
  if (auto it = mNamespaceNames.find(folded); it != mNamespaceNames.end()) return it->second;
  Stmt q(*mStatements, "SELECT name FROM namespaces WHERE folded=?");
  q.bind(1, folded);
  const int rc = q.step();
  // Only names that were found are remembered. A namespace that is missing now is looked for in
  // the table again, so it is seen once it has been created.
  if (rc == SQLITE_ROW) return mNamespaceNames.insert_or_assign(std::move(folded), FromUtf8(q.text(0))).first->second;
  if (rc != SQLITE_DONE) return q.error("read");
  return MakeError(WBEM_E_INVALID_NAMESPACE, "namespace " + ToUtf8(*normal) + " does not exist");
}

Status Repository::txn_create_namespace(Txn& txn, std::u16string_view ns) {
  auto normal = NormalizeNamespace(ns);
  if (!normal) return normal.error();
  // Creating what exists is a success and reports no change. The recursion for parents depends on
  // this.
  if (txn_namespace_exists(txn, *normal)) return Ok();
  const std::u16string parent = ParentOf(*normal);
  if (parent.empty() && !EqualsNoCase(*normal, u"root"))
    return MakeError(WBEM_E_INVALID_NAMESPACE, "namespace " + ToUtf8(*normal) + " is not below root");
  std::u16string name = *normal;
  if (!parent.empty()) {
    // Missing ancestors are created first: for "root\a\b" the call for "root\a" comes before the
    // row of "b" is written, and it ends at root.
    WBEM_RETURN_IF_ERROR(txn_create_namespace(txn, parent));
    auto parentName = txn_namespace_name(txn, parent);
    if (!parentName) return parentName.error();
    // The parent's stored spelling replaces the caller's. With "root\CIMV2" stored,
    // "ROOT\cimv2\New" becomes "root\CIMV2" plus "\New".
    name = *parentName + normal->substr(parent.size());
  }
  {
    Stmt insert(*mStatements, "INSERT INTO namespaces VALUES(?, ?, ?)");
    insert.bind(1, Folded(name)).bind(2, ToUtf8(name)).bind(3, Folded(parent));
    if (insert.step() != SQLITE_DONE) return insert.error("write");
  }
  // Has to follow the insert, because storing a class looks its namespace up in the table.
  WBEM_RETURN_IF_ERROR(ensure_system_classes(txn, name));
  // The new namespace is visible in its parent as an instance of __NAMESPACE.
  if (!parent.empty()) {
    auto nsClass = txn_get_class(txn, parent, u"__NAMESPACE");
    if (!nsClass) return nsClass.error();
    Object entry = Object::MakeInstance(*nsClass);
    WBEM_RETURN_IF_ERROR(entry.put(u"Name", Value::String(name.substr(name.rfind(u'\\') + 1))));
    // Written directly, because txn_put_instance() takes an instance of __NAMESPACE as an order to
    // create that namespace and would lead back here.
    Stmt insert(*mStatements, "INSERT OR REPLACE INTO instances VALUES(?, ?, ?, ?, ?)");
    insert.bind(1, Folded(parent)).bind(2, Folded(u"__NAMESPACE")).bind(3, ToUtf8(entry.key_string()));
    insert.bind(4, Folded(u"__NAMESPACE")).bind_blob(5, EncodeInstance(entry));
    if (insert.step() != SQLITE_DONE) return insert.error("write");
  }
  // The changes for the system classes are already in the list, so an observer hears of those
  // classes before it hears of their namespace.
  txn.changes->push_back(Change{Change::NamespaceCreated, name, nullptr, nullptr});
  return Ok();
}

std::vector<std::u16string> Repository::txn_child_namespaces(Txn& txn, std::u16string_view ns) {
  std::vector<std::u16string> out;
  auto name = txn_namespace_name(txn, ns);
  if (!name) return out;
  Stmt q(*mStatements, "SELECT name FROM namespaces WHERE parent=? ORDER BY folded");
  // The parent column holds the fold of the direct parent, so grandchildren are not listed.
  q.bind(1, Folded(*name));
  while (q.step() == SQLITE_ROW) out.push_back(FromUtf8(q.text(0)));
  return out;
}

Status Repository::txn_delete_namespace(Txn& txn, std::u16string_view ns) {
  auto name = txn_namespace_name(txn, ns);
  if (!name) return name.error();
  if (EqualsNoCase(*name, u"root")) return MakeError(WBEM_E_ACCESS_DENIED, "the root namespace cannot be deleted");
  // Children go first, each with its own children before it. The list is complete before the first
  // deletion, so the deletions do not disturb the query.
  for (const std::u16string& child : txn_child_namespaces(txn, *name)) WBEM_RETURN_IF_ERROR(txn_delete_namespace(txn, child));
  const std::string folded = Folded(*name);
  for (const char* sql : {"DELETE FROM instances WHERE ns=?", "DELETE FROM classes WHERE ns=?",
                          "DELETE FROM namespaces WHERE folded=?"}) {
    Stmt del(*mStatements, sql);
    del.bind(1, folded);
    if (del.step() != SQLITE_DONE) return del.error("write");
  }
  const std::u16string parent = ParentOf(*name);
  Stmt entry(*mStatements, "DELETE FROM instances WHERE ns=? AND keyroot=? AND keystr=?");
  entry.bind(1, Folded(parent)).bind(2, Folded(u"__NAMESPACE"));
  // Builds the key string of the entry by hand. It has to match what key_string() gave when
  // txn_create_namespace() wrote the entry, or the entry would outlive the namespace.
  entry.bind(3, Folded(u".Name=" + QuotePathString(name->substr(name->rfind(u'\\') + 1))));
  if (entry.step() != SQLITE_DONE) return entry.error("write");
  invalidate_classes(*name);
  mNamespaceNames.clear();  // the children went too
  mNamespaceSpellings.clear();
  WBEM_RETURN_IF_ERROR(bump_schema(txn));
  // Classes and instances that went with the namespace are not reported one by one. Child
  // namespaces have put their own changes in the list before this one.
  txn.changes->push_back(Change{Change::NamespaceDeleted, *name, nullptr, nullptr});
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Classes.

Result<std::shared_ptr<Repository::NamespaceClasses>> Repository::classes_of(Txn& txn, std::u16string_view ns) {
  // Returns the cached classes of a namespace or reads the whole namespace at once. Within run()
  // or an explicit transaction, check_schema() has already dropped the cache if another process
  // changed it.
  auto name = txn_namespace_name(txn, ns);
  if (!name) return name.error();
  const std::u16string key = FoldCase(*name);
  if (auto it = mClassCache.find(key); it != mClassCache.end()) return it->second;
  auto classes = std::make_shared<NamespaceClasses>();
  classes->name = *name;
  // A fresh number for each reading, so a key bound to an earlier one is recognised as old even if
  // the classes turn out the same.
  classes->version = ++mLastClassesVersion;
  // Rowid order is the order in which the classes were first stored. It sets the order of
  // siblings, and store() keeps to it.
  Stmt q(*mStatements, "SELECT folded, superclass, data FROM classes WHERE ns=? ORDER BY rowid");
  q.bind(1, Folded(*name));
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    auto decl = DecodeClassDecl(q.blob(2));
    // A damaged declaration fails the whole reading, and nothing is cached, as the class map is
    // filled only at the end.
    if (!decl) return decl.error();
    const std::u16string folded = FromUtf8(q.text(0));
    // Classes without a superclass gather under the empty key, where subclasses() looks for them
    // when it gets an empty name.
    classes->children[FromUtf8(q.text(1))].push_back(folded);
    classes->decls.emplace(folded, std::move(*decl));
  }
  if (rc != SQLITE_DONE) return q.error("read");
  mClassCache.emplace(key, classes);
  return classes;
}

Result<ClassPtr> Repository::txn_get_class(Txn& txn, std::u16string_view ns, std::u16string_view name) {
  auto classes = classes_of(txn, ns);
  if (!classes) return classes.error();
  return (*classes)->resolve(name);
}

Result<std::vector<ClassPtr>> Repository::txn_subclasses(Txn& txn, std::u16string_view ns, std::u16string_view name,
                                                          bool deep) {
  auto classes = classes_of(txn, ns);
  if (!classes) return classes.error();
  return (*classes)->subclasses(name, deep);
}

namespace {

// Compares the keys in their order: the same two keys the other way round count as different,
// because stored key strings could then no longer be relied on to match.
bool SameKeys(const ClassDef& a, const ClassDef& b) {
  if (a.key_properties().size() != b.key_properties().size()) return false;
  for (size_t i = 0; i < a.key_properties().size(); ++i) {
    const PropertyDef& x = a.properties()[a.key_properties()[i]];
    const PropertyDef& y = b.properties()[b.key_properties()[i]];
    if (!EqualsNoCase(x.name, y.name) || x.type != y.type) return false;
  }
  return true;
}

// A change existing instances survive: no property removed or retyped, the same keys.
bool CompatibleUpdate(const ClassDef& before, const ClassDef& after) {
  // New properties do no harm: records hold values by name, so an old instance simply has none for
  // them.
  if (!SameKeys(before, after)) return false;
  for (const PropertyDef& p : before.properties()) {
    auto i = after.find_property(p.name);
    if (!i || after.properties()[*i].type != p.type) return false;
  }
  return true;
}

}  // namespace

// Tests the flags, the superclass and the flattened result before writing anything, then deals
// with instances that no longer fit, writes the row, updates the cache and finally flattens the
// subclasses again. An error after the first write relies on the rollback of the surrounding
// transaction.
Result<PutOutcome> Repository::txn_put_class(Txn& txn, std::u16string_view ns, const ClassDecl& decl, LONG flags) {
  auto classes = classes_of(txn, ns);
  if (!classes) return classes.error();
  NamespaceClasses& all = **classes;
  const std::u16string nsName = all.name;
  const std::string cname = ToUtf8(decl.name);
  if (decl.name.empty()) return MakeError(WBEM_E_INVALID_OBJECT, "a class needs a name before it can be stored");
  const std::u16string folded = FoldCase(decl.name);
  const bool exists = all.decls.count(folded) > 0;
  if (exists && (flags & WBEM_MASK_CREATE_UPDATE) == WBEM_FLAG_CREATE_ONLY)
    return MakeError(WBEM_E_ALREADY_EXISTS, "class " + cname + " already exists in " + ToUtf8(nsName));
  if (!exists && (flags & WBEM_MASK_CREATE_UPDATE) == WBEM_FLAG_UPDATE_ONLY)
    return MakeError(WBEM_E_NOT_FOUND, "class " + cname + " does not exist in " + ToUtf8(nsName));

  ClassPtr parent;
  if (!decl.superclass.empty()) {
    auto p = all.resolve(decl.superclass);
    // Only a superclass that is missing becomes WBEM_E_INVALID_SUPERCLASS. Other failures, such as
    // a chain that is too deep, keep their own code.
    if (!p && p.error().code != WBEM_E_NOT_FOUND) return p.error();
    if (!p) return MakeError(WBEM_E_INVALID_SUPERCLASS, "superclass " + ToUtf8(decl.superclass) + " of " + cname +
                                                       " does not exist in " + ToUtf8(nsName));
    parent = *p;
    // Refused here, with the reason, rather than stored and then unreadable.
    if (const size_t levels = (*p)->derivation().size() + 1; levels > size_t(kMaxInheritanceDepth))
      return MakeError(WBEM_E_INVALID_SUPERCLASS, "class " + cname + " would have " + std::to_string(levels) +
                                                 " levels of inheritance; the limit is " +
                                                 std::to_string(kMaxInheritanceDepth));
  }
  const bool system = IsSystemName(decl.name);
  auto resolved = ClassDef::Resolve(decl, parent, nsName, system);
  if (!resolved) return resolved.error();

  ClassPtr before;
  if (exists) {
    auto b = all.resolve(decl.name);
    if (!b) return b.error();
    before = *b;
    // Returning early also avoids a higher schema counter, which would make other processes read
    // their classes again, and a change that observers would act on for nothing.
    if (before->decl() == decl) return PutOutcome::Updated;  // unchanged: nothing to do
    std::vector<std::u16string> family{folded};
    all.descendants(folded, true, family);
    if (!EqualsNoCase(before->superclass(), decl.superclass) && family.size() > 1)
      return MakeError(WBEM_E_CLASS_HAS_CHILDREN, "class " + cname + " has subclasses: its superclass cannot change");
    if (!CompatibleUpdate(*before, **resolved) || !EqualsNoCase(before->superclass(), decl.superclass)) {
      int64_t n = 0;
      // Subclasses inherit the changed properties, so their instances are counted with those of
      // the class itself.
      for (const std::u16string& c : family) {
        Stmt q(*mStatements, "SELECT count(*) FROM instances WHERE ns=? AND class=?");
        q.bind(1, Folded(nsName)).bind(2, ToUtf8(c));
        if (q.step() != SQLITE_ROW) return q.error("read");
        n += q.integer(0);
      }
      if (n > 0 && !(flags & WBEM_FLAG_UPDATE_FORCE_MODE))
        return MakeError(WBEM_E_CLASS_HAS_INSTANCES,
                    "class " + cname + " has instances that the changed definition does not fit");
      // Without the force flag the count is zero by now, so the deletions find nothing. With it,
      // they remove the instances of the whole family.
      for (const std::u16string& c : family) {
        Stmt del(*mStatements, "DELETE FROM instances WHERE ns=? AND class=?");
        del.bind(1, Folded(nsName)).bind(2, ToUtf8(c));
        if (del.step() != SQLITE_DONE) return del.error("write");
      }
    }
  }
  std::string blob;
  {
    // ON CONFLICT updates the row in place and so keeps its rowid. INSERT OR REPLACE would delete
    // it and insert a new one, which would move the class to the end of its siblings.
    Stmt upsert(*mStatements,
                "INSERT INTO classes VALUES(?, ?, ?, ?) ON CONFLICT(ns, folded) DO UPDATE SET "
                "superclass=excluded.superclass, data=excluded.data");
    upsert.bind(1, Folded(nsName)).bind(2, ToUtf8(folded)).bind(3, Folded(decl.superclass));
    blob = EncodeClassDecl(decl);
    upsert.bind_blob(4, blob);
    if (upsert.step() != SQLITE_DONE) return upsert.error("write");
  }
  // A changed superclass moves the class among its new siblings by stored order: read
  // again. Otherwise the cache takes the class as stored (a failure later in the
  // transaction drops every cache on rollback).
  const bool moved = exists && !EqualsNoCase(before->superclass(), decl.superclass);
  if (moved) {
    invalidate_classes(nsName);
  } else {
    auto stored = DecodeClassDecl(blob);  // as a fresh load would read it
    if (!stored) return stored.error();
    all.store(folded, *stored, exists);
    all.version = ++mLastClassesVersion;  // changed in place: what was derived from it is not
  }
  WBEM_RETURN_IF_ERROR(bump_schema(txn));
  // Every subclass must still resolve over the new definition.
  if (exists) {
    // After a move this reads the rows again, the one just written included, because the
    // transaction sees its own writes. Otherwise it is the object that store() has updated.
    auto fresh = classes_of(txn, nsName);
    if (!fresh) return fresh.error();
    std::vector<std::u16string> family;
    (*fresh)->descendants(folded, true, family);
    // A subclass can break without being touched, for instance if it overrides a property whose
    // type has changed above it. Failing here rolls the change back before anyone can read such a
    // class.
    for (const std::u16string& c : family)
      if (auto sub = (*fresh)->resolve(c); !sub)
        return MakeError(sub.error().code, "changing " + cname + " breaks its subclass: " + sub.error().message);
  }
  txn.changes->push_back(Change{exists ? Change::ClassModified : Change::ClassCreated, nsName,
                                before ? Share(Object::ClassObject(before)) : nullptr,
                                Share(Object::ClassObject(*resolved))});
  return exists ? PutOutcome::Updated : PutOutcome::Created;
}

Status Repository::txn_delete_class(Txn& txn, std::u16string_view ns, std::u16string_view name, bool withChildren) {
  auto classes = classes_of(txn, ns);
  if (!classes) return classes.error();
  NamespaceClasses& all = **classes;
  const std::u16string nsName = all.name;
  // Flattened before anything is deleted, because the change reported at the end carries the class
  // as it was.
  auto target = all.resolve(name);
  if (!target) return target.error();
  const std::u16string folded = FoldCase(name);
  std::vector<std::u16string> family;
  all.descendants(folded, true, family);
  if (!family.empty() && !withChildren)
    return MakeError(WBEM_E_CLASS_HAS_CHILDREN, "class " + ToUtf8(name) + " has subclasses");
  // The descendants were collected without the class itself, which is now added in front. The loop
  // then treats the whole family alike.
  family.insert(family.begin(), folded);
  for (const std::u16string& c : family) {
    for (const char* sql : {"DELETE FROM instances WHERE ns=? AND class=?", "DELETE FROM classes WHERE ns=? AND folded=?"}) {
      Stmt del(*mStatements, sql);
      del.bind(1, Folded(nsName)).bind(2, ToUtf8(c));
      if (del.step() != SQLITE_DONE) return del.error("write");
    }
  }
  // `classes` still owns the object behind `all`, so taking it out of the cache leaves the
  // reference valid. A transaction that needs the classes again reads them from the table.
  invalidate_classes(nsName);
  WBEM_RETURN_IF_ERROR(bump_schema(txn));
  // The named class is reported once; subclasses deleted with it do not get changes of their own.
  txn.changes->push_back(Change{Change::ClassDeleted, nsName, Share(Object::ClassObject(*target)), nullptr});
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Instances.

Result<ObjectPtr> Repository::decode_instance(Txn& txn, const std::shared_ptr<NamespaceClasses>& all,
                                              const std::string& blob) {
  const std::u16string& nsName = all->name;
  // Serves embedded objects, which may belong to another namespace. Its classes are then read
  // while the query for the instances is still open, which works because each query has a
  // statement of its own.
  ClassLookup lookup = [&](std::u16string_view ns, std::u16string_view cls) -> Result<ClassPtr> {
    if (ns.empty() || EqualsNoCase(ns, nsName)) return all->resolve(cls);
    auto other = classes_of(txn, ns);
    if (!other) return other.error();
    return (*other)->resolve(cls);
  };
  auto rec = DecodeInstance(blob, lookup);
  if (!rec) return rec.error();
  auto cls = all->resolve(rec->class_name);
  if (!cls) return cls.error();
  Object o = InstanceFromRecord(*cls, *rec);
  // Records do not hold the server or the namespace of the instance, so both are supplied on each
  // reading.
  o.set_location(LocalServerName(), nsName);
  return Share(std::move(o));
}

// Turns a path into what the table and the cache are searched by. The path is bound to the
// flattened class first, so the key and its text come from the bound form and not from the
// caller's wording.
Result<Repository::KeptKey> Repository::InstanceKey(NamespaceClasses& all, const ObjectPath& path) {
  auto cls = all.resolve(path.class_name());
  if (!cls) return MakeError(WBEM_E_INVALID_CLASS, "class " + ToUtf8(path.class_name()) + " does not exist in " + ToUtf8(all.name));
  auto bound = path.bound_to(**cls);
  if (!bound) return bound.error();
  if ((*cls)->key_root().empty() && !(*cls)->is_singleton())
    return MakeError(WBEM_E_INVALID_OBJECT_PATH, "class " + ToUtf8((*cls)->name()) + " has no keys");
  KeptKey found{0, *cls, std::move(*bound), {}, 0, {}};
  found.rel = found.path.relpath();
  // The relative path is the class name followed by the keys. In Win32_Thing.Id="A" the name takes
  // 11 characters, and what follows, .Id="A", is folded and compared with the keystr column.
  found.classNameSize = found.path.class_name().size();
  // Namespace and path are folded and parted by a line break, so two spellings of one path share
  // an entry. The class named in the path is part of the key: a path through a base class gets an
  // entry separate from one through the subclass.
  found.cacheKey = FoldCase(all.name) + u'\n' + FoldCase(found.rel);
  return found;
}

Result<ObjectPtr> Repository::txn_get_instance(Txn& txn, std::u16string_view ns, const ObjectPath& path) {
  auto classes = classes_of(txn, ns);
  if (!classes) return classes.error();
  auto key = InstanceKey(**classes, path);
  if (!key) return key.error();
  return txn_get_instance(txn, *classes, *key);
}

Result<ObjectPtr> Repository::txn_get_instance(Txn& txn, const std::shared_ptr<NamespaceClasses>& classes,
                                                const KeptKey& key) {
  const std::u16string& nsName = classes->name;
  const ClassPtr& cls = key.cls;
  const std::u16string& rel = key.rel;
  // A singleton has no keys to take a root from, so its own class name stands in the column.
  // txn_put_instance() and txn_delete_instance() choose in the same way and have to stay in step.
  const std::u16string keyroot = cls->is_singleton() ? cls->name() : cls->key_root();
  Stmt q(*mStatements, "SELECT data FROM instances WHERE ns=? AND keyroot=? AND keystr=?");
  q.bind(1, Folded(nsName)).bind(2, Folded(keyroot)).bind(3, Folded(std::u16string_view(rel).substr(key.classNameSize)));
  const int rc = q.step();
  if (rc == SQLITE_DONE) return MakeError(WBEM_E_NOT_FOUND, "instance " + ToUtf8(rel) + " does not exist in " + ToUtf8(nsName));
  if (rc != SQLITE_ROW) return q.error("read");
  auto obj = decode_instance(txn, classes, q.blob(0));
  if (!obj) return obj.error();
  // A path through a base class finds instances of its subclasses, not of its siblings.
  if (!(*obj)->cls().derives_from(cls->name()))
    return MakeError(WBEM_E_NOT_FOUND, "instance " + ToUtf8(rel) + " does not exist in " + ToUtf8(nsName));
  // Only what a read saw is kept: a write's rows are not committed yet.
  if (!mActiveChanges) {
    // The whole cache is emptied at the limit. No order of use is kept, so there is no bookkeeping
    // on a hit.
    if (mInstanceCache.size() >= kInstanceCacheLimit) mInstanceCache.clear();
    mInstanceCache.insert_or_assign(key.cacheKey, *obj);
  }
  return obj;
}

Result<std::vector<ObjectPtr>> Repository::txn_instances(Txn& txn, std::u16string_view ns, std::u16string_view cls,
                                                          bool deep) {
  auto classes = classes_of(txn, ns);
  if (!classes) return classes.error();
  NamespaceClasses& all = **classes;
  const std::u16string nsName = all.name;
  if (!all.decls.count(FoldCase(cls)))
    return MakeError(WBEM_E_INVALID_CLASS, "class " + ToUtf8(cls) + " does not exist in " + ToUtf8(nsName));
  // The class itself comes first, so its own instances lead the list. Those of the subclasses
  // follow in the order of descendants(), and within one class the oldest row comes first.
  std::vector<std::u16string> family{FoldCase(cls)};
  std::string cacheKey = ListKey(all, family.front(), deep);
  if (deep) all.descendants(family.front(), true, family);
  std::vector<ObjectPtr> out;
  for (const std::u16string& c : family) {
    Stmt q(*mStatements, "SELECT data FROM instances WHERE ns=? AND class=? ORDER BY rowid");
    q.bind(1, Folded(nsName)).bind(2, ToUtf8(c));
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      auto obj = decode_instance(txn, *classes, q.blob(0));
      // One unreadable instance fails the call, so a short list is not mistaken for a complete one
      // or cached as such.
      if (!obj) return obj.error();
      out.push_back(std::move(*obj));
    }
    if (rc != SQLITE_DONE) return q.error("read");
  }
  if (!mActiveChanges) {  // what a read saw (see txn_get_instance)
    if (mListCache.size() >= kListCacheLimit) mListCache.clear();
    // The cache gets a copy of the list, not of the instances: both lists point to the same
    // objects.
    mListCache.insert_or_assign(std::move(cacheKey), out);
  }
  return out;
}

// For the class Win32_Thing in root\cimv2 the parts are "root\cimv2", "win32_thing" and "d" or
// "s", one to a line. Deep and shallow lists differ, so they must not share an entry.
std::string Repository::ListKey(const NamespaceClasses& all, const std::u16string& foldedClass, bool deep) {
  return Folded(all.name) + '\n' + ToUtf8(foldedClass) + (deep ? "\nd" : "\ns");
}

// Rebuilds the instance on the class as it is stored now, checks it, and then either creates a
// namespace or writes a row. From the rebuilding on, the keys and the record are taken from the
// rebuilt object and not from the caller's.
Result<PutOutcome> Repository::txn_put_instance(Txn& txn, std::u16string_view ns, const Object& instance, LONG flags) {
  if (!instance.is_instance()) return MakeError(WBEM_E_INVALID_PARAMETER, "PutInstance needs an instance, not a class");
  auto classes = classes_of(txn, ns);
  if (!classes) return classes.error();
  NamespaceClasses& all = **classes;
  const std::u16string nsName = all.name;
  const std::string cname = ToUtf8(instance.class_name());
  auto cls = all.resolve(instance.class_name());
  if (!cls) return MakeError(WBEM_E_INVALID_CLASS, "class " + cname + " does not exist in " + ToUtf8(nsName));
  if ((*cls)->is_abstract())
    return MakeError(WBEM_E_INVALID_OPERATION, "class " + cname + " is abstract: it cannot have instances");

  // The stored class may be newer than the one the instance was spawned from.
  Object stored = Object::MakeInstance(*cls);
  for (size_t i = 0; i < instance.cls().properties().size(); ++i) {
    // Only values that were set are carried over; the others stay as MakeInstance() left them and
    // are not written to the record.
    if (!instance.is_set(i)) continue;
    const PropertyDef& p = instance.cls().properties()[i];
    auto j = (*cls)->find_property(p.name);
    if (!j) return MakeError(WBEM_E_NOT_FOUND, "class " + cname + " has no property " + ToUtf8(p.name));
    // The value is converted to the type of the stored class, which may differ from that of the
    // caller's class. A value that does not convert refuses the whole instance.
    auto v = CoerceValue((*cls)->properties()[*j].type, instance.value(i));
    if (!v) return MakeError(WBEM_E_TYPE_MISMATCH, cname + "." + ToUtf8(p.name) + ": " + v.error().message);
    WBEM_RETURN_IF_ERROR(stored.put(*j, std::move(*v)));
  }
  for (size_t k : (*cls)->key_properties())
    if (stored.value(k).is_null())
      return MakeError(WBEM_E_ILLEGAL_NULL, "key " + ToUtf8((*cls)->properties()[k].name) + " of " + cname + " is NULL");
  if ((*cls)->key_properties().empty() && !(*cls)->is_singleton())
    return MakeError(WBEM_E_INVALID_OBJECT, "class " + cname + " has no keys: its instances cannot be stored");
  // A subscription's parts record who stored them, whatever the instance says: event providers
  // judge a permanent subscription by that account.
  if (RecordsCreator(**cls))
    WBEM_RETURN_IF_ERROR(stored.put(*(*cls)->find_property(u"CreatorSID"), CreatorSidValue(ProcessAccountSid())));
  // Comes after CreatorSID is set, so the check sees the instance as it will be stored.
  WBEM_RETURN_IF_ERROR(consumers::CheckSubscriptionWrite(stored));

  // An instance of __NAMESPACE is a namespace.
  if ((*cls)->derives_from(u"__NAMESPACE")) {
    const Value* name = stored.find_value(u"Name");
    if (!name || !name->as_string()) return MakeError(WBEM_E_ILLEGAL_NULL, "a namespace needs a Name");
    const std::u16string child = nsName + u"\\" + *name->as_string();
    const bool existed = txn_namespace_exists(txn, child);
    if (existed && (flags & WBEM_MASK_CREATE_UPDATE) == WBEM_FLAG_CREATE_ONLY)
      return MakeError(WBEM_E_ALREADY_EXISTS, "namespace " + ToUtf8(child) + " already exists");
    // Succeeds without doing anything if the namespace is there already, so an update of one
    // changes nothing. The entry in the parent is written by txn_create_namespace(), and no row is
    // written here.
    WBEM_RETURN_IF_ERROR(txn_create_namespace(txn, child));
    return existed ? PutOutcome::Updated : PutOutcome::Created;
  }

  const std::u16string keyroot = (*cls)->is_singleton() ? (*cls)->name() : (*cls)->key_root();
  // Taken from the converted values, so that one key gives one string whatever type the caller
  // used for it.
  const std::string keystr = ToUtf8(stored.key_string());
  ObjectPtr previous;
  {
    Stmt q(*mStatements, "SELECT data, class FROM instances WHERE ns=? AND keyroot=? AND keystr=?");
    q.bind(1, Folded(nsName)).bind(2, Folded(keyroot)).bind(3, keystr);
    const int rc = q.step();
    if (rc == SQLITE_ROW) {
      // Two classes with one key root share their keys. If a base class and its subclass both
      // tried to store Id 5, the second would be refused here whatever the flags say, because it
      // would replace an object of another class.
      if (q.text(1) != Folded(instance.class_name()))
        return MakeError(WBEM_E_ALREADY_EXISTS, "an instance of class " + q.text(1) + " already has the keys of " +
                                                ToUtf8(stored.relpath()));
      auto old = decode_instance(txn, *classes, q.blob(0));
      if (!old) return old.error();
      previous = std::move(*old);
    } else if (rc != SQLITE_DONE) {
      return q.error("read");
    }
  }
  // WBEM_FLAG_CREATE_OR_UPDATE is zero, so with neither of the other two modes both cases below
  // pass and the row is inserted or updated as needed.
  const LONG mode = flags & WBEM_MASK_CREATE_UPDATE;
  if (previous && mode == WBEM_FLAG_CREATE_ONLY)
    return MakeError(WBEM_E_ALREADY_EXISTS, "instance " + ToUtf8(stored.relpath()) + " already exists");
  if (!previous && mode == WBEM_FLAG_UPDATE_ONLY)
    return MakeError(WBEM_E_NOT_FOUND, "instance " + ToUtf8(stored.relpath()) + " does not exist");
  {
    // The row is updated in place and keeps its rowid, so a changed instance keeps its position in
    // the lists of txn_instances().
    Stmt upsert(*mStatements,
                "INSERT INTO instances VALUES(?, ?, ?, ?, ?) ON CONFLICT(ns, keyroot, keystr) DO UPDATE SET "
                "class=excluded.class, data=excluded.data");
    upsert.bind(1, Folded(nsName)).bind(2, Folded(keyroot)).bind(3, keystr).bind(4, Folded(instance.class_name()));
    upsert.bind_blob(5, EncodeInstance(stored));
    if (upsert.step() != SQLITE_DONE) return upsert.error("write");
  }
  stored.set_location(LocalServerName(), nsName);
  txn.changes->push_back(Change{previous ? Change::InstanceModified : Change::InstanceCreated, nsName, previous,
                                Share(std::move(stored))});
  return previous ? PutOutcome::Updated : PutOutcome::Created;
}

Status Repository::txn_delete_instance(Txn& txn, std::u16string_view ns, const ObjectPath& path) {
  // Reading first settles whether the instance exists and which class it really has: a path
  // through a base class may lead to an instance of a subclass. The change needs the old object as
  // well.
  auto existing = txn_get_instance(txn, ns, path);
  if (!existing) return existing.error();
  const ClassDef& cls = (*existing)->cls();
  WBEM_RETURN_IF_ERROR(consumers::CheckSubscriptionDelete(cls));
  const std::u16string nsName = (*existing)->namespace_name();
  if (cls.derives_from(u"__NAMESPACE")) {
    const Value* name = (*existing)->find_value(u"Name");
    if (!name || !name->as_string()) return MakeError(WBEM_E_INVALID_OBJECT, "a namespace entry without a Name");
    // Deletes the namespace with all it contains. That also removes the entry this path led to, so
    // no row is deleted here.
    return txn_delete_namespace(txn, nsName + u"\\" + *name->as_string());
  }
  const std::u16string keyroot = cls.is_singleton() ? cls.name() : cls.key_root();
  Stmt del(*mStatements, "DELETE FROM instances WHERE ns=? AND keyroot=? AND keystr=?");
  // The keys come from the object that was found and not from the path, in the form in which
  // txn_put_instance() wrote them.
  del.bind(1, Folded(nsName)).bind(2, Folded(keyroot)).bind(3, ToUtf8((*existing)->key_string()));
  if (del.step() != SQLITE_DONE) return del.error("write");
  txn.changes->push_back(Change{Change::InstanceDeleted, nsName, *existing, nullptr});
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Observers.

uint64_t Repository::add_observer(Observer observer) {
  // The observers have a mutex of their own, so adding or removing one does not have to wait for a
  // transaction that is open on another thread.
  std::lock_guard guard(mObserverMutex);
  const uint64_t id = mNextObserver++;
  mObservers.emplace(id, std::make_shared<Observer>(std::move(observer)));
  return id;
}

void Repository::remove_observer(uint64_t id) {
  std::lock_guard guard(mObserverMutex);
  // A notification already under way has its own copy of the list, so the observer may still be
  // called after this returns. What it uses has to live until then.
  mObservers.erase(id);
}

void Repository::notify(const std::vector<Change>& changes) {
  if (changes.empty()) return;
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard guard(mObserverMutex);
    // Copying the shared pointers keeps each function alive during its call and lets the lock go
    // first. An observer can therefore remove itself, or add another, while it is being called.
    for (const auto& [id, o] : mObservers) observers.push_back(o);
  }
  for (const Change& c : changes)
    for (const auto& o : observers) (*o)(c);
}

}  // namespace wbem
