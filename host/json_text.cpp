/*
 * Appends JSON values to a string and assembles objects from them. Strings take a quick path when
 * they are pure ASCII and go through nlohmann::json otherwise. JsonObjectText remembers where each
 * member lies as offsets into its text, which stay valid when the string reallocates, so a
 * repeated key can have its value spliced in place.
 */
#include "json_text.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include <utf.h>

namespace host {

namespace {

// The escape of an ASCII byte that needs one, or empty.
std::string_view EscapeOf(unsigned char c, char (&buffer)[8]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c >= 0x20) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  buffer[0] = '\\';
  buffer[1] = 'u';
  buffer[2] = '0';
  buffer[3] = '0';
  buffer[4] = kHex[c >> 4];
  buffer[5] = kHex[c & 0xF];
  return {buffer, 6};
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Must flag exactly the bytes EscapeOf has an escape for; a flagged byte without one would vanish
// from the output.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Quoted, every unit below 0x80 and escaped where it has to be.
template <typename Char>
void AppendAscii(std::string& out, std::basic_string_view<Char> text) {
  // Sized for text without escapes, plus two quotes, and filled by index. At the first escape the
  // unused tail is cut off and the rest is appended instead.
  size_t at = out.size();
  out.resize(at + text.size() + 2);
  out[at++] = '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (NeedsEscape(c)) {
      // Escapes are rare: from the first one on, unit by unit.
      out.resize(at);
      char buffer[8];
      for (Char rest : text.substr(i)) {
        const auto u = static_cast<unsigned char>(rest);
        if (NeedsEscape(u)) {
          out.append(EscapeOf(u, buffer));
        } else {
          out.push_back(static_cast<char>(u));
        }
      }
      out.push_back('"');
      return;
    }
    out[at++] = static_cast<char>(c);
  }
  out[at] = '"';
}

template <typename T>
void AppendInteger(std::string& out, T value) {
  // The longest 64-bit values take 20 characters, so the conversion cannot run out of room and
  // `ec` needs no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) {
  // Text beyond ASCII is rare here: the library writes it, replacing what is not UTF-8.
  if (!IsAscii(utf8)) {
    // The replace handler matters: by default dump throws on invalid UTF-8.
    out += nlohmann::json(std::string(utf8)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  AppendAscii(out, utf8);
}

void AppendJsonString(std::string& out, std::u16string_view utf16) {
  for (char16_t c : utf16) {
    if (c >= 0x80) {
      AppendJsonString(out, std::string_view(platform::ToUtf8(utf16)));
      return;
    }
  }
  AppendAscii(out, utf16);
}

void AppendJsonNumber(std::string& out, int64_t value) { AppendInteger(out, value); }
void AppendJsonNumber(std::string& out, uint64_t value) { AppendInteger(out, value); }

void AppendJsonNumber(std::string& out, double value) {
  // The library's shortest round-trip form ("1.0", "1e+20"; null for NaN and infinities).
  out += nlohmann::json(value).dump();
}

// Relies on the quotes being included, which keeps n - 2 in range even for an empty key. For "ab"
// with its quotes, n is 4 and both picked bytes are 'b' (98): 28 + 98 + 98 = 224, and 224 & 63
// selects bit 32.
uint64_t JsonObjectText::KeyBit(std::string_view quotedKey) {
  const size_t n = quotedKey.size();
  const unsigned mixed = static_cast<unsigned>(n * 7) + static_cast<unsigned char>(quotedKey[n / 2]) +
                         static_cast<unsigned char>(quotedKey[n - 2]);
  return uint64_t{1} << (mixed & 63);
}

size_t JsonObjectText::FindKey(size_t begin, size_t end) {
  const std::string_view key(text_.data() + begin, end - begin);
  // Most keys are new: a key whose bit is not yet set is not among the members.
  const uint64_t bit = KeyBit(key);
  // Also records the bit, so the caller has to add the member after a miss.
  if ((keyBits_ & bit) == 0) {
    keyBits_ |= bit;
    return members_.size();
  }
  // Different keys can share a bit, so a set bit only means the texts must be compared.
  for (size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (m.keyEnd - m.keyBegin == key.size() && std::string_view(text_.data() + m.keyBegin, key.size()) == key) return i;
  }
  return members_.size();
}

void JsonObjectText::Replace(size_t member, std::string_view value) {
  Member& m = members_[member];
  const size_t valueBegin = m.keyEnd + 1;
  text_.replace(valueBegin, m.valueEnd - valueBegin, value);
  // Replacing 1 with null gives +3, the reverse -3. Added as size_t, the negative shift wraps
  // around and comes out as a subtraction.
  const std::ptrdiff_t shift =
      static_cast<std::ptrdiff_t>(value.size()) - static_cast<std::ptrdiff_t>(m.valueEnd - valueBegin);
  m.valueEnd = valueBegin + value.size();
  for (size_t i = member + 1; i < members_.size(); ++i) {
    members_[i].keyBegin += static_cast<size_t>(shift);
    members_[i].keyEnd += static_cast<size_t>(shift);
    members_[i].valueEnd += static_cast<size_t>(shift);
  }
}

std::string JsonObjectText::Finish() {
  text_.push_back('}');
  // Offsets and key bits describe the text being handed out, so they are reset with it.
  members_.clear();
  keyBits_ = 0;
  std::string out = std::move(text_);
  text_ = "{";
  return out;
}

}  // namespace host
