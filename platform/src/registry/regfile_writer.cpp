// .reg export: one read transaction collects the tree, then it is written the way the registry
// editor writes it, so an export imports back to the same tree and exports again identically.
#include <cstring>

#include "platform/src/registry/keys.h"
#include "platform/src/registry/regfile_common.h"
#include "regfile.h"

namespace platform {
namespace {

using namespace registry;

constexpr std::u16string_view kNewLine = u"\r\n";

// The escaped, quoted form of a name or string; nullopt when it cannot be written on one line.
std::optional<std::u16string> QuotedText(std::u16string_view text) {
  std::u16string out = u"\"";
  for (char16_t c : text) {
    // The reader splits at line feeds and refuses the other two in names, so none of them may
    // appear in the quoted form.
    if (c == u'\r' || c == u'\n' || c == 0) return std::nullopt;
    // These are the two escapes ParseQuoted accepts: a"b is written as "a\"b".
    if (c == u'\\' || c == u'"') out += u'\\';
    out += c;
  }
  out += u'"';
  return out;
}

// A REG_SZ is written as "text" when it is one terminated line; otherwise as hex(1):.
std::optional<std::u16string> QuotedString(const std::vector<BYTE>& data) {
  // Data without bytes is not an empty string: it is written as hex(1): with nothing behind it,
  // while a lone terminator is written as "".
  if (data.size() < 2 || data.size() % 2) return std::nullopt;
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), data.size());
  // The reader adds a terminator to quoted text, so data lacking one must stay in hex to come back
  // unchanged. A second terminator also leads to hex, because QuotedText refuses the NUL that
  // remains after pop_back.
  if (text.back() != 0) return std::nullopt;
  text.pop_back();
  return QuotedText(text);
}

void AppendHex(std::u16string& out, std::u16string prefix, const std::vector<BYTE>& data) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  size_t column = prefix.size();
  out += prefix;
  for (size_t i = 0; i < data.size(); ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
    column += 2;
    // Leaves before the comma and the wrap, so the list never ends in a backslash, which the
    // reader would take as a continuation.
    if (i + 1 == data.size()) break;
    out += u',';
    ++column;
    if (column > 76) {  // wrap as the registry editor does, near 80 columns
      out += u'\\';
      out += kNewLine;
      out += u"  ";
      column = 2;
    }
  }
}

// Lower-case hex without leading zeros. The loop tests at its end so that 0 gives "0" and not an
// empty text, which the reader would refuse as a type.
std::u16string TypeText(DWORD type) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string digits;
  do {
    digits.insert(digits.begin(), kDigits[type & 0xF]);
    type >>= 4;
  } while (type);
  return digits;
}

// Tries the readable forms first and falls back to hex for data that does not fit them, so an odd
// length or a missing terminator survives the round trip. Only a name that cannot be quoted makes
// it fail.
LONG AppendValue(std::u16string& out, const NamedValue& v, const std::u16string& keyPath, RegFileError* error) {
  std::u16string line;
  const std::u16string name = FromWtf8(v.name);
  if (name.empty()) {
    line = u"@=";
  } else if (auto quoted = QuotedText(name)) {
    line = *quoted + u"=";
  } else {
    if (error) *error = {0, "the value name " + ToWtf8(name) + " in " + ToWtf8(keyPath) + " holds a line break"};
    return ERROR_INVALID_DATA;
  }
  if (v.type == REG_SZ) {
    if (auto quoted = QuotedString(v.data)) {
      out += line + *quoted + std::u16string(kNewLine);
      return ERROR_SUCCESS;
    }
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    // The top byte is cast before the shift because it would otherwise be promoted to int and
    // could reach the sign bit.
    const DWORD d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<DWORD>(v.data[3]) << 24);
    std::u16string hex = TypeText(d);
    // Padded to eight digits: 0x1f becomes dword:0000001f. TypeText gives at most eight digits for
    // a DWORD, so the subtraction cannot wrap.
    out += line + u"dword:" + std::u16string(8 - hex.size(), u'0') + hex + std::u16string(kNewLine);
    return ERROR_SUCCESS;
  }
  AppendHex(out, line + (v.type == REG_BINARY ? u"hex:" : u"hex(" + TypeText(v.type) + u"):"), v.data);
  out += kNewLine;
  return ERROR_SUCCESS;
}

// Writes a key, its values, then its subkeys depth first. The values must come before the subkeys,
// because the reader assigns a value line to the nearest key line above it.
LONG AppendTree(Session& s, KeyId key, const std::u16string& path, std::u16string& out, RegFileError* error) {
  if (path.find_first_of(u"\r\n") != std::u16string::npos) {
    if (error) *error = {0, "the key name " + ToWtf8(path) + " holds a line break"};
    return ERROR_INVALID_DATA;
  }
  out += u"[" + path + u"]" + std::u16string(kNewLine);
  // Store failures return without a message; ExportRegText adds one from the code.
  auto values = s.Values(key);
  if (!values) return values.error();
  for (const auto& v : *values)
    if (LONG e = AppendValue(out, v, path, error)) return e;
  out += kNewLine;
  auto subkeys = s.Subkeys(key);
  if (!subkeys) return subkeys.error();
  for (const auto& k : *subkeys)
    if (LONG e = AppendTree(s, k.id, path + u"\\" + FromWtf8(k.name), out, error)) return e;
  return ERROR_SUCCESS;
}

}  // namespace

// Collects the text separately and assigns bytes only after the snapshot succeeded, so a failed
// export leaves the caller's string as it was.
LONG ExportRegText(std::u16string_view keyPath, std::string* bytes, RegFileError* error) {
  return Barrier([&]() -> LONG {
    auto fail = [&](LONG e, std::string message) {
      if (error) *error = RegFileError{0, std::move(message)};
      return e;
    };
    auto parsed = ParseRegistryPath(keyPath);
    if (!parsed) return fail(ERROR_INVALID_PARAMETER, "unknown root key in " + ToWtf8(keyPath));
    auto names = SplitPath(parsed->subkey);
    if (!names) return fail(names.error(), "invalid key path " + ToWtf8(keyPath));
    auto base = PredefinedBase(parsed->root);
    if (!base) return fail(base.error(), RegistryErrorText(base.error()));
    auto store = Store::Current();
    if (!store) return fail(store.error(), RegistryErrorText(store.error()));

    // Appended piece by piece: GCC 12 misreports -Wrestrict on chained u16string operator+.
    std::u16string text(kRegFileHeader);
    text += kNewLine;
    text += kNewLine;
    const LONG e = (*store)->Snapshot([&](Session& s) -> LONG {
      // Walk the view's own path, then the caller's, spelling each name as it was created.
      KeyRef at{base->root, false};
      std::u16string path = parsed->rootName;
      for (size_t i = 0; i < base->path.size() + names->size(); ++i) {
        // Names from the base path are walked but not written, since the root name already stands
        // for them. For the caller's names the stored spelling goes into the path.
        const bool own = i >= base->path.size();
        const PathName& n = own ? (*names)[i - base->path.size()] : base->path[i];
        auto child = s.FindChild(at.id, n.fold);
        if (!child) return child.error();
        if (!*child) return ERROR_FILE_NOT_FOUND;
        at = **child;
        if (own) {
          auto name = s.KeyName(at.id);
          if (!name) return name.error();
          path += u'\\';
          path += FromWtf8(*name);
        }
      }
      return AppendTree(s, at.id, path, text, error);
    });
    if (e) {
      if (error && error->message.empty()) *error = RegFileError{0, RegistryErrorText(e)};
      return e;
    }
    // Decode recognizes UTF-16LE by this mark; without it the text would be read as UTF-8. The
    // units follow low byte first on any host.
    bytes->assign("\xFF\xFE");
    for (char16_t c : text) {
      bytes->push_back(static_cast<char>(c & 0xFF));
      bytes->push_back(static_cast<char>(c >> 8));
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace platform
