// One name, one line: control characters become escapes that read back unambiguously, and a
// plain name (backslashes included) prints as it is.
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
      {"/srv/my data", "/srv/my data"},
      {"/mnt/a\nb", "/mnt/a\\nb"},
      {"a\tb\rc", "a\\tb\\rc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"esc\x1b[2K", "esc\\x1B[2K"},
      {"del\x7f", "del\\x7F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // A backslash that would begin an escape is written as one, so the text cannot pose as one.
      {"C:\\new", "C:\\x5Cnew"},
      {"a\\x41", "a\\x5Cx41"},
      {"a\\\\n", "a\\\\x5Cn"},
      {"a\\\n", "a\\\\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLine(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace host
