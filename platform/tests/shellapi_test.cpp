// CommandLineToArgvW: the documented splitting rules, case by case.
#include <gtest/gtest.h>

#include <holders.h>
#include <shellapi.h>
#include <utf.h>
#include <winerror.h>

#include <string>
#include <vector>

namespace {

// The name becomes part of the test's name, so it must be unique in the suite and made of letters,
// digits or underscores.
struct SplitCase {
  const char* name;
  const char* line;
  std::vector<std::string> args;
};

// Converts the line to UTF-16, splits it and returns the arguments as UTF-8. A null result is
// recorded as a failure but does not stop the function, hence the checks on argv below.
std::vector<std::string> Split(const std::string& line) {
  int n = 0;
  const std::u16string wide = platform::ToUtf16(line);
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &n);
  EXPECT_NE(argv, nullptr);
  std::vector<std::string> out;
  for (int i = 0; argv && i < n; ++i) out.push_back(platform::ToUtf8(argv[i]));
  if (argv) {
    // The array carries a null pointer after its last argument, as argv does in main.
    EXPECT_EQ(argv[n], nullptr);
  }
  // The pointers and their strings lie in one block, so a single call frees everything; the
  // strings must be copied out before it.
  LocalFree(argv);
  return out;
}

class CommandLineToArgvTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineToArgvTest, SplitsAsTheShellDoes) { EXPECT_EQ(Split(GetParam().line), GetParam().args); }

// Backslashes count only before a quote: two and a quote give one backslash and open a quoted
// part, three and a quote give one backslash and a literal quote. The program name follows simpler
// rules, in which a backslash never escapes a quote.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineToArgvTest,
    ::testing::Values(
        SplitCase{"Plain", "prog a b", {"prog", "a", "b"}},
        SplitCase{"BlanksCollapse", "prog \t a   b  ", {"prog", "a", "b"}},
        SplitCase{"QuotedProgramKeepsBackslashes", "\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
        SplitCase{"ProgramBackslashQuoteIsPlain", "C:\\dir\\\" a", {"C:\\dir\\\"", "a"}},
        SplitCase{"QuotedArgumentKeepsBlanks", "p \"a b\" c", {"p", "a b", "c"}},
        SplitCase{"EvenBackslashesBeforeQuote", "p a\\\\\"b c\"", {"p", "a\\b c"}},
        SplitCase{"OddBackslashesBeforeQuote", "p a\\\\\\\"b", {"p", "a\\\"b"}},
        SplitCase{"BackslashesElsewherePlain", "p a\\\\b\\", {"p", "a\\\\b\\"}},
        SplitCase{"DoubledQuoteInsideQuotes", "p \"a\"\"b\"", {"p", "a\"b"}},
        SplitCase{"EmptyQuotedArgument", "p \"\" x", {"p", "", "x"}},
        SplitCase{"ShellCharactersArePlain", "p ;$(id)|&`x`", {"p", ";$(id)|&`x`"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(CommandLineToArgvEdges, AnEmptyLineGivesTheRunningProgramAndANullCountIsRefused) {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(u"", &n);
  ASSERT_NE(argv, nullptr);
  EXPECT_EQ(n, 1);
  // The path depends on where the test binary runs, so only its presence is checked.
  EXPECT_FALSE(platform::ToUtf8(argv[0]).empty());
  LocalFree(argv);
  EXPECT_EQ(CommandLineToArgvW(u"a", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
