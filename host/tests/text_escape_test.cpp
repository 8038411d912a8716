// One name, one line: control characters become the \xHH escapes of disk names, and a plain
// name (backslashes included) prints as it is.
#include <gtest/gtest.h>

#include "text_escape.h"

namespace host {
namespace {

TEST(EscapeForLineTest, ControlCharactersBecomeEscapesAndPlainNamesStay) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"C:\\", "C:\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"C:\\new", "C:\\new"},
      {"/srv/my data", "/srv/my data"},
      {"/mnt/nonutf8_\\xFF", "/mnt/nonutf8_\\xFF"},
      {"/mnt/a\nb", "/mnt/a\\x0Ab"},
      {"a\tb\rc", "a\\x09b\\x0Dc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"esc\x1b[2K", "esc\\x1B[2K"},
      {"del\x7f", "del\\x7F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLine(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace host
