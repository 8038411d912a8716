// LogFileEventConsumer: one line per event, the expanded Text, appended to Filename. Each line
// is one write under an exclusive lock of the file, so lines of several threads and processes
// never tear or interleave, and the rotation (a file that has passed MaximumFileSize is renamed
// Filename.001, .002, ... before the next line) happens between two whole lines.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <machine.h>
#include <utf.h>

#include "wbem/consumers/standard_consumer.h"
#include "wbem/consumers/template.h"
#include "wbem/object/names.h"

namespace wbem::consumers {
namespace {

constexpr uint64_t kDefaultMaximumFileSize = 65535;  // bytes; 0 means no limit
constexpr int kMaxRotations = 999;
constexpr int kMaxAttempts = 1000;

std::string ErrnoText(int error) { return std::strerror(error); }

// Closes a file descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Encode(const std::u16string& line, bool unicode) {
  if (!unicode) return platform::ToUtf8(line);
  std::string bytes;
  bytes.reserve(line.size() * 2);
  for (char16_t c : line) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RotatedName(const std::string& path, int n) {
  char ext[16];  // room for any int, which the compiler cannot rule out
  std::snprintf(ext, sizeof ext, ".%03d", n);
  return path + ext;
}

class LogFileConsumer final : public StandardConsumer {
 public:
  LogFileConsumer(std::string path, StringTemplate text, uint64_t maxSize, bool unicode)
      : mPath(std::move(path)), mText(std::move(text)), mMaxSize(maxSize), mUnicode(unicode) {}

  Status deliver(const Object& event) override {
    const std::string bytes = Encode(mText.expand(event) + u"\n", mUnicode);
    // Each retry means another writer rotated the file meanwhile; a few are normal when many
    // write at once.
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      Fd file{::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640)};
      if (file.fd < 0) return MakeError(WBEM_E_FAILED, "cannot open " + mPath + ": " + ErrnoText(errno));
      while (::flock(file.fd, LOCK_EX) != 0)
        if (errno != EINTR) return MakeError(WBEM_E_FAILED, "cannot lock " + mPath + ": " + ErrnoText(errno));
      struct stat opened {}, named {};
      // Another process rotated the file between our open and our lock: write to the new one.
      if (::fstat(file.fd, &opened) != 0 || ::stat(mPath.c_str(), &named) != 0 || opened.st_ino != named.st_ino)
        continue;
      if (mMaxSize && static_cast<uint64_t>(opened.st_size) > mMaxSize) {
        WBEM_RETURN_IF_ERROR(rotate());
        continue;  // the lock dies with the old file's descriptor
      }
      std::string out = bytes;
      if (mUnicode && opened.st_size == 0) out.insert(0, "\xFF\xFE");  // a UTF-16LE file starts with its mark
      if (!WriteAll(file.fd, out)) return MakeError(WBEM_E_FAILED, "cannot write " + mPath + ": " + ErrnoText(errno));
      return Ok();
    }
    return MakeError(WBEM_E_FAILED, "cannot write " + mPath + ": it keeps being replaced");
  }

 private:
  // Called under the file's lock: the full file takes the first free number.
  Status rotate() {
    for (int n = 1; n <= kMaxRotations; ++n) {
      const std::string target = RotatedName(mPath, n);
      if (::access(target.c_str(), F_OK) == 0) continue;
      if (::rename(mPath.c_str(), target.c_str()) != 0)
        return MakeError(WBEM_E_FAILED, "cannot rotate " + mPath + ": " + ErrnoText(errno));
      return Ok();
    }
    return MakeError(WBEM_E_FAILED, "cannot rotate " + mPath + ": " + std::to_string(kMaxRotations) + " old files exist");
  }

  std::string mPath;
  StringTemplate mText;
  uint64_t mMaxSize;
  bool mUnicode;
};

// The folder must exist and be writable now, so a typo is refused when the consumer is stored.
Status CheckFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return MakeError(WBEM_E_INVALID_PARAMETER, "Filename: folder " + folder + " cannot be used: " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return MakeError(WBEM_E_INVALID_PARAMETER, "Filename: " + folder + " is not a folder");
  if (::access(folder.c_str(), W_OK) != 0)
    return MakeError(WBEM_E_INVALID_PARAMETER, "Filename: folder " + folder + " cannot be written: " + ErrnoText(errno));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<StandardConsumer>> MakeLogFileConsumer(const Object& instance, Diagnostics) {
  const std::u16string filename = StringProperty(instance, u"Filename");
  if (filename.empty()) return MakeError(WBEM_E_ILLEGAL_NULL, "Filename: a log file consumer needs a file name");
  auto mapped = platform::TryMapWindowsPath(filename);
  if (!mapped) return MakeError(WBEM_E_INVALID_PARAMETER, "Filename: " + ToUtf8(filename) + " is not a valid path");
  WBEM_RETURN_IF_ERROR(CheckFolder(mapped.path));
  auto text = StringTemplate::Parse(StringProperty(instance, u"Text"));
  if (!text.ok()) return MakeError(WBEM_E_INVALID_PARAMETER, DescribeTemplateError(u"Text", text.error()));
  const uint64_t maxSize = UnsignedProperty(instance, u"MaximumFileSize", kDefaultMaximumFileSize);
  return std::unique_ptr<StandardConsumer>(
      new LogFileConsumer(mapped.path, std::move(*text), maxSize, BoolProperty(instance, u"IsUnicode")));
}

}  // namespace wbem::consumers
