// Files: CreateFileW and the handle functions, with Windows share modes between every open
// of a file in every process, and delete, move, copy, folders and attributes.
//
// Share modes. Each open records what it does and what it refuses to share as read locks
// (open-file-description locks, F_OFD_SETLK) on marker bytes of the file's lock file,
// <root>/FileLocks/<device>.<inode>: one byte per access kind for "holds read/write/delete"
// and one per kind for "denies read/write/delete". A new open looks for conflicting markers
// with F_OFD_GETLK while it holds an exclusive lock on a gate byte, so check and record are
// one step for every process. The kernel drops the markers when the handle's lock
// descriptor closes or its process dies, so no stale state is left; the empty lock files
// themselves stay (they are tiny, and removing one would race with a new open).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <pthread.h>

#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fileapi.h"
#include "handleapi.h"
#include "machine.h"
#include "file_lock.h"
#include "platform/src/core/filetime.h"
#include "platform/src/kernel/errors.h"
#include "platform/src/kernel/handle_table.h"
#include "platform/src/kernel/security.h"

#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif

namespace platform::kernel {
namespace {

constexpr off_t kMarkerBase = 0;
constexpr off_t kGate = kMarkerBase;
enum Kind { kRead = 0, kWrite = 1, kDelete = 2, kKinds = 3 };
// The marker bytes follow the gate in the order: denies read, denies write, holds delete,
// holds read, holds write, denies delete. The usual open (read and write, sharing both,
// refusing delete) then records one run of bytes and checks one, one fcntl each.
constexpr int kHoldsBit[kKinds] = {3, 4, 2};
constexpr int kDeniesBit[kKinds] = {0, 1, 5};
constexpr off_t DeniesMarker(int kind) { return kMarkerBase + 1 + kDeniesBit[kind]; }

bool SetLock(int fd, short type, off_t offset, bool wait, off_t length = 1) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether another open description holds any of `length` marker bytes from `offset`.
bool MarkerHeld(int fd, off_t offset, off_t length) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;  // file system without locks: no sharing rules
  return lock.l_type != F_UNLCK;
}

// The access kinds of a desired access.
unsigned KindsOf(DWORD access) {
  unsigned kinds = 0;
  if (access & (GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA | FILE_EXECUTE)) kinds |= 1u << kRead;
  if (access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA | FILE_APPEND_DATA)) kinds |= 1u << kWrite;
  if (access & (DELETE | GENERIC_ALL | MAXIMUM_ALLOWED)) kinds |= 1u << kDelete;
  return kinds;
}

unsigned KindsShared(DWORD share) {
  return ((share & FILE_SHARE_READ) ? 1u << kRead : 0) | ((share & FILE_SHARE_WRITE) ? 1u << kWrite : 0) |
         ((share & FILE_SHARE_DELETE) ? 1u << kDelete : 0);
}

// The marker bytes as a bit set: bit (offset - 1) for the byte at `offset`.
using MarkerSet = unsigned;
MarkerSet MarkersAt(const int (&bits)[kKinds], unsigned kinds) {
  MarkerSet set = 0;
  for (int kind = 0; kind < kKinds; ++kind)
    if ((kinds >> kind) & 1) set |= 1u << bits[kind];
  return set;
}
MarkerSet HoldsMarkers(unsigned kinds) { return MarkersAt(kHoldsBit, kinds); }
MarkerSet DeniesMarkers(unsigned kinds) { return MarkersAt(kDeniesBit, kinds); }
constexpr unsigned kAllKinds = (1u << kKinds) - 1;

// Calls `each(offset, length)` for every run of adjacent markers in `markers`, so a check or a
// record costs one fcntl per run instead of one per byte (the usual opens need one or two).
template <class F>
bool ForEachRun(MarkerSet markers, F&& each) {
  for (int bit = 0; bit < 2 * kKinds;) {
    if (!(markers & (1u << bit))) {
      ++bit;
      continue;
    }
    int end = bit;
    while (end < 2 * kKinds && (markers & (1u << end))) ++end;
    if (!each(kMarkerBase + 1 + bit, off_t(end - bit))) return false;
    bit = end;
  }
  return true;
}

// The markers of an open: what it holds and what it refuses to share.
MarkerSet MarkersOf(unsigned kinds, unsigned shared) { return HoldsMarkers(kinds) | DeniesMarkers(~shared & kAllKinds); }

// The markers in conflict with `markers`: a hold with a deny of the same kind and back.
MarkerSet ConflictsOf(MarkerSet markers) {
  MarkerSet conflicts = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    if (markers & (1u << kHoldsBit[kind])) conflicts |= 1u << kDeniesBit[kind];
    if (markers & (1u << kDeniesBit[kind])) conflicts |= 1u << kHoldsBit[kind];
  }
  return conflicts;
}

// Checks `markers` against every other open description of the lock file and records them;
// ERROR_SHARING_VIOLATION on a conflict (nothing recorded).
DWORD EnterSharing(int fd, MarkerSet markers) {
  if (!SetLock(fd, F_WRLCK, kGate, true)) return 0;  // no locks here: nothing to enforce
  const bool free =
      ForEachRun(ConflictsOf(markers), [&](off_t offset, off_t length) { return !MarkerHeld(fd, offset, length); });
  if (free)
    ForEachRun(markers, [&](off_t offset, off_t length) {
      SetLock(fd, F_RDLCK, offset, false, length);
      return true;
    });
  SetLock(fd, F_UNLCK, kGate, false);
  return free ? 0 : ERROR_SHARING_VIOLATION;
}

std::string LockFilesDirectory() { return MachineRoot() + "/FileLocks"; }

std::string LockFilePath(const struct stat& st) {
  return LockFilesDirectory() + "/" + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino);
}

// A lock file is trusted only when it is a plain file of this account: one planted by anyone
// else could be held to stall every open, or refuse us and switch the file's sharing off.
bool IsOwnLockFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

int OpenOwnLockFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || IsOwnLockFile(fd)) return fd;
  close(fd);
  errno = EPERM;
  return -1;
}

// Replaces what is at `path` with a lock file of our own. Serialised between our processes,
// so one never removes the file another has just made.
int ReplaceLockFile(const std::string& path) {
  const ExclusiveFileLock serialised(LockFilesDirectory() + "/.lock", O_NOFOLLOW);
  if (const int fd = OpenOwnLockFile(path); fd >= 0) return fd;
  if (errno != ENOENT && unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return OpenOwnerOnly(path, O_RDWR | O_CREAT | O_EXCL);
}

// The lock file of an open file; -1 when there is none (and `create` is false) or it
// cannot be made, in which case share modes are not enforced for the file.
int OpenLockFile(const struct stat& st, bool create) {
  if (!S_ISREG(st.st_mode)) return -1;
  const std::string path = LockFilePath(st);
  const int fd = OpenOwnLockFile(path);
  if (fd >= 0 || (!create && errno == ENOENT)) return fd;
  if (!create) return ReplaceLockFile(path);
  if (MakeDirectories(LockFilesDirectory()) != 0) return -1;
  TightenToOwner(LockFilesDirectory());  // was shared by every account (mode 1777) before
  return ReplaceLockFile(path);
}

int OpenLockFile(int fileFd, bool create) {
  struct stat st {};
  return fstat(fileFd, &st) == 0 ? OpenLockFile(st, create) : -1;
}

// Whether the file may be deleted or renamed now: every open of it shares delete.
DWORD CheckDeleteSharing(const std::string& path) {
  const int file = open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
  if (file < 0) return 0;
  const int fd = OpenLockFile(file, false);
  close(file);
  if (fd < 0) return 0;  // never opened through CreateFileW
  DWORD result = 0;
  if (SetLock(fd, F_WRLCK, kGate, true)) {
    if (MarkerHeld(fd, DeniesMarker(kDelete), 1)) result = ERROR_SHARING_VIOLATION;
    SetLock(fd, F_UNLCK, kGate, false);
  }
  close(fd);
  return result;
}

// Share modes of this process's handles. Every file has one cached lock descriptor per
// process, with counts of the handles that hold or deny each kind: a handle is checked
// against the others of this process in memory, only the first handle that needs a marker
// records it (checked against the other processes under the gate), and the last one that
// needed it drops it. A process therefore shows the other processes the union of its
// handles' markers on one open file description, which F_OFD_GETLK does not report back to it.
// Idle descriptors (no handle open) are kept for the next open of the file, up to a bound.
class SharingTable {
 public:
  // A file's lock file, named without building its path: the file's identity and the machine
  // root (a root's string lives as long as the process, so its address names it).
  struct Key {
    dev_t dev;
    ino_t ino;
    const std::string* root;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()(uint64_t(key.ino) * 0x9E3779B97F4A7C15ull ^ uint64_t(key.dev) ^
                                   reinterpret_cast<uintptr_t>(key.root));
    }
  };

  struct Entry {
    Key key;
    int lockFd = -1;
    unsigned holds[kKinds] = {};
    unsigned denies[kKinds] = {};
    unsigned handles = 0;

    MarkerSet Recorded() const {
      MarkerSet set = 0;
      for (int kind = 0; kind < kKinds; ++kind) {
        if (holds[kind]) set |= HoldsMarkers(1u << kind);
        if (denies[kind]) set |= DeniesMarkers(1u << kind);
      }
      return set;
    }
    // Whether a handle with these kinds and sharing conflicts with one of this process.
    bool Conflicts(unsigned kinds, unsigned shared) const {
      for (int kind = 0; kind < kKinds; ++kind)
        if (((kinds >> kind) & 1 && denies[kind]) || (!((shared >> kind) & 1) && holds[kind])) return true;
      return false;
    }
    void Count(unsigned kinds, unsigned shared, int by) {
      for (int kind = 0; kind < kKinds; ++kind) {
        if ((kinds >> kind) & 1) holds[kind] += by;
        if (!((shared >> kind) & 1)) denies[kind] += by;
      }
      handles += by;
    }
  };

  // A handle's place in the table; `entry` is null when the file's sharing is not enforced.
  struct Hold {
    Entry* entry = nullptr;
    unsigned kinds = 0, shared = 0;
    uint64_t generation = 0;
  };

  static SharingTable& Instance() {
    static SharingTable* table = new SharingTable();  // outlives every handle closed at exit
    return *table;
  }

  // Checks a new handle against this process's handles and, for markers this process does
  // not show yet, against every other process; records it. ERROR_SHARING_VIOLATION on a
  // conflict, with nothing recorded.
  DWORD Enter(const struct stat& st, unsigned kinds, unsigned shared, Hold& hold) {
    std::lock_guard<std::mutex> lock(mMutex);
    Entry* entry = Find(st);
    if (!entry) return 0;  // no lock file: share modes are not enforced for the file
    if (entry->Conflicts(kinds, shared)) return ERROR_SHARING_VIOLATION;
    if (const MarkerSet fresh = MarkersOf(kinds, shared) & ~entry->Recorded())
      if (const DWORD error = EnterSharing(entry->lockFd, fresh)) return error;
    entry->Count(kinds, shared, +1);
    if (entry->handles == 1) mIdle.remove(entry);
    hold = {entry, kinds, shared, mGeneration};
    return 0;
  }

  // Gives up a handle's counts, dropping the markers no other handle of this process needs.
  void Leave(const Hold& hold) {
    if (!hold.entry) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (hold.generation != mGeneration) return;  // the parent's handle, in a forked child
    Entry* entry = hold.entry;
    const MarkerSet before = entry->Recorded();
    entry->Count(hold.kinds, hold.shared, -1);
    if (entry->handles == 0) {
      SetLock(entry->lockFd, F_UNLCK, kMarkerBase + 1, false, 2 * kKinds);  // every marker in one call
      KeepIdle(entry);
      return;
    }
    ForEachRun(before & ~entry->Recorded(), [&](off_t offset, off_t length) {
      SetLock(entry->lockFd, F_UNLCK, offset, false, length);
      return true;
    });
  }

 private:
  static constexpr size_t kIdleKept = 16;

  SharingTable() {
    pthread_atfork([] { Instance().mMutex.lock(); }, [] { Instance().mMutex.unlock(); },
                   [] { Instance().ResetInChild(); });
  }

  // The entry of the file `st` describes, opening its lock file when needed; null when it
  // cannot be had. An idle descriptor whose lock file was removed (the machine root went,
  // say) is replaced: the other processes use the new one.
  Entry* Find(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return nullptr;
    const Key key{st.st_dev, st.st_ino, &MachineRoot()};
    if (auto found = mFiles.find(key); found != mFiles.end()) {
      Entry* entry = found->second.get();
      struct stat lockStat {};
      if (entry->handles || (fstat(entry->lockFd, &lockStat) == 0 && lockStat.st_nlink > 0)) return entry;
      Forget(found);
    }
    const int fd = OpenLockFile(st, true);
    if (fd < 0) return nullptr;
    auto entry = std::make_unique<Entry>();
    entry->key = key;
    entry->lockFd = fd;
    Entry* raw = entry.get();
    mFiles.emplace(key, std::move(entry));
    KeepIdle(raw);
    return raw;
  }

  void KeepIdle(Entry* entry) {
    mIdle.push_back(entry);
    if (mIdle.size() <= kIdleKept) return;
    Forget(mFiles.find(mIdle.front()->key));
  }

  void Forget(std::unordered_map<Key, std::unique_ptr<Entry>, KeyHash>::iterator it) {
    mIdle.remove(it->second.get());
    close(it->second->lockFd);
    mFiles.erase(it);
  }

  // A forked child shares its parent's lock descriptors, and with them the parent's
  // markers: it closes its copies (the parent's stay) and starts with a table of its own.
  // The handles it inherited no longer take part in its sharing.
  void ResetInChild() {
    for (auto& [key, entry] : mFiles) close(entry->lockFd);
    mFiles.clear();
    mIdle.clear();
    ++mGeneration;
    mMutex.unlock();
  }

  std::mutex mMutex;
  std::unordered_map<Key, std::unique_ptr<Entry>, KeyHash> mFiles;
  std::list<Entry*> mIdle;                                         // oldest first
  uint64_t mGeneration = 0;
};

class FileObject final : public KernelObject {
 public:
  FileObject(int fd, SharingTable::Hold hold, bool append, bool owned, std::string deleteOnClose)
      : KernelObject(ObjectType::File),
        mFd(fd),
        mHold(hold),
        mAppend(append),
        mOwned(owned),
        mDeleteOnClose(std::move(deleteOnClose)) {}
  ~FileObject() override {
    if (!mDeleteOnClose.empty()) unlink(mDeleteOnClose.c_str());
    if (mOwned) close(mFd);
    SharingTable::Instance().Leave(mHold);  // gives up this handle's share markers
  }
  int fd() const { return mFd; }
  bool append() const { return mAppend; }

 private:
  int mFd;
  SharingTable::Hold mHold;
  bool mAppend;
  bool mOwned;
  std::string mDeleteOnClose;
};

// The error for a path whose open failed with ENOENT: a missing folder on the way is 3.
DWORD MissingError(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat st {};
  const std::string parent = path.substr(0, slash);
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

DWORD OpenError(int error, const std::string& path) {
  if (error == ENOENT) return MissingError(path);
  if (error == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return Win32ErrorFromErrno(error);
}

// The machine's own files: what is created under the root without a security descriptor is
// its owner's alone, whatever the umask.
bool IsUnderRoot(const std::string& path) {
  const std::string& root = MachineRoot();
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

struct Mapped {
  std::string path;
  DWORD error;
};

Mapped Map(LPCWSTR name, CaseLookup lookup = CaseLookup::kResolve) {
  if (!name) return {{}, ERROR_INVALID_PARAMETER};
  MappedPath mapped = TryMapWindowsPath(name, lookup);
  return {std::move(mapped.path), mapped.error};
}

FileObject* FileOf(const BorrowedHandle& borrowed) {
  auto* file = BorrowAs<FileObject>(borrowed, ObjectType::File);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

HANDLE OpenFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                DWORD flags) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return WithLastError(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (flags & FILE_FLAG_OVERLAPPED) return WithLastError(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  Mapped mapped = Map(name, CaseLookup::kAsSpelled);
  if (mapped.error) return WithLastError(mapped.error, INVALID_HANDLE_VALUE);
  const unsigned kinds = KindsOf(access);
  const bool reads = kinds & (1u << kRead), writes = kinds & (1u << kWrite);
  const bool appendOnly = (access & FILE_APPEND_DATA) &&
                          !(access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED));
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && !writes)
    return WithLastError(disposition == TRUNCATE_EXISTING ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);

  int mode = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  int base = mode | O_CLOEXEC | (appendOnly ? O_APPEND : 0) | ((flags & FILE_FLAG_WRITE_THROUGH) ? O_DSYNC : 0);
  const bool ownerOnly = IsUnderRoot(mapped.path);
  const mode_t defaultMode = ((flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666) & (ownerOnly ? 0700 : 0777);
  const mode_t createMode = ModeFromSecurity(attributes, defaultMode, false);
  const bool exactMode = ownerOnly || (attributes && attributes->lpSecurityDescriptor);

  // The usual open names the file as it is spelled on disk, and then needs no look-up of
  // each folder's spelling; anything else maps the path again.
  int fd = disposition != CREATE_NEW ? open(mapped.path.c_str(), base) : -1;
  if (fd < 0 && (mapped = Map(name)).error) return WithLastError(mapped.error, INVALID_HANDLE_VALUE);
  bool existed = true;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (disposition != CREATE_NEW) {
      fd = open(mapped.path.c_str(), base);
      if (fd < 0 && !reads && !writes && errno == EACCES) fd = open(mapped.path.c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) break;
      if (errno != ENOENT || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
        return WithLastError(OpenError(errno, mapped.path), INVALID_HANDLE_VALUE);
    }
    fd = open(mapped.path.c_str(), base | O_CREAT | O_EXCL, createMode);
    if (fd >= 0) {
      existed = false;
      if (exactMode) fchmod(fd, createMode);
      break;
    }
    if (errno != EEXIST) return WithLastError(OpenError(errno, mapped.path), INVALID_HANDLE_VALUE);
    if (disposition == CREATE_NEW) return WithLastError(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
  }
  if (fd < 0) return WithLastError(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);

  struct stat st {};
  const bool statted = fstat(fd, &st) == 0;
  // A folder is no file; a read-only file is not written, not even by root.
  if (statted && ((S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) ||
                  (existed && writes && S_ISREG(st.st_mode) && !(st.st_mode & 0222)))) {
    close(fd);
    return WithLastError(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  // Opens without data or delete access (attributes only) take no part in sharing.
  SharingTable::Hold hold;
  if (const DWORD error = kinds && statted ? SharingTable::Instance().Enter(st, kinds, KindsShared(share), hold) : 0) {
    close(fd);
    if (!existed) unlink(mapped.path.c_str());
    return WithLastError(error, INVALID_HANDLE_VALUE);
  }
  // Truncation only once the sharing rules allowed this open.
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ftruncate(fd, 0) != 0) {
    const int error = errno;
    SharingTable::Instance().Leave(hold);
    close(fd);
    return WithLastError(Win32ErrorFromErrno(error), INVALID_HANDLE_VALUE);
  }
  std::string deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) ? mapped.path : std::string();
  HANDLE handle = InsertHandle(Ref<KernelObject>::Adopt(new FileObject(fd, hold, appendOnly, true, std::move(deleteOnClose))),
                               access);
  if (!handle) return INVALID_HANDLE_VALUE;
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return handle;
}

BOOL Read(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD done) {
  if (done) *done = 0;
  BorrowedHandle borrowed(handle);
  FileObject* file = FileOf(borrowed);
  if (!file) return FALSE;
  if (!(KindsOf(borrowed.access()) & (1u << kRead))) return WithLastError(ERROR_ACCESS_DENIED, FALSE);
  if (!buffer && size) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  DWORD total = 0;
  while (total < size) {
    const ssize_t got = read(file->fd(), static_cast<char*>(buffer) + total, size - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return WithLastErrorFromErrno(errno, FALSE);
    if (got == 0) break;
    total += static_cast<DWORD>(got);
    struct stat st {};
    if (fstat(file->fd(), &st) == 0 && !S_ISREG(st.st_mode)) break;  // pipes and terminals: what is there
  }
  if (done) *done = total;
  return TRUE;
}

BOOL Write(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD done) {
  if (done) *done = 0;
  BorrowedHandle borrowed(handle);
  FileObject* file = FileOf(borrowed);
  if (!file) return FALSE;
  if (!(KindsOf(borrowed.access()) & (1u << kWrite))) return WithLastError(ERROR_ACCESS_DENIED, FALSE);
  if (!buffer && size) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  DWORD total = 0;
  // One write() per call where possible: with O_APPEND that is one indivisible append.
  while (total < size) {
    const ssize_t put = write(file->fd(), static_cast<const char*>(buffer) + total, size - total);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      if (done) *done = total;
      return WithLastErrorFromErrno(errno, FALSE);
    }
    total += static_cast<DWORD>(put);
  }
  if (done) *done = total;
  return TRUE;
}

BOOL Seek(HANDLE handle, LONGLONG distance, LONGLONG* result, DWORD method) {
  BorrowedHandle borrowed(handle);
  FileObject* file = FileOf(borrowed);
  if (!file) return FALSE;
  if (method > FILE_END) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  off_t origin = 0;
  if (method == FILE_CURRENT) origin = lseek(file->fd(), 0, SEEK_CUR);
  if (method == FILE_END) {
    struct stat st {};
    if (fstat(file->fd(), &st) != 0) return WithLastErrorFromErrno(errno, FALSE);
    origin = st.st_size;
  }
  if (origin < 0) return WithLastErrorFromErrno(errno, FALSE);
  if ((distance < 0 && origin + distance < 0) || (distance > 0 && distance > INT64_MAX - origin))
    return WithLastError(ERROR_NEGATIVE_SEEK, FALSE);
  const off_t target = origin + distance;
  if (lseek(file->fd(), target, SEEK_SET) < 0) return WithLastErrorFromErrno(errno, FALSE);
  if (result) *result = target;
  return TRUE;
}

BOOL Size(HANDLE handle, LONGLONG& size) {
  BorrowedHandle borrowed(handle);
  FileObject* file = FileOf(borrowed);
  if (!file) return FALSE;
  struct stat st {};
  if (fstat(file->fd(), &st) != 0) return WithLastErrorFromErrno(errno, FALSE);
  size = st.st_size;
  return TRUE;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

BOOL Delete(LPCWSTR name) {
  const Mapped mapped = Map(name);
  if (mapped.error) return WithLastError(mapped.error, FALSE);
  struct stat st {};
  if (lstat(mapped.path.c_str(), &st) != 0) return WithLastError(OpenError(errno, mapped.path), FALSE);
  if (S_ISDIR(st.st_mode)) return WithLastError(ERROR_ACCESS_DENIED, FALSE);
  if (S_ISREG(st.st_mode) && !(st.st_mode & 0222)) return WithLastError(ERROR_ACCESS_DENIED, FALSE);  // read-only
  if (const DWORD error = CheckDeleteSharing(mapped.path)) return WithLastError(error, FALSE);
  if (unlink(mapped.path.c_str()) != 0) return WithLastError(OpenError(errno, mapped.path), FALSE);
  return TRUE;
}

// Copies the contents and permission bits; `exclusive` refuses an existing target.
DWORD CopyContents(const std::string& from, const std::string& to, bool exclusive) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return OpenError(errno, from);
  struct stat st {};
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    return ERROR_ACCESS_DENIED;
  }
  // The source is read as by an open with read access that shares everything.
  const int inLock = OpenLockFile(in, true);
  if (const DWORD error = inLock >= 0 ? EnterSharing(inLock, MarkersOf(1u << kRead, kAllKinds)) : 0) {
    if (inLock >= 0) close(inLock);
    close(in);
    return error;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : 0), st.st_mode & 0700);
  if (out < 0) {
    const int error = errno;
    if (inLock >= 0) close(inLock);
    close(in);
    return error == EEXIST ? ERROR_FILE_EXISTS : OpenError(error, to);
  }
  const int outLock = OpenLockFile(out, true);
  DWORD result = outLock >= 0 ? EnterSharing(outLock, MarkersOf(1u << kWrite, 0)) : 0;
  if (!result && ftruncate(out, 0) != 0) result = Win32ErrorFromErrno(errno);
  char buffer[65536];
  while (!result) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) result = Win32ErrorFromErrno(errno);
      break;
    }
    for (ssize_t put = 0; put < got && !result;) {
      const ssize_t n = write(out, buffer + put, got - put);
      if (n < 0 && errno != EINTR) result = Win32ErrorFromErrno(errno);
      if (n > 0) put += n;
    }
  }
  if (!result) fchmod(out, st.st_mode & (IsUnderRoot(to) ? 0700 : 0777));
  for (int fd : {in, out, inLock, outLock})
    if (fd >= 0) close(fd);
  return result;
}

BOOL Move(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  if (flags & ~DWORD(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  const Mapped from = Map(existing);
  if (from.error) return WithLastError(from.error, FALSE);
  const Mapped to = Map(target);
  if (to.error) return WithLastError(to.error, FALSE);
  if (!Exists(from.path)) return WithLastError(MissingError(from.path), FALSE);
  if (const DWORD error = CheckDeleteSharing(from.path)) return WithLastError(error, FALSE);
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  if (Exists(to.path)) {
    if (!replace) return WithLastError(ERROR_ALREADY_EXISTS, FALSE);
    if (IsDirectory(to.path)) return WithLastError(ERROR_ACCESS_DENIED, FALSE);
    if (const DWORD error = CheckDeleteSharing(to.path)) return WithLastError(error, FALSE);
  }
  const int rc = replace ? rename(from.path.c_str(), to.path.c_str())
                         : renameat2(AT_FDCWD, from.path.c_str(), AT_FDCWD, to.path.c_str(), RENAME_NOREPLACE);
  if (rc == 0) return TRUE;
  if (errno == EEXIST) return WithLastError(ERROR_ALREADY_EXISTS, FALSE);
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED)) {
    if (const DWORD error = CopyContents(from.path, to.path, !replace)) return WithLastError(error, FALSE);
    if (unlink(from.path.c_str()) != 0) return WithLastErrorFromErrno(errno, FALSE);
    return TRUE;
  }
  return WithLastError(errno == ENOENT ? MissingError(to.path) : Win32ErrorFromErrno(errno), FALSE);
}

DWORD AttributesOf(const struct stat& st) {
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  if (!(st.st_mode & 0222)) attributes |= FILE_ATTRIBUTE_READONLY;
  if (!S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_ARCHIVE;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

FILETIME FileTimeOf(const timespec& t) { return FileTimeFromTicks(TicksFromUnix(t)); }

// The standard streams as file handles, made once per process.
HANDLE StandardHandle(int fd) {
  static HANDLE handles[3] = {
      InsertHandle(Ref<KernelObject>::Adopt(new FileObject(0, {}, false, false, {})), GENERIC_READ | SYNCHRONIZE),
      InsertHandle(Ref<KernelObject>::Adopt(new FileObject(1, {}, false, false, {})), GENERIC_WRITE | SYNCHRONIZE),
      InsertHandle(Ref<KernelObject>::Adopt(new FileObject(2, {}, false, false, {})), GENERIC_WRITE | SYNCHRONIZE)};
  return handles[fd];
}

}  // namespace

}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE) {
  return Guarded(INVALID_HANDLE_VALUE, [&] {
    return OpenFile(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                    dwFlagsAndAttributes);
  });
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped) return WithLastError(ERROR_NOT_SUPPORTED, FALSE);
  return Guarded(FALSE, [&] { return Read(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead); });
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  if (lpOverlapped) return WithLastError(ERROR_NOT_SUPPORTED, FALSE);
  return Guarded(FALSE, [&] { return Write(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten); });
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  const LONGLONG distance = lpDistanceToMoveHigh
                                ? static_cast<LONGLONG>((uint64_t(uint32_t(*lpDistanceToMoveHigh)) << 32) | uint32_t(lDistanceToMove))
                                : LONGLONG(lDistanceToMove);
  LONGLONG position = 0;
  if (!Seek(hFile, distance, &position, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
  if (!lpDistanceToMoveHigh && position > 0xFFFFFFFFll) return WithLastError(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(uint64_t(position) >> 32);
  SetLastError(ERROR_SUCCESS);  // 0xFFFFFFFF may be a valid low half
  return static_cast<DWORD>(position);
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
  LONGLONG position = 0;
  if (!Seek(hFile, liDistanceToMove.QuadPart, &position, dwMoveMethod)) return FALSE;
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = position;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LONGLONG size = 0;
  if (!Size(hFile, size)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(uint64_t(size) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  if (!lpFileSize) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  LONGLONG size = 0;
  if (!Size(hFile, size)) return FALSE;
  lpFileSize->QuadPart = size;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  BorrowedHandle borrowed(hFile);
  FileObject* file = FileOf(borrowed);
  if (!file) return FALSE;
  if (!(KindsOf(borrowed.access()) & (1u << kWrite))) return WithLastError(ERROR_ACCESS_DENIED, FALSE);
  if (fsync(file->fd()) != 0 && errno != EINVAL && errno != EROFS) return WithLastErrorFromErrno(errno, FALSE);
  return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  BorrowedHandle borrowed(hFile);
  FileObject* file = FileOf(borrowed);
  if (!file) return FALSE;
  if (!(KindsOf(borrowed.access()) & (1u << kWrite))) return WithLastError(ERROR_ACCESS_DENIED, FALSE);
  const off_t position = lseek(file->fd(), 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->fd(), position) != 0) return WithLastErrorFromErrno(errno, FALSE);
  return TRUE;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  return Guarded(FALSE, [&] { return Delete(lpFileName); });
}

BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  return Guarded(FALSE, [&] { return Move(lpExistingFileName, lpNewFileName, 0); });
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  return Guarded(FALSE, [&] { return Move(lpExistingFileName, lpNewFileName, dwFlags); });
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  return Guarded(FALSE, [&]() -> BOOL {
    const Mapped from = Map(lpExistingFileName);
    if (from.error) return WithLastError(from.error, FALSE);
    const Mapped to = Map(lpNewFileName);
    if (to.error) return WithLastError(to.error, FALSE);
    if (!bFailIfExists && IsDirectory(to.path)) return WithLastError(ERROR_ACCESS_DENIED, FALSE);
    if (const DWORD error = CopyContents(from.path, to.path, bFailIfExists)) return WithLastError(error, FALSE);
    return TRUE;
  });
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  return Guarded(FALSE, [&]() -> BOOL {
    const Mapped mapped = Map(lpPathName);
    if (mapped.error) return WithLastError(mapped.error, FALSE);
    const bool ownerOnly = IsUnderRoot(mapped.path);
    const mode_t mode = ModeFromSecurity(lpSecurityAttributes, ownerOnly ? 0600 : 0777, false);
    const mode_t folderMode = (mode & 0444) ? mode | ((mode & 0444) >> 2) : mode;
    if (mkdir(mapped.path.c_str(), folderMode) != 0)
      return WithLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno), FALSE);
    if (ownerOnly) chmod(mapped.path.c_str(), folderMode);
    return TRUE;
  });
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  return Guarded(FALSE, [&]() -> BOOL {
    const Mapped mapped = Map(lpPathName);
    if (mapped.error) return WithLastError(mapped.error, FALSE);
    if (rmdir(mapped.path.c_str()) != 0) return WithLastError(errno == ENOTDIR ? ERROR_DIRECTORY : OpenError(errno, mapped.path), FALSE);
    return TRUE;
  });
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  return Guarded(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
    const Mapped mapped = Map(lpFileName);
    if (mapped.error) return WithLastError(mapped.error, INVALID_FILE_ATTRIBUTES);
    struct stat st {};
    if (stat(mapped.path.c_str(), &st) != 0) return WithLastError(OpenError(errno, mapped.path), INVALID_FILE_ATTRIBUTES);
    return AttributesOf(st);
  });
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) return WithLastError(ERROR_INVALID_PARAMETER, FALSE);
  return Guarded(FALSE, [&]() -> BOOL {
    const Mapped mapped = Map(lpFileName);
    if (mapped.error) return WithLastError(mapped.error, FALSE);
    struct stat st {};
    if (stat(mapped.path.c_str(), &st) != 0) return WithLastError(OpenError(errno, mapped.path), FALSE);
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    data->dwFileAttributes = AttributesOf(st);
    data->ftCreationTime = FileTimeOf(st.st_ctim);
    data->ftLastAccessTime = FileTimeOf(st.st_atim);
    data->ftLastWriteTime = FileTimeOf(st.st_mtim);
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
  });
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: return StandardHandle(0);
    case STD_OUTPUT_HANDLE: return StandardHandle(1);
    case STD_ERROR_HANDLE: return StandardHandle(2);
    default: return WithLastError(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  }
}

}  // extern "C"
