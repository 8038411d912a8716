#include "platform/src/kernel/named_objects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "machine.h"
#include "file_lock.h"
#include "platform/src/kernel/errors.h"
#include "platform/src/kernel/text.h"

namespace platform::kernel {
namespace {

constexpr uint32_t kMagic = 0x4F4B5851;  // "QXKO"
constexpr uint32_t kLayoutVersion = 1;
constexpr size_t kFileSize = 4096;
constexpr size_t kStateOffset = 1024;
constexpr size_t kMaxNameUnits = 260;

// The head of every object file; the type's state follows at kStateOffset.
struct ObjectFileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t type;
  uint32_t nameUnits;
  char16_t name[kMaxNameUnits];
};
static_assert(sizeof(ObjectFileHeader) <= kStateOffset);

// Named objects open in this process, by file path, so that every open of one name in this
// process shares one mapping (the kernel's robust-mutex list needs stable addresses).
struct OpenObjects {
  std::mutex lock;
  std::unordered_map<std::string, KernelObject*> byPath;
};
OpenObjects& Open() {
  static auto* open = new OpenObjects();
  return *open;
}

Ref<KernelObject> FindOpen(const std::string& path) {
  OpenObjects& open = Open();
  std::lock_guard lock(open.lock);
  auto it = open.byPath.find(path);
  if (it != open.byPath.end() && it->second->TryAddRef()) return Ref<KernelObject>::Adopt(it->second);
  return {};
}

void RememberOpen(const std::string& path, KernelObject* object) {
  OpenObjects& open = Open();
  std::lock_guard lock(open.lock);
  open.byPath[path] = object;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : mFd(fd) {}
  ~FileDescriptor() {
    if (mFd >= 0) close(mFd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return mFd; }
  int release() { return std::exchange(mFd, -1); }
  void reset(int fd) {
    if (mFd >= 0) close(mFd);
    mFd = fd;
  }

 private:
  int mFd;
};

// Exclusive for the whole namespace while an object is opened or closed.
class NamespaceLock {
 public:
  explicit NamespaceLock(const std::string& directory) : mLock(directory + "/.lock", O_NOFOLLOW) {}
  DWORD error() const { return mLock.error() ? Win32ErrorFromErrno(mLock.error()) : 0; }

 private:
  ExclusiveFileLock mLock;
};

// Kept readable where possible: bytes other than these become %XX, and so does a leading
// dot (so no name collides with .lock).
bool IsPlainByte(unsigned char c) { return c >= 0x80 || std::isalnum(c) || std::strchr("-_.:@+=,#~ ", c); }

uint64_t Fnv1a(const std::string& text, uint64_t basis) {
  uint64_t hash = basis;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001B3ull;
  return hash;
}

std::string FileNameFor(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (IsPlainByte(c) && !(i == 0 && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() <= 200) return out;
  char hashed[40];
  snprintf(hashed, sizeof hashed, "%%%016llx%016llx", static_cast<unsigned long long>(Fnv1a(name, 0xCBF29CE484222325ull)),
           static_cast<unsigned long long>(Fnv1a(name, 0x84222325CBF29CE4ull)));
  return hashed;
}

// The name inside the namespace (prefix removed), or the error for a name that cannot be one.
DWORD ParseName(const char16_t* fullName, std::u16string& name) {
  std::u16string_view view(fullName);
  if (view.size() > kMaxNameUnits) return ERROR_FILENAME_EXCED_RANGE;
  for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")})
    if (view.substr(0, prefix.size()) == prefix) {
      view.remove_prefix(prefix.size());
      break;
    }
  if (view.empty()) return ERROR_INVALID_NAME;
  if (view.find(u'\\') != std::u16string_view::npos) return ERROR_PATH_NOT_FOUND;
  name.assign(view);
  return 0;
}

// The file's blocks are reserved before it is ever mapped: a store through a mapping of a
// hole that the file system cannot fill is a SIGBUS, not an error. 0 or the Win32 error
// (ERROR_DISK_FULL when there is no room).
DWORD ReserveObjectFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
  if (static_cast<size_t>(st.st_blocks) * 512 >= kFileSize) return 0;
  const int error = posix_fallocate(fd, 0, kFileSize);
  return error ? Win32ErrorFromErrno(error) : 0;
}

void* MapObjectFile(int fd) {
  void* mapping = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return mapping == MAP_FAILED ? nullptr : mapping;
}

void WriteHeader(void* mapping, ObjectType type, const std::u16string& name) {
  auto* header = static_cast<ObjectFileHeader*>(mapping);
  header->version = kLayoutVersion;
  header->type = static_cast<uint32_t>(type);
  header->nameUnits = static_cast<uint32_t>(name.size());
  std::memcpy(header->name, name.data(), name.size() * sizeof(char16_t));
  __atomic_store_n(&header->magic, kMagic, __ATOMIC_RELEASE);
}

// The existing object's error, if it is not usable as `type`.
DWORD CheckHeader(const void* mapping, ObjectType type, const std::u16string& name) {
  const auto* header = static_cast<const ObjectFileHeader*>(mapping);
  if (header->magic != kMagic || header->version != kLayoutVersion) return ERROR_INVALID_HANDLE;
  if (header->nameUnits != name.size() || std::memcmp(header->name, name.data(), name.size() * sizeof(char16_t)) != 0)
    return ERROR_INVALID_NAME;  // two names with one hash: refuse rather than share
  if (header->type != static_cast<uint32_t>(type)) return ERROR_INVALID_HANDLE;
  return 0;
}

NamedOpenResult Failure(DWORD error) {
  NamedOpenResult result;
  result.error = error;
  return result;
}

// Prepares a brand-new (or restarted) object file. The namespace lock is held and nobody
// else has the file mapped. A restarted file is cleared in place: its blocks stay, so a name
// used before can be made again on a full disk.
bool StartObject(int fd, mode_t mode, const NamedObjectKind& kind, const std::u16string& name, void*& mapping, DWORD& error) {
  struct stat st {};
  if (fchmod(fd, mode) != 0 || fstat(fd, &st) != 0 ||
      (static_cast<size_t>(st.st_size) != kFileSize && ftruncate(fd, kFileSize) != 0)) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  if ((error = ReserveObjectFile(fd)) != 0) return false;
  mapping = MapObjectFile(fd);
  if (!mapping) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  std::memset(mapping, 0, kFileSize);
  kind.initialize(static_cast<char*>(mapping) + kStateOffset);
  WriteHeader(mapping, kind.type, name);
  return true;
}

}  // namespace

NamedSection::NamedSection(std::string path, int fd, void* mapping) : mPath(std::move(path)), mFd(fd), mMapping(mapping) {}

void* NamedSection::state() const { return static_cast<char*>(mMapping) + kStateOffset; }

// The last handle in this process. The file stays when the last holder goes: the next open
// finds it without holders and starts it afresh in its own blocks.
NamedSection::~NamedSection() {
  NamespaceLock lock(mPath.substr(0, mPath.rfind('/')));
  munmap(mMapping, kFileSize);
  close(mFd);
}

void ForgetNamedObject(const NamedSection& section, const KernelObject* object) {
  OpenObjects& open = Open();
  std::lock_guard lock(open.lock);
  auto it = open.byPath.find(section.path());
  if (it != open.byPath.end() && it->second == object) open.byPath.erase(it);
}

NamedOpenResult OpenNamedObject(const NamedObjectKind& kind, const char16_t* fullName, bool create, mode_t mode) {
  std::u16string name;
  if (const DWORD error = ParseName(fullName, name)) return Failure(error);
  const auto utf8 = Utf16ToUtf8(name);
  if (!utf8) return Failure(ERROR_INVALID_NAME);
  const std::string directory = NamedObjectsDirectory();
  const std::string path = directory + "/" + FileNameFor(*utf8);

  auto reuse = [&](Ref<KernelObject> object) {
    NamedOpenResult result;
    if (object->type() != kind.type) return Failure(ERROR_INVALID_HANDLE);
    result.object = std::move(object);
    result.existed = true;
    return result;
  };
  if (Ref<KernelObject> object = FindOpen(path)) return reuse(std::move(object));

  NamespaceLock lock(directory);
  if (lock.error()) return Failure(lock.error());
  if (Ref<KernelObject> object = FindOpen(path)) return reuse(std::move(object));

  bool existed = true;
  FileDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 && errno == ENOENT) {
    if (!create) return Failure(ERROR_FILE_NOT_FOUND);
    fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    existed = false;
  }
  if (fd.get() < 0) return Failure(Win32ErrorFromErrno(errno));

  void* mapping = nullptr;
  DWORD error = 0;
  if (existed && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: its last handle was closed, or every holder died.
    if (!create) return Failure(ERROR_FILE_NOT_FOUND);
    existed = false;
  }
  if (!existed) {
    if (!StartObject(fd.get(), mode, kind, name, mapping, error)) {
      unlink(path.c_str());  // nobody holds it, and it holds no object
      return Failure(error);
    }
  } else {
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return Failure(Win32ErrorFromErrno(errno));
    if (static_cast<size_t>(st.st_size) < kFileSize) return Failure(ERROR_INVALID_HANDLE);
    if ((error = ReserveObjectFile(fd.get())) != 0) return Failure(error);
    mapping = MapObjectFile(fd.get());
    if (!mapping) return Failure(Win32ErrorFromErrno(errno));
    if ((error = CheckHeader(mapping, kind.type, name)) != 0) {
      munmap(mapping, kFileSize);
      return Failure(error);
    }
  }
  flock(fd.get(), LOCK_SH);  // our hold on the object, until the last handle here closes

  NamedOpenResult result;
  auto section = std::make_unique<NamedSection>(path, fd.get(), mapping);
  fd.release();
  result.object = kind.wrap(std::move(section), !existed);
  result.existed = existed;
  RememberOpen(path, result.object.get());
  return result;
}

}  // namespace platform::kernel
