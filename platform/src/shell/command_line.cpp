// CommandLineToArgvW: the shell's splitting of a command line into arguments.
#include "shellapi.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "errhandlingapi.h"
#include "utf.h"
#include "winbase.h"
#include "winerror.h"

namespace {

// Turns one UTF-16 command line into an argv array held in a single LocalAlloc block, so the
// caller frees the pointers and the text together. The program name is taken first under its own
// simpler quoting, then the rest is split argument by argument into temporary strings. The block
// is sized and filled only once all strings are known. With no command line, the path of the
// running executable becomes the single argument.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program: up to whitespace, or between quotes; backslashes are plain here.
size_t SplitProgram(const char16_t* line, std::u16string& out) {
  size_t i = 0;
  if (line[0] == u'"') {
    for (i = 1; line[i] && line[i] != u'"'; ++i) out.push_back(line[i]);
    if (line[i] == u'"') ++i;
  } else {
    for (; line[i] && !IsBlank(line[i]); ++i) out.push_back(line[i]);
  }
  return i;
}

std::vector<std::u16string> Split(const char16_t* line) {
  // Slot 0 exists from the start, so args[0] is present even when the line begins with a blank and
  // the program name is empty.
  std::vector<std::u16string> args(1);
  size_t i = SplitProgram(line, args[0]);
  for (;;) {
    while (IsBlank(line[i])) ++i;
    if (!line[i]) break;
    std::u16string arg;
    bool quoted = false;
    while (line[i] && (quoted || !IsBlank(line[i]))) {
      if (line[i] == u'\\') {
        size_t n = 0;
        while (line[i] == u'\\') ++n, ++i;
        if (line[i] == u'"') {
          // Backslashes are halved only before a quote: three and a quote give one backslash and a
          // literal quote, two and a quote give one backslash and a quote that toggles.
          arg.append(n / 2, u'\\');
          if (n % 2) {
            arg.push_back(u'"');
            ++i;
          }
          continue;  // an even run leaves the quote to toggle below
        }
        arg.append(n, u'\\');
      } else if (line[i] == u'"') {
        if (quoted && line[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(line[i++]);
      }
    }
    // A bare pair of quotes arrives here with arg empty and still counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string RunningProgram() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? platform::ToUtf16(std::string(path, static_cast<size_t>(n))) : std::u16string();
}

}  // namespace

extern "C" LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (!pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::vector<std::u16string> args =
        (!lpCmdLine || !*lpCmdLine) ? std::vector<std::u16string>{RunningProgram()} : Split(lpCmdLine);
    size_t chars = 0;
    for (const auto& a : args) chars += a.size() + 1;
    // The pointer table comes first, with one extra slot for the closing null, and the text
    // follows it.
    const size_t table = (args.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, table + chars * sizeof(WCHAR)));
    if (!block) return nullptr;  // LocalAlloc set the last error
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + table);
    for (size_t k = 0; k < args.size(); ++k) {
      argv[k] = text;
      std::memcpy(text, args[k].c_str(), (args[k].size() + 1) * sizeof(WCHAR));
      text += args[k].size() + 1;
    }
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}
