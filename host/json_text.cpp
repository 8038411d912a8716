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

// Quoted and escaped; every unit below 0x80.
template <typename Char>
void AppendAscii(std::string& out, std::basic_string_view<Char> text) {
  out.push_back('"');
  char buffer[8];
  for (Char c : text) {
    const std::string_view escape = EscapeOf(static_cast<unsigned char>(c), buffer);
    if (escape.empty()) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(escape);
    }
  }
  out.push_back('"');
}

template <typename T>
void AppendInteger(std::string& out, T value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) {
  // Text beyond ASCII is rare here: the library writes it, replacing what is not UTF-8.
  if (!IsAscii(utf8)) {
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

size_t JsonObjectText::FindKey(size_t begin, size_t end) const {
  const std::string_view key(text_.data() + begin, end - begin);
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
  members_.clear();
  std::string out = std::move(text_);
  text_ = "{";
  return out;
}

}  // namespace host
