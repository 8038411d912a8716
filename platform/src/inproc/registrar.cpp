// The registrar: replacement expansion, the registry-script parser (a small syntax tree),
// and the register and remove walks over it and over fixed tables.
#include "registrar.h"

#include <cstring>
#include <optional>
#include <set>

#include "crtwide.h"
#include "holders.h"
#include "libloaderapi.h"
#include "utf.h"
#include "winerror.h"
#include "winuser.h"
#include "errhandlingapi.h"

namespace {

constexpr size_t kMaxReplacementName = 31;

using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;

// The registry reports a key or value that is not there with either code, so the walks test for
// both.
bool IsMissing(LONG e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// %NAME% -> value, %% -> %. nullopt when a name is unknown, too long or not closed.
std::optional<std::u16string> Expand(std::u16string_view text, const Replacements& replacements) {
  std::u16string out;
  out.reserve(text.size());
  // A single pass over the text: inserted values are not scanned again, so a percent sign inside a
  // value stays literal.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') {
      out.push_back(text[i]);
      continue;
    }
    const size_t close = text.find(u'%', i + 1);
    if (close == std::u16string_view::npos) return std::nullopt;
    const std::u16string name(text.substr(i + 1, close - i - 1));
    // Continues behind the closing percent sign. For 100%% the name between the signs is empty and
    // one % is written.
    i = close;
    if (name.empty()) {
      out.push_back(u'%');
      continue;
    }
    if (name.size() > kMaxReplacementName) return std::nullopt;
    const std::u16string* value = nullptr;
    for (const auto& [n, v] : replacements)
      if (_wcsicmp(n.c_str(), name.c_str()) == 0) value = &v;
    if (!value) return std::nullopt;
    out += *value;
  }
  return out;
}

// ---- the script's syntax tree ----

enum class Marking { Plain, NoRemove, ForceRemove, Delete };

// Holds the bytes exactly as RegSetValueExW receives them. For the string types they include the
// terminating zero units.
struct Value {
  DWORD type = REG_SZ;
  std::string bytes;
};

// One node of the tree. RegisterKey and UnregisterKey walk the same nodes, so a script describes
// both directions.
struct Key {
  Marking marking = Marking::Plain;
  std::u16string name;
  std::optional<Value> defaultValue;
  std::vector<std::pair<std::u16string, Value>> values;
  std::vector<Key> children;
};

struct Root {
  HKEY hkey;
  std::vector<Key> keys;
};

// Quoted text has its own kind, so a quoted brace or keyword is plain text to the parser and does
// not act as syntax.
struct Token {
  enum Kind { Word, Quoted, Open, Close, Equals, End, Error } kind;
  std::u16string text;
};

// Zero units count as blanks, so terminators at the end of a script are skipped, and so is a
// byte-order mark.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xFEFF || c == 0; }

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser. The tree it returns owns its strings.
  explicit Parser(std::u16string_view text) : mText(text) {}

  // Recursive descent over a list of roots, each with a braced list of keys. The first token that
  // does not fit ends the parse with nullopt, so no partial tree gets out.
  std::optional<std::vector<Root>> Script() {
    std::vector<Root> roots;
    for (;;) {
      Token t = Next();
      if (t.kind == Token::End) return roots;
      if (t.kind != Token::Word) return std::nullopt;
      HKEY hkey = RootKey(t.text);
      if (!hkey || Next().kind != Token::Open) return std::nullopt;
      Root root{hkey, {}};
      for (;;) {
        Token k = Next();
        if (k.kind == Token::Close) break;
        Key key;
        // Reaching the end of the text inside the block also fails here, because an End token is
        // not a valid key name.
        if (!ParseKey(k, &key)) return std::nullopt;
        root.keys.push_back(std::move(key));
      }
      roots.push_back(std::move(root));
    }
  }

 private:
  static HKEY RootKey(const std::u16string& name) {
    struct {
      const char16_t* shortName;
      const char16_t* longName;
      HKEY key;
    } static const kRoots[] = {
        {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {u"HKU", u"HKEY_USERS", HKEY_USERS},
        {u"HKCC", u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    for (const auto& r : kRoots)
      if (_wcsicmp(name.c_str(), r.shortName) == 0 || _wcsicmp(name.c_str(), r.longName) == 0) return r.key;
    return nullptr;
  }

  // Only unquoted words match, so a key that is itself called Delete or val can be written in
  // quotes.
  static bool Is(const Token& t, const char16_t* word) {
    return t.kind == Token::Word && _wcsicmp(t.text.c_str(), word) == 0;
  }

  // `first` is the key's first token (a modifier or its name).
  bool ParseKey(Token first, Key* key) {
    if (Is(first, u"ForceRemove")) key->marking = Marking::ForceRemove;
    else if (Is(first, u"NoRemove")) key->marking = Marking::NoRemove;
    else if (Is(first, u"Delete")) key->marking = Marking::Delete;
    // After a modifier the name is the following token; without one the first token already is the
    // name.
    if (key->marking != Marking::Plain) first = Next();
    if (first.kind != Token::Word && first.kind != Token::Quoted) return false;
    key->name = first.text;
    if (key->name.empty()) return false;
    // Only peeks, because a key may end right after its name or value. The next token then belongs
    // to the enclosing block and must stay unread.
    Token t = Peek();
    if (t.kind == Token::Equals) {
      Next();
      Value v;
      if (!ParseValue(&v)) return false;
      key->defaultValue = std::move(v);
      t = Peek();
    }
    if (t.kind != Token::Open) return true;
    Next();
    for (;;) {
      Token item = Next();
      if (item.kind == Token::Close) return true;
      // Inside a block the word val starts a named value. Anything else is tried as a child key,
      // which recurses once per nesting level.
      if (Is(item, u"val")) {
        Token name = Next();
        if ((name.kind != Token::Word && name.kind != Token::Quoted) || Next().kind != Token::Equals) return false;
        Value v;
        if (!ParseValue(&v)) return false;
        key->values.emplace_back(name.text, std::move(v));
        continue;
      }
      Key child;
      if (!ParseKey(item, &child)) return false;
      key->children.push_back(std::move(child));
    }
  }

  // The terminator is part of the stored data: ab gives 6 bytes.
  static std::string Utf16Bytes(const std::u16string& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(char16_t));
  }

  static std::optional<DWORD> Number(const std::u16string& text) {
    // A bare 0x is too short to count as hexadecimal and then fails on the x as a decimal digit.
    const bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
    if (text.empty() || text.size() == 2u * hex) return std::nullopt;
    unsigned long long n = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
      const char16_t c = text[i];
      unsigned d;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      else if (hex && c >= u'a' && c <= u'f') d = c - u'a' + 10;
      else if (hex && c >= u'A' && c <= u'F') d = c - u'A' + 10;
      else return std::nullopt;
      n = n * (hex ? 16 : 10) + d;
      // Checked after each digit, so n is at most 32 bits wide before the next multiplication and
      // the 64-bit variable cannot wrap.
      if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<DWORD>(n);
  }

  bool ParseValue(Value* v) {
    Token type = Next();
    if (type.kind != Token::Word || type.text.size() != 1) return false;
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so S and s name
    // the same type.
    const char16_t kind = static_cast<char16_t>(type.text[0] | 0x20);
    if (kind == u's' || kind == u'e') {
      Token text = Next();
      if (text.kind != Token::Quoted) return false;
      *v = Value{kind == u's' ? static_cast<DWORD>(REG_SZ) : static_cast<DWORD>(REG_EXPAND_SZ), Utf16Bytes(text.text)};
      return true;
    }
    if (kind == u'd') {
      Token text = Next();
      if (text.kind != Token::Quoted && text.kind != Token::Word) return false;
      auto n = Number(text.text);
      if (!n) return false;
      *v = Value{REG_DWORD, std::string(reinterpret_cast<const char*>(&*n), sizeof(DWORD))};
      return true;
    }
    if (kind == u'b') {
      Token text = Next();
      // Two hex digits make one byte, so an odd count is refused. The text 0AFF becomes the bytes
      // 0x0A and 0xFF.
      if (text.kind != Token::Quoted || text.text.size() % 2) return false;
      std::string bytes;
      for (size_t i = 0; i < text.text.size(); i += 2) {
        auto n = Number(u"0x" + text.text.substr(i, 2));
        if (!n) return false;
        bytes.push_back(static_cast<char>(*n));
      }
      *v = Value{REG_BINARY, bytes};
      return true;
    }
    if (kind == u'm') {
      std::u16string all;
      bool any = false;
      // The list runs until the first token that is not quoted. The strings a and b are stored as
      // a, 0, b, 0 plus the final 0, which makes 10 bytes.
      while (Peek().kind == Token::Quoted) {
        all += Next().text;
        all.push_back(0);
        any = true;
      }
      if (!any) return false;
      *v = Value{REG_MULTI_SZ, Utf16Bytes(all)};  // the extra terminator ends the list
      return true;
    }
    return false;
  }

  // Next changes no state but mPos, so restoring the position undoes the read completely.
  Token Peek() {
    const size_t saved = mPos;
    Token t = Next();
    mPos = saved;
    return t;
  }

  Token Next() {
    while (mPos < mText.size() && IsBlank(mText[mPos])) ++mPos;
    if (mPos >= mText.size()) return {Token::End, {}};
    const char16_t c = mText[mPos];
    if (c == u'\'') {
      std::u16string text;
      for (++mPos; mPos < mText.size(); ++mPos) {
        if (mText[mPos] == u'\'') {
          // Two quotes in a row stand for one quote inside the text: 'it''s' gives it's.
          if (mPos + 1 < mText.size() && mText[mPos + 1] == u'\'') {
            text.push_back(u'\'');
            ++mPos;
            continue;
          }
          ++mPos;
          return {Token::Quoted, text};
        }
        text.push_back(mText[mPos]);
      }
      // No parser rule accepts an Error token, so an unclosed string makes the whole script fail.
      return {Token::Error, u"unterminated string"};
    }
    // Braces and '=' stand alone; a word may start with a brace ({CLSID}).
    const bool alone = mPos + 1 >= mText.size() || IsBlank(mText[mPos + 1]);
    if (alone && c == u'{') return ++mPos, Token{Token::Open, u"{"};
    if (alone && c == u'}') return ++mPos, Token{Token::Close, u"}"};
    // An equals sign is recognized only at the start of a token. Within a word it is an ordinary
    // character, so a blank is needed between a name and the sign.
    if (c == u'=') return ++mPos, Token{Token::Equals, u"="};
    const size_t start = mPos;
    while (mPos < mText.size() && !IsBlank(mText[mPos])) {
      // A closing brace ends a word such as abc} but stays part of a word that began with an
      // opening brace. The test against start makes every word at least one unit long, so the
      // tokenizer always moves forward.
      if (mText[mPos] == u'}' && mPos > start && mText[start] != u'{') break;
      ++mPos;
    }
    return {Token::Word, std::u16string(mText.substr(start, mPos - start))};
  }

  std::u16string_view mText;
  size_t mPos = 0;
};

// ---- the walks ----

constexpr REGSAM kRegisterRights = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

LONG OpenOrCreate(HKEY parent, const std::u16string& name, unique_hkey* key) {
  LONG e = RegOpenKeyExW(parent, name.c_str(), 0, kRegisterRights, key->put());
  // Only a key that does not exist leads to creation. Success and all other errors, such as denied
  // access, go straight back to the caller.
  if (!IsMissing(e)) return e;
  return RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kRegisterRights, nullptr,
                         key->put(), nullptr);
}

LONG DeleteTreeIfPresent(HKEY parent, const std::u16string& name) {
  const LONG e = RegDeleteTreeW(parent, name.c_str());
  // A tree that is already gone counts as deleted, so removal can be repeated.
  return IsMissing(e) ? ERROR_SUCCESS : e;
}

// A null name addresses the key's default value.
LONG SetValue(HKEY key, const char16_t* name, const Value& v) {
  return RegSetValueExW(key, name, 0, v.type, reinterpret_cast<const BYTE*>(v.bytes.data()),
                        static_cast<DWORD>(v.bytes.size()));
}

// Works from the top down: old content goes first, then the key, its values and its children. The
// first error stops the walk, and what was written until then stays in place.
LONG RegisterKey(HKEY parent, const Key& key) {
  if (key.marking == Marking::Delete) return DeleteTreeIfPresent(parent, key.name);
  if (key.marking == Marking::ForceRemove) {
    if (LONG e = DeleteTreeIfPresent(parent, key.name)) return e;
  }
  unique_hkey k;
  if (LONG e = OpenOrCreate(parent, key.name, &k)) return e;
  if (key.defaultValue) {
    if (LONG e = SetValue(k.get(), nullptr, *key.defaultValue)) return e;
  }
  for (const auto& [name, value] : key.values) {
    if (LONG e = SetValue(k.get(), name.c_str(), value)) return e;
  }
  for (const Key& child : key.children) {
    if (LONG e = RegisterKey(k.get(), child)) return e;
  }
  return ERROR_SUCCESS;
}

LONG UnregisterKey(HKEY parent, const Key& key) {
  // A ForceRemove key was rebuilt from nothing on registration, so it is removed with everything
  // below it. A Delete entry created nothing, so there is nothing to undo.
  if (key.marking == Marking::ForceRemove) return DeleteTreeIfPresent(parent, key.name);
  if (key.marking == Marking::Delete) return ERROR_SUCCESS;
  unique_hkey k;
  LONG e = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_READ | KEY_SET_VALUE, k.put());
  if (IsMissing(e)) return ERROR_SUCCESS;
  if (e) return e;
  // Children go before their parent, because the count of subkeys below decides whether the parent
  // may be deleted.
  for (const Key& child : key.children) {
    if ((e = UnregisterKey(k.get(), child))) return e;
  }
  for (const auto& value : key.values) {
    e = RegDeleteValueW(k.get(), value.first.c_str());
    if (e && !IsMissing(e)) return e;
  }
  // A NoRemove key stays, but its listed values and its children have already been handled above.
  if (key.marking == Marking::NoRemove) return ERROR_SUCCESS;
  DWORD subkeys = 0;
  if ((e = RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr)))
    return e;
  // Subkeys that remain, for example ones added by other software, keep the key alive, and this
  // counts as success.
  if (subkeys) return ERROR_SUCCESS;
  e = RegDeleteKeyW(parent, key.name.c_str());
  return IsMissing(e) ? ERROR_SUCCESS : e;
}

HRESULT FromWin32(LONG e) { return e ? HRESULT_FROM_WIN32(e) : S_OK; }

// Decodes a script resource: UTF-16LE after a byte-order mark, UTF-8 otherwise.
std::u16string DecodeScript(const void* data, DWORD size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    // The length is in units without the mark, and an odd last byte is dropped. Copying with
    // memcpy avoids any demand on the alignment of the resource data.
    std::u16string text((size - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes + 2, text.size() * 2);
    return text;
  }
  std::string_view utf8(reinterpret_cast<const char*>(bytes), size);
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  return platform::ToUtf16(utf8);
}

}  // namespace

HRESULT CRegistrar::AddReplacement(LPCOLESTR name, LPCOLESTR value) noexcept {
  if (!name || !value) return E_INVALIDARG;
  return platform::ComBarrier([&] {
    // Adding a known name again, in any case, replaces its value and keeps the list free of
    // duplicates, which Expand relies on.
    for (auto& [n, v] : mReplacements) {
      if (_wcsicmp(n.c_str(), name) == 0) {
        v = value;
        return S_OK;
      }
    }
    mReplacements.emplace_back(name, value);
    return S_OK;
  });
}

void CRegistrar::ClearReplacements() noexcept { mReplacements.clear(); }

HRESULT CRegistrar::RunScript(std::u16string_view script, bool doRegister) noexcept {
  return platform::ComBarrier([&]() -> HRESULT {
    // Expansion and parsing both finish before the first registry call, so a script with an
    // unknown name or a syntax error changes nothing. A registry error in the later loop, however,
    // leaves the earlier keys as they are.
    auto expanded = Expand(script, mReplacements);
    if (!expanded) return DISP_E_EXCEPTION;
    auto roots = Parser(*expanded).Script();
    if (!roots) return DISP_E_EXCEPTION;
    for (const Root& root : *roots) {
      for (const Key& key : root.keys) {
        const LONG e = doRegister ? RegisterKey(root.hkey, key) : UnregisterKey(root.hkey, key);
        if (e) return HRESULT_FROM_WIN32(e);
      }
    }
    return S_OK;
  });
}

HRESULT CRegistrar::StringRegister(LPCOLESTR script) noexcept {
  return script ? RunScript(script, true) : E_INVALIDARG;
}
HRESULT CRegistrar::StringUnregister(LPCOLESTR script) noexcept {
  return script ? RunScript(script, false) : E_INVALIDARG;
}

HRESULT CRegistrar::RunResource(HINSTANCE module, UINT id, LPCOLESTR type, bool doRegister) noexcept {
  if (!type) return E_INVALIDARG;
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (!res) return HRESULT_FROM_WIN32(GetLastError());
  const void* data = LockResource(LoadResource(module, res));
  if (!data) return HRESULT_FROM_WIN32(GetLastError());
  const DWORD size = SizeofResource(module, res);
  // Decoding allocates and can throw, and an exception leaving this noexcept method would
  // terminate the process. It therefore needs a barrier of its own outside the one in RunScript.
  return platform::ComBarrier([&] { return RunScript(DecodeScript(data, size), doRegister); });
}

HRESULT CRegistrar::ResourceRegister(HINSTANCE module, UINT id, LPCOLESTR type) noexcept {
  return RunResource(module, id, type, true);
}
HRESULT CRegistrar::ResourceUnregister(HINSTANCE module, UINT id, LPCOLESTR type) noexcept {
  return RunResource(module, id, type, false);
}

HRESULT CRegistrar::TableRegister(HKEY root, const REGISTRY_TABLE_ROW* rows, size_t count) noexcept {
  if (!rows && count) return E_INVALIDARG;
  return platform::ComBarrier([&]() -> HRESULT {
    // Rows are expanded and applied one at a time, so a failure leaves the effect of the earlier
    // rows in place.
    for (size_t i = 0; i < count; ++i) {
      const REGISTRY_TABLE_ROW& row = rows[i];
      if (!row.key) return E_INVALIDARG;
      auto key = Expand(row.key, mReplacements);
      if (!key) return DISP_E_EXCEPTION;
      // This clears the key each time such a row comes up. Of several rows for one key, only the
      // first should carry the mark, or the values written by earlier rows are lost.
      if (row.marking == REGKEY_FORCEREMOVE) {
        if (LONG e = DeleteTreeIfPresent(root, *key)) return FromWin32(e);
      }
      unique_hkey k;
      if (LONG e = OpenOrCreate(root, *key, &k)) return FromWin32(e);
      // A row without a value name only ensures that its key exists.
      if (!row.valueName) continue;
      auto name = Expand(row.valueName, mReplacements);
      // Null data is stored as an empty string, which is 2 bytes for the terminator alone.
      auto data = Expand(row.data ? row.data : u"", mReplacements);
      if (!name || !data) return DISP_E_EXCEPTION;
      const Value v{REG_SZ, std::string(reinterpret_cast<const char*>(data->c_str()), (data->size() + 1) * 2)};
      // A name that is empty after expansion means the default value, which is passed as null.
      if (LONG e = SetValue(k.get(), name->empty() ? nullptr : name->c_str(), v)) return FromWin32(e);
    }
    return S_OK;
  });
}

HRESULT CRegistrar::TableUnregister(HKEY root, const REGISTRY_TABLE_ROW* rows, size_t count) noexcept {
  if (!rows && count) return E_INVALIDARG;
  return platform::ComBarrier([&]() -> HRESULT {
    // All key names are expanded before the first deletion, so a bad row or an unknown name
    // changes nothing.
    std::vector<std::u16string> keys(count);
    std::vector<bool> keep(count, false);
    for (size_t i = 0; i < count; ++i) {
      if (!rows[i].key) return E_INVALIDARG;
      auto key = Expand(rows[i].key, mReplacements);
      if (!key) return DISP_E_EXCEPTION;
      keys[i] = *key;
    }
    // A key marked NoRemove on any row stays.
    for (size_t i = 0; i < count; ++i) {
      // The mark is spread to all rows with the same key name, ignoring case, because the rows of
      // one key may carry different marks.
      if (rows[i].marking != REGKEY_NOREMOVE) continue;
      for (size_t j = 0; j < count; ++j)
        if (_wcsicmp(keys[i].c_str(), keys[j].c_str()) == 0) keep[j] = true;
    }
    // Goes backwards, so keys listed after their parents are removed before them. Several rows for
    // one key do no harm, since a key already deleted counts as success.
    for (size_t i = count; i-- > 0;) {
      if (keep[i]) continue;
      if (LONG e = DeleteTreeIfPresent(root, keys[i])) return FromWin32(e);
    }
    return S_OK;
  });
}
