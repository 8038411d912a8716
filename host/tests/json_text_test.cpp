// The direct JSON writer writes what nlohmann::json's compact dump writes for the same values:
// every ASCII byte, text beyond ASCII and bytes that are not UTF-8, numbers at their limits,
// and an object whose key is set again.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "json_text.h"

namespace host {
namespace {

std::string Dumped(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(JsonTextTest, StringsAreWrittenAsTheLibraryWritesThem) {
  std::vector<std::string> texts = {
      "", "plain", "/mnt/\"q\" back\\slash", "caf\xc3\xa9", "\xe2\x82\xac and \xf0\x9f\x98\x80",
      "bad \xff\xfe end", "cut \xe2\x82", "\xed\xa0\x80 surrogate", "\xc0\xaf overlong", std::string("nul\0in", 7),
  };
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
  for (const std::string& text : texts) {
    std::string out;
    AppendJsonString(out, std::string_view(text));
    EXPECT_EQ(out, Dumped(text)) << text;
  }
}

TEST(JsonTextTest, Utf16TextIsWrittenAsItsUtf8) {
  const std::u16string texts[] = {u"", u"Name", u"tab\there", u"\u00e9t\u00e9", u"\u20ac", u"\x01\x1f\x7f"};
  for (const std::u16string& text : texts) {
    std::string out;
    AppendJsonString(out, std::u16string_view(text));
    std::string utf8;
    for (char16_t c : text) {
      if (c < 0x80) {
        utf8.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        utf8 += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      } else {
        utf8 += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (c & 0x3F))};
      }
    }
    EXPECT_EQ(out, Dumped(utf8));
  }
}

TEST(JsonTextTest, NumbersAreWrittenAsTheLibraryWritesThem) {
  using Signed = std::numeric_limits<int64_t>;
  for (int64_t v : {int64_t{0}, int64_t{-1}, Signed::min(), Signed::max()}) {
    std::string out;
    AppendJsonNumber(out, v);
    EXPECT_EQ(out, Dumped(v));
  }
  for (uint64_t v : {uint64_t{0}, uint64_t{4294967295u}, std::numeric_limits<uint64_t>::max()}) {
    std::string out;
    AppendJsonNumber(out, v);
    EXPECT_EQ(out, Dumped(v));
  }
  for (double v : {0.0, -0.0, 1.0, 0.1, static_cast<double>(0.1f), 1e20, 1e-7, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    std::string out;
    AppendJsonNumber(out, v);
    EXPECT_EQ(out, Dumped(v)) << v;
  }
}

// A key set again keeps its first place and takes its last value, longer or shorter, and the
// members after it stay whole.
TEST(JsonTextTest, AnObjectKeepsFirstPlacesAndLastValues) {
  JsonObjectText text;
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  const auto set = [&](std::string_view key, const nlohmann::ordered_json& value) {
    text.Set(key, [&](std::string& out) { out += Dumped(value); });
    expected[std::string(key)] = value;
  };
  set("a", 1);
  set("disk", "first");
  set("b", nullptr);
  set("disk", "a much longer value than before");
  set("c", true);
  set("a", nullptr);
  set("disk", "");
  set("Disk", 2);
  EXPECT_EQ(text.Finish(), Dumped(expected));
  EXPECT_EQ(text.Finish(), "{}");
}

}  // namespace
}  // namespace host
