// JSON text written straight into a string, byte for byte as nlohmann::json's compact dump
// (no ASCII-only escaping, invalid UTF-8 replaced) writes the same values, without building a
// document first: the printer writes one object per indication.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

void AppendJsonString(std::string& out, std::string_view utf8);
// A UTF-16 text as a JSON string (converted to UTF-8 first, as the document would hold it).
void AppendJsonString(std::string& out, std::u16string_view utf16);
void AppendJsonNumber(std::string& out, int64_t value);
void AppendJsonNumber(std::string& out, uint64_t value);
void AppendJsonNumber(std::string& out, double value);
inline void AppendJsonBool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void AppendJsonNull(std::string& out) { out += "null"; }

// One object, members in the order first set; setting a key again replaces its value in
// place, as an ordered document does.
class JsonObjectText {
 public:
  JsonObjectText() : text_("{") {}
  // Sets `key` to what `writeValue(std::string&)` appends.
  template <typename Key, typename WriteValue>
  void Set(Key key, WriteValue&& writeValue) {
    const size_t keyBegin = text_.size() + (members_.empty() ? 0 : 1);
    if (!members_.empty()) text_.push_back(',');
    AppendJsonString(text_, key);
    const size_t keyEnd = text_.size();
    text_.push_back(':');
    const size_t existing = FindKey(keyBegin, keyEnd);
    if (existing == members_.size()) {
      writeValue(text_);
      members_.push_back({keyBegin, keyEnd, text_.size()});
      return;
    }
    text_.resize(keyBegin - 1);  // the comma, key and colon just written
    std::string value;
    writeValue(value);
    Replace(existing, value);
  }
  void SetNull(std::string_view key) {
    Set(key, [](std::string& out) { AppendJsonNull(out); });
  }
  void SetString(std::string_view key, std::string_view value) {
    Set(key, [&](std::string& out) { AppendJsonString(out, value); });
  }
  template <std::integral T>
  void SetNumber(std::string_view key, T value) {
    Set(key, [&](std::string& out) {
      if constexpr (std::is_signed_v<T>) {
        AppendJsonNumber(out, static_cast<int64_t>(value));
      } else {
        AppendJsonNumber(out, static_cast<uint64_t>(value));
      }
    });
  }
  // The object's text; the writer is empty afterwards.
  std::string Finish();

 private:
  struct Member {
    size_t keyBegin;  // the quoted key; the value starts after keyEnd and its colon
    size_t keyEnd;
    size_t valueEnd;
  };
  // The index of the member whose key is text_[begin, end), or members_.size().
  size_t FindKey(size_t begin, size_t end);
  // One of 64 bits for a quoted key (at least the two quotes long).
  static uint64_t KeyBit(std::string_view quotedKey);
  void Replace(size_t member, std::string_view value);

  std::string text_;
  std::vector<Member> members_;
  uint64_t keyBits_ = 0;  // the bits of every member's key
};

}  // namespace host
