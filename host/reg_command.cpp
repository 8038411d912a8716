// `wmihost reg`: parses the reg.exe command line and carries it out with the Reg* functions
// and the .reg reader and writer.
#include "host/reg_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <regfile.h>
#include <utf.h>
#include <crtwide.h>
#include <holders.h>
#include <winreg.h>

#include "host/exit_codes.h"
#include "host/windows_args.h"
#include "wbem/object/result.h"

namespace host {

namespace {


constexpr const char* kMissingText = "ERROR: The system was unable to find the specified registry key or value.";

// An unknown operation, or the empty string RunRegCommand passes when there is none, gets the
// general line.
const char* UsageOf(const std::string& op) {
  if (op == "query") return "usage: reg query KEY [/v NAME | /ve] [/s]";
  if (op == "add") return "usage: reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]";
  if (op == "delete") return "usage: reg delete KEY [/v NAME | /ve | /va] [/f]";
  if (op == "import") return "usage: reg import FILE";
  if (op == "export") return "usage: reg export KEY FILE [/y]";
  return "usage: reg query|add|delete|import|export ...  (reg OPERATION /? for details)";
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char holding a UTF-8 byte can have,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A usage problem: the one-line message and the operation whose usage follows it.
struct UsageError {
  // Set by a handler that returns kExitUsage; RunRegCommand adds the prefix, the usage line and
  // the newlines around it.
  std::string message;
};

// The command line after the operation word: positional words and /options (or -options, any
// case). Options that take an argument consume the next word.
struct Options {
  std::vector<std::string> positional;
  std::map<std::string, std::optional<std::string>> flags;  // "v" -> name, "f" -> nullopt

  bool Has(const std::string& f) const { return flags.count(f) != 0; }
  // Only for an option that Has() confirms and that takes an argument: `at` throws on a missing
  // name, and a bare flag holds no string to dereference.
  const std::string& Arg(const std::string& f) const { return *flags.at(f); }
};

// allowed: option name -> whether it takes an argument.
std::optional<UsageError> ParseOptions(const std::vector<std::string>& args, const std::map<std::string, bool>& allowed,
                                       Options* out) {
  // args[0] is the operation word, so the options start at 1.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // reg's options never carry ":value", so /v:x is a plain word.
    const WindowsArg arg = ReadWindowsArg(word);
    if (!arg.isOption || arg.value) {
      out->positional.push_back(word);
      continue;
    }
    const std::string& name = arg.name;
    auto it = allowed.find(name);
    if (it == allowed.end()) return UsageError{"invalid option '" + word + "'"};
    if (out->Has(name)) return UsageError{"option '" + word + "' given more than once"};
    if (!it->second) {
      out->flags[name] = std::nullopt;
      continue;
    }
    if (i + 1 >= args.size()) return UsageError{"option '" + word + "' needs a value"};
    // The next word is taken as it stands, even if it looks like an option: `/d /f` stores the
    // text "/f" and does not set the f flag.
    out->flags[name] = args[++i];
  }
  return std::nullopt;
}

// A parsed key: the root handle, the root's name for display and the path below it. An empty
// subkey means the root itself, which Delete refuses to remove whole.
struct KeyArg {
  HKEY root;
  std::u16string rootName;
  std::u16string subkey;
  std::u16string Full() const { return subkey.empty() ? rootName : rootName + u"\\" + subkey; }
};

std::optional<KeyArg> ParseKey(const std::string& text, std::optional<UsageError>* error) {
  // Tested before the general parser so that \\machine\... gets its own message instead of
  // "invalid key name".
  if (text.rfind("\\\\", 0) == 0) {
    *error = UsageError{"remote machines are not supported: '" + text + "'"};
    return std::nullopt;
  }
  auto path = platform::ParseRegistryPath(platform::ToUtf16(text));
  if (!path) {
    *error = UsageError{"invalid key name '" + text + "' (it must start with HKLM, HKCU, HKCR, HKU or HKCC)"};
    return std::nullopt;
  }
  while (!path->subkey.empty() && path->subkey.back() == u'\\') path->subkey.pop_back();
  return KeyArg{path->root, path->rootName, path->subkey};
}

// Asks until the answer is yes or no; end of input is no.
bool Confirm(const std::string& question, std::istream& in, std::ostream& out) {
  for (;;) {
    // The prompt ends without a newline, so it is flushed to be visible before the read blocks.
    out << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(in, answer)) {
      out << "\n";
      return false;
    }
    // Lower-casing and trimming let "YES" followed by a carriage return count as yes. Any other
    // text, an empty line included, asks again.
    answer = AsciiLower(answer);
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
  }
}

// Prints the registry error `code` as reg.exe words it; returns the failure exit code.
int RegistryFailure(std::ostream& err, LONG code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    err << kMissingText << "\n";
  } else {
    err << "ERROR: " << platform::RegistryErrorText(code) << "\n";
  }
  return kExitFailed;
}

// ---- query ----

struct Value {
  // Empty for the key's default value.
  std::u16string name;
  DWORD type = REG_NONE;
  // The raw bytes as stored, so it may contain zeros and its size matters; FormatData turns it
  // into text.
  std::string data;
};

// Returns null for a type number it doesn't know, which PrintValue has to handle.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_RESOURCE_LIST: return "REG_RESOURCE_LIST";
    case REG_FULL_RESOURCE_DESCRIPTOR: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case REG_RESOURCE_REQUIREMENTS_LIST: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
  }
}

std::optional<DWORD> TypeFromName(const std::string& name) {
  const std::string upper = Upper(name);
  // These are the types /t accepts; the others can be shown but not written. Comparing against
  // TypeName keeps the spellings in one place.
  for (DWORD t : {REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE}) {
    if (upper == TypeName(t)) return t;
  }
  return std::nullopt;
}

// The UTF-16 text of string data, without the terminator the writer may have stored.
std::u16string StringData(const std::string& bytes) {
  // Halving the size drops an odd last byte, so 5 bytes give two characters. The bytes are copied
  // rather than cast because the buffer need not be aligned for UTF-16.
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

std::string HexData(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Going through unsigned char keeps the shift from seeing a negative value, so the byte 0xAB
  // gives "AB".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// How reg.exe shows data: strings as text, multi-strings joined with \0, numbers in hex,
// everything else as hex bytes.
std::string FormatData(const Value& v) {
  char buf[32];
  // The size must fit the type: a REG_DWORD holding 3 bytes is not read as a number and falls
  // through to the hex dump at the end.
  if ((v.type == REG_DWORD && v.data.size() == 4) || (v.type == REG_QWORD && v.data.size() == 8)) {
    uint64_t n = 0;
    // Fills the low bytes of a zeroed 64-bit number, which relies on a little-endian machine: 0A
    // 00 00 00 prints as 0xa.
    std::memcpy(&n, v.data.data(), v.data.size());
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
    return buf;
  }
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) return platform::ToUtf8(StringData(v.data));
  if (v.type == REG_MULTI_SZ) {
    // The closing nulls are already gone, so only the separators between the strings remain: the
    // stored a, b list prints as a\0b.
    std::u16string text = StringData(v.data);
    std::string out;
    size_t start = 0;
    for (;;) {
      const size_t end = text.find(u'\0', start);
      // For the last string `end` is npos and the count becomes huge; substr cuts it to what is
      // left.
      out += platform::ToUtf8(std::u16string_view(text).substr(start, end - start));
      if (end == std::u16string::npos) break;
      out += "\\0";
      start = end + 1;
    }
    return out;
  }
  return HexData(v.data);
}

void PrintValue(std::ostream& out, const Value& v) {
  const char* type = TypeName(v.type);
  // An unknown type is shown by number, for example 0x64 for type 100.
  const std::string typeText = type ? type : "0x" + [&] {
    char b[16];
    std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v.type));
    return std::string(b);
  }();
  out << "    " << (v.name.empty() ? std::string("(Default)") : platform::ToUtf8(v.name)) << "    " << typeText
      << "    " << FormatData(v) << "\n";
}

LONG ReadValue(HKEY key, const std::u16string& name, Value* v) {
  DWORD size = 0;
  // Asks for the size first, then reads. The value may grow between the two calls, so
  // ERROR_MORE_DATA resizes to the newly reported size and tries again. `v` is complete only when
  // ERROR_SUCCESS is returned.
  LONG e = RegQueryValueExW(key, name.c_str(), nullptr, &v->type, nullptr, &size);
  while (e == ERROR_SUCCESS || e == ERROR_MORE_DATA) {
    v->data.resize(size);
    DWORD got = size;
    e = RegQueryValueExW(key, name.c_str(), nullptr, &v->type, reinterpret_cast<BYTE*>(v->data.data()), &got);
    if (e == ERROR_SUCCESS) {
      // The value may also have shrunk since its size was asked, so the buffer is cut to what was
      // really read.
      v->data.resize(got);
      v->name = name;
      return ERROR_SUCCESS;
    }
    if (e != ERROR_MORE_DATA) break;
    size = got;
  }
  return e;
}

// The names `enumerate(index, buffer, &chars)` gives for 0, 1, ... until it has no more;
// `longest` is the longest name the registry allows there.
template <class Enumerate>
LONG ListNames(size_t longest, Enumerate enumerate, std::vector<std::u16string>* names) {
  for (DWORD i = 0;; ++i) {
    std::u16string name(longest, u'\0');
    // `chars` goes in as the buffer's capacity and comes back as the name's length, so each round
    // starts again with a full-size buffer that is trimmed afterwards.
    DWORD chars = static_cast<DWORD>(name.size());
    const LONG e = enumerate(i, name.data(), &chars);
    if (e == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    // Names found before the error stay in the list, so callers must look at the result before
    // using it.
    if (e) return e;
    name.resize(chars);
    names->push_back(std::move(name));
  }
}

LONG ListValues(HKEY key, std::vector<Value>* values) {
  std::vector<std::u16string> names;
  // Value names have at most 16383 characters; the extra one is for the terminator. Only names are
  // collected here, because ReadValue copes with data of any size.
  LONG e = ListNames(
      16384,
      [key](DWORD i, auto* name, DWORD* chars) {
        return RegEnumValueW(key, i, name, chars, nullptr, nullptr, nullptr, nullptr);
      },
      &names);
  for (size_t i = 0; e == ERROR_SUCCESS && i < names.size(); ++i) {
    Value v;
    e = ReadValue(key, names[i], &v);
    if (e == ERROR_SUCCESS) values->push_back(std::move(v));
  }
  return e;
}

LONG ListSubkeys(HKEY key, std::vector<std::u16string>* names) {
  // Key names have at most 255 characters, plus the terminator.
  return ListNames(
      256,
      [key](DWORD i, auto* name, DWORD* chars) {
        return RegEnumKeyExW(key, i, name, chars, nullptr, nullptr, nullptr, nullptr);
      },
      names);
}

// The spelling the value was created with; `name` matched it without regard to case.
std::u16string StoredName(HKEY key, const std::u16string& name) {
  std::vector<Value> values;
  // The default value has no spelling to look up, and a failed listing is no reason to fail the
  // query, so both give back the name as typed.
  if (name.empty() || ListValues(key, &values)) return name;
  for (const Value& v : values)
    if (_wcsicmp(v.name.c_str(), name.c_str()) == 0) return v.name;
  return name;
}

struct QueryRequest {
  std::optional<std::u16string> valueName;  // set for /v and /ve (empty name)
  bool recurse = false;
};

// Prints one key (and, with /s, the keys below it). Counts what matched.
LONG QueryKey(HKEY key, const std::u16string& path, const QueryRequest& req, std::ostream& out, size_t* matches) {
  // With a value name, a key that lacks the value is not an error: the function prints nothing for
  // it and, with /s, goes on to the keys below. Query learns from `matches` whether anything was
  // found.
  if (req.valueName) {
    Value v;
    LONG e = ReadValue(key, *req.valueName, &v);
    if (e == ERROR_SUCCESS) {
      v.name = StoredName(key, v.name);
      out << "\n" << platform::ToUtf8(path) << "\n";
      PrintValue(out, v);
      ++*matches;
    } else if (e != ERROR_FILE_NOT_FOUND) {
      return e;
    } else if (!req.recurse && req.valueName->empty()) {
      // reg.exe shows an unset default value rather than failing.
      out << "\n" << platform::ToUtf8(path) << "\n    (Default)    REG_SZ    (value not set)\n";
      ++*matches;
    }
  } else {
    // Without a value name the key itself counts as a match beside its values, so a key with 3
    // values adds 4.
    std::vector<Value> values;
    LONG e = ListValues(key, &values);
    if (e) return e;
    out << "\n" << platform::ToUtf8(path) << "\n";
    for (const Value& v : values) PrintValue(out, v);
    *matches += values.size() + 1;
  }

  std::vector<std::u16string> subkeys;
  LONG e = ListSubkeys(key, &subkeys);
  if (e) return e;
  // Without /s the subkeys are listed by full path but not opened, and only when no single value
  // was asked for.
  if (!req.recurse) {
    if (!req.valueName) {
      if (!subkeys.empty()) out << "\n";
      for (const auto& name : subkeys) out << platform::ToUtf8(path + u"\\" + name) << "\n";
    }
    return ERROR_SUCCESS;
  }
  for (const auto& name : subkeys) {
    unique_hkey sub;
    e = RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, sub.put());
    if (e == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (e) return e;
    // `path` carries the full name down for printing, while the key is opened relative to its
    // parent. The handle stays open until its whole subtree is printed.
    e = QueryKey(sub.get(), path + u"\\" + name, req, out, matches);
    if (e) return e;
  }
  return ERROR_SUCCESS;
}

int Query(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, UsageError* usage) {
  Options o;
  // The comma expression first stores the message in `usage` and then returns kExitUsage; the
  // other handlers use the same form.
  if (auto u = ParseOptions(args, {{"v", true}, {"ve", false}, {"s", false}}, &o)) return *usage = *u, kExitUsage;
  if (o.positional.size() != 1) return *usage = {"query needs exactly one KEY"}, kExitUsage;
  if (o.Has("v") && o.Has("ve")) return *usage = {"/v and /ve cannot be used together"}, kExitUsage;
  std::optional<UsageError> keyError;
  auto key = ParseKey(o.positional[0], &keyError);
  if (!key) return *usage = *keyError, kExitUsage;

  QueryRequest req;
  req.recurse = o.Has("s");
  if (o.Has("v")) req.valueName = platform::ToUtf16(o.Arg("v"));
  // An empty name selects the default value, whereas an unset valueName means all values.
  if (o.Has("ve")) req.valueName = u"";

  unique_hkey handle;
  LONG e = RegOpenKeyExW(key->root, key->subkey.c_str(), 0, KEY_READ, handle.put());
  if (e) return RegistryFailure(err, e);
  size_t matches = 0;
  // Output is collected first, so an error halfway through a /s walk prints the error alone and
  // not a partial listing.
  std::ostringstream text;
  e = QueryKey(handle.get(), key->Full(), req, text, &matches);
  if (e) return RegistryFailure(err, e);
  // /ve without /s does not get here, since QueryKey counts the "(value not set)" line as a match.
  if (req.valueName && matches == 0) {
    if (req.recurse) {
      out << "End of search: 0 match(es) found.\n";
      return kExitFailed;
    }
    return RegistryFailure(err, ERROR_FILE_NOT_FOUND);
  }
  out << text.str();
  if (req.recurse) out << "End of search: " << matches << " match(es) found.\n";
  else out << "\n";
  return kExitOk;
}

// ---- add ----

std::optional<std::string> ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // The returned text is the end of a sentence that EncodeData starts with the data and the type;
  // nullopt means success, and `value` is written only then.
  if (text.empty()) return "is empty";
  // "0x" without digits is not taken as hex; it is then read as decimal and fails at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  uint64_t n = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return "is not a number";
    const uint64_t base = hex ? 16 : 10;
    // Checked before multiplying, so `n` cannot overflow. With max 4294967295, the text 4294967296
    // reaches n = 429496729 and d = 6; (max - 6) / 10 is 429496728, so it is refused, while a last
    // digit of 5 still passes.
    if (n > (max - d) / base) return "is too large";
    n = n * base + d;
  }
  *value = n;
  return std::nullopt;
}

std::string WideBytes(const std::u16string& text, bool terminate) {
  // Copies the characters in the machine's byte order, two bytes each; with `terminate`, "hi"
  // becomes 6 bytes.
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  if (terminate) bytes.append(2, '\0');
  return bytes;
}

// Turns /d's text into the bytes of a value of `type`; nullopt with a message when it does not fit.
std::optional<std::string> EncodeData(DWORD type, const std::string& data, const std::string& separator,
                                      std::string* bytes) {
  // A returned string is the error message; nullopt means that `bytes` holds the encoded value.
  switch (type) {
    case REG_DWORD:
    case REG_QWORD: {
      uint64_t n = 0;
      const uint64_t max = type == REG_DWORD ? 0xFFFFFFFFull : ~0ull;
      if (auto e = ParseUnsigned(data, max, &n)) return "data '" + data + "' for " + TypeName(type) + " " + *e;
      // Takes the first 4 or 8 bytes of the 64-bit number, which on a little-endian machine are
      // the low ones: 255 as REG_DWORD becomes FF 00 00 00.
      bytes->assign(reinterpret_cast<const char*>(&n), type == REG_DWORD ? 4 : 8);
      return std::nullopt;
    }
    case REG_BINARY: {
      // Two digits make one byte. Empty data passes and gives a value of zero length.
      if (data.size() % 2) return "data '" + data + "' for REG_BINARY must have an even number of hex digits";
      bytes->clear();
      for (size_t i = 0; i < data.size(); i += 2) {
        uint64_t b = 0;
        // The added 0x puts ParseUnsigned into hex mode, so each pair, such as "1f", is checked
        // and converted by the same code as numbers.
        if (ParseUnsigned("0x" + data.substr(i, 2), 0xFF, &b))
          return "data '" + data + "' for REG_BINARY is not hexadecimal";
        bytes->push_back(static_cast<char>(b));
      }
      return std::nullopt;
    }
    case REG_MULTI_SZ: {
      std::u16string text;
      size_t start = 0;
      // `start` may equal the size, so a trailing separator yields an empty item and is refused
      // like one in the middle; an empty string inside the list would read as its end. Empty data
      // skips the loop and leaves just the closing null.
      while (start <= data.size() && !data.empty()) {
        const size_t end = data.find(separator, start);
        const std::string item = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (item.empty()) return "data '" + data + "' for REG_MULTI_SZ has an empty string";
        text += platform::ToUtf16(item);
        text += u'\0';
        if (end == std::string::npos) break;
        start = end + separator.size();
      }
      // The second null ends the list: "a\0b" becomes a, null, b, null, null, which is 10 bytes.
      text += u'\0';
      *bytes = WideBytes(text, false);
      return std::nullopt;
    }
    default:  // REG_SZ, REG_EXPAND_SZ, REG_NONE
      *bytes = WideBytes(platform::ToUtf16(data), true);
      return std::nullopt;
  }
}

int Add(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        UsageError* usage) {
  Options o;
  if (auto u = ParseOptions(args, {{"v", true}, {"ve", false}, {"t", true}, {"s", true}, {"d", true}, {"f", false}},
                            &o))
    return *usage = *u, kExitUsage;
  if (o.positional.size() != 1) return *usage = {"add needs exactly one KEY"}, kExitUsage;
  if (o.Has("v") && o.Has("ve")) return *usage = {"/v and /ve cannot be used together"}, kExitUsage;
  std::optional<UsageError> keyError;
  auto key = ParseKey(o.positional[0], &keyError);
  if (!key) return *usage = *keyError, kExitUsage;

  // With none of these options the command only creates the key. /t alone is enough to write a
  // value: an empty one under the default name, unless the type needs data.
  const bool setsValue = o.Has("v") || o.Has("ve") || o.Has("t") || o.Has("d");
  DWORD type = REG_SZ;
  if (o.Has("t")) {
    auto t = TypeFromName(o.Arg("t"));
    if (!t) return *usage = {"unknown type '" + o.Arg("t") + "' for /t"}, kExitUsage;
    type = *t;
  }
  // These are two characters, a backslash and a zero, not a null. FormatData joins strings with
  // the same text, so a list of non-empty strings shown by query can be given back to /d.
  std::string separator = "\\0";
  if (o.Has("s")) {
    if (type != REG_MULTI_SZ) return *usage = {"/s is only for REG_MULTI_SZ"}, kExitUsage;
    if (o.Arg("s").size() != 1) return *usage = {"/s takes one character"}, kExitUsage;
    separator = o.Arg("s");
  }
  std::string bytes;
  if (setsValue) {
    const std::string data = o.Has("d") ? o.Arg("d") : std::string();
    if (data.empty() && (type == REG_DWORD || type == REG_QWORD))
      return *usage = {std::string("/d is needed for ") + TypeName(type)}, kExitUsage;
    // The data is encoded before the key is created, so a command with bad arguments leaves the
    // registry untouched.
    if (auto e = EncodeData(type, data, separator, &bytes)) return *usage = {*e}, kExitUsage;
  }

  unique_hkey handle;
  // Opens the key if it exists and creates it otherwise.
  LONG e = RegCreateKeyExW(key->root, key->subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, handle.put(), nullptr);
  if (e) return RegistryFailure(err, e);
  if (setsValue) {
    const std::u16string name = o.Has("v") ? platform::ToUtf16(o.Arg("v")) : std::u16string();
    Value existing;
    // The value is read only to learn whether it exists; any read failure counts as absent and
    // skips the question.
    if (!o.Has("f") && ReadValue(handle.get(), name, &existing) == ERROR_SUCCESS) {
      const std::string shown = name.empty() ? "(Default)" : platform::ToUtf8(name);
      if (!Confirm("Value " + shown + " exists, overwrite", in, out)) {
        out << "The operation was canceled by the user.\n";
        return kExitFailed;
      }
    }
    e = RegSetValueExW(handle.get(), name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size()));
    if (e) return RegistryFailure(err, e);
  }
  out << "The operation completed successfully.\n";
  return kExitOk;
}

// ---- delete ----

int Delete(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           UsageError* usage) {
  Options o;
  if (auto u = ParseOptions(args, {{"v", true}, {"ve", false}, {"va", false}, {"f", false}}, &o)) return *usage = *u, kExitUsage;
  if (o.positional.size() != 1) return *usage = {"delete needs exactly one KEY"}, kExitUsage;
  // The three bools add up as integers, so a sum above 1 means that at least two were given.
  if (o.Has("v") + o.Has("ve") + o.Has("va") > 1) return *usage = {"use only one of /v, /ve and /va"}, kExitUsage;
  std::optional<UsageError> keyError;
  auto key = ParseKey(o.positional[0], &keyError);
  if (!key) return *usage = *keyError, kExitUsage;
  const bool wholeKey = !o.Has("v") && !o.Has("ve") && !o.Has("va");
  // Needed because RegDeleteTreeW below would otherwise be called with an empty subkey on the root
  // itself.
  if (wholeKey && key->subkey.empty()) return *usage = {"a root key cannot be deleted"}, kExitUsage;

  unique_hkey handle;
  // Opened before asking, so a missing key is reported without a question first.
  LONG e = RegOpenKeyExW(key->root, key->subkey.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, handle.put());
  if (e) return RegistryFailure(err, e);

  std::vector<std::u16string> names;
  std::string question;
  if (wholeKey) {
    question = "Permanently delete the registry key " + platform::ToUtf8(key->Full());
  } else if (o.Has("va")) {
    std::vector<Value> values;
    // The names are fixed before the question, so a value added while the prompt waits is not
    // deleted.
    if ((e = ListValues(handle.get(), &values))) return RegistryFailure(err, e);
    for (auto& v : values) names.push_back(v.name);
    question = "Delete all values under the registry key " + platform::ToUtf8(key->Full());
  } else {
    names.push_back(o.Has("v") ? platform::ToUtf16(o.Arg("v")) : std::u16string());
    Value v;
    // Read just to make sure the value exists before the user is asked about it.
    if ((e = ReadValue(handle.get(), names[0], &v))) return RegistryFailure(err, e);
    question = "Delete the registry value " + (names[0].empty() ? std::string("(Default)") : platform::ToUtf8(names[0]));
  }
  if (!o.Has("f") && !Confirm(question, in, out)) {
    out << "The operation was canceled by the user.\n";
    return kExitFailed;
  }
  if (wholeKey) {
    // Given a subkey, RegDeleteTreeW removes that key as well as everything below it.
    e = RegDeleteTreeW(key->root, key->subkey.c_str());
    if (e) return RegistryFailure(err, e);
  } else {
    for (const auto& name : names) {
      e = RegDeleteValueW(handle.get(), name.c_str());
      // With /va a value that has vanished since the listing counts as deleted; with /v or /ve it
      // is an error. The first real failure stops the loop, and values already deleted stay
      // deleted.
      if (e && !(o.Has("va") && e == ERROR_FILE_NOT_FOUND)) return RegistryFailure(err, e);
    }
  }
  out << "The operation completed successfully.\n";
  return kExitOk;
}

// ---- import / export ----

int Import(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, UsageError* usage) {
  Options o;
  // The empty table means that every option is refused.
  if (auto u = ParseOptions(args, {}, &o)) return *usage = *u, kExitUsage;
  if (o.positional.size() != 1) return *usage = {"import needs exactly one FILE"}, kExitUsage;
  platform::RegFileError error;
  const LONG e = platform::ImportRegFile(o.positional[0], &error);
  if (e == ERROR_SUCCESS) {
    out << "The operation completed successfully.\n";
    return kExitOk;
  }
  // These codes are worded as a problem with the file here, not with RegistryFailure's text about
  // a missing key or value.
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
    err << "ERROR: cannot open '" << o.positional[0] << "': " << platform::RegistryErrorText(e) << "\n";
    return kExitFailed;
  }
  err << "ERROR: " << o.positional[0];
  // A line number of 0 means the error has no position; otherwise the message starts like
  // FILE:12:.
  if (error.line) err << ":" << error.line;
  err << ": " << (error.message.empty() ? platform::RegistryErrorText(e) : error.message) << "\n";
  return kExitFailed;
}

// Writes beside the target and renames, so a failed export never leaves half a file.
// A failure's message is the system's reason.
wbem::Status WriteWhole(const std::string& path, const std::string& bytes) {
  // Sits in the target's directory because rename cannot cross file systems; the process id keeps
  // two running exports from sharing a temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  auto failed = [&tmp] {
    // Saved before remove, which may overwrite errno.
    const std::string why = std::strerror(errno);
    std::remove(tmp.c_str());
    return wbem::MakeError(E_FAIL, why);
  };
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return wbem::MakeError(E_FAIL, std::strerror(errno));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed by hand because buffered bytes may be written only now; a full disk can show up here,
    // and the check below has to see it.
    f.close();
    if (!f) return failed();
  }
  // rename replaces an existing target in one step, so a reader finds either the old file or the
  // complete new one.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return failed();
  return wbem::Ok();
}

int Export(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           UsageError* usage) {
  Options o;
  if (auto u = ParseOptions(args, {{"y", false}}, &o)) return *usage = *u, kExitUsage;
  if (o.positional.size() != 2) return *usage = {"export needs a KEY and a FILE"}, kExitUsage;
  std::optional<UsageError> keyError;
  auto key = ParseKey(o.positional[0], &keyError);
  if (!key) return *usage = *keyError, kExitUsage;
  const std::string& file = o.positional[1];

  std::string bytes;
  platform::RegFileError error;
  // The text is produced first, so a key that can't be exported fails before the overwrite
  // question and before the file is touched.
  const LONG e = platform::ExportRegText(key->Full(), &bytes, &error);
  if (e) return RegistryFailure(err, e);
  if (!o.Has("y") && ::access(file.c_str(), F_OK) == 0 &&
      !Confirm("File " + file + " already exists. Overwrite", in, out)) {
    out << "The operation was canceled by the user.\n";
    return kExitFailed;
  }
  if (const wbem::Status written = WriteWhole(file, bytes); !written) {
    err << "ERROR: cannot write '" << file << "': " << written.error().message << "\n";
    return kExitFailed;
  }
  out << "The operation completed successfully.\n";
  return kExitOk;
}

bool IsHelp(const std::vector<std::string>& args) {
  // Looks at each word after the operation, option arguments included, so a /? given as the data
  // for /d also prints the usage.
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "/?" || args[i] == "-?" || args[i] == "/h" || args[i] == "--help") return true;
  return false;
}

}  // namespace

int RunRegCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "ERROR: no operation given\n" << UsageOf("") << "\n";
    return kExitUsage;
  }
  // Only this copy is lower-cased. `args` is passed on whole, with the operation still at index 0,
  // and an unknown one is reported as typed.
  const std::string op = AsciiLower(args[0]);
  if (op == "/?" || op == "-?" || op == "--help") {
    out << UsageOf("query") << "\n"
        << UsageOf("add") << "\n"
        << UsageOf("delete") << "\n"
        << UsageOf("import") << "\n"
        << UsageOf("export") << "\n";
    return kExitOk;
  }
  // Comes before the operation is checked, so help for an unknown operation prints the general
  // line and succeeds.
  if (IsHelp(args)) {
    out << UsageOf(op) << "\n";
    return kExitOk;
  }
  UsageError usage;
  int rc;
  if (op == "query") rc = Query(args, out, err, &usage);
  else if (op == "add") rc = Add(args, in, out, err, &usage);
  else if (op == "delete") rc = Delete(args, in, out, err, &usage);
  else if (op == "import") rc = Import(args, out, err, &usage);
  else if (op == "export") rc = Export(args, in, out, err, &usage);
  else {
    err << "ERROR: unknown operation '" << args[0] << "'\n" << UsageOf("") << "\n";
    return kExitUsage;
  }
  // The handlers leave syntax errors to this line, so all operations word them alike; other
  // failures have already been printed by the handler.
  if (rc == kExitUsage) err << "ERROR: Invalid syntax: " << usage.message << "\n" << UsageOf(op) << "\n";
  return rc;
}

int RunRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Answers to the overwrite and delete questions come from standard input here; the other
  // overload lets the caller supply them.
  return RunRegCommand(args, std::cin, out, err);
}

}  // namespace host
