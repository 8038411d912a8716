// Child process of the registry's multi-process tests.
//   registry_test_child writer <id> <count> <bytes>: writes values w<id>_<i> with a pattern
//     that shows a torn write, and checks every value of the other writers it can see.
//   registry_test_child batches: imports batches of values that all carry one generation
//     number, writing one byte to stdout after each committed batch, until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include "regfile.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::vector<BYTE> Pattern(unsigned id, unsigned i, size_t size) {
  std::vector<BYTE> data(size);
  for (size_t k = 0; k < size; ++k) data[k] = static_cast<BYTE>(id * 31 + i * 7 + k);
  return data;
}

int Writer(unsigned id, unsigned count, size_t size) {
  HKEY key = nullptr;
  if (LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr)) {
    std::fprintf(stderr, "writer %u: create failed with %d\n", id, static_cast<int>(e));
    return 10;
  }
  int failures = 0;
  for (unsigned i = 0; i < count; ++i) {
    const auto data = Pattern(id, i, size);
    const auto name = Wide("w" + std::to_string(id) + "_" + std::to_string(i));
    if (LONG e = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()))) {
      std::fprintf(stderr, "writer %u: set %u failed with %d\n", id, i, static_cast<int>(e));
      return 11;
    }
    // Read what the others wrote so far: a value is either absent or whole.
    const unsigned other = (id + 1 + i) % 8;
    const auto otherName = Wide("w" + std::to_string(other) + "_" + std::to_string(i));
    std::vector<BYTE> seen(size + 16);
    DWORD bytes = static_cast<DWORD>(seen.size()), type = 0;
    const LONG e = RegQueryValueExW(key, otherName.c_str(), nullptr, &type, seen.data(), &bytes);
    if (e == ERROR_SUCCESS) {
      seen.resize(bytes);
      if (type != REG_BINARY || seen != Pattern(other, i, size)) ++failures;
    } else if (e != ERROR_FILE_NOT_FOUND) {
      std::fprintf(stderr, "writer %u: read failed with %d\n", id, static_cast<int>(e));
      return 12;
    }
  }
  RegCloseKey(key);
  return failures ? 13 : 0;
}

int Batches(unsigned valuesPerBatch) {
  for (unsigned generation = 1;; ++generation) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Batch]\r\n";
    char line[64];
    for (unsigned v = 0; v < valuesPerBatch; ++v) {
      std::snprintf(line, sizeof(line), "\"v%u\"=dword:%08x\r\n", v, generation);
      text += line;
    }
    platform::RegFileError error;
    if (LONG e = platform::ImportRegText(text, &error)) {
      std::fprintf(stderr, "batch %u failed with %d: %s\n", generation, static_cast<int>(e), error.message.c_str());
      return 20;
    }
    const char tick = 1;
    if (write(STDOUT_FILENO, &tick, 1) != 1) return 21;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "writer" && argc == 5)
    return Writer(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
  if (mode == "batches" && argc == 3) return Batches(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: registry_test_child writer <id> <count> <bytes> | batches <values>\n");
  return 2;
}
