/*
 * Pins down how replay text becomes rounds of disk readings, and that malformed text gives an
 * error with a line number and no rounds at all.
 */
#include "host/replay.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(ParseReplay, SplitsRoundsAndKeepsNamesWhole) {
  // The last field is the number and the rest is the name, so inner spaces survive while outer
  // blanks, the tab and the CR go. Two "--" in a row add no empty round, and the last round needs
  // no closing "--".
  const auto script = ParseReplay(
      "# the hysteresis walk\n"
      "C:\\ 50\n"
      "  My Disk 'x' \\\\share  \t 12\r\n"
      "--\n"
      "\n"
      "C:\\ 15\n"
      "--\n"
      "--\n"
      "/srv/data 100\n");
  ASSERT_FALSE(script.error) << script.error->message;
  const std::vector<ReplayRound> expected = {
      {{"C:\\", 50}, {"My Disk 'x' \\\\share", 12}},
      {{"C:\\", 15}},
      {{"/srv/data", 100}},
  };
  EXPECT_EQ(script.rounds, expected);
}

struct BadLine {
  const char* text;
  size_t line;
  const char* messagePart;
};

TEST(ParseReplay, RejectsMalformedLinesWithTheirNumber) {
  const BadLine cases[] = {
      {"C: 10\n50\n", 2, "only '50'"},
      {"C: ten\n", 1, "'ten' is not an unsigned integer"},
      {"C: -5\n", 1, "'-5' is not an unsigned integer"},
      {"C: 12.5\n", 1, "not an unsigned integer"},
      {"# ok\nC: 4294967296\n", 2, "does not fit in 32 bits"},
      {"C: 100\nX 150\n", 2, "percent free '150' is over 100"},
      {"C: 4294967295\n", 1, "is over 100"},
      {"C: 1\n--\nD: 7x\n", 3, "'7x'"},
  };
  for (const auto& c : cases) {
    const auto script = ParseReplay(c.text);
    // Must be an ASSERT, since the lines below dereference the error.
    ASSERT_TRUE(script.error) << c.text;
    EXPECT_EQ(script.error->line, c.line) << c.text;
    EXPECT_NE(script.error->message.find(c.messagePart), std::string::npos) << script.error->message;
    EXPECT_TRUE(script.rounds.empty()) << "nothing may be played from a malformed script";
  }
}

TEST(LoadReplayFile, ReportsAMissingFile) {
  const auto script = LoadReplayFile("/nonexistent/replay.txt");
  ASSERT_TRUE(script.error);
  EXPECT_NE(script.error->message.find("/nonexistent/replay.txt"), std::string::npos);
}

}  // namespace
}  // namespace host
