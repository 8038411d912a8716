#include "machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "casefold.h"
#include "platform/src/kernel/text.h"
#include "winerror.h"

namespace platform {
namespace {

std::mutex g_rootLock;
// Every root this process has used, so references handed out stay valid after a reset.
std::deque<std::string>& Roots() {
  static auto* roots = new std::deque<std::string>();
  return *roots;
}
const std::string* g_root = nullptr;

std::string DefaultRoot() {
  std::string root;
  if (const char* env = std::getenv("WMIHOST_ROOT"); env && *env) {
    root = env;
  } else if (geteuid() == 0) {
    root = "/var/lib/wmihost";
  } else if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    root = std::string(state) + "/wmihost";
  } else {
    const char* home = std::getenv("HOME");
    root = std::string(home && *home ? home : "/tmp") + "/.local/state/wmihost";
  }
  if (root.front() != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) throw std::system_error(errno, std::generic_category(), "cannot resolve machine root " + root);
    root = std::string(cwd) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

void MakeRootFolders(const std::string& path) {
  std::string failed;
  if (const int error = platform::MakeDirectories(path, &failed)) {
    throw std::system_error(error, std::generic_category(), "cannot create machine root folder " + failed);
  }
}

// Each folder from `root` down to `root`/`relative`, made or (from an older root) tightened.
void MakeStandardFolder(const std::string& root, const std::string& relative) {
  MakeRootFolders(root + "/" + relative);
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = relative.find('/', pos + 1);
    TightenToOwner(root + "/" + relative.substr(0, pos));
  }
}

// The root itself is tightened too, unless it is a shared folder such as /tmp (sticky), which
// is not ours to close.
void TightenRoot(const std::string& root) {
  struct stat st {};
  if (lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_ISVTX) && root != "/") TightenToOwner(root);
}

void MakeStandardFolders(const std::string& root) {
  TightenRoot(root);
  MakeStandardFolder(root, "C/WINDOWS/system32/wbem/logs");
  MakeStandardFolder(root, "BaseNamedObjects");
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The entry of `directory` (empty: the current one) that names `component` without regard to
// case: the exact spelling when it exists, else the first match in name order, else nothing.
std::optional<std::string> FindEntryNoCase(const std::string& directory, const std::string& component) {
  if (Exists(directory.empty() ? component : directory + "/" + component)) return component;
  const auto wanted = kernel::Utf8ToUtf16(component);
  if (!wanted) return std::nullopt;
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> best;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto candidate = kernel::Utf8ToUtf16(name);
    if (candidate && platform::EqualsNoCase(*candidate, *wanted) && (!best || name < *best)) best = name;
  }
  closedir(dir);
  return best;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A POSIX path written the Windows way ("/etc/\x.log", a folder with a trailing separator
// joined to a name): a backslash separates as / does, and a run of separators is one.
std::u16string PosixSeparators(std::u16string_view path) {
  std::u16string out;
  out.reserve(path.size());
  for (char16_t c : path) {
    if (IsSeparator(c) && !out.empty() && out.back() == u'/') continue;
    out.push_back(IsSeparator(c) ? u'/' : c);
  }
  return out;
}

bool IsInvalidNameUnit(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

MappedPath Failure(DWORD error) { return MappedPath{{}, error}; }

// `path` (what follows the drive) under `base`, when it is a run of plain names each after
// one separator: nothing to drop, strip, resolve or refuse, so one conversion maps it.
// nullopt for anything else, which the component walk handles.
std::optional<std::string> MapPlainPath(const std::string& base, std::u16string_view path) {
  if (path.empty() || !IsSeparator(path.front())) return std::nullopt;
  bool ascii = true;
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    const bool last = i + 1 == path.size();
    ascii = ascii && c < 0x80;
    if (IsSeparator(c)) {
      // An empty component, or one that may be "." or "..".
      if (last || IsSeparator(path[i + 1]) || path[i + 1] == u'.') return std::nullopt;
    } else if (IsInvalidNameUnit(c) || ((c == u'.' || c == u' ') && (last || IsSeparator(path[i + 1])))) {
      return std::nullopt;
    }
  }
  std::string result;
  if (ascii) {  // the usual path: each unit is its own byte
    result.resize(base.size() + path.size());
    std::copy(base.begin(), base.end(), result.begin());
    char* out = result.data() + base.size();
    for (char16_t c : path) *out++ = c == u'\\' ? '/' : static_cast<char>(c);
    return result;
  }
  const auto utf8 = kernel::Utf16ToUtf8(path);
  if (!utf8) return std::nullopt;
  result.reserve(base.size() + utf8->size());
  result.append(base).append(*utf8);
  std::replace(result.begin() + static_cast<ptrdiff_t>(base.size()), result.end(), '\\', '/');
  return result;
}

}  // namespace

int MakeDirectories(const std::string& path, std::string* failed) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), kOwnerOnlyFolderMode) == 0) {
      chmod(part.c_str(), kOwnerOnlyFolderMode);  // a umask may have taken owner bits
    } else if (errno != EEXIST) {
      if (failed) *failed = part;
      return errno;
    }
  }
  return 0;
}

int OpenOwnerOnly(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode);
  if (fd < 0) return fd;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) != kOwnerOnlyFileMode)
    fchmod(fd, kOwnerOnlyFileMode);
  return fd;
}

void TightenToOwner(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != geteuid() || !(st.st_mode & 077)) return;
  chmod(path.c_str(), st.st_mode & 07700 & ~S_ISVTX);
}

std::string ReadWithoutWritingUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro&readonly_shm=1";
}

void PrepareOwnerOnlyDatabase(const std::string& path) {
  const int fd = OpenOwnerOnly(path, O_RDWR | O_CREAT);
  if (fd >= 0) close(fd);  // SQLite reports what went wrong when it opens the file itself
  for (const char* companion : {"-wal", "-shm", "-journal"}) TightenToOwner(path + companion);
}

const std::string& MachineRoot() {
  std::lock_guard lock(g_rootLock);
  if (!g_root) {
    std::string root = DefaultRoot();
    MakeRootFolders(root);
    MakeStandardFolders(root);
    Roots().push_back(std::move(root));
    g_root = &Roots().back();
  }
  return *g_root;
}

std::string MachineRootPath() { return DefaultRoot(); }

void ResetMachineRootForTesting() {
  std::lock_guard lock(g_rootLock);
  g_root = nullptr;
}

std::string NamedObjectsDirectory() { return MachineRoot() + "/BaseNamedObjects"; }

MappedPath TryMapWindowsPath(std::u16string_view path, CaseLookup lookup) {
  if (path.empty()) return Failure(ERROR_PATH_NOT_FOUND);
  if (path.front() == u'/' && !(path.size() > 1 && IsSeparator(path[1]))) {
    auto posix = kernel::Utf16ToUtf8(PosixSeparators(path));
    if (!posix) return Failure(ERROR_INVALID_NAME);
    return MappedPath{std::move(*posix), 0};
  }
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == u'?' && IsSeparator(path[3]))
    path.remove_prefix(4);
  else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
    return Failure(ERROR_BAD_PATHNAME);

  std::string base;  // the folder the components are resolved in; empty = current directory
  bool absolute = false;
  if (path.size() >= 2 && path[1] == u':' && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
    base = MachineRoot() + "/" + static_cast<char>(platform::FoldCase(path[0]));
    path.remove_prefix(2);
    absolute = true;
  } else if (!path.empty() && IsSeparator(path.front())) {
    base = MachineRoot() + "/C";
    absolute = true;
  }
  if (lookup == CaseLookup::kAsSpelled && absolute)
    if (std::optional<std::string> plain = MapPlainPath(base, path)) return MappedPath{std::move(*plain), 0};

  std::vector<std::u16string_view> components;
  while (!path.empty()) {
    size_t end = 0;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::u16string_view component = path.substr(0, end);
    path.remove_prefix(end < path.size() ? end + 1 : end);
    if (component.empty() || component == u".") continue;
    if (component == u"..") {
      if (!components.empty() && components.back() != u"..")
        components.pop_back();
      else if (!absolute)
        components.push_back(component);
      continue;
    }
    while (!component.empty() && (component.back() == u'.' || component.back() == u' ')) component.remove_suffix(1);
    if (component.empty()) return Failure(ERROR_INVALID_NAME);
    for (char16_t c : component)
      if (IsInvalidNameUnit(c)) return Failure(ERROR_INVALID_NAME);
    components.push_back(component);
  }

  std::vector<std::string> names;
  names.reserve(components.size());
  std::string spelled = base;
  for (std::u16string_view component : components) {
    auto utf8 = kernel::Utf16ToUtf8(component);
    if (!utf8) return Failure(ERROR_INVALID_NAME);
    if (!spelled.empty()) spelled += '/';
    spelled += *utf8;
    names.push_back(std::move(*utf8));
  }
  // The common case, one lstat: when the path exists as spelled, every component exists in
  // that spelling, which is what the walk below would pick for each of them.
  if (!spelled.empty() && (lookup == CaseLookup::kAsSpelled || Exists(spelled))) return MappedPath{std::move(spelled), 0};

  std::string result = base;
  bool resolving = true;
  for (std::string& name : names) {
    if (resolving && name != "..") {
      if (auto found = FindEntryNoCase(result, name))
        name = *found;
      else
        resolving = false;  // nothing below a missing component exists either
    }
    if (!result.empty()) result += '/';
    result += name;
  }
  if (result.empty()) result.push_back('.');  // not = ".": GCC 12 -O2 warns falsely (-Wrestrict)
  return MappedPath{std::move(result), 0};
}

std::string MapWindowsPath(std::u16string_view windowsPath) { return TryMapWindowsPath(windowsPath).path; }

std::u16string WindowsPathFromPosix(std::string_view posixPath) {
  const std::string& root = MachineRoot();
  if (posixPath.size() >= root.size() + 3 && posixPath.substr(0, root.size()) == root && posixPath[root.size()] == '/' &&
      posixPath[root.size() + 1] >= 'A' && posixPath[root.size() + 1] <= 'Z' &&
      (posixPath.size() == root.size() + 2 || posixPath[root.size() + 2] == '/')) {
    std::u16string out;
    out += static_cast<char16_t>(posixPath[root.size() + 1]);
    out += u":";
    auto rest = kernel::Utf8ToUtf16(posixPath.substr(root.size() + 2)).value_or(u"");
    for (char16_t& c : rest)
      if (c == u'/') c = u'\\';
    out += rest.empty() ? u"\\" : rest;
    return out;
  }
  return kernel::Utf8ToUtf16(posixPath).value_or(u"");
}

}  // namespace platform
