// .reg import in two stages: the whole text is parsed into a list of changes first (so a bad
// line changes nothing), then the changes are applied in one store transaction.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/src/registry/keys.h"
#include "platform/src/registry/regfile_common.h"
#include "regfile.h"

namespace platform {
namespace {

using namespace registry;

// One step of the import. A value change names no key: it applies to the key of the latest
// kCreateKey before it in the list, so the order of the list must be kept.
struct Change {
  enum Kind { kCreateKey, kDeleteTree, kSetValue, kDeleteValue } kind = kCreateKey;
  unsigned line = 0;
  HKEY root = nullptr;
  std::vector<PathName> path;  // below the root, for key changes
  PathName value;              // for value changes
  DWORD type = 0;
  std::vector<BYTE> data;
};

// A parse failure: the line and what is wrong with it.
struct ParseError {
  // Counted from 1; 0 means the failure concerns the file as a whole.
  unsigned line;
  std::string message;
};

std::string Quote(std::u16string_view text) {
  std::string quoted(1, '\'');
  quoted += ToWtf8(text);
  quoted += '\'';
  return quoted;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimLeft(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}
std::u16string_view TrimRight(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  // The size test comes first so that substr yields a full-length prefix to compare.
  return s.size() >= prefix.size() && platform::EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Names the export could not write back (a line break) or the API could not address (a NUL,
// as names are terminated strings there); refused so that every import exports again.
bool HoldsCrOrNul(std::u16string_view name) {
  // A line feed needs no test, because the parser splits the text at line feeds and none can be
  // left inside a name.
  return std::find_if(name.begin(), name.end(), [](char16_t c) { return c == u'\r' || c == 0; }) != name.end();
}

// Gives -1 for anything that is not a hex digit; ParseHexList also uses that to see whether a
// second digit follows.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Walks the lines once and appends to the change list without touching the store. mAt is shared by
// the main loop, the hex list reader and the error reports, so moving it both consumes a line and
// changes the line number reported.
class Parser {
 public:
  // The lines are views into the caller's text, which must outlive the parser. "a\r\nb\n" gives
  // "a", "b" and a last empty line; empty text gives one empty line, because the loop also runs
  // when start equals the size.
  explicit Parser(std::u16string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(u'\n', start);
      if (end == std::u16string_view::npos) end = text.size();
      std::u16string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
      mLines.push_back(line);
      start = end + 1;
    }
  }

  std::optional<ParseError> Parse(std::vector<Change>* changes) {
    // The header must match in case and spacing, apart from blanks at its end.
    if (mLines.empty() || TrimRight(mLines[0]) != kRegFileHeader) {
      if (!mLines.empty() && TrimRight(mLines[0]) == u"REGEDIT4")
        return ParseError{1, "REGEDIT4 files are not supported; save the file as \"Windows Registry Editor Version 5.00\""};
      return ParseError{1, "the first line must be \"Windows Registry Editor Version 5.00\""};
    }
    for (mAt = 1; mAt < mLines.size(); ++mAt) {
      const std::u16string_view line = TrimLeft(mLines[mAt]);
      if (TrimRight(line).empty() || line.front() == u';') continue;
      std::optional<ParseError> error;
      if (line.front() == u'[')
        error = ParseKeyLine(TrimRight(line), changes);
      else if (line.front() == u'"' || line.front() == u'@')
        error = ParseValueLine(line, changes);
      else
        error = ErrorAtLine("expected a [key] line, a \"name\"= value line or a ; comment");
      if (error) return error;
    }
    return std::nullopt;
  }

 private:
  ParseError ErrorAtLine(std::string message) const { return ParseError{LineNumber(), std::move(message)}; }
  unsigned LineNumber() const { return static_cast<unsigned>(mAt + 1); }

  std::optional<ParseError> ParseKeyLine(std::u16string_view line, std::vector<Change>* changes) {
    // This also rejects a lone "[", so the line has at least two characters below and size() - 2
    // cannot wrap around. Only the last ']' closes the key, which lets a name contain one.
    if (line.back() != u']') return ErrorAtLine("a key line must end with ']'");
    std::u16string_view path = line.substr(1, line.size() - 2);
    // "[-HKCU\Foo]" deletes HKCU\Foo; the minus sign must directly follow the bracket.
    const bool remove = !path.empty() && path.front() == u'-';
    if (remove) path.remove_prefix(1);
    if (HoldsCrOrNul(path)) return ErrorAtLine("a key name cannot hold a carriage return or a NUL character");
    auto parsed = ParseRegistryPath(path);
    if (!parsed) return ErrorAtLine("unknown root key in " + Quote(path));
    auto names = SplitPath(parsed->subkey);
    if (!names) {
      return ErrorAtLine(names.error() == ERROR_INVALID_PARAMETER ? "a key name is longer than 255 characters"
                                                           : "empty key name in " + Quote(path));
    }
    // An empty list of names means the path was the root alone, which may be opened by a key line
    // but not deleted.
    if (remove && names->empty()) return ErrorAtLine("a root key cannot be deleted");
    Change change;
    change.kind = remove ? Change::kDeleteTree : Change::kCreateKey;
    change.line = LineNumber();
    change.root = parsed->root;
    change.path = std::move(*names);
    changes->push_back(std::move(change));
    // After a deletion mInKey is false until the next [key] line. Apply depends on this: a value
    // change can then never reach it while its current key may be one that was just deleted.
    mInKey = !remove;
    mInDeletedKey = remove;
    return std::nullopt;
  }

  // A quoted name or string starting at text[0] == '"'. Only \\ and \" are escapes.
  std::optional<ParseError> ParseQuoted(std::u16string_view& text, std::u16string* out, const char* what) {
    text.remove_prefix(1);
    out->clear();
    while (!text.empty()) {
      const char16_t c = text.front();
      text.remove_prefix(1);
      if (c == u'"') return std::nullopt;
      if (c == u'\\') {
        if (text.empty() || (text.front() != u'\\' && text.front() != u'"'))
          return ErrorAtLine(std::string("a backslash in a ") + what + " must be written \\\\ (only \\\\ and \\\" are escapes)");
        out->push_back(text.front());
        text.remove_prefix(1);
        continue;
      }
      out->push_back(c);
    }
    return ErrorAtLine(std::string("the ") + what + " has no closing quote");
  }

  std::optional<ParseError> ParseValueLine(std::u16string_view line, std::vector<Change>* changes) {
    // Kept because a hex list may move mAt; the change should carry the line on which the value
    // begins.
    const unsigned startLine = LineNumber();
    if (mInDeletedKey) return ErrorAtLine("a value cannot follow a [-key] deletion");
    if (!mInKey) return ErrorAtLine("a value must follow a [key] line");
    std::u16string name;
    // '@' leaves the name empty, the same result as a name written as "".
    if (line.front() == u'@') {
      line.remove_prefix(1);
    } else if (auto e = ParseQuoted(line, &name, "value name")) {
      return e;
    }
    if (name.size() > kMaxValueNameChars) return ErrorAtLine("the value name is longer than 16383 characters");
    if (HoldsCrOrNul(name)) return ErrorAtLine("a value name cannot hold a carriage return or a NUL character");
    line = TrimLeft(line);
    if (line.empty() || line.front() != u'=') return ErrorAtLine("expected '=' after the value name");
    line = TrimLeft(line.substr(1));

    Change change;
    change.kind = Change::kSetValue;
    change.line = startLine;
    change.value = MakeName(name);
    if (line.empty()) return ErrorAtLine("the value has no data after '='");
    // Only a minus sign standing alone deletes the value. With quotes around it, it is a string
    // and goes to the next branch.
    if (TrimRight(line) == u"-") {
      change.kind = Change::kDeleteValue;
    } else if (line.front() == u'"') {
      std::u16string text;
      if (auto e = ParseQuoted(line, &text, "string")) return e;
      if (!TrimRight(line).empty()) return ErrorAtLine("unexpected text after the closing quote");
      change.type = REG_SZ;
      // The stored data includes the terminator, so "ab" becomes six bytes and an empty string
      // two. QuotedString in the writer expects and removes it.
      text.push_back(0);
      change.data.assign(reinterpret_cast<const BYTE*>(text.data()),
                         reinterpret_cast<const BYTE*>(text.data() + text.size()));
    } else if (StartsWithNoCase(line, u"dword:")) {
      // Blanks are trimmed on the right only, so "dword: 1" fails at the digit test.
      line = TrimRight(line.substr(6));
      // The limit of eight digits keeps the shifts below within 32 bits.
      if (line.empty() || line.size() > 8) return ErrorAtLine("dword: needs 1 to 8 hex digits");
      DWORD v = 0;
      for (char16_t c : line) {
        const int d = HexDigit(c);
        if (d < 0) return ErrorAtLine("dword: needs 1 to 8 hex digits, found " + Quote(line));
        v = (v << 4) | static_cast<DWORD>(d);
      }
      change.type = REG_DWORD;
      // Stored low byte first whatever the host order: "dword:1f" gives 1f 00 00 00.
      for (int i = 0; i < 4; ++i) change.data.push_back(static_cast<BYTE>(v >> (8 * i)));
    } else if (StartsWithNoCase(line, u"hex")) {
      line.remove_prefix(3);
      // Plain "hex:" means REG_BINARY; a type in parentheses replaces it. The bytes are not
      // checked against the type, which lets the writer use this form for a REG_DWORD that is not
      // four bytes long.
      change.type = REG_BINARY;
      if (!line.empty() && line.front() == u'(') {
        const size_t close = line.find(u')');
        // For "(2):" close is 2 and digits is "2". Without a ')' the length is 0, so the next test
        // rejects the line before close is used as a position.
        const auto digits = line.substr(1, close == std::u16string_view::npos ? 0 : close - 1);
        if (close == std::u16string_view::npos || digits.empty() || digits.size() > 8)
          return ErrorAtLine("hex(type): needs the type as 1 to 8 hex digits");
        DWORD type = 0;
        for (char16_t c : digits) {
          const int d = HexDigit(c);
          if (d < 0) return ErrorAtLine("hex(type): needs the type as 1 to 8 hex digits");
          type = (type << 4) | static_cast<DWORD>(d);
        }
        change.type = type;
        line.remove_prefix(close + 1);
      }
      if (line.empty() || line.front() != u':') return ErrorAtLine("expected ':' after hex");
      if (auto e = ParseHexList(line.substr(1), &change.data)) return e;
    } else {
      return ErrorAtLine("unknown value data " + Quote(TrimRight(line)) + "; expected \"text\", dword:, hex: or -");
    }
    // Reached only when the whole value parsed, continuation lines included; the error paths above
    // return before anything is appended.
    changes->push_back(std::move(change));
    return std::nullopt;
  }

  // Bytes "xx,xx,..." where a line ending in a backslash continues on the next line.
  std::optional<ParseError> ParseHexList(std::u16string_view rest, std::vector<BYTE>* out) {
    for (;;) {
      rest = TrimLeft(rest);
      // An empty list is valid, so "hex:" gives a value with no bytes. A comma at the end of the
      // list is accepted the same way.
      if (rest.empty()) return std::nullopt;
      // A backslash may come after a comma or directly after a byte, since the test at the end of
      // the loop lets it through to here.
      if (rest.front() == u'\\') {
        if (!TrimRight(rest.substr(1)).empty()) return ErrorAtLine("unexpected text after '\\'");
        // Text that ends with a line break splits into one more, empty, line.
        const bool last = mAt + 1 >= mLines.size() || (mAt + 2 == mLines.size() && mLines.back().empty());
        if (last) return ErrorAtLine("the hex list continues past the end of the file");
        if (TrimLeft(mLines[mAt + 1]).empty()) return ErrorAtLine("the hex list continues onto an empty line");
        // Moves the shared position, so later errors name the continuation line and Parse resumes
        // after it.
        ++mAt;
        rest = mLines[mAt];
        continue;
      }
      const int hi = HexDigit(rest.front());
      if (hi < 0) return ErrorAtLine("expected a hex byte, found " + Quote(rest.substr(0, 1)));
      rest.remove_prefix(1);
      int value = hi;
      // The second digit is optional: "a" gives 0x0a. With "abc" the pair "ab" is taken and the
      // 'c' then fails the comma test.
      if (!rest.empty() && HexDigit(rest.front()) >= 0) {
        value = value * 16 + HexDigit(rest.front());
        rest.remove_prefix(1);
      }
      out->push_back(static_cast<BYTE>(value));
      rest = TrimLeft(rest);
      if (rest.empty()) return std::nullopt;
      if (rest.front() == u',') {
        rest.remove_prefix(1);
        continue;
      }
      if (rest.front() != u'\\') return ErrorAtLine("expected ',' between hex bytes, found " + Quote(rest.substr(0, 1)));
    }
  }

  // Views into the text given to the constructor, split at line feeds and without the carriage
  // return before them.
  std::vector<std::u16string_view> mLines;
  size_t mAt = 0;
  // Both flags are false before the first key line; the second exists to give a value after a
  // deletion its own message.
  bool mInKey = false;
  bool mInDeletedKey = false;
};

// The byte-order mark selects the encoding: FF FE means UTF-16LE, anything else but FE FF is taken
// as UTF-8 with an optional mark.
std::optional<ParseError> Decode(std::string_view bytes, std::u16string* text) {
  if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
    if (bytes.size() % 2) return ParseError{0, "the UTF-16 text has an odd number of bytes"};
    text->resize(bytes.size() / 2);
    // Joins the bytes low first, so the result does not depend on the host's byte order.
    // Surrogates are copied without being checked for pairs.
    for (size_t i = 0; i < text->size(); ++i)
      (*text)[i] = static_cast<char16_t>(static_cast<BYTE>(bytes[2 * i]) | (static_cast<BYTE>(bytes[2 * i + 1]) << 8));
    return std::nullopt;
  }
  if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFE && static_cast<BYTE>(bytes[1]) == 0xFF)
    return ParseError{0, "big-endian UTF-16 is not supported; use UTF-16LE or UTF-8"};
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  size_t bad = 0;
  auto decoded = FromUtf8Strict(bytes, &bad);
  if (!decoded) {
    const unsigned line = 1 + static_cast<unsigned>(std::count(bytes.begin(), bytes.begin() + bad, '\n'));
    return ParseError{line, "the text is neither UTF-16LE with a byte-order mark nor valid UTF-8"};
  }
  *text = std::move(*decoded);
  return std::nullopt;
}

// Runs the changes in file order inside the caller's transaction and stops at the first failure.
// current carries the key from a kCreateKey to the value changes behind it; the parser guarantees
// that such a key precedes them.
LONG Apply(Session& s, const std::vector<Change>& changes, RegFileError* error) {
  KeyRef current;
  for (const auto& c : changes) {
    LONG e = ERROR_SUCCESS;
    if (c.kind == Change::kCreateKey || c.kind == Change::kDeleteTree) {
      auto base = PredefinedBase(c.root);
      if (!base) return base.error();
      // A predefined root may itself stand for a path below another key, so that path goes in
      // front of the names from the file.
      std::vector<PathName> names = base->path;
      names.insert(names.end(), c.path.begin(), c.path.end());
      if (c.kind == Change::kCreateKey) {
        auto created = CreatePath(s, KeyRef{base->root, false}, names, false);
        if (created) current = created->key;
        e = created.error();
      } else {
        auto found = WalkPath(s, KeyRef{base->root, false}, names);
        e = found.error();
        // A key that is not there leaves found empty and e unchanged, so deleting a missing key
        // succeeds. Deleting a missing value is treated alike below.
        if (found && *found) e = s.DeleteKey((*found)->id);
      }
    } else if (c.kind == Change::kSetValue) {
      e = s.SetValue(current.id, c.value.name, c.value.fold, c.type, c.data.data(), c.data.size());
    } else {
      e = s.DeleteValue(current.id, c.value.fold);
      if (e == ERROR_FILE_NOT_FOUND) e = ERROR_SUCCESS;
    }
    if (e) {
      if (error) *error = RegFileError{c.line, RegistryErrorText(e)};
      return e;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

LONG ImportRegText(std::string_view bytes, RegFileError* error) {
  return Barrier([&]() -> LONG {
    std::u16string text;
    std::vector<Change> changes;
    std::optional<ParseError> parseError = Decode(bytes, &text);
    // Runs only if decoding succeeded, so the first failure is the one reported.
    if (!parseError) parseError = Parser(text).Parse(&changes);
    if (parseError) {
      if (error) *error = RegFileError{parseError->line, parseError->message};
      return ERROR_INVALID_DATA;
    }
    auto store = Store::Current();
    if (!store) {
      if (error) *error = RegFileError{0, RegistryErrorText(store.error())};
      return store.error();
    }
    const LONG e = (*store)->Write([&](Session& s) { return Apply(s, changes, error); });
    // Apply can return a code without a message, as when PredefinedBase fails, and the store can
    // fail by itself; the code's own text is used then.
    if (e && error && error->message.empty()) *error = RegFileError{0, RegistryErrorText(e)};
    return e;
  });
}

LONG ImportRegFile(const std::string& path, RegFileError* error) {
  return Barrier([&]() -> LONG {
    // Binary mode keeps the bytes as they are; translating line ends would damage UTF-16 text.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (error) *error = RegFileError{0, "cannot open " + path};
      return ERROR_FILE_NOT_FOUND;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
      if (error) *error = RegFileError{0, "cannot read " + path};
      return ERROR_CANTREAD;
    }
    return ImportRegText(bytes.str(), error);
  });
}

}  // namespace platform
